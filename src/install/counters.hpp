#pragma once
// How many times each app was installed onto a phone and confirmed there, kept in
// "installation-counts.json" in the application data folder. The counts only grow.
//
// Every read and every read-modify-write of the file holds one process-wide mutex and, because two
// copies of the program may run, an exclusive flock on "installation-counts.lock" beside it. All
// functions are blocking and safe from any thread. Failures are plain Russian texts.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "common/app_handle.hpp"

namespace quindal::install {

// Keyed by App Store ID, ordered by the key's bytes (so "1000000000" sorts before "999999999").
using InstallCounts = std::map<std::string, std::uint64_t>;

inline constexpr std::chrono::milliseconds counts_lock_wait{5000};

// Non-empty ASCII digits whose value fits 64 bits, is not 0 and has no leading zero.
bool is_counter_key(std::string_view text);

// The counters file in the application data folder, or the text of the folder's failure.
std::expected<std::filesystem::path, std::string> counts_path(AppHandle& app);

// The table in the file; an empty table when the file does not exist. A damaged file is reported,
// never repaired.
std::expected<InstallCounts, std::string> load_installation_counts(const std::filesystem::path& path);

// The file's form: one key per line, two spaces in, no line end after the closing brace; "{}"
// when empty.
std::string format_installation_counts(const InstallCounts& counts);

// Adds one to the app's count and saves the whole table through a temporary file. On any failure
// the file on disk is unchanged. `lock_wait` bounds the wait for another program's hold.
std::expected<void, std::string> bump_installation_count(AppHandle& app, std::string_view app_store_id,
                                                         std::chrono::milliseconds lock_wait = counts_lock_wait);

// The body of `installation_counts`: the whole table.
std::expected<InstallCounts, std::string> installation_counts(AppHandle& app,
                                                              std::chrono::milliseconds lock_wait = counts_lock_wait);

} // namespace quindal::install
