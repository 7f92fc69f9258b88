#pragma once
// Which Apple account the App Store tool is signed in to, and whether it is still the one the
// transfer was prepared for.
//
// read_apple_account, apple_account and check_account_unchanged start the tool and block their
// thread for at most its time-out; they are safe from any thread. The readers are pure.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/command_error.hpp"
#include "common/json.hpp"
#include "appstore/download_control.hpp"
#include "records/account.hpp"

namespace quindal::account {

// The two-letter country of a storefront text such as "143469-16,29", or nothing when its number
// is not one of the known storefronts.
std::optional<std::string> storefront_country(std::string_view store_front);

// The account status from "auth info": the last JSON line naming an "email" (a text that is not
// blank) decides. Never fails; `available` needs a zero exit and an e-mail.
records::AccountStatus parse_apple_account(bool success, std::string_view output);

// True when a JSON line's "error", trimmed, is the credential store's "item not found" text.
bool is_signed_out_output(std::string_view output);

// Asks the tool ("auth" "info"). A signed-out tool is `available` false, not an error; another
// failed run is "account_status"; the runner's errors pass through.
std::expected<records::AccountStatus, CommandError> read_apple_account();

// The `apple_account` command.
std::expected<records::AccountStatus, CommandError> apple_account();

// A copy of the transfer's account context when the signed-in account is still the one it was
// prepared for; "account" without a prepared transfer (the tool is not started), "account_changed"
// when the account differs. The context lock is held only for the copy.
std::expected<downloads::TransferContext, CommandError> check_account_unchanged(downloads::DownloadControl& control);

// One purchase account of a phone's app-list summary: how many apps it bought, and per distinct
// e-mail address found in their metadata how many apps named it.
struct AccountAddresses {
    std::uint64_t apps = 0;
    std::vector<std::pair<std::string, std::uint64_t>> addresses;
};
// One row per account, in order: {"apps", "withAddress", "addresses", "reason"}.
std::vector<json::Json> account_email_from_metadata(std::span<const AccountAddresses> accounts);

} // namespace quindal::account
