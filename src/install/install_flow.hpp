#pragma once
// Installing one downloaded package onto the receiving phone: the checks, the installer run with
// its progress, the confirmation on the phone, and the classified failure. One installation runs
// at a time (the installation slot of the downloads state). Every function here blocks its thread
// (the command runs as a task) and is safe from any thread.
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "appstore/download_control.hpp"
#include "common/app_handle.hpp"
#include "common/command_error.hpp"
#include "install/install.hpp"
#include "install/install_failure.hpp"
#include "journal/history.hpp"
#include "records/download.hpp"
#include "records/installation.hpp"

namespace quindal::install {

// Every wait of an installation, in one place so tests can shorten them.
struct Timing {
    // How often the running installer is looked at (and the stop flag read).
    std::chrono::milliseconds poll{400};
    // How long the installer may run; exactly this long still waits.
    std::chrono::milliseconds limit{900'000};
    // Between the two installed-app queries before the start, and between confirmation queries.
    std::chrono::milliseconds recheck{2000};
    PhoneCheckTiming phone;
};

// The program's values, every duration multiplied by `scale`.
Timing scaled_timing(double scale);
Timing timing();
// Set before the first installation starts.
void set_timing(const Timing& values);

// True when the listing (the installer's XML property list) holds the app as really installed:
// not a placeholder, not demoted, with a path.
std::expected<bool, CommandError> parse_installed_entries(std::string_view output, std::string_view bundle_id);

// Asks the phone through ideviceinstaller, in the syntax the tool file speaks.
std::expected<bool, CommandError> find_installed_app(std::string_view udid, std::string_view bundle_id);

// The UDID (25 or 40 hexadecimal digits or "-") and the App Store ID (1 to 20 ASCII digits, not
// "0") an installation accepts.
bool valid_install_target(std::string_view udid, std::string_view app_store_id);

// The package to install for the request: the transfer's "<App Store ID>.ipa", or with saved
// files the newest saved package of that app, account and (when named) version. "verify" when
// there is none. The request's identifiers must have passed valid_install_target.
std::expected<std::filesystem::path, CommandError> install_package_path(AppHandle& app,
                                                                       const records::DownloadRequest& request,
                                                                       downloads::DownloadControl& control);

// The flow after the command's own checks. `started` becomes true once the installer ran; the
// journal's item of the app is marked "installing" as the installer starts.
std::expected<records::InstallResult, CommandError>
install_app_flow(AppHandle& app, const std::filesystem::path& package, const records::DownloadRequest& request,
                 const std::string& udid, downloads::DownloadControl& control, history::HistoryControl& journal,
                 const std::atomic<bool>& stop, bool& started);

// The `install_app` command.
std::expected<records::InstallResult, CommandError> install_app(AppHandle& app, const records::DownloadRequest& request,
                                                                const std::string& udid,
                                                                downloads::DownloadControl& control,
                                                                InstallControl& state,
                                                                history::HistoryControl& journal);

} // namespace quindal::install
