#include <gtest/gtest.h>

#include <cstdlib>

#include "common/base64.hpp"
#include "device_fixture.hpp"
#include "main/commands.hpp"
#include "devices/preview.hpp"
#include "support/recording_shell.hpp"

namespace quindal {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test::DeviceFakes;
using test::write_text;

// The one phone the scripted tool knows; a test that needs an unknown phone uses another valid
// identifier.
const std::string PHONE(40, 'a');

// The smallest plausible PNG start: signature, IHDR length and type, width, height.
std::string png(std::uint32_t width, std::uint32_t height, std::size_t total = 33)
{
    // The length 16 is given because the literal holds zero bytes: 8 of signature, 4 of chunk
    // length (13) and 4 of chunk type. Width and height follow at offset 16, highest byte first,
    // so 1170 is written as 00 00 04 92.
    std::string bytes("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
    for (std::uint32_t side : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((side >> shift) & 0xff));
    // Pads with zeros but never cuts: a total below 24 still gives 24 bytes, so tests that need a
    // shorter file use substr. The default 33 is the signature plus a whole IHDR chunk, 8 + 4 + 4
    // + 13 + 4.
    bytes.resize(std::max(total, bytes.size()), '\0');
    return bytes;
}

class DevicePreview : public DeviceFakes {
protected:
    void SetUp() override
    {
        DeviceFakes::SetUp();
        // The folder has to exist before a test looks into it, as is_empty throws on a missing
        // path. It lies under root(), so the base class is set up first.
        fs::create_directories(temp());
        ::setenv("TMPDIR", temp().c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("TMPDIR");
        DeviceFakes::TearDown();
    }

    fs::path temp() const { return root() / "tmp"; }
    bool temp_is_empty() const { return fs::is_empty(temp()); }

    // The phone's screenshot is `picture`, written by the stand-in; `behaviour` adds to its run.
    void screen(const std::string& picture, Json behaviour = Json::object())
    {
        // The source picture is kept beside the temporary folder, not in it, so that it does not
        // count as a leftover in temp_is_empty().
        write_text(root() / "picture", picture);
        behaviour["file"] = (root() / "picture").string();
        scenario({{"idevicescreenshot", {{"phones", {{PHONE, behaviour}}}}}});
    }

    Answer run_row(const json::Value& args)
    {
        const CommandRow* row = find_command("device_preview");
        EXPECT_NE(row, nullptr);
        if (row == nullptr) return std::unexpected(Json("no row"));
        EXPECT_EQ(row->kind, CommandKind::Async);
        Call call("device_preview", args, m_app, m_states);
        return row->run(call);
    }

private:
    // Members rather than statics, so each test starts with a fresh shell and fresh states.
    test::RecordingShell m_app;
    AppStates m_states;
};

TEST(PngCheck, accepts_only_plausible_png_headers)
{
    std::string other_chunk = png(10, 10);
    // Offset 12 is the chunk type, after 8 bytes of signature and 4 of length; the sides stay
    // valid, so the type alone causes the refusal.
    other_chunk.replace(12, 4, "IDAT");
    struct Case {
        std::string bytes;
        bool ok;
        const char* why;
    };
    // Both limits are inclusive: 24 bytes, where the height field ends, and 5000 pixels a side
    // pass, while 23 bytes and 5001 pixels do not.
    const Case cases[] = {
        {png(1, 1, 24), true, "exactly 24 bytes"},
        {png(5000, 5000), true, "the largest allowed sides"},
        {png(5001, 10), false, "too wide"},
        {png(10, 5001), false, "too tall"},
        {png(0, 10), false, "no width"},
        {png(10, 10).substr(0, 23), false, "23 bytes"},
        {other_chunk, false, "another chunk than IHDR first"},
        {"GIF89a" + std::string(30, '\0'), false, "not a PNG"},
    };
    for (const auto& c : cases) EXPECT_EQ(preview::is_acceptable_png(c.bytes), c.ok) << c.why;
}

TEST(PngDataUrl, is_standard_base64_with_padding)
{
    // One leftover byte is padded with two equals signs and two bytes with one. The last case
    // yields the digits 63, 63, 59 and 61, and its slashes show the standard alphabet rather than
    // the URL one.
    EXPECT_EQ(png_data_url(""), "data:image/png;base64,");
    EXPECT_EQ(png_data_url("f"), "data:image/png;base64,Zg==");
    EXPECT_EQ(png_data_url("fo"), "data:image/png;base64,Zm8=");
    EXPECT_EQ(png_data_url("foo"), "data:image/png;base64,Zm9v");
    EXPECT_EQ(png_data_url("\xff\xfe\xfd"), "data:image/png;base64,//79");
}

TEST_F(DevicePreview, answers_the_screenshot_as_a_data_url_and_leaves_no_file)
{
    tools({"idevicescreenshot"});
    const std::string picture = png(1170, 2532, 40);
    screen(picture);
    auto answer = run_row({{"udid", PHONE}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, png_data_url(picture));
    EXPECT_TRUE(temp_is_empty()) << "the private folder and the screenshot are gone";

    auto logged = calls();
    ASSERT_EQ(logged.size(), 1u);
    ASSERT_EQ(logged[0]["args"].size(), 3u);
    EXPECT_EQ(logged[0]["args"][0], "-u");
    EXPECT_EQ(logged[0]["args"][1], PHONE);
    fs::path file = logged[0]["args"][2].get<std::string>();
    // Two levels up is the temporary folder, so the file sits in a folder made for this run and
    // not directly in TMPDIR.
    EXPECT_EQ(file.parent_path().parent_path(), temp());
    EXPECT_TRUE(file.parent_path().filename().string().starts_with("quindal-screen-"));
    EXPECT_TRUE(file.filename().string().starts_with("quindal-screen-" + std::to_string(::getpid()) + "-"));
    EXPECT_EQ(file.extension(), ".png");
}

TEST_F(DevicePreview, a_broken_identifier_is_refused_before_any_tool_runs)
{
    tools({"idevicescreenshot"});
    screen(png(10, 10));
    // The path is 25 characters long, just like the hyphenated identifier form, so a check of
    // length alone would let it through.
    for (const std::string& udid : {std::string(24, 'a'), std::string(39, 'a') + "g", std::string("../../../../../etc/passwd")}) {
        auto answer = run_row({{"udid", udid}});
        ASSERT_FALSE(answer) << udid;
        EXPECT_EQ(answer.error(), Json({{"code", "invalid_device"}, {"message", "Некорректный идентификатор iPhone."}}));
    }
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(temp_is_empty());

    // With no udid key the arguments cannot be read, and the error is a plain string instead of
    // the usual object with code and message.
    auto unreadable = run_row(Json::object());
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().is_string()) << "the shell's own text names the key";
}

TEST_F(DevicePreview, every_failure_after_the_check_answers_null_and_cleans_up)
{
    // Without the tool, nothing is made at all.
    auto without_tool = preview::device_preview(PHONE);
    // The result has two layers: the outer one says there was no error, the inner one whether
    // there is a picture. Null for the caller is success outside and empty inside.
    ASSERT_TRUE(without_tool);
    EXPECT_FALSE(*without_tool);
    EXPECT_TRUE(temp_is_empty());

    tools({"idevicescreenshot"});
    struct Case {
        std::string picture;
        Json behaviour;
        const char* why;
    };
    // Each case breaks one rule and keeps the others: the first picture is valid and only the exit
    // status is bad, and the last has a valid header and only its size is too large.
    const Case cases[] = {
        {png(10, 10), {{"exit", 1}}, "the tool wrote a file but failed (a locked phone)"},
        {png(5001, 10), Json::object(), "an image wider than 5000 pixels"},
        {png(10, 10).substr(0, 23), Json::object(), "a file of 23 bytes"},
        {png(10, 10, preview::MAX_SCREENSHOT_BYTES + 1), Json::object(), "one byte over 16 MiB"},
    };
    for (const auto& c : cases) {
        screen(c.picture, c.behaviour);
        auto answer = preview::device_preview(PHONE);
        ASSERT_TRUE(answer) << c.why;
        EXPECT_FALSE(*answer) << c.why;
        EXPECT_TRUE(temp_is_empty()) << c.why;
    }

    // A tool that succeeds without writing anything.
    scenario({{"idevicescreenshot", {{"phones", {{PHONE, Json::object()}}}}}});
    auto no_file = preview::device_preview(PHONE);
    ASSERT_TRUE(no_file);
    EXPECT_FALSE(*no_file);

    // A phone the tool does not know.
    auto gone = preview::device_preview(std::string(40, 'b'));
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);
    EXPECT_TRUE(temp_is_empty());
}

TEST_F(DevicePreview, a_screenshot_of_exactly_16_mib_is_answered)
{
    tools({"idevicescreenshot"});
    screen(png(10, 10, preview::MAX_SCREENSHOT_BYTES));
    auto answer = preview::device_preview(PHONE);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(*answer);
    // 16 MiB is 16777216 bytes, or 5592405 groups of three with one byte left. The whole groups
    // give 22369620 characters, and the last byte gives 4 more with its padding.
    EXPECT_EQ((*answer)->size(), std::string("data:image/png;base64,").size() + preview::MAX_SCREENSHOT_BYTES / 3 * 4 + 4);
    EXPECT_TRUE(temp_is_empty());
}

TEST_F(DevicePreview, a_temporary_folder_that_is_not_unicode_answers_null)
{
    tools({"idevicescreenshot"});
    screen(png(10, 10));
    // The byte 0xFF cannot occur in UTF-8, yet Linux accepts it in a file name, so the folder is
    // real and only its name is unusable as text.
    fs::path odd = root() / "tmp\xff";
    fs::create_directories(odd);
    ::setenv("TMPDIR", odd.c_str(), 1);
    auto answer = preview::device_preview(PHONE);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(*answer);
    EXPECT_TRUE(fs::is_empty(odd));
    // The path is turned down before the tool starts, and the folder above stays empty.
    EXPECT_TRUE(calls().empty());
}

} // namespace
} // namespace quindal
