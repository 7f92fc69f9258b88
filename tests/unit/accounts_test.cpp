#include "devices/accounts.hpp"

#include <time.h>

#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/apple_id.hpp"
#include "device_fixture.hpp"
#include "devices/apps.hpp"
#include "devices/device_library.hpp"
#include "main/commands.hpp"
#include "support/peak_memory.hpp"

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

TEST(AccountSnapshot, an_account_of_more_addresses_than_an_app_carries_gives_its_most_used)
{
    // Guards against the bound on an app's aliases keeping other addresses than the most used, or
    // spending a place on a masked text already taken.
    std::vector<std::string> addresses;
    for (char c = 'a'; c <= 'l'; ++c) addresses.push_back(std::string(7, c) + "@example.com");
    addresses[9] = "kkkjjkk@example.com";  // masked as the one used once more
    addresses[8] = "llliill@example.com";  // masked as the label
    std::vector<records::DeviceApp> apps;
    // The i-th address is used i + 1 times: the last is the label, then the others from the end,
    // each masked text once.
    for (std::size_t i = 0; i < addresses.size(); ++i)
        for (std::size_t n = 0; n <= i; ++n) apps.push_back(app("com.example.app" + std::to_string(apps.size()), "7", addresses[i]));
    apps.push_back(app("com.example.other", "8", "solo@example.com"));
    build_account_snapshot(apps);
    ASSERT_EQ(account_alias_limit, 8u);
    EXPECT_TRUE(apps[0].accountEmailAmbiguous);
    EXPECT_EQ(apps[0].accountEmailLabelMasked, "lll***ll@example.com");
    EXPECT_THAT(apps[0].accountEmailAliasesMasked,
                ElementsAre("kkk***kk@example.com", "hhh***hh@example.com", "ggg***gg@example.com", "fff***ff@example.com",
                            "eee***ee@example.com", "ddd***dd@example.com", "ccc***cc@example.com", "bbb***bb@example.com"));
    // Every app of the account carries the same.
    for (std::size_t i = 1; i + 1 < apps.size(); ++i) {
        EXPECT_TRUE(apps[i].accountEmailAmbiguous) << apps[i].bundleId;
        EXPECT_EQ(apps[i].accountEmailLabelMasked, apps[0].accountEmailLabelMasked) << apps[i].bundleId;
        EXPECT_EQ(apps[i].accountEmailAliasesMasked, apps[0].accountEmailAliasesMasked) << apps[i].bundleId;
    }
    EXPECT_FALSE(apps.back().accountEmailAmbiguous);
    EXPECT_THAT(apps.back().accountEmailAliasesMasked, IsEmpty());
}

// The i-th of thousands of addresses, each masked as no other when `alike` is false, all masked
// as one when true.
std::string address(std::size_t i, bool alike)
{
    std::string code;
    for (int place = 0; place < 5; ++place, i /= 26) code.insert(code.begin(), static_cast<char>('a' + i % 26));
    if (alike) return "abc" + code + "xy@example.com";
    return code.substr(0, 3) + "mail" + code.substr(3) + "@example.com";
}

// A phone's answer: `own` apps bought by one account, the i-th under address(i, false), then
// `alike` apps bought by another, the i-th under address(i, true).
std::string two_account_list(std::size_t own, std::size_t alike)
{
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array>\n";
    for (std::size_t i = 0; i < own + alike; ++i)
        out += "<dict><key>CFBundleIdentifier</key><string>com.example.app" + std::to_string(i) +
               "</string><key>iTunesMetadata</key><dict><key>DSPersonID</key><integer>" +
               (i < own ? "123456789" : "987654321") + "</integer><key>AppleID</key><string>" +
               (i < own ? address(i, false) : address(i - own, true)) + "</string></dict></dict>\n";
    return out + "</array>\n</plist>\n";
}

double processor_seconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// An app's account: its label, how many aliases it carries, and a few of them.
std::string account_of(const records::DeviceApp& app)
{
    const auto& aliases = app.accountEmailAliasesMasked;
    std::string out = (app.accountEmailAmbiguous ? "ambiguous " : "") + app.accountEmailLabelMasked.value_or("-") + ", " +
                      std::to_string(aliases.size()) + " more:";
    for (std::size_t i = 0; i < aliases.size() && i < 10; ++i) out += " " + aliases[i];
    return out;
}

// One list_apps in a forked child: the processor time the call took there (which the machine's
// load moves less than the time on the clock), the size of its answer when asked for (making the
// answer again for every reading would only lengthen the test), and the accounts of the apps at
// `first` and `second`.
struct Listing {
    double seconds = 0;
    std::size_t bytes = 0;
    std::string accounts;
};

enum class AnswerSize { Measured, Skipped };

