/*
 * Fixes the JSON that stored runs, live attempts and their items become on the way up, and the
 * runs that the service's list entries become on the way back. Builders supply a well-filled
 * starting value, some of it deliberately out of range, and the table tests change one member at a
 * time and look at the result for that key. Each builder returns a fresh value, so no case affects
 * the next. Most payloads are compared as dumped text, which makes key order and the form of
 * numbers count as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/sync.hpp"

namespace quindal::sync {
namespace {

using nlohmann::json;

// The same id serves both directions: run_entry() spells these sixteen bytes in upper case without
// hyphens, and reading it must give this value.
const Uuid RUN_ID = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");

records::Item full_item()
{
    records::Item item;
    item.bundleId = "com.example.app";
    item.name = "Пример";
    item.appStoreId = "123456";
    item.version = "2.1";
    item.status = "installed";
    item.reason = "sent to  ab@x.ru\tnow";
    // The account and the icon below have no key in the expected entries; they stay on this
    // computer.
    item.account = "ab***c@mail.ru";
    item.fromFile = true;
    item.icon = std::string(64, 'a');
    item.from = "stub";
    item.size = 4096;
    item.sha256 = std::string(64, 'f');
    // The two accounts differ only in the length of the second member: 32 characters go up as
    // "fp", while the 31 in `use` become null and its mask is still sent.
    item.buy = records::Account{"ab***c@mail.ru", std::string(32, 'd')};
    item.use = records::Account{"ab***c@mail.ru", std::string(31, 'd')};
    item.errorCode = "not_confirmed";
    // "login" is not among the steps that go up, so two of these three remain, those at 10 and 12.
    // "stopped" appears only on the one where it is true.
    item.steps = {{"check", 10, true, false}, {"login", 11, true, false}, {"install", 12, false, true}};
    item.store = false;
    // Of these countries "de" is filtered out, which leaves ["ru","us"] in the original order.
    item.storeIn = std::vector<std::string>{"ru", "de", "us"};
    item.storefront = "ru";
    item.versionFrom = "latest";
    item.latestCode = "too_new";
    item.detail = "see me@host please";
    return item;
}

records::Run stored_run()
{
    records::Run run;
    run.id = RUN_ID;
    run.startedAt = 1'700'000'000'000;
    run.finishedAt = 1'700'000'060'000;
    run.outcome = "stopped";
    // The model goes into the target, but the label there comes from deviceLabel; the second and
    // third values here are not sent.
    run.device = {"iPhone15,2", "Телефон", "17.1"};
    run.placeholders = 3;
    run.items = {full_item()};
    run.kind = "run";
    run.reason = "x@y";
    // The capital letter makes this no code word, so the key goes up as null rather than being
    // left out.
    run.reasonCode = "Bad";
    run.deviceLabel = "iPhone 14 Pro";
    run.source = records::DeviceRef{"iPhone12,1", "iPhone 11"};
    run.appVersion = "0.14.43";
    // A revision of 0 goes up as 1, while a larger one such as 7 is sent unchanged.
    run.rev = 0;
    // The unknown second event is dropped from the trail and the first is kept with its time.
    run.loginTrail = {{"retry", 5}, {"bogus", 6}};
    // The stop's members are code, detail, phase and time. The two empty ones are left out of the
    // entry instead of being sent as null.
    run.stop = records::Stop{"app_closed", std::nullopt, std::nullopt, 99};
    return run;
}

TEST(SyncMessages, a_stored_attempt_goes_up_with_its_keys_in_byte_order_and_every_check_applied)
{
    // The json type keeps object keys sorted by their bytes, so the layout of this literal does
    // not matter. Comparing dumps is stricter than ==, which would take 1 and 1.0 for equal.
    const json expected = json::parse(R"({
      "app_version":"0.14.43","finished_at":1700000060000,"id":"0f8fad5b-d9cb-469f-a165-70867728950e",
      "items":[{"app_store_id":"123456","bundle_id":"com.example.app",
                "buy":{"fp":"dddddddddddddddddddddddddddddddd","mask":"ab***c@mail.ru"},
                "detail":"see Apple ID please","error_code":"not_confirmed","file":true,"from":"stub",
                "latest_code":"too_new","name":"Пример","reason":"sent to  Apple ID",
                "sha256":"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff","size":4096,
                "status":"installed",
                "steps":[{"at":10,"ok":true,"step":"check"},{"at":12,"ok":false,"step":"install","stopped":true}],
                "store":false,"store_in":["ru","us"],"storefront":"ru",
                "use":{"fp":null,"mask":"ab***c@mail.ru"},"version":"2.1","version_from":"latest"}],
      "kind":"run","login_trail":[{"at":5,"e":"retry"}],"outcome":"stopped","placeholders":3,
      "reason":"Apple ID","reason_code":null,"rev":1,"source":{"label":"iPhone 11","model":"iPhone12,1"},
      "stage":null,"started_at":1700000000000,"stop":{"at":99,"code":"app_closed"},
      "target":{"label":"iPhone 14 Pro","model":"iPhone15,2"}})");
    EXPECT_EQ(attempt_payload(stored_run()).dump(), expected.dump());
    // The same entries the next time: a re-sent batch is byte-identical.
    EXPECT_EQ(attempt_payload(stored_run()).dump(), attempt_payload(stored_run()).dump());
}

TEST(SyncMessages, a_run_without_kind_and_a_live_attempt_have_their_own_entries)
{
    records::Run run = stored_run();
    // Without a kind a run takes the smaller form: a flat device_model instead of a target,
    // from_file instead of file, and no steps, accounts or detail, though the item has them.
    run.kind.reset();
    EXPECT_EQ(run_payload(run).dump(),
              json::parse(R"({"device_model":"iPhone15,2","finished_at":1700000060000,
                "id":"0f8fad5b-d9cb-469f-a165-70867728950e",
                "items":[{"app_store_id":"123456","bundle_id":"com.example.app","from_file":true,"name":"Пример",
                          "reason":"sent to  Apple ID","status":"installed","version":"2.1"}],
                "outcome":"stopped","placeholders":3,"started_at":1700000000000})")
                  .dump());

    records::Live live;
    live.id = RUN_ID;
    live.startedAt = 5;
    live.rev = 4;
    // Seventy letters go in and sixty are expected below: the label is cut, not refused.
    live.target = {"iPhone15,2", std::string(70, 'L')};
    live.items = {full_item()};
    json entry = live_attempt_payload(live);
    // The live attempt is given no version in this test, so the value comes from outside it, and
    // this expectation has to follow when that value changes.
    EXPECT_EQ(entry["app_version"], "0.14.43");
    EXPECT_EQ(entry["rev"], 4);
    EXPECT_EQ(entry["kind"], "run");
    EXPECT_TRUE(entry["source"].is_null());
    EXPECT_EQ(entry["target"]["label"], std::string(60, 'L'));
    EXPECT_FALSE(entry["items"][0].contains("detail"));
    // The full list of keys also shows what a live entry must not have: no finished_at, outcome or
    // stop, since the attempt is still going on.
    std::vector<std::string> keys;
    for (const auto& [key, value] : entry.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"app_version", "id", "items", "kind", "placeholders", "rev", "source",
                                              "started_at", "target"}));
}

TEST(SyncMessages, attempt_values_follow_their_rules)
{
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        void (*change)(records::Run&);
        const char* key;
        const char* sent; // JSON
    };
    // Two distinctions are easy to lose here. A stop is sent whole or not at all, so one bad
    // detail or phase turns it into null. An empty trail gives null, while a trail whose events
    // are all unknown gives an empty list. For a blocked attempt, a stage other than "login", or
    // none, becomes "device".
    const Case cases[] = {
        {"blocked at login", [](records::Run& r) { r.kind = "blocked"; r.stage = "login"; }, "stage", R"("login")"},
        {"blocked elsewhere", [](records::Run& r) { r.kind = "blocked"; r.stage = "apps"; }, "stage", R"("device")"},
        {"blocked without stage", [](records::Run& r) { r.kind = "blocked"; r.stage.reset(); }, "stage", R"("device")"},
        {"kind other than blocked", [](records::Run& r) { r.kind = "odd"; }, "kind", R"("run")"},
        {"rev 7", [](records::Run& r) { r.rev = 7; }, "rev", "7"},
        {"a code-word reason", [](records::Run& r) { r.reasonCode = "no_network"; }, "reason_code", R"("no_network")"},
        {"a one-letter stop detail", [](records::Run& r) { r.stop = records::Stop{"crashed", "x", std::nullopt, 1}; },
         "stop", "null"},
        {"an unknown stop phase", [](records::Run& r) { r.stop = records::Stop{"crashed", std::nullopt, "flying", 1}; },
         "stop", "null"},
        {"a whole stop", [](records::Run& r) { r.stop = records::Stop{"queue_halted", "network", "downloading", 2}; },
         "stop", R"({"at":2,"code":"queue_halted","detail":"network","phase":"downloading"})"},
        {"an empty trail", [](records::Run& r) { r.loginTrail.clear(); }, "login_trail", "null"},
        {"a trail of unknown events", [](records::Run& r) { r.loginTrail = {{"bogus", 1}}; }, "login_trail", "[]"},
        {"no source, no label", [](records::Run& r) { r.source.reset(); r.deviceLabel.reset(); }, "target",
         R"({"label":"","model":"iPhone15,2"})"},
        {"no app version", [](records::Run& r) { r.appVersion.reset(); }, "app_version", "null"},
    };
    for (const auto& c : cases) {
        records::Run run = stored_run();
        c.change(run);
        EXPECT_EQ(attempt_payload(run)[c.key].dump(), json::parse(c.sent).dump()) << c.what;
    }
    records::Run long_trail = stored_run();
    long_trail.loginTrail.clear();
    // Of 70 events 60 go up: the first 10 and the last 50. The gap falls between indexes 9 and 10,
    // where the time jumps from 9 to 20, so events 10 to 19 are dropped.
    for (std::uint64_t i = 0; i < 70; ++i) long_trail.loginTrail.push_back({"retry", i});
    json trail = attempt_payload(long_trail)["login_trail"];
    ASSERT_EQ(trail.size(), 60u);
    EXPECT_EQ(trail[9]["at"], 9);
    EXPECT_EQ(trail[10]["at"], 20);
    EXPECT_EQ(trail[59]["at"], 69);
}

TEST(SyncMessages, item_values_follow_their_rules)
{
    struct Case {
        const char* what;
        void (*change)(records::Item&);
        const char* key;
        // The difference between null and a missing key is part of the format: a bad sha256 or
        // error code is sent as null, while a bad storefront, version_from or latest_code leaves
        // its key out.
        const char* sent; // JSON, or nullptr for a key left out
    };
    // Each value breaks one rule only: "A" with 63 more letters has the right length of 64 and
    // fails by its case alone. A bad mask removes the whole account, whereas a bad fp only becomes
    // null. A storeIn with no accepted country is sent as [], and an unset one is left out.
    const Case cases[] = {
        {"another from", [](records::Item& i) { i.from = "usb"; }, "from", R"("src")"},
        {"no from", [](records::Item& i) { i.from.reset(); }, "from", R"("src")"},
        {"sha256 with an upper-case letter", [](records::Item& i) { i.sha256 = "A" + std::string(63, 'a'); }, "sha256", "null"},
        {"storefront in upper case", [](records::Item& i) { i.storefront = "RU"; }, "storefront", nullptr},
        {"storefront of three letters", [](records::Item& i) { i.storefront = "rus"; }, "storefront", nullptr},
        {"versionFrom in another case", [](records::Item& i) { i.versionFrom = "Latest"; }, "version_from", nullptr},
        {"only other countries", [](records::Item& i) { i.storeIn = std::vector<std::string>{"de"}; }, "store_in", "[]"},
        {"no storeIn", [](records::Item& i) { i.storeIn.reset(); }, "store_in", nullptr},
        {"no store", [](records::Item& i) { i.store.reset(); }, "store", nullptr},
        {"an error code that is no code word", [](records::Item& i) { i.errorCode = "Bad code"; }, "error_code", "null"},
        {"a latest code that is no code word", [](records::Item& i) { i.latestCode = "x"; }, "latest_code", nullptr},
        {"upper case after @", [](records::Item& i) { i.buy->mask = "ab***c@Mail.ru"; }, "buy", nullptr},
        {"nothing after @", [](records::Item& i) { i.buy->mask = "ab***c@"; }, "buy", nullptr},
        {"no @", [](records::Item& i) { i.buy->mask = "ab***c"; }, "buy", nullptr},
        {"white space before @", [](records::Item& i) { i.buy->mask = "a\u00a0***c@mail.ru"; }, "buy", nullptr},
        {"fp of 33 bytes", [](records::Item& i) { i.buy->fp = std::string(33, 'd'); }, "buy",
         R"({"fp":null,"mask":"ab***c@mail.ru"})"},
        {"no detail", [](records::Item& i) { i.detail.reset(); }, "detail", nullptr},
        {"a long detail", [](records::Item& i) { i.detail = std::string(300, 'a') + std::string(300, 'b'); }, "detail",
         nullptr},
    };
    for (const auto& c : cases) {
        // The changes reach through `buy` without a check, which works because full_item() always
        // fills it.
        records::Item item = full_item();
        c.change(item);
        json entry = item_detail_payload(item);
        // This case is picked out by its name before nullptr is read as a key left out, so the
        // name here and in the table must stay the same. The detail is cut to 500 characters: all
        // 300 of the first letter and 200 of the second.
        if (std::string(c.what) == "a long detail") {
            EXPECT_EQ(entry["detail"], std::string(300, 'a') + std::string(200, 'b')) << c.what;
        } else if (c.sent == nullptr) {
            EXPECT_FALSE(entry.contains(c.key)) << c.what;
        } else {
            EXPECT_EQ(entry[c.key].dump(), json::parse(c.sent).dump()) << c.what;
        }
        EXPECT_EQ(entry["bundle_id"], "com.example.app") << c.what << ": the rest of the item is sent";
    }
}

TEST(SyncMessages, only_known_steps_go_up_and_at_most_eight_of_them)
{
    std::vector<records::Step> ten;
    for (std::uint64_t i = 0; i < 10; ++i) ten.push_back({"download", i, true, false});
    EXPECT_EQ(keep_known_steps(ten).size(), 8u);
    EXPECT_FALSE(keep_known_steps(ten)[0].contains("stopped"));
    // An unknown step in front shows that filtering comes before the limit. The first eight of the
    // nine known steps remain, with times 1 to 8; cutting to eight first would leave only seven.
    std::vector<records::Step> other_first = {{"login", 0, true, false}};
    for (std::uint64_t i = 1; i <= 9; ++i) other_first.push_back({"verify", i, true, false});
    json kept = keep_known_steps(other_first);
    ASSERT_EQ(kept.size(), 8u);
    EXPECT_EQ(kept[0]["at"], 1);
    EXPECT_EQ(kept[7]["at"], 8);
    // The journal's stage names include "permission".
    EXPECT_EQ(keep_known_steps({{"permission", 1, false, false}}).size(), 1u);
}

TEST(SyncMessages, email_words_become_apple_id_and_the_spacing_stays)
{
    // A word is whatever stands between spaces, and an @ anywhere in it, even alone at its start
    // or end, replaces the whole word. The spaces themselves are kept, doubled, leading and
    // trailing ones too. A tab does not end a word, so "tab" vanishes together with "joined@x".
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"no address here", "no address here"},
        {"a  @b  c", "a  Apple ID  c"},
        {"mid@dle end@ @start", "Apple ID Apple ID Apple ID"},
        {" lead@x ", " Apple ID "},
        {"tab\tjoined@x next", "Apple ID next"},
    };
    for (const auto& [text, masked] : cases) EXPECT_EQ(mask_email_words(text), masked) << text;
}

// ---- the list readers -----------------------------------------------------------------------

json run_entry()
{
    // The id in another spelling and the unknown member "extra" are there to be accepted: neither
    // may cost the entry.
    return json::parse(R"({"id":"0F8FAD5BD9CB469FA16570867728950E","started_at":100,"finished_at":200,
      "outcome":"ok","device_model":"iPhone15,2","placeholders":2,
      "items":[{"bundle_id":"com.a","name":"A","status":"installed","version":"1","from_file":true,"extra":1}]})");
}

json attempt_entry()
{
    // Each item carries its own irregularity: a number among the countries in the first, a step
    // without "ok" and a text in place of the country list in the second, and an account without a
    // mask in the third. None of them may drop the attempt.
    return json::parse(R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","started_at":100,"finished_at":200,
      "outcome":"stopped","target_model":"iPhone15,2","placeholders":1,"kind":"blocked","stage":"login",
      "reason_code":"apple_login","reason":"Нет входа",
      "stop":{"code":"queue_halted","detail":"apple_login","phase":null,"at":150},
      "items":[{"bundle_id":"com.a","name":"A","status":"failed","buy":{"mask":"zz***y@b.ru"},
                "steps":[{"step":"check","at":120,"ok":false}],"store_in":["ru",5,"us"],"file":true},
               {"bundle_id":"com.b","name":"B","status":"skipped","buy":{"mask":"zz***y@b.ru"},
                "steps":[{"step":"check","at":120}],"store_in":"ru"},
               {"bundle_id":"com.c","name":"C","status":"skipped","buy":{"nomask":1}}]})");
}

TEST(SyncRestoreReaders, entries_become_restored_runs)
{
    auto run = restore_run(run_entry());
    ASSERT_TRUE(run);
    records::Run expected;
    expected.id = RUN_ID;
    expected.startedAt = 100;
    expected.finishedAt = 200;
    expected.outcome = "ok";
    expected.device.model = "iPhone15,2";
    expected.placeholders = 2;
    records::Item item;
    item.bundleId = "com.a";
    item.name = "A";
    item.status = "installed";
    item.version = "1";
    item.fromFile = true;
    expected.items = {item};
    // Set by the reader, not by the entry: it marks the run as one that came back from the
    // service.
    expected.restored = true;
    // Comparing the serialised text covers the fields that must have stayed empty as well as those
    // that were filled.
    EXPECT_EQ(run->serialize_file(), expected.serialize_file());

    auto attempt = restore_attempt(attempt_entry());
    ASSERT_TRUE(attempt);
    EXPECT_TRUE(attempt->restored);
    EXPECT_EQ(attempt->kind, "blocked");
    EXPECT_EQ(attempt->stage, "login");
    EXPECT_EQ(attempt->reasonCode, "apple_login");
    EXPECT_EQ(attempt->device.model, "iPhone15,2");
    EXPECT_EQ(attempt->stop, (records::Stop{"queue_halted", "apple_login", std::nullopt, 150}));
    // Two items name the same mask, and it is listed once.
    EXPECT_EQ(attempt->accounts, std::vector<std::string>{"zz***y@b.ru"});
    ASSERT_EQ(attempt->items.size(), 3u);
    // A bad country is skipped and its neighbours are kept, unlike the steps, where one bad
    // element empties the whole list.
    EXPECT_EQ(attempt->items[0].storeIn, (std::vector<std::string>{"ru", "us"}));
    EXPECT_EQ(attempt->items[0].steps, (std::vector<records::Step>{{"check", 120, false, false}}));
    EXPECT_TRUE(attempt->items[0].fromFile);
    EXPECT_TRUE(attempt->items[1].steps.empty()) << "a step without ok empties the steps";
    EXPECT_FALSE(attempt->items[1].storeIn) << "a store_in that is a text";
    EXPECT_FALSE(attempt->items[2].account);
}

TEST(SyncRestoreReaders, bad_members_drop_the_entry_or_take_their_default)
{
    struct Case {
        const char* what;
        bool attempt;
        // The name also selects, further down, which default is checked for an entry that is kept.
        const char* member; // replaced, or removed when `value` is nullptr
        const char* value;
        bool kept;
    };
    // Plain runs and attempts differ in strictness: placeholders of -1 or "3" drop a run but
    // become 0 in an attempt. 4294967296 is one more than 32 bits can hold. 1.7e12 is a whole
    // number, yet JSON parses it as floating point, and that is refused. A finish at 50 lies
    // before the start at 100. A bad stop costs only the stop, not the attempt.
    const Case cases[] = {
        {"empty items", false, "items", "[]", false},
        {"an item without status", false, "items", R"([{"bundle_id":"com.a","name":"A"}])", false},
        {"placeholders -1", false, "placeholders", "-1", false},
        {"placeholders 2^32", false, "placeholders", "4294967296", false},
        {"placeholders as text", false, "placeholders", R"("3")", false},
        {"placeholders -1 in an attempt", true, "placeholders", "-1", true},
        {"placeholders as text in an attempt", true, "placeholders", R"("3")", true},
        {"started_at 1.7e12", false, "started_at", "1.7e12", false},
        {"finished before it started", false, "finished_at", "50", false},
        {"an id that is no UUID", false, "id", R"("run-1")", false},
        {"no device_model", false, "device_model", nullptr, true},
        {"no outcome", true, "outcome", nullptr, false},
        {"an upper-case stop detail", true, "stop", R"({"code":"crashed","detail":"Bad"})", true},
        {"a stop that is a text", true, "stop", R"("crashed")", true},
    };
    for (const auto& c : cases) {
        json entry = c.attempt ? attempt_entry() : run_entry();
        // A nullptr takes the member away altogether, which is a different case from setting it to
        // JSON null.
        if (c.value == nullptr) entry.erase(c.member);
        else entry[c.member] = json::parse(c.value);
        auto run = c.attempt ? restore_attempt(entry) : restore_run(entry);
        EXPECT_EQ(run.has_value(), c.kept) << c.what;
        // A dropped entry has no members to look at; whether the drop was right has been checked
        // just above.
        if (!run) continue;
        // The copy into a string makes the comparisons below go by content; two const char
        // pointers would be compared by address.
        const std::string changed = c.member;
        if (changed == "placeholders") {
            EXPECT_EQ(run->placeholders, 0u) << c.what;
        } else if (changed == "device_model") {
            EXPECT_EQ(run->device.model, "") << c.what;
        } else if (changed == "stop") {
            EXPECT_FALSE(run->stop) << c.what;
        }
    }
}

} // namespace
} // namespace quindal::sync
