#pragma once
// Whole-file reads and crash-safe replacement of small state files. Safe from any thread; two
// writers of the same target must be serialised by their owner.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace quindal::platform {

std::expected<std::string, PlatformError> read_file(const std::filesystem::path& path);

// Whether `path` is a regular file (links followed) this process may execute. False for anything
// else, an unreadable path included.
bool is_executable_file(const std::filesystem::path& path);

// What tells one version of a file from another. A file replaced by a rename is another inode, so
// its stamp differs even when the clock did not tick between the two versions.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;

    bool operator==(const FileStamp&) const = default;
};

std::expected<FileStamp, PlatformError> file_stamp(const std::filesystem::path& path);

// The bytes and the stamp of the version they were read from (both taken from one open file).
struct StampedFile {
    std::string bytes;
    FileStamp stamp;
};
std::expected<StampedFile, PlatformError> read_stamped_file(const std::filesystem::path& path);
// The same into `bytes` (their old contents dropped, their capacity kept), answering the stamp: a
// caller reading a large file again and again reuses one buffer's pages.
std::expected<FileStamp, PlatformError> read_stamped_file_into(const std::filesystem::path& path, std::string& bytes);

// Writes the bytes to the sibling "<name>.json.tmp" (the target's extension replaced by
// "json.tmp"), flushes them to disk, and renames the temporary over the target. On any failure the
// temporary is removed and the old target is left as it was.
std::expected<void, PlatformError> replace_file_atomically(const std::filesystem::path& target,
                                                           std::string_view bytes);

// Writes a new file (mode 0600) that must not exist yet, and flushes it to disk. On failure the
// partial file is removed; an existing file fails with EEXIST and is left alone.
std::expected<void, PlatformError> write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Puts a whole new file (mode 0600) at `target` only when nothing is there: the bytes go to the
// private temporary `temporary` first, which is then linked into place and always removed, so a
// reader never sees a partial file and of two creators exactly one wins. Answers false when
// `target` already existed (the file there is left alone).
std::expected<bool, PlatformError> create_file_without_replacing(const std::filesystem::path& target,
                                                                 const std::filesystem::path& temporary,
                                                                 std::string_view bytes);

// The temporary name replace_file_atomically uses for a target.
std::filesystem::path temporary_sibling(const std::filesystem::path& target);

// As replace_file_atomically, but through a temporary of its own with a random name
// ("<stem>.<16 hex digits>.json.tmp" for "<stem>.json"), so writers in two processes never write
// into, or rename away, each other's temporary. The writers must still be serialised (a lock file)
// for the last rename not to drop another's change.
std::expected<void, PlatformError> replace_file_through_own_temporary(const std::filesystem::path& target,
                                                                      std::string_view bytes);

// Removes the temporaries replace_file_through_own_temporary (and replace_file_atomically) left
// beside `target` when their process was killed mid-save. Only for a caller holding the lock every
// writer of `target` takes: any temporary it finds then belongs to a writer that is gone.
void remove_leftover_temporaries(const std::filesystem::path& target);

} // namespace quindal::platform
