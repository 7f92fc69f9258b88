/*
 * Checks how catalog records are read from JSON and written back: the icon list, the store
 * availability cache, the cached catalog, the icon index and the arguments sent by the front end.
 * Accepted inputs are compared with golden texts or with expected records, and refused ones stand
 * in tables that pair a text with the reason. Two kinds of input follow different rules: a list or
 * file read as text is refused for a repeated key, while a command argument keeps the last value.
 * One bad element refuses a whole list or file, but the icon index just skips it.
 */
#include <gtest/gtest.h>

#include "records/catalog.hpp"
#include "records_tables.hpp"

namespace quindal::records {
namespace {

using test::compact;
using test::read_argument;

TEST(AppIconRecord, reads_and_writes_the_icon_childs_list)
{
    // The input has what the reader must put up with: white space around the list, an unknown key,
    // keys in another order and a missing dataUrl.
    auto list = read_app_icon_list(
        " [{\"bundleId\":\"com.a\",\"dataUrl\":\"data:image/png;base64,iVBORw0KGgo=\",\"extra\":{\"k\":[1]}},"
        "{\"dataUrl\":null,\"bundleId\":\"com.b\"},{\"bundleId\":\"com.c\"}]\r\n");
    ASSERT_TRUE(list.has_value()) << list.error().text();
    // The written form is fixed: bundleId comes first, unknown keys are gone, and a missing
    // dataUrl is written as null, just like one that was null in the input.
    EXPECT_EQ(write_app_icon_list(*list),
              R"([{"bundleId":"com.a","dataUrl":"data:image/png;base64,iVBORw0KGgo="},)"
              R"({"bundleId":"com.b","dataUrl":null},{"bundleId":"com.c","dataUrl":null}])");
    EXPECT_EQ(write_app_icon_list({}), "[]");

    // A single record is read from a parsed value here, not from text, and a missing dataUrl
    // becomes nullopt.
    auto one = AppIcon::deserialize(json::Json::parse(R"({"bundleId":"com.d"})"));
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(*one, (AppIcon{"com.d", std::nullopt}));
}

TEST(AppIconRecord, refuses_the_whole_list_for_one_bad_element_or_shape)
{
    // Each text has one fault. The case with a numeric bundleId puts a good element first, which
    // shows that the elements read before the fault are not handed back as a partial list.
    const test::Refused cases[] = {
        {R"({"bundleId":"com.a"})", "an object where the list belongs"},
        {"null", "null where the list belongs"},
        {R"([{"dataUrl":null}])", "an element without bundleId"},
        {R"([{"bundleId":"com.a"},{"bundleId":7}])", "a later element whose bundleId is a number"},
        {R"([{"bundleId":"com.a","dataUrl":5}])", "a dataUrl that is not a text"},
        {R"([{"bundleId":"com.a","bundleId":"com.b"}])", "a key given twice"},
        {R"([null])", "an element that is not an object"},
        {R"([{"bundleId":"com.a"}] x)", "a character after the list"},
        {"\xEF\xBB\xBF[]", "a byte-order mark"},
        {"", "no output at all"},
    };
    for (const auto& c : cases) {
        // The trace adds the reason to a failure message, since the line number alone is the same
        // for the whole table.
        SCOPED_TRACE(c.why);
        EXPECT_FALSE(read_app_icon_list(c.text).has_value());
    }
}

TEST(StoreAvailabilityRecord, file_is_one_pretty_object_under_cache_keys_and_answer_is_compact)
{
    const StoreAvailability ru = {"284882215", "available", "ru", 1700000000};
    // The file form is indented by two spaces, has no line end after the last brace and writes
    // checkedAt as a bare integer. Changing any of this changes the bytes of the stored file.
    const std::string file = "{\n"
                             "  \"ru:284882215\": {\n"
                             "    \"appStoreId\": \"284882215\",\n"
                             "    \"status\": \"available\",\n"
                             "    \"country\": \"ru\",\n"
                             "    \"checkedAt\": 1700000000\n"
                             "  }\n"
                             "}";
    EXPECT_EQ(write_store_availability_file({{"ru:284882215", ru}}), file);
    // The list form drops the cache keys and keeps the order given. A checkedAt of 0 is written as
    // a value, not left out.
    EXPECT_EQ(write_store_availability_list({ru, {"1", "notFound", "us", 0}}),
              R"([{"appStoreId":"284882215","status":"available","country":"ru","checkedAt":1700000000},)"
              R"({"appStoreId":"1","status":"notFound","country":"us","checkedAt":0}])");
    EXPECT_EQ(write_store_availability_file({}), "{}");

    // Reading back what was written must give an equal map, with both the cache keys and the
    // records under them intact.
    const StoreAvailabilityMap two = {{"ru:284882215", ru}, {"us:1", {"1", "notFound", "us", 0}}};
    auto read = read_store_availability_file(write_store_availability_file(two));
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(*read, two);
    // An object without members is a valid file and gives an empty map, which differs from a
    // refusal.
    auto empty = read_store_availability_file(" {} \n");
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
}

TEST(StoreAvailabilityRecord, refuses_the_whole_file_for_one_bad_entry)
{
    // This is one valid member without the outer braces, so a case can put it beside a bad member,
    // repeat it or add a stray character after it.
    const std::string good = R"("ru:1":{"appStoreId":"1","status":"unknown","country":"ru","checkedAt":5})";
    // The number cases show that checkedAt takes only a plain non-negative integer: 1e3 is refused
    // although its value is the whole number 1000. A repeated key is refused even if both values
    // agree, so the reader has to notice it before a map merges the two.
    const test::Refused cases[] = {
        {"{" + good + R"(,"ru:2":{"appStoreId":"2","status":"unknown","country":"ru","checkedAt":1.5}})",
         "checkedAt with a fraction"},
        {R"({"ru:1":{"appStoreId":"1","status":"unknown","country":"ru","checkedAt":-1}})", "checkedAt negative"},
        {R"({"ru:1":{"appStoreId":"1","status":"unknown","country":"ru","checkedAt":"5"}})", "checkedAt as a text"},
        {R"({"ru:1":{"appStoreId":"1","status":"unknown","country":"ru","checkedAt":1e3}})", "checkedAt with an exponent"},
        {R"({"ru:1":{"appStoreId":1,"status":"unknown","country":"ru","checkedAt":5}})", "appStoreId as a number"},
        {R"({"ru:1":{"appStoreId":"1","status":"unknown","checkedAt":5}})", "country missing"},
        {R"({"ru:1":{"appStoreId":"1","status":null,"country":"ru","checkedAt":5}})", "status null"},
        {R"({"ru:1":{"appStoreId":"1","appStoreId":"1","status":"unknown","country":"ru","checkedAt":5}})",
         "a key given twice, even with the same value"},
        {"{" + good + "," + good + "}", "a cache key given twice"},
        {"\xEF\xBB\xBF{" + good + "}", "a byte-order mark"},
        {"{" + good + "}}", "a character after the object"},
        {R"([{"appStoreId":"1","status":"unknown","country":"ru","checkedAt":5}])", "the array form"},
        {R"({"ru:1":5})", "a member that is no record"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_FALSE(read_store_availability_file(c.text).has_value());
    }
}

TEST(CatalogCacheRecord, writes_golden_texts_and_reads_them_back)
{
    // The raw strings are broken off to insert two digests of 64 characters, `a` repeated for
    // iconSha256 and `0` repeated for match. The name holds Cyrillic letters and escaped quotes.
    const std::string full_app =
        R"({"key":"0e8a4c2f-1b3d-4f5a-8b6c-7d8e9f0a1b2c","name":"Клуб \"Ёж\"","tag":"игра","version":"2.1",)"
        R"("group":"Игры","keywords":"ёж клуб","iconSha256":")" + std::string(64, 'a') +
        R"(","match":")" + std::string(64, '0') + R"("})";
    // A row gives the input, the text expected after reading and writing it, and the reason. Where
    // the first two are equal, the input is already in the written form and must come back byte
    // for byte. The second row differs on purpose: keys are put in order, `later` and `unknown`
    // vanish, and the missing tag, group, iconSha256 and match appear as null.
    test::expect_rewrites<Cached>({
        {R"({"origin":"https://x.example","revision":"r","groups":[],"apps":[]})",
         R"({"origin":"https://x.example","revision":"r","groups":[],"apps":[]})", "an empty catalog"},
        {R"({"apps":[{"keywords":"","version":"1","name":"A","key":"k","later":{"field":[1,2]}}],)"
         R"("groups":["Игры"],"revision":"r","origin":"o","unknown":null})",
         R"({"origin":"o","revision":"r","groups":["Игры"],"apps":[{"key":"k","name":"A","tag":null,"version":"1",)"
         R"("group":null,"keywords":"","iconSha256":null,"match":null}]})",
         "keys in any order, unknown keys dropped, absent optional texts written as null"},
        {R"({"origin":"o","revision":"r","groups":[],"apps":[)" + full_app + "]}",
         R"({"origin":"o","revision":"r","groups":[],"apps":[)" + full_app + "]}",
         "every field present, Cyrillic kept as it is and quotes escaped"},
        {R"({"origin":"o","revision":"r","groups":[],"apps":[{"key":"k","name":"A","tag":null,"version":"1",)"
         R"("group":null,"keywords":"k","iconSha256":null,"match":null}]})",
         R"({"origin":"o","revision":"r","groups":[],"apps":[{"key":"k","name":"A","tag":null,"version":"1",)"
         R"("group":null,"keywords":"k","iconSha256":null,"match":null}]})", "null optional texts read as absent"},
    });

    // Only two fields are set, so this shows that groups and apps start out empty and are written
    // as [], not as null or left out. The reader needs that, because it refuses a file in which
    // either key is missing.
    Cached cached;
    cached.origin = "o";
    cached.revision = "r";
    EXPECT_EQ(cached.serialize(), R"({"origin":"o","revision":"r","groups":[],"apps":[]})");
    EXPECT_EQ(Cached::deserialize(cached.serialize()).value(), cached);
}

