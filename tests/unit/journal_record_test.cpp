/*
 * Takes the journal from a started attempt to a stored run, in a temporary home folder.
 * history_attempt_begin puts an attempt in the control's live_map and in a live file,
 * history_attempt_progress updates it, and history_record merges it with the caller's input,
 * appends the run to the journal file and removes the attempt. close_stale_attempts turns live
 * files that have no live_map entry into stopped runs. The JournalBuildRun tests call build_run,
 * the merge itself, without touching files. One shared run id ties input, live file and stored run
 * together.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "catalog/icons.hpp"
#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "journal/history.hpp"
#include "journal/history_query.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_home.hpp"

namespace quindal::history {
namespace {

// Serves run_input, begin_input and live_file alike. history_record finds the attempt to merge by
// this id, so a different id in one helper would leave the attempt open and the run unmerged.
const char* run_id = "11111111-2222-4333-8444-555555555555";

// Passes bundle and status through unchecked, so a test can hand in a bad one and see it refused.
// The bundle is moved first, which is why the name is built from item.bundleId and not from the
// parameter.
records::ItemInput item_input(std::string bundle, std::string status)
{
    records::ItemInput item;
    item.bundleId = std::move(bundle);
    item.name = "App " + item.bundleId;
    item.status = std::move(status);
    return item;
}

// The stored device has to come out trimmed of the spaces around model and name. The name matters
// in texts too: where it occurs in a reason, it is replaced.
records::RunInput run_input()
{
    records::RunInput input;
    input.id = *Uuid::parse(run_id);
    input.startedAt = 1'000;
    input.finishedAt = 5'000;
    input.outcome = "stopped";
    input.device = {" iPhone15,2 ", " Телефон Ивана ", "17.1"};
    input.placeholders = 2;
    input.items = {item_input("com.a", "installed"), item_input("com.b", "cancelled")};
    return input;
}

// Has the same id and bundle ids as run_input, so the two merge item by item. The UDID is in upper
// case, while the stored phoneKey is the hash of its lower-case form.
records::BeginInput begin_input()
{
    records::BeginInput input;
    input.id = *Uuid::parse(run_id);
    input.startedAt = 1'000;
    input.target = {"iPhone15,2", "Мой"};
    input.source = records::BeginDevice{"iPhone12,1", ""};
    input.placeholders = 2;
    input.udid = "ABCDEF0123456789";
    for (const char* bundle : {"com.a", "com.b"}) {
        records::BeginItem item;
        item.bundleId = bundle;
        item.name = bundle;
        item.from = "lib";
        item.buy = records::AccountInput{"ivan@mail.ru", std::nullopt};
        input.items.push_back(item);
    }
    return input;
}

// GoogleTest builds a new fixture object for each test, so control starts with no loaded cache, no
// live attempt and no finished recovery.
class JournalRecord : public test::TempHome {
protected:
    std::vector<records::Run> stored_runs()
    {
        // Reads the file anew instead of asking control's cache, so the checks see what was really
        // written. EXPECT is used because an ASSERT cannot return from a function that returns a
        // value; a failed read gives an empty list.
        auto cache = read_runs(*runs_path(shell));
        EXPECT_TRUE(cache);
        return cache ? cache->runs : std::vector<records::Run>{};
    }
    std::filesystem::path live_file() { return *live_dir(shell) / (std::string(run_id) + ".json"); }

    test::RecordingShell shell;
    HistoryControl control;
    // The lambda holds this and asks the shell for the folder on each call. shell is declared
    // above, so it is built before the service and destroyed after it.
    service::ServiceClient service{{}, {[this] { return shell.app_data_folder(); }, {}, {}}};
};

TEST_F(JournalRecord, a_run_without_an_attempt_is_stored_as_rebuilt)
{
    auto input = run_input();
    input.items.push_back(item_input("com.a", "failed"));   // repeated: dropped
    input.items.push_back(item_input("bad id", "failed"));  // refused
    input.items.push_back(item_input("com.c", "pending"));  // refused status
    input.items.push_back(item_input("com.c", "failed"));   // admitted after the refused one
    // A name of nothing but white space falls back to the bundle id, while a leading zero makes
    // the store id below unusable. In both cases the item itself stays; only the field changes.
    input.items[0].name = " \t ";
    input.items[0].appStoreId = "0123";
    input.items[0].code = "E1";
    input.items[0].account = "ivan@mail.ru";
    input.items[0].reason = "Телефон Ивана: ivan@mail.ru";
    input.items[1].appStoreId = "492224193";
    input.items[1].code = "no_space";
    // The hex escape ends at the space. A letter from a to f directly after it would be read as
    // part of the escape.
    input.items[1].name = "Bank\x01 app";
    input.reasonCode = "Bad";
    input.reason = "  ";
    // Only the code of this stop is expected in the stored run. The "x" is not kept, and with no
    // attempt to merge there is no phase or time either.
    input.stop = records::StopInput{"user_stopped", "x", std::nullopt};

    ASSERT_TRUE(history_record(shell, control, input, {}));

    auto runs = stored_runs();
    ASSERT_EQ(runs.size(), 1u);
    const auto& run = runs[0];
    EXPECT_EQ(run.device, (records::Device{"iPhone15,2", "Телефон Ивана", "17.1"}));
    // Six items go in and three stay. The second com.a, "bad id" and the pending com.c drop out; a
    // refused item does not reserve its bundle id, so the later com.c gets in.
    ASSERT_EQ(run.items.size(), 3u);
    EXPECT_EQ(run.items[0].name, "com.a");
    EXPECT_FALSE(run.items[0].appStoreId);
    EXPECT_FALSE(run.items[0].errorCode);
    EXPECT_EQ(run.items[0].account, "i***n@mail.ru");
    EXPECT_EQ(run.items[0].reason, "iPhone: i***n@mail.ru");
    EXPECT_EQ(run.items[1].name, "Bank app");
    EXPECT_EQ(run.items[1].appStoreId, "492224193");
    EXPECT_EQ(run.items[1].errorCode, "no_space");
    EXPECT_EQ(run.items[2].bundleId, "com.c");
    // The input sets no accounts on the run, so this list is gathered from the items, already
    // masked.
    EXPECT_EQ(run.accounts, (std::vector<std::string>{"i***n@mail.ru"}));
    EXPECT_FALSE(run.reasonCode);
    EXPECT_FALSE(run.reason);
    EXPECT_EQ(run.stop, (records::Stop{"user_stopped", std::nullopt, std::nullopt, std::nullopt}));
    // Kind, program version and phone key come from a live attempt. None was begun here, so they
    // stay empty and rev stays 0.
    EXPECT_FALSE(run.kind);
    EXPECT_FALSE(run.appVersion);
    EXPECT_FALSE(run.phoneKey);
    EXPECT_EQ(run.rev, 0u);
}

TEST_F(JournalRecord, a_name_blank_once_its_control_characters_are_dropped_becomes_the_bundle_id)
{
    // Guards against "\u0001 \u0001" leaving one space that sank the whole run, good apps included.
    const std::string blank_after_drop = "\x01 \x01";

    auto input = run_input();
    input.items[0].name = blank_after_drop;
    ASSERT_TRUE(history_record(shell, control, input, {}));
    auto runs = stored_runs();
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs[0].items.size(), 2u);
    EXPECT_EQ(runs[0].items[0].name, "com.a");
    EXPECT_EQ(runs[0].items[1].name, "App com.b");

    // Begun live, then left behind by a program that ended: the recovery keeps the attempt.
    std::filesystem::remove(*runs_path(shell));
    // The journal file had to go first: begin_input reuses run_id, and the recovery merely deletes
    // an attempt whose run is already recorded.
    auto begin = begin_input();
    begin.items[0].name = blank_after_drop;
    ASSERT_TRUE(history_attempt_begin(shell, control, service, begin));
    EXPECT_EQ(control.live_map.lock()->at(begin.id).live.items[0].name, "com.a");
    // A new control has an empty live_map, just as after a restart. Through the old control the
    // attempt would count as still running and be left alone.
    HistoryControl after_restart;
    ASSERT_TRUE(close_stale_attempts(shell, after_restart));
    auto closed = read_runs(*runs_path(shell));
    ASSERT_TRUE(closed);
    ASSERT_EQ(closed->runs.size(), 1u);
    ASSERT_EQ(closed->runs[0].items.size(), 2u);
    EXPECT_EQ(closed->runs[0].items[0].name, "com.a");
    EXPECT_EQ(closed->runs[0].items[1].name, "com.b");
}

TEST_F(JournalRecord, an_item_s_icon_is_kept_among_the_catalog_icons_and_recorded_by_its_stamp)
{
    // These eight bytes are the PNG signature. The text after them is no real image, so the icon
    // store is seen to accept data by its start, not by decoding it.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "icon";
    const std::string stamp = crypto::sha256_hex(png);
    auto input = run_input();
    input.items.push_back(item_input("com.c", "failed"));
    // Keyed by bundle id. com.a has a usable icon, com.b has bytes without the PNG signature,
    // com.c has no entry, and com.other belongs to no item of the run. A bad icon costs the item
    // its icon, not its place in the run.
    const std::map<std::string, std::string> icons = {
        {"com.a", png_data_url(png)},
        {"com.b", png_data_url("GIF89a-not-a-png")},
        {"com.other", png_data_url(png)},
    };
    ASSERT_TRUE(history_record(shell, control, input, icons));

    auto runs = stored_runs();
    ASSERT_EQ(runs.size(), 1u);
    ASSERT_EQ(runs[0].items.size(), 3u);
    EXPECT_EQ(runs[0].items[0].icon, stamp);
    EXPECT_FALSE(runs[0].items[1].icon) << "the icon store refused the address";
    EXPECT_FALSE(runs[0].items[2].icon) << "no icon for this app";
    auto folder = catalog::catalog_icons_dir(shell);
    ASSERT_TRUE(folder);
    // The stamp is the hash of the image bytes and also the file name, so a recorded stamp is
    // enough to find the picture.
    EXPECT_EQ(test::read_text(*folder / (stamp + ".png")), png);
}

TEST_F(JournalRecord, a_run_with_no_usable_app_is_refused_and_nothing_is_stored)
{
    auto input = run_input();
    // One item fails on its bundle id, the other on its status. With no item left the whole call
    // fails, and not even an empty journal file may appear.
    input.items = {item_input("bad id", "installed"), item_input("com.a", "done")};
    auto recorded = history_record(shell, control, input, {});
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error(), CommandError::make("history", "Некорректная запись истории."));
    EXPECT_FALSE(std::filesystem::exists(*runs_path(shell)));
}

TEST_F(JournalRecord, at_most_500_apps_are_stored)
{
    auto input = run_input();
    input.items.clear();
    // The bundle ids differ, so none is dropped as a repeat and only the limit applies. The first
    // 500 are kept in order, numbers 0 to 499, which makes com.app499 the last.
    for (int i = 0; i < 600; ++i) input.items.push_back(item_input("com.app" + std::to_string(i), "installed"));
    ASSERT_TRUE(history_record(shell, control, input, {}));
    auto runs = stored_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].items.size(), 500u);
    EXPECT_EQ(runs[0].items.back().bundleId, "com.app499");
}

TEST_F(JournalRecord, recording_an_attempt_merges_it_and_closes_it)
{
    // Only com.b makes progress, so com.a is still pending when the run is recorded.
    ASSERT_TRUE(history_attempt_begin(shell, control, service, begin_input()));
    records::Progress installing;
    installing.status = "installing";
    installing.step = "download";
    installing.detail = "Install failed: Мой (code 5)";
    history_attempt_progress(control, service, *Uuid::parse(run_id), std::string("com.b"), installing);
    // Takes any wake raised so far. Otherwise the check after history_record could pass on a
    // signal left by the begin or the progress.
    control.wake.try_take();

    auto input = run_input();
    input.stop = records::StopInput{"user_stopped", std::nullopt, std::nullopt};
    ASSERT_TRUE(history_record(shell, control, input, {}));

    // Closing the attempt takes three things: a wake, the live file gone and the live_map entry
    // gone. A leftover file would be picked up by the next recovery.
    EXPECT_TRUE(control.wake.try_take());
    EXPECT_FALSE(std::filesystem::exists(live_file()));
    EXPECT_TRUE(control.live_map.lock()->empty());
    auto runs = stored_runs();
    ASSERT_EQ(runs.size(), 1u);
    const auto& run = runs[0];
    EXPECT_EQ(run.kind, "run");
    EXPECT_EQ(run.appVersion, "0.14.43");
    // build_run stores the live rev plus one, so the attempt stood at 2 after its begin and one
    // progress.
    EXPECT_EQ(run.rev, 3u);
    EXPECT_EQ(run.phoneKey, sha256_hex("abcdef0123456789"));
    // Label and source come from the attempt's begin, not from run_input, whose device has a
    // different name.
    EXPECT_EQ(run.deviceLabel, "Мой");
    EXPECT_EQ(run.source, (records::DeviceRef{"iPhone12,1", ""}));
    EXPECT_EQ(run.accounts, (std::vector<std::string>{"i***n@mail.ru"}));
    // The input gave only the code. The phase comes from com.b, which was installing, and the time
    // 5'000 is the run's finishedAt.
    ASSERT_TRUE(run.stop);
    EXPECT_EQ(run.stop->phase, "installing");
    EXPECT_EQ(run.stop->at, 5'000u);
    const auto& b = run.items[1];
    EXPECT_EQ(b.status, "cancelled");
    EXPECT_EQ(b.from, "lib");
    EXPECT_EQ(b.errorCode, "user_stopped");
    // The first step came with the progress. The second is appended by build_run because com.b was
    // still installing when the run stopped.
    ASSERT_EQ(b.steps.size(), 2u);
    EXPECT_EQ(b.steps[1].step, "install");
    EXPECT_FALSE(b.steps[1].ok);
    EXPECT_TRUE(b.steps[1].stopped);
    // An appended step takes the later of the stop's time and the last step's time, so the steps
    // stay in time order even when the stop is stamped earlier.
    EXPECT_GE(b.steps[1].at, b.steps[0].at);
    EXPECT_EQ(b.detail, "Install failed code 5");

    // Again: answered null, nothing written.
    auto before = test::read_text(*runs_path(shell));
    ASSERT_TRUE(history_record(shell, control, input, {}));
    EXPECT_EQ(test::read_text(*runs_path(shell)), before);
}

TEST_F(JournalRecord, a_failed_append_keeps_the_attempt)
{
    ASSERT_TRUE(history_attempt_begin(shell, control, service, begin_input()));
    // A folder at this path makes the append fail without any change to permissions. The attempt
    // must then survive on disk and in memory, or the run would be lost.
    std::filesystem::create_directories(*runs_path(shell)); // a folder where the file should be
    auto recorded = history_record(shell, control, run_input(), {});
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error().code, "history");
    EXPECT_TRUE(std::filesystem::exists(live_file()));
    EXPECT_EQ(control.live_map.lock()->size(), 1u);
}

// build_run's fix-up of apps left downloading or installing when a run stops.
TEST(JournalBuildRun, fix_up_table)
{
    // Steps default to time 100, later than the stop at 50 used below, so the time of an appended
    // step shows which of the two it was taken from.
    auto step = [](std::string name, bool ok, std::uint64_t at = 100) { return records::Step{name, at, ok, false}; };
    struct Case {
        const char* name;
        std::string live_status;
        std::vector<records::Step> steps;
        std::string run_status;
        // The run item's own error code going in; code_after is what must come out.
        std::optional<std::string> code;
        std::optional<std::string> added; // the step appended, if any
        std::optional<std::string> code_after;
    };
    // Eight steps are the most an item may hold: at eight no step is appended, yet the error code
    // is still filled in.
    std::vector<records::Step> eight;
    for (int i = 0; i < 8; ++i) eight.push_back(step("s" + std::to_string(i), true));
    // A downloading app gets "download", or "download_pinned" if a plain download already failed,
    // and nothing once both failed or the file is there. An installing app gets "install" unless
    // it has that step. A failed item keeps its own code and takes "crashed" only if it had none
    // and was cut short; a cancelled one has its code replaced. A pending app that had begun steps
    // gets the code alone.
    const Case cases[] = {
        {"downloading, nothing yet", "downloading", {}, "failed", std::nullopt, "download", "crashed"},
        {"downloading after a failed download", "downloading", {step("download", false)}, "failed", "own",
         "download_pinned", "own"},
        {"downloading, pinned failed too", "downloading", {step("download", false), step("download_pinned", false)},
         "failed", std::nullopt, std::nullopt, std::nullopt},
        {"downloaded already", "downloading", {step("file", true)}, "failed", std::nullopt, std::nullopt, std::nullopt},
        {"installing", "installing", {step("download", true)}, "failed", std::nullopt, "install", "crashed"},
        {"installing with 8 steps", "installing", eight, "failed", std::nullopt, std::nullopt, "crashed"},
        {"install failed already", "installing", {step("install", false)}, "failed", std::nullopt, std::nullopt,
         std::nullopt},
        {"cancelled with its own code", "installing", {}, "cancelled", "own", "install", "crashed"},
        {"pending with steps", "pending", {step("check", true)}, "cancelled", std::nullopt, std::nullopt, "crashed"},
        {"pending without steps", "pending", {}, "cancelled", std::nullopt, std::nullopt, std::nullopt},
        {"installed", "installed", {}, "installed", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        records::Live live;
        live.udidHash = "h";
        records::Item live_item;
        live_item.bundleId = "com.a";
        live_item.status = c.live_status;
        live_item.steps = c.steps;
        live.items.push_back(live_item);
        // The run has no stop of its own, so build_run works from this one. Its time of 50 differs
        // from finishedAt, which is 10, so the two cannot be confused.
        live.stop = records::Stop{"crashed", std::nullopt, "installing", 50};
        records::Run run;
        run.finishedAt = 10;
        records::Item item;
        item.bundleId = "com.a";
        item.status = c.run_status;
        item.errorCode = c.code;
        run.items.push_back(item);

        auto built = build_run(run, live);
        const auto& steps = built.items[0].steps;
        if (c.added) {
            // Must be an ASSERT: back() on an empty list below would be undefined. The case name
            // tells which row failed.
            ASSERT_EQ(steps.size(), c.steps.size() + 1) << c.name;
            EXPECT_EQ(steps.back().step, *c.added) << c.name;
            EXPECT_TRUE(steps.back().stopped) << c.name;
            EXPECT_FALSE(steps.back().ok) << c.name;
            // With no earlier step the stop's time 50 stands; with steps at 100 the later time
            // wins.
            EXPECT_EQ(steps.back().at, c.steps.empty() ? 50u : 100u) << c.name;
        } else {
            EXPECT_EQ(steps.size(), c.steps.size()) << c.name;
        }
        EXPECT_EQ(built.items[0].errorCode, c.code_after) << c.name;
    }
}

TEST(JournalBuildRun, live_details_lose_the_phone_name_and_empty_labels_give_no_label)
{
    records::Live live;
    live.rev = 4;
    live.target = {"iPhone15,2", ""};
    records::Item live_item;
    live_item.bundleId = "com.a";
    live_item.status = "installed";
    live_item.detail = "Ваня failed on Ваня";
    live.items.push_back(live_item);
    records::Run run;
    // The name is trimmed before it is searched for; with its spaces it would not match at the end
    // of the detail.
    run.device.name = " Ваня ";
    records::Item item;
    item.bundleId = "com.a";
    item.status = "installed";
    run.items.push_back(item);
    auto built = build_run(run, live);
    EXPECT_EQ(built.items[0].detail, "iPhone failed on iPhone");
    EXPECT_FALSE(built.deviceLabel);
    EXPECT_FALSE(built.stop);
    EXPECT_EQ(built.rev, 5u);

    // A name of one letter is not replaced. If it were, this detail would come out as "iPhoneаня
    // failed on iPhoneаня".
    run.device.name = "В";
    EXPECT_EQ(build_run(run, live).items[0].detail, "Ваня failed on Ваня");
}

// ---- recovery -----------------------------------------------------------------------------------

class JournalRecovery : public JournalRecord {
protected:
    // Makes an attempt with no steps and no stop; tests add those to steer the finish time. The 64
    // characters of udidHash have the length of a SHA-256 in hex and return as the run's phoneKey.
    records::Live left_behind(const char* id, std::vector<std::pair<std::string, std::string>> items)
    {
        records::Live live;
        live.id = *Uuid::parse(id);
        live.startedAt = 1'000;
        live.target = {"iPhone15,2", "Мой"};
        live.udidHash = std::string(64, 'c');
        live.placeholders = 1;
        for (auto& [bundle, status] : items) {
            records::Item item;
            item.bundleId = bundle;
            item.name = bundle;
            item.status = status;
            live.items.push_back(item);
        }
        return live;
    }

    // Writes only the file and leaves live_map alone, which is what marks the attempt as abandoned
    // for the recovery.
    void leave(const records::Live& live)
    {
        test::write_text(*live_dir(shell) / (live.id.text() + ".json"), live.serialize());
    }
};

TEST_F(JournalRecovery, an_attempt_left_installing_becomes_a_stopped_run)
{
    auto live = left_behind(run_id, {{"com.a", "installing"}, {"com.b", "pending"}, {"com.c", "downloading"}});
    // The latest time known for this attempt. The recovery uses it both as the finish and as the
    // stop's time, since nothing recorded when the program really ended.
    live.items[0].steps.push_back({"download", 4'000, true, false});
    leave(live);
    auto dir = *live_dir(shell);
    // The recovery must clear these as well: foreign files, a half-written temporary file and a
    // live file that does not parse. None of them may become a run or stop the walk.
    test::write_text(dir / "notes.txt", "x");
    test::write_text(dir / "noext", "x");
    test::write_text(dir / (std::string(run_id) + ".json.tmp"), "{");
    test::write_text(dir / "00000000-0000-4000-8000-000000000009.json", "{\"id\":1}");

    ASSERT_TRUE(close_stale_attempts(shell, control));

    EXPECT_TRUE(std::filesystem::is_empty(dir));
    auto runs = stored_runs();
    ASSERT_EQ(runs.size(), 1u);
    const auto& run = runs[0];
    EXPECT_EQ(run.outcome, "stopped");
    EXPECT_EQ(run.finishedAt, 4'000u);
    EXPECT_EQ(run.stop, (records::Stop{"app_closed", std::nullopt, "installing", 4'000}));
    EXPECT_EQ(run.kind, "run");
    EXPECT_EQ(run.phoneKey, std::string(64, 'c'));
    // An app caught installing may or may not have reached the phone, so it is failed with
    // "not_confirmed". Apps that were pending or downloading are cancelled.
    EXPECT_EQ(run.items[0].status, "failed");
    EXPECT_EQ(run.items[0].errorCode, "not_confirmed");
    EXPECT_EQ(run.items[0].reason, "Программу закрыли во время установки. Проверьте iPhone перед повтором.");
    EXPECT_EQ(run.items[0].steps.back().step, "install");
    EXPECT_EQ(run.items[1].status, "cancelled");
    EXPECT_EQ(run.items[2].status, "cancelled");
    EXPECT_EQ(run.items[2].errorCode, "app_closed");
    EXPECT_EQ(run.items[2].steps.back().step, "download");
}

// A run the recovery stores after the journal was loaded for a page must show on the next page.
TEST_F(JournalRecovery, a_run_closed_after_the_journal_was_loaded_shows_in_the_pages)
{
    leave(left_behind(run_id, {{"com.a", "installing"}}));
    records::TransferQuery query;
    query.limit = 20;
    // This first query loads the empty journal into control's cache, so the recovery has to update
    // the cache as well as the file.
    auto before = history_transfers(shell, control, query);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->total, 0u);

    ASSERT_TRUE(close_stale_attempts(shell, control));

    auto after = history_transfers(shell, control, query);
    ASSERT_TRUE(after);
    ASSERT_EQ(after->transfers.size(), 1u);
    EXPECT_EQ(after->transfers[0].state, "stopped");
    // The key joins the day, counted with a zero offset, and the phone's hash. A time of 1'000 is
    // one second after the epoch, hence January 1970 in the calendar.
    EXPECT_EQ(after->transfers[0].key, day_key(1'000, 0) + "|" + std::string(64, 'c'));
    EXPECT_EQ(history_calendar(shell, control, "1970-01", 0)->size(), 1u);
}

TEST_F(JournalRecovery, a_stop_of_its_own_stays_and_an_idle_attempt_closes_at_its_start)
{
    auto stopped = left_behind(run_id, {{"com.a", "pending"}});
    stopped.stop = records::Stop{"user_stopped", std::nullopt, "downloading", 3'000};
    leave(stopped);
    auto idle = left_behind("11111111-2222-4333-8444-000000000000", {{"com.a", "pending"}});
    leave(idle);

    ASSERT_TRUE(close_stale_attempts(shell, control));

    // Newest first: the attempt with its own stop ends at that stop's 3'000, the idle one at its
    // start, 1'000. With only pending apps the phase is "before_download".
    auto runs = stored_runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].stop, stopped.stop);
    EXPECT_EQ(runs[0].finishedAt, 3'000u);
    EXPECT_EQ(runs[1].finishedAt, 1'000u);
    EXPECT_EQ(runs[1].stop->phase, "before_download");
}

TEST_F(JournalRecovery, an_attempt_already_recorded_is_only_deleted_and_a_second_call_does_nothing)
{
    ASSERT_TRUE(history_record(shell, control, run_input(), {}));
    auto before = test::read_text(*runs_path(shell));
    leave(left_behind(run_id, {{"com.a", "installing"}}));

    ASSERT_TRUE(close_stale_attempts(shell, control));
    EXPECT_EQ(test::read_text(*runs_path(shell)), before);
    EXPECT_TRUE(std::filesystem::is_empty(*live_dir(shell)));

    // The recovery runs once per control, so this attempt stays in the folder although nothing is
    // running it.
    leave(left_behind("11111111-2222-4333-8444-000000000000", {{"com.a", "pending"}}));
    ASSERT_TRUE(close_stale_attempts(shell, control));
    EXPECT_FALSE(std::filesystem::is_empty(*live_dir(shell)));
    EXPECT_EQ(test::read_text(*runs_path(shell)), before);
}

// An attempt begun while the recovery walks the folder was closed as "app_closed" and its real run
// later dropped as already recorded.
TEST_F(JournalRecovery, an_attempt_begun_during_the_walk_is_left_running)
{
    ASSERT_TRUE(history_attempt_begin(shell, control, service, begin_input()));
    records::Progress progress;
    progress.status = "installing";
    history_attempt_progress(control, service, *Uuid::parse(run_id), std::string("com.a"), progress);
    // Takes the entry out of live_map but leaves the live file. That is what the walk meets when
    // it lists a file just before the attempt is registered.
    auto running = control.live_map.lock()->extract(*Uuid::parse(run_id));

    // The hook puts the entry back in the middle of the walk, so the recovery has to look in
    // live_map after calling it. A decision made from a list taken earlier would close the running
    // attempt.
    ASSERT_TRUE(close_stale_attempts(shell, control, [&](const Uuid& id) {
        if (id == running.key()) control.live_map.lock()->insert(std::move(running));
    }));

    EXPECT_TRUE(std::filesystem::exists(live_file()));
    EXPECT_FALSE(std::filesystem::exists(*runs_path(shell)));
    ASSERT_TRUE(history_record(shell, control, run_input(), {}));
    auto runs = stored_runs();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].outcome, "stopped");
    EXPECT_FALSE(runs[0].stop); // the page's run, not an "app_closed" one
}

// A second copy of the program closed the first one's running attempts at its start-up.
TEST_F(JournalRecovery, a_second_copy_of_the_program_leaves_the_journal_alone)
{
    auto dir = *history_dir(shell);
    auto taken = platform::FileLock::try_acquire(dir / "journal.lock");
    ASSERT_TRUE(taken);
    // Held in an optional so that reset() can release the lock in the middle of the test, as the
    // other copy does when it ends.
    std::optional<platform::FileLock> other(std::move(*taken));
    leave(left_behind(run_id, {{"com.a", "installing"}}));

    // A held lock is no error: the call succeeds without doing anything. recovery_done stays
    // false, so a later call with the same control tries again and closes the attempt.
    ASSERT_TRUE(close_stale_attempts(shell, control));
    EXPECT_FALSE(control.recovery_done.load());
    EXPECT_TRUE(std::filesystem::exists(live_file()));

    other.reset();
    ASSERT_TRUE(close_stale_attempts(shell, control));
    EXPECT_TRUE(control.recovery_done.load());
    EXPECT_FALSE(std::filesystem::exists(live_file()));
    EXPECT_EQ(stored_runs().size(), 1u);
}

} // namespace
} // namespace quindal::history
