/*
 * Checks how the text an installer tool prints becomes progress events, in three layers: one
 * decimal number, one line, and a whole stream. The first two are plain functions tried against
 * tables of text and expected result. The stream tests feed pieces of output to a reader, end it
 * with finish(), and compare what the recording shell has gathered with the exact list expected,
 * so a missing, extra or reordered event fails.
 */
#include <gtest/gtest.h>

#include "install/install_output.hpp"
#include "support/recording_shell.hpp"

namespace quindal::install {
namespace {

using State = std::optional<InstallState>;

State install(std::optional<std::uint8_t> percent = std::nullopt) { return InstallState{"install", percent}; }

TEST(InstallOutput, small_decimals)
{
    // The whole text must be digits after at most one plus sign, and the value must fit one byte:
    // 255 passes, 256 gives nothing. A leading space or a trailing letter is refused, not skipped.
    const std::pair<const char*, std::optional<std::uint8_t>> cases[] = {
        {"0", 0}, {"40", 40}, {"+40", 40}, {"255", 255}, {"007", 7}, {"256", {}}, {"", {}}, {"+", {}},
        {"-", {}}, {"-5", {}}, {"++5", {}}, {"5a", {}}, {" 5", {}}, {"99999999999", {}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse_small_decimal(text), expected) << text;
}

TEST(InstallOutput, lines_are_classified)
{
    // A percent that is malformed or above 100 is dropped, but the line still counts as the
    // install phase. 101 fits a byte and 300 does not, so both ways out are tried. "Complete"
    // means the confirm phase even with (90%) after it.
    const struct {
        const char* line;
        State expected;
    } cases[] = {
        {"Copying '/tmp/x.ipa' to device... DONE.", InstallState{"transfer", {}}},
        {"Upload: Copying 'x'", InstallState{"transfer", {}}},
        {"Installing 'com.example.app'", install()},
        {"Installing '", install()},
        {"Install:", install()},
        {"Install", {}},
        {"Install: CreatingStagingDirectory (5%)", install(5)},
        {"Install: VerifyingApplication (+40%)", install(40)},
        {"Install: X (100%)", install(100)},
        {"Install: X (101%)", install()},
        {"Install: X (300%)", install()},
        {"Install: X (-5%)", install()},
        {"Install: X (%)", install()},
        {"Install: X (ab%)", install()},
        {"Install: X 5%)", install()},
        {"Install: X (5%", install()},
        {"Install: Complete", InstallState{"confirm", {}}},
        {"Install: Complete (90%)", InstallState{"confirm", {}}},
        {"DONE.", {}},
        {"ERROR: Install failed.", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(classify_install_line(c.line), c.expected) << c.line;
}

class InstallOutputStream : public ::testing::Test {
protected:
    std::vector<std::string> sent()
    {
        std::vector<std::string> out;
        for (const auto& e : shell.events()) {
            EXPECT_EQ(e.name, "installation-progress");
            EXPECT_EQ((*e.payload)["bundleId"], "com.example.app");
            out.push_back(json::dump(*e.payload));
        }
        return out;
    }
    // The percent goes in without quotes, so the default gives a JSON null and "5" gives the
    // number 5.
    static std::string event(const char* phase, const char* percent = "null")
    {
        return std::string(R"({"bundleId":"com.example.app","phase":")") + phase + R"(","percent":)" + percent + "}";
    }
    test::RecordingShell shell;
    InstallOutputReader reader{shell, "com.example.app"};
};

TEST_F(InstallOutputStream, the_legacy_installer_stream_sends_each_change_once)
{
    reader.feed("Copying '/t/1.ipa' to device... ");
    EXPECT_EQ(sent(), std::vector<std::string>{event("transfer")}) << "the unfinished line announces the upload";
    reader.feed("DONE.\nInstalling 'com.example.app'\n");
    reader.feed("\rInstall: CreatingStagingDirectory (5%)\rInstall: CreatingStagingDirectory (5%)\n");
    reader.feed("\rInstall: VerifyingApplication (40%)\r\n");
    reader.feed("\rInstall: Complete\n");
    reader.finish();
    EXPECT_EQ(sent(), (std::vector<std::string>{event("transfer"), event("install"), event("install", "5"),
                                                event("install", "40"), event("confirm")}));
}

TEST_F(InstallOutputStream, the_last_line_is_sent_at_the_end_even_when_it_repeats)
{
    // The carriage return ends the first line, which sends 5; the equal second line stays quiet
    // until finish() sends it again.
    reader.feed("Install: X (5%)\rInstall: X (5%)");
    std::string kept = reader.finish();
    EXPECT_EQ(sent(), (std::vector<std::string>{event("install", "5"), event("install", "5")}));
    EXPECT_EQ(kept, "Install: X (5%)\rInstall: X (5%)");
}

TEST_F(InstallOutputStream, kept_bytes_and_line_lengths_are_bounded)
{
    // The three feeds add up to 110,017 bytes, more than is kept, so the result has exactly the
    // limit's size and still starts with the first 60,000.
    reader.feed(std::string(60000, 'a'));
    reader.feed("\n" + std::string(40000, 'b'));
    // A line judged on its first 4,096 bytes: the percent at its end is cut away.
    reader.feed("\nInstall: X" + std::string(10000, ' ') + "(7%)\n");
    std::string kept = reader.finish();
    EXPECT_EQ(kept.size(), install_output_keep);
    EXPECT_EQ(kept.substr(0, 60000), std::string(60000, 'a'));
    EXPECT_EQ(sent(), std::vector<std::string>{event("install")});
}

} // namespace
} // namespace quindal::install
