#pragma once
// The account mode of a transfer ("service" or "personal"), the marker of an open personal
// session with its logout choice, the personal clean-up and the logout.
//
// The commands start the App Store tool and block their thread for its runs; safe from any thread.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "appstore/download_control.hpp"
#include "common/app_handle.hpp"
#include "common/command_error.hpp"
#include "signin/auth.hpp"

namespace quindal::downloads {

inline constexpr std::string_view keep_login_choice = "personal-keep-login";

std::expected<std::filesystem::path, CommandError> personal_downloads_dir(AppHandle& app);
std::expected<std::filesystem::path, CommandError> personal_session_marker(AppHandle& app);

// Equal after trimming white space at both ends, A-Z compared without case.
bool eq_trimmed_ignore_case(std::string_view a, std::string_view b);

// Ends a personal session (or one left open by a closed program): stops the downloads, signs out
// unless the marker asks to stay signed in, removes "PersonalDownloads" and forgets its folder.
std::expected<void, CommandError> remove_personal_downloads(AppHandle& app, DownloadControl& control);

// The commands.
std::expected<void, CommandError> set_account_mode(AppHandle& app, DownloadControl& control, const std::string& mode,
                                                   bool keep_login);
std::expected<void, CommandError> cleanup_personal_downloads(AppHandle& app, DownloadControl& control);
std::expected<void, CommandError> apple_logout(AppHandle& app, DownloadControl& control, bool delete_packages);
// `signing_in`: the caller's sign-in is in an active phase and holds the exclusive flag itself.
std::expected<void, CommandError> save_logout_preference(AppHandle& app, DownloadControl& control, bool keep_login,
                                                         bool signing_in);
// Takes the sign-in lock, then the state lock.
std::expected<void, CommandError> set_logout_preference(AppHandle& app, auth::AuthControl& auth,
                                                        DownloadControl& control, bool keep_login);

} // namespace quindal::downloads