std::optional<Listing> list_in_child(const std::string& udid, std::size_t first, std::size_t second, AnswerSize size)
{
    auto run = test::run_in_child([&] {
        const double start = processor_seconds();
        auto listed = list_apps(udid);
        const double took = processor_seconds() - start;
        if (!listed || listed->size() <= std::max(first, second)) return std::string("0\n0\ntoo few apps");
        const std::size_t bytes = size == AnswerSize::Measured ? json::dump(*answer(listed)).size() : 0;
        return std::to_string(took) + "\n" + std::to_string(bytes) + "\n" + std::to_string(listed->size()) +
               " apps; " + account_of((*listed)[first]) + "; " + account_of((*listed)[second]);
    });
    if (!run) return std::nullopt;
    const auto first_line = run->outcome.find('\n');
    const auto second_line = run->outcome.find('\n', first_line + 1);
    if (second_line == std::string::npos) return std::nullopt;
    return Listing{std::stod(run->outcome.substr(0, first_line)), std::stoull(run->outcome.substr(first_line + 1)),
                   run->outcome.substr(second_line + 1)};
}

class AccountSnapshotRoute : public test::DeviceFakes {};

TEST_F(AccountSnapshotRoute, accounts_of_an_address_an_app_are_listed_in_time_and_answer_following_the_apps)
{
    // Guards against every app of an account sorting the account's addresses again and carrying all
    // of them, or finding its address by walking the account's again: 800 apps each bought under its
    // own address took 27 s and answered 10.5 MB, 3,000 never answered; 20,000 whose addresses mask
    // alike took minutes, and with the walk 18.8 s against 1.68 s.
    const std::string udid = "00008030-001A2B3C4D5E6F70";
    tools({"ideviceinstaller"});
    // The phone route's child finds no device library and the installer tool answers instead.
    test::ScopedVariable tools_base("TEZMAR_TEST_TOOLS_BASE", app_dir().string());
    device_library::set_child_program(std::filesystem::path(TEZMAR_FAKES_DIR) / "quindal_child");
    const auto answer_file = root() / "apps.plist";
    scenario({{"ideviceinstaller", {{"phones", {{udid, {{"list", {{"stdoutFile", answer_file.string()}}}}}}}}}});

    // The smaller list's apps of each account; the larger holds sixteen times as many, 20,000, the
    // most a list may name. Every address is used once: the first in byte order is the label, the
    // next ones the aliases as far as an app carries them; addresses masked alike leave none.
    const std::size_t own = 50, alike = 1'200, larger = 16;
    std::size_t apps[2] = {};
    Listing listings[2];
    for (int s = 0; s < 2; ++s) {
        const std::size_t times = s == 0 ? 1 : larger;
        apps[s] = (own + alike) * times;
        test::write_text(answer_file, two_account_list(own * times, alike * times));
        std::string expected = std::to_string(apps[s]) + " apps; ambiguous " + *mask_email(address(0, false)) + ", " +
                               std::to_string(account_alias_limit) + " more:";
        for (std::size_t i = 1; i <= account_alias_limit; ++i) expected += " " + *mask_email(address(i, false));
        expected += "; ambiguous " + *mask_email(address(0, true)) + ", 0 more:";
        // The least time of a few readings: a moment of load on the machine weighs on one. The
        // smaller list's, a few hundredths of a second in a release build, is read once more.
        for (int reading = 0; reading < (s == 0 ? 3 : 2); ++reading) {
            const auto listing =
                list_in_child(udid, 0, own * times, reading == 0 ? AnswerSize::Measured : AnswerSize::Skipped);
            ASSERT_TRUE(listing) << "no answer in time for " << apps[s] << " apps";
            EXPECT_EQ(listing->accounts, expected);
            if (reading == 0)
                listings[s] = *listing;
            else
                listings[s].seconds = std::min(listings[s].seconds, listing->seconds);
        }
    }
    // Sixteen times the apps cost sixteen times the time, less the route's fixed costs, and up to
    // 29 times on two loaded cores: the larger list's records outgrow the caches the smaller's fit
    // in. An app walking its account's addresses again costs the square of their number: 106 to
    // 165 times as long here in a release build, where with four times the apps it stayed within
    // a bound of 8 in 4 runs of 5. One sorting them again took 22 times as long at four times.
    EXPECT_LT(listings[1].seconds, 3 * larger * listings[0].seconds)
        << apps[0] << " apps took " << listings[0].seconds << " s, " << apps[1] << " apps " << listings[1].seconds << " s";
    // And each app answers about as much in the larger list as in the smaller.
    EXPECT_LT(listings[1].bytes / apps[1], listings[0].bytes / apps[0] * 5 / 4)
        << listings[0].bytes << " bytes for " << apps[0] << " apps, " << listings[1].bytes << " for " << apps[1];
}

} // namespace
} // namespace quindal