TEST(CatalogCacheRecord, refuses_the_whole_file_for_one_bad_entry)
{
    // A complete entry with only its required keys. The first case puts it before an entry without
    // keywords, so the refusal can come only from the second one.
    const std::string app = R"({"key":"k","name":"A","version":"1","keywords":""})";
    // An empty groups list is fine, but null or a missing key is not; optional texts such as tag
    // may be null or absent, yet not a number. The repeated key sits inside an entry, so the check
    // for repeats must reach nested objects too.
    test::expect_refused_documents<Cached>({
        {R"({"origin":"o","revision":"r","groups":[],"apps":[)" + app + R"(,{"key":"k","name":"B","version":"1"}]})",
         "one entry without keywords"},
        {R"({"origin":"o","revision":"r","groups":null,"apps":[]})", "groups null"},
        {R"({"origin":"o","revision":"r","apps":[]})", "groups missing"},
        {R"({"origin":"o","revision":"r","groups":[]})", "apps missing"},
        {R"({"origin":"o","revision":"r","groups":[1],"apps":[]})", "a group that is not a text"},
        {R"({"origin":"o","revision":"r","groups":[],"apps":[{"key":"k","name":"A","version":"1","keywords":"",)"
         R"("tag":5}]})", "a tag that is not a text"},
        {R"({"origin":"o","revision":"r","groups":[],"apps":[{"key":"k","key":"k","name":"A","version":"1",)"
         R"("keywords":""}]})", "a key given twice inside an entry"},
        {R"({"origin":"o","revision":7,"groups":[],"apps":[]})", "revision as a number"},
        {"\xEF\xBB\xBF" R"({"origin":"o","revision":"r","groups":[],"apps":[]})", "a byte-order mark"},
        {R"([])", "a list instead of the object"},
    });
}

