/*
 * Scripts whole downloads for the headless driver and checks both its printed answers and what is
 * left on disk. The fixture lays out a home, a scripted ipatool, a saved account and an opener
 * that logs its arguments. A test first sets the scenario's download answer, then hands drive a
 * script and gets back the output lines. Those lines are read by position or by command number:
 * the answer of prepare_downloads names the folder that the later file checks use.
 */
#include <gtest/gtest.h>

#include "support/ipa_builder.hpp"
#include "support/eventually.hpp"
#include "support/invoke_session.hpp"
#include "support/ipatool_scenario.hpp"
#include "support/temp_home.hpp"

namespace quindal {
namespace {

using json::Json;
using namespace std::chrono_literals;

// A whole transfer through the headless driver: the real dispatcher, command table and states.
class InvokeDownload : public test::TempHome {
protected:
    void SetUp() override
    {
        TempHome::SetUp();
        scenario = std::make_unique<test::IpatoolScenario>(root() / "scenario", tools_bin());
        // The account state is written before its path goes to the scenario, so these tests can
        // download without scripting a sign-in.
        test::write_text(root() / "state.json",
                         R"({"email":"anna@example.com","name":"Anna","dsid":"7","storeFront":"143469-16,29"})");
        scenario->set("state", (root() / "state.json").string());
        scenario->set("prepare", Json{{"lines", {Json{{"ready", true}}}}});
        // The opener appends its arguments to a log, which lets a test see which folder was shown
        // without opening a window.
        test::write_script(root() / "opener", "echo \"$@\" >> '" + (root() / "opener.log").string() + "'");
    }
    void TearDown() override
    {
        // The scenario was built on directories of the temporary home, so it is released before
        // the base class tears that home down.
        scenario.reset();
        TempHome::TearDown();
    }

    std::vector<std::string> drive(const std::string& script)
    {
        auto run = test::run_invoke_session({"--tools", app_dir().string(), "--opener", (root() / "opener").string(),
                                             "--session", "--time-scale", "0.01"},
                                            script);
        // ASSERT_TRUE needs a void function, so the check is an EXPECT with an explicit return.
        // The empty result then stops each caller at its own size check.
        EXPECT_TRUE(run.ran);
        if (!run.ran) return {};
        EXPECT_EQ(run.err, "");
        return run.lines;
    }
    static Json value_of(const std::string& line)
    {
        // Works for plain and numbered lines alike: in "[4] value {...}" the word is found at 4,
        // and parsing starts six characters later, at 10.
        auto at = line.find("value ");
        EXPECT_NE(at, std::string::npos) << line;
        return Json::parse(line.substr(at + 6));
    }
    std::filesystem::path downloads() const { return home() / ".local" / "share"; }

