#include "platform/files.hpp"
#include "platform/unique_fd.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quindal::platform {
namespace {

using Fd = UniqueFd;

// Writes every byte and flushes it to the disk; on failure answers the call that failed, with errno
// still set by it.
const char* write_and_sync(int fd, std::string_view bytes)
{
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t put = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (put < 0) {
            if (errno == EINTR) continue;
            return "write";
        }
        written += static_cast<std::size_t>(put);
    }
    if (::fsync(fd) != 0) return "fsync";
    return nullptr;
}

} // namespace

std::expected<std::string, PlatformError> read_file(const std::filesystem::path& path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::unexpected(PlatformError{"open " + path.string(), errno});
    std::string bytes;
    char buffer[65536];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(PlatformError{"read " + path.string(), errno});
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
}

std::filesystem::path temporary_sibling(const std::filesystem::path& target)
{
    std::filesystem::path temporary = target;
    temporary.replace_extension("json.tmp");
    return temporary;
}

std::expected<void, PlatformError> replace_file_atomically(const std::filesystem::path& target,
                                                           std::string_view bytes)
{
    const std::filesystem::path temporary = temporary_sibling(target);
    auto fail = [&](const char* call, int error) -> std::expected<void, PlatformError> {
        ::unlink(temporary.c_str());
        return std::unexpected(PlatformError{std::string(call) + " " + temporary.string(), error});
    };

    Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) {
        int error = errno;
        // A folder or a foreign link in the temporary's place is not ours to remove.
        return std::unexpected(PlatformError{"open " + temporary.string(), error});
    }
    if (const char* call = write_and_sync(fd.get(), bytes)) return fail(call, errno);
    if (fd.close() != 0) return fail("close", errno);
    if (::rename(temporary.c_str(), target.c_str()) != 0) return fail("rename", errno);
    return {};
}

std::expected<void, PlatformError> write_new_file(const std::filesystem::path& path, std::string_view bytes)
{
    auto fail = [&](const char* call, int error) -> std::expected<void, PlatformError> {
        ::unlink(path.c_str());
        return std::unexpected(PlatformError{std::string(call) + " " + path.string(), error});
    };
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return std::unexpected(PlatformError{"open " + path.string(), errno});
    if (const char* call = write_and_sync(fd.get(), bytes)) return fail(call, errno);
    if (fd.close() != 0) return fail("close", errno);
    return {};
}

std::expected<bool, PlatformError> create_file_without_replacing(const std::filesystem::path& target,
                                                                 const std::filesystem::path& temporary,
                                                                 std::string_view bytes)
{
    if (auto written = write_new_file(temporary, bytes); !written) return std::unexpected(written.error());
    // link() never replaces, unlike rename(): that is what lets two creators agree.
    if (::link(temporary.c_str(), target.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        if (error == EEXIST) return false;
        return std::unexpected(PlatformError{"link " + target.string(), error});
    }
    ::unlink(temporary.c_str());
    return true;
}

} // namespace quindal::platform
