/*
 * Checks how the journal's records are read from JSON and written back: items, runs, live
 * attempts, sync state and the small records inside them. Most tests are tables, either of an
 * input with the exact text it must become, or of documents that must be refused. The sample texts
 * build on each other, item texts going into runs and live attempts, so changing one changes the
 * expectations of several tests. The run tables go through four readers, which must agree on what
 * is accepted.
 */
#include <gtest/gtest.h>

#include "records/journal.hpp"
#include "records/journal_line.hpp"
#include "records_tables.hpp"

namespace quindal::records {
namespace {

using test::compact;
using test::read_document;

// These strings are initialised in the order they are defined, so a text must stand below the ones
// it is joined from.
const std::string hex64a(64, 'a');
// Also 64 characters, but different from hex64a: 32 zeros, then 32 times f. In full_item the icon
// holds one and sha256 the other, so a mix-up of the two fields changes the text.
const std::string hex64b = std::string(32, '0') + std::string(32, 'f');

// Reading this text must give the one below it. The six absent keys come back in two ways: version
// as an empty text and fromFile as false, the other four as null.
const std::string minimal_item_in = R"({"bundleId":"com.a","name":"A","status":"installed"})";
const std::string minimal_item_out = R"({"bundleId":"com.a","name":"A","appStoreId":null,"version":"",)"
                                     R"("status":"installed","reason":null,"account":null,"fromFile":false,"icon":null})";
// Every field of an item, as the journal writes it.
const std::string full_item =
    R"({"bundleId":"ru.bank.app","name":"Банк \"Ёлка\"","appStoreId":"492224193","version":"15.2.0",)"
    R"("status":"failed","reason":"Не удалось установить.","account":"i***@mail.ru","fromFile":true,)"
    R"("icon":")" + hex64a + R"(","from":"src","size":312456789,"sha256":")" + hex64b + R"(",)"
    R"("buy":{"mask":"i***@mail.ru","fp":"fp-1"},"use":{"mask":"o***@ya.ru"},"errorCode":"install_failed",)"
    R"("steps":[{"step":"download","at":1700000001000,"ok":true},{"step":"install","at":1700000002000,"ok":false,"stopped":true}],)"
    R"("store":false,"storeIn":[],"storefront":"ru","versionFrom":"phone","latestCode":"version_unavailable",)"
    R"("detail":"line\nbreak"})";

TEST(JournalItemRecord, writes_golden_texts_and_reads_them_back)
{
    // Each row holds the input, the text expected after reading and writing it, and the reason for
    // the case. Rows that expect minimal_item_out from different inputs show that null, zero and
    // unknown keys leave no trace.
    test::expect_rewrites<Item>({
        {minimal_item_in, minimal_item_out, "only the required keys: the first nine fields always, nothing else"},
        {R"({"status":"installed","appStoreId":null,"buy":null,"store":null,"storeIn":null,"name":"A",)"
         R"("bundleId":"com.a","reason":null,"steps":[],"size":0})",
         minimal_item_out, "null options read as absent; size 0 and empty steps are left out"},
        {R"({"bundleId":"com.a","name":"A","status":"installed","extra":{"deep":[1,{"x":null}]},"more":[]})",
         minimal_item_out, "unknown keys are skipped and gone when written"},
        {full_item, full_item, "every field present, in declaration order; store false and storeIn [] are values"},
        {R"({"bundleId":"com.a","name":"A","status":"s","store":true,"storeIn":["ru","us"]})",
         R"({"bundleId":"com.a","name":"A","appStoreId":null,"version":"","status":"s","reason":null,)"
         R"("account":null,"fromFile":false,"icon":null,"store":true,"storeIn":["ru","us"]})",
         "optional fields after icon appear only when present"},
    });

    // This item is filled in memory and never parsed, so it checks the defaults of the type
    // itself: they must write the same nine fields that a sparse document gives.
    Item item;
    item.bundleId = "b";
    item.name = "n";
    item.status = "pending";
    EXPECT_EQ(item.serialize(), R"({"bundleId":"b","name":"n","appStoreId":null,"version":"","status":"pending",)"
                                R"("reason":null,"account":null,"fromFile":false,"icon":null})");
}

// Null is accepted by optional fields alone. A field with a default, such as version, steps or
// fromFile, may be absent but not null. Whole numbers must also be written as such, so 2.0 and 1e3
// are refused although their values are whole.
TEST(JournalItemRecord, refuses_faults_in_the_item_and_in_its_steps_and_accounts)
{
    // The extra text goes in before the closing brace and so has to begin with a comma. The base
    // already holds a status, so adding another one makes a repeated key.
    const auto item = [](const std::string& extra) {
        return R"({"bundleId":"com.a","name":"A","status":"installed")" + extra + "}";
    };
    // The limit for size and at is the u64 range: 18446744073709551616 is 2^64, one more than the
    // largest value. In the last row item("") is a valid item, so the list around it is the sole
    // fault.
    test::expect_refused_documents<Item>({
        {R"({"name":"A","status":"s"})", "bundleId missing"},
        {R"({"bundleId":"b","status":"s"})", "name missing"},
        {R"({"bundleId":"b","name":"A"})", "status missing"},
        {item(R"(,"version":null)"), "version null although it has a default"},
        {item(R"(,"steps":null)"), "steps null"},
        {item(R"(,"fromFile":null)"), "fromFile null"},
        {item(R"(,"fromFile":"true")"), "fromFile as a text"},
        {item(R"(,"size":-1)"), "size negative"},
        {item(R"(,"size":1.5)"), "size with a fraction"},
        {item(R"(,"size":2.0)"), "size whole but written with a fraction"},
        {item(R"(,"size":1e3)"), "size with an exponent"},
        {item(R"(,"size":18446744073709551616)"), "size above the u64 range"},
        {item(R"(,"status":"failed")"), "status given twice"},
        {item(R"(,"store":"true")"), "store as a text"},
        {item(R"(,"storeIn":["ru",1])"), "a storefront that is not a text"},
        {item(R"(,"storeIn":"ru")"), "storeIn not a list"},
        {item(R"(,"buy":{})"), "an account without mask"},
        {item(R"(,"use":"x***@y.z")"), "an account that is not an object"},
        {item(R"(,"buy":{"mask":"m","fp":1})"), "an account whose fp is a number"},
        {item(R"(,"steps":[{"step":"install","at":1}])"), "a step without ok"},
        {item(R"(,"steps":[{"step":"install","at":1,"ok":true,"stopped":null}])"), "a step whose stopped is null"},
        {item(R"(,"steps":[{"step":"install","at":"1","ok":true}])"), "a step whose at is a text"},
        {item(R"(,"steps":[{"step":"a","at":18446744073709551616,"ok":true}])"), "a step at beyond the u64 range"},
        {item(R"(,"steps":[{"step":"a","at":1,"ok":true,"ok":true}])"), "a key given twice inside a step"},
        {"[" + item("") + "]", "a list instead of the object"},
    });
}

TEST(JournalItemRecord, steps_and_accounts_keep_their_own_forms)
{
    // The flag stopped is written when true and left out when false, unlike ok, which is written
    // either way. The first row also takes at to 18446744073709551615, the top of the u64 range,
    // which a reader going through a signed or floating type would not keep.
    test::expect_rewrites<Step>({
        {R"({"ok":true,"at":18446744073709551615,"step":"check"})",
         R"({"step":"check","at":18446744073709551615,"ok":true})", "the largest at; stopped false is left out"},
        {R"({"step":"install","at":5,"ok":false,"stopped":true})",
         R"({"step":"install","at":5,"ok":false,"stopped":true})", "stopped true is written"},
        {R"({"step":"x","at":0,"ok":true,"stopped":false})", R"({"step":"x","at":0,"ok":true})",
         "an explicit stopped false is left out again"},
    });
    // An account without fp has no fp key at all when written, while an item writes null for its
    // own absent account.
    test::expect_rewrites<Account>({
        {R"({"mask":"i***@mail.ru"})", R"({"mask":"i***@mail.ru"})", "only the mask; fp is left out"},
        {R"({"fp":null,"mask":"m"})", R"({"mask":"m"})", "fp null reads as absent"},
        {R"({"mask":"m","fp":"f"})", R"({"mask":"m","fp":"f"})", "both"},
    });

    // Steps from a value the parser already settled: the last of a repeated key counts.
    auto parsed = json::parse(R"({"step":"download","at":1,"ok":false,"ok":true})", json::Duplicates::KeepLast);
    ASSERT_TRUE(parsed.has_value());
    // The repeated ok is already settled in the parsed value, false then true leaving true, so
    // from_value has no repetition left to see. Read straight from text, a step that repeats ok is
    // refused, as the table of item faults shows.
    auto step = Step::from_value(*parsed);
    ASSERT_TRUE(step.has_value()) << step.error().text();
    EXPECT_EQ(*step, (Step{"download", 1, true, false}));
    EXPECT_EQ(step->serialize(), R"({"step":"download","at":1,"ok":true})");
    // Required keys are checked on this path too: without ok there is no step.
    EXPECT_FALSE(Step::from_value(json::Json::parse(R"({"step":"download","at":1})")).has_value());
}

// Two habits meet here. Device and DeviceRef write their absent texts as empty ones, while Stop
// leaves out what is absent, so a Stop with only a code becomes an object with a single key.
TEST(JournalSmallRecords, write_golden_texts_and_read_them_back)
{
    test::expect_rewrites<Device>({
        {R"({"model":"iPhone15,2"})", R"({"model":"iPhone15,2","name":"","ios":""})", "only model"},
        {R"({"ios":"17.4","name":"Телефон Ани","model":"iPhone15,2","x":1})",
         R"({"model":"iPhone15,2","name":"Телефон Ани","ios":"17.4"})", "any key order, unknown key dropped"},
    });
    test::expect_rewrites<DeviceRef>({
        {R"({"model":"iPhone12,1"})", R"({"model":"iPhone12,1","label":""})", "only model"},
        {R"({"label":"iPhone 11","model":"iPhone12,1"})", R"({"model":"iPhone12,1","label":"iPhone 11"})", "both"},
    });
    test::expect_rewrites<Stop>({
        {R"({"code":"crashed"})", R"({"code":"crashed"})", "only code"},
        {R"({"code":"crashed","detail":null,"phase":null,"at":null})", R"({"code":"crashed"})",
         "null options read as absent and are left out"},
        {R"({"at":1700000000000,"phase":"installing","detail":"device_lost","code":"user_stopped"})",
         R"({"code":"user_stopped","detail":"device_lost","phase":"installing","at":1700000000000})", "every field"},
    });
    test::expect_rewrites<LoginEvent>({
        {R"({"at":7,"e":"signed_in","extra":{"a":1}})", R"({"e":"signed_in","at":7})", "extra key dropped"},
        {R"({"e":"not_a_known_event","at":0})", R"({"e":"not_a_known_event","at":0})",
         "any name is read; only the journal drops unknown ones"},
    });

    // Filled by position: code, detail, phase, at. The missing detail must disappear from the
    // value form and from the text alike.
    Stop stop{"app_closed", std::nullopt, "downloading", 12};
    // The value form has to keep the declared order as well. Sorted by name, at would come before
    // code and the two texts would differ.
    EXPECT_EQ(json::dump(stop.to_value()), R"({"code":"app_closed","phase":"downloading","at":12})");
    EXPECT_EQ(stop.serialize(), R"({"code":"app_closed","phase":"downloading","at":12})");
    // A round trip through the value must bring the absent detail back as absent, not as an empty
    // text, or the comparison fails.
    auto back = Stop::from_value(stop.to_value());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, stop);
    LoginEvent event{"code_sent", 99};
    EXPECT_EQ(json::dump(event.to_value()), R"({"e":"code_sent","at":99})");
    EXPECT_EQ(event.serialize(), R"({"e":"code_sent","at":99})");
    EXPECT_EQ((Account{"m", std::nullopt}).serialize(), R"({"mask":"m"})");
    EXPECT_EQ((Device{"m", "n", "i"}).serialize(), R"({"model":"m","name":"n","ios":"i"})");
    EXPECT_EQ((DeviceRef{"m", "l"}).serialize(), R"({"model":"m","label":"l"})");
}

