/*
 * Pins down the rules that guard what enters the history journal. The first tests feed runs,
 * stops, item inputs and stage names to the checkers and look at what is accepted, dropped or
 * refused. The later ones cover the text helpers that mask addresses, trim account text and hide
 * personal details. The helpers are called directly with literal values, so most tests share no
 * state; the scrub test alone uses a fixture, because one of its cases depends on the home folder.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "journal/history_check.hpp"
#include "support/temp_home.hpp"

namespace quindal::history {
namespace {

// Builds a run that validate_run accepts, as the base for the table below. Its values are chosen
// near the limits: the bundle id mixes letters, a hyphen, an underscore and a digit, the name has
// outer spaces, and the icon is 64 copies of the last hex letter. A stricter rule would therefore
// fail the "valid" row first.
records::Run valid_run()
{
    records::Run run;
    run.startedAt = 10;
    run.finishedAt = 20;
    run.outcome = "stopped";
    run.device = {"iPhone15,2", "", ""};
    records::Item item;
    item.bundleId = "com.a-b_c.D9";
    item.name = " A ";
    item.status = "account_skipped";
    item.appStoreId = "492224193";
    item.icon = std::string(64, 'f');
    run.items.push_back(item);
    return run;
}

TEST(JournalCheck, validate_run_table)
{
    // The two messages tell a fault in the run as a whole from a fault in one of its items, so a
    // row also proves which of the two checks refused it.
    const std::string bad_run = "Некорректная запись истории.";
    const std::string bad_item = "Некорректное приложение в записи истории.";
    struct Case {
        const char* name;
        std::function<void(records::Run&)> change;
        std::string message; // empty: passes
    };
    // Each row changes one thing, so a refusal points at one rule. Limits are tried from both
    // sides: 500 items pass and 501 do not, and equal times pass while a finish one millisecond
    // earlier does not.
    const Case cases[] = {
        {"valid", [](records::Run&) {}, ""},
        {"unknown outcome", [](records::Run& r) { r.outcome = "done"; }, bad_run},
        {"no items", [](records::Run& r) { r.items.clear(); }, bad_run},
        {"500 items", [](records::Run& r) { r.items.resize(500, r.items[0]); }, ""},
        {"501 items", [](records::Run& r) { r.items.resize(501, r.items[0]); }, bad_run},
        {"equal times", [](records::Run& r) { r.finishedAt = r.startedAt; }, ""},
        {"ends before it starts", [](records::Run& r) { r.finishedAt = r.startedAt - 1; }, bad_run},
        {"empty model", [](records::Run& r) { r.device.model = ""; }, ""},
        {"model with a space", [](records::Run& r) { r.device.model = "iPhone 15"; }, bad_run},
        {"model of 41 bytes", [](records::Run& r) { r.device.model = std::string(41, 'a'); }, bad_run},
        {"stop with a short detail", [](records::Run& r) { r.stop = records::Stop{"user_stopped", "x", {}, {}}; },
         bad_run},
        {"stop of every kind", [](records::Run& r) { r.stop = records::Stop{"app_closed", "no_space", "installing", 5}; },
         ""},
        {"unknown stop code", [](records::Run& r) { r.stop = records::Stop{"closed", {}, {}, {}}; }, bad_run},
        {"unknown stop phase", [](records::Run& r) { r.stop = records::Stop{"crashed", {}, "waiting", {}}; }, bad_run},
        {"bad bundle id", [](records::Run& r) { r.items[0].bundleId = "com a"; }, bad_item},
        {"blank name", [](records::Run& r) { r.items[0].name = "\u00a0 "; }, bad_item},
        {"pending status", [](records::Run& r) { r.items[0].status = "pending"; }, bad_item},
        {"app store id with a leading zero", [](records::Run& r) { r.items[0].appStoreId = "0123"; }, bad_item},
        {"app store id of 21 digits", [](records::Run& r) { r.items[0].appStoreId = std::string(21, '1'); }, bad_item},
        {"capital icon hash", [](records::Run& r) { r.items[0].icon = std::string(64, 'F'); }, bad_item},
        {"short icon hash", [](records::Run& r) { r.items[0].icon = std::string(63, 'f'); }, bad_item},
        {"icon hash of every digit",
         [](records::Run& r) { r.items[0].icon = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"; }, ""},
        // The bytes just outside the digit and letter ranges, first, last and between.
        {"icon hash ending in ':'", [](records::Run& r) { r.items[0].icon = std::string(63, '0') + ":"; }, bad_item},
        {"icon hash starting with '/'", [](records::Run& r) { r.items[0].icon = "/" + std::string(63, '9'); }, bad_item},
        {"icon hash with a '`'", [](records::Run& r) { r.items[0].icon = std::string(31, 'a') + "`" + std::string(32, 'a'); }, bad_item},
        {"icon hash with a 'g'", [](records::Run& r) { r.items[0].icon = std::string(40, 'f') + "g" + std::string(23, 'f'); }, bad_item},
    };
    for (const auto& c : cases) {
        // A fresh run for each row keeps one row's change from leaking into the next.
        auto run = valid_run();
        c.change(run);
        auto checked = validate_run(run);
        if (c.message.empty()) {
            EXPECT_TRUE(checked) << c.name;
        } else {
            // The assertion ends the test here if the run was accepted, because error() has
            // nothing to give on a success.
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error(), CommandError::make("history", c.message)) << c.name;
        }
    }
}

TEST(JournalCheck, stops_from_the_page_and_from_the_service)
{
    // The page's stop is treated leniently: the bad detail "x" is dropped while the code, the time
    // 7 and the phase given as second argument are kept. An unknown code still refuses the whole
    // stop, even beside a good detail.
    records::StopInput short_detail{"user_stopped", "x", 7};
    auto kept = normalize_stop(short_detail, "downloading");
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, (records::Stop{"user_stopped", std::nullopt, "downloading", 7}));
    EXPECT_FALSE(normalize_stop({"halted", "no_space", {}}, std::nullopt));

    // A stop from the service gets no such repair. The same detail "x" that was dropped above
    // refuses the whole stop here, and so does an unknown phase; a good stop comes back equal.
    EXPECT_FALSE(normalize_server_stop(records::Stop{"user_stopped", "x", {}, {}}));
    EXPECT_FALSE(normalize_server_stop(records::Stop{"user_stopped", {}, "later", {}}));
    EXPECT_FALSE(normalize_server_stop(std::nullopt));
    records::Stop good{"queue_halted", "no_space", "before_download", 3};
    EXPECT_EQ(normalize_server_stop(good), good);
}

TEST(JournalCheck, accept_item_inputs_takes_each_bundle_id_once_byte_for_byte)
{
    std::vector<records::ItemInput> inputs(5);
    inputs[0].bundleId = "com.a";
    inputs[0].status = "pending";   // refused, so com.a is not yet seen
    inputs[1].bundleId = "com.a";
    inputs[1].status = "installed";
    // Ids are compared byte for byte, so this one differs from "com.a" and is taken as well.
    inputs[2].bundleId = "COM.A";
    inputs[2].status = "failed";
    // Repeats com.a after inputs[1] was taken, so it is left out.
    inputs[3].bundleId = "com.a";
    inputs[3].status = "skipped";
    inputs[4].bundleId = "";
    inputs[4].status = "failed";
    auto accepted = accept_item_inputs(inputs);
    // The result holds pointers into inputs, in input order, so the vector must outlive it and
    // must not be resized while they are used. Comparing addresses shows which of the equal ids
    // was chosen.
    ASSERT_EQ(accepted.size(), 2u);
    EXPECT_EQ(accepted[0], &inputs[1]);
    EXPECT_EQ(accepted[1], &inputs[2]);
}

TEST(JournalCheck, stage_names)
{
    for (auto name : {"file", "check", "verify", "install", "download", "permission", "download_pinned"})
        EXPECT_TRUE(is_stage_name(records::Step{name, 0, true, false})) << name;
    // Stage names are matched with their case: "download" passes above and "Download" does not.
    for (auto name : {"", "Download", "login", "done"}) EXPECT_FALSE(is_stage_name(std::string_view(name))) << name;
}

TEST(JournalCheck, mask_text_masks_or_passes_already_masked_addresses)
{
    // Text that already holds three stars passes only in the exact masked shape, after its outer
    // spaces are trimmed. A fourth star or extra letters beside the stars give nothing, while a
    // plain address is masked to its first and last letter.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"  a***b@mail.ru  ", "a***b@mail.ru"},
        {"a****b@mail.ru", std::nullopt},
        {"abcd***@mail.ru", std::nullopt},
        {"a***bcd@mail.ru", std::nullopt},
        {"a***b@", std::nullopt},
        {"no address", std::nullopt},
        {"ivan@mail.ru", "i***n@mail.ru"},
        {"a***b@" + std::string(120, 'x'), std::nullopt},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(mask_text(text), expected) << text;
    // What it produced passes through unchanged.
    auto once = mask_text("Ivan.Petrov@Mail.ru");
    ASSERT_TRUE(once);
    EXPECT_EQ(mask_text(*once), once);
}

TEST(JournalCheck, sanitize_account_text_trims_only_the_ends)
{
    EXPECT_EQ(sanitize_account_text("(<ivan@mail.ru>),"), "ivan@mail.ru");
    // The quotes here take two bytes each in UTF-8, as do the Cyrillic letters, so trimming has to
    // go by whole characters and not by bytes.
    EXPECT_EQ(sanitize_account_text("«Иван»"), "Иван");
    EXPECT_EQ(sanitize_account_text("a!b"), "a!b");
    EXPECT_EQ(sanitize_account_text("!?"), "");
}

class JournalScrub : public test::TempHome {};

TEST_F(JournalScrub, scrub_text_hides_addresses_identifiers_names_and_the_profile_folder)
{
    // The colon touching the address and both spaces after it survive; the address alone is
    // replaced.
    EXPECT_EQ(scrub_text("ivan@mail.ru:  done", ""), "i***n@mail.ru:  done");
    EXPECT_EQ(scrub_text("id (" + std::string(40, 'a') + ")", ""), "id (***)");
    // A trailing period can belong to an address, so it stays in the word and the word is kept.
    EXPECT_EQ(scrub_text("id " + std::string(40, 'a') + ".", ""), "id " + std::string(40, 'a') + ".");
    // A word with an @ that is not a full address cannot be masked in the usual way, so it is
    // hidden whole.
    EXPECT_EQ(scrub_text("bad@", ""), "***");
    // The second argument is the device name. Its outer spaces are trimmed before the search, and
    // both places where it occurs are replaced.
    EXPECT_EQ(scrub_text("Ivan's phone is Ivan's phone", " Ivan's phone "), "iPhone is iPhone");
    // A one-letter name is not searched for; replacing it would rewrite each capital A in the
    // text.
    EXPECT_EQ(scrub_text("A B A", "A"), "A B A");
    // HOME must be set at this point, since a std::string cannot be built from a null pointer.
    std::string home = std::getenv("HOME");
    EXPECT_EQ(scrub_text(home + "/Downloads/a.ipa", ""), "~/Downloads/a.ipa");
    EXPECT_EQ(scrub_text(std::string(250, 'x'), ""), std::string(200, 'x'));
    // The tab and the line break vanish without leaving a space, and the no-break space at the end
    // is trimmed like an ordinary one.
    EXPECT_EQ(scrub_text(" \tline\none\u00a0", ""), "lineone");
}

TEST(JournalCheck, replace_email_words_keeps_the_spacing)
{
    // The whole word goes, brackets included, but the two spaces after it stay.
    EXPECT_EQ(replace_email_words("(ivan@mail.ru)  ok"), "Apple ID  ok");
    EXPECT_EQ(replace_email_words("no address"), "no address");
}

TEST(JournalCheck, replace_all_is_left_to_right_without_overlap)
{
    EXPECT_EQ(replace_all("aaaa", "aa", "b"), "bb");
    // After a match the search goes on behind it: the first two letters become "b" and the single
    // "a" left over no longer matches.
    EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
    EXPECT_EQ(replace_all("xyz", "q", "b"), "xyz");
}

} // namespace
} // namespace quindal::history
