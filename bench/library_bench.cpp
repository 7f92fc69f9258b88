// The library commands on a large library, and the App Store availability cache answering from
// memory. The library: 5,000 apps of 50 versions each (about 38 MB as "library.json");
//   - load + library_add_versions of 1,000 new sightings + save,
//   - load + library_save_apps of one app + save,
//   - the reference: a plain nlohmann tree round trip of the same file (parse, dump pretty, write).
// Each reports the time and how far resident memory peaked above what the process held before
// ("peak_growth_MiB", first iteration; the peak mark is reset first), beside the file's size.
// The cache: store_availability cached-only for 1,000 ids with 2,000 and 100,000 records held.
#include <malloc.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "library/library.hpp"
#include "library/store.hpp"
#include "platform/files.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quindal;

class BenchApp final : public AppHandle {
public:
    explicit BenchApp(fs::path folder) : m_folder(std::move(folder)) {}
    bool emit(std::string_view, std::optional<json::Json>) override { return true; }
    bool run_on_main(std::function<void()> task) override
    {
        task();
        return true;
    }
    std::expected<fs::path, platform::PlatformError> app_data_folder() override { return m_folder; }
    void save_window_state() override {}

private:
    fs::path m_folder;
};

constexpr int app_count = 5000;
constexpr int version_count = 50;