// Shows where null is refused: name and label have defaults but are not optional, while the
// detail, phase and at of a Stop take null in the test above. A missing required key or a value of
// another type is refused in each of the four records.
TEST(JournalSmallRecords, refuse_what_their_fields_do_not_take)
{
    test::expect_refused_documents<Device>({
        {R"({"name":"n"})", "model missing"},
        {R"({"model":"m","name":null})", "name null although it has a default"},
        {R"({"model":"m","ios":17})", "ios as a number"},
    });
    test::expect_refused_documents<DeviceRef>({
        {R"({"label":"l"})", "model missing"},
        {R"({"model":"m","label":null})", "label null although it has a default"},
    });
    test::expect_refused_documents<Stop>({
        {R"({"phase":"installing"})", "code missing"},
        {R"({"code":"c","at":-1})", "at negative"},
        {R"({"code":"c","at":1.5})", "at with a fraction"},
        {R"({"code":"c","detail":3})", "detail as a number"},
    });
    test::expect_refused_documents<LoginEvent>({
        {R"({"e":"retry"})", "at missing"},
        {R"({"e":"retry","at":1.5})", "at with a fraction"},
        {R"({"e":"retry","at":"1"})", "at as a text"},
        {R"({"at":1})", "e missing"},
        {R"({"e":null,"at":1})", "e null"},
    });
}

