#pragma once
// The saved-apps library: the file "library.json" in the folder "Library" of the application data
// folder, and the six commands that read and change it. Nothing is kept in memory between calls:
// each command loads the file, changes its copy, writes it back where the command saves, and
// answers the whole library. A file that cannot be read as a library is never written. Failures
// are plain Russian texts, answered as they are.
//
// Thread-safety: the commands may be called from any thread; LibraryControl makes them run one at
// a time. The other functions are safe from any thread, but two writers of one file must be
// serialised by their caller.
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/app_handle.hpp"
#include "records/library.hpp"

namespace quindal::library {

// The library's managed state: one lock so two library changes never overlap. A std::mutex is
// never left poisoned, so there is no "library busy" failure.
class LibraryControl {
public:
    std::mutex lock;
};

using records::LibraryApp;
using records::LibraryData;
using records::LibraryVersion;
using records::VersionSighting;

template <class T>
using LibraryResult = std::expected<T, std::string>;

// The path of "library.json"; creates nothing. Fails with the shell's text when it cannot name
// the application data folder.
LibraryResult<std::filesystem::path> library_dir(AppHandle& app);

// The library in the file, with `path` set; a missing file is the new, empty library.
LibraryResult<LibraryData> load_library(const std::filesystem::path& path);

// Creates the folder, then replaces the file through "library.json.tmp" (flushed, then renamed;
// removed on any failure).
LibraryResult<void> save_library(const std::filesystem::path& path, const LibraryData& library);

// Merges sighted versions into `list` (cleaning their identifiers and texts, keeping the later
// `seenAt`), orders it by the identifier's number, largest first, keeps 50, and answers whether
// the list differs from what it was, order included.
bool merge_library_versions(std::vector<LibraryVersion>& list, const std::vector<LibraryVersion>& incoming);

// ---- the commands ----------------------------------------------------------------------------

LibraryResult<LibraryData> library_read(AppHandle& app, LibraryControl& control);
LibraryResult<LibraryData> library_save_apps(AppHandle& app, LibraryControl& control, std::vector<LibraryApp> apps);
LibraryResult<LibraryData> library_remove_apps(AppHandle& app, LibraryControl& control,
                                               const std::vector<std::string>& bundle_ids);
LibraryResult<LibraryData> library_move_apps(AppHandle& app, LibraryControl& control,
                                             const std::vector<std::string>& bundle_ids,
                                             const std::optional<std::string>& group_id);
LibraryResult<LibraryData> library_create_group(AppHandle& app, LibraryControl& control, const std::string& name);
LibraryResult<LibraryData> library_add_versions(AppHandle& app, LibraryControl& control,
                                                const std::vector<VersionSighting>& items, const std::string& now);

} // namespace quindal::library
