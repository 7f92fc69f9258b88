// One program per desktop session: a second start hands over to the running one, which comes to
// the front; without a session bus every start runs on its own. Each case has a session bus of its
// own (or one nobody serves), so it never meets the copies other tests start.
// Before the Xlib headers: they define macros (None) that gtest uses as names.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/process.hpp"
#include "support/desktop.hpp"
#include "support/temp_home.hpp"
#include "window_home.hpp"
#include "window/processes.hpp"

namespace quindal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Running;


// A session bus of the test's own, ended with it.
class PrivateBus {
public:
    PrivateBus()
        : m_daemon([this](std::stop_token stop) {
              platform::ProcessSpec spec;
              spec.program = "/usr/bin/dbus-daemon";
              spec.args = {"--session", "--nofork", "--print-address=1"};
              spec.timeout = 30min;
              spec.stop = stop;
              spec.out.on_chunk = [this](std::string_view chunk) {
                  std::lock_guard lock(m_lock);
                  m_out.append(chunk);
                  m_changed.notify_all();
              };
              (void)platform::run_process(spec);
              std::lock_guard lock(m_lock);
              m_ended = true;
              m_changed.notify_all();
          })
    {
    }

    // The address the daemon printed; none when it ended first.
    std::optional<std::string> address()
    {
        std::unique_lock lock(m_lock);
        m_changed.wait_for(lock, 60s, [this] { return m_ended || m_out.find('\n') != std::string::npos; });
        auto end = m_out.find('\n');
        if (end == std::string::npos) return std::nullopt;
        return m_out.substr(0, end);
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::string m_out;
    bool m_ended = false;
    std::jthread m_daemon; // last: stopped and joined before the rest goes
};

// The top-level windows from the bottom of the stack to its top.
std::vector<Window> stacking(Display* display)
{
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count)) return {};
    std::vector<Window> out(children, children + count);
    XFree(children);
    return out;
}

class SingleInstance_ : public test::WindowHome {
protected:
    void SetUp() override
    {
        WindowHome::SetUp();
        if (HasFatalFailure()) return;
        if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS")) outer_bus = bus;
        // A copy of its own, so that the processes counted are this test's.
        program = own_program();
    }
    void TearDown() override
    {
        // The copy ends before its bus, and both before the home folder goes.
        first_copy.reset();
        own_bus.reset();
        if (outer_bus)
            ::setenv("DBUS_SESSION_BUS_ADDRESS", outer_bus->c_str(), 1);
        else
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        WindowHome::TearDown();
    }

    // The first copy on a session bus of the test's own, once its window is shown: the window, or
    // none after a failure already reported.
    std::optional<Window> start_first_on_own_bus()
    {
        auto address = own_bus.emplace().address();
        if (!address) {
            ADD_FAILURE() << "dbus-daemon did not start";
            return std::nullopt;
        }
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1);
        first_copy.emplace(program);
        if (!first_copy->wait_for_probe(120s)) {
            ADD_FAILURE() << "the first copy never showed its page: " << first_copy->err();
            return std::nullopt;
        }
        auto window = desktop.wait_for("Tezmar", 120s);
        if (!window) ADD_FAILURE() << "the first copy's window never appeared";
        return window;
    }

    // Closes the first copy's window as the person would; the copy ends well.
    void close_first(Window window)
    {
        desktop.close(window);
        EXPECT_EQ(first_copy->wait_for_exit(60s), 0) << first_copy->err();
    }

    std::optional<std::string> outer_bus;
    fs::path program;
    std::optional<PrivateBus> own_bus;
    std::optional<Running> first_copy;
};

