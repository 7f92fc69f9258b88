// The page's web process dies beside two connected phones: the page the window loads again shows
// them once read, and never the welcome that says none is connected. Runs under xvfb-run.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <vector>

#include "common/json.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"
#include "window/processes.hpp"
// Last: Xlib's macros (None, Status) would clash with the names above.
#include "support/desktop.hpp"
#include "window_home.hpp"

namespace quindal {
namespace {

using namespace std::chrono_literals;
using test::Running;

class PageRestart : public test::WindowHome {
protected:
    void TearDown() override
    {
        ::unsetenv("TEZMAR_WINDOW_EXTRA_SCRIPT");
        ::unsetenv("TEZMAR_STORE_URL");
        WindowHome::TearDown();
    }
};

// Guards against the welcome «Ждём iPhone» greeting the page that came back while both phones it
// showed are still connected, for the seconds they take to be read again.
TEST_F(PageRestart, the_page_that_comes_back_shows_no_welcome_before_the_connected_phones)
{
    frames_on_the_body_not_counted("no key and no click; the page's process is killed from outside and its page loaded anew");
    using namespace test::plist;
    using test::StandInPhones;
    const auto phones = stand_in_phones(
        document(dict(key("ru.example.maps") +
                      dict(str("CFBundleDisplayName", "Карты") + str("CFBundleShortVersionString", "2.0") + StandInPhones::bought("313877526")))),
        document(dict(key("ru.example.maps") +
                      dict(str("CFBundleDisplayName", "Карты") + boolean("IsPlaceholder", true) + StandInPhones::bought("313877526")))));
    const std::filesystem::path program = app_dir() / "quindal-window-test";
    ::setenv("TEZMAR_WINDOW_EXTRA_SCRIPT", probe("page_restart_probe.js").c_str(), 1);
    // No App Store here: the lookups fail at once.
    ::setenv("TEZMAR_STORE_URL", "https://127.0.0.1:9/", 1);

    // Limits for a hang only: a loaded machine takes minutes to start the page.
    Running app(program, {}, 600s);
    auto first = app.wait_for_report("restartFirst", 400s);
    ASSERT_TRUE(first) << "the page never showed the pair; stdout:\n" << app.out() << "\nstderr:\n" << app.err();
    EXPECT_EQ((*first)["names"], (json::Value{"iPhone Анны", "Новый"}));

    // The program's own process: a child it forks to start a phone's tool runs its file for a moment.
    const auto running = test::processes_of(program);
    std::vector<pid_t> owner;
    for (pid_t pid : running) {
        auto parent = test::parent_of(pid);
        if (!parent || std::find(running.begin(), running.end(), *parent) == running.end()) owner.push_back(pid);
    }
    ASSERT_EQ(owner.size(), 1u);
    auto pages = test::descendants_named(owner[0], "WebKitWebProcess");
    ASSERT_EQ(pages.size(), 1u) << "one page process";
    // WebKit's JavaScript engine takes SIGSEGV for its own memory guards: one sent from outside is
    // passed over once, which gives the signal back its default action; the next ends the process.
    EXPECT_TRUE(test::eventually([&] { return !test::alive(pages[0]) || (::kill(pages[0], SIGSEGV), false); }))
        << "the page process outlived SIGSEGV";

    auto again = app.wait_for_report("restartAgain", 400s);
    ASSERT_TRUE(again) << "the page that came back never showed the pair; stdout:\n" << app.out() << "\nstderr:\n" << app.err();
    SCOPED_TRACE(json::dump(*again));
    EXPECT_EQ((*again)["welcome"], false) << "the welcome showed while both phones were connected";
    EXPECT_EQ((*again)["names"], (json::Value{"iPhone Анны", "Новый"}));

    auto window = desktop.wait_for("Tezmar", 120s);
    ASSERT_TRUE(window);
    test::screenshot("window-pair-after-page-restart.png");
    desktop.close(*window);
    EXPECT_EQ(app.wait_for_exit(60s), 0) << app.err();
}

} // namespace
} // namespace quindal
