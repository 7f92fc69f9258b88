#include "platform/lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>

namespace quindal::platform {
namespace {

// As the temporaries are opened: a link in the lock's place is refused rather than followed, so a
// mark is never written over the file it names, nor a missing one made where it points.
int open_lock_file(const std::filesystem::path& path)
{
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

} // namespace

std::expected<FileLock, FileLock::Refusal> FileLock::try_acquire(const std::filesystem::path& path)
{
    int fd = open_lock_file(path);
    if (fd < 0) return std::unexpected(Refusal{Failure::Error, {"open " + path.string(), errno}});
    // flock locks belong to the open file description, so a second open in this process is
    // refused too, which is what a single-instance lock wants.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        if (error == EINTR) continue;
        ::close(fd);
        if (error == EWOULDBLOCK) return std::unexpected(Refusal{Failure::Held, {"flock", error}});
        return std::unexpected(Refusal{Failure::Error, {"flock", error}});
    }
    return FileLock(fd);
}

std::expected<FileLock, FileLock::Refusal> FileLock::acquire(const std::filesystem::path& path,
                                                             std::chrono::milliseconds limit)
{
    int fd = open_lock_file(path);
    if (fd < 0) return std::unexpected(Refusal{Failure::Error, {"open " + path.string(), errno}});
    int error = 0;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        error = errno;
        if (error != EINTR) break;
    }
    if (error == 0) return FileLock(fd);
    if (error != EWOULDBLOCK) {
        ::close(fd);
        return std::unexpected(Refusal{Failure::Error, {"flock", error}});
    }

    // flock has no time limit, and a poll misses a holder that takes the lock again after a short
    // gap (one copy of the program running command after command). So a helper thread waits in
    // the kernel, which hands the lock over at release, and this thread waits for the helper up to
    // the limit. A helper whose waiter gave up releases what it gets.
    struct Wait {
        std::mutex lock;
        std::condition_variable done;
        bool finished = false;
        bool abandoned = false;
        int error = 0;
    };
    auto wait = std::make_shared<Wait>();
    try {
        std::thread([wait, fd] {
            int failure = 0;
            while (::flock(fd, LOCK_EX) != 0) {
                if (errno != EINTR) {
                    failure = errno;
                    break;
                }
            }
            std::lock_guard held(wait->lock);
            if (wait->abandoned) {
                ::close(fd);
                return;
            }
            wait->finished = true;
            wait->error = failure;
            wait->done.notify_one();
        }).detach();
    } catch (const std::system_error& failure) {
        ::close(fd);
        return std::unexpected(Refusal{Failure::Error, {"thread", failure.code().value()}});
    }
    std::unique_lock held(wait->lock);
    if (!wait->done.wait_for(held, limit, [&] { return wait->finished; })) {
        wait->abandoned = true;
        return std::unexpected(Refusal{Failure::Held, {"flock", EWOULDBLOCK}});
    }
    if (wait->error != 0) {
        ::close(fd);
        return std::unexpected(Refusal{Failure::Error, {"flock", wait->error}});
    }
    return FileLock(fd);
}

std::expected<void, PlatformError> FileLock::write_mark(std::uint64_t mark)
{
    unsigned char bytes[8];
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(mark >> (8 * i));
    for (;;) {
        ssize_t put = ::pwrite(m_fd, bytes, sizeof bytes, 0);
        if (put == static_cast<ssize_t>(sizeof bytes)) return {};
        if (put < 0 && errno == EINTR) continue;
        return std::unexpected(PlatformError{"pwrite", put < 0 ? errno : EIO});
    }
}

std::uint64_t read_lock_mark(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    unsigned char bytes[8];
    ssize_t got = ::pread(fd, bytes, sizeof bytes, 0);
    ::close(fd);
    if (got != static_cast<ssize_t>(sizeof bytes)) return 0;
    std::uint64_t mark = 0;
    for (int i = 0; i < 8; ++i) mark |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return mark;
}

FileLock::FileLock(FileLock&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

FileLock::~FileLock()
{
    if (m_fd >= 0) ::close(m_fd);
}

} // namespace quindal::platform
