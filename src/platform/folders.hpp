#pragma once
// The per-user folders the program keeps its state in, from the XDG variables and HOME as the
// process sees them on each call (tests repoint them). Nothing here creates a folder.
// Safe from any thread as long as nobody changes the environment meanwhile.
#include <expected>
#include <filesystem>

#include "platform/error.hpp"

namespace quindal::platform {

// The identifier that names the application's own folders.
inline constexpr const char* app_identifier = "app.quindal.desktop";

std::expected<std::filesystem::path, PlatformError> profile_folder();
// Roaming application data: $XDG_DATA_HOME, else ~/.local/share.
std::expected<std::filesystem::path, PlatformError> roaming_data_folder();
// Local application data: $XDG_STATE_HOME, else ~/.local/state.
std::expected<std::filesystem::path, PlatformError> local_data_folder();
// $XDG_DOWNLOAD_DIR, else ~/Downloads.
std::expected<std::filesystem::path, PlatformError> downloads_folder();

// The roaming folder joined with the application's identifier.
std::expected<std::filesystem::path, PlatformError> app_data_folder();
// The local folder joined with the application's identifier.
std::expected<std::filesystem::path, PlatformError> app_local_data_folder();

// The folder that holds the running executable.
std::expected<std::filesystem::path, PlatformError> executable_folder();

} // namespace quindal::platform
