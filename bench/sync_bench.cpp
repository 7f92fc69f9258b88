// The journal synchronisation against the service stand-in run as its own program (so its store
// does not count here): the first upload of a generated 10,000-run "runs.jsonl" (500 batches of
// 20, each its own connection; SYNC_BENCH_RUNS sets another number), then a restore
// of the attempts list into an empty journal (up to 250 pages of 20). For each: wall time, bytes
// this process read (rchar of /proc/self/io, the stand-in's small answers included) and the peak
// resident set while it ran (VmHWM, reset before each phase).
//
//     sync_bench <build>/fakes/catalog_service      (SYNC_BENCH_RUNS, default 10000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <array>

#include <sys/wait.h>
#include <unistd.h>

#include "journal/history.hpp"
#include "sync/sync.hpp"

namespace {

using namespace quindal;
namespace fs = std::filesystem;

// Gives sync_history a data folder of the caller's choice, so two instances stand for two
// installations, a full journal and an empty one, in one process. Events are dropped but reported
// as delivered.
class Folder final : public AppHandle {
public:
    explicit Folder(fs::path data) : m_data(std::move(data)) {}
    std::expected<fs::path, platform::PlatformError> app_data_folder() override { return m_data; }
    bool emit(std::string_view, std::optional<json::Json>) override { return true; }
    // Runs the task at once on the calling thread, so it has finished by the time true is
    // returned; there is no main loop here to queue it for.
    bool run_on_main(std::function<void()> task) override
    {
        task();
        return true;
    }
    void save_window_state() override {}

private:
    fs::path m_data;
};

// Returns the number after the first line that starts with the key. strtoull skips the padding and
// stops at the unit, so "VmRSS:   5120 kB" gives 5120. An unopened file or an absent key gives 0,
// which the caller can't tell from a real zero.
std::uint64_t proc_value(const char* file, const char* key)
{
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key)) return std::strtoull(line.c_str() + std::string_view(key).size(), nullptr, 10);
    return 0;
}

// Sets VmHWM back to the current resident set; otherwise the restore would report the upload's
// peak whenever that was higher. The temporary stream closes at the end of the statement, which
// flushes the write.
void reset_peak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

// Builds one run from the generator and the index alone, so the same seed and count give the same
// runs. The order of the draws is part of that: an extra draw changes everything generated after
// it.
records::Run make_run(std::mt19937_64& random, std::uint64_t i)
{
    records::Run run;
    std::array<std::uint8_t, 16> bytes{};
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    // These two lines set the version 4 and variant bits of a random UUID and keep the other bits:
    // 0xB7 in byte 6 becomes 0x47, 0xFF in byte 8 becomes 0xBF.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    run.id.bytes = bytes;
    // Starts lie 60'000 apart and a run takes 30'000, so runs never overlap and the file is in
    // order of time.
    run.startedAt = 1'700'000'000'000 + i * 60'000;
    run.finishedAt = run.startedAt + 30'000;
    run.outcome = "ok";
    run.device = {"iPhone15,2", "Телефон", "17.1"};
    run.kind = "run";
    run.deviceLabel = "iPhone 14 Pro";
    run.appVersion = "0.14.43";
    run.rev = 5;
    for (int k = 0; k < 12; ++k) {
        records::Item item;
        item.bundleId = "com.example.app" + std::to_string(random() % 100000);
        item.name = "Приложение номер " + std::to_string(random() % 1000);
        // The sum stays between 100000000 and 999999999, so the id has nine digits in every item.
        item.appStoreId = std::to_string(100000000 + random() % 900000000);
        item.version = "1." + std::to_string(random() % 50);
        item.status = "installed";
        item.from = "src";
        item.size = random() % 200'000'000;
        item.sha256 = std::string(64, 'a');
        item.buy = records::Account{"ab***c@mail.ru", std::string(32, 'f')};
        item.steps = {{"check", run.startedAt, true, false}, {"download", run.startedAt + 1, true, false},
                      {"install", run.startedAt + 2, true, false}};
        run.items.push_back(std::move(item));
    }
    return run;
}

// The result of one measured phase. The peak includes memory held before the phase began, so it
// has to be read against before_kb.
struct Phase {
    double seconds;
    std::uint64_t read_bytes;
    std::uint64_t peak_kb;
    std::uint64_t before_kb;
};

