/*
 * Checks how the text printed by ipatool is turned into decisions, with no process started. The
 * tables feed sample output to the download failure classifier, the HTTP status matcher, the JSON
 * line reader and the two version checks, and compare complete results. Many rows hold two clues
 * at once, because the order in which the rules are tried matters as much as the rules. Each row
 * carries a reason that is printed when it fails.
 */
#include <gtest/gtest.h>

#include "appstore/ipatool.hpp"

namespace quindal {
namespace {

using ipatool::CheckAnswer;
using json::Json;

// In the table below each row sets either a refusal or a code and leaves the other empty, so the
// comparison also proves that the classifier does not fill in both.
struct FailureCase {
    std::string output;
    std::string status;
    std::optional<std::string> refusal;
    std::optional<std::string> code;
    const char* why;
};

// The rules overlap, so their order is part of the contract. "Unicorn signer failed: network"
// would also fit the network rule, but the signer rule is tried first and gives apple_prepare.
// Moving a general rule ahead of a specific one changes the status that callers see.
TEST(DownloadFailure, the_first_matching_row_decides)
{
    // Pairs of rows mark the borders of a rule. "status code: 503" is a network stop, while
    // "status code: 5031" starts with the same text but has a digit after it, matches nothing and
    // ends as download_failed. The Cyrillic row shows that lowering leaves non-ASCII bytes alone
    // and still finds NETWORK. Empty output is not an error of the classifier: it gets the same
    // answer as unknown text.
    const FailureCase cases[] = {
        {"ERROR: HTTP 429 Too Many Requests", "stop", {}, "apple_rate_limit", "a rate limit by status code"},
        {"item is unavailable; license required", "unavailable", "license", {}, "licence row comes before row 10"},
        {"Unicorn signer failed: network", "stop", {}, "apple_prepare", "the signer row comes before network"},
        {"this app was purchased by a different Apple ID", "unavailable", "license", {}, "bought elsewhere"},
        {"status code: 503", "stop", {}, "network", "503 reported as a status"},
        {"status code: 5031", "unavailable", {}, "download_failed", "5031 is not 503"},
        {"http 500,", "stop", {}, "network", "a status followed by a comma"},
        {"Password required", "stop", {}, "apple_login", "case does not matter"},
        {"platform version lookup returned no results", "unavailable", {}, "app_delisted", "delisted app"},
        {"This version is no longer available", "unavailable", {}, "version_unavailable", "old version"},
        {"temporarily unavailable", "stop", {}, "apple_unavailable", "before the generic 'not available'"},
        {"response has no package", "unavailable", {}, "app_not_available", "no package"},
        {"something odd happened", "unavailable", {}, "download_failed", "anything else"},
        {"", "unavailable", {}, "download_failed", "no output at all"},
        {"ДОСТУП: NETWORK", "stop", {}, "network", "only ASCII letters are lowered"},
    };
    for (const auto& c : cases) {
        auto result = ipatool::classify_download_failure(c.output);
        EXPECT_EQ(result.status, c.status) << c.why;
        EXPECT_EQ(result.refusal, c.refusal) << c.why;
        EXPECT_EQ(result.code, c.code) << c.why;
        // The wording is left open here, but every outcome must have some text to show.
        EXPECT_FALSE(result.message.empty()) << c.why;
        // A failure carries no transferred bytes, purchase or version, whatever the output said.
        EXPECT_EQ(result.bytes, 0u);
        EXPECT_FALSE(result.purchase);
        EXPECT_FALSE(result.version);
    }
    // The licence text is compared in full because it makes a promise to the user: signing in with
    // the other account is suggested, and no new purchase is made.
    EXPECT_EQ(ipatool::classify_download_failure("no license").message,
              "Apple не выдаёт приложение этому Apple ID: его скачивали с другого аккаунта. Войдите в Apple ID, с "
              "которого ставили приложение, и повторите. Новая покупка не выполняется.");
}

// A bare search for 429 would accept longer numbers and unrelated ones, so a known prefix with its
// space must come before it and no digit may come after.
TEST(HttpStatus, a_status_counts_only_when_no_digit_follows)
{
    // The row with "http 4290" before "http 429" needs the search to go on after a rejected match:
    // stopping at the first occurrence would answer false.
    struct Case {
        const char* text;
        bool expected;
        const char* why;
    } cases[] = {
        {"status 429", true, "plain status"},
        {"http 429,", true, "followed by punctuation"},
        {"http 4290", false, "a longer number"},
        {"http 4290 and later http 429", true, "a later occurrence qualifies"},
        {"status code:429", false, "the prefix needs its space"},
        {"error 429", false, "no known prefix"},
    };
    for (const auto& c : cases) EXPECT_EQ(ipatool::mentions_http_status(c.text, "429"), c.expected) << c.why;
}

TEST(JsonLines, keeps_whole_json_values_and_skips_the_rest)
{
    // Seven lines go in and three values come out. The carriage return after the first object and
    // the blanks around the array are tolerated. Plain text, an object with words after it, the
    // empty line and the line starting with the byte 0xff are dropped whole, so nothing is
    // salvaged from a partly valid line.
    std::string output = "{\"a\":1}\r\nnot json\n{\"b\":2} trailing\n  [1,2]  \n\n\xff{\"c\":3}\n{\"d\":4}";
    auto values = ipatool::json_lines(output);
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0], Json({{"a", 1}}));
    EXPECT_EQ(values[1], Json({1, 2}));
    EXPECT_EQ(values[2], Json({{"d", 4}})); // the last line needs no line feed
}

