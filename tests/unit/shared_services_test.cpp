/*
 * Covers helpers that several commands share: finding the command-line tools, the guard that
 * admits one exclusive operation at a time, and the JSON form and texts of command errors. The
 * tool tests lay out files, folders and links in a temporary home and compare find_tool with the
 * list from inspect_environment. The guard tests take guards through ensure_idle on a
 * DownloadControl, whose operation_running flag the download engine also claims, and check that
 * two holders never overlap.
 */
#include <gtest/gtest.h>

#include <thread>

#include "common/busy.hpp"
#include "common/command_error.hpp"
#include "common/tools.hpp"
#include "appstore/download_control.hpp"
#include "support/temp_home.hpp"

namespace quindal {
namespace {

namespace fs = std::filesystem;
using test::TempHome;

class ToolFinder : public TempHome {};

TEST_F(ToolFinder, prefers_the_nested_folder_and_skips_folders_and_broken_links)
{
    fs::path tools = app_dir() / "tools";
    test::write_text(tools_bin() / "idevice_id", "x");
    // Both folders now hold idevice_id, so finding it in tools_bin() shows which folder is asked
    // first.
    test::write_text(tools / "idevice_id", "x");
    // A folder named like the tool in the nested folder does not count.
    fs::create_directories(tools_bin() / "ipatool");
    test::write_text(tools / "ipatool", "x");
    // A link counts when it leads to a file, a broken one does not.
    test::write_text(root() / "real-info", "x");
    fs::create_symlink(root() / "real-info", tools_bin() / "ideviceinfo");
    fs::create_symlink(root() / "missing", tools_bin() / "ideviceinstaller");

    EXPECT_EQ(find_tool("idevice_id"), tools_bin() / "idevice_id");
    // The folder of that name in the nested place does not end the search: it moves on to the
    // outer tools folder.
    EXPECT_EQ(find_tool("ipatool"), tools / "ipatool");
    EXPECT_EQ(find_tool("ideviceinfo"), tools_bin() / "ideviceinfo");
    EXPECT_EQ(find_tool("ideviceinstaller"), std::nullopt);
    EXPECT_EQ(find_tool("ipatool.exe"), std::nullopt);

    // Availability follows the same rules as find_tool: the link to a real file counts as true and
    // the broken one as false.
    EXPECT_EQ(json::dump(inspect_environment()),
              R"([{"name":"idevice_id","available":true},{"name":"ideviceinfo","available":true},)"
              R"({"name":"ideviceinstaller","available":false},{"name":"ipatool","available":true}])");
}

TEST_F(ToolFinder, without_any_tools_folder_every_check_line_is_unavailable_in_fixed_order)
{
    EXPECT_EQ(json::dump(inspect_environment()),
              R"([{"name":"idevice_id","available":false},{"name":"ideviceinfo","available":false},)"
              R"({"name":"ideviceinstaller","available":false},{"name":"ipatool","available":false}])");
}

// Shows that an earlier miss is not remembered: the first call finds nothing, and the second sees
// the new file without a restart.
TEST_F(ToolFinder, a_tool_put_in_place_while_running_is_found_by_the_next_call)
{
    EXPECT_FALSE(find_tool("ipatool").has_value());
    test::write_text(tools_bin() / "ipatool", "x");
    EXPECT_TRUE(find_tool("ipatool").has_value());
}

TEST_F(ToolFinder, only_the_app_store_tool_is_looked_up_on_path_after_the_tools_folders)
{
    // Each PATH folder holds an "ipatool" of some kind; the one in "good" is the first that counts.
    const fs::path good = root() / "good";
    test::write_script(good / "ipatool", "exit 0");
    // Runnable and in a searched folder, so when this tool is not found the reason is its name and
    // not a missing file.
    test::write_script(good / "idevice_id", "exit 0");
    test::write_text(root() / "plain" / "ipatool", "x"); // not executable
    fs::create_directories(root() / "folder" / "ipatool");
    fs::create_directories(root() / "broken");
    fs::create_symlink(root() / "nowhere", root() / "broken" / "ipatool");
    // The working folder holds one too: relative and empty entries would find it there.
    test::write_script(root() / "cwd" / "ipatool", "exit 0");
    struct Case {
        std::string path;
        std::optional<fs::path> found;
        const char* why;
    };
    // With the working folder set to cwd, an empty entry, "." and "../cwd" would all lead to the
    // runnable ipatool there. The third row lists all of these before good, so finding
    // good/ipatool means that each was passed over.
    const Case cases[] = {
        {(root() / "plain").string() + ":" + good.string(), good / "ipatool", "a file without the right to run is skipped"},
        {(root() / "folder").string() + ":" + (root() / "broken").string() + ":" + good.string(), good / "ipatool",
         "a folder of that name and a broken link are skipped"},
        {"::.:../cwd:" + good.string(), good / "ipatool", "relative and empty entries are never searched"},
        {".:../cwd", std::nullopt, "only relative entries: nothing"},
        {"", std::nullopt, "an empty PATH"},
    };
    const fs::path saved_folder = fs::current_path();
    // The working folder belongs to the whole process, so it is saved first and put back after the
    // loop. The checks in the loop do not end the test early, so the restoring line is reached.
    fs::current_path(root() / "cwd");
    for (const auto& c : cases) {
        // Lives for one pass, so a row's PATH does not carry over to the next.
        test::ScopedVariable path("PATH", c.path);
        EXPECT_EQ(find_tool("ipatool"), c.found) << c.why;
        EXPECT_EQ(find_tool("idevice_id"), std::nullopt) << "device tools never come from PATH: " << c.why;
    }
    fs::current_path(saved_folder);

    test::ScopedVariable path("PATH", good.string());
    EXPECT_EQ(json::dump(inspect_environment()),
              R"([{"name":"idevice_id","available":false},{"name":"ideviceinfo","available":false},)"
              R"({"name":"ideviceinstaller","available":false},{"name":"ipatool","available":true}])");
    // PATH still offers good/ipatool here, so both places hold the tool and the order between them
    // is what decides.
    test::write_text(tools_bin() / "ipatool", "x");
    EXPECT_EQ(find_tool("ipatool"), tools_bin() / "ipatool") << "the tools folder comes first";
}

TEST(BusyGuard, one_exclusive_operation_at_a_time_and_released_on_every_path)
{
    downloads::DownloadControl control;
    {
        // The first guard stays alive while the second is asked for. Leaving the block destroys it
        // with no explicit release, and the third request then has to succeed.
        auto first = ensure_idle(control);
        ASSERT_TRUE(first.has_value());
        auto second = ensure_idle(control);
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(json::dump(to_json(second.error())),
                  R"({"code":"busy","message":"Сначала завершите перенос или вход, затем повторите операцию."})");
    }
    // The first guard went out of scope as a failed operation would.
    auto third = ensure_idle(control);
    ASSERT_TRUE(third.has_value());
    // A guard handed to another thread releases there.
    std::thread([guard = std::move(*third)]() mutable { guard.release(); }).join();
    // The thread has been joined, so the release is complete. It happened through the moved guard,
    // not through the emptied one left in third.
    EXPECT_TRUE(ensure_idle(control).has_value());
}

TEST(BusyGuard, refuses_while_an_installation_or_a_transfer_runs)
{
    struct Case {
        // A pointer to member lets one loop set either flag on a fresh control.
        std::atomic<bool> downloads::DownloadControl::*flag;
        const char* why;
    } cases[] = {
        {&downloads::DownloadControl::installation_running, "an installation runs"},
        {&downloads::DownloadControl::transfer_active, "a transfer is open"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        downloads::DownloadControl control;
        (control.*c.flag).store(true);
        auto refused = ensure_idle(control);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, "busy");
        // A refusal must leave the exclusive flag clear. Otherwise the control would stay busy
        // after the installation or transfer ends, and the request below would fail too.
        EXPECT_FALSE(control.operation_running->load());
        (control.*c.flag).store(false);
        EXPECT_TRUE(ensure_idle(control).has_value());
    }
}

TEST(BusyGuard, concurrent_callers_get_exactly_one_guard)
{
    downloads::DownloadControl control;
    std::atomic<int> granted{0};
    // The answers outlive the threads on purpose. A winning guard dropped inside its thread would
    // free the flag, a later caller could win as well, and the count could pass 1 without any
    // fault in the guard.
    std::vector<std::optional<std::expected<ExclusiveGuard, CommandError>>> results(8);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&, i] {
                results[i].emplace(ensure_idle(control));
                if (*results[i]) ++granted;
            });
    }
    EXPECT_EQ(granted.load(), 1);
}

