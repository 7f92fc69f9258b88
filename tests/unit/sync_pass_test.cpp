#include <gtest/gtest.h>

#include <thread>

#include "common/crypto.hpp"
#include "sync_fixture.hpp"

namespace quindal::sync {
namespace {

using nlohmann::json;

// ---- batches ------------------------------------------------------------------------------------

TEST(SyncBatch, lines_are_consumed_taken_or_left_as_the_upload_needs)
{
    records::Run restored = make_run(3);
    restored.restored = true;
    records::Run invalid = make_run(4);
    invalid.items.clear();
    const std::string good1 = make_run(1).serialize_file();
    const std::string good2 = make_run(2).serialize_file();
    // Four lines lie between the two good runs, and none may be sent: a blank one, one that is not
    // JSON, a run marked restored and a run without items. They must still count as read, or the
    // offset would stick in front of them.
    const std::string content = good1 + "\n\nnot json\n" + restored.serialize_file() + "\n" + invalid.serialize_file() +
                                "\n" + good2 + "\n" + make_run(5).serialize_file(); // the last line is unterminated

    Batch all = read_unsent_runs(content, 0);
    ASSERT_EQ(all.runs.size(), 2u);
    EXPECT_EQ(all.runs[1].id, run_id(2));
    EXPECT_EQ(all.next, content.rfind('\n') + 1) << "the unterminated last line is not consumed";

    // With room for one run, reading goes on past the four unsendable lines and stops where good2
    // starts. The next batch can then begin at good2 without reading those lines again.
    Batch one = read_unsent_runs(content, 0, 1);
    EXPECT_EQ(one.runs.size(), 1u);
    EXPECT_EQ(one.next, content.find(good2)) << "skipped lines before the line that did not fit are consumed";

    // An offset beyond the end, as left by a journal that has since become shorter, is brought
    // back to the end instead of reading out of range.
    EXPECT_EQ(read_unsent_runs(content, content.size() + 10).next, content.size());
    EXPECT_TRUE(read_unsent_runs("", 0).runs.empty());

    // The first run is taken whatever its length; the byte limit applies after it.
    Batch bytes = read_unsent_runs(content, 0, 20, good1.size() - 1);
    EXPECT_EQ(bytes.runs.size(), 1u);
}

class SyncFileBatch : public SyncFixture {};

TEST_F(SyncFileBatch, reading_from_the_file_gives_the_batches_of_the_whole_text)
{
    std::vector<records::Run> runs;
    // Every third run is made with nullopt, the form that uploads to /history/runs, so the batches
    // mix both kinds and the limit of 20 counts them together.
    for (int i = 0; i < 60; ++i) runs.push_back(make_run(i, i % 3 == 0 ? std::nullopt : std::optional<std::string>("run")));
    records::Run big = make_run(100);
    big.items.front().name = std::string(500'000, 'x'); // longer than a batch's bytes: alone in its batch
    runs.insert(runs.begin() + 30, big);
    std::string content = lines_of(runs) + "garbage\n" + make_run(200).serialize_file();
    test::write_text(runs_file(), content);

    records::SyncEntry entry;
    std::vector<std::uint64_t> from_file, from_text;
    // Each round reads one batch from the file, compares it with the same batch cut from the whole
    // text, then moves the entry on as a pass would. The loop ends when a read no longer advances,
    // which happens at the unterminated run 200. The guard of 20 rounds only keeps a reader that
    // never settles from hanging the test.
    for (int guard = 0; guard < 20; ++guard) {
        FileBatch read = read_file_batch(runs_file(), entry);
        Batch expected = read_unsent_runs(content, resume_offset(entry, content.size(), content.substr(0, 4096)));
        EXPECT_EQ(read.length, content.size());
        ASSERT_EQ(read.batch.runs, expected.runs);
        ASSERT_EQ(read.batch.next, expected.next);
        if (read.batch.next == entry.sent) break;
        from_file.push_back(read.batch.next);
        entry.sent = read.batch.next;
        // The head covers only bytes already sent, up to 4,096. With 300 bytes sent it is taken
        // over those 300, so lines appended later do not change it.
        entry.head = head_of(std::string_view(content).substr(0, std::min<std::size_t>(entry.sent, 4096)));
    }
    EXPECT_EQ(from_file.size(), 5u) << "20, 10, the long one alone, 20, then 10 and the garbage line";
    EXPECT_EQ(entry.sent, content.rfind('\n') + 1);
}

// ---- sync.json ----------------------------------------------------------------------------------

TEST_F(SyncFileBatch, the_state_file_reads_and_writes_and_missing_or_bad_content_is_empty)
{
    EXPECT_EQ(read_sync_state(sync_file()), records::SyncState{});
    records::SyncState state;
    auto& first = sync_entry(state, "https://a", run_id(1));
    first.sent = 10;
    sync_entry(state, "https://b", run_id(1)).restored = true;
    // The braced spelling names the same computer as run_id(1), so the lookup must return the
    // existing first entry. Comparing addresses also shows that the caller gets the stored entry
    // and not a copy.
    EXPECT_EQ(&sync_entry(state, "https://a", *Uuid::parse("{00000000-0000-4000-8000-000000000001}")), &state.servers[0]);
    ASSERT_TRUE(write_sync_state(sync_file(), state));
    EXPECT_EQ(read_sync_state(sync_file()), state);
    EXPECT_FALSE(fs::exists(sync_file().string() + ".tmp"));
    // This is well-formed JSON, but "nope" is no UUID. The outcome is the same empty state as for
    // a missing file, not an error.
    test::write_text(sync_file(), R"({"servers":[{"origin":"x","computer":"nope","sent":1,"restored":false}]})");
    EXPECT_EQ(read_sync_state(sync_file()), records::SyncState{});
}

// Guards against an unreadable sync.json counting as empty, so the next save dropped every other
// service's entry.
TEST_F(SyncFileBatch, a_sync_file_that_cannot_be_read_fails_the_pass_and_is_moved_aside_once)
{
    test::write_text(runs_file(), lines_of({make_run(1)}));
    fs::create_directories(sync_file()); // open works, read fails: an I/O error, not bad content
    // A file inside makes the directory's contents traceable: finding "keep" under the new name
    // proves that the old data was moved whole.
    test::write_text(sync_file() / "keep", "the other services' progress");
    EXPECT_FALSE(pass());
    // The state is read before anything is uploaded. Without a known offset, a pass that went on
    // would send the whole journal again.
    EXPECT_EQ(posts_to("/history/attempts"), 0u);
    EXPECT_TRUE(fs::exists(sync_file().string() + ".unreadable/keep")) << "kept, not deleted";
    EXPECT_TRUE(pass()) << "the next pass starts afresh";
    EXPECT_EQ(entry().sent, fs::file_size(runs_file()));
}

// ---- the run upload -------------------------------------------------------------------------------

class SyncUpload : public SyncFixture {};

TEST_F(SyncUpload, forty_five_runs_go_up_as_20_20_and_5_and_their_numbers_reach_the_journal)
{
    std::vector<records::Run> runs;
    for (int i = 0; i < 45; ++i) runs.push_back(make_run(i));
    test::write_text(runs_file(), lines_of(runs));
    ASSERT_TRUE(pass());
    EXPECT_EQ(stand_in.upload_sizes("/history/attempts"), (std::vector<std::size_t>{20, 20, 5}));
    const std::string content = test::read_text(runs_file());
    EXPECT_EQ(entry().sent, content.size());
    // substr stops at the end of a shorter text, so the same expression would also hold for a
    // journal under 4,096 bytes.
    EXPECT_EQ(entry().head, crypto::sha256_hex(content.substr(0, 4096)));
    EXPECT_TRUE(entry().restored);
    auto numbers = json::parse(test::read_text(numbers_file()));
    EXPECT_EQ(numbers.size(), 45u);
    EXPECT_EQ(numbers[run_id(0).text()], 1001);
    EXPECT_EQ(history::load_numbers(shell, control).at(run_id(44)), 1045u);

    ASSERT_TRUE(pass());
    EXPECT_EQ(stand_in.upload_sizes("/history/attempts").size(), 3u) << "nothing new, nothing sent";
    EXPECT_EQ(posts_to("/history/runs/list"), 1u) << "restored once";
    EXPECT_EQ(stand_in.faults(), std::vector<std::string>{});
}

TEST_F(SyncUpload, a_500_on_the_second_batch_keeps_the_first_batch_s_offset)
{
    std::vector<records::Run> runs;
    for (int i = 0; i < 45; ++i) runs.push_back(make_run(i));
    const std::string content = lines_of(runs);
    test::write_text(runs_file(), content);
    // fail_request counts from zero, so 1 is the second upload request. Later requests succeed
    // without another update.
    stand_in.update([](test::CatalogScenario& s) {
        s.routes["attempts"].fail_request = 1;
        s.routes["attempts"].fail_status = 500;
    });
    EXPECT_FALSE(pass());
    EXPECT_EQ(entry().sent, lines_of({runs.begin(), runs.begin() + 20}).size());
    EXPECT_FALSE(entry().restored);
    ASSERT_TRUE(pass());
    // The refused batch is not counted here: the first 20 come from the failed pass, the other 20
    // and the 5 from the second one.
    EXPECT_EQ(stand_in.upload_sizes("/history/attempts"), (std::vector<std::size_t>{20, 20, 5}));
    EXPECT_EQ(entry().sent, content.size());
}

TEST_F(SyncUpload, lines_that_are_not_sent_cost_no_request_and_an_unterminated_line_waits)
{
    records::Run restored = make_run(1);
    restored.restored = true;
    records::Run invalid = make_run(2);
    // An unknown outcome makes the run invalid although its line parses, so it is passed over like
    // the restored one.
    invalid.outcome = "maybe";
    const std::string skipped = lines_of({restored, invalid}) + "{broken\n";
    test::write_text(runs_file(), skipped);
    ASSERT_TRUE(pass());
    EXPECT_EQ(posts_to("/history/attempts") + posts_to("/history/runs"), 0u);
    EXPECT_EQ(entry().sent, skipped.size()) << "consumed all the same";

    const std::string line = make_run(3, std::nullopt).serialize_file();
    // The journal is rewritten with the same beginning, so the saved head still matches and
    // reading resumes after the skipped lines. Without its line feed the new line could be a write
    // still under way.
    test::write_text(runs_file(), skipped + line);
    ASSERT_TRUE(pass());
    EXPECT_EQ(posts_to("/history/runs"), 0u) << "no line feed yet";
    test::write_text(runs_file(), skipped + line + "\n");
    ASSERT_TRUE(pass());
    EXPECT_EQ(stand_in.upload_sizes("/history/runs"), std::vector<std::size_t>{1});
    // The extra 1 is the line feed, which belongs to the consumed line.
    EXPECT_EQ(entry().sent, skipped.size() + line.size() + 1);
}

TEST_F(SyncUpload, a_change_in_the_first_4096_bytes_sends_everything_again_and_a_later_one_does_not)
{
    std::vector<records::Run> runs;
    for (int i = 0; i < 30; ++i) runs.push_back(make_run(i));
    std::string content = lines_of(runs);
    // The file must be long enough for the last run's name to lie beyond byte 4,096; otherwise the
    // first edit below would fall inside the head.
    ASSERT_GT(content.size(), 5000u);
    test::write_text(runs_file(), content);
    ASSERT_TRUE(pass());
    ASSERT_EQ(stand_in.upload_sizes("/history/attempts"), (std::vector<std::size_t>{20, 10}));

    std::string later = content;
    // One letter replaces another, so the length and every offset stay the same and only the
    // content differs.
    later[later.rfind("\"A\"") + 1] = 'B'; // after the first 4,096 bytes
    test::write_text(runs_file(), later);
    ASSERT_TRUE(pass());
    EXPECT_EQ(stand_in.upload_sizes("/history/attempts").size(), 2u);

    std::string early = later;
    // The first name lies inside the head, so the saved offset no longer counts and all 30 runs go
    // up again as 20 and 10, even though the file's length still fits the entry.
    early[early.find("\"A\"") + 1] = 'C';
    test::write_text(runs_file(), early);
    ASSERT_TRUE(pass());
    EXPECT_EQ(stand_in.upload_sizes("/history/attempts"), (std::vector<std::size_t>{20, 10, 20, 10}));
}

TEST_F(SyncUpload, a_failed_state_write_after_an_accepted_batch_resends_exactly_those_entries)
{
    std::vector<records::Run> runs;
    for (int i = 0; i < 5; ++i) runs.push_back(make_run(i));
    test::write_text(runs_file(), lines_of(runs));
    // The temporary cannot be written.
    test::write_text(fs::path(sync_file().string() + ".tmp") / "in-the-way", "");
    // The service has accepted the batch, but its offset could not be saved, so the pass must
    // report failure and the next one starts from the old offset.
    EXPECT_FALSE(pass());
    fs::remove_all(sync_file().string() + ".tmp");
    ASSERT_TRUE(pass());
    std::vector<std::string> bodies;
    for (const auto& request : stand_in.requests())
        if (request.target == "/history/attempts") bodies.push_back(request.body);
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0], bodies[1]);
    for (const auto& [id, receipt] : stand_in.attempt_receipts()) EXPECT_FALSE(receipt.differed) << id;
}

// Guards against numbers.json kept only when new ids came: a changed number, or anything merged
// after a failed write, was lost at the next start.
TEST_F(SyncUpload, numbers_json_follows_every_change_and_a_failed_write_is_made_good_later)
{
    const std::string a = run_id(1).text(), b = run_id(2).text();
    // Entries are judged one by one: a key that is no UUID, a negative number and a fraction are
    // dropped, while the valid 12 beside them is kept.
    merge_numbers(shell, control, json{{"numbers", {{a, 12}, {"not-a-uuid", 3}, {b, -1}, {run_id(3).text(), 2.5}}}});
    EXPECT_EQ(json::parse(test::read_text(numbers_file())), (json{{a, 12}}));
    merge_numbers(shell, control, json{{"numbers", {{a, 13}}}});
    EXPECT_EQ(json::parse(test::read_text(numbers_file())), (json{{a, 13}})) << "a changed number is written";

    test::write_text(fs::path(numbers_file().string() + ".tmp") / "in-the-way", "");
    // The write fails, but 7 must stay in memory as not yet saved; the file still shows the last
    // good state.
    merge_numbers(shell, control, json{{"numbers", {{b, 7}}}});
    EXPECT_EQ(json::parse(test::read_text(numbers_file())), (json{{a, 13}}));
    fs::remove_all(numbers_file().string() + ".tmp");
    // This answer brings no numbers at all, yet the merge must write, because the earlier failure
    // left the file behind the memory.
    merge_numbers(shell, control, json{{"numbers", json::object()}});
    EXPECT_EQ(json::parse(test::read_text(numbers_file())), (json{{a, 13}, {b, 7}})) << "written at the next merge";
    // An answer of the wrong shape neither throws nor clears what is known.
    merge_numbers(shell, control, json::array());
    EXPECT_EQ(history::load_numbers(shell, control).size(), 2u);
}

// ---- live attempts ------------------------------------------------------------------------------

class SyncLive : public SyncFixture {
protected:
    // Fills the live map directly, without a journal file, so the uploads these tests count can
    // come only from live attempts. The lock is held until the method returns.
    void add_attempts(int count)
    {
        auto attempts = control.live_map.lock();
        for (int i = 0; i < count; ++i) {
            history::LiveAttempt attempt;
            attempt.live.id = run_id(500 + i);
            attempt.live.startedAt = 1;
            attempt.live.target = {"iPhone15,2", "iPhone 14 Pro"};
            records::Item item;
            item.bundleId = "com.example.a";
            item.name = "A";
            item.status = "pending";
            attempt.live.items = {item};
            (*attempts)[attempt.live.id] = attempt;
        }
    }
    // The clock in milliseconds that the passes read through options.wall_ms; tests move it by
    // hand. It starts high enough to be set back by 50,000 without wrapping below zero.
    std::uint64_t wall = 1'000'000;
};

TEST_F(SyncLive, twenty_five_changed_attempts_go_up_as_20_then_5_and_a_sent_one_waits_ten_seconds)
{
    options.wall_ms = [this] { return wall; };
    add_attempts(25);
    // A pass sends at most one batch of live attempts, so 25 need two passes: 20, then the
    // remaining 5.
    ASSERT_TRUE(pass());
    ASSERT_TRUE(pass());
    EXPECT_EQ(stand_in.upload_sizes("/history/attempts"), (std::vector<std::size_t>{20, 5}));
    {
        auto attempts = control.live_map.lock();
        for (auto& [id, attempt] : *attempts) {
            EXPECT_EQ(attempt.live.sentRev, 1u);
            EXPECT_EQ(attempt.live.sentAt, wall);
            ++attempt.live.rev; // changed again
        }
    }
    // Sent at 1,000,000, the attempts are still held at 1,009,999 and due at 1,010,000, so the
    // limit itself counts as waited.
    wall += 9'999;
    ASSERT_TRUE(pass());
    EXPECT_EQ(stand_in.upload_sizes("/history/attempts").size(), 2u) << "not within 10 s";
    wall += 1;
    ASSERT_TRUE(pass());
    EXPECT_EQ(stand_in.upload_sizes("/history/attempts").size(), 3u);
    // The 20 sent at 1,010,000 have no newer revision, so even after a long wait only the 5 left
    // over go up. Time alone never causes a sending.
    wall += 100'000;
    ASSERT_TRUE(pass());
    ASSERT_TRUE(pass());
    EXPECT_EQ(stand_in.upload_sizes("/history/attempts").size(), 4u) << "the last 5, then nothing unchanged";
    EXPECT_EQ(history::load_numbers(shell, control).size(), 25u);
    EXPECT_EQ(stand_in.faults(), std::vector<std::string>{});
}

TEST_F(SyncLive, a_clock_set_back_holds_an_attempt_until_it_passes_its_sending_by_ten_seconds)
{
    options.wall_ms = [this] { return wall; };
    add_attempts(1);
    ASSERT_TRUE(pass());
    // The lock lives only until the end of this statement, so the pass below can take it.
    ++control.live_map.lock()->begin()->second.live.rev;
    // The clock now reads 950,000 against a sending at 1,000,000. In unsigned arithmetic the
    // difference would wrap to a huge number and look like a long wait, sending at once.
    wall -= 50'000;
    ASSERT_TRUE(pass());
    wall += 50'000 + 9'999;
    ASSERT_TRUE(pass());
    EXPECT_EQ(posts_to("/history/attempts"), 1u);
    wall += 1;
    ASSERT_TRUE(pass());
    EXPECT_EQ(posts_to("/history/attempts"), 2u);
}

// ---- restore ------------------------------------------------------------------------------------

class SyncRestore : public SyncFixture {
protected:
    static json list_run(int i) { return run_payload(make_run(i, std::nullopt)); }
    // Turns the upload form of an attempt into the form the list returns, with the model as a flat
    // member in place of the target object. The model must be copied out before the target is
    // erased.
    static json list_attempt(int i)
    {
        json entry = attempt_payload(make_run(i));
        entry["target_model"] = entry["target"]["model"];
        entry.erase("target");
        return entry;
    }
    // A failed read is reported as a test failure and gives an empty list, so that callers can go
    // on without touching a missing value.
    std::vector<records::Run> journal()
    {
        auto read = history::read_runs(runs_file());
        EXPECT_TRUE(read);
        return read ? read->runs : std::vector<records::Run>{};
    }
};

// Guards against restore appending an id twice when both lists, or two pages, carry it.
TEST_F(SyncRestore, two_pages_of_runs_and_one_of_attempts_add_each_id_once_and_restore_once)
{
    // "cGFnZSAx" is the stand-in's own cursor of page 1, passed back unchanged.
    stand_in.update([](test::CatalogScenario& s) {
        // Run 2 is on both pages and run 3 is in both lists, while attempt 4 is already in the
        // journal. Only 1, 2 and 3 may be added, which makes four lines in all.
        s.lists["runs"].pages = std::vector<json>{json{{"runs", {list_run(1), list_run(2)}}, {"next", "cGFnZSAx"}},
                                                  json{{"runs", {list_run(3), list_run(2)}}}};
        s.lists["attempts"].pages = std::vector<json>{json{{"attempts", {list_attempt(3), list_attempt(4)}}}};
    });
    test::write_text(runs_file(), lines_of({make_run(4)}));
    ASSERT_TRUE(pass());
    EXPECT_EQ(stand_in.faults(), std::vector<std::string>{});
    const std::string text = test::read_text(runs_file());
    for (int i = 1; i <= 4; ++i) {
        // Searches the raw text, so a repeated line shows up even if reading the journal were to
        // merge equal ids.
        std::string id = "\"id\":\"" + run_id(i).text() + "\"";
        std::size_t first = text.find(id);
        ASSERT_NE(first, std::string::npos) << i;
        EXPECT_EQ(text.find(id, first + 1), std::string::npos) << i << " appears once";
    }
    EXPECT_EQ(journal().size(), 4u);
    EXPECT_TRUE(entry().restored);
    std::size_t lists = posts_to("/history/runs/list") + posts_to("/history/attempts/list");
    ASSERT_TRUE(pass());
    EXPECT_EQ(posts_to("/history/runs/list") + posts_to("/history/attempts/list"), lists) << "restored once";
    // The restored runs never go back.
    EXPECT_EQ(stand_in.upload_sizes("/history/attempts"), std::vector<std::size_t>{1});
}

TEST_F(SyncRestore, paging_stops_at_an_empty_page_and_an_attempts_error_appends_nothing)
{
    stand_in.update([](test::CatalogScenario& s) {
        // The page is empty but names a successor. Run 9 sits behind it and must not be reached,
        // which is why the journal later holds run 7 alone.
        s.lists["runs"].pages = std::vector<json>{json{{"runs", json::array()}, {"next", "cGFnZSAx"}},
                                                  json{{"runs", {list_run(9)}}}};
        s.lists["attempts"].pages = std::vector<json>{json{{"attempts", {list_attempt(7)}}, {"next", "cGFnZSAx"}}};
        s.routes["attempts_list"].fail_once = true;
    });
    EXPECT_FALSE(pass());
    EXPECT_EQ(posts_to("/history/runs/list"), 1u) << "an empty page ends the list, whatever its next";
    EXPECT_FALSE(fs::exists(runs_file())) << "nothing appended";
    ASSERT_TRUE(pass());
    EXPECT_EQ(posts_to("/history/attempts/list"), 1u + 2u) << "both lists from the start; the second page is empty";
    ASSERT_EQ(journal().size(), 1u);
    EXPECT_EQ(journal()[0].id, run_id(7));
    EXPECT_TRUE(entry().restored);
    EXPECT_EQ(stand_in.faults(), std::vector<std::string>{});
}

// A list that never ends, answered without a network: one entry and a "next" on every page.
class EndlessLists final : public SyncService {
public:
    std::expected<std::optional<Uuid>, std::string> computer() override { return run_id(99); }
    std::string origin() override { return "https://example.invalid"; }
    std::expected<quindal::json::Value, std::string> call(std::string_view path, const json& body, std::uint64_t,
                                                          std::chrono::milliseconds, std::stop_token) override
    {
        bodies.push_back(std::string(path) + " " + body.dump());
        // Each page needs an entry, since an empty one would end the list. For attempts an empty
        // object is enough: it keeps the paging going but yields no run.
        json entry = path == "/history/runs/list" ? run_payload(make_run(1, std::nullopt)) : json::object();
        const char* member = path == "/history/runs/list" ? "runs" : "attempts";
        // The request was recorded just above, so the first answer carries "n1" and the second
        // request must pass exactly that back.
        return json{{member, {entry}}, {"next", "n" + std::to_string(bodies.size())}};
    }
    std::vector<std::string> bodies;
};

TEST_F(SyncRestore, a_list_that_never_ends_stops_after_its_250th_page_and_the_entry_is_marked)
{
    EndlessLists service;
    ASSERT_TRUE(sync_history(shell, control, service, options));
    // 250 pages for each of the two lists. The cap applies to each list separately, so request
    // 250, counted from zero, starts the attempts with a null cursor.
    ASSERT_EQ(service.bodies.size(), 500u);
    EXPECT_EQ(service.bodies[0], R"(/history/runs/list {"before":null,"limit":20})");
    EXPECT_EQ(service.bodies[1], R"(/history/runs/list {"before":"n1","limit":20})");
    EXPECT_EQ(service.bodies[250], R"(/history/attempts/list {"before":null,"limit":20})");
    EXPECT_EQ(journal().size(), 1u) << "all its pages carry one run";
    // Reaching the cap counts as done; otherwise every later pass would go through all 500 pages
    // again.
    EXPECT_TRUE(entry().restored);
    EXPECT_EQ(json::parse(test::read_text(sync_file()))["servers"][0]["origin"], "https://example.invalid");
}

} // namespace
} // namespace quindal::sync