template <class F>
Phase measure(F&& work)
{
    // The peak is reset first and the clock started last, so reading the /proc files stays out of
    // the measured time.
    reset_peak();
    const std::uint64_t before_kb = proc_value("/proc/self/status", "VmRSS:");
    const std::uint64_t read_before = proc_value("/proc/self/io", "rchar: ");
    const auto began = std::chrono::steady_clock::now();
    work();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    // Braced initialisers are evaluated from left to right, so the byte counter is read before the
    // status file and doesn't include that read.
    return {seconds, proc_value("/proc/self/io", "rchar: ") - read_before, proc_value("/proc/self/status", "VmHWM:"), before_kb};
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: sync_bench <build>/fakes/catalog_service\n";
        return 2;
    }
    const std::size_t count = std::getenv("SYNC_BENCH_RUNS") ? std::strtoull(std::getenv("SYNC_BENCH_RUNS"), nullptr, 10) : 10'000;
    // The process id in the name keeps benches running side by side out of each other's folders.
    const fs::path root = fs::temp_directory_path() / ("sync_bench." + std::to_string(::getpid()));
    fs::create_directories(root / "a/History");
    fs::create_directories(root / "b");

    // The stand-in program: its first line is "<address> <authority file>"; it ends when its input closes.
    int to_child[2], from_child[2];
    // Index 0 is the read end and index 1 the write end: to_child feeds the child's standard
    // input, from_child takes its standard output.
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return 1;
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(to_child[0], 0);
        ::dup2(from_child[1], 1);
        ::close(to_child[1]);
        ::close(from_child[0]);
        // Only the child's stderr is redirected, which keeps its messages out of the results
        // printed here.
        std::freopen("/dev/null", "w", stderr);
        ::execl(argv[1], argv[1], static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    std::string first;
    // Reads byte by byte so that nothing after the first line is consumed. If the child dies
    // early, the read meets end of file and the missing space below ends the bench; that works
    // because the parent has closed its own copy of the write end.
    for (char c; ::read(from_child[0], &c, 1) == 1 && c != '\n';) first.push_back(c);
    const auto space = first.find(' ');
    if (space == std::string::npos) return 1;
    // The line is split at the first space only, so the file path may itself contain spaces. The
    // folder callback refers to root, which is declared earlier and so outlives the client.
    service::ServiceClient client({first.substr(0, space), fs::path(first.substr(space + 1)), std::chrono::seconds(10)},
                                  {[&] { return std::expected<fs::path, platform::PlatformError>(root / "client"); },
                                   [](const platform::HttpHeaders&) {}, [] { return std::string("on"); }});
    auto service = sync::client_service(client);

    {
        std::mt19937_64 random(42);
        // The enclosing block closes this stream, so the whole file is written before its size is
        // taken.
        std::ofstream out(root / "a/History/runs.jsonl", std::ios::binary);
        for (std::size_t i = 0; i < count; ++i) out << make_run(random, i).serialize_file() << '\n';
    }
    const std::uint64_t size = fs::file_size(root / "a/History/runs.jsonl");

    // The upload alone: the restore of this entry counts as done, so the journal's own load for it
    // (one more read of the file) is left out here and measured below.
    auto identity = client.identity();
    if (!identity) return 1;
    records::SyncState state;
    sync::sync_entry(state, client.base_address(), *Uuid::parse(identity->computer)).restored = true;
    // The state is not passed to sync_history, so the restored mark has to be on disk before the
    // upload phase starts.
    if (!sync::write_sync_state(root / "a/History/sync.json", state)) return 1;
    Folder a(root / "a");
    history::HistoryControl journal_a;
    sync::PassResult uploaded;
    // measure drops what the work returns, so the result comes out through the captured variable.
    Phase upload = measure([&] { uploaded = sync::sync_history(a, journal_a, *service); });

    Folder b(root / "b");
    history::HistoryControl journal_b;
    sync::PassResult restored;
    Phase restore = measure([&] { restored = sync::sync_history(b, journal_b, *service); });
    // Read after the phase has ended, so counting the restored runs adds nothing to its time or
    // peak.
    auto read_back = history::read_runs(root / "b/History/runs.jsonl");

    std::printf("runs.jsonl: %zu runs, %.1f MB\n", count, size / 1e6);
    // The ratio shows how often the file was read over: 20 MB read for a 10 MB file prints 2.00.
    std::printf("upload:  %s, %.2f s, read %.1f MB (%.2f x the file), peak RSS %.1f MB (%.1f MB before)\n",
                uploaded ? "good" : uploaded.error().c_str(), upload.seconds, upload.read_bytes / 1e6,
                static_cast<double>(upload.read_bytes) / static_cast<double>(size), upload.peak_kb / 1e3,
                upload.before_kb / 1e3);
    std::printf("restore: %s, %.2f s, %zu runs appended, peak RSS %.1f MB (%.1f MB before)\n",
                restored ? "good" : restored.error().c_str(), restore.seconds, read_back ? read_back->runs.size() : 0,
                restore.peak_kb / 1e3, restore.before_kb / 1e3);

    ::close(to_child[1]);
    // The child's input is closed before the wait, since the child runs until then; in the other
    // order the wait would not return.
    int status = 0;
    ::waitpid(child, &status, 0);
    fs::remove_all(root);
    return uploaded && restored ? 0 : 1;
}
