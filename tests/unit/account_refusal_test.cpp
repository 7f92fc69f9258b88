/*
 * Checks the decisions taken around a download without starting any tool: what a refused licence
 * means for the signed-in account, whether a request is well formed, and whether a failure may be
 * tried again with a version. Failures are made by classify_download_failure from a tool's message
 * and then passed on to classify_purchase_refusal or is_unavailability_code. The larger tests are
 * tables whose last column is printed when a row fails.
 */
#include <gtest/gtest.h>

#include "appstore/ipatool.hpp"
#include "appstore/request_checks.hpp"

namespace quindal {
namespace {

using records::AccountStatus;
using records::ExpectedAccount;

// The e-mail is set even when available is false, so in the row "nobody signed in" the flag alone
// has to decide, against a dsid and a hash that both match.
AccountStatus signed_in(std::optional<std::string> dsid, std::optional<std::string> hash, bool available = true)
{
    AccountStatus status;
    status.available = available;
    status.email = "a@b.c";
    status.dsid = std::move(dsid);
    status.email_hash = std::move(hash);
    return status;
}

ExpectedAccount bought(std::optional<std::string> dsid, std::optional<std::string> hash)
{
    return ExpectedAccount{std::move(dsid), std::move(hash), std::nullopt};
}

// The texts for "same" and "unknown". The outcome "other" has none here, because it keeps the
// message of the original failure.
const std::string same_message = "Аккаунт тот же, но Apple не выдала: покупку, вероятно, отменили или приложение сняли.";
const std::string unknown_message = "Apple не выдала приложение этому Apple ID: нет права на скачивание. Сверить вход с "
                                    "аккаунтом покупки не удалось. Новая покупка не выполняется.";

TEST(PurchaseRefusal, compares_the_purchase_account_with_the_signed_in_one)
{
    auto licence = ipatool::classify_download_failure("license required");
    const std::string row_message = licence.message;
    // The dsid decides when both sides have one, otherwise the hash when both have one, and
    // otherwise the result is "unknown". Purchase 1/h against account 2/h is "other" despite the
    // equal hashes; with no dsid on the purchase, the same hashes give "same".
    struct Case {
        std::optional<ExpectedAccount> purchase;
        AccountStatus account;
        std::string purchase_word;
        std::string code;
        std::string message;
        const char* why;
    } cases[] = {
        {bought("1", {}), signed_in("1", {}), "same", "purchase_refused", same_message, "equal dsid"},
        {bought("1", "h"), signed_in("2", "h"), "other", "purchase_account_mismatch", row_message, "dsid decides over equal hashes"},
        {bought({}, "h"), signed_in("2", "h"), "same", "purchase_refused", same_message, "no dsid on one side: hashes"},
        {bought({}, "h"), signed_in("2", {}), "unknown", "purchase_unverified", unknown_message, "no dsid here, no hash there"},
        {bought("1", "h"), signed_in("1", "h", false), "unknown", "purchase_unverified", unknown_message, "nobody signed in"},
        {std::nullopt, signed_in("1", "h"), "unknown", "purchase_unverified", unknown_message, "no purchase account"},
    };
    for (const auto& c : cases) {
        auto result = ipatool::classify_purchase_refusal(licence, c.purchase, c.account);
        EXPECT_EQ(result.purchase, c.purchase_word) << c.why;
        EXPECT_EQ(result.code, c.code) << c.why;
        EXPECT_EQ(result.message, c.message) << c.why;
        // The kind of refusal stays "license" whatever the comparison says; only the word, the
        // code and perhaps the message change.
        EXPECT_EQ(result.refusal, "license") << c.why;
    }
    auto network = ipatool::classify_download_failure("connection reset");
    // A failure that is no licence refusal comes back unchanged, even though the accounts here are
    // equal.
    EXPECT_EQ(ipatool::classify_purchase_refusal(network, bought("1", {}), signed_in("1", {})), network);
}

TEST(DownloadRequestCheck, identifiers_must_be_well_formed)
{
    // An argument left out or given as {} means the field is absent, while "" is a present but
    // empty value. The rows below depend on the difference: an empty external version is refused,
    // an absent one is not.
    auto make = [](std::string bundle, std::string id, std::optional<std::string> external = {},
                   std::optional<std::string> version = {}) {
        records::DownloadRequest r;
        r.name = "x";
        r.bundleId = std::move(bundle);
        r.appStoreId = std::move(id);
        r.externalVersionId = std::move(external);
        r.version = std::move(version);
        return r;
    };
    // Rows come in pairs around a limit where one exists: 255 bytes of bundle id pass and 256
    // fail, 64 characters of version pass and 32 + 33 = 65 fail. Numbers may have leading zeros
    // but may not be zero, so "0042" passes and "000" fails. U+0085 takes two bytes in UTF-8, so
    // looking for bytes below 0x20 would not find it.
    struct Case {
        records::DownloadRequest request;
        bool valid;
        const char* why;
    } cases[] = {
        {make("com.a-b_c.D9", "123"), true, "an ordinary request"},
        {make("com.a", "0"), false, "App Store ID 0"},
        {make("com.a", "0123"), true, "leading zeros are allowed"},
        {make("com.a", "123456789012345678901"), false, "21 digits"},
        {make("com.a", "12a"), false, "a letter"},
        {make("com.a", ""), false, "empty App Store ID"},
        {make("com a", "1"), false, "a space in the bundle id"},
        {make("com/a", "1"), false, "a slash in the bundle id"},
        {make(std::string(256, 'a'), "1"), false, "a bundle id past 255 bytes"},
        {make(std::string(255, 'a'), "1"), true, "255 bytes"},
        {make("", "1"), false, "empty bundle id"},
        {make("com.a", "1", "000"), false, "an external version of zeros"},
        {make("com.a", "1", ""), false, "an empty external version"},
        {make("com.a", "1", "0042"), true, "external version with leading zeros"},
        {make("com.a", "1", {}, ""), true, "an empty version"},
        {make("com.a", "1", {}, std::string(64, 'v')), true, "64 characters"},
        {make("com.a", "1", {}, std::string(32, 'v') + std::string(33, 'v')), false, "65 characters"},
        {make("com.a", "1", {}, "1.0\n"), false, "a control character"},
        {make("com.a", "1", {}, "1.0\u0085"), false, "a C1 control character"},
        {make("com.a", "1", {}, "версия"), true, "Cyrillic"},
    };
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
    for (const auto& c : cases) EXPECT_EQ(downloads::validate_download_request(c.request), c.valid) << c.why;
}

TEST(DownloadRequestCheck, only_an_unpinned_plain_unavailability_may_be_retried_with_a_version)
{
    auto delisted = ipatool::classify_download_failure("platform version lookup returned no data");
    EXPECT_TRUE(downloads::is_unavailability_code(delisted, false));
    // The same failure with the second argument true: a request already pinned to a version gets
    // no further try with one.
    EXPECT_FALSE(downloads::is_unavailability_code(delisted, true));
    EXPECT_FALSE(downloads::is_unavailability_code(ipatool::classify_download_failure("license required"), false));
    // A message that names no known cause must not count as unavailability.
    EXPECT_FALSE(downloads::is_unavailability_code(ipatool::classify_download_failure("odd"), false));
    EXPECT_FALSE(downloads::is_unavailability_code(ipatool::classify_download_failure("too many requests"), false));
}

} // namespace
} // namespace quindal
