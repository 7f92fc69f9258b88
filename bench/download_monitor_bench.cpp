// The download engine's own CPU cost while a download runs: the stand-in App Store tool writes
// 20 MB/s into tmpfs for 60 s with a progress line every 65 ms, while `download_progress` is
// copied every 700 ms, as the page polls it. Prints the engine process's CPU time (the tool's
// is its own process and not counted) over the wall time of the download, in % of one core.
//
//   download_monitor_bench <stand-in ipatool> [seconds] [scratch folder under tmpfs]
//
// Build it in Release with the tests' stand-ins: -DCMAKE_BUILD_TYPE=Release -DTEZMAR_TESTS=ON
// -DTEZMAR_BENCH=ON, then run it with build/<dir>/fakes/ipatool.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "appstore/download_engine.hpp"
#include "common/json.hpp"
#include "common/tools.hpp"

namespace {

namespace fs = std::filesystem;
using quindal::json::Json;

double cpu_seconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <stand-in ipatool> [seconds] [scratch folder]\n", argv[0]);
        return 2;
    }
    const fs::path stand_in = fs::absolute(argv[1]);
    const std::uint64_t seconds = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 60;
    const fs::path scratch = argc > 3 ? fs::path(argv[3]) : fs::path("/dev/shm/tezmar-download-bench");
    fs::remove_all(scratch);
    const fs::path bin = scratch / "app" / "tools" / "x86_64" / "bin";
    fs::create_directories(bin);
    fs::create_directories(scratch / "transfer");
    fs::create_symlink(stand_in, bin / "ipatool");
    quindal::set_tools_base(scratch / "app");

    const fs::path state = scratch / "state.json";
    std::ofstream(state) << R"({"email":"anna@example.com","name":"Anna","dsid":"7","storeFront":"143469-16,29"})";
    Json scenario = {{"state", state.string()},
                     {"commands",
                      {{"download",
                        {{"stream", {{"bytesPerSecond", 20000000}, {"seconds", seconds}, {"lineEveryMs", 65}}},
                         {"stdout", {Json{{"error", "benchmark run ends here"}, {"success", false}}}},
                         {"exit", 1}}}}}};
    const fs::path scenario_file = scratch / "scenario.json";
    std::ofstream(scenario_file) << quindal::json::dump(scenario);
    ::setenv("TEZMAR_IPATOOL_SCENARIO", scenario_file.c_str(), 1);

    quindal::downloads::DownloadControl control;
    control.transfer_folder.set(scratch / "transfer");
    control.transfer_context.set(quindal::downloads::TransferContext{"anna@example.com", {}, {}, false});

    std::atomic<bool> finished{false};
    std::atomic<double> cpu_start{-1};
    std::chrono::steady_clock::time_point wall_start;
    std::uint64_t last_bytes = 0;
    std::thread poller([&] {
        while (!finished) {
            auto progress = control.progress_snapshot();
            if (cpu_start < 0 && progress.bytes > 0) {
                wall_start = std::chrono::steady_clock::now();
                cpu_start = cpu_seconds();
            }
            last_bytes = progress.bytes;
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
        }
    });
    quindal::records::DownloadRequest request{"Demo", "com.example.demo", "123", {}, {}, {}};
    quindal::history::HistoryControl journal;
    auto result = quindal::downloads::download_app(request, std::nullopt, control, journal);
    const double cpu_end = cpu_seconds();
    const auto wall_end = std::chrono::steady_clock::now();
    finished = true;
    poller.join();
    fs::remove_all(scratch);

    if (!result || cpu_start < 0) {
        std::fprintf(stderr, "the download did not run: %s\n", result ? result->status.c_str() : result.error().code.c_str());
        return 1;
    }
    const double wall = std::chrono::duration<double>(wall_end - wall_start).count();
    const double cpu = cpu_end - cpu_start;
    std::printf("download of %.0f MB over %.1f s wall; engine process CPU %.3f s = %.2f %% of one core (status %s)\n",
                static_cast<double>(last_bytes) / 1e6, wall, cpu, 100.0 * cpu / wall, result->status.c_str());
    return 0;
}
