#include <gtest/gtest.h>

#include "catalog/catalog_list.hpp"
#include "support/catalog_service.hpp"
#include "support/eventually.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_home.hpp"

namespace quindal {
namespace {

namespace fs = std::filesystem;

// The last letter is upper case on purpose, so that a parser which folded the key to lower case
// would be noticed.
const std::string KEY = "0f8fad5b-d9cb-469f-a165-70867728950E";

TEST(CatalogText, white_space_runs_collapse_and_the_limit_counts_characters)
{
    // The limit applies after white space has been collapsed, and the result is not trimmed again:
    // "ab cd" cut at 3 gives "ab " with its space. The Cyrillic case keeps 3 letters, which are 6
    // bytes in UTF-8.
    struct Case {
        std::string text;
        std::size_t limit;
        std::string cleaned;
        const char* why;
    } cases[] = {
        {"  a \t\n b  ", 10, "a b", "runs and ends"},
        {"a\u00a0\u2003b\u3000c", 10, "a b c", "Unicode spaces"},
        {"абвгд", 3, "абв", "characters, not bytes"},
        {"ab cd", 3, "ab ", "a cut may end in a space"},
        {"   ", 5, "", "only spaces"},
    };
    for (const auto& c : cases) EXPECT_EQ(catalog::clean_catalog_text(c.text, c.limit), c.cleaned) << c.why;
}

TEST(CatalogText, an_entry_is_kept_only_with_a_key_and_a_name)
{
    const std::string stamp(64, 'a');
    // Builds a complete, valid entry and lets the patch overwrite or add fields, so a refusal
    // below can only come from what the patch changed.
    auto entry = [&](json::Json patch) {
        json::Json e = {{"key", KEY}, {"name", "App"}, {"tag", "t"}, {"version", "1"}, {"group", "g"}, {"keywords", "k"},
                        {"icon_sha256", stamp}, {"match", stamp}};
        for (auto& [k, v] : patch.items()) e[k] = v;
        return e;
    };
    // The key without its first character has 35 characters; the next one has the full 36 but an
    // underscore where the first hyphen belongs.
    EXPECT_FALSE(catalog::read_catalog_app(entry({{"key", KEY.substr(1)}})));
    EXPECT_FALSE(catalog::read_catalog_app(entry({{"key", "0f8fad5b_d9cb-469f-a165-70867728950e"}})));
    EXPECT_FALSE(catalog::read_catalog_app(entry({{"name", "   "}})));
    EXPECT_FALSE(catalog::read_catalog_app(entry({{"name", 5}})));
    EXPECT_FALSE(catalog::read_catalog_app(json::Json::array()));
    // Unusable optional fields do not cost the entry: tag, group and icon_sha256 become empty
    // optionals and version becomes an empty string. Only a bad key or name drops the whole entry.
    auto app = catalog::read_catalog_app(entry({{"tag", "  "}, {"group", 3}, {"version", nullptr}, {"icon_sha256", std::string(64, 'A')},
                                                {"iconSha256", stamp}}));
    ASSERT_TRUE(app);
    EXPECT_EQ(app->key, KEY) << "the key keeps its letter case";
    EXPECT_EQ(app->tag, std::nullopt);
    EXPECT_EQ(app->group, std::nullopt);
    EXPECT_EQ(app->version, "");
    EXPECT_EQ(app->iconSha256, std::nullopt) << "upper case is refused and iconSha256 is not read";
    EXPECT_EQ(app->match, stamp);

    json::Json apps = json::Json::array();
    // The five bad entries come first to show what the cap of 1000 counts. Cutting the input to
    // 1000 before filtering would leave 995; the expected 1000 means that only kept entries count.
    for (int i = 0; i < 5; ++i) apps.push_back(json::Json{{"name", "no key"}});
    for (int i = 0; i < 1200; ++i) apps.push_back(entry({}));
    auto parsed = catalog::parse_catalog_answer(json::Json{{"groups", {"a  b", 3, ""}}, {"apps", apps}});
    EXPECT_EQ(parsed.apps.size(), 1000u);
    // Groups get the same white space cleaning. The number 3 is dropped, while an empty string
    // stays as a group.
    EXPECT_EQ(parsed.groups, (std::vector<std::string>{"a b", ""}));
    EXPECT_TRUE(catalog::parse_catalog_answer(json::Json{{"apps", "x"}}).apps.empty());
}

class CatalogListTest : public test::TempHome {
protected:
    // The data folder callback captures the fixture, so a client must not outlive the test that
    // made it.
    service::ServiceClient client(std::string base)
    {
        return service::ServiceClient({std::move(base), stand_in.ca_file(), test::HANG_GUARD},
                                      {[this]() -> std::expected<fs::path, platform::PlatformError> { return *shell.app_data_folder(); },
                                       [](const platform::HttpHeaders&) {},
                                       [] { return std::string("on"); }});
    }
    service::ServiceClient client() { return client(stand_in.base_address()); }
    // The same folder that the client's callback returns, so tests can plant or read the file the
    // catalog functions use.
    fs::path cache_file() { return *shell.app_data_folder() / "Catalog.json"; }

