// Round trip of a polled command through the real window, in the page's own form of a call (a
// POST with a JSON body, which the web view preflights across schemes): the first call, a call
// after a pause longer than the web view's default preflight cache, and calls 700 ms apart as a
// transfer polls. Takes about a minute. Run under a display, e.g.
//   xvfb-run -a build/release/bench/polled_round_trip
// Prints one line "round-trip <json>" and ends.
#include <cstdio>
#include <string>
#include <unistd.h>

#include "main/commands.hpp"
#include "shell/desktop.hpp"

namespace {

const quindal::CommandRow bench_rows[] = {
    {"bench_report", quindal::CommandKind::Sync,
     [](quindal::Call& call) -> quindal::Answer {
         auto report = call.arg<quindal::json::Json>("report");
         if (!report) return std::unexpected(report.error());
         std::printf("round-trip %s\n", quindal::json::dump(*report).c_str());
         std::fflush(stdout);
         _exit(0);
     }},
};

// download_progress is what a transfer polls every 700 ms.
constexpr const char* probe_script = R"JS(
(() => {
  const call = () => fetch('ipc://localhost/download_progress', {method: 'POST', body: '{}', headers: {'Content-Type': 'application/json'}}).then((r) => r.text());
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const time = async () => { const t = performance.now(); await call(); return performance.now() - t; };
  const mean = (xs) => +(xs.reduce((a, b) => a + b, 0) / xs.length).toFixed(2);
  const run = async () => {
    const first = await time();
    // The web view keeps a preflight for 5 s when the answer names no max age: a call after a
    // longer pause preflights again unless the max age covers it.
    const afterPause = [];
    const warm = [];
    for (let i = 0; i < 6; i++) {
      await sleep(6000);
      afterPause.push(await time());
      warm.push(await time());
    }
    // A transfer polls every 700 ms.
    const polled = [];
    for (let i = 0; i < 20; i++) {
      await sleep(700);
      polled.push(await time());
    }
    const report = {first, afterPause, afterPauseMean: mean(afterPause), warmMean: mean(warm), polledMean: mean(polled), polled};
    await fetch('ipc://localhost/bench_report', {method: 'POST', body: JSON.stringify({report}), headers: {'Content-Type': 'text/plain'}});
  };
  const start = () => setTimeout(() => run().catch((e) => console.log(String(e))), 1500);
  if (document.readyState === 'complete') start(); else window.addEventListener('load', start);
})();
)JS";

} // namespace

int main()
{
    quindal::shell::DesktopExtras extras;
    extras.rows = bench_rows;
    extras.page_script = probe_script;
    extras.console_to_stdout = true;
    return quindal::shell::run_desktop(extras);
}