// The same 32 hexadecimal digits in two forms. Reading accepts both; writing gives the hyphenated
// lower-case one.
const std::string computer_upper = "0E8A4C2F1B3D4F5A8B6C7D8E9F0A1B2C";
const std::string computer_text = "0e8a4c2f-1b3d-4f5a-8b6c-7d8e9f0a1b2c";

TEST(JournalSyncState, writes_golden_texts_and_reads_them_back)
{
    // Both entries name the same computer and differ by origin. Sorted by origin the second would
    // come first, because a colon sorts before the letter s, so this text also shows that the
    // entries are not sorted.
    const std::string real = R"({"servers":[{"origin":"https://api.example.ru","computer":")" + computer_text +
                             R"(","sent":48213,"restored":true,"head":")" + hex64a +
                             R"("},{"origin":"http://127.0.0.1:8080","computer":")" + computer_text +
                             R"(","sent":0,"restored":false,"head":""}]})";
    // A missing servers key reads as an empty list, whereas servers set to null is refused in the
    // next test. The same goes for head, which may be absent but not null.
    test::expect_rewrites<SyncState>({
        {"{}", R"({"servers":[]})", "an empty object is an empty state"},
        {R"({"servers":[{"computer":")" + computer_upper + R"(","origin":"o","restored":false,"sent":0}]})",
         R"({"servers":[{"origin":"o","computer":")" + computer_text + R"(","sent":0,"restored":false,"head":""}]})",
         "computer in upper-case digits without hyphens is written hyphenated lower case; head defaults to empty"},
        {R"({"servers":[{"origin":"o","computer":"urn:UUID:)" + computer_text +
             R"(","sent":1,"restored":true,"head":"h"}]})",
         R"({"servers":[{"origin":"o","computer":")" + computer_text + R"(","sent":1,"restored":true,"head":"h"}]})",
         "the URN form with its prefix in any case"},
        {real, real, "the real shape of sync.json: entries keep their order"},
    });
    auto state = SyncState::deserialize(real);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->serialize(), real);
    // An entry written alone gives the same text as inside the state. The index is safe to use
    // only because real holds two servers.
    EXPECT_EQ(state->servers[0].serialize(), R"({"origin":"https://api.example.ru","computer":")" + computer_text +
                                                 R"(","sent":48213,"restored":true,"head":")" + hex64a + R"("})");
}

