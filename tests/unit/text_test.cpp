/*
 * Checks the text helpers and the id type: clipping to a number of characters, finding and
 * repairing invalid UTF-8, and reading, writing and making UUIDs. The first three tests loop over
 * a table and attach the row's reason to a failure, so a new case is a new row. The two tests of
 * new ids check properties instead, because the values differ on each run.
 */
#include <set>

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "common/uuid.hpp"

namespace quindal {
namespace {

TEST(ClipText, drops_control_characters_and_cuts_by_characters)
{
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
        const char* why;
    };
    // The limit counts characters after control characters are dropped. With "a", a stray byte,
    // "b" and limit 2, the "a" is one, the three-byte replacement character is two, and the "b" is
    // cut. Some literals are split because a hexadecimal escape takes in every hex digit after it:
    // "\xffb" would be a single escape.
    const Case cases[] = {
        {"a\tb\nc", 2, "ab", "tab and line feed are dropped and not counted"},
        {"abc", 0, "", "limit zero"},
        {"\x01\x1f\x7f\r\n", 5, "", "only control characters"},
        {"\xC2\x80\xC2\x9F" "x", 5, "x", "C1 controls are dropped too"},
        {"😀😀b", 2, "😀😀", "a character beyond the BMP counts once"},
        {"Привет", 3, "При", "Cyrillic is cut between characters"},
        {"  spaced  ", 20, "  spaced  ", "no trimming"},
        {"a\xff" "b", 2, "a\xEF\xBF\xBD", "a stray byte counts as one replacement character"},
        {"\xC2\xA0x", 1, "\xC2\xA0", "U+00A0 is not a control character"},
        {"abcdef", 4, "abcd", "plain ASCII is cut at the limit"},
        {"abcd", 4, "abcd", "plain ASCII exactly at the limit"},
        {"ab\x01" "cd\xC3\xA9" "f", 5, "abcd\xC3\xA9", "counting goes on past a control after a plain run"},
        {"ab\x7f" "c\xff", 3, "abc", "DEL ends a plain run"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(clip_text(c.text, c.limit), c.expected);
    }
}

TEST(Utf8, invalid_sequences_are_found_and_replaced)
{
    struct Case {
        std::string text;
        bool valid;
        std::string repaired;
        const char* why;
    };
    // The repair gives one replacement character for each bad byte, not for each bad sequence: the
    // surrogate's three bytes become three, and the two bytes left of the cut character become
    // two.
    const Case cases[] = {
        {"plain", true, "plain", "ASCII"},
        {"Ж😀", true, "Ж😀", "two- and four-byte characters"},
        {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD", "an overlong form"},
        {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", "a surrogate"},
        {"ab\xE2\x82", false, "ab\xEF\xBF\xBD\xEF\xBF\xBD", "a character cut at the end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(is_valid_utf8(c.text), c.valid);
        EXPECT_EQ(to_valid_utf8(c.text), c.repaired);
    }
}

TEST(UuidText, reads_every_accepted_form_and_writes_lower_case_hyphenated)
{
    const char* written = "0e8a4c2f-1b3d-4f5a-8b6c-7d8e9f0a1b2c";
    const struct {
        const char* text;
        const char* written; // "refused" when it is no id
        const char* why;
    } cases[] = {
        {"0e8a4c2f1b3d4f5a8b6c7d8e9f0a1b2c", written, "32 digits and no hyphens"},
        {"0E8A4C2F-1B3D-4F5A-8B6C-7D8E9F0A1B2C", written, "capitals"},
        {"{0e8a4c2f-1b3d-4f5a-8b6c-7d8e9f0a1b2c}", written, "in braces"},
        {"urn:uuid:0e8a4c2f-1b3d-4f5a-8b6c-7D8E9F0A1B2C", written, "a URN, its digits in both cases"},
        {"URN:UUID:0e8a4c2f-1b3d-4f5a-8b6c-7d8e9f0a1b2c", written, "a URN named in capitals"},
        {"", "refused", "nothing"},
        {"0e8a4c2f1b3d4f5a8b6c7d8e9f0a1b2", "refused", "a digit short"},
        {"0e8a4c2f1b3d4f5a8b6c7d8e9f0a1b2c00", "refused", "two digits too many"},
        {"0e8a4c2f-1b3d-4f5a-8b6c-7d8e9f0a1b2g", "refused", "a letter that is no hexadecimal digit"},
        {"0e8a4c2f-1b3d-4f5a-8b6c7-d8e9f0a1b2c", "refused", "a hyphen out of place"},
        {"{0e8a4c2f-1b3d-4f5a-8b6c-7d8e9f0a1b2c", "refused", "a brace never closed"},
        {"(0e8a4c2f-1b3d-4f5a-8b6c-7d8e9f0a1b2c)", "refused", "in parentheses"},
    };
    for (const auto& c : cases) {
        const auto id = Uuid::parse(c.text);
        EXPECT_EQ(id ? id->text() : "refused", c.written) << c.why << ": " << c.text;
    }
}

TEST(UuidText, new_ids_are_version_4_and_differ)
{
    auto a = Uuid::make_v4();
    auto b = Uuid::make_v4();
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    // In the 36-character form hyphens stand at indexes 8, 13, 18 and 23. Index 14 is therefore
    // the version digit and index 19 holds the variant, whose leading bits 10 leave only 8, 9, a
    // or b.
    EXPECT_EQ(a->text()[14], '4');
    EXPECT_NE(std::string("89ab").find(a->text()[19]), std::string::npos);
}

TEST(UuidText, ids_made_many_at_once_are_each_version_4_and_all_differ)
{
    auto made = Uuid::make_v4(2000);
    ASSERT_TRUE(made);
    ASSERT_EQ(made->size(), 2000u);
    // A set drops equal ids, so any duplicate would make it smaller than the list.
    std::set<Uuid> distinct(made->begin(), made->end());
    EXPECT_EQ(distinct.size(), made->size());
    for (const Uuid& id : *made) {
        const std::string text = id.text();
        ASSERT_EQ(text[14], '4') << text;
        ASSERT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    }
    // Asking for zero ids is a success with an empty list, not an error.
    auto none = Uuid::make_v4(0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

} // namespace
} // namespace quindal
