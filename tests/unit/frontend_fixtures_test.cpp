// The page's fake back end answers from JSON fixtures (frontend/tests/fixtures/<Record>/*.json).
// Each fixture must have the shape our record writers give: the same keys in the same order, the
// same kinds of value, null only where the writer writes null and a key missing only where the
// writer leaves it out. Otherwise the page would be tested against answers the program never sends.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "catalog/catalog_list.hpp"
#include "records/account.hpp"
#include "records/catalog.hpp"
#include "records/device.hpp"
#include "records/download_progress.hpp"
#include "records/installation.hpp"
#include "records/journal_results.hpp"
#include "records/library.hpp"
#include "records/payloads.hpp"
#include "records/update_state.hpp"
#include "support/invoke_session.hpp"
#include "support/temp_home.hpp"

namespace quindal::records {
namespace {

using json::Json;
namespace fs = std::filesystem;

// What a writer gives with every optional value set, and with none set. Arrays in `full` hold
// the full element first and, when the elements have optional values, the empty one second. An
// object of `full` whose only key is "*" is a map: any key, each value of that shape.
struct Shape {
    // Gives the keys, their order and the kind of each value. The values themselves are never
    // compared with a fixture.
    Json full;
    // Tells what may be left open: a key present here is always written, a key that is null here
    // may be null, and a key absent here may be missing but not null. For AccountStatus,
    // storefront is of that last sort.
    Json empty;
};

// The strict reader gives a value without key order; the order is what this test checks, so the
// text is read again in order once the strict reader has taken it (no key given twice).
std::optional<Json> read_in_order(const std::string& text)
{
    // Serves only as a gate. Its result is thrown away because the order of keys is lost in it.
    if (!json::parse(text, json::Duplicates::Refuse)) return std::nullopt;
    return Json::parse(text);
}

// Whole and fractional numbers are one kind, so a fixture's 0 matches a writer's 0.0. What passes
// every test ends up as an object.
std::string kind_of(const Json& value)
{
    if (value.is_null()) return "null";
    if (value.is_boolean()) return "boolean";
    if (value.is_number()) return "number";
    if (value.is_string()) return "string";
    if (value.is_array()) return "array";
    return "object";
}

// A record nested under an optional key has optional fields of its own; its least form says which.
const Json& least_form(const std::string& key, const Json& full)
{
    // Static because callers get a reference into the map. An Account with no fp, for example,
    // shows whether the writer then leaves the key out or writes null.
    static const std::map<std::string, Json> forms = {
        {"stop", to_json(Stop{.code = "user_stopped", .detail = {}, .phase = {}, .at = {}})},
        {"buy", to_json(Account{.mask = "m", .fp = {}})},
        {"use", to_json(Account{.mask = "m", .fp = {}})},
        {"login", to_json(Account{.mask = "m", .fp = {}})},
    };
    auto found = forms.find(key);
    // Any other key falls back to its full form, which is the strict choice: every field is then
    // required and none may be null.
    return found != forms.end() ? found->second : full;
}

// Walks fixture and shape together and collects every fault instead of stopping at the first. `at`
// grows into a path such as TransfersPage.transfers[0].login, so a message points to the exact
// spot. A null under a key is judged one level up, before the recursion; a null that arrives here,
// such as an array element, counts as the wrong kind.
void compare(const Json& fixture, const Json& full, const Json& empty, const std::string& at,
             std::vector<std::string>& faults)
{
    // Once the kinds differ there is nothing below to compare, so this branch ends with one fault.
    if (kind_of(fixture) != kind_of(full)) {
        faults.push_back(at + ": " + kind_of(fixture) + " where the writer writes " + kind_of(full));
        return;
    }
    if (full.is_array()) {
        // With no sample element nothing is known about the elements, so any content passes.
        if (full.empty()) return;
        const Json& element_full = full.front();
        // The second sample plays the empty element. With a single sample the full one plays both
        // parts, so each of its keys is required in every element and none may be null.
        const Json& element_empty = full.size() > 1 ? full[1] : full.front();
        for (std::size_t i = 0; i < fixture.size(); ++i)
            compare(fixture[i], element_full, element_empty, at + "[" + std::to_string(i) + "]", faults);
        return;
    }
    if (!full.is_object()) return;
    // The names of a map are not checked, only its values: for days written as {"*": 1}, a date
    // with the value 4 fits because both are numbers.
    if (full.size() == 1 && full.contains("*")) {
        for (const auto& [key, value] : fixture.items()) compare(value, full["*"], full["*"], at + "." + key, faults);
        return;
    }

    std::vector<std::string> order;
    for (const auto& [key, value] : full.items()) order.push_back(key);
    std::size_t last = 0;
    bool first = true;
    for (const auto& [key, value] : fixture.items()) {
        // The position in the writer's order is what the order check below works with. An unknown
        // key has none, so it is reported and leaves `last` untouched.
        auto place = std::find(order.begin(), order.end(), key);
        if (place == order.end()) {
            faults.push_back(at + "." + key + ": a key the writer never writes");
            continue;
        }
        std::size_t index = static_cast<std::size_t>(place - order.begin());
        // Each key is compared with the known key before it, so keys left out do no harm. With
        // available, dsid, email the positions are 0, 2, 1 and email is reported; emailHash at 3
        // then follows 1 without a second fault.
        if (!first && index < last) faults.push_back(at + "." + key + ": out of the writer's order");
        last = index;
        first = false;
        const bool empty_has = empty.is_object() && empty.contains(key);
        if (value.is_null()) {
            // Null is accepted only where the empty record writes this very key as null. A key
            // that the empty record leaves out may be missing, but null is a fault.
            if (!empty_has || !empty[key].is_null()) faults.push_back(at + "." + key + ": null where the writer never writes null");
            continue;
        }
        // The empty record helps further down only if it holds the same kind of value here. An
        // optional record that is null or absent in it has nothing to show, so its least form is
        // used. For an array this choice has no effect, as the element forms are taken from
        // `full`.
        const Json& nested_empty =
            empty_has && kind_of(empty[key]) == kind_of(full[key]) ? empty[key] : least_form(key, full[key]);
        compare(value, full[key], nested_empty, at + "." + key, faults);
    }
    // The loop above sees only keys that are there, so missing ones need this second pass. A key
    // found in `full` alone may be left out.
    for (const auto& key : order) {
        if (fixture.contains(key)) continue;
        if (empty.is_object() && empty.contains(key)) faults.push_back(at + "." + key + ": missing, but the writer always writes it");
    }
}

// Every optional value has to be set in these builders. One left open would be absent from the
// full shape or null in it, and a fixture that rightly holds a value would then be reported.
LibraryApp full_library_app()
{
    LibraryApp app;
    app.bundleId = "ru.example.maps";
    app.name = "Карты";
    app.version = "2.1";
    app.appStoreId = "1000";
    app.icon = "data:image/png;base64,AA==";
    app.accounts = {"anna@example.com"};
    app.groupId = "g1";
    app.savedAt = "2026-01-02T03:04:05.000Z";
    app.updatedAt = "2026-01-02T03:04:05.000Z";
    app.source = LibrarySource::Installed;
    app.lastInstalledAt = "2026-01-02T03:04:05.000Z";
    app.versions = {{"123", "2.1", "2026-01-02T03:04:05.000Z"}};
    return app;
}

// The values are placeholders that need only the right kind. The nested accounts carry both
// fields, and their least form comes from the table above by the keys "buy" and "use".
Item full_item()
{
    Item item;
    item.bundleId = "ru.example.maps";
    item.name = "Карты";
    item.appStoreId = "1000";
    item.version = "2.1";
    item.status = "failed";
    item.reason = "r";
    item.account = "a***a@example.com";
    item.fromFile = true;
    item.icon = std::string(64, 'a');
    item.from = "src";
    item.size = 5;
    item.sha256 = std::string(64, 'b');
    item.buy = Account{"a***a@example.com", "fa"};
    item.use = Account{"b***b@example.com", "fb"};
    item.errorCode = "device_locked";
    // By position the second step is taken as the empty form, so a key that it does not write
    // counts as optional for all steps.
    item.steps = {Step{"install", 1, false, true}, Step{"download", 1, true, false}};
    item.store = true;
    item.storeIn = std::vector<std::string>{"ru"};
    item.storefront = "ru";
    item.versionFrom = "phone";
    item.latestCode = "c";
    item.detail = "d";
    return item;
}

// One attempt with everything set, fit to stand as the full form inside a transfer's attempts.
Run full_run()
{
    Run run;
    run.startedAt = 1;
    run.finishedAt = 2;
    run.outcome = "ok";
    run.device = {"iPhone17,3", "n", "18.1"};
    run.accounts = {"a***a@example.com"};
    // The full item first and the empty one second, the order in which compare reads them.
    run.items = {full_item(), Item{}};
    run.restored = true;
    run.kind = "blocked";
    run.stage = "login";
    run.reasonCode = "login_failed";
    run.reason = "r";
    run.deviceLabel = "l";
    run.source = DeviceRef{"iPhone14,5", "s"};
    run.appVersion = "1.0";
    run.rev = 3;
    run.loginTrail = {LoginEvent{"prompt", 1}};
    run.phoneKey = "k";
    // All four fields are set here; which of them may be missing is decided by the least form kept
    // for "stop".
    run.stop = Stop{"queue_halted", "network", "installing", 5};
    return run;
}

// Used twice, as the first sample in the list of transfers and as the summary of a single
// transfer, so a new optional field has to be set only here.
TransferSummary full_summary()
{
    TransferSummary s;
    s.key = "k";
    s.day = "2026-03-12";
    s.number = 4;
    s.finishedAt = 2;
    s.state = "ok";
    s.blockedStage = "login";
    s.blockedReason = "r";
    s.stopCode = "user_stopped";
    s.target = {"iPhone17,3", "t"};
    s.source = DeviceRef{"iPhone14,5", "s"};
    s.login = Account{"a***a@example.com", "fa"};
    s.current = "Карты";
    // The pair lets a fixture's preview hold an app with its optional values unset.
    s.preview = {PreviewApp{"b", "n", std::string(64, 'a'), "done"}, PreviewApp{}};
    return s;
}

// Every record the fixtures hold, by the folder name the page uses for it.
std::map<std::string, std::function<Shape()>> writers()
{
    // Keys must equal the folder names exactly, since the test looks a writer up by folder. The
    // table holds functions, so a shape is built only when it is asked for.
    return {
        {"AccountStatus",
         [] {
             return Shape{to_json(AccountStatus{true, "a@b.c", "1", "h", "ru"}), to_json(AccountStatus{})};
         }},
        {"UpdateState",
         [] {
             UpdateState full{"1.0", true, true, "1.1", 5, 10, true, true};
             return Shape{to_json(full), to_json(UpdateState{})};
         }},
        {"UpdateProgress",
         [] { return Shape{to_json(UpdateProgress{"1.1", 5, 10}), to_json(UpdateProgress{})}; }},
        {"DeviceInfo",
         [] {
             // Filled by position, in the order the record declares its fields. A field added at
             // the end keeps its default here until it gets a value; if that default is written as
             // null, every real value in a fixture would be reported as another kind.
             DeviceInfo full{"u", "n", "iPhone14,5", "17.5", true, "2023-04-05T06:07:08Z"};
             return Shape{to_json(full), to_json(DeviceInfo{})};
         }},
        {"DeviceApp",
         [] {
             DeviceApp full{"b", "n", "1", "1", "2", "ru", true, true, "d", "m", "f", "h", true, "l", {"x"}, "s", "k"};
             return Shape{to_json(full), to_json(DeviceApp{})};
         }},
        {"DownloadProgress",
         [] {
             DownloadProgress full{"1", "downloading", 5, 10, 50.0, 1.5, 2, 0};
             return Shape{to_json(full), to_json(DownloadProgress{})};
         }},
        {"DownloadResult",
         [] {
             DownloadResult full{"w", "1", "2", "ready", "m", 5, "r", "p", "c", true, true};
             return Shape{to_json(full), to_json(DownloadResult{})};
         }},
        {"InstallPackage",
         [] {
             InstallPackage full{"n", "b", "1", "1.0", "2", "a@b.c", 5};
             return Shape{to_json(full), to_json(InstallPackage{})};
         }},
        {"CatalogApp",
         [] {
             CatalogApp full{"k", "n", "t", "1", "g", "w", "s", "m"};
             return Shape{to_json(full), to_json(CatalogApp{})};
         }},
        {"TransfersPage",
         [] {
             TransfersPage full;
             full.transfers = {full_summary(), TransferSummary{}};
             // The star marks a map for compare: the real keys vary with the data, and each value
             // has to be a number.
             full.days = {{"*", 1}};
             full.next = "k";
             return Shape{to_json(full), to_json(TransfersPage{})};
         }},
        {"TransferDetail",
         [] {
             TransferDetail full;
             full.summary = full_summary();
             // The second attempt is the empty form, which settles what an attempt may leave out.
             full.attempts = {RunResult{full_run(), true}, RunResult{}};
             full.apps = {TransferAppStatus{"b", "installed", 1}};
             return Shape{to_json(full), to_json(TransferDetail{})};
         }},
        {"LoginStatus",
         [] { return Shape{to_json(LoginStatus{7, "error", "m", "password_wrong"}), to_json(LoginStatus{})}; }},
        {"PrepareStatus",
         [] {
             PrepareStatus full{"failed", 1, 2, 3, 4, "disk"};
             return Shape{to_json(full), to_json(PrepareStatus{})};
         }},
        {"CatalogList",
         [] {
             catalog::CatalogList full{true, true, {"Банки"}, {CatalogApp{"k", "n", "t", "1", "g", "w", "s", "m"}, CatalogApp{}}};
             return Shape{catalog::to_json(full), catalog::to_json(catalog::CatalogList{})};
         }},
        {"LibraryData",
         [] {
             LibraryData full;
             // Only one sample, so id and name are both required in each group of a fixture.
             full.groups = {{"g1", "Работа"}};
             full.apps = {full_library_app(), LibraryApp{}};
             full.path = "/x";
             return Shape{to_json(full), to_json(LibraryData{})};
         }},
    };
}

fs::path fixtures_root()
{
    // The source folder is fixed when the test is built, so the result does not depend on where
    // the program is started.
    return fs::path(TEZMAR_SOURCE_DIR) / "frontend" / "tests" / "fixtures";
}

TEST(FrontendFixtures, every_fixture_has_the_shape_its_writer_gives)
{
    auto table = writers();
    std::size_t checked = 0;
    ASSERT_TRUE(fs::is_directory(fixtures_root())) << fixtures_root();
    for (const auto& folder : fs::directory_iterator(fixtures_root())) {
        // Loose files beside the record folders belong to no record and are passed over.
        if (!folder.is_directory()) continue;
        std::string record = folder.path().filename().string();
        auto writer = table.find(record);
        // A folder without a writer is a failure and not a skip; otherwise a new or misspelt
        // folder would go unchecked without notice.
        if (writer == table.end()) {
            ADD_FAILURE() << "fixtures of " << record << " have no writer in this test";
            continue;
        }
        Shape shape = writer->second();
        // Does not go into subfolders, so the material below TransfersPage/journal is not taken
        // for fixtures, while journal_first.json directly in TransfersPage is checked.
        for (const auto& file : fs::directory_iterator(folder.path())) {
            if (file.path().extension() != ".json") continue;
            std::ifstream in(file.path());
            std::stringstream text;
            text << in.rdbuf();
            auto fixture = read_in_order(text.str());
            if (!fixture) {
                ADD_FAILURE() << file.path() << " is not JSON";
                continue;
            }
            std::vector<std::string> faults;
            // The record's name starts the path in each message, and the file name is added when
            // the faults are reported.
            compare(*fixture, shape.full, shape.empty, record, faults);
            for (const auto& fault : faults) ADD_FAILURE() << file.path().filename() << ": " << fault;
            ++checked;
        }
    }
    // Without this the test would pass on a tree that holds no fixtures at all.
    EXPECT_GT(checked, 0u);
}

// The checker itself: each drift the page once had must be caught.
TEST(FrontendFixtures, the_shape_check_catches_each_kind_of_drift)
{
    Shape progress = writers()["DownloadProgress"]();
    Shape account = writers()["AccountStatus"]();
    struct Case {
        // Points at one of the two shapes above, which outlive the table.
        const Shape* shape;
        const char* fixture;
        const char* why;
    };
    // Each text departs from its shape in one way only. With a second fault in it, the check could
    // miss the named one and still pass.
    const Case drifts[] = {
        {&account, R"({"available":false,"email":null,"dsid":null,"emailHash":null,"storefront":null})",
         "storefront is left out when unset, never null"},
        {&account, R"({"available":false,"email":null,"dsid":null})", "emailHash is always written"},
        {&account, R"({"available":false,"dsid":null,"email":null,"emailHash":null})", "keys out of order"},
        {&progress,
         R"({"appStoreId":"","phase":"","bytes":0,"totalBytes":0,"percent":"0","speedBytesPerSecond":0,"elapsedSeconds":0,"secondsSinceProgress":0})",
         "a number written as text"},
        {&progress,
         R"({"appStoreId":"","phase":"","bytes":null,"totalBytes":null,"percent":null,"speedBytesPerSecond":0,"elapsedSeconds":0,"secondsSinceProgress":0})",
         "bytes are never null"},
        {&account, R"({"available":true,"email":null,"dsid":null,"emailHash":null,"extra":1})", "an unknown key"},
    };
    for (const auto& drift : drifts) {
        std::vector<std::string> faults;
        compare(*read_in_order(drift.fixture), drift.shape->full, drift.shape->empty, "r", faults);
        EXPECT_FALSE(faults.empty()) << drift.why;
    }
    std::vector<std::string> faults;
    // The other direction: a record in order must give no faults, or a checker that complains
    // about everything would pass the loop above. Here storefront is present, and the last drift
    // shows that leaving it out is no fault in itself.
    compare(*read_in_order(R"({"available":true,"email":"a@b.c","dsid":"7","emailHash":"h","storefront":"us"})"),
            account.full, account.empty, "r", faults);
    // The message is evaluated only when the expectation fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(faults.empty()) << faults.front();
}

using FixtureJournal = test::TempHome;

json::Json read_fixture(const std::string& path)
{
    return Json::parse(test::read_text(fixtures_root() / path));
}

// The browser scenario shows the fixture journal; it must be what the journal answers for the runs
// kept beside it, or the page would be tested against a journal that cannot exist.
TEST_F(FixtureJournal, the_fixture_pages_are_what_the_journal_answers_for_its_runs)
{
    fs::path source = fixtures_root() / "TransfersPage" / "journal";
    // The runs have to lie in the history folder before the session starts, since the session is
    // what reads them.
    fs::path history = home() / ".local/share/app.quindal.desktop/History";
    fs::create_directories(history);
    fs::copy_file(source / "runs.jsonl", history / "runs.jsonl");
    fs::copy_file(source / "numbers.json", history / "numbers.json");
    Json first = read_fixture("TransfersPage/journal_first.json");
    Json more = read_fixture("TransfersPage/journal_more.json");
    Json live = read_fixture("TransferDetail/journal_live.json");
    // The fixture's own commands go first, so whatever they answer comes before the answers to the
    // three requests added below.
    std::string script = test::read_text(source / "live.txt");
    script += R"(history_transfers {"query":{"tzOffset":0,"limit":20}})" "\n";
    // The cursor is taken from the fixture's first page and written back as JSON, so it keeps its
    // quotes. If the real journal gave another cursor, the comparison of "next" below would show
    // it.
    script += R"(history_transfers {"query":{"tzOffset":0,"limit":20,"before":)" + first["next"].dump() + "}}\n";
    script += R"(history_transfer {"tzOffset":0,"key":)" + live["summary"]["key"].dump() + "}\n";

    auto run = test::run_invoke_session({"--session"}, script);
    ASSERT_TRUE(run.ran) << run.err;
    std::vector<Json> answers;
    // Only answer lines matter, and the prefix "value " is 6 characters long. Other output of the
    // session is skipped.
    for (const auto& line : run.lines)
        if (line.rfind("value ", 0) == 0) answers.push_back(Json::parse(line.substr(6)));
    // The answers are picked from the end, because the number that live.txt produces is not fixed
    // here. With fewer than three, size() - 3 would wrap around to a huge index, so the test must
    // stop.
    ASSERT_GE(answers.size(), 3u) << run.err;
    const Json& real_first = answers[answers.size() - 3];
    const Json& real_more = answers[answers.size() - 2];
    const Json& real_live = answers.back();

    for (const auto& [fixture, real, name] : {std::tuple{&first, &real_first, "first page"}, std::tuple{&more, &real_more, "second page"}}) {
        EXPECT_EQ(real->at("total"), fixture->at("total")) << name;
        EXPECT_EQ(real->at("days"), fixture->at("days")) << name;
        EXPECT_EQ(real->at("next"), fixture->at("next")) << name;
        EXPECT_EQ(real->at("unreadable"), 0) << name;
        // Stops the test on a difference, since the loop below uses one index for both lists.
        ASSERT_EQ(real->at("transfers").size(), fixture->at("transfers").size()) << name;
        for (std::size_t i = 0; i < real->at("transfers").size(); ++i) {
            const Json& a = real->at("transfers")[i];
            const Json& b = fixture->at("transfers")[i];
            // Compared field by field so that a failure names the page, the transfer and the key.
            // Fields outside this list are not compared here.
            for (const char* key : {"key", "number", "state", "attempts", "counts", "from", "stopCode", "blockedStage", "login", "current", "preview"})
                EXPECT_EQ(a[key], b[key]) << name << " transfer " << i << " " << key;
        }
    }
    // Together the two pages hold each transfer once: a gap or an overlap at the cursor would
    // change the sum. It also means that the fixture has to fit into two pages of 20.
    EXPECT_EQ(first["transfers"].size() + more["transfers"].size(), first["total"].get<std::size_t>());
    // The live attempt's finish is the time the answer is made; everything else is the fixture's.
    EXPECT_EQ(real_live["summary"]["state"], "live");
    EXPECT_EQ(real_live["apps"], live["apps"]);
    ASSERT_EQ(real_live["attempts"].size(), 2u);
    // The first attempt is over, so it can be compared whole. Of the second only the running mark
    // is checked, because its finish time moves with each answer.
    EXPECT_EQ(real_live["attempts"][0], live["attempts"][0]);
    EXPECT_EQ(real_live["attempts"][1]["running"], true);
}

} // namespace
} // namespace quindal::records