// Bad entries are not skipped: one fault in a single server makes the read of the whole state
// fail, so a caller never gets a shortened list of servers.
TEST(JournalSyncState, refuses_the_whole_state_for_one_bad_entry)
{
    const auto entry = [](const std::string& fields) { return R"({"servers":[)" + fields + "]}"; };
    // A valid computer field without a comma on either side, so that a row can place it first or
    // in the middle of an entry.
    const std::string c = R"("computer":")" + computer_text + R"(")";
    // Cutting the first character from the 36 of computer_text leaves 35, which are still
    // hexadecimal digits and hyphens, so it is the form that fails. An empty object is accepted
    // above, so in the last row the three bytes of the mark are the fault.
    test::expect_refused_documents<SyncState>({
        {R"({"servers":null})", "servers null"},
        {entry(R"({"origin":"o",)" + c + R"(,"sent":0})"), "restored missing"},
        {entry("{" + c + R"(,"sent":0,"restored":false})"), "origin missing"},
        {entry(R"({"origin":"o","sent":0,"restored":false})"), "computer missing"},
        {entry(R"({"origin":"o",)" + c + R"(,"restored":false})"), "sent missing"},
        {entry(R"({"origin":"o","computer":"not-a-uuid","sent":0,"restored":false})"), "computer not a UUID"},
        {entry(R"({"origin":"o","computer":")" + computer_text.substr(1) + R"(","sent":0,"restored":false})"),
         "computer of 35 characters"},
        {entry(R"({"origin":"o",)" + c + R"(,"sent":0,"restored":false,"head":null})"), "head null"},
        {entry(R"({"origin":"o",)" + c + R"(,"sent":-1,"restored":false})"), "sent negative"},
        {entry(R"({"origin":"o",)" + c + R"(,"sent":0,"restored":"false"})"), "restored as a text"},
        {R"({"servers":[],"servers":[]})", "servers given twice"},
        {"\xEF\xBB\xBF{}", "a byte-order mark"},
    });
}

