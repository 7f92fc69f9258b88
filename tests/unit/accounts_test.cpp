#include "accounts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "apple_id.hpp"

namespace quindal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

DeviceApp app(std::string id, std::optional<std::string> dsid = {}, std::optional<std::string> email = {})
{
    DeviceApp out;
    out.bundle_id = out.name = std::move(id);
    out.account_dsid = std::move(dsid);
    if (email) {
        out.account_email_full = normalized_email(*email);
        out.account_email_masked = mask_email(*email);
        out.account_email_hash = normalize_apple_id(*email);
    }
    return out;
}

AccountSnapshotEntry entry_of(const DeviceApp& app)
{
    auto entry = check_account_snapshot(*app.account_binding, std::nullopt);
    EXPECT_TRUE(entry);
    return entry ? *entry : AccountSnapshotEntry{};
}

TEST(AccountSnapshot, one_account_seen_with_two_emails_is_ambiguous)
{
    std::vector<DeviceApp> apps{app("a", "7", "xavier@example.com"), app("b", "7", "yvonne@example.com"),
                                app("c", "7", "xavier@example.com")};
    build_account_snapshot(apps);
    for (const auto& one : apps) {
        EXPECT_TRUE(one.account_email_ambiguous) << one.bundle_id;
        EXPECT_EQ(one.account_email_hash, std::nullopt);
        EXPECT_EQ(one.account_email_full, std::nullopt);
        EXPECT_EQ(one.account_email_label_masked, "xa***r@example.com");
        EXPECT_THAT(one.account_email_aliases_masked, ElementsAre("yv***e@example.com"));
    }
    // The app's own masked e-mail stays as it was.
    EXPECT_EQ(apps[1].account_email_masked, "yv***e@example.com");
    // The snapshot keeps what the app had before completion: its dsid and its own hash.
    EXPECT_EQ(entry_of(apps[1]).account->dsid, "7");
}

TEST(AccountSnapshot, app_without_email_takes_its_accounts_only_email)
{
    std::vector<DeviceApp> apps{app("a", "7", "xavier@example.com"), app("b", "7")};
    build_account_snapshot(apps);
    EXPECT_FALSE(apps[1].account_email_ambiguous);
    EXPECT_EQ(apps[1].account_email_full, "xavier@example.com");
    EXPECT_EQ(apps[1].account_email_hash, apps[0].account_email_hash);
    EXPECT_EQ(apps[1].account_email_masked, "xa***r@example.com");
    EXPECT_THAT(apps[1].account_email_aliases_masked, IsEmpty());
}

TEST(AccountSnapshot, fallback_account_goes_to_store_apps_without_an_account)
{
    auto offloaded = [](std::string id, std::string dsid) {
        DeviceApp out = app(std::move(id), std::move(dsid));
        out.is_placeholder = true;
        return out;
    };
    DeviceApp plain = app("plain");
    DeviceApp foreign = app("foreign");
    foreign.signer_identity = "iPhone Developer: Someone";
    DeviceApp store_signed = app("store");
    store_signed.signer_identity = "Apple iPhone OS Application Signing";

    std::vector<DeviceApp> apps{offloaded("o1", "5"), offloaded("o2", "5"), offloaded("o3", "6"), plain, foreign,
                                store_signed};
    build_account_snapshot(apps);
    EXPECT_EQ(entry_of(apps[3]).account, (SnapshotAccount{"5", std::nullopt, std::nullopt}));
    EXPECT_FALSE(entry_of(apps[3]).own_account);
    EXPECT_EQ(entry_of(apps[4]).account, std::nullopt) << "signed by another identity, without an App Store id";
    EXPECT_EQ(entry_of(apps[5]).account, (SnapshotAccount{"5", std::nullopt, std::nullopt}));
    EXPECT_TRUE(entry_of(apps[0]).own_account);

    // Two accounts with two offloaded apps each: a tie, so no fallback.
    std::vector<DeviceApp> tied{offloaded("o1", "5"), offloaded("o2", "5"), offloaded("o3", "6"),
                                offloaded("o4", "6"), app("plain")};
    build_account_snapshot(tied);
    EXPECT_EQ(entry_of(tied[4]).account, std::nullopt);
}

