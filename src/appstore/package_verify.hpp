#pragma once
// Checking a downloaded app package (an IPA file, a ZIP archive) against the request before it is
// kept, the small readers of its property lists, and the clean-up of packages after installation.
//
// Every function here does blocking file work: run it on a worker thread, never on the main one.
// Each call opens its own handles; calls are safe from any thread at once.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/command_error.hpp"
#include "records/download.hpp"

namespace quindal::downloads {

inline constexpr std::uint64_t package_entry_limit = 100000;
inline constexpr std::uint64_t package_size_limit = 17179869184ULL; // 16 GiB uncompressed
inline constexpr std::uint64_t package_plist_limit = 4194304;       // 4 MiB

struct VerifyOptions {
    // Threads that check entries at once; 0 picks by the machine and the package's size. The
    // answer never depends on it: the first failing entry in archive order decides.
    unsigned threads = 0;
};

// Nothing when the package is the app and version the request asks for; otherwise the Russian
// sentence that says what is wrong. Reads every entry through so that its CRC-32 is checked, and
// stops reading an entry one byte past the size the archive declares for it.
std::optional<std::string> verify_ipa_metadata(const std::filesystem::path& package,
                                               const records::DownloadRequest& request, VerifyOptions options = {});

// CFBundleShortVersionString of the app's Info.plist, or nothing. Both readers read no entry past
// the size it declares.
std::optional<std::string> read_ipa_info(const std::filesystem::path& package);
// softwareVersionExternalIdentifier of iTunesMetadata.plist (1 to 20 digits, not all zeros,
// leading zeros removed), or nothing.
std::optional<std::string> read_ipa_external_version(const std::filesystem::path& package);

// The installation flow's choice after a successful installation.
enum class TempPackage { Keep, Remove };

// With Remove, deletes the package and its companion ("<name>.json") when the package lies in a
// transfer folder directly inside `personal_folder` (the program's own "PersonalDownloads"); a
// package anywhere else, or in a transfer folder that is a link, is left alone. "cleanup" when a
// deletion fails; a folder in the place of either file is never deleted and counts as a failure.
std::expected<void, CommandError> remove_install_temp(const std::filesystem::path& package, TempPackage remove,
                                                      const std::filesystem::path& personal_folder);

// Whether a saved package's companion ("<name>.json") exists, and when it was last written.
struct SidecarState {
    bool exists = false;
    std::optional<std::filesystem::file_time_type> written;
};
// One state per package path, in the same order.
std::vector<SidecarState> package_sidecar_state(std::span<const std::filesystem::path> packages);

} // namespace quindal::downloads
