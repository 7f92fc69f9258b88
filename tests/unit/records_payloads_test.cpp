/*
 * Pins the exact JSON text of the installation records and status payloads: key order, null
 * against a missing key, escaping and number form. Each table row carries text already written
 * from a record, the text expected of it and a reason, and expect_written compares the pairs. Rows
 * get their text either from compact, which dumps the value built by json::write_value, or from
 * InstallResult's own serialize. Nothing is read back here, so only the writing side is covered.
 */
#include <gtest/gtest.h>

#include "records/installation.hpp"
#include "records/payloads.hpp"
#include "records_tables.hpp"

namespace quindal::records {
namespace {

using test::compact;

// The text is made while the table is being built, so the loop needs no knowledge of record types
// and rows of different types share one table.
struct Written {
    std::string written;
    std::string expected;
    const char* why;
};

// A mismatch does not stop the loop, so one run reports each wrong row. The trace lasts for one
// pass and puts that row's reason beside its failure.
void expect_written(std::initializer_list<Written> cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(c.written, c.expected);
    }
}

TEST(InstallationRecords, write_golden_texts)
{
    // The two record types treat absence differently. InstallResult drops the key: {} for code and
    // detail with started false leaves status and message alone. InstallPackage keeps it as null,
    // while an empty version stays "". The largest size, 18446744073709551615, is 2^64 - 1, which
    // a signed 64-bit integer or a double could not carry exactly.
    expect_written({
        {compact(InstallProgress{"com.a", "install", std::nullopt}), R"({"bundleId":"com.a","phase":"install","percent":null})",
         "no percentage is null, not a missing key"},
        {compact(InstallProgress{"com.a", "transfer", 0}), R"({"bundleId":"com.a","phase":"transfer","percent":0})",
         "a percentage of 0 is 0, not null"},
        {compact(InstallProgress{"com.a", "install", 100}), R"({"bundleId":"com.a","phase":"install","percent":100})",
         "the full percentage"},
        {InstallResult{"skipped", "Приложение уже есть на iPhone.", {}, {}, false}.serialize(),
         R"({"status":"skipped","message":"Приложение уже есть на iPhone."})", "a skip holds exactly status and message"},
        {InstallResult{"error", "Не удалось подтвердить установку.", "not_confirmed", {}, true}.serialize(),
         R"({"status":"error","message":"Не удалось подтвердить установку.","code":"not_confirmed","started":true})",
         "a failure with empty cleaned output: no detail, started true"},
        {InstallResult{"error", "m", "device_locked", "ERROR: \"locked\"\nline", true}.serialize(),
         R"({"status":"error","message":"m","code":"device_locked","detail":"ERROR: \"locked\"\nline","started":true})",
         "every key, detail escaped"},
        {compact(InstallResult{"installed", "m", {}, {}, true}), R"({"status":"installed","message":"m","started":true})",
         "success leaves out code and detail"},
        {compact(InstallPackage{"Банк", "ru.bank", "492224193", "", std::nullopt, std::nullopt, 0}),
         R"({"name":"Банк","bundleId":"ru.bank","appStoreId":"492224193","version":"","externalVersionId":null,)"
         R"("accountEmail":null,"bytes":0})",
         "a package whose description has no version, external version or account"},
        {compact(InstallPackage{"A", "com.a", "1", "2.0", "861234567", "i@mail.ru", 18446744073709551615ull}),
         R"({"name":"A","bundleId":"com.a","appStoreId":"1","version":"2.0","externalVersionId":"861234567",)"
         R"("accountEmail":"i@mail.ru","bytes":18446744073709551615})",
         "every key, the largest size"},
    });
}

TEST(StatusPayloads, write_golden_texts)
{
    // A default PrepareStatus already counts as running with zero counters. In the array row
    // "0123" keeps its leading zero, which a JSON number could not.
    expect_written({
        {compact(PrepareStatus{}), R"({"state":"running","done":0,"total":0,"attempt":0,"retryIn":0,"reason":null})",
         "before the preparation reported anything"},
        {compact(PrepareStatus{"waiting", 1048576, 52428800, 2, 30, "network"}),
         R"({"state":"waiting","done":1048576,"total":52428800,"attempt":2,"retryIn":30,"reason":"network"})",
         "a retry awaited"},
        {compact(PrepareStatus{"ready", 5, 5, 0, 0, std::nullopt}),
         R"({"state":"ready","done":5,"total":5,"attempt":0,"retryIn":0,"reason":null})",
         "without a reason every key is still written, ending with reason null"},
        {compact(CatalogCheckEvent{"0e8a4c2f-1b3d-4f5a-8b6c-7d8e9f0a1b2c", "gone"}),
         R"({"key":"0e8a4c2f-1b3d-4f5a-8b6c-7d8e9f0a1b2c","status":"gone"})", "the catalog-check event"},
        {compact(std::vector<CatalogTake>{{"k1", "com.a", "0123"}, {"k2", "com.b", "42"}}),
         R"([{"key":"k1","bundleId":"com.a","appStoreId":"0123"},{"key":"k2","bundleId":"com.b","appStoreId":"42"}])",
         "the App Store identifier stays a string of digits"},
        {compact(TestLogFile{"/tmp/log.txt"}), R"({"path":"/tmp/log.txt"})", "the test log"},
    });
}

} // namespace
} // namespace quindal::records
