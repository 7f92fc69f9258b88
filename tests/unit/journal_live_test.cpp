/*
 * Checks how attempts under way are begun, changed and kept both in the control's live map and as
 * one JSON file each. The fixture tests put an attempt straight into the map or start it with
 * history_attempt_begin, change it through record_item_status or history_attempt_progress, then
 * read the file back and look at rev, the wake signal and the map entry. An attempt has to be in
 * the map before it can change, and a progress call on it raises rev even when its values are
 * refused. The plain tests call the helpers for steps, stages, login trails, hashes and accounts
 * directly.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "common/apple_id.hpp"
#include "journal/history.hpp"
#include "journal/history_query.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_home.hpp"

namespace quindal::history {
namespace {

class JournalLive : public test::TempHome {
protected:
    std::filesystem::path live_file(const Uuid& id)
    {
        auto dir = live_dir(shell);
        EXPECT_TRUE(dir);
        return *dir / (id.text() + ".json");
    }

    // Fills the map only. No file exists until a change writes one, so a test can take a missing
    // file as proof that nothing changed. rev keeps its starting value of 1.
    Uuid add_attempt(std::vector<std::pair<std::string, std::string>> items)
    {
        LiveAttempt attempt;
        attempt.live.id = *Uuid::make_v4();
        attempt.live.udidHash = std::string(64, 'a');
        for (auto& [bundle, status] : items) {
            records::Item item;
            item.bundleId = bundle;
            item.name = bundle;
            item.status = status;
            attempt.live.items.push_back(item);
        }
        attempt.app = &shell;
        // Copied out first, because attempt is moved into the map on the next line and the id is
        // still needed as the key and as the return value.
        Uuid id = attempt.live.id;
        control.live_map.lock()->emplace(id, std::move(attempt));
        return id;
    }

    records::Live read_live(const Uuid& id)
    {
        auto live = records::Live::deserialize(test::read_text(live_file(id)));
        EXPECT_TRUE(live);
        return live ? *live : records::Live{};
    }

    test::RecordingShell shell;
    HistoryControl control;
    // The lambda reads shell through this when the client asks for the folder, so shell is
    // declared earlier and outlives service. Fingerprints need these callbacks: a client built
    // without them gives none, as no_identity below shows.
    service::ServiceClient service{{}, {[this] { return shell.app_data_folder(); }, {}, {}}};
};

TEST_F(JournalLive, record_item_status_moves_the_first_open_item_of_each_attempt)
{
    // In this attempt item 0 is already installed, so the search passes it and stops at item 1;
    // item 2 has the same bundle and stays pending. In the second attempt "downloading" still
    // counts as open. One call thus changes one item per attempt and takes both revs from 1 to 2.
    Uuid first = add_attempt({{"com.a", "installed"}, {"com.a", "pending"}, {"com.a", "pending"}});
    Uuid second = add_attempt({{"com.b", "pending"}, {"com.a", "downloading"}});

    record_item_status(control, "com.a", "installing");

    EXPECT_TRUE(control.wake.try_take());
    auto one = read_live(first);
    EXPECT_EQ(one.rev, 2u);
    EXPECT_EQ(one.items[0].status, "installed");
    EXPECT_EQ(one.items[1].status, "installing");
    EXPECT_EQ(one.items[2].status, "pending");
    auto two = read_live(second);
    EXPECT_EQ(two.rev, 2u);
    EXPECT_EQ(two.items[0].status, "pending");
    EXPECT_EQ(two.items[1].status, "installing");
    // The map entry and the file must agree in full after a change, rev included.
    EXPECT_EQ(control.live_map.lock()->at(first).live, one);
    // The file's .tmp neighbour must be gone once the call returns; a leftover would mean that the
    // write did not run to its end.
    EXPECT_FALSE(std::filesystem::exists(live_file(first).string() + ".tmp"));
}

TEST_F(JournalLive, record_item_status_leaves_finished_and_unknown_apps_alone)
{
    Uuid id = add_attempt({{"com.a", "installed"}, {"com.b", "failed"}});

    record_item_status(control, "com.a", "downloading");
    // Installed and failed are both end states, so neither app may go back to downloading. Writing
    // the id in upper case must not reopen com.b either, and com.c has no item at all.
    record_item_status(control, "COM.B", "downloading");
    record_item_status(control, "com.c", "downloading");

    EXPECT_FALSE(control.wake.try_take());
    EXPECT_FALSE(std::filesystem::exists(live_file(id)));
    auto attempts = control.live_map.lock();
    EXPECT_EQ(attempts->at(id).live.rev, 1u);
    EXPECT_EQ(attempts->at(id).live.items[0].status, "installed");
}

// Builds a request that begin accepts as it stands, so a test needs to spoil just the field it is
// about. The blanks round the target name, the upper-case UDID and the device name matter to later
// checks: the name is stored trimmed, the UDID is hashed in lower case, and both the UDID and the
// device name are cut from error details.
records::BeginInput begin_input(const char* id, std::size_t apps = 1)
{
    records::BeginInput input;
    input.id = *Uuid::parse(id);
    input.startedAt = 1'000;
    input.target = {"iPhone15,2", " Мой телефон "};
    input.placeholders = 3;
    input.udid = "00008110-001A2B3C4D5E6F70";
    input.deviceName = "Телефон Ивана";
    for (std::size_t i = 0; i < apps; ++i) {
        records::BeginItem item;
        item.bundleId = "com.app" + std::to_string(i);
        item.name = "App " + std::to_string(i);
        item.from = "src";
        input.items.push_back(item);
    }
    return input;
}

const char* attempt_id = "11111111-2222-4333-8444-555555555555";

TEST_F(JournalLive, begin_keeps_and_writes_a_new_attempt)
{
    // The limit of 500 counts items before bad and repeated ones are taken out: the last one kept
    // is com.app499, not com.app501. Losing inputs 1 and 2 shifts the rest, so input 3 is read
    // back as items[1] and input 4 as items[2].
    auto input = begin_input(attempt_id, 600);
    input.items[1].bundleId = "bad id";
    input.items[2].bundleId = "com.app0";
    input.items[2].name = "second";
    input.items[3].name = " \t ";
    input.items[3].version = "  1.2  ";
    // An unusable optional value costs the field, not the item: "0123" with its leading zero and
    // the origin "other" are both read back as absent.
    input.items[3].appStoreId = "0123";
    input.items[3].from = "other";
    input.items[3].storeIn = std::vector<std::string>{"us", "ru"};
    input.items[4].appStoreId = "492224193";
    input.items[4].buy = records::AccountInput{"Ivan@Mail.ru", std::nullopt};
    // The space makes this model unusable. Here that drops just the source, while the same fault
    // in target.model refuses the whole attempt, as the next test shows.
    input.source = records::BeginDevice{"iPhone 8", "old"};

    ASSERT_TRUE(history_attempt_begin(shell, control, service, input));

    auto live = read_live(*Uuid::parse(attempt_id));
    ASSERT_EQ(live.items.size(), 498u); // 500 looked at, one refused, one repeated
    EXPECT_EQ(live.items[0].name, "App 0");
    EXPECT_EQ(live.items[1].bundleId, "com.app3");
    EXPECT_EQ(live.items[1].name, "com.app3");
    EXPECT_EQ(live.items[1].version, "1.2");
    EXPECT_FALSE(live.items[1].appStoreId);
    EXPECT_FALSE(live.items[1].from);
    EXPECT_EQ(live.items[1].storeIn, (std::vector<std::string>{"ru", "us"}));
    EXPECT_EQ(live.items[2].appStoreId, "492224193");
    ASSERT_TRUE(live.items[2].buy);
    EXPECT_EQ(live.items[2].buy->mask, "i***n@mail.ru");
    EXPECT_EQ(live.items[2].account, "i***n@mail.ru");
    ASSERT_TRUE(live.items[2].buy->fp);
    EXPECT_EQ(live.items[2].buy->fp, service.account_fingerprint(*normalize_apple_id("Ivan@Mail.ru")));
    EXPECT_EQ(live.items.back().bundleId, "com.app499");
    EXPECT_EQ(live.target, (records::DeviceRef{"iPhone15,2", "Мой телефон"}));
    EXPECT_FALSE(live.source);
    EXPECT_EQ(live.udidHash, sha256_hex("00008110-001a2b3c4d5e6f70"));
    EXPECT_EQ(live.rev, 1u);
    EXPECT_EQ(live.stage, "device");
    EXPECT_EQ(control.live_map.lock()->at(live.id).deviceName, "Телефон Ивана");
    // Beginning writes the file but leaves the wake signal down, unlike the later changes.
    EXPECT_FALSE(control.wake.try_take());
}

TEST_F(JournalLive, begin_refuses_a_bad_model_or_no_usable_app)
{
    const std::string refused = "Некорректная запись истории.";
    auto spaced = begin_input(attempt_id);
    spaced.target.model = "iPhone 15";
    auto none = begin_input(attempt_id);
    none.items[0].bundleId = "";
    // Both refusals give the same error and must leave neither a map entry nor a file behind, so
    // the same id can still be begun below.
    for (const auto& input : {spaced, none}) {
        auto begun = history_attempt_begin(shell, control, service, input);
        ASSERT_FALSE(begun);
        EXPECT_EQ(begun.error(), CommandError::make("history", refused));
    }
    EXPECT_TRUE(control.live_map.lock()->empty());
    EXPECT_FALSE(std::filesystem::exists(live_file(*Uuid::parse(attempt_id))));

    auto long_model = begin_input(attempt_id);
    // Too long is not a reason to refuse: 50 letters are cut to 40.
    long_model.target.model = std::string(50, 'a');
    ASSERT_TRUE(history_attempt_begin(shell, control, service, long_model));
    EXPECT_EQ(read_live(*Uuid::parse(attempt_id)).target.model, std::string(40, 'a'));
}

TEST_F(JournalLive, progress_changes_the_attempt_and_its_app)
{
    Uuid id = *Uuid::parse(attempt_id);
    ASSERT_TRUE(history_attempt_begin(shell, control, service, begin_input(attempt_id, 2)));
    records::Progress change;
    change.stage = "login";
    change.status = "downloading";
    change.step = "check";
    change.code = "no_space";
    change.storefront = "RU";
    change.versionFrom = "latest";
    change.latestCode = "Bad";
    // The stored detail must not tell whose phone it was. The device name and the UDID are cut
    // out, and with them the word "for", the colon and the brackets, which leaves "ERROR failed
    // -3".
    change.detail = "ERROR: Телефон Ивана failed for 00008110-001A2B3C4D5E6F70 (-3)";
    change.version = " 2.0 ";
    change.size = 1234;
    change.file = true;
    change.use = records::AccountInput{"petr@mail.ru", std::nullopt};
    // The trail is filtered entry by entry, so the unknown event at 6 goes and the one at 5 stays.
    change.loginTrail = std::vector<records::LoginEvent>{{"signed_in", 5}, {"unknown", 6}};
    history_attempt_progress(control, service, id, std::string("com.app1"), change);

    EXPECT_TRUE(control.wake.try_take());
    auto live = read_live(id);
    EXPECT_EQ(live.rev, 2u);
    EXPECT_EQ(live.stage, "login");
    EXPECT_EQ(live.loginTrail, (std::vector<records::LoginEvent>{{"signed_in", 5}}));
    const auto& item = live.items[1];
    EXPECT_EQ(item.status, "downloading");
    ASSERT_EQ(item.steps.size(), 1u);
    EXPECT_EQ(item.steps[0].step, "check");
    // The change gives the step no result of its own, and it is stored as passed although the same
    // change carries an error code.
    EXPECT_TRUE(item.steps[0].ok);
    EXPECT_EQ(item.errorCode, "no_space");
    EXPECT_EQ(item.storefront, "ru");
    EXPECT_EQ(item.versionFrom, "latest");
    EXPECT_FALSE(item.latestCode);
    EXPECT_EQ(item.detail, "ERROR failed -3");
    EXPECT_EQ(item.version, "2.0");
    EXPECT_EQ(item.size, 1234u);
    EXPECT_TRUE(item.fromFile);
    ASSERT_TRUE(item.use);
    EXPECT_EQ(item.use->mask, "p***r@mail.ru");
    ASSERT_TRUE(item.use->fp);
    EXPECT_EQ(item.use->fp, service.account_fingerprint(*normalize_apple_id("petr@mail.ru")));
    EXPECT_EQ(live.items[0], read_live(id).items[0]);
    EXPECT_EQ(live.items[0].status, "pending");

    // Refused values are ignored one by one; rev still rises.
    records::Progress ignored;
    ignored.status = "done";
    ignored.storefront = "rus";
    ignored.stage = "download";
    history_attempt_progress(control, service, id, std::string("com.app1"), ignored);
    auto after = read_live(id);
    EXPECT_EQ(after.rev, 3u);
    EXPECT_EQ(after.items[1].status, "downloading");
    EXPECT_EQ(after.items[1].storefront, "ru");
    EXPECT_EQ(after.stage, "login");
}

TEST_F(JournalLive, progress_of_an_unknown_attempt_changes_nothing)
{
    Uuid id = *Uuid::parse(attempt_id);
    records::Progress change;
    change.status = "installed";
    history_attempt_progress(control, service, id, std::string("com.app0"), change);
    EXPECT_FALSE(control.wake.try_take());
    EXPECT_FALSE(std::filesystem::exists(live_file(id)));
}

TEST_F(JournalLive, the_first_known_stop_stays)
{
    Uuid id = *Uuid::parse(attempt_id);
    ASSERT_TRUE(history_attempt_begin(shell, control, service, begin_input(attempt_id)));
    records::Progress unknown;
    // "paused" is not a known stop code, so stop stays empty. Storing it would shut out the real
    // stop that follows, since the first one stored stays.
    unknown.stop = records::StopInput{"paused", std::nullopt, 2'000};
    history_attempt_progress(control, service, id, std::nullopt, unknown);
    EXPECT_FALSE(read_live(id).stop);

    records::Progress early;
    // The code is known, so the stop counts, but its time of 999 is replaced by the current time
    // and the detail "x" is dropped. The phase is not part of the input; with the one app still
    // pending it comes out as before_download.
    early.stop = records::StopInput{"user_stopped", "x", 999}; // before startedAt
    // Read ahead of the call, to give a lower bound for the time that is taken inside it.
    std::uint64_t before = now_ms();
    history_attempt_progress(control, service, id, std::nullopt, early);
    auto live = read_live(id);
    ASSERT_TRUE(live.stop);
    EXPECT_EQ(live.stop->code, "user_stopped");
    EXPECT_FALSE(live.stop->detail);
    EXPECT_EQ(live.stop->phase, "before_download");
    EXPECT_GE(*live.stop->at, before);

    records::Progress later;
    later.stop = records::StopInput{"crashed", std::nullopt, 1'500};
    history_attempt_progress(control, service, id, std::nullopt, later);
    auto last = read_live(id);
    EXPECT_EQ(last.stop, live.stop);
    // Begin gives 1 and the three progress calls make it 4, although two of them left stop as it
    // was.
    EXPECT_EQ(last.rev, 4u);
}

TEST_F(JournalLive, a_stop_too_far_ahead_is_taken_now_and_one_in_range_as_given)
{
    ASSERT_TRUE(history_attempt_begin(shell, control, service, begin_input(attempt_id)));
    Uuid id = *Uuid::parse(attempt_id);
    records::Progress ahead;
    // Two minutes past the clock is more than is accepted, so the current time is stored. The
    // 1'500 used below lies between startedAt, 1'000, and now, and is kept.
    ahead.stop = records::StopInput{"crashed", std::nullopt, now_ms() + 120'000};
    history_attempt_progress(control, service, id, std::nullopt, ahead);
    EXPECT_LE(*read_live(id).stop->at, now_ms());

    auto second = begin_input("11111111-2222-4333-8444-555555555556");
    ASSERT_TRUE(history_attempt_begin(shell, control, service, second));
    records::Progress fine;
    fine.stop = records::StopInput{"crashed", "usb_lost", 1'500};
    history_attempt_progress(control, service, second.id, std::nullopt, fine);
    EXPECT_EQ(read_live(second.id).stop, (records::Stop{"crashed", "usb_lost", "before_download", 1'500}));
}

TEST(JournalSteps, apply_step_table)
{
    auto names = [](const records::Item& item) {
        std::string out;
        for (const auto& s : item.steps) out += s.step + (s.ok ? "+" : "-") + std::to_string(s.at) + " ";
        return out;
    };
    records::Item item;
    // Repeating a result keeps the time it was first seen, so the second call leaves 1 in place.
    // The opposite result replaces the entry, time included, and does not add a second one for the
    // same step.
    apply_step(item, "permission", true, 1);
    apply_step(item, "permission", true, 2);
    EXPECT_EQ(names(item), "permission+1 ");
    apply_step(item, "permission", false, 3);
    EXPECT_EQ(names(item), "permission-3 ");
    apply_step(item, "check", true, 4);
    apply_step(item, "check", false, 5);
    EXPECT_EQ(names(item), "permission-3 check-5 ");

    records::Item full;
    // A list of eight is full: the new step "install" is dropped and pushes nothing out. Changing
    // s0 still works, because it replaces its own entry, which then moves to the end.
    for (int i = 0; i < 8; ++i) full.steps.push_back({"s" + std::to_string(i), 0, true, false});
    apply_step(full, "install", true, 9);
    EXPECT_EQ(full.steps.size(), 8u);
    EXPECT_EQ(full.steps.back().step, "s7");
    apply_step(full, "s0", false, 9);
    EXPECT_EQ(full.steps.size(), 8u);
    EXPECT_EQ(full.steps.back().step, "s0");
}

TEST(JournalSteps, attempt_stage_table)
{
    auto item = [](std::string status, std::vector<records::Step> steps = {}) {
        records::Item i;
        i.status = std::move(status);
        i.steps = std::move(steps);
        return i;
    };
    struct Case {
        std::vector<records::Item> items;
        const char* stage;
    };
    // An installing item outranks a downloading one. A downloading item stops counting as such
    // once its download step has passed, and the stage falls back to before_download; a failed
    // download step does not have that effect. With two items, one that is still downloading is
    // enough.
    const Case cases[] = {
        {{}, "before_download"},
        {{item("pending")}, "before_download"},
        {{item("downloading")}, "downloading"},
        {{item("downloading", {{"download", 1, true, false}})}, "before_download"},
        {{item("downloading", {{"download", 1, false, false}})}, "downloading"},
        {{item("downloading", {{"file", 1, true, false}}), item("downloading")}, "downloading"},
        {{item("downloading"), item("installing")}, "installing"},
    };
    for (const auto& c : cases) EXPECT_EQ(attempt_stage(c.items), c.stage);
}

TEST(JournalSteps, login_trails_keep_known_events_and_their_ends)
{
    // The unknown event is removed before the length is cut. That leaves 61 retries for 60 places:
    // the first 10 stay (0 to 9), then the last 50 (11 to 60), so the one lost is retry 10.
    // Counting the unknown event first would put retry 8 at index 9.
    std::vector<records::LoginEvent> trail{{"nonsense", 0}};
    for (std::uint64_t i = 0; i < 61; ++i) trail.push_back({"retry", i});
    auto trimmed = trim_login_trail(trail);
    ASSERT_EQ(trimmed.size(), 60u);
    EXPECT_EQ(trimmed[9].at, 9u);
    EXPECT_EQ(trimmed[10].at, 11u);
    EXPECT_EQ(trimmed.back().at, 60u);
}

TEST_F(JournalLive, account_fingerprints_are_the_service_identity_s_keyed_hash)
{
    const std::string hash = *normalize_apple_id("ivan@mail.ru");
    auto fp = service.account_fingerprint(hash);
    ASSERT_TRUE(fp);
    EXPECT_EQ(fp->size(), 32u);
    // A masked address cannot be turned back into a hash, so its fingerprint depends on the hash
    // sent along with it. When that hash is unusable, the account is still made, with no
    // fingerprint.
    const struct {
        std::optional<records::AccountInput> input;
        std::optional<std::string> fp;
        const char* why;
    } cases[] = {
        {records::AccountInput{"Ivan@Mail.ru", std::nullopt}, fp, "the address's own hash"},
        {records::AccountInput{"i***n@mail.ru", hash}, fp, "a masked address with the page's hash"},
        {records::AccountInput{"i***n@mail.ru", "short"}, std::nullopt, "a masked address without a usable hash"},
    };
    for (const auto& c : cases) {
        auto account = make_accounts(service, c.input);
        ASSERT_TRUE(account) << c.why;
        EXPECT_EQ(account->fp, c.fp) << c.why;
    }
    EXPECT_EQ(history_account_fp(service, hash), fp);
    EXPECT_EQ(history_account_fp(service, "not a hash"), std::nullopt);
    service::ServiceClient no_identity{{}, {}};
    EXPECT_EQ(history_account_fp(no_identity, hash), std::nullopt) << "no identity, no fingerprint";
}

TEST(JournalSteps, small_helpers)
{
    EXPECT_EQ(sha256_hex("ABC"), sha256_hex("abc"));
    EXPECT_EQ(sha256_hex("ЁЛКА"), sha256_hex("ёлка")) << "lower-cased beyond ASCII too";
    // The well-known SHA-256 digest of "abc" pins down the algorithm and the lower-case hex form,
    // which the two comparisons above would not notice changing.
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    using List = std::optional<std::vector<std::string>>;
    EXPECT_EQ(filter_store_countries(List({"us", "ru"})), List({"ru", "us"}));
    // A repeated country refuses the whole list, while unknown or upper-case ones, as in the next
    // line, are dropped one by one. The results differ: no list at all against a list that is
    // present and empty.
    EXPECT_EQ(filter_store_countries(List({"ru", "ru", "us"})), std::nullopt);
    EXPECT_EQ(filter_store_countries(List({"de", "RU"})), List(std::vector<std::string>{}));
    EXPECT_EQ(filter_store_countries(std::nullopt), std::nullopt);
    service::ServiceClient no_identity{{}, {}};
    EXPECT_FALSE(make_accounts(no_identity, records::AccountInput{"   ", std::nullopt}));
    // A hash of full length does not make up for text that is neither an address nor a masked one.
    EXPECT_FALSE(make_accounts(no_identity, records::AccountInput{"not an address", std::string(64, 'a')}));
    auto masked = make_accounts(no_identity, records::AccountInput{" a***b@mail.ru ", std::string(64, 'a')});
    ASSERT_TRUE(masked);
    EXPECT_EQ(masked->mask, "a***b@mail.ru");
}

} // namespace
} // namespace quindal::history
