#pragma once
// Downloading one app's package with the App Store tool: account checks, the tool's run with live
// progress, cancellation and a time limit, verification of the package and its description.
//
// download_ipa and download_app block their calling thread for the whole download (up to the time
// limit); at most one runs at a time (the others answer "busy"). Safe from any thread.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "appstore/download_control.hpp"
#include "common/command_error.hpp"
#include "journal/history.hpp"
#include "records/account.hpp"
#include "records/download.hpp"
#include "records/download_progress.hpp"

namespace quindal::downloads {

struct EngineTiming {
    std::chrono::milliseconds poll{400};
    std::chrono::milliseconds limit{3600000};
};
// The engine's timing; tests shorten it before they start a download.
EngineTiming& engine_timing();

// Whether the signed-in account is the candidate: both dsids when both have one, otherwise both
// e-mail hashes (the public tool reports no dsid at all).
bool account_matches(const records::ExpectedAccount& candidate, const records::AccountStatus& signed_in);

// The tool's arguments for one download into `partial`; `with_platform` false for the public tool,
// which has no "--platform" before 2.3.1 and downloads the iPhone build anyway.
std::vector<std::string> download_arguments(const records::DownloadRequest& request,
                                            const std::filesystem::path& partial, bool with_platform);

// The file the public tool downloads into before it renames it to `partial`, and resumes when it
// finds it.
std::filesystem::path resume_file(const std::filesystem::path& partial);

// One download. `started` is set once the tool has been started for it; the journal's item of the
// app is marked "downloading" as the tool starts.
std::expected<records::DownloadResult, CommandError>
download_ipa(const records::DownloadRequest& request, const std::optional<records::ExpectedAccount>& purchase_account,
             DownloadControl& control, history::HistoryControl& journal, bool& started);

// The `download_app` command: refuses while a newer program is required, otherwise the engine's
// answer with `started` filled in.
std::expected<records::DownloadResult, CommandError>
download_app(const records::DownloadRequest& request, const std::optional<records::ExpectedAccount>& purchase_account,
             DownloadControl& control, history::HistoryControl& journal);

} // namespace quindal::downloads
