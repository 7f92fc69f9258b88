#include "devices/accounts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/apple_id.hpp"

namespace quindal {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

records::DeviceApp app(std::string id, std::optional<std::string> dsid = {}, std::optional<std::string> email = {})
{
    records::DeviceApp out;
    out.bundleId = out.name = std::move(id);
    out.accountDsid = std::move(dsid);
    if (email) {
        out.accountEmailFull = normalized_email(*email);
        out.accountEmailMasked = mask_email(*email);
        out.accountEmailHash = normalize_apple_id(*email);
    }
    return out;
}

AccountSnapshotEntry entry_of(const records::DeviceApp& app)
{
    auto entry = check_account_snapshot(*app.accountBinding, std::nullopt);
    EXPECT_TRUE(entry);
    return entry ? *entry : AccountSnapshotEntry{};
}

TEST(AccountSnapshot, one_account_seen_with_two_emails_is_ambiguous)
{
    std::vector<records::DeviceApp> apps{app("a", "7", "xavier@example.com"), app("b", "7", "yvonne@example.com"),
                                app("c", "7", "xavier@example.com")};
    build_account_snapshot(apps);
    for (const auto& one : apps) {
        EXPECT_TRUE(one.accountEmailAmbiguous) << one.bundleId;
        EXPECT_EQ(one.accountEmailHash, std::nullopt);
        EXPECT_EQ(one.accountEmailFull, std::nullopt);
        EXPECT_EQ(one.accountEmailLabelMasked, "xa***r@example.com");
        EXPECT_THAT(one.accountEmailAliasesMasked, ElementsAre("yv***e@example.com"));
    }
    // The app's own masked e-mail stays as it was.
    EXPECT_EQ(apps[1].accountEmailMasked, "yv***e@example.com");
    // The snapshot keeps what the app had before completion: its dsid and its own hash.
    EXPECT_EQ(entry_of(apps[1]).account->dsid, "7");
}

TEST(AccountSnapshot, app_without_email_takes_its_accounts_only_email)
{
    std::vector<records::DeviceApp> apps{app("a", "7", "xavier@example.com"), app("b", "7")};
    build_account_snapshot(apps);
    EXPECT_FALSE(apps[1].accountEmailAmbiguous);
    EXPECT_EQ(apps[1].accountEmailFull, "xavier@example.com");
    EXPECT_EQ(apps[1].accountEmailHash, apps[0].accountEmailHash);
    EXPECT_EQ(apps[1].accountEmailMasked, "xa***r@example.com");
    EXPECT_THAT(apps[1].accountEmailAliasesMasked, IsEmpty());
}

TEST(AccountSnapshot, fallback_account_goes_to_store_apps_without_an_account)
{
    auto offloaded = [](std::string id, std::string dsid) {
        records::DeviceApp out = app(std::move(id), std::move(dsid));
        out.isPlaceholder = true;
        return out;
    };
    records::DeviceApp plain = app("plain");
    records::DeviceApp foreign = app("foreign");
    foreign.signerIdentity = "iPhone Developer: Someone";
    records::DeviceApp store_signed = app("store");
    store_signed.signerIdentity = "Apple iPhone OS Application Signing";

    std::vector<records::DeviceApp> apps{offloaded("o1", "5"), offloaded("o2", "5"), offloaded("o3", "6"), plain, foreign,
                                store_signed};
    build_account_snapshot(apps);
    EXPECT_EQ(entry_of(apps[3]).account, (SnapshotAccount{"5", std::nullopt, std::nullopt}));
    EXPECT_FALSE(entry_of(apps[3]).own_account);
    EXPECT_EQ(entry_of(apps[4]).account, std::nullopt) << "signed by another identity, without an App Store id";
    EXPECT_EQ(entry_of(apps[5]).account, (SnapshotAccount{"5", std::nullopt, std::nullopt}));
    EXPECT_TRUE(entry_of(apps[0]).own_account);

    // Two accounts with two offloaded apps each: a tie, so no fallback.
    std::vector<records::DeviceApp> tied{offloaded("o1", "5"), offloaded("o2", "5"), offloaded("o3", "6"),
                                offloaded("o4", "6"), app("plain")};
    build_account_snapshot(tied);
    EXPECT_EQ(entry_of(tied[4]).account, std::nullopt);
}

TEST(AccountSnapshot, every_app_gets_a_fresh_v4_token)
{
    std::vector<records::DeviceApp> apps{app("a"), app("b")};
    build_account_snapshot(apps);
    ASSERT_TRUE(apps[0].accountBinding && apps[1].accountBinding);
    EXPECT_NE(*apps[0].accountBinding, *apps[1].accountBinding);
    EXPECT_EQ(apps[0].accountBinding->size(), 36u);
    EXPECT_EQ((*apps[0].accountBinding)[14], '4');
    EXPECT_EQ(apps[0].accountBinding->find_first_of("ABCDEF"), std::string::npos);
}

TEST(AccountSnapshot, only_the_last_32_lists_are_kept)
{
    std::vector<records::DeviceApp> first{app("first")};
    build_account_snapshot(first);
    std::vector<records::DeviceApp> second{app("second")};
    build_account_snapshot(second);
    for (int i = 0; i < 31; ++i) {
        std::vector<records::DeviceApp> more{app("more")};
        build_account_snapshot(more);
    }
    auto gone = check_account_snapshot(*first[0].accountBinding, std::nullopt);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(),
              CommandError::make("account_snapshot", "Обновите список приложений: сведения об аккаунтах устарели."));
    EXPECT_TRUE(check_account_snapshot(*second[0].accountBinding, std::nullopt));
}

