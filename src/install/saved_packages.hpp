#pragma once
// Saved packages: the verified "<App Store ID>.ipa" + "<App Store ID>.json" pairs the download
// engine leaves in the transfer subfolders of "Downloads". Listing, choosing and deleting them.
//
// Everything stays inside the downloads folder: each subfolder is opened without following a link
// and the files are reached relative to it, so no link below "Downloads" is read, followed or
// deleted. Blocking file work, safe from any thread; nothing locks the folder, so files that
// appear or vanish meanwhile are simply found or skipped.
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_handle.hpp"
#include "common/busy.hpp"
#include "common/command_error.hpp"
#include "records/installation.hpp"

namespace quindal::install {

inline constexpr std::size_t scan_entry_limit = 10000;
inline constexpr std::size_t scan_subfolder_entry_limit = 2000;
inline constexpr std::size_t description_size_limit = 16384;
inline constexpr std::size_t listing_subfolder_limit = 100;

struct SavedPackage {
    records::InstallPackage package;
    // The transfer subfolder's name and the package file's full path (back end only).
    std::string folder_name;
    std::filesystem::path path;
    // The description's last change, as the open file reported it during the scan.
    timespec description_time{};
};

// The saved packages below `downloads`: subfolders newest first (equal times by name, descending),
// inside one the system's listing order. `subfolder_limit` bounds how many subfolders are looked
// into; none means all. Never fails: what cannot be read is skipped.
std::vector<SavedPackage> scan_install_packages(const std::filesystem::path& downloads,
                                                std::optional<std::size_t> subfolder_limit);

// Removes every saved package of the app, only those downloaded under `account` when one is
// given. Answers how many were removed; the first package file that cannot be deleted stops it
// with cleanup_error (those removed before stay removed).
std::expected<std::size_t, CommandError> remove_install_package(const std::filesystem::path& downloads,
                                                                std::string_view bundle_id,
                                                                std::string_view app_store_id,
                                                                const std::optional<std::string>& account);

// Removes every saved package downloaded under the Apple ID `account` (the log-out's "delete the
// account's files"). Run it on a blocking worker.
std::expected<std::size_t, CommandError> remove_account_packages(const std::filesystem::path& downloads,
                                                                 std::string_view account);

// True when both texts, trimmed of Unicode white space, are equal with ASCII letters compared
// without regard to case.
bool same_account_email(std::string_view left, std::string_view right);

CommandError cleanup_error();
CommandError cleanup_left_error();

// The bodies of `list_install_packages` and `delete_install_packages`.
std::expected<std::vector<records::InstallPackage>, CommandError> list_install_packages(AppHandle& app);
std::expected<std::vector<records::InstallPackage>, CommandError>
delete_install_packages(AppHandle& app, BusyFlags& busy, const std::string& bundle_id,
                        const std::string& app_store_id, const std::optional<std::string>& account);

} // namespace quindal::install
