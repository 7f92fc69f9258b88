#include <gtest/gtest.h>

#include "catalog/catalog_list.hpp"
#include "catalog/icon_exchange.hpp"
#include "catalog/icons.hpp"
#include "catalog/sightings.hpp"
#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "support/catalog_service.hpp"
#include "support/eventually.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_home.hpp"

namespace quindal {
namespace {

namespace fs = std::filesystem;
using records::IconItem;
using records::SeenApp;
using records::SeenDevice;

// Only the 8-byte signature is genuine; the tail is free text. That suffices because the code
// under test looks at the signature, the size and the hash, not at a picture.
std::string png(std::string_view tail)
{
    return std::string("\x89PNG\r\n\x1a\n", 8) + std::string(tail);
}

class CatalogExchange : public test::TempHome {
protected:
    void TearDown() override
    {
        EXPECT_EQ(stand_in.faults(), std::vector<std::string>{});
        TempHome::TearDown();
    }
    service::ServiceClient client()
    {
        return service::ServiceClient({stand_in.base_address(), stand_in.ca_file(), test::HANG_GUARD},
                                      {[this]() -> std::expected<fs::path, platform::PlatformError> { return root() / "data"; },
                                       [](const platform::HttpHeaders&) {},
                                       [] { return std::string("on"); }});
    }
    fs::path icons() { return *shell.app_data_folder() / "CatalogIcons"; }
    // Counts by prefix, so a full icon path counts one icon while "/catalog/icons" counts each
    // request below that path too.
    std::size_t requests_to(std::string_view prefix)
    {
        std::size_t n = 0;
        for (const auto& r : stand_in.requests()) n += r.target.starts_with(prefix) ? 1 : 0;
        return n;
    }

    test::RecordingShell shell;
    test::CatalogService stand_in;
    std::vector<std::chrono::milliseconds> pauses;
    // Takes the place of real waiting. The recorded lengths let a test check both that a retry
    // waited and for how long.
    catalog::Pause pause = [this](std::chrono::milliseconds wait) { pauses.push_back(wait); };
};

// Five hashes cover five sources: an intact file, the service alone, a damaged file with a good
// service copy, a service copy with wrong bytes, and nothing at all. The answers keep the order of
// the request, with null where no valid picture was found.
TEST_F(CatalogExchange, icon_data_comes_from_an_intact_file_or_the_service_and_a_bad_list_is_refused)
{
    const std::string served = png("served"), cached = png("cached"), wrong = png("wrong");
    const std::string served_sha = crypto::sha256_hex(served), cached_sha = crypto::sha256_hex(cached);
    const std::string damaged_sha = crypto::sha256_hex(png("damaged")), lying_sha = crypto::sha256_hex(png("lying"));
    stand_in.update([&](test::CatalogScenario& s) {
        s.icons[served_sha] = served;
        s.icons[damaged_sha] = png("damaged");
        s.icons[lying_sha] = wrong; // bytes that hash to another value
    });
    stand_in.start();
    fs::create_directories(icons());
    test::write_text(icons() / (cached_sha + ".png"), cached);
    // The file bears the hash of "damaged" but holds "damaged!", so its content no longer matches
    // its name.
    test::write_text(icons() / (damaged_sha + ".png"), png("damaged!"));
    auto c = client();

    // One good hash repeated 49 times, so only the length of the list can be the reason for the
    // refusal.
    std::vector<std::string> too_many(49, served_sha);
    EXPECT_EQ(catalog::catalog_icon_data(shell, c, too_many, pause).error(), catalog::invalid_request_error());
    std::string upper = served_sha;
    upper[0] = 'A';
    if (upper == served_sha) upper[1] = 'B';
    // One malformed hash refuses the whole list, although the other is valid. Hashes must be in
    // lower case because they also serve as file names and request paths.
    EXPECT_EQ(catalog::catalog_icon_data(shell, c, {served_sha, upper}, pause).error(), catalog::invalid_request_error());
    // An empty list is valid and gives an empty array, not an error. Like the refusals above, it
    // sends no request.
    EXPECT_EQ(*catalog::catalog_icon_data(shell, c, {}, pause), json::Json::array());
    EXPECT_EQ(stand_in.requests().size(), 0u);

    // Well formed, since e is a hexadecimal digit, but unknown to the service. It therefore passes
    // the list check and fails only at the download.
    const std::string absent(64, 'e');
    auto data = catalog::catalog_icon_data(shell, c, {cached_sha, served_sha, damaged_sha, lying_sha, absent}, pause);
    ASSERT_TRUE(data);
    EXPECT_EQ(*data, (json::Json{png_data_url(cached), png_data_url(served), png_data_url(png("damaged")), nullptr, nullptr}));
    EXPECT_EQ(requests_to("/catalog/icons/" + cached_sha), 0u) << "an intact file needs no request";
    EXPECT_EQ(test::read_text(icons() / (damaged_sha + ".png")), png("damaged")) << "a damaged file is replaced";
    EXPECT_EQ(test::read_text(icons() / (served_sha + ".png")), served);
    EXPECT_FALSE(fs::exists(icons() / (lying_sha + ".png"))) << "bytes of another hash are never written";
    EXPECT_EQ(requests_to("/catalog/icons/" + absent), 2u) << "one retry, no third attempt";
    EXPECT_EQ(stand_in.faults(), std::vector<std::string>{});
}

TEST_F(CatalogExchange, a_download_that_fails_once_is_retried_after_a_second)
{
    const std::string icon = png("retry");
    const std::string sha = crypto::sha256_hex(icon);
    stand_in.update([&](test::CatalogScenario& s) {
        s.icons[sha] = icon;
        s.routes["icon"].fail_once = true;
    });
    stand_in.start();
    auto c = client();
    auto data = catalog::catalog_icon_data(shell, c, {sha}, pause);
    ASSERT_TRUE(data);
    EXPECT_EQ((*data)[0], png_data_url(icon));
    EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1)}));
}

