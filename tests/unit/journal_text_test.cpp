/*
 * Checks, through tables of inputs and expected results, how journal text is reduced to a short
 * run of recognised words. clean_journal_text takes a whole message and an optional identifier and
 * joins the surviving words with single spaces, while keep_known_word judges one word by itself.
 * Both answer nullopt when nothing is left.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "journal/history_check.hpp"

namespace quindal::history {
namespace {

struct CleanCase {
    const char* name;
    std::string message;
    std::optional<std::string> identifier;
    // nullopt means no word survived; an empty string would not compare equal to it.
    std::optional<std::string> expected;
};

TEST(JournalText, clean_journal_text_keeps_only_known_words)
{
    const std::string udid = "00008110-001A2B3C4D5E6F70";
    // In the first message "to" and "lockdownd" are dropped as unknown and "(-3)" loses its
    // brackets. Kept words retain the letter case of the message.
    const CleanCase cases[] = {
        {"lockdown message", "ERROR: Could not connect to lockdownd (-3)", std::nullopt, "ERROR Could not connect -3"},
        {"windows path as a whole", "Install failed: C:\\Users\\Ivan\\AppData\\Local\\Temp\\app.ipa (code 42)",
         std::nullopt, "Install failed code 42"},
        {"unix path and home path", "error /tmp/x y/app.ipa failed", std::nullopt, "error failed"},
        {"tilde path", "got ~/Library/x.ipa code 7", std::nullopt, "got code 7"},
        {"quoted path ends at its quote", "error '/var/a b' failed", std::nullopt, "error failed"},
        {"only unknown words", "something strange happened", std::nullopt, std::nullopt},
        {"empty message", "", std::nullopt, std::nullopt},
        {"e-mail word dropped", "failed for ivan@mail.ru error", std::nullopt, "failed error"},
        {"identifier in any case dropped", "error 00008110-001a2b3c4d5e6f70 failed", udid, "error failed"},
        {"short identifier ignored", "error 1234 failed", std::string("1234"), "error 1234 failed"},
        {"crlf lines", "Install failed\r\nApplicationVerificationFailed\r\n", std::nullopt,
         "Install failed ApplicationVerificationFailed"},
        {"separators dropped", "[error],(code)?\"0x1F\"", std::nullopt, "error code 0x1F"},
        {"unicode space splits words", "error\u00a0failed\u3000code", std::nullopt, "error failed code"},
    };
    for (const auto& c : cases) {
        // The view points into the string held by the case, which outlives the call.
        auto identifier = c.identifier ? std::optional<std::string_view>(*c.identifier) : std::nullopt;
        EXPECT_EQ(clean_journal_text(c.message, identifier), c.expected) << c.name;
    }
}

TEST(JournalText, clean_journal_text_keeps_the_last_500_characters)
{
    // 7 + 100 * 6 = 607 characters, so 107 go from the front: "Timeout", 16 whole " error" groups
    // and " err", which leaves "or error" at the start.
    std::string message = "Timeout";
    for (int i = 0; i < 100; ++i) message += " error";
    auto cleaned = clean_journal_text(message, std::nullopt);
    ASSERT_TRUE(cleaned);
    // The cut may fall inside a word; a space at the cut is trimmed.
    EXPECT_EQ(cleaned->size(), 500u);
    EXPECT_TRUE(cleaned->starts_with("or error")) << *cleaned;
    // The unknown "x" has to go before the length is cut. Cutting first would spend two of the 500
    // characters on " x" and give 497.
    EXPECT_EQ(clean_journal_text(message + " x", std::nullopt)->size(), 500u);
    std::string cut_at_space;
    for (int i = 0; i < 100; ++i) cut_at_space += "error ";
    // Again 607 characters, but the 107 removed end just after an "error", so the remaining 500
    // begin with a space and trimming leaves 499.
    auto spaced = clean_journal_text(cut_at_space + "Timeout", std::nullopt);
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->size(), 499u);
}

TEST(JournalText, keep_known_word_table)
{
    // The limits are tested on both sides: ten digits after "0x" or a minus sign pass and eleven
    // do not, while a plain number passes with four and fails with five. Foreign characters are
    // stripped at the edges of a word but rule it out in the middle.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"0x1F", "0x1F"},
        {"0x", std::nullopt},
        {"0x1234567890", "0x1234567890"},
        {"0x12345678901", std::nullopt},
        {"-1234567890", "-1234567890"},
        {"-12345678901", std::nullopt},
        {"-", std::nullopt},
        {"1234", "1234"},
        {"12345", std::nullopt},
        {"applicationverificationfailed", "applicationverificationfailed"},
        {"(Timeout).", "Timeout"},
        {"ERROR:", "ERROR"},
        {"a/b", std::nullopt},
        {"x@y", std::nullopt},
        {"lockdownd", std::nullopt},
        {"errorЖ", "error"},
        {"errЖor", std::nullopt},
        {"...", std::nullopt},
    };
    for (const auto& [word, expected] : cases) EXPECT_EQ(keep_known_word(word), expected) << word;
}

} // namespace
} // namespace quindal::history
