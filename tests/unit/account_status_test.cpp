/*
 * Checks how the output of an account tool, one JSON object per line, becomes an account status,
 * and how that status is written back as JSON. The tests build their input with one helper that
 * dumps values to lines, then compare the parsed fields or the exact serialized text. Further
 * tests cover the recognition of the signed-out message, the mapping of storefront numbers to
 * countries, and the summary rows made from addresses counted per account. The tables carry a
 * reason with each row, which is printed when the row fails.
 */
#include <gtest/gtest.h>

#include "appstore/apple_account.hpp"
#include "common/apple_id.hpp"

namespace quindal::account {
namespace {

using json::Json;

// Ends each value with a newline, the last one too, so the parser sees complete lines. Tests that
// need text that is not JSON pass a plain string instead.
std::string lines(std::initializer_list<Json> values)
{
    std::string out;
    for (const auto& value : values) out += json::dump(value) + "\n";
    return out;
}

// Shared by the two signed-out tests. One of them builds near misses by adding text around it, so
// the wording here has to stay exactly what is_signed_out_output compares with.
const std::string keyring =
    "failed to get account: failed to get item: The specified item could not be found in the keyring";

TEST(AccountAnswer, reads_email_identifier_and_storefront_of_the_last_line_that_names_an_email)
{
    // The second line wins over the first because it comes later, and the third does not replace
    // it because its e-mail is a number. All three fields come from that one line: "000123" loses
    // its leading zeros and becomes "123", and of "143469-16,29" only 143469 counts, which is
    // "ru".
    auto status = parse_apple_account(
        true, lines({{{"email", "old@x.ru"}, {"directoryServicesIdentifier", "1"}, {"storeFront", "143441"}},
                     {{"email", " New@X.ru "}, {"directoryServicesIdentifier", "000123"}, {"storeFront", "143469-16,29"}},
                     {{"email", 5}}}));
    EXPECT_TRUE(status.available);
    EXPECT_EQ(status.email, " New@X.ru "); // as the tool printed it
    EXPECT_EQ(status.dsid, "123");
    EXPECT_EQ(status.storefront, "ru");
    // The hash is that of the trimmed, lower-case address, although the e-mail field keeps its
    // spaces and capital letter. Two spellings of one address therefore hash alike.
    EXPECT_EQ(status.email_hash, normalize_apple_id("new@x.ru"));
    // Compares the whole text, so the order of the keys and the name emailHash are fixed too. The
    // hash is spliced in from the status because its value is not what this line checks.
    EXPECT_EQ(json::dump(json::write_value(status)),
              R"({"available":true,"email":" New@X.ru ","dsid":"123","emailHash":")" + *status.email_hash +
                  R"(","storefront":"ru"})");
}

TEST(AccountAnswer, edge_cases)
{
    // One row is one output line together with the exit result. The fields are expected
    // independently of each other: an unusable identifier or storefront empties only itself and
    // leaves the account available.
    struct Case {
        bool success;
        Json line;
        bool available;
        std::optional<std::string> dsid;
        std::optional<std::string> storefront;
        // Only the presence of a hash is compared. An address can be good enough to report and
        // still give no hash, as "a@b@c" does.
        bool has_hash;
        const char* why;
    } cases[] = {
        {true, {{"email", 7}}, false, {}, {}, false, "an e-mail that is a number names no account"},
        // Regression: a success answer with a blank e-mail counted as signed in.
        {true, {{"email", " \t"}, {"directoryServicesIdentifier", "9"}}, false, {}, {}, false, "a blank e-mail names no account"},
        {false, {{"email", "a@b.c"}, {"directoryServicesIdentifier", 9}}, false, "9", {}, true, "a failed exit is never available"},
        {true, {{"email", "a@b.c"}, {"directoryServicesIdentifier", "0"}}, true, {}, {}, true, "dsid of zeros"},
        {true, {{"email", "a@b.c"}, {"directoryServicesIdentifier", 0}}, true, {}, {}, true, "the number 0"},
        {true, {{"email", "a@b.c"}, {"directoryServicesIdentifier", "123456789012345678901"}}, true, {}, {}, true, "21 digits"},
        {true, {{"email", "a@b.c"}, {"directoryServicesIdentifier", "12a"}}, true, {}, {}, true, "not digits"},
        {true, {{"email", "a@b.c"}, {"directoryServicesIdentifier", -4}}, true, {}, {}, true, "a negative number"},
        {true, {{"email", "a@b.c"}, {"directoryServicesIdentifier", 1.5}}, true, {}, {}, true, "a fraction"},
        {true, {{"email", "a@b.c"}, {"storeFront", " 143441 "}}, true, {}, "us", true, "spaces around the storefront"},
        {true, {{"email", "a@b.c"}, {"storeFront", "1434410"}}, true, {}, {}, true, "seven digits"},
        {true, {{"email", "a@b.c"}, {"storeFront", "143440"}}, true, {}, {}, true, "a number not in the table"},
        {true, {{"email", "a@b.c"}, {"storeFront", 143441}}, true, {}, {}, true, "a storefront that is a number"},
        {true, {{"email", "a b@c.d"}}, true, {}, {}, false, "a space inside: no hash, e-mail still reported"},
        {true, {{"email", "a@b@c"}}, true, {}, {}, false, "two at signs"},
        {true, {{"email", "@b.c"}}, true, {}, {}, false, "the at sign first"},
    };
    for (const auto& c : cases) {
        // The line is passed without a newline at its end, unlike the output of lines(), so an
        // unterminated last line has to be read as well.
        auto status = parse_apple_account(c.success, json::dump(c.line));
        EXPECT_EQ(status.available, c.available) << c.why;
        // An identifier may come as text or as a number: 9 gives "9" even when the exit failed.
        // Zero, a negative number, a fraction and 21 digits all give none.
        EXPECT_EQ(status.dsid, c.dsid) << c.why;
        // The number must match whole: "1434410" begins with 143441 and still gives no country,
        // while spaces around 143441 are ignored.
        EXPECT_EQ(status.storefront, c.storefront) << c.why;
        EXPECT_EQ(status.email_hash.has_value(), c.has_hash) << c.why;
    }
}

