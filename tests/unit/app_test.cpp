/*
 * Exercises the application object from the choice of mode at start to the work done at exit,
 * along with the compiled-in configuration and the rules for what the web view may load. Most
 * tests share a fixture with a temporary home, a recording shell and a recording window. Its
 * background-work hooks write into the window's own list, so one comparison shows the order of
 * window calls and background steps together. Two tests use the real background work instead: one
 * in a separate process, because it ends every running tool, and one with the proxy variables
 * pointed at a local listener that records outgoing requests.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "journal/history.hpp"
#include "main/app.hpp"
#include "service/service_client.hpp"
#include "update/update_config.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "shell/page_rules.hpp"
#include "support/eventually.hpp"
#include "support/live_attempt.hpp"
#include "support/recording_shell.hpp"
#include "support/temp_home.hpp"

namespace quindal {
namespace {

namespace fs = std::filesystem;

TEST(ModeSelection, only_the_first_argument_compared_whole_selects_a_child_mode)
{
    struct Case {
        std::vector<std::string_view> args;
        Mode mode;
        const char* why;
    };
    // The first argument alone decides, and the rest is left for the child to check: "--read-apps"
    // without a device still selects the child mode. Near matches fall back to the desktop instead
    // of failing.
    const Case cases[] = {
        {{}, Mode::Desktop, "no arguments"},
        {{"--read-apps", "00008030-001A2B3C4D5E6F70"}, Mode::ReadApps, "the app-list child"},
        {{"--read-apps"}, Mode::ReadApps, "the child itself checks its arguments"},
        {{"--read-icons", "x"}, Mode::ReadIcons, "the icon child"},
        {{"--READ-APPS", "x"}, Mode::Desktop, "the option in capital letters"},
        {{"--read-apps=x"}, Mode::Desktop, "the option must be the whole argument"},
        {{"--verbose", "--read-apps", "x"}, Mode::Desktop, "the option as the second argument"},
    };
    for (const auto& c : cases) EXPECT_EQ(select_mode(c.args), c.mode) << c.why;
}

// A main window that records what start-up and the events did with it.
class RecordingWindow : public MainWindow {
public:
    // The fixture's hooks append here as well, even when a test passes no window to the
    // application. Tests clear it between phases to compare only the newest steps.
    std::vector<std::string> done;
    // Can be changed by a test, so that events seem to come from a window with another label.
    std::string name = "main";

    std::string label() const override { return name; }
    std::optional<bool> is_minimized() override { return false; }
    std::optional<bool> is_fullscreen() override { return false; }
    std::optional<bool> is_maximized() override { return false; }
    // This position and the size below are what a save has to write: the window events test
    // expects x 50, y 60, width 1000 and height 700. A change here needs the same change in that
    // expected text.
    std::optional<window_state::Point> outer_position() override { return window_state::Point{50, 60}; }
    std::optional<window_state::Size> inner_size() override { return window_state::Size{1000, 700}; }
    // With a factor of 1 the physical and logical numbers are equal, so the saved values can be
    // compared without conversion.
    std::optional<double> scale_factor() override { return 1.0; }
    std::optional<std::vector<window_state::Monitor>> available_monitors() override
    {
        return std::vector<window_state::Monitor>{{0, 0, 1920, 1080, 1}};
    }
    // The arguments are dropped, here and in set_position: the tests check that the calls happen
    // and in which order, not the values passed.
    bool set_size(double, double) override
    {
        done.push_back("size");
        return true;
    }
    bool set_position(double, double) override
    {
        done.push_back("position");
        return true;
    }
    bool maximize() override
    {
        done.push_back("maximize");
        return true;
    }
    bool show() override
    {
        done.push_back("show");
        return false; // a window that cannot be shown does not stop start-up
    }
};

// The underscore keeps the fixture's name apart from the Application class, which its own members
// have to name.
class Application_ : public test::TempHome {
protected:
    // The background work is recorded into the same list as what happens to the window.
    Application make_app()
    {
        auto config = read_app_config();
        // An EXPECT, because the fatal assertions of GoogleTest need a function returning void.
        // The default configuration returned below lets the test go on after the failure is
        // recorded.
        EXPECT_TRUE(config.has_value());
        // The hooks are given by position. Several share a signature, such as the update checks,
        // the installer and the history sync, so swapping two of them still compiles and shows
        // only as wrong names in the recorded list.
        BackgroundWork work{
            [this](AppHandle&, AppStates&) { window.done.push_back("update checks"); },
            [this](AppHandle&, AppStates&) { window.done.push_back("installer at exit"); },
            [this](login_prepare::PrepareControl&) { window.done.push_back("preparation started"); },
            [this](login_prepare::PrepareControl&) { window.done.push_back("preparation stopped"); },
            [this] { window.done.push_back("tools ended"); },
            [this](AppHandle&, AppStates&) { window.done.push_back("history sync"); },
        };
        // The hooks capture the fixture, so the application must not outlive it. The tests keep it
        // as a local variable, which is destroyed first.
        return Application(config ? *config : AppConfig{}, {}, work);
    }
    fs::path state_file() const { return home() / ".local/share/app.quindal.desktop/WindowState.json"; }

    test::RecordingShell handle;
    RecordingWindow window;
};

TEST_F(Application_, setup_places_the_window_before_showing_it)
{
    // Written before setup runs, since setup is what reads the stored placement.
    test::write_text(state_file(), R"({"x":10,"y":20,"width":800,"height":700,"maximized":true})");
    Application app = make_app();
    app.setup(handle, &window);
    // The size and position come before maximize, and show follows all three, so the window is not
    // seen moving. The recorded show returns false, and the history sync and update checks still
    // follow it.
    EXPECT_EQ(window.done, (std::vector<std::string>{"preparation started", "size", "position", "maximize", "show",
                                                     "history sync", "update checks"}));
}

TEST_F(Application_, setup_without_a_stored_placement_only_shows_and_without_a_window_does_nothing_to_one)
{
    Application app = make_app();
    app.setup(handle, &window);
    // The temporary home holds no placement file yet, so nothing is restored, but the window is
    // still shown: the configuration creates it hidden.
    EXPECT_EQ(window.done, (std::vector<std::string>{"preparation started", "show", "history sync", "update checks"}));
    window.done.clear();
    // The same application is set up a second time, now without a window. The background steps are
    // recorded again and only the show is missing.
    app.setup(handle, nullptr);
    EXPECT_EQ(window.done, (std::vector<std::string>{"preparation started", "history sync", "update checks"}));
}

TEST_F(Application_, window_events_save_the_placement_and_run_events_save_it_while_the_window_exists)
{
    Application app = make_app();
    const std::string saved = R"({"x":50.0,"y":60.0,"width":1000.0,"height":700.0,"maximized":false})";
    struct Case {
        WindowEvent event;
        const char* label;
        bool saves;
        const char* why;
    };
    const Case cases[] = {
        {WindowEvent::Moved, "main", true, "a move"},
        {WindowEvent::Resized, "main", true, "a resize"},
        {WindowEvent::CloseRequested, "main", true, "a close"},
        {WindowEvent::Moved, "other", false, "a window of another label"},
        {WindowEvent::Other, "main", false, "focus and the like"},
        {WindowEvent::Destroyed, "main", false, "destroying stops the device watch only"},
    };
    for (const auto& c : cases) {
        // Removes what the previous case saved, so that the file's existence tells about this
        // event alone. Removing a file that is not there is no error.
        fs::remove(state_file());
        window.name = c.label;
        app.on_window_event(handle, window, c.event);
        EXPECT_EQ(fs::exists(state_file()), c.saves) << c.why;
        if (c.saves) {
            EXPECT_EQ(test::read_text(state_file()), saved) << c.why;
        }
    }
    window.name = "main";
    window.done.clear();
    for (RunEvent event : {RunEvent::ExitRequested, RunEvent::Exit}) {
        fs::remove(state_file());
        // Each event is delivered twice, first without a window and then with one. The exit work
        // does not depend on the window, so Exit adds its three steps both times and ExitRequested
        // adds none: two rounds in the list below.
        app.on_run_event(handle, event, nullptr);
        EXPECT_FALSE(fs::exists(state_file())) << "the window is gone";
        app.on_run_event(handle, event, &window);
        EXPECT_TRUE(fs::exists(state_file())) << "the window still exists";
    }
    // Only the exit itself stops the preparation, ends the running tools and may start a downloaded
    // installer, once per exit event; the tools go before the installer, whose start ends the process.
    EXPECT_EQ(window.done, (std::vector<std::string>{"preparation stopped", "tools ended", "installer at exit",
                                                     "preparation stopped", "tools ended", "installer at exit"}));
}

TEST_F(Application_, setup_hands_the_preparation_to_the_checks_and_to_the_update_through_the_same_hooks)
{
    Application app = make_app();
    app.setup(handle, nullptr);
    // Set once per process: the first application's state stays.
    EXPECT_NE(login_prepare::prepare_handle(), nullptr);
    // Reached through the update state, yet it must drive the same hooks as setup. They record
    // into the fixture's list although setup was given no window.
    auto preparation = app.states().update.preparation();
    ASSERT_NE(preparation, nullptr);
    // Drops what setup recorded, so that the list holds just the explicit stop and start.
    window.done.clear();
    preparation->stop();
    EXPECT_FALSE(preparation->is_ready());
    preparation->start();
    EXPECT_EQ(window.done, (std::vector<std::string>{"preparation stopped", "preparation started"}));
}

// In a process of its own, as the exit kill cannot be taken back: a command thread runs a tool
// while the application goes through its real exit work.
[[noreturn]] void exit_while_a_command_runs_a_tool(AppHandle& handle)
{
    auto config = read_app_config();
    Application app(config ? *config : AppConfig{}, {}, BackgroundWork::real());
    // Both promises are fulfilled on the command thread and awaited on this one: the first says
    // that the tool runs, the second how it ended.
    std::promise<pid_t> group_seen;
    std::promise<bool> killed;
    // Never joined: every way out of this function is _Exit, which runs no destructors. An
    // ordinary return would destroy a joinable thread and terminate the program.
    std::thread command([&] {
        platform::ProcessSpec spec;
        // The shell leaves one sleep in the background, prints its own process number and then
        // turns into a second sleep. The group therefore holds two processes, and the printed
        // number is used below as the group's number.
        spec.program = "/bin/sh";
        // Longer than the waits below: only the exit work may end it.
        spec.args = {"-c", "(exec sleep 300) & echo $$; exec sleep 300"};
        spec.timeout = std::chrono::seconds(300);
        bool told = false;
        spec.out.on_chunk = [&](std::string_view chunk) {
            // Output may arrive in more than one chunk, and fulfilling a promise twice throws, so
            // only the first chunk is used. The conversion stops at the newline after the number.
            if (!told) group_seen.set_value(std::stoi(std::string(chunk)));
            told = true;
        };
        auto result = platform::run_process(spec);
        // For a signalled process exit_code is compared with the signal number. A tool that ended
        // by itself or failed to start yields false here.
        killed.set_value(result && result->signalled && result->exit_code == SIGKILL);
    });
    auto seen = group_seen.get_future();
    // The exit work must not begin before the tool runs, or there would be nothing for it to end
    // and the test would prove nothing.
    if (seen.wait_for(test::HANG_GUARD) != std::future_status::ready) {
        std::fprintf(stderr, "the tool never started\n");
        std::_Exit(1);
    }
    pid_t group = seen.get();
    app.on_run_event(handle, RunEvent::Exit, nullptr);
    auto ended = killed.get_future();
    // The result is fetched only once it is ready, so a tool that survives is reported as a
    // failure instead of blocking this process.
    bool tool_killed = ended.wait_for(test::HANG_GUARD) == std::future_status::ready && ended.get();
    if (!tool_killed) std::fprintf(stderr, "the tool still runs after the exit work\n");
    // Signal 0 sends nothing and only asks whether the group exists; ESRCH means that no process
    // of it is left. It is asked repeatedly because a killed process counts until it has been
    // reaped, and the background sleep may go later than the tool itself.
    bool group_gone = test::eventually([&] { return ::kill(-group, 0) != 0 && errno == ESRCH; });
    if (!group_gone) std::fprintf(stderr, "the tool's process group outlived the exit work\n");
    // _Exit does not flush the standard streams, so it is done by hand.
    std::fflush(stderr);
    std::_Exit(tool_killed && group_gone ? 0 : 1);
}

TEST_F(Application_, the_exit_work_ends_the_tools_that_command_threads_still_run)
{
    // Regression: the process ended while command threads still ran tools, which then outlived it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The threadsafe style starts the test binary anew for the child instead of going on from a
    // fork, which suits a body that starts threads. The child's exit status carries the verdict.
    EXPECT_EXIT(exit_while_a_command_runs_a_tool(handle), ::testing::ExitedWithCode(0), "");
}

TEST_F(Application_, app_icons_are_answered_on_a_worker_and_an_unknown_app_is_404)
{
    Application app = make_app();
    // Carries the thread's number along with the answer, because the test has to know where the
    // callback ran.
    std::promise<std::pair<SchemeAnswer, std::thread::id>> answered;
    app.appicon_protocol(handle, "GET", "appicon://localhost/com.example.None", [&](SchemeAnswer a) {
        answered.set_value({std::move(a), std::this_thread::get_id()});
    });
    auto future = answered.get_future();
    ASSERT_EQ(future.wait_for(test::HANG_GUARD), std::future_status::ready);
    auto [answer, thread] = future.get();
    // The callback runs on another thread than the caller's, so code passed to appicon_protocol
    // must hand its result over, as the promise does here.
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_EQ(answer.status, 404);
    EXPECT_TRUE(answer.body.empty());
    EXPECT_TRUE(answer.headers.empty());
}

TEST_F(Application_, the_configuration_compiled_in_holds_the_window_and_the_policies)
{
    auto config = read_app_config();
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->identifier, "app.quindal.desktop");
    EXPECT_EQ(config->version, TEZMAR_VERSION);
    EXPECT_EQ(config->window.label, "main");
    EXPECT_EQ(config->window.title, "Tezmar");
    EXPECT_EQ(config->window.width, 1320);
    EXPECT_EQ(config->window.min_height, 620);
    // Created hidden, as setup shows it only after restoring its placement.
    EXPECT_FALSE(config->window.visible);
    // Only the lengths of the two policies and of the key are fixed. An edit that changes a length
    // must change the number here, and one that keeps it passes unnoticed.
    EXPECT_EQ(config->csp.size(), 220u);
    EXPECT_EQ(config->dev_csp.size(), 261u);
    EXPECT_EQ(config->updater.pubkey.size(), 152u);
    // Shipped with no address nobody serves: no update server and no service until a build sets them.
    EXPECT_TRUE(config->updater.endpoints.empty());
    EXPECT_EQ(config->service.base_address, "");
    // The updater runs with exactly these settings.
    EXPECT_EQ(app_update::updater_settings().endpoint, "");
    // The settings are read in two places, and these comparisons keep both on the same values.
    EXPECT_EQ(config->updater.pubkey, app_update::updater_settings().pubkey);
    EXPECT_EQ(config->updater.install_mode, app_update::updater_settings().install_mode);
    EXPECT_EQ(service::configured_service_settings().base_address, "");
}

// A loopback listener that every HTTPS request of this process reaches, whatever its host: the
// proxy variables libcurl honours point at it, so it takes the CONNECT of each request and records
// the request line. It answers nothing and closes.
class LoopbackCatch {
public:
    LoopbackCatch()
    {
        m_listener = platform::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        // The port stays zero, so the system picks a free one and getsockname reads it back. Tests
        // running side by side do not collide.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The order matters: the port is known only after bind, and a failing step skips the ones
        // after it.
        if (::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listener.get(), 16) != 0 ||
            ::getsockname(m_listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("no loopback listener");
        m_port = ntohs(address.sin_port);
        // Started last, when the listener and the port are set, as the thread uses the listener at
        // once.
        m_thread = std::jthread([this](std::stop_token stop) { serve(stop); });
    }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port); }
    // Returns a copy made under the lock, since the serving thread may append at the same moment.
    std::vector<std::string> seen() const
    {
        std::lock_guard lock(m_lock);
        return m_seen;
    }

private:
    void serve(std::stop_token stop)
    {
        while (!stop.stop_requested()) {
            pollfd watched{m_listener.get(), POLLIN, 0};
            // Waits at most 50 ms at a time, so a stop request is noticed soon and the
            // destructor's join does not hang in accept.
            if (::poll(&watched, 1, 50) <= 0) continue;
            platform::UniqueFd peer(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (peer.get() < 0) continue;
            std::string line;
            char c = 0;
            while (line.size() < 512 && ::recv(peer.get(), &c, 1, 0) == 1 && c != '\r' && c != '\n') line.push_back(c);
            std::lock_guard lock(m_lock);
            // A peer that connects and closes without sending a line is recorded too, so that a
            // count of the entries misses no connection.
            m_seen.push_back(line.empty() ? "(a connection)" : line);
        }
    }

    platform::UniqueFd m_listener;
    int m_port = 0;
    mutable std::mutex m_lock;
    std::vector<std::string> m_seen;
    std::jthread m_thread; // last: stopped and joined first
};

TEST_F(Application_, a_start_with_the_shipped_configuration_sends_nothing_and_starts_no_sync_or_update_task)
{
    // Regression: the shipped addresses named hosts nobody here controls, and start-up sent the
    // journal, the computer's key and update checks to whoever answered there.
    LoopbackCatch loopback;
    // Both spellings of each variable are set, so that a value from the outer environment does not
    // decide where requests go.
    test::ScopedVariable https_proxy("https_proxy", loopback.url());
    test::ScopedVariable https_proxy_upper("HTTPS_PROXY", loopback.url());
    test::ScopedVariable no_proxy("no_proxy", "");
    test::ScopedVariable no_proxy_upper("NO_PROXY", "");
    test::ScopedVariable path("PATH", "/usr/bin:/bin");
    ::unsetenv("TEZMAR_SERVICE_URL");
    ::unsetenv("TEZMAR_UPDATE_URL");

    // The stand-in catches a request to the old host, so an empty list below means nothing left.
    service::ServiceClient old_host({"https://service.quindal.app", std::nullopt, std::chrono::seconds(10)},
                                    {[this] { return handle.app_data_folder(); }, {}, {}});
    // The request fails because the listener closes without answering the CONNECT. The entry it
    // leaves shows that the listener does catch this process's requests.
    EXPECT_FALSE(old_host.request_json({"/catalog?since=", std::nullopt, 1000, std::chrono::seconds(10)}));
    ASSERT_EQ(loopback.seen(), std::vector<std::string>{"CONNECT service.quindal.app:443 HTTP/1.1"});

    // An attempt an earlier run left open: it is closed at start-up without any service.
    const records::Live left =
        test::live_attempt(*Uuid::parse("00000000-0000-4000-8000-000000000007"), {{"com.example.a", "downloading"}});
    const fs::path live_file = *history::live_dir(handle) / (left.id.text() + ".json");
    // Has to exist before setup, which looks for attempts left open.
    test::write_text(live_file, left.serialize());

    auto config = read_app_config();
    ASSERT_TRUE(config) << config.error();
    Application app(*config, {}, BackgroundWork::real());
    app.setup(handle, nullptr);
    // A thread that was never started is not joinable.
    EXPECT_FALSE(app.states().history.sync_task.joinable()) << "no synchronisation task";
    EXPECT_FALSE(app.states().update.has_task()) << "no update checks";

    // What the page asks first: the catalog is not set up, and this build does not update itself.
    auto ask = [&](std::string_view command) {
        // Commands are answered through a callback, while this thread must keep the shell's loop
        // running. The callback therefore stores the answer first and wakes the loop second: woken
        // earlier, the loop could check before the answer is there.
        std::promise<Answer> answered;
        auto got = answered.get_future();
        EXPECT_TRUE(app.invoke_handler(handle, command, "{}", [&](Answer a) {
            answered.set_value(std::move(a));
            handle.wake();
        }));
        // A wait of zero only asks whether the answer has come, so the loop is not blocked by its
        // own condition.
        handle.pump([&] { return got.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        return got.get();
    };
    auto catalog = ask("catalog_list");
    ASSERT_TRUE(catalog) << json::dump(catalog.error());
    // A catalog that is not set up is an answer with an empty list, not an error.
    EXPECT_EQ(catalog->at("available"), false);
    EXPECT_EQ(catalog->at("apps").size(), 0u);
    auto update = ask("app_update_state");
    ASSERT_TRUE(update);
    EXPECT_EQ(update->at("enabled"), false);

    // The recovery runs on a command worker: its result is awaited.
    test::eventually([&] { return !fs::exists(live_file); });
    EXPECT_FALSE(fs::exists(live_file));
    // Read as soon as the live file is gone, so the run has to be in the journal by then. The
    // attempt was left as "downloading" and is expected as one run with the outcome "stopped".
    auto journal = history::read_runs(*history::runs_path(handle));
    ASSERT_TRUE(journal);
    ASSERT_EQ(journal->runs.size(), 1u);
    EXPECT_EQ(journal->runs[0].outcome, "stopped");

    // The one entry is the request made on purpose above; a second one would mean that start-up or
    // a command went out.
    EXPECT_EQ(loopback.seen().size(), 1u) << "nothing after the stand-in's own check";
}

TEST_F(Application_, without_a_display_start_up_fails_with_its_message_and_status_101)
{
    platform::ProcessSpec spec;
    spec.program = fs::path(TEZMAR_BUILD_DIR) / "quindal";
    // With GDK_BACKEND set to x11, GTK tries no other backend, so the failure is the same on a
    // desktop with Wayland.
    spec.extra_env = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"GDK_BACKEND", "x11"}};
    // The program under the sanitizers starts slowly on a loaded machine.
    spec.timeout = test::HANG_GUARD;
    auto result = platform::run_process(spec);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->exit_code, 101);
    // Only the beginning is compared, which leaves the reason after it free to vary. The message
    // is expected on the error stream.
    EXPECT_TRUE(result->err.starts_with("Не удалось запустить Tezmar: ")) << result->err;
}

TEST(PageRules, the_served_policy_admits_the_page_script_by_its_hash)
{
    const std::string_view hashes[] = {"'sha256-abc='"};
    // The hash goes to the end of script-src and the directives after it stay in place. The next
    // two cases have script-src last and not at all.
    EXPECT_EQ(shell::compose_policy("default-src 'self'; script-src 'self'; object-src 'none'", hashes),
              "default-src 'self'; script-src 'self' 'sha256-abc='; object-src 'none'");
    EXPECT_EQ(shell::compose_policy("default-src 'self'; script-src 'self'", hashes),
              "default-src 'self'; script-src 'self' 'sha256-abc='");
    // A script-src replaces default-src for scripts, so the added directive repeats 'self'; with
    // the hash alone the app's own script files would be refused.
    EXPECT_EQ(shell::compose_policy("default-src 'self'", hashes), "default-src 'self'; script-src 'self' 'sha256-abc='");
}

TEST(PageRules, the_web_view_stays_within_the_app_origin)
{
    struct Case {
        const char* uri;
        bool development;
        bool allowed;
        const char* why;
    };
    const Case cases[] = {
        {"tezmar://localhost/index.html", false, true, "the page itself"},
        {"tezmar://localhost", false, true, "the bare origin"},
        {"tezmar://localhost.evil.example/", false, false, "an origin that only starts like ours"},
        {"tezmar://localhostx/", false, false, "another host"},
        {"https://example.com/", false, false, "the web"},
        {"file:///etc/passwd", false, false, "local files"},
        {"ipc://localhost/inspect_environment", false, false, "the command channel is no page"},
        {"http://127.0.0.1:5174/", false, false, "the development server in a release build"},
        {"http://127.0.0.1:5174/", true, true, "the development server in a development build"},
        {"http://127.0.0.1:51740/", true, false, "another port"},
    };
    // The origin has to end where the compared text ends: "localhost" may be followed by nothing
    // or a slash, not by more letters, and port 5174 does not admit 51740. The development server
    // counts only when the flag is set.
    for (const auto& c : cases) EXPECT_EQ(shell::navigation_allowed(c.uri, c.development), c.allowed) << c.why;
}

TEST(PageRules, requests_map_to_files_commands_and_types)
{
    EXPECT_EQ(shell::page_file_for("/"), "/index.html");
    // The query is cut off before the file is looked up.
    EXPECT_EQ(shell::page_file_for("/assets/index-1.js?v=2"), "/assets/index-1.js");
    // A path that climbs out of the page's folder names no file at all; it is not shortened to one
    // inside.
    EXPECT_EQ(shell::page_file_for("/../secret"), std::nullopt);
    EXPECT_EQ(shell::mime_for_path("/assets/index-1.js"), "text/javascript");
    EXPECT_EQ(shell::mime_for_path("/assets/style.css"), "text/css");
    EXPECT_EQ(shell::mime_for_path("/index.html"), "text/html");
    EXPECT_EQ(shell::mime_for_path("/font.woff2"), "font/woff2");
    EXPECT_EQ(shell::mime_for_path("/unknown.bin"), "application/octet-stream");
    EXPECT_EQ(shell::command_name_for("ipc://localhost/list_apps"), "list_apps");
    // The name is not percent-decoded, so "install_app%20" stays different from "install_app".
    EXPECT_EQ(shell::command_name_for("ipc://localhost/install_app%20"), "install_app%20");
    EXPECT_EQ(shell::command_name_for("ipc://elsewhere/list_apps"), std::nullopt);
}

} // namespace
} // namespace quindal
