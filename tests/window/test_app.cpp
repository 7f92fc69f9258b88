// The application as the window tests run it: the real desktop start-up, plus two test-only
// commands and a probe script in the page that drives the real command channel and reports what it
// saw. Nothing here is compiled into the application itself.
//
// Standard output carries one line per report: "probe <json>".
//
// A test or a benchmark may add scripts of its own after the probe: TEZMAR_WINDOW_EXTRA_SCRIPT names
// their files, separated by ':' and run in that order as one script (see bench/); TEZMAR_WINDOW_PROBE=off leaves the probe out, so that what a benchmark
// measures is the page's own work and its script's. TEZMAR_WINDOW_ACCELERATION=on_demand or never forces WebKit's policy for the
// GPU instead of the application's choice by renderer, to measure one against the other.
#include <glib.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "main/app.hpp"
#include "main/child_modes.hpp"
#include "main/commands.hpp"
#include "main/keyboard.hpp"
#include "platform/memory.hpp"
#include "shell/desktop.hpp"

namespace {

std::mutex out_lock;

// For bench/library_page: the longest stretch the main loop could not run a 2 ms timer of default
// priority, the priority of the window's input, since the last question. Main thread only.
struct MainStalls {
    bool started = false;
    gint64 last_tick = 0;
    gint64 longest = 0;
} main_stalls;

gboolean main_stall_tick(gpointer)
{
    const gint64 now = g_get_monotonic_time();
    main_stalls.longest = std::max(main_stalls.longest, now - main_stalls.last_tick);
    main_stalls.last_tick = now;
    return G_SOURCE_CONTINUE;
}

const quindal::CommandRow test_rows[] = {
    // Sends the event "tezmar-test-event" with the arguments as its payload.
    {"test_emit_event", quindal::CommandKind::Async,
     [](quindal::Call& call) -> quindal::Answer {
         auto payload = call.arg<quindal::json::Json>("payload");
         if (!payload) return std::unexpected(payload.error());
         call.app.emit("tezmar-test-event", *payload);
         return nullptr;
     }},
    // Writes what the probe saw to standard output for the test to read.
    {"test_report", quindal::CommandKind::Sync,
     [](quindal::Call& call) -> quindal::Answer {
         auto report = call.arg<quindal::json::Json>("report");
         if (!report) return std::unexpected(report.error());
         std::lock_guard lock(out_lock);
         std::printf("probe %s\n", quindal::json::dump(*report).c_str());
         std::fflush(stdout);
         return nullptr;
     }},
    // How many times a page has asked: 1 on the first load, more after the page was loaded again.
    {"test_page_load", quindal::CommandKind::Sync,
     [](quindal::Call&) -> quindal::Answer {
         static std::atomic<int> loads{0};
         return quindal::json::Json(++loads);
     }},
    // For bench/ipc_round_trip: the keyboard question asked where keyboard_layout's worker asks
    // it, on the main thread, without the worker and its hops.
    {"bench_layout_on_main_thread", quindal::CommandKind::Sync,
     [](quindal::Call&) -> quindal::Answer {
         auto name = quindal::keyboard::foreground_keyboard_layout();
         return name ? quindal::json::Json(*name) : quindal::json::Json(nullptr);
     }},
    // For bench/ipc_round_trip: a worker and the answer's hop back to the main thread, nothing else.
    {"bench_async_nothing", quindal::CommandKind::Async, [](quindal::Call&) -> quindal::Answer { return nullptr; }},
    // For bench/library_page: the longest gap between two runs of the main loop's timer since the
    // last question, in ms, the wait for this answer included; the first question starts the timer.
    // A synchronous row runs on the main thread, where the timer lives.
    {"bench_main_stalls", quindal::CommandKind::Sync,
     [](quindal::Call&) -> quindal::Answer {
         const gint64 now = g_get_monotonic_time();
         if (!main_stalls.started) {
             main_stalls.started = true;
             g_timeout_add_full(G_PRIORITY_DEFAULT, 2, main_stall_tick, nullptr, nullptr);
             main_stalls.last_tick = now;
         }
         const gint64 longest = std::max(main_stalls.longest, now - main_stalls.last_tick);
         main_stalls.longest = 0;
         main_stalls.last_tick = now;
         return quindal::json::Json(static_cast<double>(longest) / 1000.0);
     }},
};

// Runs once the page's own script has had its turn: checks that the page took over the event
// hub, calls two real commands through ipc://, asks for an event and waits for it.
constexpr const char* probe_script = R"JS(
(() => {
  const call = async (command, args) => {
    const response = await fetch('ipc://localhost/' + command, {
      method: 'POST', body: JSON.stringify(args || {}), headers: {'Content-Type': 'application/json'}});
    return {status: response.status, value: JSON.parse(await response.text())};
  };
  const report = (what) => call('test_report', {report: what});
  const start = async () => {
    const shell = window.__TEZMAR__;
    const hub = shell && shell.deliver;
    const got = new Promise((resolve) => {
      shell.deliver = (name, payload) => {
        if (name === 'tezmar-test-event') resolve(payload);
        return hub.call(shell, name, payload);
      };
    });
    const environment = await call('inspect_environment');
    const layout = await call('keyboard_layout');
    const unknown = await call('no_such_command');
    const badArgs = await call('app_update_busy', {busy: 'yes'});
    const prepare = await call('login_prepare_status');
    await call('test_emit_event', {payload: {n: 1, text: 'привет'}});
    const event = await Promise.race([got, new Promise((r) => setTimeout(() => r('timeout'), 5000))]);
    const image = (src) => new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve({loaded: true, width: img.naturalWidth});
      img.onerror = () => resolve({loaded: false});
      img.src = src;
    });
    const icon = await image('appicon://localhost/com.example.Icon');
    const badIcon = await image('appicon://localhost/com.example%20Icon');
    const css = getComputedStyle(document.body).backgroundColor;
    await report({desktop: shell.desktop === true, pageTookHub: hub !== undefined && hub.toString().indexOf('pending.push') < 0,
                  title: document.title, environment, layout, unknown, badArgs, prepare, event, css, icon, badIcon,
                  width: window.innerWidth, height: window.innerHeight,
                  drawing: document.documentElement.dataset.drawing || null});
  };
  const run = () => setTimeout(() => start().catch((e) => report({error: String(e)})), 300);
  if (document.readyState === 'complete') run(); else window.addEventListener('load', run);
})();
)JS";

