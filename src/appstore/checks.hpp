#pragma once
// Asking Apple, through the App Store tool, whether the signed-in Apple ID can still get one exact
// version of an app (`version_check`) or the app at all (`purchase_check`). Both run under the busy
// guard and block their thread for at most the tool's time-out (twice when the public tool has to
// be asked again without "--platform"). Safe from any thread.
#include <chrono>
#include <expected>
#include <string>

#include "appstore/download_control.hpp"
#include "common/command_error.hpp"
#include "records/account.hpp"

namespace quindal::downloads {

// The runner's limit for one check; tests shorten it.
std::chrono::milliseconds& check_timeout();

std::expected<records::VersionCheck, CommandError> version_check(DownloadControl& control,
                                                                  const std::string& app_store_id,
                                                                  const std::string& external_version_id);
std::expected<records::PurchaseCheck, CommandError> purchase_check(DownloadControl& control,
                                                                    const std::string& app_store_id);

} // namespace quindal::downloads