    test::RecordingShell shell;
    test::CatalogService stand_in;
};

TEST_F(CatalogListTest, a_fresh_list_is_cached_and_answered_stale_when_the_service_is_gone)
{
    const std::string revision(64, 'b');
    stand_in.update([&](test::CatalogScenario& s) {
        s.revision = revision;
        s.groups = {"Игры"};
        s.apps = {{{"key", KEY}, {"name", " Old  App "}, {"group", "Игры"}}};
    });
    stand_in.start();
    auto c = client();
    auto fresh = catalog::catalog_list(shell, c);
    ASSERT_TRUE(fresh) << fresh.error().code;
    EXPECT_FALSE(fresh->stale);
    EXPECT_TRUE(fresh->available);
    ASSERT_EQ(fresh->apps.size(), 1u);
    EXPECT_EQ(fresh->apps[0].name, "Old App");
    // Nothing is cached yet, so since is sent empty.
    EXPECT_EQ(stand_in.requests().back().target, "/catalog?since=");

    // The next request names the cached revision, and "unchanged" keeps the cache.
    auto again = catalog::catalog_list(shell, c);
    ASSERT_TRUE(again);
    EXPECT_EQ(stand_in.requests().back().target, "/catalog?since=" + revision);
    // The equality covers the stale flag too: a list confirmed by "unchanged" counts as fresh,
    // although its content comes from the cache.
    EXPECT_EQ(*again, *fresh);

    auto cached = catalog::catalog_cached(shell, c);
    ASSERT_TRUE(cached);
    EXPECT_TRUE(cached->stale);
    EXPECT_EQ(cached->apps, fresh->apps);

    stand_in.stop();
    auto stale = catalog::catalog_list(shell, c);
    ASSERT_TRUE(stale);
    EXPECT_TRUE(stale->stale);
    EXPECT_EQ(stale->apps, fresh->apps);
    // The first 40 characters end exactly after "groups": and so fix the names and order of the
    // leading fields.
    EXPECT_EQ(json::dump(catalog::to_json(*stale)).substr(0, 40), R"({"available":true,"stale":true,"groups":)");
    EXPECT_EQ(stand_in.faults(), std::vector<std::string>{});
}

TEST_F(CatalogListTest, unchanged_with_another_revision_replaces_the_lists_and_a_bad_revision_is_refused)
{
    stand_in.update([](test::CatalogScenario& s) { s.apps = {{{"key", KEY}, {"name", "A"}}}; });
    stand_in.start();
    auto c = client();
    ASSERT_TRUE(catalog::catalog_list(shell, c));
    std::string before = test::read_text(cache_file());

    stand_in.update([](test::CatalogScenario& s) {
        // The revision differs from the cached one, so "unchanged" cannot refer to the lists held
        // here. The body carries no lists, and the result is therefore empty.
        s.routes["catalog"].raw_body = R"({"revision":")" + std::string(64, 'c') + R"(","unchanged":true})";
    });
    auto replaced = catalog::catalog_list(shell, c);
    ASSERT_TRUE(replaced);
    EXPECT_TRUE(replaced->apps.empty()) << "the answer's lists, empty here, replace the cached ones";

    // In turn: a revision of the wrong form, an answer that is not an object, and an answer
    // without a revision. Each is an error, even though a cache exists that could have been served
    // as stale.
    for (const char* body : {R"({"revision":"AB"})", R"([])", R"({"unchanged":true})"}) {
        stand_in.update([&](test::CatalogScenario& s) { s.routes["catalog"].raw_body = body; });
        auto refused = catalog::catalog_list(shell, c);
        ASSERT_FALSE(refused) << body;
        EXPECT_EQ(refused.error(), catalog::invalid_request_error()) << body;
    }
    EXPECT_NE(test::read_text(cache_file()), before);
}

TEST_F(CatalogListTest, a_cache_of_another_origin_or_revision_form_is_not_used)
{
    stand_in.start();
    fs::create_directories(cache_file().parent_path());
    // The revision is well formed, so the other origin is the only reason to pass this cache over.
    records::Cached foreign{"https://elsewhere.example", std::string(64, 'a'), {}, {}};
    test::write_text(cache_file(), foreign.serialize());
    auto reader = client();
    EXPECT_FALSE(catalog::catalog_cached(shell, reader));

    // 63 letters and one capital make the full 64 characters, and the origin matches, so only the
    // letter case is wrong.
    records::Cached odd{stand_in.base_address(), std::string(63, 'a') + "A", {}, {}};
    test::write_text(cache_file(), odd.serialize());
    auto c = client();
    ASSERT_TRUE(catalog::catalog_list(shell, c));
    EXPECT_EQ(stand_in.requests().back().target, "/catalog?since=") << "an upper-case revision is not sent";
}

TEST_F(CatalogListTest, without_a_service_nothing_is_sent_and_without_a_cache_the_error_passes)
{
    stand_in.start();
    auto none = client("");
    auto offline = catalog::catalog_list(shell, none);
    ASSERT_TRUE(offline);
    // An empty base address is not an error: the call succeeds with available false and empty
    // lists. An address that does not answer, as below, gives the "network" error when there is no
    // cache to fall back on.
    EXPECT_EQ(*offline, (catalog::CatalogList{false, false, {}, {}}));
    EXPECT_TRUE(stand_in.requests().empty());

    auto unreachable = client("https://127.0.0.1:1");
    auto failed = catalog::catalog_list(shell, unreachable);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, "network");
    EXPECT_FALSE(catalog::catalog_cached(shell, unreachable));
}

} // namespace
} // namespace quindal
