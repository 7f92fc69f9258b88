/*
 * Checks how a device's app list, given as XML or binary property list bytes, becomes app records,
 * and how the store metadata inside it is read. Most cases build small XML fragments, wrap them
 * into a document, run the parser and compare fields of the resulting records. Cases about a
 * single app go through one_app, which relies on parsed to report a refused document. The later
 * tests call the metadata and scalar readers directly on an already parsed list. The tests share
 * no state, so their order does not matter.
 */
#include "devices/apps.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <plist/plist.h>

#include "common/json.hpp"
#include "plist_text.hpp"
#include "support/plist_builder.hpp"

namespace quindal {
namespace {

using namespace test::plist;
using ::testing::ElementsAre;

// GoogleTest's fatal assertions need a function returning void, so a refused document is recorded
// here as a non-fatal failure and an empty list is returned. The calling test keeps running, which
// is why callers that index into the result assert its size first.
std::vector<records::DeviceApp> parsed(const std::string& xml)
{
    auto apps = parse_app_list(xml);
    EXPECT_TRUE(apps) << (apps ? "" : apps.error().message);
    return apps ? *apps : std::vector<records::DeviceApp>{};
}

// One app from a one-element array.
records::DeviceApp one_app(const std::string& body)
{
    // The body is a run of key and value fragments placed after a fixed identifier. An app whose
    // body names nothing is therefore still accepted, and takes "com.example.app" as its name.
    auto apps = parsed(document(array(dict(str("CFBundleIdentifier", "com.example.app") + body))));
    EXPECT_EQ(apps.size(), 1u);
    return apps.empty() ? records::DeviceApp{} : apps.front();
}

// Keeps the order of the list, so a comparison with ElementsAre checks the sorting as well as
// which apps survived.
std::vector<std::string> ids(const std::vector<records::DeviceApp>& apps)
{
    std::vector<std::string> out;
    for (const auto& app : apps) out.push_back(app.bundleId);
    return out;
}

TEST(ParseAppList, keyed_dictionary_gives_its_keys_as_bundle_ids_in_order)
{
    // The names A1, A2 and A3 rise in the order of the entries, so sorting by name moves nothing.
    // Keys ordered by text would put "com.a" first. The third entry shows that an identifier
    // inside the app's dictionary wins over the key it stands under.
    auto apps = parsed(document(dict(key("com.b") + dict(str("CFBundleDisplayName", "A1")) + key("com.a") +
                                     dict(str("CFBundleDisplayName", "A2")) + key("com.c") +
                                     dict(str("CFBundleIdentifier", "com.own") + str("CFBundleDisplayName", "A3")))));
    // Equal-looking names sort by text; the keys were taken in dictionary order.
    EXPECT_THAT(ids(apps), ElementsAre("com.b", "com.a", "com.own"));
}

TEST(ParseAppList, one_app_dictionary_and_binary_form_are_read)
{
    // The top dictionary here is the app itself and not a map of apps. Its values are strings, and
    // a map holding a string value is refused in the test of wrong documents.
    const std::string xml = document(dict(str("CFBundleIdentifier", "com.one") + str("CFBundleName", "One")));
    EXPECT_THAT(ids(parsed(xml)), ElementsAre("com.one"));

    plist_t node = nullptr;
    plist_from_xml(xml.data(), static_cast<uint32_t>(xml.size()), &node);
    ASSERT_NE(node, nullptr);
    char* bin = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &bin, &length);
    // The binary form is a separate buffer, so the tree can be released before that buffer is
    // read.
    plist_free(node);
    // The length is passed explicitly because binary property lists contain zero bytes, and
    // building from the pointer alone would stop at the first one.
    std::string binary(bin, length);
    free(bin);
    // Makes sure the conversion produced the binary format, so that the parse below does not
    // merely repeat the XML case.
    ASSERT_TRUE(binary.starts_with("bplist00"));
    auto apps = parse_app_list(binary);
    ASSERT_TRUE(apps);
    EXPECT_EQ(apps->front().name, "One");
}

TEST(ParseAppList, duplicate_bundle_id_keeps_the_first_entry)
{
    // "Second" is dropped because "com.x" is already taken, while "com.X" counts as another app.
    // Of the two left, "First" sorts before "Third", which is what makes index 0 predictable.
    auto apps = parsed(document(array(dict(str("CFBundleIdentifier", "com.x") + str("CFBundleName", "First")) +
                                      dict(str("CFBundleIdentifier", "com.x") + str("CFBundleName", "Second")) +
                                      dict(str("CFBundleIdentifier", "com.X") + str("CFBundleName", "Third")))));
    ASSERT_EQ(apps.size(), 2u); // the comparison is case-sensitive
    EXPECT_EQ(apps[0].name, "First");
}

TEST(ParseAppList, entries_without_usable_bundle_id_or_not_dictionaries_are_skipped)
{
    // Four entries fall out for different reasons: no identifier, an integer where a string is
    // needed, an identifier of control characters only, and a bare string in place of a
    // dictionary. In an array such entries cost only themselves and the rest of the list is still
    // read.
    auto apps = parsed(document(array(dict(str("CFBundleName", "No id")) + dict(integer("CFBundleIdentifier", "5")) +
                                      dict(str("CFBundleIdentifier", "\x01\x02")) + "<string>stray</string>" +
                                      dict(str("CFBundleIdentifier", "com.ok")))));
    EXPECT_THAT(ids(apps), ElementsAre("com.ok"));
}

TEST(ParseAppList, names_fall_back_from_display_name_to_bundle_name_to_id)
{
    // An empty name counts as a missing one, so the search moves on to the next source and ends at
    // the identifier. The last case shows the cap: 300 letters are cut to 200 rather than refused.
    EXPECT_EQ(one_app(str("CFBundleDisplayName", "") + str("CFBundleName", "Mail")).name, "Mail");
    EXPECT_EQ(one_app(str("CFBundleDisplayName", "") + str("CFBundleName", "")).name, "com.example.app");
    EXPECT_EQ(one_app(str("CFBundleDisplayName", "Почта") + str("CFBundleName", "Mail")).name, "Почта");
    EXPECT_EQ(one_app(str("CFBundleDisplayName", std::string(300, 'n'))).name, std::string(200, 'n'));
}

TEST(ParseAppList, sort_is_by_lower_cased_name_and_stable)
{
    // "Alpha" and "alpha" are equal once lower-cased, so 2 stays ahead of 3 as in the input, and
    // "beta" follows. Lower-casing has to cover Cyrillic too: a capital Я has a lower code point
    // than a small а, so without it 4 would come before 5.
    auto apps = parsed(document(array(dict(str("CFBundleIdentifier", "1") + str("CFBundleName", "beta")) +
                                      dict(str("CFBundleIdentifier", "2") + str("CFBundleName", "Alpha")) +
                                      dict(str("CFBundleIdentifier", "3") + str("CFBundleName", "alpha")) +
                                      dict(str("CFBundleIdentifier", "4") + str("CFBundleName", "Яблоко")) +
                                      dict(str("CFBundleIdentifier", "5") + str("CFBundleName", "арбуз")))));
    EXPECT_THAT(ids(apps), ElementsAre("2", "3", "1", "5", "4"));

    // Records put in order where they stand, along cycles of every length: each keeps its own
    // fields whole.
    std::string many;
    for (int i = 0; i < 60; ++i) {
        // 37 and 60 share no factor, so i from 0 to 59 gives 60 different ranks, starting 11, 48,
        // 25.
        const int rank = (i * 37 + 11) % 60; // every rank once, far from its place
        // Adding 1000 gives all names four digits, so text order equals numeric order. Without it
        // "n10" would sort before "n2" and the position would no longer equal the rank.
        many += dict(str("CFBundleIdentifier", "id" + std::to_string(rank)) + str("CFBundleName", "n" + std::to_string(1000 + rank)) +
                     str("CFBundleShortVersionString", "v" + std::to_string(rank)));
    }
    apps = parsed(document(array(many)));
    ASSERT_EQ(apps.size(), 60u);
    // The position is compared with the name, identifier and version together, so a record whose
    // fields were mixed with another's during sorting fails here.
    for (int rank = 0; rank < 60; ++rank) {
        EXPECT_EQ(apps[rank].name, "n" + std::to_string(1000 + rank));
        EXPECT_EQ(apps[rank].bundleId, "id" + std::to_string(rank));
        EXPECT_EQ(apps[rank].version, "v" + std::to_string(rank));
    }
}

TEST(ParseAppList, store_identifiers_follow_their_rules)
{
    // The store identifier may come as a string or an integer. A string is kept as written, so
    // "0042" stays "0042", unlike the version and account identifiers below, which lose their
    // leading zeros.
    struct Case {
        std::string metadata;
        std::optional<std::string> appStoreId;
        const char* why;
    } cases[] = {
        {integer("itemId", "0"), std::nullopt, "the integer 0"},
        {str("itemId", "0042"), "0042", "a string keeps its leading zeros"},
        {integer("itemId", "284882215"), "284882215", "an integer"},
        {integer("itemId", "-5"), std::nullopt, "a negative integer"},
        {str("itemId", "12a"), std::nullopt, "not only digits"},
        {str("itemId", std::string(21, '1')), std::nullopt, "21 digits"},
        {"", std::nullopt, "no itemId"},
    };
    for (const auto& c : cases) EXPECT_EQ(one_app(metadata(c.metadata)).appStoreId, c.appStoreId) << c.why;
}

TEST(ParseAppList, external_version_belongs_to_the_installed_version_only)
{
    // The external identifier describes the version named beside it in the metadata. With 2.1
    // installed and 2.0 in the metadata it would label the wrong build, so it is dropped; when
    // both say 2.1 it is kept, with "00123" read as "123".
    const std::string external = str("softwareVersionExternalIdentifier", "00123");
    auto older = one_app(str("CFBundleShortVersionString", "2.1") +
                         metadata(external + str("bundleShortVersionString", "2.0")));
    EXPECT_EQ(older.version, "2.1");
    EXPECT_EQ(older.externalVersionId, std::nullopt);
    auto same = one_app(str("CFBundleShortVersionString", "2.1") +
                        metadata(external + str("bundleShortVersionString", "2.1")));
    EXPECT_EQ(same.externalVersionId, "123");
    // Without a version of its own the app takes the metadata's, and with it the identifier.
    auto from_metadata = one_app(metadata(external + str("bundleShortVersionString", " 3.0 ")));
    EXPECT_EQ(from_metadata.version, "3.0");
    EXPECT_EQ(from_metadata.externalVersionId, "123");
}

TEST(ParseAppList, store_country_from_code_then_storefront_number)
{
    // Two outcomes must stay apart: "other" means a storefront number is present but maps to no
    // known country, while an empty optional means there was neither a usable code nor a number.
    struct Case {
        std::string metadata;
        std::optional<std::string> country;
        const char* why;
    } cases[] = {
        {str("storefrontCountryCode", " US "), "us", "trimmed and lower-cased"},
        {str("storefrontCountryCode", "USA") + str("s", "143469"), "ru", "a bad code falls back to the number"},
        {str("storefrontCountryCode", "USA") + integer("s", "143999"), "other", "six digits outside the table"},
        {integer("s", "1434"), "other", "four digits"},
        {str("storefrontCountryCode", "USA"), std::nullopt, "neither usable"},
    };
    for (const auto& c : cases) EXPECT_EQ(one_app(metadata(c.metadata)).storeCountry, c.country) << c.why;
    // An app with no store metadata at all gets no country, not "other".
    EXPECT_EQ(one_app("").storeCountry, std::nullopt);
}

TEST(ParseAppList, a_field_is_read_up_to_what_it_can_hold)
{
    // Each text is refused by its length before it is copied or lower-cased: the longest a field
    // holds reads as before, a byte more is none.
    const std::string address = std::string(64, 'b') + "@" + std::string(251, 'e') + ".ru"; // 319 bytes
    const struct {
        std::string metadata;
        std::optional<std::string> email, country, store_id;
        const char* why;
    } cases[] = {
        {str("AppleID", address + " "), address, std::nullopt, std::nullopt, "an address of 320 bytes with its space"},
        {str("AppleID", address + "  "), std::nullopt, std::nullopt, std::nullopt, "one byte past"},
        {str("storefrontCountryCode", std::string(7, ' ') + "Us" + std::string(7, ' ')), std::nullopt, "us", std::nullopt,
         "a code of 16 bytes with its space"},
        {str("storefrontCountryCode", std::string(7, ' ') + "Us" + std::string(8, ' ')) + str("s", "143441"),
         std::nullopt, "us", std::nullopt, "one byte past, and the storefront instead"},
        {str("storefrontCountryCode", std::string(7, ' ') + "Us" + std::string(8, ' ')), std::nullopt, std::nullopt,
         std::nullopt, "one byte past alone"},
        {str("itemId", std::string(20, '9')), std::nullopt, std::nullopt, std::string(20, '9'), "20 digits"},
        {str("itemId", std::string(21, '9')), std::nullopt, std::nullopt, std::nullopt, "21 digits"},
    };
    // All three fields are compared in each case, so a value leaking into a field that should be
    // empty is caught too.
    for (const auto& c : cases) {
        const auto app = one_app(metadata(c.metadata));
        EXPECT_EQ(app.accountEmailFull, c.email) << c.why;
        EXPECT_EQ(app.storeCountry, c.country) << c.why;
        EXPECT_EQ(app.appStoreId, c.store_id) << c.why;
    }
    // A name of 200 characters of four bytes each is kept whole.
    std::string wide;
    // 200 characters of four bytes make 800 bytes, so the name limit must count characters, not
    // bytes. The added "x" is character 201 and is cut.
    for (int i = 0; i < 200; ++i) wide += "\U0001F600";
    EXPECT_EQ(one_app(str("CFBundleDisplayName", wide + "x")).name, wide);
}

TEST(ParseAppList, a_text_led_by_control_characters_keeps_what_clipping_it_whole_keeps)
{
    // Guards against a text cut at 800 bytes before its control characters are dropped: what was
    // left was a prefix of its value, cut inside a character, or nothing.
    const auto controls = [](std::size_t count) { return std::string(count, '\x01'); };
    std::string emoji;
    for (int i = 0; i < 250; ++i) emoji += "\U0001F600";
    const std::string first_200_emoji = emoji.substr(0, 200 * 4);
    // Takes the extra fields by value and adds the identifier to that copy, so a case lists only
    // what differs from a bare app.
    const auto app = [](std::string id, json::Json more = json::Json::object()) {
        more["CFBundleIdentifier"] = std::move(id);
        return more;
    };
    // The control counts place byte 800 inside the useful text. After 790 of them only
    // "com.heldou" would fit, making both identifiers equal and losing one app as a duplicate;
    // after 798, "12.5" would shrink to "12"; after 800 nothing would be left. One control before
    // the emoji would split the 200th character, with 797 bytes used and three remaining.
    const struct {
        json::Json list;
        std::string answer; // each app: identifier, name, version, signer
        const char* why;
    } cases[] = {
        {json::Json::array({app(controls(790) + "com.heldout.app"), app(controls(790) + "com.heldout.other")}),
         "com.heldout.app|com.heldout.app|| com.heldout.other|com.heldout.other||", "two identifiers"},
        {json::Json::array({app(controls(800) + "x")}), "x|x||", "an identifier of one character"},
        {json::Json{{controls(800) + "com.key", json::Json::object()}}, "com.key|com.key||",
         "a key naming an app that names none"},
        {json::Json::array({app("com.a", {{"CFBundleShortVersionString", controls(798) + "12.5"}})}), "com.a|com.a|12.5|",
         "a version"},
        {json::Json::array({app("com.a", {{"iTunesMetadata", {{"bundleShortVersionString", controls(798) + "12.5"}}}})}),
         "com.a|com.a|12.5|", "the store metadata's version"},
        {json::Json::array({app("com.a", {{"CFBundleDisplayName", controls(1) + emoji}})}),
         "com.a|" + first_200_emoji + "||", "a name of characters of four bytes"},
        {json::Json::array({app("com.a", {{"CFBundleName", controls(5'000) + "Почта"}})}), "com.a|Почта||",
         "a name after thousands"},
        {json::Json::array({app("com.a", {{"SignerIdentity", controls(900) + "Apple iPhone OS Application Signing"}})}),
         "com.a|com.a||Apple iPhone OS Application Signing", "a signer"},
    };
    for (const auto& c : cases) {
        // Both encodings must give the same answer, so a difference in how either one delivers
        // text shows up here.
        for (const bool binary : {false, true}) {
            const std::string list = binary ? test::binary_plist_of(c.list) : test::xml_plist_of(c.list);
            const auto apps = parse_app_list(list);
            ASSERT_TRUE(apps) << c.why;
            std::string answer;
            for (const auto& read : *apps)
                answer += (answer.empty() ? "" : " ") + read.bundleId + "|" + read.name + "|" + read.version + "|" +
                          read.signerIdentity.value_or("");
            EXPECT_EQ(answer, c.answer) << c.why << (binary ? ", binary" : ", XML");
        }
    }
}

TEST(ParseAppList, purchase_account_from_metadata_and_account_info)
{
    // Wraps the fields in the two nested dictionaries where the metadata keeps the purchasing
    // account.
    auto info = [](const std::string& body) {
        return key("com.apple.iTunesStore.downloadInfo") + dict(key("accountInfo") + dict(body));
    };
    // Two different accounts: the metadata's wins, and accountInfo's e-mail is not used.
    auto split = one_app(metadata(integer("DSPersonID", "111") + info(integer("DSPersonID", "222") +
                                                                      str("AppleID", "other@example.com"))));
    EXPECT_EQ(split.accountDsid, "111");
    EXPECT_EQ(split.accountEmailFull, std::nullopt);
    EXPECT_EQ(split.accountEmailHash, std::nullopt);

    // With no account in the metadata itself, the nested one supplies both number and e-mail. The
    // address is trimmed and lower-cased, and its mask keeps the first two characters and the last
    // one before the "@": "buyer" becomes "bu***r".
    auto from_info = one_app(metadata(info(str("DSPersonID", "0222") + str("AppleID", " Buyer@Example.com "))));
    EXPECT_EQ(from_info.accountDsid, "222");
    EXPECT_EQ(from_info.accountEmailFull, "buyer@example.com");
    EXPECT_EQ(from_info.accountEmailMasked, "bu***r@example.com");
    EXPECT_EQ(from_info.accountEmailHash->size(), 64u);

    // "apple-id" is tried before "AppleID", and an implausible address is passed over.
    auto order = one_app(metadata(str("apple-id", "not an address") + str("AppleID", "second@example.com")));
    EXPECT_EQ(order.accountEmailFull, "second@example.com");
}

TEST(ParseAppList, placeholder_demoted_and_signer)
{
    // An app can be marked as a placeholder by its type or by a boolean flag, and each way is
    // tried alone. The demoted flag must be a real boolean, since the string "yes" leaves it
    // false, and an empty signer reads as none.
    auto placeholder = one_app(str("ApplicationType", "PlaceHolder") + boolean("IsDemotedApp", true) +
                               str("SignerIdentity", "Apple iPhone OS Application Signing"));
    EXPECT_TRUE(placeholder.isPlaceholder);
    EXPECT_TRUE(placeholder.isDemoted);
    EXPECT_EQ(placeholder.signerIdentity, "Apple iPhone OS Application Signing");
    auto flagged = one_app(boolean("IsPlaceholder", true) + str("SignerIdentity", "") + str("IsDemotedApp", "yes"));
    EXPECT_TRUE(flagged.isPlaceholder);
    EXPECT_FALSE(flagged.isDemoted);
    EXPECT_EQ(flagged.signerIdentity, std::nullopt);
    EXPECT_FALSE(one_app(str("ApplicationType", "User")).isPlaceholder);
}

TEST(ParseAppList, metadata_given_as_dictionary_or_broken_data)
{
    auto as_dict = one_app(key("iTunesMetadata") + dict(integer("itemId", "7")));
    EXPECT_EQ(as_dict.appStoreId, "7");
    // Unreadable metadata costs only the fields drawn from it: the app stays in the list with its
    // own version.
    auto broken = one_app(data("iTunesMetadata", "not a property list") + str("CFBundleShortVersionString", "1.0"));
    EXPECT_EQ(broken.appStoreId, std::nullopt);
    EXPECT_EQ(broken.version, "1.0");
}

TEST(ParseAppList, wrong_documents_are_refused_with_their_messages)
{
    // Both kinds of refusal share one error code and differ in message: one for bytes that are not
    // a property list, the other for a list of the wrong shape. The texts are compared exactly, so
    // rewording them in the parser means changing them here.
    struct Case {
        std::string bytes;
        const char* message;
        const char* why;
    } cases[] = {
        {"", "Не удалось разобрать список приложений.", "empty output"},
        {"not a plist", "Не удалось разобрать список приложений.", "text"},
        {document("<string>apps</string>"), "Неожиданный формат списка приложений.", "a string at the top"},
        {document(dict(key("com.a") + "<string>x</string>")), "Неожиданный формат списка приложений.",
         "a keyed dictionary with a value that is not a dictionary"},
    };
    for (const auto& c : cases) {
        auto apps = parse_app_list(c.bytes);
        ASSERT_FALSE(apps) << c.why;
        EXPECT_EQ(apps.error().code, "invalid_response") << c.why;
        EXPECT_EQ(apps.error().message, c.message) << c.why;
    }
}

TEST(MetadataVersion, reads_data_or_dictionary_and_limits_length)
{
    // Returns a value, so it cannot use a fatal assertion; a failed read is recorded and then
    // gives an empty optional. With an empty body the metadata entry is absent, and looking it up
    // must still lead to no version.
    auto version_of = [](const std::string& body) {
        const std::string xml = document(dict(body));
        auto list = quindal::plist::read(xml);
        EXPECT_TRUE(list) << body;
        return list ? metadata_version(list->root()["iTunesMetadata"]) : std::nullopt;
    };
    // Trimming covers the tab and the wide space U+3000, not just the plain space. A version of 65
    // characters is refused outright instead of being cut, as names are.
    EXPECT_EQ(version_of(metadata(str("bundleShortVersionString", "\t1.2\u3000"))), "1.2");
    EXPECT_EQ(version_of(key("iTunesMetadata") + dict(str("bundleShortVersionString", "4"))), "4");
    EXPECT_EQ(version_of(metadata(str("bundleShortVersionString", std::string(65, '9')))), std::nullopt);
    EXPECT_EQ(version_of(metadata(str("bundleShortVersionString", "  "))), std::nullopt);
    EXPECT_EQ(version_of(""), std::nullopt);
}

TEST(PlistValueText, digits_without_leading_zeros)
{
    // Zeros are stripped from the front, so "000123" gives "123" and "000" has nothing left and
    // gives no value. The largest signed 64-bit integer still passes, while reals, negatives and
    // 21-digit strings do not.
    struct Case {
        std::string value;
        std::optional<std::string> text;
    } cases[] = {
        {"<integer>123</integer>", "123"},          {"<string>000123</string>", "123"},
        {"<string>000</string>", std::nullopt},     {"<integer>0</integer>", std::nullopt},
        {"<string></string>", std::nullopt},        {"<integer>-4</integer>", std::nullopt},
        {"<real>1.5</real>", std::nullopt},         {"<string>" + std::string(21, '7') + "</string>", std::nullopt},
        {"<integer>9223372036854775807</integer>", "9223372036854775807"},
        // Past 64 signed bits an integer has no value, rather than a truncated one.
        {"<integer>18446744073709551615</integer>", std::nullopt},
    };
    for (const auto& c : cases) {
        auto list = quindal::plist::read(document(c.value));
        ASSERT_TRUE(list) << c.value;
        EXPECT_EQ(plist_value_text(list->root()), c.text) << c.value;
    }
}

} // namespace
} // namespace quindal