const std::string run_id = "5f0c3a1e-9b2d-4c7e-8a61-0d2f4b6c8e9a";
// Serves twice: as the expected text of sparse runs and as the base that the refusal test edits.
// It ends with a brace and has no stop, rev or running key; code below relies on that when it cuts
// off the brace or adds a key.
const std::string smallest_run = R"({"id":")" + run_id + R"(","startedAt":1700000000000,"finishedAt":1700000500000,)"
                                 R"("outcome":"ok","device":{"model":"iPhone15,2","name":"","ios":""},"placeholders":0,)"
                                 R"("accounts":[],"items":[]})";
// A line of "runs.jsonl" as the journal writes it, with every field of the run present.
const std::string real_run_line =
    R"({"id":")" + run_id + R"(","startedAt":1700000000000,"finishedAt":1700000500000,"outcome":"stopped",)"
    R"("device":{"model":"iPhone15,2","name":"iPhone","ios":"17.4"},"placeholders":4294967295,)"
    R"("accounts":["i***@mail.ru","o***@ya.ru"],"items":[)" + full_item + "," + minimal_item_out +
    R"(],"restored":true,"kind":"blocked","stage":"login","reasonCode":"login_failed","reason":"Вход не выполнен.",)"
    R"("deviceLabel":"iPhone 14 Pro","source":{"model":"iPhone12,1","label":"iPhone 11"},"appVersion":"0.14.43",)"
    R"("rev":7,"loginTrail":[{"e":"email_sent","at":1700000001000},{"e":"signed_in","at":1700000002000}],)"
    R"("phoneKey":")" + hex64b + R"(","stop":{"code":"user_stopped","phase":"installing","at":1700000400000}})";

// The journal loads its file with Run::read_line, which tries the simdjson reader and leaves what
// that cannot parse to the event reader: each of them must answer the tables as the value reader.
json::Read<Run> line_answer(std::optional<Run> run)
{
    // The optional carries no cause, so a fixed error stands in for it. This gives the line
    // readers the same return type as the value reader, and one table can serve them all.
    if (!run) return std::unexpected(json::ReadError{"", "refused"});
    return std::move(*run);
}
// Goes through the whole path of Run::read_line. The next two adapters call its two inner readers
// directly, because a mistake in one of them could otherwise stay hidden behind the other.
json::Read<Run> read_file_line(std::string_view text) { return line_answer(Run::read_line(text)); }
json::Read<Run> read_line_by_events(std::string_view text) { return line_answer(read_run_line_by_events(text)); }
json::Read<Run> read_line_fast(std::string_view text)
{
    // Filled through the reference, and returned only when the reader reports Taken; on the other
    // two answers its contents are not used.
    Run run;
    switch (read_run_line_fast(text, run)) {
    case LineRead::Taken: return run;
    case LineRead::Refused: return std::unexpected(json::ReadError{"", "refused"});
    // Unparsed becomes an error instead of falling back to the event reader. In the table of
    // accepted lines this makes the simdjson reader prove that it takes each line itself.
    case LineRead::Unparsed: break;
    }
    return std::unexpected(json::ReadError{"", "not parsed by simdjson"});
}
// Both run tables loop over this array, so a reader added here is checked against the accepted
// lines and the refused ones. The name serves to tell the readers apart in a failure.
const std::pair<const char*, test::DocumentReader<Run>> run_readers[] = {
    {"value reader", &read_document<Run>},
    {"Run::read_line", &read_file_line},
    {"event reader", &read_line_by_events},
    {"simdjson reader", &read_line_fast},
};

TEST(JournalRunRecord, writes_golden_texts_and_reads_them_back)
{
    // The keys stand in the reverse of the order in which they are written, with id last, so a
    // reader that counts on the written order fails here.
    const std::string required_only = R"({"items":[],"placeholders":0,"device":{"model":"iPhone15,2"},)"
                                      R"("outcome":"ok","finishedAt":1700000500000,"startedAt":1700000000000,)"
                                      R"("id":")" + run_id + R"("})";
    for (const auto& [name, reader] : run_readers) {
        // Adds the reader's name to failures in this pass of the loop; the tables are the same for
        // all four, so the row alone would not tell which reader failed.
        SCOPED_TRACE(name);
        // The running key in the second row is treated like an unknown one. It is not part of a
        // stored run and is added only when a run is written as a result.
        test::expect_rewrites<records::Run>({
            {required_only, smallest_run, "the seven required keys give eight: accounts [] after placeholders"},
            {R"({"id":")" + std::string("5F0C3A1E9B2D4C7E8A610D2F4B6C8E9A") +
                 R"(","startedAt":1700000000000,"finishedAt":1700000500000,"outcome":"ok","device":{"model":"iPhone15,2"},)"
                 R"("placeholders":0,"items":[],"kind":null,"restored":false,"rev":0,"loginTrail":[],"source":null,)"
                 R"("stop":null,"running":true,"extra":{"nested":[1,2]}})",
             smallest_run,
             "32 upper-case digits become the lower-case hyphenated id; null options, false, 0, [] and running vanish"},
            {R"({"id":"{)" + run_id + R"(}","startedAt":1700000000000,"finishedAt":1700000500000,"outcome":"ok",)"
                 R"("device":{"model":"iPhone15,2"},"placeholders":0,"items":[]})",
             smallest_run, "the braced id form"},
            {real_run_line, real_run_line, "the real shape of a runs.jsonl line: every field kept, in order"},
            {" \t" + smallest_run + " \r\n", smallest_run, "whitespace around the object is allowed"},
        }, reader);
    }

    auto run = records::Run::deserialize(real_run_line);
    ASSERT_TRUE(run.has_value()) << run.error().text();
    EXPECT_EQ(run->serialize_file(), real_run_line);
    // Runs are stored one to a line, so a raw line break would split the record in two. The sample
    // contains one in the detail of full_item, which has to stay escaped as a backslash and an n.
    EXPECT_EQ(run->serialize_file().find('\n'), std::string::npos);
    // Cutting off the last character removes the closing brace, so the expected text can go on
    // with running as the last key. The argument false is written out, not dropped like other
    // false flags of a run.
    EXPECT_EQ(run->serialize(false), real_run_line.substr(0, real_run_line.size() - 1) + R"(,"running":false})");
    // RunResult carries the flag beside the run and must give the same flat object, here with
    // true.
    EXPECT_EQ(compact(RunResult{*run, true}), real_run_line.substr(0, real_run_line.size() - 1) + R"(,"running":true})");
    auto smallest = records::Run::deserialize(smallest_run);
    ASSERT_TRUE(smallest.has_value());
    // The smallest run has no optional keys, so running follows items directly.
    EXPECT_EQ(smallest->serialize(false), smallest_run.substr(0, smallest_run.size() - 1) + R"(,"running":false})");
}

