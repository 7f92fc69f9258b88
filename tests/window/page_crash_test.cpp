// The page's web process dies under a running download: the window gets its page back, the run the
// page drove ends as a stop ends it, and nothing of it stays running. Runs under xvfb-run.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>

#include "common/json.hpp"
#include "support/eventually.hpp"
#include "support/ipa_builder.hpp"
#include "support/ipatool_scenario.hpp"
#include "support/temp_home.hpp"
#include "window/processes.hpp"
// Last: Xlib's macros (None, Status) would clash with the names above.
#include "support/desktop.hpp"
#include "window_home.hpp"

namespace quindal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Json;
using test::Running;

constexpr const char* attempt_id = "4f1c2a9e-5b7d-4e21-9c3a-8d6b0e2f1a77";

// The journal's line for the attempt, once it is there.
std::optional<json::Value> journal_run(const fs::path& runs)
{
    std::ifstream in(runs);
    for (std::string line; std::getline(in, line);) {
        auto run = json::parse(line, json::Duplicates::Refuse);
        if (run && run->is_object() && run->value("id", std::string()) == attempt_id) return *run;
    }
    return std::nullopt;
}

// A stop from the session for the program if it still runs: it closes its window, ends its tools
// and exits, so a failed check neither waits for the run's limit nor leaves the stand-in behind.
struct StopAtEnd {
    fs::path program;
    void stop()
    {
        for (pid_t pid : test::processes_of(program)) ::kill(pid, SIGTERM);
    }
    ~StopAtEnd() { stop(); }
};

class PageCrash : public test::WindowHome {
protected:
    void TearDown() override
    {
        ::unsetenv("TEZMAR_WINDOW_EXTRA_SCRIPT");
        WindowHome::TearDown();
    }
};