// Five of the ten items pass the local checks: a, b, c, d and e. They go out as a with b, c with
// d, and e alone, which makes three requests.
TEST_F(CatalogExchange, uploads_go_two_at_a_time_and_a_failed_chunk_is_reported_not_retried)
{
    // Requests are counted from 0, so this fails the second chunk, c with d. The third chunk is
    // still sent.
    stand_in.update([](test::CatalogScenario& s) { s.routes["upload"].fail_request = 1; });
    stand_in.start();
    auto c = client();
    const std::string good = png_data_url(png("icon"));
    std::vector<IconItem> items = {
        {"com.a", good},
        {"com.bad space", good},
        {"com.b", good},
        {"com.c", png_data_url(png(std::string(262'144 - 8, 'x')))},
        {"com.too.big", png_data_url(png(std::string(262'144 - 7, 'x')))},
        {"com.short", png_data_url("\x89PNG\r\n\x1a")},
        {"com.d", good},
        {std::string(256, 'a'), good},
        {"com.e", good},
        {"com.jpeg", "data:image/jpeg;base64," + base64_encode(png("x"))},
    };
    auto result = catalog::catalog_icons(c, items);
    ASSERT_TRUE(result);
    // Items turned down locally appear in neither list. Only what was really sent can be accepted
    // or failed.
    EXPECT_EQ(result->accepted, (std::vector<std::string>{"com.a", "com.b", "com.e"}));
    EXPECT_EQ(result->failed, (std::vector<std::string>{"com.c", "com.d"}));
    EXPECT_EQ(requests_to("/catalog/icons"), 3u);
    auto first = stand_in.requests().front().body;
    // The text up to the opening quote of the png value has 38 characters. The 39th is the first
    // one after the 22 characters of "data:image/png;base64,", so the service gets bare base64
    // without the prefix.
    EXPECT_EQ(first.substr(0, 39), R"({"icons":[{"bundle_id":"com.a","png":")" + good.substr(22, 1));

    // Seventeen items are too many and refuse the call as a whole, while a single bad item is
    // merely skipped.
    EXPECT_EQ(catalog::catalog_icons(c, std::vector<IconItem>(17, {"x", "y"})).error(), catalog::invalid_request_error());
    auto none = catalog::catalog_icons(c, {{"com.bad space", good}});
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, catalog::IconUploadResult{});
    EXPECT_EQ(requests_to("/catalog/icons"), 3u);
}

// Tests the building of the request body alone, without a service. One bad app refuses the entire
// report, whereas untidy texts are only cleaned.
TEST(Sightings, the_report_is_checked_whole_and_its_texts_cleaned)
{
    // 8 digits, a hyphen and 16 digits make 25 characters. The other accepted form in the table
    // has 40 digits and no hyphen.
    const std::string udid25 = "00008030-001A2B3C4D5E6F70";
    const SeenApp app{"com.example.App", "284882215", "  My   App ", " 1.0 ", false};
    struct Case {
        std::string udid;
        std::vector<SeenApp> apps;
        bool accepted;
        const char* why;
    } cases[] = {
        {udid25, {app}, true, "a 25-character identifier with a hyphen"},
        {std::string(40, 'a'), {app}, true, "40 hexadecimal digits"},
        {std::string(24, 'a'), {app}, false, "24 characters"},
        {std::string(41, 'a'), {app}, false, "41 characters"},
        {std::string(24, 'a') + " ", {app}, false, "a space"},
        {udid25, {}, false, "no apps"},
        {udid25, std::vector<SeenApp>(2, app), false, "a repeated bundle id"},
        {udid25, {app, {"COM.EXAMPLE.APP", "1", "", "", true}}, true, "letter case differs: both are sent"},
        {udid25, {{"com.x", "0", "", "", false}}, false, "App Store id 0"},
        {udid25, {{"com.x", "012", "", "", false}}, false, "a leading zero"},
        {udid25, {{"com.x", std::string(21, '1'), "", "", false}}, false, "21 digits"},
        {udid25, {{"com/x", "1", "", "", false}}, false, "a slash in the bundle id"},
    };
    for (const auto& c : cases) {
        auto body = catalog::build_sightings_request(c.udid, c.apps, std::nullopt);
        EXPECT_EQ(body.has_value(), c.accepted) << c.why;
    }
    std::vector<SeenApp> many;
    // The ids differ, so the list cannot be refused for repeats. At 301 it fails, and with one
    // removed, at 300, it passes.
    for (int i = 0; i < 301; ++i) many.push_back({"com.x" + std::to_string(i), "1", "", "", false});
    EXPECT_FALSE(catalog::build_sightings_request(udid25, many, std::nullopt));
    many.pop_back();
    EXPECT_TRUE(catalog::build_sightings_request(udid25, many, std::nullopt));

    auto body = catalog::build_sightings_request(udid25, {app, {"com.blank", "2", "   ", "", true}, {"com.long", "3", std::string(200, 'n'), "", false}},
                                                 SeenDevice{"iPhone14,2", "  Телефон   Ани "});
    ASSERT_TRUE(body);
    EXPECT_EQ(body->dump().substr(0, 119),
              R"({"apps":[{"app_store_id":"284882215","bundle_id":"com.example.App","name":"My App","placeholder":false,"version":"1.0"})");
    // A name that is blank after cleaning is replaced by the bundle id.
    EXPECT_EQ((*body)["apps"][1]["name"], "com.blank");
    // A long name is cut to 120 characters instead of refusing the report.
    EXPECT_EQ((*body)["apps"][2]["name"], std::string(120, 'n'));
    EXPECT_EQ((*body)["model"], "iPhone14,2");
    EXPECT_EQ((*body)["label"], "Телефон Ани");
    // A blank label is dropped on its own and the model is kept.
    auto no_label = catalog::build_sightings_request(udid25, {app}, SeenDevice{"iPhone14,2", "   "});
    EXPECT_FALSE(no_label->contains("label"));
    EXPECT_TRUE(no_label->contains("model"));
    // A malformed model takes the label with it, even though the label is fine. The report itself
    // still goes out.
    auto no_device = catalog::build_sightings_request(udid25, {app}, SeenDevice{"iPhone 14", "x"});
    EXPECT_FALSE(no_device->contains("model"));
    EXPECT_FALSE(no_device->contains("label"));
}

// The first request carries the model and is refused; the second has the same apps with neither
// model nor label.
TEST_F(CatalogExchange, a_refused_report_with_a_device_is_sent_once_more_without_it)
{
    stand_in.update([](test::CatalogScenario& s) {
        s.refuse_model = true;
        s.need_icons = {"com.example.App", "com.not.reported", "com.example.App"};
    });
    stand_in.start();
    auto c = client();
    const std::vector<SeenApp> apps = {{"com.example.App", "1", "App", "", false}};
    auto wanted = catalog::catalog_report(c, std::string(40, 'f'), apps, SeenDevice{"iPhone14,2", "Аня"});
    ASSERT_TRUE(wanted) << wanted.error().code;
    // An id that was not in the report is filtered out of the wanted icons. The order stays, and
    // so does the repeated id.
    EXPECT_EQ(*wanted, (std::vector<std::string>{"com.example.App", "com.example.App"}));
    auto requests = stand_in.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0].body.find(R"("model":"iPhone14,2")"), std::string::npos);
    EXPECT_EQ(requests[1].body.find("model"), std::string::npos);
    EXPECT_EQ(requests[1].body.find("label"), std::string::npos);

    // Without a device a refusal is final.
    auto refused_once = catalog::catalog_report(c, std::string(40, 'f'), apps, std::nullopt);
    ASSERT_TRUE(refused_once);
    stand_in.update([](test::CatalogScenario& s) { s.routes["sightings"].status = 403; });
    auto refused = catalog::catalog_report(c, std::string(40, 'f'), apps, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, "refused");
    // One more request than before, so the 403 was not followed by a second attempt.
    EXPECT_EQ(stand_in.requests().size(), 4u);
}

} // namespace
} // namespace quindal