TEST(BusyGuard, the_guard_and_the_download_engine_never_hold_the_exclusive_flag_together)
{
    // Regression: ensure_idle read the flag, then set it, so a compare-and-set between gave two holders.
    downloads::DownloadControl control;
    std::atomic<int> holders{0};
    std::atomic<int> overlaps{0};
    // fetch_add returns the count before this caller: 0 means alone, while 1 means the other side
    // is inside and an overlap is counted. The yield gives the other thread a chance to run while
    // the flag is held.
    auto hold = [&] {
        if (holders.fetch_add(1) != 0) overlaps.fetch_add(1);
        std::this_thread::yield();
        holders.fetch_sub(1);
    };
    std::atomic<bool> started{false};
    std::atomic<bool> stop{false};
    // Plays the download engine: it claims the flag directly, then wraps the claimed flag in an
    // ExclusiveGuard just to release it. A failed claim tries again at once, which keeps the
    // contest tight.
    std::jthread engine([&] {
        started.store(true);
        while (!stop.load()) {
            if (!control.claim_operation()) continue;
            hold();
            ExclusiveGuard(control.operation_running).release();
        }
    });
    while (!started.load()) std::this_thread::yield();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    // The guard lives until the end of the if statement, so hold runs while the flag is taken. The
    // loop ends at the first overlap or after 500 ms.
    while (overlaps.load() == 0 && std::chrono::steady_clock::now() < deadline)
        if (auto guard = ensure_idle(control)) hold();
    // Must come before the join, because the engine's loop ends only on this flag.
    stop.store(true);
    engine.join();
    EXPECT_EQ(overlaps.load(), 0);
}

