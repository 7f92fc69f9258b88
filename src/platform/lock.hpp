#pragma once
// An exclusive lock on a file that another process (or another handle in this one) cannot take
// while it is held. try_acquire never waits: a held lock is answered at once; acquire waits for it
// up to a limit (on a helper thread, which stays blocked in the kernel until it gets the lock or
// the process ends when its waiter gave up).
//
// A holder may leave a mark in the lock file (write_mark), which anyone can read (read_lock_mark)
// to tell whether another holder changed what the lock guards since they last looked.
#include <chrono>
#include <cstdint>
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

    // Creates the lock file (mode 0600) when missing; the file itself stays after release. A
    // symbolic link in its place is an Error (ELOOP), never followed.
    static std::expected<FileLock, Refusal> try_acquire(const std::filesystem::path& path);
    // Waits while another holds it, up to `limit`; then answers Held.
    static std::expected<FileLock, Refusal> acquire(const std::filesystem::path& path, std::chrono::milliseconds limit);

    // Replaces the mark in the lock file.
    std::expected<void, PlatformError> write_mark(std::uint64_t mark);

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    explicit FileLock(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

// The mark last written in the lock file at `path`; 0 when there is none or it cannot be read.
std::uint64_t read_lock_mark(const std::filesystem::path& path);

} // namespace quindal::platform
