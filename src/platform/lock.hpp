#pragma once
// An exclusive lock on a file that another process (or another handle in this one) cannot take
// while it is held. Taking it never waits: a held lock is answered at once.
#include <expected>
#include <filesystem>

#include "platform/error.hpp"

namespace quindal::platform {

class FileLock {
public:
    enum class Failure { Held, Error };
    struct Refusal {
        Failure kind;
        PlatformError error;
    };

    // Creates the lock file when missing; the file itself stays after release.
    static std::expected<FileLock, Refusal> try_acquire(const std::filesystem::path& path);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    explicit FileLock(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

} // namespace quindal::platform