TEST(AccountAnswer, signed_out_or_unreadable_answers_write_nulls_and_leave_out_the_storefront)
{
    auto status = parse_apple_account(false, lines({{{"error", keyring}}}));
    // An absent storefront drops its key, whereas the other absent fields are written as null. A
    // reader of this JSON has to accept both forms.
    EXPECT_EQ(json::dump(json::write_value(status)), R"({"available":false,"email":null,"dsid":null,"emailHash":null})");
    // A successful exit does not help when no line can be read: the result equals a
    // default-constructed status in every field that the comparison covers.
    EXPECT_EQ(parse_apple_account(true, "no json\n"), records::AccountStatus{});
}

TEST(AccountAnswer, signed_out_only_when_an_error_line_is_exactly_the_keyring_text)
{
    struct Case {
        // Holds raw output and not a Json value, because one row is free text that must not be
        // taken for an error line.
        std::string output;
        bool expected;
        const char* why;
    } cases[] = {
        {lines({{{"error", keyring}}}), true, "the exact text"},
        {lines({{{"error", "  " + keyring + "\n"}}}), true, "white space around it"},
        {lines({{{"error", keyring + " (code 1)"}}}), false, "more after it"},
        {lines({{{"error", "Failed to get account: failed to get item: The specified item could not be found in the keyring"}}}), false, "another letter case"},
        {keyring + "\n", false, "free text, not a JSON line"},
        {lines({{{"message", keyring}}}), false, "another key"},
        {lines({{{"error", "keychain locked"}}, {{"error", keyring}}}), true, "any line may say it"},
    };
    for (const auto& c : cases) EXPECT_EQ(is_signed_out_output(c.output), c.expected) << c.why;
}

TEST(Storefronts, all_thirty_nine_countries)
{
    // Each pair is checked in one direction, from number to country. An entry added to the
    // implementation but not here goes unnoticed, so both have to be extended together.
    const std::pair<const char*, const char*> table[] = {
        {"143441", "us"}, {"143442", "fr"}, {"143443", "de"}, {"143444", "gb"}, {"143445", "at"}, {"143446", "be"},
        {"143447", "fi"}, {"143450", "it"}, {"143454", "es"}, {"143455", "ca"}, {"143456", "se"}, {"143457", "no"},
        {"143458", "dk"}, {"143459", "ch"}, {"143460", "au"}, {"143462", "jp"}, {"143465", "cn"}, {"143466", "kr"},
        {"143468", "nl"}, {"143469", "ru"}, {"143478", "pl"}, {"143480", "tr"}, {"143481", "ae"}, {"143489", "cz"},
        {"143491", "il"}, {"143492", "ua"}, {"143503", "br"}, {"143517", "kz"}, {"143518", "ee"}, {"143519", "lv"},
        {"143520", "lt"}, {"143523", "md"}, {"143524", "am"}, {"143565", "by"}, {"143566", "uz"}, {"143568", "az"},
        {"143586", "kg"}, {"143603", "tj"}, {"143615", "ge"},
    };
    for (const auto& [number, country] : table) EXPECT_EQ(storefront_country(number), country) << number;
    // What follows the comma is dropped before the lookup.
    EXPECT_EQ(storefront_country("143441,5"), "us");
    EXPECT_EQ(storefront_country(""), std::nullopt);
}

TEST(AccountSummary, one_row_per_account_with_its_reason)
{
    // Each entry gives an account's number of apps, then its addresses with the number of apps
    // seen under each. The counts need not add up to the apps: the first account has 3 apps and
    // only 2 with an address.
    const AccountAddresses accounts[] = {
        {3, {{"a@x.ru", 2}}},
        {4, {{"a@x.ru", 1}, {"b@x.ru", 2}}},
        {2, {}},
    };
    auto rows = account_email_from_metadata(accounts);
    // Stops here on a wrong count, since the lines below index the rows.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(json::dump(rows[0]), R"({"apps":3,"withAddress":2,"addresses":1,"reason":"email"})");
    // withAddress is the sum over the addresses, 1 + 2 = 3 of 4 apps, and addresses is how many
    // different ones there are. That second number picks the reason: none, one or several. The
    // rows carry counts only, not the addresses themselves.
    EXPECT_EQ(json::dump(rows[1]), R"({"apps":4,"withAddress":3,"addresses":2,"reason":"several_emails"})");
    EXPECT_EQ(json::dump(rows[2]), R"({"apps":2,"withAddress":0,"addresses":0,"reason":"no_email_in_metadata"})");
}

} // namespace
} // namespace quindal::account