TEST_F(SingleInstance_, a_second_start_presents_the_running_window_and_ends)
{
    frames_on_the_body_not_counted("no key and no click: the program is started again, its page left alone");
    auto window = start_first_on_own_bus();
    ASSERT_TRUE(window);

    // Another program's window covers it and has the focus, as on a desktop where the person moved on.
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    Window cover = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1600, 1000, 0, 0, 0);
    XMapRaised(display, cover);
    XSync(display, False);
    XSetInputFocus(display, cover, RevertToParent, CurrentTime);
    XSync(display, False);
    ASSERT_EQ(stacking(display).back(), cover);

    Running second(program);
    EXPECT_EQ(second.wait_for_exit(60s), 0) << second.err();
    EXPECT_EQ(second.out().find("probe "), std::string::npos) << "the second start opened a page of its own";

    // The running window comes to the front with the focus.
    auto on_top = [&] {
        auto windows = stacking(display);
        Window focus = 0;
        int revert = 0;
        XGetInputFocus(display, &focus, &revert);
        return !windows.empty() && windows.back() == *window && focus == *window;
    };
    bool presented = false;
    for (auto until = std::chrono::steady_clock::now() + 30s; !presented && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(50ms))
        presented = on_top();
    EXPECT_TRUE(presented) << "the first window was not brought to the front";
    EXPECT_EQ(test::processes_of(program).size(), 1u) << "one copy runs";
    XDestroyWindow(display, cover);
    XCloseDisplay(display);

    close_first(*window);
}

// The startup-notification messages ("remove: ID=…") broadcast on the display, as a launcher
// reads them: each is sent in 20-byte pieces to the root window and ends with a NUL.
class LaunchMessages {
public:
    explicit LaunchMessages(Display* display) : m_display(display)
    {
        m_begin = XInternAtom(display, "_NET_STARTUP_INFO_BEGIN", False);
        m_more = XInternAtom(display, "_NET_STARTUP_INFO", False);
        XSelectInput(display, DefaultRootWindow(display), PropertyChangeMask);
        XSync(display, False);
    }

    // The first whole message containing `text`, or none when the limit passes first.
    std::optional<std::string> wait_for(const std::string& text, std::chrono::seconds limit)
    {
        for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
            if (XPending(m_display) == 0) {
                std::this_thread::sleep_for(20ms);
                continue;
            }
            XEvent event;
            XNextEvent(m_display, &event);
            if (event.type != ClientMessage || event.xclient.format != 8) continue;
            if (event.xclient.message_type == m_begin) m_partial.clear();
            else if (event.xclient.message_type != m_more) continue;
            const char* bytes = event.xclient.data.b;
            std::string piece(bytes, bytes + 20);
            auto end = piece.find('\0');
            m_partial += piece.substr(0, end);
            if (end == std::string::npos) continue;
            if (m_partial.find(text) != std::string::npos) return m_partial;
            m_partial.clear();
        }
        return std::nullopt;
    }

private:
    Display* m_display;
    Atom m_begin = 0, m_more = 0;
    std::string m_partial;
};

TEST_F(SingleInstance_, a_second_start_hands_its_launch_notification_to_the_running_copy_which_ends_it)
{
    frames_on_the_body_not_counted("no key and no click: the program is started again, its page left alone");
    auto window = start_first_on_own_bus();
    ASSERT_TRUE(window);

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    LaunchMessages messages(display);
    // As a launcher starts a program: the id names this launch, and its busy cursor waits for it.
    const std::string launch = "tezmar-test-launch-7_TIME0";
    ::setenv("DESKTOP_STARTUP_ID", launch.c_str(), 1);
    Running second(program);
    // Cleared only once the second has ended: it is started on the runner's own thread.
    auto second_ended = second.wait_for_exit(60s);
    ::unsetenv("DESKTOP_STARTUP_ID");
    EXPECT_EQ(second_ended, 0) << second.err();

    auto ended = messages.wait_for("ID=\"" + launch + "\"", 120s);
    EXPECT_TRUE(ended) << "the launch was never ended";
    if (ended) {
        EXPECT_TRUE(ended->starts_with("remove:")) << *ended;
    }
    XCloseDisplay(display);

    close_first(*window);
}

TEST_F(SingleInstance_, without_a_session_bus_each_start_runs_on_its_own)
{
    frames_on_the_body_not_counted("no key and no click: the program is started again, its page left alone");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (root() / "nobody-listens").string()).c_str(), 1);
    Running first(program);
    ASSERT_TRUE(first.wait_for_probe(120s)) << first.err();
    Running second(program);
    ASSERT_TRUE(second.wait_for_probe(120s)) << second.err();
    auto copies = test::processes_of(program);
    EXPECT_EQ(copies.size(), 2u);
    // A stop from the session closes each window as the person would.
    for (pid_t pid : copies) ::kill(pid, SIGTERM);
    EXPECT_EQ(first.wait_for_exit(60s), 0) << first.err();
    EXPECT_EQ(second.wait_for_exit(60s), 0) << second.err();
}

} // namespace
} // namespace quindal
