/*
 * Checks which account is taken from a phone snapshot when a download arrives with an expected
 * account. read_phone has to run first: build_account_snapshot gives each app a binding token, and
 * snapshot_expected_account later finds the app's account by that token, although neither of its
 * arguments carries the snapshot itself.
 */
#include <gtest/gtest.h>

#include "devices/accounts.hpp"
#include "common/apple_id.hpp"
#include "appstore/request_checks.hpp"

namespace quindal::downloads {
namespace {

// One phone read with an app bought by dsid 7 / anna@example.com, and one without a known buyer.
struct Snapshot {
    // The first two members are binding tokens, not account names or app ids.
    std::string bought;
    std::string unknown;
    std::string hash = *normalize_apple_id("anna@example.com");
};

// Both bindings are read without a check, so build_account_snapshot must give a token even to the
// app whose buyer is unknown. The hash is left out of the returned list and takes its default
// value.
Snapshot read_phone()
{
    std::vector<records::DeviceApp> apps(2);
    apps[0].bundleId = apps[0].name = "com.example.bought";
    apps[0].appStoreId = "100";
    apps[0].accountDsid = "7";
    apps[0].accountEmailFull = "anna@example.com";
    apps[0].accountEmailMasked = mask_email("anna@example.com");
    apps[0].accountEmailHash = normalize_apple_id("anna@example.com");
    apps[1].bundleId = apps[1].name = "com.example.unknown";
    build_account_snapshot(apps);
    return {*apps[0].accountBinding, *apps[1].accountBinding};
}

TEST(SnapshotExpectedAccount, keeps_the_snapshot_account_only_where_it_agrees_with_the_expected_one)
{
    const Snapshot phone = read_phone();
    const SnapshotApp bought{"com.example.bought", "100"};
    const std::string other_hash = *normalize_apple_id("boris@example.com");
    using Account = std::optional<SnapshotAccount>;
    struct Case {
        std::optional<records::ExpectedAccount> expected;
        SnapshotApp app;
        Account answer;
        const char* why;
    };
    // Either the dsid or the e-mail hash is enough for a match, and the answer is built from the
    // snapshot: an expected dsid of 8 with the right hash still gives "7". The hash is returned
    // only if the expected one equals it, so dsid 7 with another hash, or with none, gives the
    // dsid alone.
    const Case cases[] = {
        {std::nullopt, bought, std::nullopt, "no expected account"},
        {records::ExpectedAccount{"7", phone.hash, std::nullopt}, bought, std::nullopt, "no binding token"},
        {records::ExpectedAccount{"7", phone.hash, "unknown-token"}, bought, std::nullopt, "a token the snapshot lacks"},
        {records::ExpectedAccount{"7", phone.hash, phone.bought}, {"com.example.other", "100"}, std::nullopt,
         "the token belongs to another app"},
        {records::ExpectedAccount{"7", phone.hash, phone.bought}, bought, SnapshotAccount{"7", phone.hash, std::nullopt},
         "dsid and e-mail agree"},
        {records::ExpectedAccount{"7", other_hash, phone.bought}, bought, SnapshotAccount{"7", std::nullopt, std::nullopt},
         "same dsid, another e-mail: the e-mail is dropped"},
        {records::ExpectedAccount{"7", std::nullopt, phone.bought}, bought, SnapshotAccount{"7", std::nullopt, std::nullopt},
         "same dsid, no expected e-mail"},
        {records::ExpectedAccount{"8", phone.hash, phone.bought}, bought, SnapshotAccount{"7", phone.hash, std::nullopt},
         "another dsid but the same e-mail"},
        {records::ExpectedAccount{std::nullopt, phone.hash, phone.bought}, bought,
         SnapshotAccount{"7", phone.hash, std::nullopt}, "no expected dsid, the same e-mail"},
        {records::ExpectedAccount{"8", other_hash, phone.bought}, bought, std::nullopt, "neither agrees"},
        {records::ExpectedAccount{"7", phone.hash, phone.unknown}, {"com.example.unknown", std::nullopt}, std::nullopt,
         "the snapshot knows no buyer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(snapshot_expected_account(c.expected, c.app), c.answer);
    }
}

} // namespace
} // namespace quindal::downloads
