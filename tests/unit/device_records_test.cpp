/*
 * Pins the JSON form of the device records: the key names, their order, and what stands in for a
 * value that is not there. One test per record leaves the optional fields at their defaults and
 * another fills them in. Code that reads this JSON depends on these keys, so a renamed or moved
 * field has to fail here.
 */
#include <gtest/gtest.h>

#include "records/device.hpp"

namespace quindal::records {
namespace {

using json::Json;

TEST(DeviceRecords, device_info_writes_every_key_in_order_with_null_for_no_date)
{
    DeviceInfo silent;
    silent.udid = std::string(40, 'a');
    // Comparing the dumped text, not two JSON values, fixes the key order and the spelling of null
    // as well. Just the date becomes null; model and version stay empty strings.
    EXPECT_EQ(json::dump(to_json(silent)),
              R"({"udid":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","name":"iPhone","model":"","iosVersion":"",)"
              R"("accessible":false,"activationDate":null})");

    // The members are filled by position, so reordering the fields of DeviceInfo would break this
    // line. The Cyrillic name is expected as plain UTF-8, not as escapes.
    DeviceInfo answered{"00008030-001A2B3C4D5E6F70", "Анна", "iPhone14,2", "17.1", true, "2023-04-05T06:07:08Z"};
    EXPECT_EQ(json::dump(to_json(answered)),
              R"({"udid":"00008030-001A2B3C4D5E6F70","name":"Анна","model":"iPhone14,2","iosVersion":"17.1",)"
              R"("accessible":true,"activationDate":"2023-04-05T06:07:08Z"})");
}

TEST(DeviceRecords, device_app_without_store_metadata_writes_nulls_and_an_empty_alias_list)
{
    // Only the two names are set. Optional fields are still written, as null, flags as false and
    // the alias list as an empty array, so a reader finds the same keys for every app.
    DeviceApp app;
    app.bundleId = "com.example.notes";
    app.name = "Notes";
    EXPECT_EQ(json::dump(to_json(app)),
              R"({"bundleId":"com.example.notes","name":"Notes","version":"","appStoreId":null,)"
              R"("externalVersionId":null,"storeCountry":null,"isPlaceholder":false,"isDemoted":false,)"
              R"("accountDsid":null,"accountEmailMasked":null,"accountEmailFull":null,"accountEmailHash":null,)"
              R"("accountEmailAmbiguous":false,"accountEmailLabelMasked":null,"accountEmailAliasesMasked":[],)"
              R"("signerIdentity":null,"accountBinding":null})");
}

TEST(DeviceRecords, device_app_writes_every_filled_field_under_its_key)
{
    DeviceApp app;
    app.bundleId = "com.example.maps";
    app.name = "Карты";
    app.version = "2.1";
    // The leading zeros show that the store id is handled as text; as a number it would come out
    // as 42.
    app.appStoreId = "0042";
    app.externalVersionId = "123";
    app.storeCountry = "ru";
    app.isPlaceholder = true;
    app.isDemoted = true;
    app.accountDsid = "111";
    app.accountEmailMasked = "a***@example.com";
    app.accountEmailFull = "anna@example.com";
    app.accountEmailHash = std::string(64, 'f');
    app.accountEmailAmbiguous = true;
    app.accountEmailLabelMasked = "a***@example.com";
    app.accountEmailAliasesMasked = {"b***@example.com", "c***@example.com"};
    app.signerIdentity = "Apple iPhone OS Application Signing";
    app.accountBinding = "0f8fad5b-d9cb-469f-a165-70867728950e";
    Json written = to_json(app);
    const std::vector<std::string> order = {
        "bundleId", "name", "version", "appStoreId", "externalVersionId", "storeCountry", "isPlaceholder",
        "isDemoted", "accountDsid", "accountEmailMasked", "accountEmailFull", "accountEmailHash",
        "accountEmailAmbiguous", "accountEmailLabelMasked", "accountEmailAliasesMasked", "signerIdentity",
        "accountBinding"};
    std::vector<std::string> keys;
    // Walking the object gives the keys in the order they are written, so one comparison with the
    // list above catches a key that is absent, extra or out of place among the 17.
    for (const auto& [key, value] : written.items()) keys.push_back(key);
    EXPECT_EQ(keys, order);
    EXPECT_EQ(written["appStoreId"], "0042");
    EXPECT_EQ(written["isPlaceholder"], true);
    EXPECT_EQ(written["accountEmailAmbiguous"], true);
    EXPECT_EQ(written["accountEmailAliasesMasked"], Json::array({"b***@example.com", "c***@example.com"}));
    EXPECT_EQ(written["accountBinding"], "0f8fad5b-d9cb-469f-a165-70867728950e");
}

} // namespace
} // namespace quindal::records
