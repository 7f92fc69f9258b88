/*
 * Pins the exact JSON text of the journal's result records by comparing whole strings, so key
 * order, nulls and left-out keys all count. The first test builds a page from a sparse transfer
 * and a full copy of it, and reuses the sparse transfer's text inside the page's expected text.
 * The second builds a detail whose attempts are one parsed run and a changed copy of it. The
 * results are only written here, never read back.
 */
#include <gtest/gtest.h>

#include "records/journal_results.hpp"
#include "records_tables.hpp"

namespace quindal::records {
namespace {

using test::compact;

TEST(JournalResults, write_pages_with_every_key_and_sorted_days)
{
    // An empty page still writes its six keys, with next as null and days as an empty object
    // rather than a list.
    EXPECT_EQ(TransfersPage{}.serialize(),
              R"({"transfers":[],"days":{},"total":0,"next":null,"unreadable":0,"any":false})")
        << "the page of an empty journal";

    TransferSummary bare;
    bare.key = "k1";
    bare.day = "2024-02-01";
    bare.startedAt = 1706745600000;
    bare.state = "live";
    bare.attempts = 1;
    bare.target = {"iPhone15,2", ""};
    // Unset options of a transfer are written as null, and from and counts write their zeros, so a
    // client finds the same keys in a sparse transfer as in a full one.
    const std::string bare_text =
        R"({"key":"k1","day":"2024-02-01","number":null,"startedAt":1706745600000,"finishedAt":null,"state":"live",)"
        R"("problem":false,"attempts":1,"blockedStage":null,"blockedReason":null,"stopCode":null,)"
        R"("target":{"model":"iPhone15,2","label":""},"source":null,"from":{"src":0,"stub":0,"lib":0},"login":null,)"
        R"("counts":{"all":0,"installed":0,"skipped":0,"failed":0,"cancelled":0,"pending":0,"installing":0,"none":0},)"
        R"("current":null,"preview":[]})";
    EXPECT_EQ(compact(bare), bare_text) << "a transfer without number, end, stop, source, account or current";

    // The copy keeps startedAt and target, which is why both appear again in the second transfer's
    // expected text.
    TransferSummary full = bare;
    full.key = "k2";
    full.day = "2024-01-31";
    full.number = 17;
    full.finishedAt = 1706745700000;
    full.state = "bad";
    full.problem = true;
    full.attempts = 2;
    full.blockedStage = "login";
    full.blockedReason = "Вход не выполнен.";
    full.stopCode = "user_stopped";
    full.source = DeviceRef{"iPhone12,1", "iPhone 11"};
    full.from = {3, 1, 1};
    full.login = Account{"i***@mail.ru", std::nullopt};
    // Filled by position, so the order of the fields matters: all is 5, then one each of
    // installed, skipped, failed and cancelled, pending 0, installing 1, none 0.
    full.counts = {5, 1, 1, 1, 1, 0, 1, 0};
    full.current = "Банк";
    full.preview = {{"com.a", "A", std::nullopt, "done"}, {"com.b", "Банк", std::string(64, 'a'), "pending"}};

    TransfersPage page;
    page.transfers = {bare, full};
    page.days = {{"2024-02-01", 3}, {"2024-01-31", 1}};
    // The total is written as set and not taken from the list: 4 here, matching 3 + 1 in days,
    // while the page holds two transfers.
    page.total = 4;
    page.next = "k2";
    page.unreadable = 2;
    page.any = true;
    EXPECT_EQ(page.serialize(),
              R"({"transfers":[)" + bare_text +
                  R"(,{"key":"k2","day":"2024-01-31","number":17,"startedAt":1706745600000,"finishedAt":1706745700000,)"
                  R"("state":"bad","problem":true,"attempts":2,"blockedStage":"login","blockedReason":"Вход не выполнен.",)"
                  R"("stopCode":"user_stopped","target":{"model":"iPhone15,2","label":""},)"
                  R"("source":{"model":"iPhone12,1","label":"iPhone 11"},"from":{"src":3,"stub":1,"lib":1},)"
                  R"("login":{"mask":"i***@mail.ru"},)"
                  R"("counts":{"all":5,"installed":1,"skipped":1,"failed":1,"cancelled":1,"pending":0,"installing":1,"none":0},)"
                  R"("current":"Банк","preview":[{"bundleId":"com.a","name":"A","icon":null,"status":"done"},)"
                  R"({"bundleId":"com.b","name":"Банк","icon":")" + std::string(64, 'a') + R"(","status":"pending"}]}],)"
                  R"("days":{"2024-01-31":1,"2024-02-01":3},"total":4,"next":"k2","unreadable":2,"any":true})")
        << "days come out in byte order whatever the order of the transfers; login leaves out an empty fp";

    // With any set, a page without transfers differs from the page of an empty journal in that one
    // key.
    TransfersPage nothing_matches;
    nothing_matches.any = true;
    EXPECT_EQ(nothing_matches.serialize(),
              R"({"transfers":[],"days":{},"total":0,"next":null,"unreadable":0,"any":true})");
}

TEST(JournalResults, write_a_detail_with_live_and_stored_attempts)
{
    // The input leaves out accounts and the device's name and ios; the expected text below has
    // them as an empty list and empty texts.
    auto stored = records::Run::deserialize(
        R"({"id":"5f0c3a1e-9b2d-4c7e-8a61-0d2f4b6c8e9a","startedAt":1,"finishedAt":2,"outcome":"ok",)"
        R"("device":{"model":"m"},"placeholders":0,"items":[]})");
    ASSERT_TRUE(stored.has_value());
    records::Run live_as_run = *stored;
    live_as_run.outcome = "stopped";
    // A rev of 0 is left out, so the key appears in the second attempt and not in the first.
    live_as_run.rev = 3;

    TransferDetail detail;
    detail.summary.key = "k";
    detail.summary.day = "2024-01-01";
    detail.summary.state = "ok";
    detail.summary.target = {"m", "l"};
    // Each attempt pairs a run with its running flag, which is written as the last key of the
    // run's own object, not in a wrapper around it.
    detail.attempts = {{*stored, false}, {live_as_run, true}};
    detail.apps = {{"com.a", "installed", 0}, {"com.b", "installing", 1}};
    // Taken from the code under test, so this test checks where the summary stands; its form is
    // pinned by the test above.
    const std::string summary = compact(detail.summary);
    EXPECT_EQ(detail.serialize(),
              R"({"summary":)" + summary +
                  R"(,"attempts":[{"id":"5f0c3a1e-9b2d-4c7e-8a61-0d2f4b6c8e9a","startedAt":1,"finishedAt":2,)"
                  R"("outcome":"ok","device":{"model":"m","name":"","ios":""},"placeholders":0,"accounts":[],)"
                  R"("items":[],"running":false},)"
                  R"({"id":"5f0c3a1e-9b2d-4c7e-8a61-0d2f4b6c8e9a","startedAt":1,"finishedAt":2,"outcome":"stopped",)"
                  R"("device":{"model":"m","name":"","ios":""},"placeholders":0,"accounts":[],"items":[],"rev":3,)"
                  R"("running":true}],)"
                  R"("apps":[{"bundleId":"com.a","status":"installed","attempt":0},)"
                  R"({"bundleId":"com.b","status":"installing","attempt":1}]})");
}

} // namespace
} // namespace quindal::records