TEST_F(PageCrash, a_page_killed_during_a_download_comes_back_and_its_run_ends_as_a_stop)
{
    frames_on_the_body_not_counted("no key and no click; the page's process is killed from outside and its page loaded anew");
    // The tools are found beside the executable, so the program runs from a folder of its own.
    fs::create_directories(tools_bin());
    const fs::path program = own_program();
    test::IpatoolScenario ipatool(root() / "scenario", tools_bin());
    test::write_text(root() / "state.json",
                     R"({"email":"anna@example.com","name":"Anna","dsid":"7","storeFront":"143469-16,29"})");
    ipatool.set("state", (root() / "state.json").string());
    ipatool.set("prepare", Json{{"lines", {Json{{"ready", true}}}}});
    test::IpaSpec package;
    package.external_version = std::string("456");
    package.files.push_back({"Payload/Demo.app/Demo", "", 2000000, false});
    // Three pieces arrive, then the tool waits for ever: only a stop ends it.
    ipatool.answer("download", {{"package", test::ipa_spec_to_json(package)},
                                {"pieces", 10},
                                {"pieceDelayMs", 50},
                                {"hangAfter", 3}});
    ::setenv("TEZMAR_WINDOW_EXTRA_SCRIPT", (fs::path(TEZMAR_SOURCE_DIR) / "tests/window/page_crash_probe.js").c_str(), 1);

    // Limits for a hang only: a loaded machine takes minutes to start the page.
    Running app(program, {}, 600s);
    auto run = app.wait_for_report("crashRun", 400s);
    ASSERT_TRUE(run) << "the page never started its run; stdout:\n" << app.out() << "\nstderr:\n" << app.err();
    SCOPED_TRACE(json::dump(*run));
    ASSERT_EQ((*run)["begin"]["status"], 200);
    ASSERT_EQ((*run)["transfer"]["status"], 200);
    const fs::path folder = (*run)["transfer"]["value"].get<std::string>();
    ASSERT_EQ((*run)["progress"]["phase"], "downloading");
    EXPECT_EQ((*run)["stoppedAtStart"]["value"], false) << "a normal start has no stopped transfer to tell of";

    auto owner = test::processes_of(program);
    ASSERT_EQ(owner.size(), 1u);
    // However the test ends, the program ends with it and takes its tools along.
    StopAtEnd stop_at_end{program};
    // This test's stand-in: its output goes under this test's folder.
    const fs::path stand_in = fs::canonical(tools_bin() / "ipatool");
    auto tools = [&] {
        std::vector<pid_t> ours;
        for (pid_t pid : test::processes_of(stand_in))
            if (test::command_line(pid).find(root().string()) != std::string::npos) ours.push_back(pid);
        return ours;
    };
    ASSERT_EQ(tools().size(), 1u) << "the stand-in downloads";
    auto pages = test::descendants_named(owner[0], "WebKitWebProcess");
    ASSERT_EQ(pages.size(), 1u) << "one page process";
    // WebKit's JavaScript engine takes SIGSEGV for its own memory guards: one sent from outside is
    // passed over once, which gives the signal back its default action; the next ends the process.
    EXPECT_TRUE(test::eventually([&] { return !test::alive(pages[0]) || (::kill(pages[0], SIGSEGV), false); }))
        << "the page process outlived SIGSEGV";

    // The page is back and answers. A person waits a few seconds for it, but a machine loaded far
    // past its cores takes longer: the limit is for a hang, and the time taken is recorded.
    const auto killed = std::chrono::steady_clock::now();
    auto back = app.wait_for_report("crashReload", 180s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
    RecordProperty("page_back_ms", static_cast<int>(took.count()));
    std::printf("the page answered again %lld ms after its process was killed\n", static_cast<long long>(took.count()));
    if (!back) {
        stop_at_end.stop();
        app.wait_for_exit(60s);
    }
    ASSERT_TRUE(back) << "the page did not come back; stdout:\n" << app.out() << "\nstderr:\n" << app.err();
    EXPECT_EQ((*back)["environment"], 200);
    EXPECT_EQ((*back)["progress"]["status"], 200);

    // The page that came back tells the person, once, what stopped and where to see what was done.
    auto told = app.wait_for_report("crashNotice", 240s);
    EXPECT_TRUE(told) << "the page never looked for its notice; stdout:\n" << app.out();
    if (told) {
        const std::string notice = "Перенос остановлен: окно программы перезапустилось."
                                   "Что успели сделать — на странице «История».";
        EXPECT_EQ((*told)["notices"], json::Value::array({notice}));
        EXPECT_EQ((*told)["stoppedAgain"]["value"], false) << "the back end told it twice";
    }

    EXPECT_TRUE(test::eventually([&] { return tools().empty(); }))
        << "the stand-in tool still runs";
    const fs::path history = home() / ".local/share/app.quindal.desktop/History";
    std::optional<json::Value> stopped;
    EXPECT_TRUE(test::eventually([&] { return (stopped = journal_run(history / "runs.jsonl")).has_value(); }))
        << "the journal has no run for the attempt";
    if (stopped) {
        SCOPED_TRACE(json::dump(*stopped));
        EXPECT_EQ((*stopped)["outcome"], "stopped");
        EXPECT_EQ((*stopped)["stop"]["code"], "crashed");
        EXPECT_EQ((*stopped)["stop"]["phase"], "downloading");
        ASSERT_EQ((*stopped)["items"].size(), 1u);
        EXPECT_EQ((*stopped)["items"][0]["status"], "cancelled");
    }
    EXPECT_FALSE(fs::exists(history / "live" / (std::string(attempt_id) + ".json"))) << "the attempt is still live";
    // The transfer closed as the page's end of a run closes it: its empty folder went.
    EXPECT_TRUE(test::eventually([&] { return !fs::exists(folder); })) << "the transfer stays open";

    auto window = desktop.wait_for("Tezmar", 120s);
    ASSERT_TRUE(window);
    desktop.close(*window);
    EXPECT_EQ(app.wait_for_exit(60s), 0);
    const std::string err = app.err();
    const std::string logged = "The page's web process crashed; loading the page again\n";
    auto at = err.find(logged);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(logged, at + 1), std::string::npos) << "logged once:\n" << err;
}

} // namespace
} // namespace quindal