TEST(JournalRunRecord, refuses_every_fault_of_a_line)
{
    // The smallest run with one key replaced or added.
    const auto run = [](const std::string& key, const std::string& value) {
        // Parsing the value as JSON lets a row pick its type: "5" puts in a number, while a text
        // needs its own quotes inside the argument. Assigning to an existing key replaces it, so
        // this helper cannot produce a repeated key.
        json::Json j = json::Json::parse(smallest_run);
        j[key] = json::Json::parse(value);
        return json::dump(j);
    };
    // Used for the seven required keys. There is no row for a missing accounts, because a run
    // without it is valid and reads as an empty list.
    const auto without = [](const std::string& key) {
        json::Json j = json::Json::parse(smallest_run);
        j.erase(key);
        return json::dump(j);
    };
    for (const auto& [name, reader] : run_readers) {
        SCOPED_TRACE(name);
        // The u32 limit is tested one step beyond: 4294967295 is accepted in real_run_line,
        // 4294967296 is refused. The row with stop given twice is joined by hand: substr(1, size -
        // 2) strips both braces of the smallest run, and a stop is put at each end. A reader that
        // treats the first null as absent must still notice the second key.
        test::expect_refused_documents<records::Run>({
            {without("id"), "id missing"},
            {without("startedAt"), "startedAt missing"},
            {without("finishedAt"), "finishedAt missing"},
            {without("outcome"), "outcome missing"},
            {without("device"), "device missing"},
            {without("placeholders"), "placeholders missing"},
            {without("items"), "items missing"},
            {run("accounts", "null"), "accounts null"},
            {run("loginTrail", "null"), "loginTrail null"},
            {run("restored", "null"), "restored null"},
            {run("rev", "null"), "rev null"},
            {run("placeholders", "4294967296"), "placeholders above u32"},
            {run("placeholders", "-1"), "placeholders negative"},
            {run("placeholders", "2.0"), "placeholders with a fraction"},
            {run("rev", "4294967296"), "rev above u32"},
            {run("startedAt", R"("1700000000000")"), "startedAt as a string of digits"},
            {run("startedAt", "1.7e12"), "startedAt with an exponent"},
            {run("id", R"(")" + run_id.substr(1) + R"(")"), "an id of 35 characters"},
            {run("id", R"(")" + run_id + R"(0")"), "an id of 37 characters"},
            {run("id", R"("urn:uid:)" + run_id + R"(")"), "an id behind a wrong prefix"},
            {run("id", R"("5f0c3a1e-9b2d-4c7e-8a61-0d2f4b6c8e9g")"), "an id with a digit that is not hexadecimal"},
            {run("id", "5"), "an id as a number"},
            {run("device", R"({"name":"n"})"), "a device without model"},
            {run("source", R"({"label":"l"})"), "a source without model"},
            {run("stop", R"({"phase":"installing"})"), "a stop without code"},
            {run("loginTrail", R"([{"e":"retry","at":1},{"e":"retry","at":1.5}])"), "a login event at with a fraction"},
            {run("items", "[" + minimal_item_in + R"(,{"bundleId":"b","name":"n","status":"s","steps":[{"step":"s","at":1,"ok":"yes"}]}])"),
             "a wrong type in one step of one item"},
            {run("items", "{}"), "items as an object"},
            {run("accounts", R"(["a",1])"), "an account label that is a number"},
            {R"({"stop":null,)" + smallest_run.substr(1, smallest_run.size() - 2) + R"(,"stop":{"code":"c"}})",
             "stop given twice, the first as null"},
            {smallest_run + "x", "a character after the object"},
            {smallest_run + smallest_run, "two objects on one line"},
            {"", "an empty line"},
            {"\xEF\xBB\xBF" + smallest_run, "a byte-order mark"},
        }, reader);
    }
}

