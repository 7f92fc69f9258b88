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
#include "records/library.hpp"
#include "records/payloads.hpp"
#include "records/update_state.hpp"

namespace quindal::records {
namespace {

using json::Json;
namespace fs = std::filesystem;

// What a writer gives with every optional value set, and with none set. Arrays in `full` hold
// the full element first and, when the elements have optional values, the empty one second.
struct Shape {
    Json full;
    Json empty;
};

// The strict reader gives a value without key order; the order is what this test checks, so the
// text is read again in order once the strict reader has taken it (no key given twice).
std::optional<Json> read_in_order(const std::string& text)
{
    if (!json::parse(text, json::Duplicates::Refuse)) return std::nullopt;
    return Json::parse(text);
}

std::string kind_of(const Json& value)
{
    if (value.is_null()) return "null";
    if (value.is_boolean()) return "boolean";
    if (value.is_number()) return "number";
    if (value.is_string()) return "string";
    if (value.is_array()) return "array";
    return "object";
}

void compare(const Json& fixture, const Json& full, const Json& empty, const std::string& at,
             std::vector<std::string>& faults)
{
    if (kind_of(fixture) != kind_of(full)) {
        faults.push_back(at + ": " + kind_of(fixture) + " where the writer writes " + kind_of(full));
        return;
    }
    if (full.is_array()) {
        if (full.empty()) return;
        const Json& element_full = full.front();
        const Json& element_empty = full.size() > 1 ? full[1] : full.front();
        for (std::size_t i = 0; i < fixture.size(); ++i)
            compare(fixture[i], element_full, element_empty, at + "[" + std::to_string(i) + "]", faults);
        return;
    }
    if (!full.is_object()) return;

    std::vector<std::string> order;
    for (const auto& [key, value] : full.items()) order.push_back(key);
    std::size_t last = 0;
    bool first = true;
    for (const auto& [key, value] : fixture.items()) {
        auto place = std::find(order.begin(), order.end(), key);
        if (place == order.end()) {
            faults.push_back(at + "." + key + ": a key the writer never writes");
            continue;
        }
        std::size_t index = static_cast<std::size_t>(place - order.begin());
        if (!first && index < last) faults.push_back(at + "." + key + ": out of the writer's order");
        last = index;
        first = false;
        const bool empty_has = empty.is_object() && empty.contains(key);
        if (value.is_null()) {
            if (!empty_has || !empty[key].is_null()) faults.push_back(at + "." + key + ": null where the writer never writes null");
            continue;
        }
        const Json& nested_empty = empty_has && kind_of(empty[key]) == kind_of(full[key]) ? empty[key] : full[key];
        compare(value, full[key], nested_empty, at + "." + key, faults);
    }
    for (const auto& key : order) {
        if (fixture.contains(key)) continue;
        if (empty.is_object() && empty.contains(key)) faults.push_back(at + "." + key + ": missing, but the writer always writes it");
    }
}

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

// Every record the fixtures hold, by the folder name the page uses for it.
std::map<std::string, std::function<Shape()>> writers()
{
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
             full.groups = {{"g1", "Работа"}};
             full.apps = {full_library_app(), LibraryApp{}};
             full.path = "/x";
             return Shape{to_json(full), to_json(LibraryData{})};
         }},
    };
}

fs::path fixtures_root()
{
    return fs::path(TEZMAR_SOURCE_DIR) / "frontend" / "tests" / "fixtures";
}

TEST(FrontendFixtures, every_fixture_has_the_shape_its_writer_gives)
{
    auto table = writers();
    std::size_t checked = 0;
    ASSERT_TRUE(fs::is_directory(fixtures_root())) << fixtures_root();
    for (const auto& folder : fs::directory_iterator(fixtures_root())) {
        if (!folder.is_directory()) continue;
        std::string record = folder.path().filename().string();
        auto writer = table.find(record);
        if (writer == table.end()) {
            ADD_FAILURE() << "fixtures of " << record << " have no writer in this test";
            continue;
        }
        Shape shape = writer->second();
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
            compare(*fixture, shape.full, shape.empty, record, faults);
            for (const auto& fault : faults) ADD_FAILURE() << file.path().filename() << ": " << fault;
            ++checked;
        }
    }
    EXPECT_GT(checked, 0u);
}

// The checker itself: each drift the page once had must be caught.
TEST(FrontendFixtures, the_shape_check_catches_each_kind_of_drift)
{
    Shape progress = writers()["DownloadProgress"]();
    Shape account = writers()["AccountStatus"]();
    struct Case {
        const Shape* shape;
        const char* fixture;
        const char* why;
    };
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
    compare(*read_in_order(R"({"available":true,"email":"a@b.c","dsid":"7","emailHash":"h","storefront":"us"})"),
            account.full, account.empty, "r", faults);
    EXPECT_TRUE(faults.empty()) << faults.front();
}

} // namespace
} // namespace quindal::records