    std::unique_ptr<test::IpatoolScenario> scenario;
};

// Kept as one line of JSON because it is pasted into a script where a line feed ends the command.
const std::string request = R"({"request":{"name":"Demo","bundleId":"com.example.demo","appStoreId":"123","externalVersionId":"456"}})";

test::IpaSpec demo()
{
    test::IpaSpec spec;
    // The same version as externalVersionId in the request, so the package is the one asked for.
    spec.external_version = std::string("456");
    spec.files.push_back({"Payload/Demo.app/Demo", "", 2000000, false});
    return spec;
}

TEST_F(InvokeDownload, a_transfer_downloads_a_verified_package_keeps_its_folder_and_shows_it)
{
    scenario->answer("download", {{"package", test::ipa_spec_to_json(demo())}, {"pieces", 10}, {"pieceDelayMs", 100}});
    std::string script = "wait login_prepare_status {} state \"ready\" 20000\n"
                         "set_account_mode {\"mode\":\"service\"}\n"
                         "prepare_downloads {}\n"
                         "& download_app " + request + "\n"
                         // On a loaded machine the tool may start late: polls are counted from its first piece.
                         "wait download_progress {} phase \"downloading\" 60000\n";
    // Twelve polls against ten pieces: the last ones may find the transfer past its downloading
    // phase, and the loop below simply leaves those lines out.
    for (int i = 0; i < 12; ++i) script += "sleep 100\ndownload_progress\n";
    // The join must come before the folder is opened and the transfer ended, because download_app
    // runs in the background and could still be writing.
    script += "join\nopen_download_folder\nend_transfer\n";
    auto lines = drive(script);
    ASSERT_GE(lines.size(), 4u);
    // The third command is prepare_downloads, so its folder is in lines[2].
    const std::filesystem::path folder = value_of(lines[2]).get<std::string>();

    std::vector<std::uint64_t> bytes;
    std::optional<Json> result;
    for (const auto& line : lines) {
        // A background command answers under its number in the script. Here wait, set_account_mode
        // and prepare_downloads are 1 to 3, so download_app is 4. Its line can appear among the
        // polls, which is why it is searched for and not indexed.
        if (line.rfind("[4] value ", 0) == 0) result = value_of(line);
        else if (line.find("\"phase\":\"downloading\"") != std::string::npos)
            bytes.push_back(value_of(line).at("bytes").get<std::uint64_t>());
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(result->at("status"), "ready");
    ASSERT_GE(bytes.size(), 2u) << "progress seen while downloading";
    // Only the first and last samples are compared, since two neighbouring polls may see the same
    // byte count.
    EXPECT_LT(bytes.front(), bytes.back());
    EXPECT_TRUE(std::filesystem::exists(folder / "123.ipa"));
    EXPECT_TRUE(std::filesystem::exists(folder / "123.json"));
    EXPECT_FALSE(std::filesystem::exists(folder / "123.partial.ipa"));
    // The last line answers end_transfer, so the one before it belongs to open_download_folder;
    // join prints no line of its own.
    EXPECT_EQ(lines[lines.size() - 2], "value null") << "the folder opened";
    // The opener runs detached and may write its line after the session has ended.
    const auto opened = [&] { return test::read_text(root() / "opener.log"); };
    // Waiting for the line feed avoids reading a half-written log. The equality after it also
    // proves a single call with the folder as its only argument.
    EXPECT_TRUE(test::eventually([&] { return opened().ends_with('\n'); }));
    EXPECT_EQ(opened(), folder.string() + "\n");
}

TEST_F(InvokeDownload, a_cancelled_download_leaves_nothing_and_the_empty_folder_goes_at_the_end)
{
    // The tool hangs after 3 of its 10 pieces, so the download cannot finish before the cancel
    // arrives, however slow the machine is.
    scenario->answer("download", {{"package", test::ipa_spec_to_json(demo())},
                                  {"pieces", 10},
                                  {"pieceDelayMs", 100},
                                  {"hangAfter", 3}});
    auto lines = drive("wait login_prepare_status {} state \"ready\" 20000\n"
                       "prepare_downloads {}\n"
                       "& download_app " + request + "\n"
                       "wait download_progress {} phase \"downloading\" 20000\n"
                       "cancel_downloads\n"
                       "join\n"
                       "end_transfer\n");
    ASSERT_GE(lines.size(), 3u);
    const std::filesystem::path folder = value_of(lines[1]).get<std::string>();
    bool cancelled = false;
    // With no set_account_mode in this script, download_app is command 3. If its line is absent,
    // cancelled stays false and the test fails.
    for (const auto& line : lines)
        if (line.rfind("[3] value ", 0) == 0) cancelled = value_of(line).at("status") == "cancelled";
    EXPECT_TRUE(cancelled);
    // In the test above the folder survives the same end_transfer because it holds a package; here
    // the cancelled download must have left no partial file behind.
    EXPECT_FALSE(std::filesystem::exists(folder)) << "empty, so removed";
}

} // namespace
} // namespace quindal
