/*
 * Checks how the journal's inputs are read from command arguments: finished runs, beginning runs,
 * progress changes and page queries. Each test builds the expected records by hand and compares
 * them whole with what the reader returns, then feeds texts with one fault each and expects a
 * refusal. The line between absent, null and empty runs through all of them: null reads as absent
 * for an optional value, is refused for a field with a plain default, and an empty list or object
 * is a value of its own. Integer limits are tried at the last accepted number and at the first one
 * beyond it.
 */
#include <gtest/gtest.h>

#include "records/journal_inputs.hpp"
#include "records_tables.hpp"

namespace quindal::records {
namespace {

using test::read_argument;

// The usual written form has 36 characters, 32 digits and four hyphens; the cases below derive
// their shorter, longer and differently styled ids from it.
const std::string id_text = "5f0c3a1e-9b2d-4c7e-8a61-0d2f4b6c8e9a";
// Objects at namespace scope are set up in the order they are defined in a file, so the text must
// stay above this line and above run_base.
const Uuid id = Uuid::parse(id_text).value();

// These are the members without the outer braces, so a case can add more keys before closing the
// object. The id comes first and startedAt second, which lets other cases cut the id off and put
// another form in its place.
const std::string run_base = R"("id":")" + id_text + R"(","startedAt":1700000000000,"finishedAt":1700000500000,)"
                             R"("outcome":"ok","device":{"model":"iPhone15,2"},"placeholders":1,"items":[])";

// The record that run_base must read as; a value changed in one has to change in the other. The
// text gives only the model of the device, so the other two device fields are expected to be
// empty.
RunInput base_run()
{
    RunInput run;
    run.id = id;
    run.startedAt = 1700000000000;
    run.finishedAt = 1700000500000;
    run.outcome = "ok";
    run.device = {"iPhone15,2", "", ""};
    run.placeholders = 1;
    return run;
}

TEST(RunInputRecord, reads_finished_attempts)
{
    RunInput full = base_run();
    // 4294967295 is 2^32 - 1, the largest value of an unsigned 32-bit field; the refusal table
    // tries the next number.
    full.placeholders = 4294967295;
    full.device = {"iPhone15,2", "Телефон", "17.4"};
    // The first item has only its required keys, so it shows the defaults: version is empty,
    // fromFile is false and the optional texts are absent. The second one sets every field.
    full.items = {
        {"com.a", "A", std::nullopt, "", "installed", std::nullopt, std::nullopt, false, std::nullopt},
        {"com.b", "Б", "12", "2.0", "failed", "Ошибка", "i@mail.ru", true, "install_failed"},
    };
    full.reasonCode = "rc";
    full.reason = "r";
    full.stop = StopInput{"user_stopped", "d", 1700000400000};
    RunInput stop_only_code = base_run();
    stop_only_code.stop = StopInput{"crashed", std::nullopt, std::nullopt};

    struct Case {
        std::string text;
        RunInput expected;
        const char* why;
    };
    // The id cases keep run_base from `"startedAt` onward and put a new id in front. They all
    // expect the same record, so the reader must compare identifiers by value and not by spelling.
    // The repeated outcome case appends two more outcomes, and the last one, "ok", matches the
    // base again.
    const Case cases[] = {
        {"{" + run_base + "}", base_run(), "only the required keys"},
        {R"({"id":"{5F0C3A1E-9B2D-4C7E-8A61-0D2F4B6C8E9A}",)" + run_base.substr(run_base.find("\"startedAt")) + "}",
         base_run(), "a braced upper-case id is the same identifier"},
        {R"({"id":"urn:uuid:)" + id_text + "\"," + run_base.substr(run_base.find("\"startedAt")) + "}", base_run(),
         "the URN form"},
        {R"({"id":"5f0c3a1e9b2d4c7e8a610d2f4b6c8e9a",)" + run_base.substr(run_base.find("\"startedAt")) + "}",
         base_run(), "32 bare digits"},
        {R"({"id":")" + id_text + R"(","startedAt":1700000000000,"finishedAt":1700000500000,"outcome":"ok",)"
         R"("device":{"ios":"17.4","model":"iPhone15,2","name":"Телефон"},"placeholders":4294967295,"items":[)"
         R"({"bundleId":"com.a","name":"A","status":"installed"},)"
         R"({"bundleId":"com.b","name":"Б","appStoreId":"12","version":"2.0","status":"failed","reason":"Ошибка",)"
         R"("account":"i@mail.ru","fromFile":true,"code":"install_failed","unknown":{"deep":[]}}],)"
         R"("reasonCode":"rc","reason":"r","stop":{"code":"user_stopped","detail":"d","at":1700000400000}})",
         full, "every key, the largest placeholders, unknown keys skipped"},
        {"{" + run_base + R"(,"reasonCode":null,"reason":null,"stop":null})", base_run(), "null options read as absent"},
        {"{" + run_base + R"(,"stop":{"code":"crashed","detail":null,"at":null}})", stop_only_code,
         "a stop with only its code"},
        {"{" + run_base + R"(,"outcome":"failed","outcome":"ok"})", base_run(),
         "the last of a repeated key counts in command arguments"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto read = read_argument<RunInput>(c.text);
        ASSERT_TRUE(read.has_value()) << read.error().text();
        EXPECT_EQ(*read, c.expected);
    }
}

TEST(RunInputRecord, refuses_faults_of_the_run_and_its_items)
{
    // Replaces one key in an otherwise valid run, so a refusal can be blamed on that key alone.
    // The value is parsed and written out again, so it must be valid JSON by itself, and the
    // reader sees the text that dump produces.
    const auto with = [](const std::string& key, const std::string& value) {
        json::Json j = json::Json::parse("{" + run_base + "}");
        j[key] = json::Json::parse(value);
        return json::dump(j);
    };
    // Takes the fields of one item without braces and makes them the only item of a valid run.
    const auto item = [&](const std::string& fields) { return with("items", "[{" + fields + "}]"); };
    // Taking the first character off the id leaves 35 and adding one makes 37, so both sides of
    // the right length are tried. A version or fromFile may be missing from an item, but null is
    // refused, because these two have defaults and are not optional values.
    test::expect_refused_arguments<RunInput>({
        {with("placeholders", "4294967296"), "placeholders above u32"},
        {with("placeholders", "-1"), "placeholders negative"},
        {with("startedAt", "1.0"), "startedAt with a fraction"},
        {with("startedAt", "-1"), "startedAt negative"},
        {with("startedAt", "1e12"), "startedAt with an exponent"},
        {with("startedAt", R"("1700000000000")"), "startedAt as a numeric string"},
        {with("id", R"(")" + id_text.substr(1) + R"(")"), "an id of 35 characters"},
        {with("id", R"(")" + id_text + R"(a")"), "an id of 37 characters"},
        {with("id", "1"), "an id as a number"},
        {with("outcome", "null"), "outcome null"},
        {with("device", R"({"name":"x"})"), "a device without model"},
        {with("device", R"({"model":"m","name":null})"), "a device name null"},
        {with("items", "{}"), "items as an object"},
        {with("items", R"(["com.a"])"), "an item that is a string"},
        {with("stop", R"({"detail":"d"})"), "a stop without code"},
        {with("stop", R"({"code":"c","at":-5})"), "a stop at negative"},
        {item(R"("name":"A","status":"s")"), "an item without bundleId"},
        {item(R"("bundleId":"b","status":"s")"), "an item without name"},
        {item(R"("bundleId":"b","name":"A")"), "an item without status"},
        {item(R"("bundleId":"b","name":"A","status":"s","version":null)"), "an item version null"},
        {item(R"("bundleId":"b","name":"A","status":"s","fromFile":null)"), "an item fromFile null"},
        {item(R"("bundleId":"b","name":"A","status":"s","code":1)"), "an item code as a number"},
        {R"({"startedAt":1,"finishedAt":1,"outcome":"ok","device":{"model":"m"},"placeholders":0,"items":[]})",
         "id missing"},
        {"null", "the argument null"},
    });
}

TEST(BeginInputRecord, reads_beginning_attempts)
{
    // The items key is kept last because a case below cuts the text there, keeps the comma before
    // it and goes on with its own keys.
    const std::string base = R"("id":")" + id_text + R"(","startedAt":5,"target":{"model":"iPhone15,2"},)"
                             R"("placeholders":0,"udid":"00008030-001A2B3C4D5E6F70","items":[])";
    BeginInput plain;
    plain.id = id;
    plain.startedAt = 5;
    plain.target = {"iPhone15,2", ""};
    plain.udid = "00008030-001A2B3C4D5E6F70";

    BeginInput full = plain;
    full.source = BeginDevice{"iPhone12,1", "iPhone 11"};
    full.deviceName = "Телефон Ани";
    // The three items tell absent from empty. The first has no buy, store or storeIn; the second
    // has store false and an empty storeIn; the third has an empty buy, which gives an account
    // with both fields absent rather than no account.
    full.items = {
        {"com.a", "A", std::nullopt, "", "src", std::nullopt, std::nullopt, std::nullopt},
        {"com.b", "B", "12", "1.0", "lib", AccountInput{"i***@mail.ru", "h"}, false, std::vector<std::string>{}},
        {"com.c", "C", std::nullopt, "", "stub", AccountInput{}, true, std::vector<std::string>{"ru", "us"}},
    };

    struct Case {
        std::string text;
        BeginInput expected;
        const char* why;
    };
    // The first two cases expect the same record, so a source that is null and one that is missing
    // cannot be told apart after reading.
    const Case cases[] = {
        {"{" + base + "}", plain, "only the required keys; no source"},
        {"{" + base + R"(,"source":null,"deviceName":null})", plain, "source and deviceName null read as absent"},
        {"{" + base.substr(0, base.find(R"("items")")) +
             R"("source":{"model":"iPhone12,1","label":"iPhone 11"},"deviceName":"Телефон Ани","items":[)"
             R"({"bundleId":"com.a","name":"A","from":"src"},)"
             R"({"bundleId":"com.b","name":"B","appStoreId":"12","version":"1.0","from":"lib",)"
             R"("buy":{"email":"i***@mail.ru","hash":"h"},"store":false,"storeIn":[]},)"
             R"({"bundleId":"com.c","name":"C","from":"stub","buy":{},"store":true,"storeIn":["ru","us"],"x":1}]})",
         full, "every key; an empty buy, store false and an empty storeIn are values"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto read = read_argument<BeginInput>(c.text);
        ASSERT_TRUE(read.has_value()) << read.error().text();
        EXPECT_EQ(*read, c.expected);
    }
    auto device = read_argument<BeginDevice>(R"({"model":"iPhone15,2"})");
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(*device, (BeginDevice{"iPhone15,2", ""}));

    // A key that the base does not have, such as source, is added; one that it has is replaced.
    const auto with = [&](const std::string& key, const std::string& value) {
        json::Json j = json::Json::parse("{" + base + "}");
        j[key] = json::Json::parse(value);
        return json::dump(j);
    };
    const auto item = [&](const std::string& fields) { return with("items", "[{" + fields + "}]"); };
    // The id with an underscore still has 36 characters, so its length alone does not give it
    // away. A source may be left out entirely, but once it is given it needs its model.
    test::expect_refused_arguments<BeginInput>({
        {with("source", R"({"label":"iPhone 11"})"), "a source with a label but no model"},
        {with("target", R"({"model":"m","label":null})"), "a target label null"},
        {with("udid", "null"), "udid null"},
        {with("placeholders", "4294967296"), "placeholders above u32"},
        {with("id", R"("5f0c3a1e-9b2d-4c7e-8a61_0d2f4b6c8e9a")"), "an id with a wrong separator"},
        {item(R"("bundleId":"b","name":"n")"), "an item without from"},
        {item(R"("bundleId":"b","name":"n","from":"src","version":null)"), "an item version null"},
        {item(R"("bundleId":"b","name":"n","from":"src","store":"true")"), "store as a text"},
        {item(R"("bundleId":"b","name":"n","from":"src","storeIn":[1])"), "a storefront that is a number"},
        {item(R"("bundleId":"b","name":"n","from":"src","buy":{"email":5})"), "an account e-mail as a number"},
        {item(R"("bundleId":"b","name":"n","from":"src","buy":"i@mail.ru")"), "buy as a text"},
    });
}

TEST(ProgressRecord, reads_changes_with_absent_and_null_alike)
{
    Progress stage_only;
    stage_only.stage = "login";
    Progress full;
    // The second event has a name made up for the test and is still accepted, so the reader keeps
    // event names as they come and does not check them against a list.
    full.loginTrail = std::vector<LoginEvent>{{"email_sent", 1}, {"unknown_name", 2}};
    full.stage = "login";
    full.status = "installing";
    full.step = "download";
    // False must arrive as a value: an absent ok would say that the change does not touch it.
    full.ok = false;
    full.code = "c";
    full.version = "1.0";
    // This is 2^64 - 1, the largest unsigned 64-bit number. A reader that went through a double
    // would lose it, since a double holds only 53 bits of precision.
    full.size = 18446744073709551615ull;
    full.file = true;
    full.use = AccountInput{"i***@mail.ru", std::nullopt};
    full.stop = StopInput{"user_stopped", std::nullopt, 9};
    full.storefront = "ru";
    full.versionFrom = "latest";
    full.latestCode = "lc";
    full.detail = "d";
    Progress empty_trail;
    empty_trail.loginTrail = std::vector<LoginEvent>{};

    struct Case {
        std::string text;
        Progress expected;
        const char* why;
    };
    // A change carries only the keys that were sent, so the empty object gives a record with
    // nothing set, and explicit nulls give the same. An empty trail must not fall into that group.
    const Case cases[] = {
        {"{}", Progress{}, "an empty change carries nothing"},
        {R"({"stage":null,"size":null,"loginTrail":null,"use":null,"stop":null,"ok":null})", Progress{},
         "null reads like a missing key"},
        {R"({"stage":"login","anything":{"x":[1,2,{"y":null}]}})", stage_only, "an undeclared key is ignored"},
        {R"({"loginTrail":[]})", empty_trail, "an empty trail is a value, unlike an absent one"},
        {R"({"loginTrail":[{"e":"email_sent","at":1},{"e":"unknown_name","at":2,"x":0}],"stage":"login",)"
         R"("status":"installing","step":"download","ok":false,"code":"c","version":"1.0",)"
         R"("size":18446744073709551615,"file":true,"use":{"email":"i***@mail.ru"},)"
         R"("stop":{"code":"user_stopped","at":9},"storefront":"ru","versionFrom":"latest","latestCode":"lc",)"
         R"("detail":"d"})",
         full, "all fifteen keys"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto read = read_argument<Progress>(c.text);
        ASSERT_TRUE(read.has_value()) << read.error().text();
        EXPECT_EQ(*read, c.expected);
    }
    // The first size beyond the range is 18446744073709551616; it must be refused and neither wrap
    // to 0 nor be rounded. In the trail case the first event is complete, yet the missing time in
    // the second one refuses the whole change.
    test::expect_refused_arguments<Progress>({
        {R"({"size":-1})", "size negative"},
        {R"({"size":1.5})", "size with a fraction"},
        {R"({"size":18446744073709551616})", "size above the u64 range"},
        {R"({"ok":"true"})", "ok as a text"},
        {R"({"file":1})", "file as a number"},
        {R"({"loginTrail":[{"e":"retry","at":1},{"e":"retry"}]})", "one event without at fails the whole change"},
        {R"({"loginTrail":{}})", "loginTrail as an object"},
        {R"({"stop":{"detail":"d"}})", "a stop without code"},
        {R"({"use":{"hash":7}})", "an account hash as a number"},
        {R"({"stage":5})", "stage as a number"},
        {R"([])", "a list instead of the object"},
    });
}

TEST(TransferQueryRecord, reads_pages_with_their_defaults_and_widths)
{
    TransferQuery minimal;
    // The offset is the only required key, so this record shows the defaults of all the others.
    minimal.tzOffset = -180;
    TransferQuery full;
    full.from = "2024-01-01";
    full.to = "2024-02-01";
    full.q = "банк";
    full.models = {"iPhone15,2", "iPhone12,1"};
    full.before = "k";
    full.limit = 1000;
    full.tzOffset = 2147483647;
    full.accountFp = "fp";
    TransferQuery lowest;
    // The lowest signed 32-bit number. The literal is of a wider type, as 2147483648 does not fit
    // an int, but the negated value fits the field exactly.
    lowest.tzOffset = -2147483648;

    struct Case {
        std::string text;
        TransferQuery expected;
        const char* why;
    };
    // A query may also come as an array, where position replaces the key: from, to, q, models,
    // before, limit, tzOffset, accountFp. Only the last one may be left off, so seven values give
    // the same record as the short object. The others cannot be skipped and need a null, an empty
    // value or 0 in their place.
    const Case cases[] = {
        {R"({"tzOffset":-180})", minimal, "only tzOffset: q empty, models empty, limit 0, the rest absent"},
        {R"({"tzOffset":-180,"from":null,"to":null,"before":null,"accountFp":null,"limit":0})", minimal,
         "null options read as absent"},
        {R"({"accountFp":"fp","tzOffset":2147483647,"limit":1000,"before":"k","models":["iPhone15,2","iPhone12,1"],)"
         R"("q":"банк","to":"2024-02-01","from":"2024-01-01"})",
         full, "every key in any order; the journal bounds limit, not the reader"},
        {R"({"tzOffset":-2147483648})", lowest, "the lowest i32"},
        {R"([null,null,"",[],null,0,-180])", minimal, "an array of the seven values before accountFp"},
        {R"(["2024-01-01","2024-02-01","банк",["iPhone15,2","iPhone12,1"],"k",1000,2147483647,"fp"])", full,
         "an array of all eight values in key order"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto read = read_argument<TransferQuery>(c.text);
        ASSERT_TRUE(read.has_value()) << read.error().text();
        EXPECT_EQ(*read, c.expected);
    }
    // Six values stop just before tzOffset, and nine are one more than there are fields. The rules
    // for types do not loosen in the array form: q has a default and so refuses null there too,
    // while from, to and before accept it.
    test::expect_refused_arguments<TransferQuery>({
        {R"({})", "tzOffset missing"},
        {R"({"tzOffset":null})", "tzOffset null"},
        {R"({"tzOffset":2147483648})", "tzOffset above i32"},
        {R"({"tzOffset":-2147483649})", "tzOffset below i32"},
        {R"({"tzOffset":-180.0})", "tzOffset with a fraction"},
        {R"({"tzOffset":"-180"})", "tzOffset as a text"},
        {R"({"tzOffset":0,"q":null})", "q null although it has a default"},
        {R"({"tzOffset":0,"models":null})", "models null"},
        {R"({"tzOffset":0,"models":["iPhone15,2",5]})", "a model that is a number"},
        {R"({"tzOffset":0,"limit":-1})", "limit negative"},
        {R"({"tzOffset":0,"limit":null})", "limit null"},
        {"5", "a number instead of the object"},
        {R"([null,null,"",[],null,0])", "an array of six values"},
        {R"([null,null,"",[],null,0,-180,null,null])", "an array of nine values"},
        {R"([])", "an empty array"},
        {R"([null,null,null,[],null,0,-180])", "q null in the array form"},
        {R"([null,null,"",[],null,0,"-180"])", "tzOffset as a text in the array form"},
    });
}

} // namespace
} // namespace quindal::records