fs::path bench_folder()
{
    static const fs::path folder = [] {
        fs::path dir = fs::temp_directory_path() / ("tezmar-library-bench-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        return dir;
    }();
    return folder;
}

BenchApp& bench_app()
{
    static BenchApp app(bench_folder());
    return app;
}

fs::path library_file()
{
    return bench_folder() / "Library" / "library.json";
}

// The big library, written anew before each measured step so every iteration starts alike.
const std::string& big_library_text()
{
    static const std::string text = [] {
        library::LibraryData data;
        for (int g = 0; g < 20; ++g) data.groups.push_back({"group-17000000000000000" + std::to_string(g), "Группа " + std::to_string(g)});
        for (int i = 0; i < app_count; ++i) {
            library::LibraryApp app;
            app.bundleId = "com.example.company.application" + std::to_string(i);
            app.name = "Приложение номер " + std::to_string(i);
            app.version = "12.4." + std::to_string(i % 10);
            app.appStoreId = std::to_string(1000000000 + i);
            app.icon = "icon-" + std::to_string(i);
            app.accounts = {"person" + std::to_string(i % 7) + "@example.com"};
            if (i % 3 == 0) app.groupId = data.groups[static_cast<std::size_t>(i % 20)].id;
            app.savedAt = "2024-01-31T10:00:00.000Z";
            app.updatedAt = "2024-02-01T10:00:00.000Z";
            app.source = i % 2 == 0 ? records::LibrarySource::Manual : records::LibrarySource::Installed;
            app.lastInstalledAt = "2024-02-01T10:00:00.000Z";
            for (int v = 0; v < version_count; ++v)
                app.versions.push_back({std::to_string(860000000 - v * 1000), "12." + std::to_string(version_count - v) + ".0",
                                        "2024-02-01T10:00:00.000Z"});
            data.apps.push_back(std::move(app));
        }
        return data.serialize_file();
    }();
    return text;
}

void put_big_library()
{
    fs::create_directories(library_file().parent_path());
    std::ofstream(library_file(), std::ios::binary | std::ios::trunc) << big_library_text();
}

long status_kib(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    return -1;
}

void reset_peak()
{
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

template <class Step>
void measure(benchmark::State& state, Step&& step)
{
    put_big_library();
    bool first = true;
    double growth_mib = 0;
    for (auto _ : state) {
        state.PauseTiming();
        put_big_library();
        reset_peak();
        const long before = status_kib("VmRSS");
        state.ResumeTiming();
        if (!step()) state.SkipWithError("the step failed");
        if (first) {
            growth_mib = static_cast<double>(status_kib("VmHWM") - before) / 1024.0;
            first = false;
        }
    }
    state.counters["file_MiB"] = static_cast<double>(big_library_text().size()) / (1024.0 * 1024.0);
    state.counters["peak_growth_MiB"] = growth_mib;
}

void add_versions(benchmark::State& state)
{
    std::vector<library::VersionSighting> items;
    for (int i = 0; i < 1000; ++i)
        items.push_back({"com.example.company.application" + std::to_string(i * 5), std::to_string(1000000000 + i * 5),
                         "870000000", "13.0"});
    library::LibraryControl control;
    measure(state, [&] {
        auto done = library::library_add_versions(bench_app(), control, items, "2024-03-01T10:00:00.000Z");
        return done.has_value();
    });
}

void save_one_app(benchmark::State& state)
{
    library::LibraryApp app;
    app.bundleId = "com.example.company.application2500";
    app.name = "Приложение";
    app.version = "13.0";
    app.savedAt = app.updatedAt = "2024-03-01T10:00:00.000Z";
    app.versions = {{"870000000", "13.0", "2024-03-01T10:00:00.000Z"}};
    library::LibraryControl control;
    measure(state, [&] { return library::library_save_apps(bench_app(), control, {app}).has_value(); });
}

void plain_tree_round_trip(benchmark::State& state)
{
    measure(state, [&] {
        auto bytes = platform::read_file(library_file());
        if (!bytes) return false;
        auto tree = nlohmann::ordered_json::parse(*bytes);
        return platform::replace_file_atomically(library_file(), tree.dump(2)).has_value();
    });
}

// Where a load and a save spend their time, phase by phase (milliseconds per iteration): file
// read; the direct reader (what a load does) and freeing its records; for comparison, the strict
// parse to a tree and freeing the tree; the direct writer's text; then, for comparison, records
// to a tree and that tree to pretty text; the atomic write.
void phases(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    put_big_library();
    double read_ms = 0, direct_read_ms = 0, free_records_ms = 0, parse_ms = 0, free_ms = 0, direct_ms = 0, tree_ms = 0, text_ms = 0, write_ms = 0;
    auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto bytes = platform::read_file(library_file());
        auto r0 = Clock::now();
        library::LibraryData data;
        {
            auto direct = library::LibraryData::deserialize(*bytes);
            if (!direct) state.SkipWithError("not a library");
            auto r1 = Clock::now();
            direct_read_ms += ms(r1 - r0);
            direct = json::Read<library::LibraryData>();
            free_records_ms += ms(Clock::now() - r1);
        }
        auto t1 = Clock::now();
        auto tree = json::parse(*bytes, json::Duplicates::Refuse);
        auto t2 = Clock::now();
        if (!tree) state.SkipWithError("not JSON");
        tree = json::Read<json::Value>();
        auto t3 = Clock::now();
        if (auto read = library::LibraryData::deserialize(*bytes)) data = std::move(*read);
        else state.SkipWithError("not a library");
        auto t3a = Clock::now();
        std::string direct = data.serialize_file();
        benchmark::DoNotOptimize(direct);
        auto t3b = Clock::now();
        auto t3c = Clock::now();
        json::Json out = json::write_value(data);
        auto t4 = Clock::now();
        std::string text = json::dump_pretty(out);
        auto t5 = Clock::now();
        if (!platform::replace_file_atomically(library_file(), text)) state.SkipWithError("not written");
        auto t6 = Clock::now();
        read_ms += ms(r0 - t0);
        parse_ms += ms(t2 - t1);
        free_ms += ms(t3 - t2);
        direct_ms += ms(t3b - t3a);
        tree_ms += ms(t4 - t3c);
        text_ms += ms(t5 - t4);
        write_ms += ms(t6 - t5);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["read_ms"] = read_ms / n;
    state.counters["direct_read_ms"] = direct_read_ms / n;
    state.counters["free_records_ms"] = free_records_ms / n;
    state.counters["parse_ms"] = parse_ms / n;
    state.counters["free_tree_ms"] = free_ms / n;
    state.counters["direct_text_ms"] = direct_ms / n;
    state.counters["to_tree_ms"] = tree_ms / n;
    state.counters["dump_ms"] = text_ms / n;
    state.counters["write_ms"] = write_ms / n;
}

void cached_only(benchmark::State& state)
{
    const auto records = static_cast<std::size_t>(state.range(0));
    store::StoreSettings settings = store::default_store_settings();
    settings.wall_seconds = [] { return std::uint64_t{1'700'000'000}; };
    store::StoreControl control(settings);
    control.loaded = true;
    for (std::size_t i = 0; i < records; ++i) {
        std::string id = std::to_string(100000000 + i);
        control.cache["ru:" + id] = {id, i % 3 == 0 ? "notFound" : "available", "ru", 1'699'990'000};
    }
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < 1000; ++i) ids.push_back(std::to_string(100000000 + i * (records / 1000)));
    for (auto _ : state) {
        auto answer = store::store_availability(bench_app(), control, ids, std::string("ru"), true);
        if (!answer || answer->size() != 1000) state.SkipWithError("not every id was answered");
        benchmark::DoNotOptimize(answer);
    }
}

} // namespace

BENCHMARK(add_versions)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(save_one_app)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(plain_tree_round_trip)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(phases)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(cached_only)->Arg(2000)->Arg(100000)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(bench_folder(), ignored);
    return 0;
}
