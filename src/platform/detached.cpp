#include "platform/detached.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace quindal::platform {
namespace {

struct SpawnAttr {
    posix_spawnattr_t value;
    bool ready = false;
    ~SpawnAttr()
    {
        if (ready) posix_spawnattr_destroy(&value);
    }
};

struct SpawnActions {
    posix_spawn_file_actions_t value;
    bool ready = false;
    ~SpawnActions()
    {
        if (ready) posix_spawn_file_actions_destroy(&value);
    }
};

} // namespace

std::expected<std::filesystem::path, PlatformError> make_private_folder(const std::filesystem::path& parent,
                                                                        std::string_view prefix)
{
    std::error_code error;
    std::filesystem::create_directories(parent, error);
    if (error) return std::unexpected(PlatformError{"mkdir " + parent.string(), error.value()});
    std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(PlatformError{"mkdtemp " + pattern, errno});
    return std::filesystem::path(pattern);
}

std::expected<ExclusiveFile, PlatformError> ExclusiveFile::create(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(PlatformError{"open " + path.string(), errno});
    return ExclusiveFile(path, fd);
}

ExclusiveFile::ExclusiveFile(ExclusiveFile&& other) noexcept : m_path(std::move(other.m_path)), m_fd(other.m_fd)
{
    other.m_fd = -1;
}

ExclusiveFile::~ExclusiveFile()
{
    if (m_fd >= 0) ::close(m_fd);
}

std::expected<void, PlatformError> ExclusiveFile::write_all(std::string_view bytes)
{
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t put = ::write(m_fd, bytes.data() + written, bytes.size() - written);
        if (put < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(PlatformError{"write " + m_path.string(), errno});
        }
        written += static_cast<std::size_t>(put);
    }
    if (::fsync(m_fd) != 0) return std::unexpected(PlatformError{"fsync " + m_path.string(), errno});
    return {};
}

std::expected<std::string, PlatformError> ExclusiveFile::read_back()
{
    struct stat info {};
    if (::fstat(m_fd, &info) != 0) return std::unexpected(PlatformError{"fstat " + m_path.string(), errno});
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t got = ::pread(m_fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(PlatformError{"pread " + m_path.string(), errno});
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

std::expected<void, PlatformError> ExclusiveFile::make_executable()
{
    if (::fchmod(m_fd, 0700) != 0) return std::unexpected(PlatformError{"fchmod " + m_path.string(), errno});
    return {};
}

std::expected<void, PlatformError> ExclusiveFile::close()
{
    int fd = m_fd;
    m_fd = -1;
    if (fd >= 0 && ::close(fd) != 0) return std::unexpected(PlatformError{"close " + m_path.string(), errno});
    return {};
}

std::expected<void, PlatformError> spawn_detached(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args)
{
    SpawnAttr attr;
    if (int rc = posix_spawnattr_init(&attr.value); rc != 0)
        return std::unexpected(PlatformError{"posix_spawnattr_init", rc});
    attr.ready = true;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr.value, &none);
    posix_spawnattr_setsigdefault(&attr.value, &all);
    if (int rc = posix_spawnattr_setflags(&attr.value, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                           POSIX_SPAWN_SETSIGDEF);
        rc != 0)
        return std::unexpected(PlatformError{"posix_spawnattr_setflags", rc});

    SpawnActions actions;
    if (int rc = posix_spawn_file_actions_init(&actions.value); rc != 0)
        return std::unexpected(PlatformError{"posix_spawn_file_actions_init", rc});
    actions.ready = true;
    int rc = posix_spawn_file_actions_addopen(&actions.value, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions.value, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions.value, 2, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions.value, 3);
    if (rc != 0) return std::unexpected(PlatformError{"posix_spawn_file_actions", rc});

    std::vector<char*> argv;
    std::string program_text = program.string();
    argv.push_back(program_text.data());
    std::vector<std::string> copies(args);
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    rc = ::posix_spawn(&pid, program_text.c_str(), &actions.value, &attr.value, argv.data(), environ);
    if (rc != 0) return std::unexpected(PlatformError{"posix_spawn " + program_text, rc});
    return {};
}

void end_process_now()
{
    ::_exit(0);
}

} // namespace quindal::platform
