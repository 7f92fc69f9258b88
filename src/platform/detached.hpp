#pragma once
// Starting a program that outlives us: a private folder to put it in, an exclusive file to write
// it to, and a start in its own session with nothing inherited but the environment. Unlike
// run_process, nothing here waits for or kills what it starts. Safe from any thread.
#include <chrono>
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

// A folder made as make_private_folder makes it and held open for its owner's life: meanwhile it
// is in use (an exclusive flock on the folder), which remove_private_folder respects in every
// process. The owner removes it with everything in it when it goes, unless told to keep it.
class PrivateFolder {
public:
    static std::expected<PrivateFolder, PlatformError> create(const std::filesystem::path& parent,
                                                              std::string_view prefix);
    PrivateFolder(PrivateFolder&& other) noexcept;
    PrivateFolder& operator=(PrivateFolder&& other) noexcept;
    ~PrivateFolder();

    const std::filesystem::path& path() const { return m_path; }
    // The folder stays when its owner goes (a program started from it still needs it).
    void keep() { m_keep = true; }
    // Its modification time becomes now.
    std::expected<void, PlatformError> touch();

private:
    PrivateFolder(std::filesystem::path path, int fd) : m_path(std::move(path)), m_fd(fd) {}
    void release();
    std::filesystem::path m_path;
    int m_fd = -1;
    bool m_keep = false;
};

// A folder that make_private_folder made with `prefix`, as list_private_folders finds it.
struct PrivateFolderEntry {
    std::string name;
    std::chrono::system_clock::time_point modified;
};

// The folders directly in `parent` named <prefix> and six letters or digits: real folders (never
// a link) owned by this user and not in use by a PrivateFolder of any process. `parent` itself
// must not be a link; a missing `parent` holds none.
std::expected<std::vector<PrivateFolderEntry>, PlatformError> list_private_folders(const std::filesystem::path& parent,
                                                                                   std::string_view prefix);

// Removes one folder that list_private_folders would answer, with everything in it, relative to
// the opened folders so that no link is ever followed; refuses anything else and a folder in use.
std::expected<void, PlatformError> remove_private_folder(const std::filesystem::path& parent, std::string_view prefix,
                                                         std::string_view name);

// The whole content of a file, mapped read-only instead of read into memory. The file is opened
// without following a link. Safe from any thread; the bytes are valid while the mapping lives.
class MappedFile {
public:
    static std::expected<MappedFile, PlatformError> open(const std::filesystem::path& path);
    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&&) = delete;
    ~MappedFile();

    std::string_view bytes() const { return {static_cast<const char*>(m_data), m_size}; }
    // Owner read, write and execute; nothing for others.
    std::expected<void, PlatformError> make_executable();

private:
    MappedFile(std::filesystem::path path, int fd, void* data, std::size_t size)
        : m_path(std::move(path)), m_fd(fd), m_data(data), m_size(size)
    {
    }
    std::filesystem::path m_path;
    int m_fd = -1;
    void* m_data = nullptr;
    std::size_t m_size = 0;
};

// A file created for writing, never over an existing file or a link.
class ExclusiveFile {
public:
    // Creates `path` with mode 0600 (O_EXCL | O_NOFOLLOW).
    static std::expected<ExclusiveFile, PlatformError> create(const std::filesystem::path& path);
    ExclusiveFile(ExclusiveFile&& other) noexcept;
    ExclusiveFile& operator=(ExclusiveFile&&) = delete;
    ~ExclusiveFile();

    // Writes all bytes and flushes them to disk.
    std::expected<void, PlatformError> write_all(std::string_view bytes);
    // Writes all bytes after those written before, without flushing them.
    std::expected<void, PlatformError> append(std::string_view bytes);
    // Flushes what was written to disk.
    std::expected<void, PlatformError> sync();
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

// As spawn_detached, for a program that may end while we run (a folder opener): a detached thread
// waits for it so it leaves no zombie behind.
std::expected<void, PlatformError> spawn_detached_reaped(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args);

// Ends the process at once with status 0, without running destructors or exit handlers (other
// threads may still be using what they would tear down).
[[noreturn]] void end_process_now();

} // namespace quindal::platform