TEST(AccountSnapshot, token_is_checked_against_the_expected_app)
{
    records::DeviceApp with_id = app("com.a", "9", "owner@example.com");
    with_id.appStoreId = "100";
    std::vector<records::DeviceApp> apps{with_id, app("com.b")};
    build_account_snapshot(apps);
    const CommandError other_app =
        CommandError::make("account_snapshot", "Сведения об аккаунте относятся к другому приложению. Обновите список.");
    EXPECT_EQ(check_account_snapshot(*apps[0].accountBinding, SnapshotApp{"com.b", "100"}).error(), other_app);
    EXPECT_EQ(check_account_snapshot(*apps[0].accountBinding, SnapshotApp{"com.a", "101"}).error(), other_app);
    EXPECT_TRUE(check_account_snapshot(*apps[0].accountBinding, SnapshotApp{"com.a", "100"}));
    // The entry has no App Store id: any expected one is accepted.
    EXPECT_TRUE(check_account_snapshot(*apps[1].accountBinding, SnapshotApp{"com.b", "555"}));
}

TEST(AccountSnapshot, entry_and_require_answer_the_purchase_account)
{
    std::vector<records::DeviceApp> apps{app("own", "9", "owner@example.com"), app("none")};
    build_account_snapshot(apps);
    auto own = check_account_snapshot_entry(*apps[0].accountBinding, std::nullopt);
    ASSERT_TRUE(own && *own);
    EXPECT_EQ((*own)->dsid, "9");
    EXPECT_EQ((*own)->emailHash, normalize_apple_id("owner@example.com"));
    EXPECT_EQ((*own)->bindingToken, std::nullopt);
    auto none = check_account_snapshot_entry(*apps[1].accountBinding, std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::nullopt);

    auto nothing_expected = require_account_snapshot(std::nullopt, std::nullopt);
    ASSERT_TRUE(nothing_expected);
    EXPECT_EQ(*nothing_expected, std::nullopt);
    records::ExpectedAccount without_token{"9", std::nullopt, std::nullopt};
    EXPECT_EQ(require_account_snapshot(without_token, std::nullopt).error(),
              CommandError::make("account_snapshot", "Обновите сведения об аккаунте с телефона."));
    records::ExpectedAccount with_token{std::nullopt, std::nullopt, apps[0].accountBinding};
    auto required = require_account_snapshot(with_token, SnapshotApp{"own", std::nullopt});
    ASSERT_TRUE(required && *required);
    EXPECT_EQ((*required)->dsid, "9");
}

} // namespace
} // namespace quindal