std::string extra_script()
{
    const char* paths = std::getenv("TEZMAR_WINDOW_EXTRA_SCRIPT");
    if (paths == nullptr) return "";
    std::ostringstream text;
    for (std::string_view rest = paths; !rest.empty();) {
        const auto colon = rest.find(':');
        std::ifstream in{std::string(rest.substr(0, colon))};
        text << in.rdbuf() << '\n';
        rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    return text.str();
}

quindal::shell::Acceleration forced_acceleration()
{
    const char* value = std::getenv("TEZMAR_WINDOW_ACCELERATION");
    std::string_view name = value == nullptr ? "" : value;
    if (name == "on_demand") return quindal::shell::Acceleration::OnDemand;
    if (name == "never") return quindal::shell::Acceleration::Never;
    return quindal::shell::Acceleration::ByRenderer;
}

} // namespace

int main(int argc, char** argv)
{
    // The app list is read by running the executable again in a child mode, as the application does.
    std::vector<std::string_view> args(argv + 1, argv + argc);
    switch (quindal::select_mode(args)) {
    case quindal::Mode::ReadApps:
        std::signal(SIGPIPE, SIG_IGN);
        return quindal::read_apps_child(std::span(args).subspan(1));
    case quindal::Mode::ReadIcons:
        std::signal(SIGPIPE, SIG_IGN);
        return quindal::read_icons_child(std::span(args).subspan(1));
    case quindal::Mode::Desktop:
        break;
    }
    // The allocator is set as the program sets it: the window benches measure this application.
    quindal::platform::keep_large_blocks_for_reuse();
    quindal::shell::DesktopExtras extras;
    extras.rows = test_rows;
    const char* probe = std::getenv("TEZMAR_WINDOW_PROBE");
    const bool with_probe = probe == nullptr || std::string_view(probe) != "off";
    extras.page_script = (with_probe ? std::string(probe_script) : std::string()) + extra_script();
    extras.console_to_stdout = true;
    extras.acceleration = forced_acceleration();
    return quindal::shell::run_desktop(extras);
}
