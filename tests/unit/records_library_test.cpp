#include <gtest/gtest.h>

#include <random>

#include "records/library.hpp"
#include "records/library_readers.hpp"
#include "records_tables.hpp"

namespace quindal::records {
namespace {

using test::compact;
using test::read_argument;

const std::string app_required = R"({"bundleId":"com.a","name":"A","version":"","savedAt":"2024-01-31T10:00:00.000Z",)"
                                 R"("updatedAt":"2024-01-31T10:00:00.000Z","source":"manual"})";
const std::string app_required_out =
    R"({"bundleId":"com.a","name":"A","version":"","appStoreId":null,"icon":null,"accounts":[],"groupId":null,)"
    R"("savedAt":"2024-01-31T10:00:00.000Z","updatedAt":"2024-01-31T10:00:00.000Z","source":"manual",)"
    R"("lastInstalledAt":null,"versions":[]})";
const std::string app_full =
    R"({"bundleId":"ru.bank","name":"Банк \"Ёлка\"","version":"15.2","appStoreId":"492224193",)"
    R"("icon":"data:image/png;base64,iVBORw0KGgo=","accounts":["i@mail.ru","o@ya.ru"],"groupId":"g1",)"
    R"("savedAt":"2024-01-31T10:00:00.000Z","updatedAt":"2024-02-01T00:00:00.000Z","source":"installed",)"
    R"("lastInstalledAt":"2024-02-01T00:00:00.000Z","versions":[)"
    R"({"externalVersionId":"861234567","version":"15.2","seenAt":"2024-02-01T00:00:00.000Z"},)"
    R"({"externalVersionId":"851234567","version":"15.1","seenAt":"2024-01-01T00:00:00.000Z"}]})";

TEST(LibraryRecords, write_golden_result_texts_and_read_them_back)
{
    test::expect_rewrites<LibraryData>({
        {R"({"schemaVersion":1,"groups":[],"apps":[]})", R"({"schemaVersion":1,"groups":[],"apps":[]})",
         "the empty library"},
        {R"({"apps":[)" + app_required + R"(],"groups":[{"name":"Работа","id":"g1","x":1}],"schemaVersion":1,"y":{}})",
         R"({"schemaVersion":1,"groups":[{"id":"g1","name":"Работа"}],"apps":[)" + app_required_out + "]}",
         "an app with only its six required keys shows all twelve; unknown keys vanish"},
        {R"({"schemaVersion":1,"groups":[],"apps":[)" + app_full + "]}",
         R"({"schemaVersion":1,"groups":[],"apps":[)" + app_full + "]}", "an app with every field"},
        {R"({"schemaVersion":1,"groups":[],"apps":[{"bundleId":"com.a","name":"A","version":"","appStoreId":null,)"
         R"("icon":null,"groupId":null,"savedAt":"2024-01-31T10:00:00.000Z","updatedAt":"2024-01-31T10:00:00.000Z",)"
         R"("source":"manual","lastInstalledAt":null}]})",
         R"({"schemaVersion":1,"groups":[],"apps":[)" + app_required_out + "]}", "null optional texts read as absent"},
        {R"({"schemaVersion":2,"groups":[],"apps":[],"path":"/home/u/.local/share/app/Library/library.json"})",
         R"({"schemaVersion":2,"groups":[],"apps":[],"path":"/home/u/.local/share/app/Library/library.json"})",
         "another schema version reads (the commands refuse it); path is written last when present"},
        {R"({"schemaVersion":4294967295,"groups":[],"apps":[],"path":null})",
         R"({"schemaVersion":4294967295,"groups":[],"apps":[]})", "the largest u32; a null path is left out"},
    }, &LibraryData::deserialize);
    LibraryData library;
    library.path = "/p/library.json";
    EXPECT_EQ(library_data_to_json(library), R"({"schemaVersion":1,"groups":[],"apps":[],"path":"/p/library.json"})");
    EXPECT_EQ(json::dump(json::write_value(library)), library_data_to_json(library));
}

TEST(LibraryRecords, file_is_pretty_without_path_or_final_newline)
{
    EXPECT_EQ(LibraryData{}.serialize_file(), "{\n  \"schemaVersion\": 1,\n  \"groups\": [],\n  \"apps\": []\n}")
        << "the empty library is five lines";

    auto library = LibraryData::deserialize(R"({"schemaVersion":1,"groups":[{"id":"g1","name":"Игры"}],"apps":[)" +
                                            app_full + R"(],"path":"C:/old/library.json"})");
    ASSERT_TRUE(library.has_value()) << library.error().text();
    EXPECT_EQ(library->path, "C:/old/library.json");
    library->path = "/home/u/Library/library.json";
    const std::string file = library->serialize_file();
    EXPECT_EQ(file, "{\n"
                    "  \"schemaVersion\": 1,\n"
                    "  \"groups\": [\n"
                    "    {\n"
                    "      \"id\": \"g1\",\n"
                    "      \"name\": \"Игры\"\n"
                    "    }\n"
                    "  ],\n"
                    "  \"apps\": [\n"
                    "    {\n"
                    "      \"bundleId\": \"ru.bank\",\n"
                    "      \"name\": \"Банк \\\"Ёлка\\\"\",\n"
                    "      \"version\": \"15.2\",\n"
                    "      \"appStoreId\": \"492224193\",\n"
                    "      \"icon\": \"data:image/png;base64,iVBORw0KGgo=\",\n"
                    "      \"accounts\": [\n"
                    "        \"i@mail.ru\",\n"
                    "        \"o@ya.ru\"\n"
                    "      ],\n"
                    "      \"groupId\": \"g1\",\n"
                    "      \"savedAt\": \"2024-01-31T10:00:00.000Z\",\n"
                    "      \"updatedAt\": \"2024-02-01T00:00:00.000Z\",\n"
                    "      \"source\": \"installed\",\n"
                    "      \"lastInstalledAt\": \"2024-02-01T00:00:00.000Z\",\n"
                    "      \"versions\": [\n"
                    "        {\n"
                    "          \"externalVersionId\": \"861234567\",\n"
                    "          \"version\": \"15.2\",\n"
                    "          \"seenAt\": \"2024-02-01T00:00:00.000Z\"\n"
                    "        },\n"
                    "        {\n"
                    "          \"externalVersionId\": \"851234567\",\n"
                    "          \"version\": \"15.1\",\n"
                    "          \"seenAt\": \"2024-01-01T00:00:00.000Z\"\n"
                    "        }\n"
                    "      ]\n"
                    "    }\n"
                    "  ]\n"
                    "}")
        << "the real shape of library.json: the path is never stored";

    // The file reads back as the same library, apart from the path that only a load sets.
    auto back = LibraryData::deserialize(file);
    ASSERT_TRUE(back.has_value());
    back->path = library->path;
    EXPECT_EQ(*back, *library);
}

TEST(LibraryRecords, refuse_every_fault_of_the_file)
{
    const auto with_app = [](const std::string& app) {
        return R"({"schemaVersion":1,"groups":[],"apps":[)" + app + "]}";
    };
    const auto app_with = [](const std::string& key, const std::string& value) {
        json::Json j = json::Json::parse(app_required);
        j[key] = json::Json::parse(value);
        return json::dump(j);
    };
    const auto app_without = [](const std::string& key) {
        json::Json j = json::Json::parse(app_required);
        j.erase(key);
        return json::dump(j);
    };
    test::expect_refused_documents<LibraryData>({
        {R"({"schemaVersion":1.0,"groups":[],"apps":[]})", "schemaVersion with a fraction"},
        {R"({"schemaVersion":-1,"groups":[],"apps":[]})", "schemaVersion negative"},
        {R"({"schemaVersion":4294967296,"groups":[],"apps":[]})", "schemaVersion above u32"},
        {R"({"schemaVersion":"1","groups":[],"apps":[]})", "schemaVersion as a text"},
        {R"({"schemaVersion":1,"apps":[]})", "groups missing"},
        {R"({"schemaVersion":1,"groups":[]})", "apps missing"},
        {R"({"groups":[],"apps":[]})", "schemaVersion missing"},
        {R"({"schemaVersion":1,"groups":null,"apps":[]})", "groups null"},
        {R"({"schemaVersion":1,"groups":[{"id":"g"}],"apps":[]})", "a group without name"},
        {R"({"schemaVersion":1,"groups":[],"apps":[],"path":5})", "a path that is not a text"},
        {with_app(app_without("source")), "an app without source"},
        {with_app(app_with("source", R"("Manual")")), "a source differing only in letter case"},
        {with_app(app_with("source", R"("lib")")), "a source outside the two words"},
        {with_app(app_with("source", "1")), "a source that is a number"},
        {with_app(app_with("accounts", "null")), "accounts null"},
        {with_app(app_with("versions", "null")), "versions null"},
        {with_app(app_with("accounts", R"(["a",null])")), "an account that is null"},
        {with_app(app_with("versions", R"([{"externalVersionId":"1","version":"1"}])")), "a version without seenAt"},
        {with_app(app_with("version", "null")), "version null: required although it may be empty"},
        {with_app(app_without("savedAt")), "savedAt missing"},
        {with_app(app_without("updatedAt")), "updatedAt missing"},
        {with_app(app_with("icon", "true")), "an icon that is not a text"},
        {with_app(R"({"bundleId":"a","bundleId":"b","name":"A","version":"","savedAt":"s","updatedAt":"u","source":"manual"})"),
         "two bundleId keys in one app"},
        {"\xEF\xBB\xBF" R"({"schemaVersion":1,"groups":[],"apps":[]})", "a byte-order mark before the brace"},
        {R"({"schemaVersion":1,"groups":[],"apps":[]},)", "a character after the object"},
        {"", "an empty file"},
    }, &LibraryData::deserialize);
}

TEST(LibraryRecords, command_arguments_read_apps_and_sightings)
{
    auto apps = read_argument<std::vector<LibraryApp>>(
        R"([{"bundleId":"com.a","name":5,"name":"A","version":"1","savedAt":"s","updatedAt":"u","source":"installed"}])");
    ASSERT_TRUE(apps.has_value()) << apps.error().text();
    ASSERT_EQ(apps->size(), 1u);
    EXPECT_EQ((*apps)[0].name, "A") << "the last of a repeated key counts in command arguments";
    EXPECT_EQ((*apps)[0].source, LibrarySource::Installed);
    EXPECT_TRUE((*apps)[0].accounts.empty());
    EXPECT_TRUE((*apps)[0].versions.empty());

    auto sightings = read_argument<std::vector<VersionSighting>>(
        R"([{"bundleId":"com.a","appStoreId":"1","externalVersionId":"","version":"2.0","x":null}])");
    ASSERT_TRUE(sightings.has_value());
    EXPECT_EQ(*sightings, (std::vector<VersionSighting>{{"com.a", "1", "", "2.0"}}));

    test::expect_refused_arguments<std::vector<VersionSighting>>({
        {R"([{"bundleId":"com.a","appStoreId":1,"externalVersionId":"8","version":"2"}])", "appStoreId as a number"},
        {R"([{"bundleId":"com.a","appStoreId":"1","version":"2"}])", "externalVersionId missing"},
        {R"({"bundleId":"com.a","appStoreId":"1","externalVersionId":"8","version":"2"})", "an object, not a list"},
    });
    test::expect_refused_arguments<std::vector<LibraryApp>>({
        {"[" + app_required + R"(,{"bundleId":"b"}])", "one bad app refuses the whole argument"},
        {R"([{"bundleId":"com.a","name":"A","version":"","savedAt":"s","updatedAt":"u","source":"MANUAL"}])",
         "a source in capitals"},
    });
}

struct ReaderCase {
    std::string text;
    bool reads;
    std::string expected; // the library in the result form, or the fault's text
    const char* why;
};

// Documents of the file, each with its library or its fault.
std::vector<ReaderCase> reader_cases()
{
    const auto with_app = [](const std::string& app) {
        return R"({"schemaVersion":1,"groups":[],"apps":[)" + app + "]}";
    };
    const auto app_with = [](const std::string& key, const std::string& value) {
        json::Json j = json::Json::parse(app_required);
        j[key] = json::Json::parse(value);
        return json::dump(j);
    };
    const auto app_without = [](const std::string& key) {
        json::Json j = json::Json::parse(app_required);
        j.erase(key);
        return json::dump(j);
    };
    const auto nested = [](std::size_t depth) {
        return R"({"schemaVersion":1,"groups":[],"apps":[],"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    const std::string empty = R"({"schemaVersion":1,"groups":[],"apps":[]})";
    return {
        {empty, true, empty, "the empty library"},
        {" \n" + empty + "\n ", true, empty, "white space around the object"},
        {R"({"apps":[)" + app_required + R"(],"groups":[{"name":"Работа","id":"g1","x":1}],"schemaVersion":1,"y":{"a":[{"b":null}]}})",
         true, R"({"schemaVersion":1,"groups":[{"id":"g1","name":"Работа"}],"apps":[)" + app_required_out + "]}",
         "keys in any order, unknown keys of every kind skipped"},
        {with_app(app_full), true, with_app(app_full), "an app with every field"},
        {R"({"schemaVersion":2,"groups":[],"apps":[],"path":"/p/library.json"})", true,
         R"({"schemaVersion":2,"groups":[],"apps":[],"path":"/p/library.json"})", "another schema and a path"},
        {R"({"schemaVersion":4294967295,"groups":[],"apps":[],"path":null})", true,
         R"({"schemaVersion":4294967295,"groups":[],"apps":[]})", "the largest u32, a null path"},
        {R"({"schemaVersion":-0,"groups":[],"apps":[]})", true,
         R"({"schemaVersion":0,"groups":[],"apps":[]})", "minus zero is a whole number"},
        {with_app(app_with("name", R"("\u00e9\ud83d\ude00\n")")), true,
         with_app(R"({"bundleId":"com.a","name":"é😀\n","version":"","appStoreId":null,"icon":null,"accounts":[],)"
                  R"("groupId":null,"savedAt":"2024-01-31T10:00:00.000Z","updatedAt":"2024-01-31T10:00:00.000Z",)"
                  R"("source":"manual","lastInstalledAt":null,"versions":[]})"),
         "escapes in a text"},
        {with_app(app_with("accounts", "[]")), true, with_app(app_required_out), "empty accounts"},
        {nested(511), true, empty, "nested as deep as allowed"},
        {R"({"schema\u0056ersion":1,"groups":[],"apps":[]})", true, empty, "an escape in a known key"},
        {R"({"schemaVersion":1,"groups":[],"apps":[],"x":[18446744073709551616,-9223372036854775809]})", true,
         empty, "numbers past 64 bits under an unknown key"},
        {R"({"schemaVersion":1,"groups":[],"apps":[],"x":1e400})", false,
         "not valid JSON: [json.exception.out_of_range.406] number overflow parsing '1e400'", "a number past a double"},
        {R"({"schemaVersion":1,"groups":[],"apps":[],"x":{"a":1,"\u0061":2}})", false,
         R"(the key "a" is given twice)", "a key given twice, once as an escape"},
        // Every fault of the refusal table.
        {R"({"schemaVersion":1.0,"groups":[],"apps":[]})", false,
         "schemaVersion: expected a whole number", "schemaVersion with a fraction"},
        {R"({"schemaVersion":-1,"groups":[],"apps":[]})", false,
         "schemaVersion: integer out of range", "schemaVersion negative"},
        {R"({"schemaVersion":4294967296,"groups":[],"apps":[]})", false,
         "schemaVersion: integer out of range", "schemaVersion above u32"},
        {R"({"schemaVersion":"1","groups":[],"apps":[]})", false,
         "schemaVersion: expected a whole number", "schemaVersion as a text"},
        {R"({"schemaVersion":1,"apps":[]})", false, "groups: is missing", "groups missing"},
        {R"({"schemaVersion":1,"groups":[]})", false, "apps: is missing", "apps missing"},
        {R"({"groups":[],"apps":[]})", false, "schemaVersion: is missing", "schemaVersion missing"},
        {R"({"schemaVersion":1,"groups":null,"apps":[]})", false, "groups: must not be null", "groups null"},
        {R"({"schemaVersion":1,"groups":[{"id":"g"}],"apps":[]})", false,
         "groups[0].name: is missing", "a group without name"},
        {R"({"schemaVersion":1,"groups":[],"apps":[],"path":5})", false,
         "path: expected a string", "a path that is not a text"},
        {with_app(app_without("source")), false, "apps[0].source: is missing", "an app without source"},
        {with_app(app_with("source", R"("Manual")")), false,
         R"(apps[0].source: expected "manual" or "installed")", "a source differing only in letter case"},
        {with_app(app_with("source", R"("lib")")), false,
         R"(apps[0].source: expected "manual" or "installed")", "a source outside the two words"},
        {with_app(app_with("source", "1")), false,
         R"(apps[0].source: expected "manual" or "installed")", "a source that is a number"},
        {with_app(app_with("accounts", "null")), false, "apps[0].accounts: must not be null", "accounts null"},
        {with_app(app_with("versions", "null")), false, "apps[0].versions: must not be null", "versions null"},
        {with_app(app_with("accounts", R"(["a",null])")), false,
         "apps[0].accounts[1]: expected a string", "an account that is null"},
        {with_app(app_with("versions", R"([{"externalVersionId":"1","version":"1"}])")), false,
         "apps[0].versions[0].seenAt: is missing", "a version without seenAt"},
        {with_app(app_with("version", "null")), false, "apps[0].version: must not be null", "version null"},
        {with_app(app_without("savedAt")), false, "apps[0].savedAt: is missing", "savedAt missing"},
        {with_app(app_without("updatedAt")), false, "apps[0].updatedAt: is missing", "updatedAt missing"},
        {with_app(app_with("icon", "true")), false, "apps[0].icon: expected a string", "an icon that is not a text"},
        {with_app(R"({"bundleId":"a","bundleId":"b","name":"A","version":"","savedAt":"s","updatedAt":"u","source":"manual"})"),
         false, R"(the key "bundleId" is given twice)", "two bundleId keys in one app"},
        {"\xEF\xBB\xBF" + empty, false, "a byte-order mark is not allowed", "a byte-order mark before the brace"},
        {empty + ",", false,
         "not valid JSON: [json.exception.parse_error.101] parse error at line 1, column 42: syntax error while "
         "parsing value - unexpected ','; expected end of input",
         "a character after the object"},
        {"", false,
         "not valid JSON: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error while "
         "parsing value - unexpected end of input; expected '[', '{', or a literal",
         "an empty file"},
        // Which fault is named when there are several, and the faults of other kinds.
        {R"({"apps":[{"bundleId":1}],"groups":[5],"schemaVersion":"x"})", false,
         "schemaVersion: expected a whole number", "schemaVersion's fault before the lists'"},
        {with_app(R"({"source":"x","savedAt":null,"bundleId":5})"), false,
         "apps[0].bundleId: expected a string", "an app's first field in reading order"},
        {with_app(R"({"versions":[{}],"accounts":[1],"bundleId":"b"})"), false,
         "apps[0].name: is missing", "accounts before versions, then the missing name"},
        {with_app(app_with("accounts", R"(["a",[1],2])")), false,
         "apps[0].accounts[1]: expected a string", "the first bad account, a list in place of a text"},
        {R"({"schemaVersion":1,"groups":[{"id":1,"name":"a"},{"id":"b"}],"apps":[]})", false,
         "groups[0].id: expected a string", "the first bad group"},
        {R"({"schemaVersion":1,"groups":[null,{}],"apps":[]})", false,
         "groups[0]: expected an object", "a group that is null"},
        {R"({"schemaVersion":1,"groups":{},"apps":"x"})", false,
         "groups: expected an array", "lists that are not lists"},
        {with_app(app_with("versions", R"([{"externalVersionId":"1","version":"1","seenAt":"s"},7])")), false,
         "apps[0].versions[1]: expected an object", "a version that is not an object"},
        {with_app(R"({"bundleId":"a","name":"A","version":"","savedAt":"s","updatedAt":"u","source":"manual",)"
                  R"("versions":[{"externalVersionId":"1","version":"1","seenAt":"s","seenAt":"t"}]})"),
         false, R"(the key "seenAt" is given twice)", "a key given twice in a version"},
        {R"({"schemaVersion":true,"groups":[],"apps":[]})", false,
         "schemaVersion: expected a whole number", "schemaVersion true"},
        {R"({"schemaVersion":null,"groups":[],"apps":[]})", false,
         "schemaVersion: must not be null", "schemaVersion null"},
        {R"({"schemaVersion":{},"groups":[],"apps":[]})", false,
         "schemaVersion: expected a whole number", "schemaVersion an object"},
        {R"({"schemaVersion":1e0,"groups":[],"apps":[]})", false,
         "schemaVersion: expected a whole number", "schemaVersion with an exponent"},
        {R"({"schemaVersion":18446744073709551616,"groups":[],"apps":[]})", false,
         "schemaVersion: expected a whole number", "schemaVersion past 64 bits"},
        {with_app(app_with("source", "null")), false, "apps[0].source: must not be null", "source null"},
        {with_app(app_with("groupId", "[]")), false, "apps[0].groupId: expected a string", "a group id that is a list"},
        {"[]", false, "expected an object", "a list, not an object"},
        {"null", false, "expected an object", "null"},
        {R"("library")", false, "expected an object", "a text"},
        {R"({"schemaVersion":"1","groups":[],"apps":[])", false,
         "not valid JSON: [json.exception.parse_error.101] parse error at line 1, column 43: syntax error while "
         "parsing object - unexpected end of input; expected '}'",
         "a record fault, then the text ends"},
        {R"({"schemaVersion":"1","groups":[],"apps":[],"x":[{"a":1},{"a":1,"a":2}]})", false,
         R"(the key "a" is given twice)", "a record fault, then a key given twice deep inside an unknown key"},
        {R"({"x":1,"schemaVersion":1,"groups":[],"apps":[],"x":2})", false,
         R"(the key "x" is given twice)", "an unknown key given twice"},
        {R"({"schemaVersion":1,"schemaVersion":1,"groups":[],"apps":[]})", false,
         R"(the key "schemaVersion" is given twice)", "schemaVersion given twice"},
        {nested(512), false, "nested deeper than 512 levels", "nested one level too deep"},
        {nested(600), false, "nested deeper than 512 levels", "nested far too deep"},
        {std::string(R"({"schemaVersion":1,"groups":[],"apps":[],"x":")") + '\0' + "\"}", false,
         "a NUL byte at offset 46 is not allowed", "a raw NUL in a text"},
        {with_app(R"({"bundleId":"\ud800","name":"A","version":"","savedAt":"s","updatedAt":"u","source":"manual"})"), false,
         "not valid JSON: [json.exception.parse_error.101] parse error at line 1, column 59: syntax error while "
         R"(parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; last read: )"
         R"('"\ud800"')",
         "a lone surrogate escape"},
        {with_app(app_required) + "\xFF", false,
         "not valid JSON: [json.exception.parse_error.101] parse error at line 1, column 180: syntax error while "
         "parsing value - invalid literal; last read: '\"manual\"}]}\xFF'; expected end of input",
         "a stray byte after the object"},
    };
}

// The file's reader: each document gives its library (here in the result form) or names its fault
// with the texts of the program's other strict readers.
TEST(LibraryRecords, the_file_reader_reads_each_document_to_its_library_or_its_fault)
{
    for (const auto& c : reader_cases()) {
        SCOPED_TRACE(c.why);
        // Read as a text, and in place from a buffer with room past its end, as a load reads it.
        std::string kept;
        kept.reserve(c.text.size() + library_read_room);
        kept = c.text;
        for (const auto& read : {LibraryData::deserialize(c.text), LibraryData::deserialize_kept(kept)}) {
            ASSERT_EQ(read.has_value(), c.reads) << (read ? library_data_to_json(*read) : read.error().text());
            EXPECT_EQ(read ? library_data_to_json(*read) : read.error().text(), c.expected);
        }
    }
}

// The quick reader takes a document only when the event reader reads it to the same library, so
// what a user sees of a damaged file is the event reader's fault; and it takes what the event
// reader reads, bar integers simdjson will not hold.
TEST(LibraryRecords, the_quick_reader_agrees_with_the_event_reader)
{
    std::vector<std::string> texts;
    for (const auto& c : reader_cases()) texts.push_back(c.text);
    LibraryData library;
    library.groups = {{"g1", "Работа"}, {"g\"2", "Игры \\ 😀"}};
    LibraryApp app;
    app.bundleId = "ru.bank";
    app.name = "Банк \"Ёлка\"\n\t\x01";
    app.version = "15.2";
    app.appStoreId = "492224193";
    app.icon = "data:image/png;base64,iVBORw0KGgo=";
    app.accounts = {"i@mail.ru", ""};
    app.groupId = "g1";
    app.savedAt = "2024-01-31T10:00:00.000Z";
    app.updatedAt = "2024-02-01T00:00:00.000Z";
    app.source = LibrarySource::Installed;
    app.lastInstalledAt = "2024-02-01T00:00:00.000Z";
    app.versions = {{"861234567", "15.2", "2024-02-01T00:00:00.000Z"}, {"", "", ""}};
    LibraryApp bare;
    bare.bundleId = "com.b";
    bare.savedAt = "s";
    bare.updatedAt = "u";
    library.apps = {app, bare};
    const std::string file = library.serialize_file();
    texts.push_back(file);
    // Keys in another order, escapes in keys and texts, unknown keys of every kind.
    const std::string odd =
        R"({"apps":[{"versions":[{"seenAt":"s","version":"1","externalVersionId":"8","x":[1,-2.5e3,true]}],)"
        R"("source":"manual","updatedAt":"u","savedAt":"s","name":"\u0041\ud83d\ude00","bundle\u0049d":"b",)"
        R"("version":"","icon":null,"accounts":["a\/b"],"z":{"k":{"k":null}}}],"groups":[],"schemaVersion":0,)"
        R"("path":"/p","y":"\"\\\b\f\n\r\t"})";
    texts.push_back(odd);
    // Regression: a text or literal left untaken was skipped over with what followed it, so a
    // colon after it, with a brace too many further on, passed.
    for (const char* value : {R"("k")", "null", "true"})
        texts.push_back(R"({"schemaVersion":1,"groups":[],"apps":[{"bundleId":"b","name":"n","version":"","savedAt":"s",)"
                        R"("updatedAt":"u","source":"manual","z":)" + std::string(value) + R"(:{"k":null}}}],"x":1})");
    texts.push_back(R"({"schemaVersion":1,"groups":[],"apps":[],"x":"k":{"k":null}})");
    texts.push_back(R"({"schemaVersion":1,"groups":[],"apps":[],"path":null:1})");
    texts.push_back(R"({"schemaVersion":1,"groups":[],"apps":[],"x":"\udc00"})");
    texts.push_back("{\"schemaVersion\":1,\"groups\":[],\"apps\":[],\"x\":\"\t\"}");
    texts.push_back(R"({"schemaVersion":1,"groups":[],"apps":[],"x":"\x"})");
    texts.push_back(R"({"schemaVersion":1,"groups":[],"apps":[],"x":01})");
    texts.push_back(R"({"schemaVersion":1,"groups":[],"apps":[],"x":[1,]})");
    texts.push_back(R"({"schemaVersion":1,"groups":[],"apps":[],"x":{"a":1,}})");
    texts.push_back(R"({"schemaVersion":1,"groups":[],"apps":[],"x":nul})");
    texts.push_back(R"({"schemaVersion":1,"groups":[],"apps":[]} {})");
    texts.push_back(R"({"schemaVersion":1,"groups":[],"apps":[],"x":"a)" "\xC0\xAF" R"("})");
    texts.push_back(R"({"schemaVersion":1,"groups":[],"apps":[],"x":"a)" "\xED\xA0\x80" R"("})");
    std::mt19937 random(7);
    const std::string meaningful = "{}[],:\"\\0123456789-.eEntrufl u";
    for (int i = 0; i < 3000; ++i) {
        std::string text = i % 2 ? file : odd;
        for (int edits = 1 + static_cast<int>(random() % 2); edits > 0; --edits) {
            std::size_t at = random() % text.size();
            switch (random() % 3) {
            case 0: text.erase(at, 1); break;
            case 1: text.insert(at, 1, text[at]); break;
            default: text[at] = meaningful[random() % meaningful.size()]; break;
            }
        }
        texts.push_back(std::move(text));
    }
    std::size_t taken = 0;
    std::size_t refused = 0;
    // Buffers kept from each text to the next, as a load keeps them: texts longer and shorter than
    // the last, whole or broken off at any point, read as a fresh parser reads them.
    LibraryParser parser;
    for (const auto& text : texts) {
        auto events = read_library_events(text);
        std::string kept;
        kept.reserve(text.size() + library_read_room);
        kept = text;
        for (bool room : {false, true}) {
            auto quick = read_library_quick(room ? std::string_view(kept) : std::string_view(text), room);
            if (quick) {
                ASSERT_TRUE(events.has_value()) << text << "\n" << events.error().text();
                EXPECT_EQ(*quick, *events) << text;
            } else if (events) {
                // Only an integer past 64 bits, which simdjson will not hold, may send a readable
                // file to the event reader.
                EXPECT_TRUE(text.find("18446744073709551616") != std::string::npos ||
                            text.find("9223372036854775809") != std::string::npos)
                    << text;
            }
        }
        EXPECT_EQ(read_library_quick(kept, true, &parser), read_library_quick(kept, true)) << text;
        taken += events.has_value();
        refused += !events.has_value();
    }
    EXPECT_GT(taken, 300u);
    EXPECT_GT(refused, 1500u);
}

} // namespace
} // namespace quindal::records