// Builds output the way the JSON reader expects it, one value to a line, so the tables below can
// list values instead of escaped text.
std::string lines(std::initializer_list<Json> values)
{
    std::string out;
    for (const auto& value : values) out += json::dump(value) + "\n";
    return out;
}

// The shape of an error line: the parsers look at the text under "error", so a row differs from
// its neighbours only in that text.
Json error(const char* text)
{
    return {{"error", text}, {"success", false}};
}

// Here the exit status matters: a list proves the version available only if it is not empty and
// the tool succeeded. Otherwise the errors decide, and anything not recognised is unknown, so an
// unclear reply is never reported as unavailable.
TEST(CheckAnswers, version_list)
{
    // The row with two errors fixes the search order. "rate limit" is printed first, yet the
    // answer is unavailable, because the licence step looks through both errors before the rate
    // step starts. Going error by error would stop at the rate limit instead. The last row has the
    // right words but is not JSON, so it yields no error to look at.
    struct Case {
        bool success;
        std::string output;
        CheckAnswer expected;
        const char* why;
    } cases[] = {
        {true, lines({{{"externalVersionIdentifiers", {1, 2}}}}), CheckAnswer::available(), "a list came back"},
        {true, lines({{{"externalVersionIdentifiers", Json::array()}}}), CheckAnswer::unknown(), "an empty list"},
        {false, lines({{{"externalVersionIdentifiers", {1}}}}), CheckAnswer::unknown(), "a list with a failed exit"},
        {false, lines({error("license is required")}), CheckAnswer::unavailable(), "no licence"},
        {false, lines({error("SAP runtime failed")}), CheckAnswer::stopped("tool", "Проверка не запустилась на этом компьютере. Переустановите программу; если не поможет — напишите нам."), "signer broken"},
        {false, lines({error("failed to get account: keyring")}), CheckAnswer::stopped("apple_login", "Apple просит войти заново. Войдите в Apple ID и продолжите проверку."), "signed out"},
        {false, lines({error("request failed: HTTP 429")}), CheckAnswer::stopped("rate", "Apple ограничила частоту запросов. Проверенное сохранено, продолжите позже."), "429 only as a status"},
        {false, lines({error("unexpected EOF")}), CheckAnswer::stopped("network", "Нет связи с Apple. Проверенное сохранено, проверьте интернет и продолжите."), "connection cut"},
        {false, lines({error("rate limit"), error("license required")}), CheckAnswer::unavailable(), "each step looks at every error before the next"},
        {false, lines({error("weird")}), CheckAnswer::unknown(), "an error nobody knows"},
        {true, "no json at all\n", CheckAnswer::unknown(), "nothing readable"},
        {false, "error: license required\n", CheckAnswer::unknown(), "free text is not an error line"},
    };
    for (const auto& c : cases) EXPECT_EQ(ipatool::parse_version_list(c.success, c.output), c.expected) << c.why;
}

// Unlike the list check, this one ignores the exit status: a readable version is enough even when
// the tool failed. Errors are still stronger than a version, whether they stand before or after it
// in the output.
TEST(CheckAnswers, version_metadata)
{
    // One character over the limit; the row with 64 of them is the longest version accepted, and a
    // longer one is rejected instead of being cut.
    std::string long_version(65, '1');
    struct Case {
        bool success;
        std::string output;
        CheckAnswer expected;
        const char* why;
    } cases[] = {
        {true, lines({{{"displayVersion", "  2.1 "}}}), CheckAnswer::available("2.1"), "trimmed"},
        {false, lines({{{"displayVersion", "2.1"}}}), CheckAnswer::available("2.1"), "the exit status plays no part"},
        {true, lines({{{"displayVersion", long_version}}}), CheckAnswer::unknown(), "65 characters"},
        {true, lines({{{"displayVersion", std::string(64, '1')}}}), CheckAnswer::available(std::string(64, '1')), "64 characters"},
        {true, lines({{{"displayVersion", "2.\u00851"}}}), CheckAnswer::unknown(), "a C1 control character inside"},
        {true, lines({{{"displayVersion", "\u3000 "}}}), CheckAnswer::unknown(), "only white space"},
        {true, lines({{{"displayVersion", 2}}, {{"displayVersion", "3"}}}), CheckAnswer::available("3"), "the first string value"},
        {true, lines({{{"displayVersion", "2"}}, error("Version no longer available")}), CheckAnswer::unavailable(), "unavailable wins over a version"},
        {true, lines({error("rate limit"), {{"displayVersion", "2"}}}), CheckAnswer::stopped("rate", "Apple ограничила частоту запросов. Проверенное сохранено, продолжите позже."), "a problem before the version"},
        {true, "", CheckAnswer::unknown(), "no output"},
    };
    // The full answer is compared, so a row also checks the version text or the stop code and
    // message, not just the kind of answer.
    for (const auto& c : cases) EXPECT_EQ(ipatool::parse_version_metadata(c.success, c.output), c.expected) << c.why;
}

} // namespace
} // namespace quindal