// A different id from run_id, used in both live samples.
const std::string live_id = "a3b1c2d4-e5f6-4789-8abc-def012345678";
// Unlike a run, a live attempt writes its absent source and stop as null, its empty loginTrail as
// a list and its zeros as numbers, so the 13 keys are present even in the smallest text.
const std::string smallest_live_out = R"({"id":")" + live_id + R"(","startedAt":1700000000000,"rev":1,"sentRev":0,)"
                                      R"("sentAt":0,"target":{"model":"iPhone15,2","label":""},"source":null,)"
                                      R"("placeholders":0,"udidHash":")" + hex64a + R"(","stage":"device",)"
                                      R"("items":[],"loginTrail":[],"stop":null})";
// A live state file in the middle of a transfer.
const std::string real_live =
    R"({"id":")" + live_id + R"(","startedAt":1700000000000,"rev":12,"sentRev":10,"sentAt":1700000300000,)"
    R"("target":{"model":"iPhone15,2","label":"iPhone 14 Pro"},"source":{"model":"iPhone12,1","label":"iPhone 11"},)"
    R"("placeholders":3,"udidHash":")" + hex64a + R"(","stage":"login","items":[)" + full_item + "," +
    R"({"bundleId":"com.b","name":"B","appStoreId":"1","version":"2","status":"downloading","reason":null,)"
    R"("account":null,"fromFile":false,"icon":null,"from":"lib"}],)"
    R"("loginTrail":[{"e":"prepare_ready","at":1700000000100}],"stop":{"code":"app_closed"}})";

TEST(JournalLiveRecord, writes_golden_texts_and_reads_them_back)
{
    // In the last row the stop has only a code: the live record writes null for a missing stop,
    // but inside a stop the absent fields are still left out. The items follow the same rules as
    // in a run, so full_item appears unchanged.
    test::expect_rewrites<Live>({
        {R"({"stage":"device","items":[],"udidHash":")" + hex64a + R"(","placeholders":0,)"
             R"("target":{"model":"iPhone15,2"},"rev":1,"startedAt":1700000000000,"id":")" + live_id + R"("})",
         smallest_live_out, "only required keys: all 13 are written, sentRev and sentAt 0, nulls and []"},
        {R"({"id":"URN:uuid:)" + live_id + R"(","startedAt":1700000000000,"rev":1,"sentRev":0,"sentAt":0,)"
             R"("target":{"model":"iPhone15,2"},"source":null,"placeholders":0,"udidHash":")" + hex64a +
             R"(","stage":"device","items":[],"stop":null,"other":{"x":[{}]}})",
         smallest_live_out, "source and stop null read as absent, unknown nested key skipped"},
        {real_live, real_live, "the real shape of a live file"},
    });
    // A record made in memory starts as a new attempt: rev 1, stage "device", nothing sent.
    Live fresh;
    fresh.id = Uuid::parse(live_id).value();
    fresh.startedAt = 1700000000000;
    fresh.target = {"iPhone15,2", ""};
    fresh.udidHash = hex64a;
    // Only id, startedAt, target and udidHash were set. The rest comes from the defaults of the
    // type, which must match what a read of the required keys gives.
    EXPECT_EQ(fresh.serialize(), smallest_live_out);

    auto live = Live::deserialize(real_live);
    ASSERT_TRUE(live.has_value()) << live.error().text();
    EXPECT_EQ(live->serialize(), real_live);
    // The id is held as a Uuid, not as the text that was read, so its text form is checked
    // separately.
    EXPECT_EQ(live->id.text(), live_id);
}