TEST(CommandErrorForm, has_exactly_code_then_message)
{
    // Comparing the dumped text fixes the key order and rules out further keys, which reading
    // single fields would not.
    EXPECT_EQ(json::dump(to_json(CommandError::make("timeout", "Телефон не ответил"))),
              R"({"code":"timeout","message":"Телефон не ответил"})");
}

// The App Store tool's two failures, the only place their texts are written out: the callers are
// tested on their codes and on the action they name as refused.
TEST(ToolMessages, each_opens_with_the_refused_action_and_says_what_helps)
{
    struct Case {
        CommandError (*builder)(std::string_view);
        const char* refused;
        CommandError expected;
        const char* why;
    };
    // The caller's phrase becomes the part before the colon, so one builder serves different
    // refused actions. Code and message are both compared.
    const Case cases[] = {
        {missing_ipatool, "Скачивание недоступно",
         {"missing_tool", "Скачивание недоступно: не найдена программа ipatool. Установите её в папку из PATH или в "
                          "папку tools рядом с программой и перезапустите программу."},
         "no tool: where to put one"},
        {unsuitable_ipatool, "Вход в аккаунт недоступен",
         {"unsuitable_tool", "Вход в аккаунт недоступен: найденная программа ipatool не понимает нужных команд. "
                             "Установите публичный ipatool 2.x и перезапустите программу."},
         "a tool of neither dialect: which one to install"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.builder(c.refused), c.expected) << c.why;
}

} // namespace
} // namespace quindal
