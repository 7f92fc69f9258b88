#pragma once
// Opening and closing a transfer: the account checks and the sign-in files' wait before the first
// download, the transfer's own download folder, and showing that folder to the user.
//
// prepare_downloads blocks its thread through the preparation wait (one-second steps, stopped by
// cancel_downloads); the others block only for file work. Safe from any thread.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "appstore/download_control.hpp"
#include "common/app_handle.hpp"
#include "common/command_error.hpp"
#include "records/download.hpp"
#include "signin/login_prepare.hpp"

namespace quindal::downloads {

struct PrepareWait {
    std::chrono::milliseconds step{1000};
    // Steps without growth of the sign-in files' download before the wait gives up.
    unsigned passes = 180;
};
// Tests shorten it before they prepare.
PrepareWait& prepare_wait();

// The trimmed, lower-cased saved Apple ID when `use_saved` asks for one and a valid one is given,
// nothing when neither; "saved_account" otherwise.
std::expected<std::optional<std::string>, CommandError> choose_saved_account(bool use_saved,
                                                                              const std::optional<std::string>& saved);

struct PrepareArgs {
    std::optional<std::string> mode;
    bool use_saved = false;
    std::optional<records::ExpectedAccount> expected_account;
    std::optional<std::string> saved_account;
};

// The `prepare_downloads` command: the new folder's path as text.
std::expected<std::string, CommandError> prepare_downloads(AppHandle& app, DownloadControl& control,
                                                           login_prepare::PrepareShared& prepare,
                                                           const PrepareArgs& args);

// The `end_transfer` command.
std::expected<void, CommandError> end_transfer(DownloadControl& control);

// The program that shows a folder to the user; tests point it at a stand-in.
std::filesystem::path& folder_opener();

// The `open_download_folder` command: starts the opener with the folder and answers once it has
// started, never waiting for it to end.
std::expected<void, CommandError> open_download_folder(AppHandle& app, DownloadControl& control);

} // namespace quindal::downloads
