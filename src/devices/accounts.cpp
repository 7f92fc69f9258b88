/*
 * Works out which account bought each app in a phone's list, stores the answer under a random
 * token per app, and later resolves such tokens. build_account_snapshot groups apps by DSPersonID,
 * settles each group's e-mails, completes the apps' fields, and then picks a fallback account and
 * issues the tokens. The lookup functions all end in check_account_snapshot and differ in what
 * they make of the entry. The stored snapshots are shared by the whole process behind one mutex,
 * and a token is lost once its snapshot is dropped.
 */
#include "devices/accounts.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/apple_id.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"

namespace quindal {
namespace {

using TokenMap = std::unordered_map<std::string, AccountSnapshotEntry>;

// Guards account_snapshots; taken only to add, trim or search, not while a snapshot is being
// built.
std::mutex snapshots_lock;
std::deque<TokenMap> account_snapshots; // oldest first

// One address within a group: its texts as first seen with the hash, and in `apps` the number of
// apps that carry the hash, which decides the order in settle_ambiguity.
struct GroupEmail {
    std::optional<std::string> masked;
    std::optional<std::string> full;
    std::size_t apps = 0;
};

// One DSPersonID's e-mails and what its apps are given: the outcome depends on the group alone, so
// it is worked out once for all of them, however many apps the account bought.
struct AccountGroup {
    std::unordered_map<std::string, GroupEmail> emails; // by hash
    // With two or more e-mails: the label and the other masked texts, the most used first.
    std::optional<std::string> label;
    std::vector<std::string> aliases;
};

// Ranks the addresses of a group that has several, then fills its label and aliases. Smaller
// groups keep both empty, as complete_account does not read them there. With addresses used by 5,
// 2 and 2 apps, the first gives the label and the other two follow in order of their full text.
void settle_ambiguity(AccountGroup& group)
{
    if (group.emails.size() < 2) return;
    using EntryPointer = std::unordered_map<std::string, GroupEmail>::const_pointer;
    // Pointers avoid copying the entries and stay valid because the map is not changed while they
    // are in use.
    std::vector<EntryPointer> sorted;
    sorted.reserve(group.emails.size());
    for (const auto& entry : group.emails) sorted.push_back(&entry);
    // The hashes differ, so the order is total and does not depend on the map's.
    std::sort(sorted.begin(), sorted.end(), [](EntryPointer a, EntryPointer b) {
        if (a->second.apps != b->second.apps) return a->second.apps > b->second.apps;
        if (a->second.full != b->second.full) return a->second.full < b->second.full; // an absent text sorts first
        return a->first < b->first;
    });
    // May be absent when the most used address came without a masked text; the aliases then start
    // with the next address that has one.
    group.label = sorted.front()->second.masked;
    std::unordered_set<std::string_view> taken;
    if (group.label) taken.insert(*group.label);
    for (EntryPointer entry : sorted) {
        if (group.aliases.size() == account_alias_limit) break;
        const auto& masked = entry->second.masked;
        if (masked && taken.insert(*masked).second) group.aliases.push_back(*masked);
    }
}

// A group's only address is given to all its apps, including those that came without one. With
// several, no address can be named for sure, so hash and full text are cleared and the app's
// snapshot account rests on the DSPersonID alone. With none, the app stays as it is.
void complete_account(records::DeviceApp& app, const AccountGroup& group)
{
    if (group.emails.size() == 1) {
        const auto& [hash, only] = *group.emails.begin();
        app.accountEmailHash = hash;
        app.accountEmailMasked = only.masked;
        app.accountEmailFull = only.full;
        return;
    }
    if (group.emails.empty()) return;
    app.accountEmailAmbiguous = true;
    app.accountEmailHash.reset();
    app.accountEmailFull.reset();
    app.accountEmailLabelMasked = group.label;
    app.accountEmailAliasesMasked = group.aliases;
}

bool offloaded(const records::DeviceApp& app)
{
    return app.isPlaceholder || app.isDemoted;
}

// The account that bought most of the phone's offloaded apps, when one did so strictly.
std::optional<SnapshotAccount> fallback_account(const std::vector<records::DeviceApp>& apps)
{
    struct Count {
        std::size_t apps = 0;
        SnapshotAccount first;
    };
    std::map<std::string, Count> counts;
    for (const auto& app : apps) {
        if (!offloaded(app) || (!app.accountDsid && !app.accountEmailHash)) continue;
        // The prefix keeps a DSPersonID and an e-mail hash with the same characters from being
        // counted as one account.
        std::string key = app.accountDsid ? "dsid:" + *app.accountDsid : "email:" + *app.accountEmailHash;
        auto [found, added] = counts.try_emplace(key);
        if (added) found->second.first = SnapshotAccount{app.accountDsid, app.accountEmailHash, std::nullopt};
        ++found->second.apps;
    }
    const Count* best = nullptr;
    bool tie = false;
    for (const auto& [key, count] : counts) {
        if (best == nullptr || count.apps > best->apps) {
            best = &count;
            // A new leader clears an earlier tie: counts of 2, 2 and 3 set the flag at the second
            // and clear it at the third, so the account with 3 wins. Counts of 3 and 3 end in a
            // tie and give no fallback.
            tie = false;
        } else if (count.apps == best->apps) {
            tie = true;
        }
    }
    if (best == nullptr || tie) return std::nullopt;
    return best->first;
}

constexpr const char* apple_signing = "Apple iPhone OS Application Signing";

} // namespace

void push_chars(std::string& out, std::span<const char32_t> chars)
{
    for (char32_t c : chars) append_utf8(out, c);
}

std::optional<std::string> mask_email(std::string_view text)
{
    auto email = normalized_email(text);
    if (!email) return std::nullopt;
    std::size_t at = email->find('@');
    // Decoded so that the mask counts characters, not bytes, and cannot cut a multi-byte character
    // in half.
    std::vector<char32_t> local = decode_utf8(std::string_view(*email).substr(0, at));
    std::size_t n = local.size();
    // Characters shown before and after the stars: 3 and 2 from seven on, 2 and 1 for five or six,
    // 1 and 1 for three or four, 1 and 0 below. At least one is taken, so this relies on
    // normalized_email leaving a non-empty local part.
    std::size_t lead = n >= 7 ? 3 : n >= 5 ? 2 : 1;
    std::size_t tail = n >= 7 ? 2 : n >= 3 ? 1 : 0;
    std::string out;
    push_chars(out, std::span(local).first(lead));
    out += "***";
    push_chars(out, std::span(local).last(tail));
    out += email->substr(at);
    return out;
}

void build_account_snapshot(std::vector<records::DeviceApp>& apps)
{
    std::unordered_map<std::string, AccountGroup> groups;
    for (const auto& app : apps) {
        if (!app.accountDsid) continue;
        // The group is created even when the app has no e-mail, so the unchecked lookup in the
        // completion loop finds one for each DSPersonID.
        AccountGroup& group = groups[*app.accountDsid];
        if (!app.accountEmailHash) continue;
        GroupEmail& email = group.emails[*app.accountEmailHash];
        ++email.apps;
        // Both texts are taken together from the first app that has either, so they belong to the
        // same record.
        if (!email.masked && !email.full && (app.accountEmailMasked || app.accountEmailFull)) {
            email.masked = app.accountEmailMasked;
            email.full = app.accountEmailFull;
        }
    }
    for (auto& [dsid, group] : groups) settle_ambiguity(group);
    for (auto& app : apps)
        if (app.accountDsid) complete_account(app, groups.find(*app.accountDsid)->second);

    // Must follow the completion above, because the accounts are counted by the completed fields.
    const std::optional<SnapshotAccount> fallback = fallback_account(apps);
    TokenMap tokens;
    tokens.reserve(apps.size());
    auto made = Uuid::make_v4(apps.size());
    for (std::size_t i = 0; i < apps.size(); ++i) {
        records::DeviceApp& app = apps[i];
        AccountSnapshotEntry entry{app.bundleId, app.appStoreId, std::nullopt, false};
        if (app.accountDsid || app.accountEmailHash) {
            entry.account = SnapshotAccount{app.accountDsid, app.accountEmailHash, std::nullopt};
            entry.own_account = true;
        } else if (fallback && !offloaded(app) &&
                   (app.appStoreId || !app.signerIdentity || *app.signerIdentity == apple_signing)) {
            // The fallback is a guess for installed apps without account data that have an App
            // Store id, no known signer or the App Store signature. own_account stays false, so
            // check_account_snapshot_entry can tell it from a recorded purchase.
            entry.account = fallback;
        }
        if (!made) {
            // Without random bytes any token the app came with is cleared and no entry is stored
            // for it.
            app.accountBinding.reset();
            continue;
        }
        app.accountBinding = (*made)[i].text();
        tokens.emplace(*app.accountBinding, std::move(entry));
    }

    std::lock_guard lock(snapshots_lock);
    account_snapshots.push_back(std::move(tokens));
    while (account_snapshots.size() > account_snapshot_limit) account_snapshots.pop_front();
}

std::expected<AccountSnapshotEntry, CommandError> check_account_snapshot(std::string_view token,
                                                                         const std::optional<SnapshotApp>& expected)
{
    std::optional<AccountSnapshotEntry> entry;
    {
        std::lock_guard lock(snapshots_lock);
        const std::string key(token);
        // Newest first, stopping at the first hit. The entry is copied while the lock is held,
        // since another thread may drop its snapshot right after.
        for (auto map = account_snapshots.rbegin(); map != account_snapshots.rend() && !entry; ++map)
            if (auto found = map->find(key); found != map->end()) entry = found->second;
    }
    if (!entry)
        return std::unexpected(
            CommandError::make("account_snapshot", "Обновите список приложений: сведения об аккаунтах устарели."));
    // The bundle id must match, but the App Store id counts only if the entry has one: an entry
    // with "123" refuses an expected app without an id, while an entry without an id accepts
    // either.
    if (expected && (expected->bundleId != entry->bundleId ||
                     (entry->appStoreId && expected->appStoreId != entry->appStoreId)))
        return std::unexpected(CommandError::make(
            "account_snapshot", "Сведения об аккаунте относятся к другому приложению. Обновите список."));
    return *entry;
}

std::expected<AccountSnapshotEntry, CommandError> read_account_snapshot(std::string_view token,
                                                                        const std::optional<SnapshotApp>& expected)
{
    return check_account_snapshot(token, expected);
}

std::expected<std::optional<SnapshotAccount>, CommandError>
check_account_snapshot_entry(std::string_view token, const std::optional<SnapshotApp>& expected)
{
    auto entry = check_account_snapshot(token, expected);
    if (!entry) return std::unexpected(entry.error());
    // A fallback or missing account is a success without a value, distinct from the error for an
    // unknown token.
    if (!entry->own_account) return std::optional<SnapshotAccount>{};
    return entry->account;
}

std::expected<std::optional<SnapshotAccount>, CommandError>
require_account_snapshot(const std::optional<records::ExpectedAccount>& expected, const std::optional<SnapshotApp>& app)
{
    if (!expected) return std::optional<SnapshotAccount>{};
    if (!expected->bindingToken)
        return std::unexpected(CommandError::make("account_snapshot", "Обновите сведения об аккаунте с телефона."));
    auto entry = read_account_snapshot(*expected->bindingToken, app);
    if (!entry) return std::unexpected(entry.error());
    // Unlike check_account_snapshot_entry this may be the fallback account. Only the token of
    // `expected` is used here; its other fields are not compared with the result.
    return entry->account;
}

} // namespace quindal