TEST(JournalLiveRecord, refuses_every_fault_of_a_state_file)
{
    // The base text holds all 13 keys, so the edits below replace a value and do not add a key.
    const auto live = [](const std::string& key, const std::string& value) {
        json::Json j = json::Json::parse(smallest_live_out);
        j[key] = json::Json::parse(value);
        return json::dump(j);
    };
    const auto without = [](const std::string& key) {
        json::Json j = json::Json::parse(smallest_live_out);
        j.erase(key);
        return json::dump(j);
    };
    // A run may leave out rev and gets 0, but here it is required. The fields sentRev, sentAt and
    // loginTrail may be absent, yet a null in sentRev or loginTrail is refused, while source and
    // stop accept it. In the last row the extra brace stands on a line of its own, so a reader
    // that stopped at the end of the first object would miss it.
    test::expect_refused_documents<Live>({
        {without("rev"), "rev missing: a live attempt has no default revision"},
        {without("stage"), "stage missing"},
        {live("stage", "null"), "stage null"},
        {without("id"), "id missing"},
        {without("target"), "target missing"},
        {without("udidHash"), "udidHash missing"},
        {without("items"), "items missing"},
        {without("placeholders"), "placeholders missing"},
        {live("loginTrail", "null"), "loginTrail null"},
        {live("sentRev", "null"), "sentRev null"},
        {live("sentRev", "-1"), "sentRev negative"},
        {live("rev", "4294967296"), "rev above u32"},
        {live("loginTrail", R"([{"e":"retry"}])"), "a login event without at"},
        {live("loginTrail", R"([{"e":"retry","at":"5"}])"), "a login event at as a text"},
        {live("target", R"({"label":"x"})"), "a target without model"},
        {live("source", R"("iPhone")"), "a source that is not an object"},
        {live("items", R"([{"bundleId":"b","name":"n"}])"), "an item without status"},
        {live("id", R"("not-a-uuid")"), "an id that is not a UUID"},
        {smallest_live_out + "\n}", "a character after the object"},
    });
}

} // namespace
} // namespace quindal::records
