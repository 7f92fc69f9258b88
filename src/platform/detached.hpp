#pragma once
// Starting a program that outlives us: a private folder to put it in, an exclusive file to write
// it to, and a start in its own session with nothing inherited but the environment. Unlike
// run_process, nothing here waits for or kills what it starts. Safe from any thread.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace quindal::platform {

// A new folder `parent`/<prefix>XXXXXX with mode 0700 (mkdtemp); `parent` is created when missing.
std::expected<std::filesystem::path, PlatformError> make_private_folder(const std::filesystem::path& parent,
                                                                        std::string_view prefix);

// A file created for writing and reading back, never over an existing file or a link.
class ExclusiveFile {
public:
    // Creates `path` with mode 0600 (O_EXCL | O_NOFOLLOW).
    static std::expected<ExclusiveFile, PlatformError> create(const std::filesystem::path& path);
    ExclusiveFile(ExclusiveFile&& other) noexcept;
    ExclusiveFile& operator=(ExclusiveFile&&) = delete;
    ~ExclusiveFile();

    // Writes all bytes and flushes them to disk.
    std::expected<void, PlatformError> write_all(std::string_view bytes);
    // The whole content as it is on disk now.
    std::expected<std::string, PlatformError> read_back();
    // Owner read, write and execute; nothing for others.
    std::expected<void, PlatformError> make_executable();
    // Closes the file (a program open for writing cannot be started).
    std::expected<void, PlatformError> close();

    const std::filesystem::path& path() const { return m_path; }

private:
    ExclusiveFile(std::filesystem::path path, int fd) : m_path(std::move(path)), m_fd(fd) {}
    std::filesystem::path m_path;
    int m_fd = -1;
};

// Starts `program` with `args` in a new session: standard streams on /dev/null, every other
// descriptor closed, signal mask and dispositions reset; the caller never waits for it. Fails
// when the program cannot be executed.
std::expected<void, PlatformError> spawn_detached(const std::filesystem::path& program,
                                                  const std::vector<std::string>& args);

// Ends the process at once with status 0, without running destructors or exit handlers (other
// threads may still be using what they would tear down).
[[noreturn]] void end_process_now();

} // namespace quindal::platform
