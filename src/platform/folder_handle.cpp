/*
 * Holds a folder by its descriptor and resolves single names against that with openat and
 * unlinkat, so renaming the folder or replacing its path does not change where they act. Names are
 * checked before they reach the system. Each handle owns its descriptor, and a move hands it over.
 */
#include "platform/folder_handle.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace quindal::platform {

namespace {

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool is_plain_name(const std::string& name)
{
    // A slash or ".." would lead out of the folder. A NUL would cut the name short in c_str(), so
    // "a\0b" would act on "a".
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

} // namespace

std::expected<FolderHandle, PlatformError> FolderHandle::open(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), folder_flags);
    if (fd < 0) return std::unexpected(PlatformError{"open", errno});
    return FolderHandle(fd);
}

std::expected<FolderHandle, PlatformError> FolderHandle::open_child(const std::string& name) const
{
    if (!is_plain_name(name)) return std::unexpected(PlatformError{"openat", EINVAL});
    int fd = ::openat(m_fd, name.c_str(), folder_flags);
    if (fd < 0) return std::unexpected(PlatformError{"openat", errno});
    return FolderHandle(fd);
}

std::expected<bool, PlatformError> FolderHandle::is(const std::filesystem::path& path) const
{
    struct stat ours{};
    struct stat theirs{};
    if (::fstat(m_fd, &ours) != 0) return std::unexpected(PlatformError{"fstat", errno});
    if (::stat(path.c_str(), &theirs) != 0) return std::unexpected(PlatformError{"stat", errno});
    // Inode numbers repeat across filesystems, so the device must match too.
    return ours.st_dev == theirs.st_dev && ours.st_ino == theirs.st_ino;
}

std::expected<void, PlatformError> FolderHandle::remove_file(const std::string& name) const
{
    if (!is_plain_name(name)) return std::unexpected(PlatformError{"unlinkat", EINVAL});
    // Without AT_REMOVEDIR unlinkat refuses a folder, empty or not.
    if (::unlinkat(m_fd, name.c_str(), 0) != 0) return std::unexpected(PlatformError{"unlinkat", errno});
    return {};
}

// The source is left with -1, which its destructor does not close.
FolderHandle::FolderHandle(FolderHandle&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

FolderHandle& FolderHandle::operator=(FolderHandle&& other) noexcept
{
    // Without this check a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

FolderHandle::~FolderHandle()
{
    if (m_fd >= 0) ::close(m_fd);
}

} // namespace quindal::platform
