/*
 * Checks how a download request and the account expected for it are read from command arguments.
 * The accepted cases compare whole records, so a value that lands in the wrong field fails as
 * surely as one that is lost. The refused cases cover missing required keys, wrong types and wrong
 * shapes, both at the top level and inside the nested account.
 */
#include <gtest/gtest.h>

#include "records/download.hpp"
#include "records_tables.hpp"

namespace quindal::records {
namespace {

using test::read_argument;

TEST(DownloadRequestRecord, reads_requests_with_their_expected_account)
{
    struct Case {
        std::string text;
        DownloadRequest expected;
        const char* why;
    };
    // The expected records are filled by position: name, bundleId, appStoreId, expected account,
    // externalVersionId, version. In the third case "8" therefore stands before "1.0", although
    // both are texts and the compiler would accept them swapped. The spaces in " com.a " must
    // survive, as the reader does not trim.
    const Case cases[] = {
        {R"({"name":"Клиент","bundleId":"com.a","appStoreId":"12"})", {"Клиент", "com.a", "12", {}, {}, {}},
         "only the required keys"},
        {R"({"appStoreId":"12","bundleId":"com.a","name":"A","version":null,"externalVersionId":null,)"
         R"("expectedAccount":null})",
         {"A", "com.a", "12", {}, {}, {}}, "null optional values read as absent"},
        {R"({"name":"A","bundleId":" com.a ","appStoreId":"x","externalVersionId":"8","version":"1.0",)"
         R"("expectedAccount":{"dsid":"42","emailHash":"h","bindingToken":"t","other":[1,{"x":null}]}})",
         {"A", " com.a ", "x", ExpectedAccount{"42", "h", "t"}, "8", "1.0"},
         "every field, texts as sent and extra keys skipped"},
        {R"({"name":"A","bundleId":"b","appStoreId":"1","expectedAccount":{}})",
         {"A", "b", "1", ExpectedAccount{}, {}, {}}, "an empty expected account has all fields absent"},
        {R"({"name":"A","bundleId":"b","appStoreId":"1","expectedAccount":{"dsid":null,"bindingToken":"t"}})",
         {"A", "b", "1", ExpectedAccount{{}, {}, "t"}, {}, {}}, "a null dsid reads as absent"},
        {R"({"name":1,"name":"A","bundleId":"b","appStoreId":"1"})", {"A", "b", "1", {}, {}, {}},
         "in command arguments the last of a repeated key counts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto read = read_argument<DownloadRequest>(c.text);
        // A failed ASSERT leaves the whole test, so later cases do not run; it has to stop here
        // because the next line uses the value.
        ASSERT_TRUE(read.has_value()) << read.error().text();
        EXPECT_EQ(*read, c.expected);
    }

    // The account can also be read on its own, and the fields not sent stay absent rather than
    // empty.
    auto account = read_argument<ExpectedAccount>(R"({"emailHash":"h"})");
    ASSERT_TRUE(account.has_value());
    EXPECT_EQ(*account, (ExpectedAccount{{}, "h", {}}));
}

TEST(DownloadRequestRecord, refuses_missing_and_wrongly_typed_values)
{
    // A fault inside expectedAccount refuses the whole request; the account is not just dropped as
    // if it had not been sent. Numbers are not turned into texts, so an appStoreId of 123 fails
    // where "123" would have the right type.
    test::expect_refused_arguments<DownloadRequest>({
        {R"({"bundleId":"b","appStoreId":"1"})", "name missing"},
        {R"({"name":"A","appStoreId":"1"})", "bundleId missing"},
        {R"({"name":"A","bundleId":"b"})", "appStoreId missing"},
        {R"({"name":null,"bundleId":"b","appStoreId":"1"})", "name null"},
        {R"({"name":"A","bundleId":"b","appStoreId":123})", "appStoreId as a number"},
        {R"({"name":"A","bundleId":"b","appStoreId":"1","version":1})", "version as a number"},
        {R"({"name":"A","bundleId":"b","appStoreId":"1","externalVersionId":8})", "externalVersionId as a number"},
        {R"({"name":"A","bundleId":"b","appStoreId":"1","expectedAccount":"42"})", "expectedAccount as a text"},
        {R"({"name":"A","bundleId":"b","appStoreId":"1","expectedAccount":{"dsid":42}})", "a dsid as a number"},
        {R"({"name":"A","bundleId":"b","appStoreId":"1","expectedAccount":{"bindingToken":[]}})",
         "a bindingToken that is not a text"},
        {R"(["A","b","1"])", "a list instead of the object"},
        {"null", "null instead of the object"},
    });
    // These repeat the type checks without the request around them. Every field is optional, but a
    // value that is present must still be a text or null.
    test::expect_refused_arguments<ExpectedAccount>({
        {R"({"dsid":42})", "a dsid as a number"},
        {R"({"emailHash":true})", "an emailHash as a boolean"},
        {R"("h")", "a text instead of the object"},
    });
}

} // namespace
} // namespace quindal::records