TEST(CatalogIconIndex, takes_only_lower_case_digests_of_64_digits_and_keeps_the_later_match)
{
    const std::string a(64, 'a');
    // This digest differs from the other one and mixes digits with a letter, so the final lookup
    // shows which of the two m1 entries was kept.
    const std::string b = std::string(63, '0') + "f";
    auto apps = json::Json::parse(
        R"([{"match":"m1","iconSha256":")" + a + R"("},)"                            // taken
        R"({"match":"m2","iconSha256":")" + std::string(63, 'a') + R"("},)"          // 63 digits
        R"({"match":"m3","iconSha256":")" + std::string(64, 'A') + R"("},)"          // capitals
        R"({"match":"m4","iconSha256":")" + std::string(63, 'a') + R"(g"},)"         // not hexadecimal
        R"({"match":5,"iconSha256":")" + a + R"("},)"                                // match not a text
        R"({"match":"m5","iconSha256":null},)"                                       // no digest
        R"({"iconSha256":")" + a + R"("},)"                                          // no match
        R"("not an object",)"
        R"({"match":"m1","iconSha256":")" + b + R"("}])");                           // replaces the first m1
    auto table = index_catalog_icons(apps);
    // Nine elements go in and seven are skipped. The other two share the key m1, so one row
    // remains. The size is checked before the lookup below because operator[] on a map would add a
    // missing key.
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table["m1"], b);
    // A value that is not a list gives an empty table and no error.
    EXPECT_TRUE(index_catalog_icons(json::Json::object()).empty());
}

