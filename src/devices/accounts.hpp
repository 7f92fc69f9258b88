#pragma once
// The Apple accounts that bought a phone's apps: masked e-mails for display, and the account
// snapshot that ties each listed app (by its binding token) to its purchase account, so that a
// download can insist on the account that bought the app on the source phone.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/command_error.hpp"
#include "records/device.hpp"
#include "records/download.hpp"

namespace quindal {

// Appends the characters to `out` as UTF-8.
void push_chars(std::string& out, std::span<const char32_t> chars);

// The trimmed, lower-cased e-mail with the middle of its local part replaced by "***"
// ("abcdefg@x.ru" → "abc***fg@x.ru"), or nothing when the text is not a plausible address
// (normalize_apple_id gives no hash). Pure, safe from any thread.
std::optional<std::string> mask_email(std::string_view text);

// ---- the account snapshot ----------------------------------------------------------------------
//
// One process-wide store, in memory only, of the last 32 app lists read from phones: per binding
// token, the app and the account that bought it. Every function below is safe from any thread.

// The purchase account of an app: an expected account whose binding token is always absent.
using SnapshotAccount = records::ExpectedAccount;

struct AccountSnapshotEntry {
    std::string bundleId;
    std::optional<std::string> appStoreId;
    std::optional<SnapshotAccount> account;
    // True when the account comes from the app's own metadata, false for the phone's fallback
    // account or none.
    bool own_account = false;

    bool operator==(const AccountSnapshotEntry&) const = default;
};

// The app a token is expected to belong to.
struct SnapshotApp {
    std::string bundleId;
    std::optional<std::string> appStoreId;
};

inline constexpr std::size_t account_snapshot_limit = 32;

// The most masked e-mails besides its label that an app of an ambiguous account carries, the most
// used first. Every app of the account carries them, so unbounded, an account whose apps were each
// bought under an address of their own answers its apps times its addresses. One Apple ID meets a
// few addresses in its life, and the page names them all in one sentence (the sign-in dialog, the
// phone's badge), where more than a few help no one choose: the label and 8 keep every real
// account whole, and an app's answer grows by 8 addresses at most, whatever its account holds.
inline constexpr std::size_t account_alias_limit = 8;

// Completes the account fields of one phone's app list in place (one e-mail per account where that
// is unambiguous, the ambiguity made visible where not), gives every app a new binding token and
// stores the tokens as one snapshot, dropping the oldest past 32. Never fails; should the system's
// random source fail, the affected apps keep no token and cannot be downloaded against.
void build_account_snapshot(std::vector<records::DeviceApp>& apps);

// The entry of `token` (newest snapshot first), checked against `expected` when given;
// "account_snapshot" when the token is unknown or belongs to another app.
std::expected<AccountSnapshotEntry, CommandError> check_account_snapshot(std::string_view token,
                                                                         const std::optional<SnapshotApp>& expected);
std::expected<AccountSnapshotEntry, CommandError> read_account_snapshot(std::string_view token,
                                                                        const std::optional<SnapshotApp>& expected);
// The purchase account only when it is the app's own; the errors as check_account_snapshot.
std::expected<std::optional<SnapshotAccount>, CommandError>
check_account_snapshot_entry(std::string_view token, const std::optional<SnapshotApp>& expected);

// Nothing when no expected account is given; "account_snapshot" when it has no binding token;
// otherwise the purchase account on record for the token and app (may be nothing) or the
// lookup's error.
std::expected<std::optional<SnapshotAccount>, CommandError>
require_account_snapshot(const std::optional<records::ExpectedAccount>& expected, const std::optional<SnapshotApp>& app);

} // namespace quindal
