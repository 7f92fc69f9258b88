#pragma once
// The checks the download engine makes of a request before it downloads, and of a refusal after.
// Pure functions, safe from any thread.
#include <optional>

#include "devices/accounts.hpp"
#include "records/download.hpp"
#include "records/download_progress.hpp"

namespace quindal::downloads {

// Whether the request's identifiers are well formed; false is answered with "invalid_app".
bool validate_download_request(const records::DownloadRequest& request);

// Whether a refused download may succeed when repeated with a pinned version: only when `versioned`
// is false (the download named no version), the status is "unavailable", there is no refusal and
// the code is "version_unavailable", "app_not_available" or "app_delisted".
bool is_unavailability_code(const records::DownloadResult& result, bool versioned);

// The purchase account to judge a licence refusal against: the snapshot's account for the expected
// account's binding token, kept only where the snapshot agrees with what the page expected (same
// dsid, or failing that the same e-mail hash); nothing when it cannot tell. Never fails.
std::optional<SnapshotAccount> snapshot_expected_account(const std::optional<records::ExpectedAccount>& expected,
                                                         const SnapshotApp& app);

} // namespace quindal::downloads
