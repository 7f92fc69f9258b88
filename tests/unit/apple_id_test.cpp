/*
 * Pins down how address text is trimmed, lower-cased, checked for plausibility, then hashed or
 * masked. normalize_apple_id and mask_email both tidy their input first and answer with an empty
 * optional when the address is implausible. unicode_lower and push_chars are also tested by
 * themselves.
 */
#include "common/apple_id.hpp"

#include <gtest/gtest.h>

#include "devices/accounts.hpp"

namespace quindal {
namespace {

// SHA-256 of "user@example.com".
constexpr const char* user_hash = "b4c9a289323b21a01c3e940f150eb9b8c542587f1abfd8f0e1cc1ffc5e475514";

TEST(AppleId, hash_is_sha256_of_trimmed_lower_cased_address)
{
    // An empty optional never equals a string, so a refused address fails here too.
    EXPECT_EQ(normalize_apple_id("user@example.com"), user_hash);
    EXPECT_EQ(normalize_apple_id("  USER@Example.COM\t"), user_hash);
    // U+3000 and U+00A0 around the address are Unicode white space and trimmed.
    EXPECT_EQ(normalize_apple_id("\u3000User@example.com\u00a0"), user_hash);
}

TEST(AppleId, lower_casing_is_full_unicode)
{
    EXPECT_EQ(unicode_lower("ПОЧТА@Пример.РФ"), "почта@пример.рф");
    EXPECT_EQ(normalize_apple_id("ПОЧТА@ПРИМЕР.РФ"), normalize_apple_id("почта@пример.рф"));
    // The full mapping turns İ into two characters, i and a combining dot.
    EXPECT_EQ(unicode_lower("İ"), "i\u0307");
}

TEST(AppleId, implausible_addresses_give_no_hash)
{
    struct Case {
        const char* text;
        const char* why;
    } cases[] = {
        {"", "empty"},
        {"   ", "only white space"},
        {"user.example.com", "no at sign"},
        {"@example.com", "at sign first"},
        {"user@", "at sign last"},
        {"a@b@c", "a second at sign"},
        {"us er@example.com", "a space inside"},
        {"user@exa\u00a0mple.com", "a no-break space inside"},
        {"user@exa\u2028mple.com", "a line separator inside"},
        {"user@example\x7f.com", "a DEL control character"},
        {"user@example\u0085.com", "a C1 control character"},
        {"user@ex\tample.com", "a tab inside"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_apple_id(c.text), std::nullopt) << c.why;
}

TEST(AppleId, hash_is_64_lower_case_hex_digits)
{
    auto hash = normalize_apple_id("Ivan@Mail.Ru");
    // Stops the test here when there is no hash, since the lines below dereference it.
    ASSERT_TRUE(hash);
    EXPECT_EQ(hash->size(), 64u);
    EXPECT_EQ(hash->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(MaskEmail, local_part_keeps_leading_and_trailing_runs_by_length)
{
    // Seven characters keep three and two, six keep two and one, four or three keep one at each
    // end, two or one only the first. The three asterisks stay the same, so "ab" and "a" mask
    // alike.
    struct Case {
        const char* text;
        const char* masked;
    } cases[] = {
        {"abcdefg@x.ru", "abc***fg@x.ru"},
        {"abcdef@x.ru", "ab***f@x.ru"},
        {"abcd@x.ru", "a***d@x.ru"},
        {"abc@x.ru", "a***c@x.ru"},
        {"ab@x.ru", "a***@x.ru"},
        {"a@x.ru", "a***@x.ru"},
        {" ABCDEFG@X.RU ", "abc***fg@x.ru"},           // trimmed and lower-cased first
        {"ёжикина@почта.рф", "ёжи***на@почта.рф"}, // characters, not bytes
    };
    for (const auto& c : cases) EXPECT_EQ(mask_email(c.text), std::optional<std::string>(c.masked)) << c.text;
}

// The shapes normalize_apple_id refuses are refused here too: a second at sign, an inner space,
// nothing before the at sign.
TEST(MaskEmail, implausible_addresses_give_nothing)
{
    EXPECT_EQ(mask_email("a@b@c.ru"), std::nullopt);
    EXPECT_EQ(mask_email("a b@c.ru"), std::nullopt);
    EXPECT_EQ(mask_email("@c.ru"), std::nullopt);
}

TEST(PushChars, encodes_every_length_as_utf8)
{
    // Starts non-empty to show that the characters are appended, not written over what is there.
    std::string out = "x";
    // One, two, three and four bytes of UTF-8 in turn.
    const char32_t chars[] = {U'a', U'ж', U'€', U'😀'};
    push_chars(out, chars);
    EXPECT_EQ(out, "xaж€😀");
}

} // namespace
} // namespace quindal
