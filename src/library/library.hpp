#pragma once
// The saved-apps library: the file "library.json" in the folder "Library" of the application data
// folder, and the six commands that read and change it. Each command answers the whole library. A
// file that cannot be read as a library is never written. Failures are plain Russian texts,
// answered as they are.
//
// The parsed library stays in memory between commands, with its result text: a library of
// thousands of apps costs a parse of tens of megabytes, and a command waits for the one before it.
// The file is read again only when it is not the version last seen (another copy of the
// program saved it, or someone edited it): its stamp (inode, size, times) or the mark the last
// saver left in the lock file differ.
//
// Copies of the program running at once: every change holds "library.lock" beside the file (an
// flock) from its load to its save, and saves through a temporary of its own, so no change is lost
// and no save fails for another's temporary.
//
// Thread-safety: the commands may be called from any thread; LibraryControl makes them run one at
// a time. The other functions are safe from any thread, but two writers of one file must be
// serialised by their caller.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/app_handle.hpp"
#include "platform/files.hpp"
#include "platform/lock.hpp"
#include "records/library.hpp"

namespace quindal::library {

using records::LibraryApp;
using records::LibraryData;
using records::LibraryVersion;
using records::VersionSighting;

template <class T>
using LibraryResult = std::expected<T, std::string>;

// One version of the library as this process last read or wrote it.
struct LoadedLibrary {
    std::filesystem::path file;
    LibraryData data;
    // The result form of `data` (compact, `path` last): what the page is answered; made when first
    // answered, and rewritten in the same buffer after a change (`text_current` false meanwhile).
    std::string text;
    bool text_current = false;
    // The file it matches: none when there was no file; the mark read from the lock file.
    std::optional<platform::FileStamp> stamp;
    std::uint64_t mark = 0;
};

// The library's managed state: one lock so two library changes in this process never overlap
// (the lock file does the same across processes), and the library last seen. A std::mutex is
// never left poisoned, so the only "library busy" failure is another copy of the program holding
// the lock file past the wait's limit.
class LibraryControl {
public:
    std::mutex lock;
    // Guarded by `lock`. Shared with the answers given out: a version still held by an answer is
    // copied before a change, never changed under it.
    std::shared_ptr<LoadedLibrary> loaded;
    // Guarded by `lock`. The file's bytes, kept from one save to the next with their capacity: the
    // file of a large library is tens of megabytes, and a fresh buffer costs a page fault for
    // every 4 KiB of it on every save. Also what a changed file is read into.
    std::string file_text;
    // Guarded by `lock`. The reader's buffers, kept for the same reason: its index of a large file
    // is most of what a read after another copy's change would fault in afresh.
    records::LibraryParser parser;
};

// A command's answer: the library as the command left it and its result text. Never changes.
class LibraryAnswer {
public:
    explicit LibraryAnswer(std::shared_ptr<const LoadedLibrary> loaded) : m_loaded(std::move(loaded)) {}
    const LibraryData& data() const { return m_loaded->data; }
    const std::string& text() const { return m_loaded->text; }

private:
    std::shared_ptr<const LoadedLibrary> m_loaded;
};

// The path of "library.json"; creates nothing. Fails with the shell's text when it cannot name
// the application data folder.
LibraryResult<std::filesystem::path> library_dir(AppHandle& app);

// The library in the file, with `path` set; a missing file is the new, empty library.
LibraryResult<LibraryData> load_library(const std::filesystem::path& path);

// Creates the folder, then replaces the file through a temporary of its own beside it (flushed,
// then renamed; removed on any failure). Two callers in two processes must hold the file's lock.
LibraryResult<void> save_library(const std::filesystem::path& path, const LibraryData& library);
// The same, writing the file's bytes into `buffer` first (its capacity kept for the next save).
LibraryResult<void> save_library(const std::filesystem::path& path, const LibraryData& library, std::string& buffer);

// Creates the folder of `file` and takes the lock every writer of the files there holds,
// "<stem>.lock" beside it, waiting up to `limit` for another copy of the program; then removes
// the temporaries that killed writers of `file` left. Fails with "Библиотека занята" when the
// wait runs out, or the folder's or the lock's own failure text ("Не удалось заблокировать
// библиотеку (<lock path>): " and the system's reason; a link in the lock's place is refused).
LibraryResult<platform::FileLock> lock_for_writing(const std::filesystem::path& file, std::chrono::milliseconds limit);

// How long a command waits for another copy of the program's change: many times the longest
// change of a large library, and still an answer rather than a frozen window.
inline constexpr std::chrono::milliseconds lock_wait_limit{10'000};

// Merges sighted versions into `list` (cleaning their identifiers and texts, keeping the later
// `seenAt`), orders it by the identifier's number, largest first, keeps 50, and answers whether
// the list differs from what it was, order included.
bool merge_library_versions(std::vector<LibraryVersion>& list, const std::vector<LibraryVersion>& incoming);

// ---- the commands ----------------------------------------------------------------------------

LibraryResult<LibraryAnswer> library_read(AppHandle& app, LibraryControl& control);
LibraryResult<LibraryAnswer> library_save_apps(AppHandle& app, LibraryControl& control, std::vector<LibraryApp> apps);
LibraryResult<LibraryAnswer> library_remove_apps(AppHandle& app, LibraryControl& control,
                                               const std::vector<std::string>& bundle_ids);
LibraryResult<LibraryAnswer> library_move_apps(AppHandle& app, LibraryControl& control,
                                             const std::vector<std::string>& bundle_ids,
                                             const std::optional<std::string>& group_id);
LibraryResult<LibraryAnswer> library_create_group(AppHandle& app, LibraryControl& control, const std::string& name);
LibraryResult<LibraryAnswer> library_add_versions(AppHandle& app, LibraryControl& control,
                                                const std::vector<VersionSighting>& items, const std::string& now);

} // namespace quindal::library