TEST(CatalogInputs, read_the_reports_of_the_front_end)
{
    // An empty version is accepted as a text, and the unknown key `x` is skipped with everything
    // nested in it.
    auto app = read_argument<SeenApp>(
        R"({"bundleId":"com.a","appStoreId":"12","name":"A","version":"","placeholder":true,"x":[{}]})");
    ASSERT_TRUE(app.has_value()) << app.error().text();
    EXPECT_EQ(*app, (SeenApp{"com.a", "12", "A", "", true}));

    auto device = read_argument<SeenDevice>(R"({"model":"iPhone14,2"})");
    ASSERT_TRUE(device.has_value());
    // A missing label becomes an empty text, while model has to be given.
    EXPECT_EQ(*device, (SeenDevice{"iPhone14,2", ""}));

    // Empty texts pass the reader: it checks that the keys are there and hold texts, not what the
    // texts say.
    auto icons = read_argument<std::vector<IconItem>>(R"([{"bundleId":"com.a","dataUrl":"x"},{"dataUrl":"","bundleId":""}])");
    ASSERT_TRUE(icons.has_value());
    EXPECT_EQ(*icons, (std::vector<IconItem>{{"com.a", "x"}, {"", ""}}));

    // Command arguments are parsed before they are read: the last of a repeated key counts.
    auto repeated = read_argument<SeenDevice>(R"({"model":1,"model":"iPhone15,3","label":"Мой"})");
    // The first model is a number and would be refused on its own; it does no harm because parsing
    // has already replaced it with the second.
    ASSERT_TRUE(repeated.has_value());
    EXPECT_EQ(*repeated, (SeenDevice{"iPhone15,3", "Мой"}));
}

TEST(CatalogInputs, refuse_what_the_readers_do_not_take)
{
    // Nothing is converted to fit: the text "true" is no boolean and the number 1 is no text. The
    // flag placeholder has no default, so leaving it out is refused and not read as false.
    test::expect_refused_arguments<SeenApp>({
        {R"({"bundleId":"a","appStoreId":"1","name":"A","version":""})", "placeholder missing"},
        {R"({"bundleId":"a","appStoreId":"1","name":"A","version":"","placeholder":null})", "placeholder null"},
        {R"({"bundleId":"a","appStoreId":1,"name":"A","version":"","placeholder":false})", "appStoreId as a number"},
        {R"({"bundleId":"a","appStoreId":"1","name":"A","version":null,"placeholder":false})", "version null"},
        {R"({"bundleId":"a","appStoreId":"1","name":"A","version":"","placeholder":"true"})", "placeholder as a text"},
    });
    // A default covers only a missing key. An explicit null is still a value of the wrong type, so
    // `label` may be left out but not set to null.
    test::expect_refused_arguments<SeenDevice>({
        {R"({"label":"x"})", "model missing"},
        {R"({"model":"m","label":null})", "label null although it has a default"},
        {R"("iPhone")", "a text instead of the object"},
    });
    // Unlike the icon list read from text above, dataUrl is required here, and null is refused.
    test::expect_refused_arguments<std::vector<IconItem>>({
        {R"([{"bundleId":"a","dataUrl":"x"},{"bundleId":"b"}])", "one item without dataUrl refuses the list"},
        {R"([{"bundleId":"a","dataUrl":null}])", "dataUrl null"},
        {R"({"bundleId":"a","dataUrl":"x"})", "an object where the list belongs"},
    });
}

} // namespace
} // namespace quindal::records