TEST(AccountSnapshot, every_app_gets_a_fresh_v4_token)
{
    std::vector<DeviceApp> apps{app("a"), app("b")};
    build_account_snapshot(apps);
    ASSERT_TRUE(apps[0].account_binding && apps[1].account_binding);
    EXPECT_NE(*apps[0].account_binding, *apps[1].account_binding);
    EXPECT_EQ(apps[0].account_binding->size(), 36u);
    EXPECT_EQ((*apps[0].account_binding)[14], '4');
    EXPECT_EQ(apps[0].account_binding->find_first_of("ABCDEF"), std::string::npos);
}

TEST(AccountSnapshot, only_the_last_32_lists_are_kept)
{
    std::vector<DeviceApp> first{app("first")};
    build_account_snapshot(first);
    std::vector<DeviceApp> second{app("second")};
    build_account_snapshot(second);
    for (int i = 0; i < 31; ++i) {
        std::vector<DeviceApp> more{app("more")};
        build_account_snapshot(more);
    }
    auto gone = check_account_snapshot(*first[0].account_binding, std::nullopt);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(),
              CommandError::make("account_snapshot", "Обновите список приложений: сведения об аккаунтах устарели."));
    EXPECT_TRUE(check_account_snapshot(*second[0].account_binding, std::nullopt));
}

TEST(AccountSnapshot, token_is_checked_against_the_expected_app)
{
    DeviceApp with_id = app("com.a", "9", "owner@example.com");
    with_id.app_store_id = "100";
    std::vector<DeviceApp> apps{with_id, app("com.b")};
    build_account_snapshot(apps);
    const CommandError other_app =
        CommandError::make("account_snapshot", "Сведения об аккаунте относятся к другому приложению. Обновите список.");
    EXPECT_EQ(check_account_snapshot(*apps[0].account_binding, SnapshotApp{"com.b", "100"}).error(), other_app);
    EXPECT_EQ(check_account_snapshot(*apps[0].account_binding, SnapshotApp{"com.a", "101"}).error(), other_app);
    EXPECT_TRUE(check_account_snapshot(*apps[0].account_binding, SnapshotApp{"com.a", "100"}));
    // The entry has no App Store id: any expected one is accepted.
    EXPECT_TRUE(check_account_snapshot(*apps[1].account_binding, SnapshotApp{"com.b", "555"}));
}

TEST(AccountSnapshot, entry_and_require_answer_the_purchase_account)
{
    std::vector<DeviceApp> apps{app("own", "9", "owner@example.com"), app("none")};
    build_account_snapshot(apps);
    auto own = check_account_snapshot_entry(*apps[0].account_binding, std::nullopt);
    ASSERT_TRUE(own && *own);
    EXPECT_EQ((*own)->dsid, "9");
    EXPECT_EQ((*own)->emailHash, normalize_apple_id("owner@example.com"));
    EXPECT_EQ((*own)->bindingToken, std::nullopt);
    auto none = check_account_snapshot_entry(*apps[1].account_binding, std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);

    auto nothing_expected = require_account_snapshot(std::nullopt, std::nullopt);
    ASSERT_TRUE(nothing_expected);
    EXPECT_EQ(*nothing_expected, std::nullopt);
    records::ExpectedAccount without_token{"9", std::nullopt, std::nullopt};
    EXPECT_EQ(require_account_snapshot(without_token, std::nullopt).error(),
              CommandError::make("account_snapshot", "Обновите сведения об аккаунте с телефона."));
    records::ExpectedAccount with_token{std::nullopt, std::nullopt, apps[0].account_binding};
    auto required = require_account_snapshot(with_token, SnapshotApp{"own", std::nullopt});
    ASSERT_TRUE(required && *required);
    EXPECT_EQ((*required)->dsid, "9");
}

} // namespace
} // namespace quindal
