/*
 * Tests the local icon store and the handler that serves app icons from it. An icon is kept as a
 * file named by the SHA-256 of its bytes, its stamp, and that name lets a reader notice when the
 * content has changed. A request names a bundle id and may name a stamp; the picture comes from
 * the stamp's file or else from the entry for the app in Catalog.json. The fixture writes both
 * kinds of file straight into the app's data folder, so each test decides what is intact, damaged
 * or absent.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "catalog/icons.hpp"
#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_home.hpp"

namespace quindal {
namespace {

namespace fs = std::filesystem;

// The signature is followed by arbitrary text, which keeps the test pictures short and makes each
// tail give its own stamp.
std::string png(std::string_view tail)
{
    return std::string("\x89PNG\r\n\x1a\n", 8) + std::string(tail);
}

class CatalogIcons : public test::TempHome {
protected:
    fs::path data() { return *shell.app_data_folder(); }
    fs::path icons() { return data() / "CatalogIcons"; }

    // Puts an icon file named by its own stamp and answers the stamp.
    std::string put_icon(const std::string& bytes)
    {
        auto stamp = crypto::sha256_hex(bytes);
        fs::create_directories(icons());
        test::write_text(icons() / (stamp + ".png"), bytes);
        return stamp;
    }

    // Writes a whole catalog around the given apps. Calling it again replaces the earlier file.
    void write_catalog(const json::Json& apps)
    {
        fs::create_directories(data());
        // Through a rename, as the catalog saves it.
        test::write_text(data() / "Catalog.json.tmp", json::dump(json::Json{{"origin", "x"}, {"revision", "r"}, {"groups", json::Json::array()}, {"apps", apps}}));
        // The rename puts a different file under the name, with an inode of its own. Writing in
        // place would keep the inode, and the test of the rewritten catalog depends on it
        // changing.
        fs::rename(data() / "Catalog.json.tmp", data() / "Catalog.json");
    }

    test::RecordingShell shell;
};

// Each address either gives the stamp of its decoded bytes or nothing. The table runs through the
// media type, the encoding, the signature and the size limit of 262,144 bytes.
TEST_F(CatalogIcons, a_data_address_is_stored_once_under_its_stamp)
{
    const std::string bytes = png("icon");
    const std::string stamp = crypto::sha256_hex(bytes);
    struct Case {
        std::string address;
        std::optional<std::string> stamp;
        const char* why;
    } cases[] = {
        {png_data_url(bytes), stamp, "a PNG"},
        {"data:image/jpeg;base64," + base64_encode(bytes), std::nullopt, "another type"},
        {"data:image/png;base64," + base64url_encode(png("ico")), std::nullopt, "base64url, unpadded"},
        {"data:image/png;base64,!!!!", std::nullopt, "not base64"},
        {png_data_url("GIF89a-not-a-png"), std::nullopt, "no PNG signature"},
        {png_data_url(png("")), crypto::sha256_hex(png("")), "the signature alone is 8 bytes, enough"},
        {png_data_url(png(std::string(262'144 - 8, 'x'))), crypto::sha256_hex(png(std::string(262'144 - 8, 'x'))), "exactly the limit"},
        {png_data_url(png(std::string(262'144 - 7, 'x'))), std::nullopt, "one byte over"},
    };
    for (const auto& c : cases) EXPECT_EQ(catalog::store_icon_data_url(shell, c.address), c.stamp) << c.why;

    struct stat first{}, second{};
    ASSERT_EQ(::stat((icons() / (stamp + ".png")).c_str(), &first), 0);
    EXPECT_EQ(catalog::store_icon_data_url(shell, png_data_url(bytes)), stamp);
    ASSERT_EQ(::stat((icons() / (stamp + ".png")).c_str(), &second), 0);
    // A replacement by rename would give the name another inode, so an equal inode shows that the
    // second call left the file alone.
    EXPECT_EQ(first.st_ino, second.st_ino) << "a stored icon is not written again";
    EXPECT_EQ(test::read_text(icons() / (stamp + ".png")), bytes);

    // A damaged file under the stamp's name is replaced whole.
    test::write_text(icons() / (stamp + ".png"), png("damaged"));
    EXPECT_EQ(catalog::store_icon_data_url(shell, png_data_url(bytes)), stamp);
    EXPECT_EQ(test::read_text(icons() / (stamp + ".png")), bytes);
    for (const auto& entry : fs::directory_iterator(icons()))
        EXPECT_EQ(entry.path().extension(), ".png") << "no temporary is left: " << entry.path();
}

// A malformed stamp rejects the whole request instead of being ignored, while an unknown query is
// simply passed over. The bundle id may have up to 255 characters and is taken as it stands in the
// address.
TEST_F(CatalogIcons, request_addresses_are_read_undecoded_with_an_optional_exact_stamp)
{
    const std::string stamp(64, 'a');
    struct Case {
        std::string address;
        std::optional<std::string> bundle;
        std::optional<std::string> stamp;
        const char* why;
    } cases[] = {
        {"/com.example.App", "com.example.App", std::nullopt, "no query"},
        {"/com.example.App?s=" + stamp, "com.example.App", stamp, "a stamp"},
        {"/com.example.App?v=2", "com.example.App", std::nullopt, "another query is ignored"},
        {"/com.example.App?s=", std::nullopt, std::nullopt, "an empty stamp rejects"},
        {"/com.example.App?s=" + std::string(64, 'A'), std::nullopt, std::nullopt, "an upper-case stamp rejects"},
        {"/com.example.App?s=" + stamp + "0", std::nullopt, std::nullopt, "65 digits"},
        {"/com.example%20App", std::nullopt, std::nullopt, "percent signs are not decoded"},
        {"/com.example App", std::nullopt, std::nullopt, "a space"},
        {"/", std::nullopt, std::nullopt, "no bundle id"},
        {"", std::nullopt, std::nullopt, "an empty path counts as /"},
        {"/" + std::string(255, 'a'), std::string(255, 'a'), std::nullopt, "255 characters"},
        {"/" + std::string(256, 'a'), std::nullopt, std::nullopt, "256 characters"},
    };
    for (const auto& c : cases) {
        auto parsed = catalog::parse_app_icon_request(c.address);
        ASSERT_EQ(parsed.has_value(), c.bundle.has_value()) << c.why;
        // The assertion above makes both sides agree, so a missing result was expected here and
        // has nothing more to compare.
        if (!parsed) continue;
        EXPECT_EQ(parsed->bundle_id, *c.bundle) << c.why;
        EXPECT_EQ(parsed->stamp, c.stamp) << c.why;
    }
}

// The stamp is part of the address, so a picture that matches it can never change there and may be
// kept for 31,536,000 seconds, 365 days. A picture chosen through the catalog can change later and
// is kept for 3,600 seconds, one hour.
TEST_F(CatalogIcons, only_the_named_picture_is_cached_for_a_year)
{
    // A stamp whose file was missing used to be answered with the catalog's picture marked
    // immutable, so the page kept a different icon under that address for a year.
    const std::string named = put_icon(png("named"));
    const std::string catalogued = put_icon(png("catalogued"));
    // The catalog names an app by a hash of its bundle id, not by the id itself. The handler has
    // to compute the same value to find the entry.
    write_catalog(json::Json::array({{{"match", catalog::match_value("com.example.App")}, {"iconSha256", catalogued}}}));
    // A well-formed stamp without a file. It passes the parsing and so reaches the fallback,
    // unlike the empty stamp in the last case.
    const std::string missing(64, 'c');
    struct Case {
        std::string method;
        std::string uri;
        int status;
        std::string body;
        std::string cache;
        const char* why;
    } cases[] = {
        {"GET", "appicon://localhost/com.example.App?s=" + named, 200, png("named"), "max-age=31536000, immutable", "the named file"},
        {"GET", "appicon://localhost/com.example.App?s=" + catalogued, 200, png("catalogued"), "max-age=31536000, immutable", "the catalog's file is the named one"},
        {"GET", "appicon://localhost/com.example.App?s=" + missing, 200, png("catalogued"), "max-age=3600", "a missing stamp falls back to the catalog"},
        {"GET", "appicon://localhost/com.example.App", 200, png("catalogued"), "max-age=3600", "no stamp"},
        {"POST", "appicon://localhost/com.example.App", 404, "", "", "not GET"},
        {"GET", "appicon://localhost/com.other.App", 404, "", "", "not in the catalog"},
        {"GET", "appicon://localhost/com.example.App?s=", 404, "", "", "a malformed query"},
    };
    for (const auto& c : cases) {
        auto answer = catalog::serve_app_icon(shell, c.method, c.uri);
        EXPECT_EQ(answer.status, c.status) << c.why;
        EXPECT_EQ(answer.body, c.body) << c.why;
        // An error answer carries no headers at all, so it has no cache time either.
        if (c.status != 200) {
            EXPECT_TRUE(answer.headers.empty()) << c.why;
            continue;
        }
        std::vector<std::pair<std::string, std::string>> expected = {
            {"Content-Type", "image/png"}, {"X-Content-Type-Options", "nosniff"}, {"Cache-Control", c.cache}};
        EXPECT_EQ(answer.headers, expected) << c.why;
    }

    // A damaged file is never served, even when the catalog names it.
    test::write_text(icons() / (catalogued + ".png"), png("tampered"));
    EXPECT_EQ(catalog::serve_app_icon(shell, "GET", "appicon://localhost/com.example.App").status, 404);
}

// Asks for the same app after each change to Catalog.json. An index kept from the previous read
// would go on answering with the old icon.
TEST_F(CatalogIcons, the_index_follows_a_rewritten_catalog)
{
    const std::string first = put_icon(png("first"));
    const std::string second = put_icon(png("second"));
    const auto match = catalog::match_value("com.example.App");
    write_catalog(json::Json::array({{{"match", match}, {"iconSha256", first}}}));
    EXPECT_EQ(catalog::serve_app_icon(shell, "GET", "appicon://localhost/com.example.App").body, png("first"));
    // Same size, rewritten at once: the inode tells, the time may not.
    write_catalog(json::Json::array({{{"match", match}, {"iconSha256", second}}}));
    EXPECT_EQ(catalog::serve_app_icon(shell, "GET", "appicon://localhost/com.example.App").body, png("second"));
    // An upper-case stamp in the catalog is not indexed.
    std::string upper = second;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF, and char may be signed.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    write_catalog(json::Json::array({{{"match", match}, {"iconSha256", upper}}}));
    EXPECT_EQ(catalog::serve_app_icon(shell, "GET", "appicon://localhost/com.example.App").status, 404);
    fs::remove(data() / "Catalog.json");
    // The icon files are still in the folder, but without a catalog nothing links the app to one
    // of them.
    EXPECT_EQ(catalog::serve_app_icon(shell, "GET", "appicon://localhost/com.example.App").status, 404);
}

// Pins the value to a digest worked out independently, because catalogs already written contain
// it. A change to the prefix, the separator or the order would leave their entries unfound.
TEST(CatalogMatch, the_match_value_hashes_the_prefix_a_nul_and_the_bundle_id)
{
    // The 23 characters do not include the NUL. For this bundle id of 15 characters the hash
    // covers 23 + 1 + 15 = 39 bytes.
    EXPECT_EQ(catalog::MATCH_PREFIX.size(), 23u);
    // Worked out with sha256sum of printf 'tezmar.catalog.match.v1\0com.example.App'.
    EXPECT_EQ(catalog::match_value("com.example.App"), "4f4abca2673a75e38f01d23c2e7711d8565d5636ed42c85fd1baabd858359f02");
}

} // namespace
} // namespace quindal
