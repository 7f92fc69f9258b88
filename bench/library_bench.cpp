// The library commands on a large library (5,000 apps of 50 versions each, about 37 MiB as
// "library.json"), each run the way the page calls it: the arguments' JSON text through the
// dispatcher, the answer dumped to the text the page receives. Every figure is printed beside its
// goal as min / median / max of the runs (five unless given: bench_library [runs] [only], where
// `only` is one of read, add, add-warm, add-cold, add-trimmed, save, before, to profile one command
// alone). Beside each figure, the median of the page faults the command took.
//
//   read, warm       library_read with the library held in memory
//   read, cold       library_read after another copy of the program replaced the file (a parse)
//   add, warm        library_add_versions of 1,000 new sightings: change + save + answer
//   add, cold        the same after another copy replaced the file: load + change + save + answer
//   add, cold+trim   the same after malloc_trim(0) handed the memory the process had freed back to
//                    the system, which the program never does: every page the command reuses is
//                    faulted in afresh (how "add, cold" was once measured, for the peak below)
//   save one, warm   library_save_apps of one app
//   add, as before   what the add cost before the library stayed in memory: parse, change, save,
//                    answer through a JSON tree (the reference)
// Then where a cold add spends its time, phase by phase, how far resident memory peaks above what
// the process held before (in the trimmed add, the peak mark reset first), the file's two readers
// side by side, and
// the App Store availability cache answering 1,000 ids from memory.
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/json_raw.hpp"
#include "library/library.hpp"
#include "library/store.hpp"
#include "main/dispatcher.hpp"
#include "platform/files.hpp"
#include "platform/memory.hpp"
#include "records/library_readers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace quindal;
using Clock = std::chrono::steady_clock;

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

library::LibraryData big_library()
{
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
    return data;
}

long status_kib(const std::string& field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Minor and major page faults of the process so far.
long page_faults()
{
    struct rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt + usage.ru_majflt;
}

void reset_peak()
{
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Figure {
    const char* name;
    const char* goal;
    std::vector<double> ms;
    std::size_t answer_bytes = 0;
    std::vector<long> faults{};
};

void print(const Figure& figure)
{
    std::vector<double> sorted = figure.ms;
    std::sort(sorted.begin(), sorted.end());
    std::vector<long> faults = figure.faults;
    std::sort(faults.begin(), faults.end());
    std::printf("%-16s %8.1f %8.1f %8.1f ms   answer %5.1f MiB   faults %6ld   goal %s\n", figure.name, sorted.front(),
                sorted[sorted.size() / 2], sorted.back(), static_cast<double>(figure.answer_bytes) / (1024.0 * 1024.0),
                faults.empty() ? 0L : faults[faults.size() / 2], figure.goal);
}

struct Bench {
    fs::path folder;
    BenchApp app;
    AppStates states;
    Dispatcher dispatcher;
    std::string text; // the big library's file form

    explicit Bench(fs::path where) : folder(where), app(where), dispatcher(app, states) {}

    fs::path file() const { return folder / "Library" / "library.json"; }

    // What another copy of the program does: a new file in the library's place.
    void replace_file_from_outside() const
    {
        if (!platform::replace_file_through_own_temporary(file(), text)) {
            std::fprintf(stderr, "cannot write %s\n", file().c_str());
            std::exit(1);
        }
    }

    // One command timed into `figure`, with its page faults.
    void time(Figure& figure, std::string_view name, std::string_view body)
    {
        const long faults = page_faults();
        const auto start = Clock::now();
        figure.answer_bytes = invoke(name, body).size();
        figure.ms.push_back(ms_since(start));
        figure.faults.push_back(page_faults() - faults);
    }

    // One command as the page calls it; answers the answer's text.
    std::string invoke(std::string_view name, std::string_view body)
    {
        std::optional<Answer> answer;
        if (!dispatcher.invoke(name, body, [&](Answer given) { answer = std::move(given); }) || !answer || !*answer) {
            std::fprintf(stderr, "%.*s failed: %s\n", static_cast<int>(name.size()), name.data(),
                         answer && !*answer ? json::dump(answer->error()).c_str() : "no answer");
            std::exit(1);
        }
        return json::dump(std::move(**answer));
    }
};

// `items` sightings of a version `version_id` that is new to each app it names.
std::string add_versions_body(int version_id)
{
    std::string body = R"({"now":"2024-03-01T10:00:00.000Z","items":[)";
    for (int i = 0; i < 1000; ++i) {
        if (i > 0) body += ',';
        body += R"({"bundleId":"com.example.company.application)" + std::to_string(i * 5) + R"(","appStoreId":")" +
                std::to_string(1000000000 + i * 5) + R"(","externalVersionId":")" + std::to_string(version_id) +
                R"(","version":"13.0"})";
    }
    return body + "]}";
}

} // namespace

int main(int argc, char** argv)
{
    // As the program's window process does at start-up.
    platform::keep_large_blocks_for_reuse();
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string only = argc > 2 ? argv[2] : "";
    auto wanted = [&](std::string_view name) { return only.empty() || only == name; };
    fs::path folder = fs::temp_directory_path() / ("tezmar-library-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder / "Library");
    // Gone however the bench ends: a normal return, a single-mode run, or std::exit on a failure.
    static fs::path made;
    made = folder;
    std::atexit([] {
        std::error_code ignored;
        fs::remove_all(made, ignored);
    });
    Bench bench(folder);
    const library::LibraryData original = big_library();
    bench.text = original.serialize_file();
    bench.replace_file_from_outside();
    std::printf("library: %d apps x %d versions, file %.1f MiB; %d runs each: min / median / max\n", app_count,
                version_count, static_cast<double>(bench.text.size()) / (1024.0 * 1024.0), runs);

    Figure read_warm{"read, warm", "< 20 ms", {}};
    Figure read_cold{"read, cold", "- (a parse; was the cost of every read)", {}};
    Figure add_warm{"add, warm", "< 300 ms", {}};
    Figure add_cold{"add, cold", "< 300 ms", {}};
    Figure add_trimmed{"add, cold+trim", "- (memory handed back first, which the program never does)", {}};
    Figure save_warm{"save one, warm", "< 300 ms", {}};
    Figure add_before{"add, as before", "- (reference: parse, change, save, answer through a tree)", {}};
    int next_version = 870000000;
    const std::string save_body =
        R"({"apps":[{"bundleId":"com.example.company.application2500","name":"Приложение","version":"13.0",)"
        R"("savedAt":"2024-03-01T10:00:00.000Z","updatedAt":"2024-03-01T10:00:00.000Z","source":"manual",)"
        R"("versions":[{"externalVersionId":"870000000","version":"13.0","seenAt":"2024-03-01T10:00:00.000Z"}]}]})";
    double peak_cold_mib = 0;

    for (int run = 0; run < runs; ++run) {
        Clock::time_point start;
        std::string body;
        if (wanted("read")) {
            bench.replace_file_from_outside();
            bench.time(read_cold, "library_read", "{}");
            bench.time(read_warm, "library_read", "{}");
        }
        if (wanted("add") || wanted("add-warm")) {
            (void)bench.invoke("library_read", "{}");
            bench.time(add_warm, "library_add_versions", add_versions_body(++next_version));
        }
        if (wanted("add") || wanted("add-cold")) {
            bench.replace_file_from_outside();
            bench.time(add_cold, "library_add_versions", add_versions_body(++next_version));
        }
        if (wanted("add") || wanted("add-trimmed")) {
            bench.replace_file_from_outside();
            body = add_versions_body(++next_version);
            reset_peak();
            const long before = status_kib("VmRSS");
            bench.time(add_trimmed, "library_add_versions", body);
            if (run == 0) peak_cold_mib = static_cast<double>(status_kib("VmHWM") - before) / 1024.0;
        }
        if (wanted("save")) {
            (void)bench.invoke("library_read", "{}");
            bench.time(save_warm, "library_save_apps", save_body);
        }
        if (wanted("before")) {
            // The reference: the same command's work the way it was done before.
            bench.replace_file_from_outside();
            body = add_versions_body(++next_version);
            start = Clock::now();
            auto args = json::parse(body, json::Duplicates::KeepLast);
            std::vector<records::VersionSighting> items;
            (void)json::read_value((*args)["items"], items);
            auto loaded = library::load_library(bench.file());
            if (!loaded) std::exit(1);
            std::unordered_map<std::string, const records::VersionSighting*> by_bundle;
            for (const auto& item : items) by_bundle[item.bundleId] = &item;
            for (auto& app : loaded->apps)
                if (auto found = by_bundle.find(app.bundleId); found != by_bundle.end())
                    library::merge_library_versions(app.versions,
                                                    {{found->second->externalVersionId, found->second->version, "now"}});
            if (!library::save_library(bench.file(), *loaded)) std::exit(1);
            add_before.answer_bytes = json::dump(json::write_value(*loaded)).size();
            add_before.ms.push_back(ms_since(start));
        }
    }
    std::printf("%-16s %8s %8s %8s\n", "", "min", "median", "max");
    for (const Figure* figure : {&read_warm, &read_cold, &add_warm, &add_cold, &add_trimmed, &save_warm, &add_before})
        if (!figure->ms.empty()) print(*figure);
    if (!only.empty()) return 0;
    std::printf("add, cold+trim: resident memory peaked %.0f MiB above the start (file %.1f MiB)\n", peak_cold_mib,
                static_cast<double>(bench.text.size()) / (1024.0 * 1024.0));

    // Where a cold add's time goes, phase by phase (the median of the runs), with the buffers kept
    // from run to run as the commands keep theirs.
    std::vector<double> release_ms, read_ms, parse_ms, events_ms, file_text_ms, write_ms, answer_ms, dump_ms;
    std::string bytes, text, answer;
    records::LibraryParser parser;
    std::optional<library::LibraryData> held = original;
    for (int run = 0; run < runs; ++run) {
        bench.replace_file_from_outside();
        bytes.reserve(bench.text.size() + 1 + records::library_read_room);
        // The version held until then goes first, as a command drops it before reading the file.
        auto start = Clock::now();
        held.reset();
        release_ms.push_back(ms_since(start));
        start = Clock::now();
        if (!platform::read_stamped_file_into(bench.file(), bytes)) std::exit(1);
        read_ms.push_back(ms_since(start));
        start = Clock::now();
        auto data = library::LibraryData::deserialize_kept(bytes, &parser);
        parse_ms.push_back(ms_since(start));
        if (!data) std::exit(1);
        start = Clock::now();
        data->serialize_file_into(text);
        file_text_ms.push_back(ms_since(start));
        start = Clock::now();
        if (!platform::replace_file_through_own_temporary(bench.file(), text)) std::exit(1);
        write_ms.push_back(ms_since(start));
        start = Clock::now();
        records::library_data_to_json_into(*data, answer);
        answer_ms.push_back(ms_since(start));
        start = Clock::now();
        std::string dumped = json::dump(json::raw_text(answer));
        dump_ms.push_back(ms_since(start));
        held = std::move(*data);
    }
    // The two readers of the file, each from memory handed back to the system, as on the first
    // load after a start.
    std::vector<double> quick_ms;
    for (int run = 0; run < runs; ++run) {
        malloc_trim(0);
        auto start = Clock::now();
        if (!records::read_library_events(bytes)) std::exit(1);
        events_ms.push_back(ms_since(start));
        malloc_trim(0);
        start = Clock::now();
        if (!library::LibraryData::deserialize_kept(bytes)) std::exit(1);
        quick_ms.push_back(ms_since(start));
    }
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    std::printf("phases (median ms): old version released %.1f, read %.1f, parse %.1f, file text %.1f, "
                "write+fsync+rename %.1f, answer text %.1f, answer handed to the page %.1f\n",
                median(release_ms), median(read_ms), median(parse_ms), median(file_text_ms), median(write_ms),
                median(answer_ms), median(dump_ms));
    std::printf("parse from returned memory (median ms): quick reader %.1f, event reader %.1f\n", median(quick_ms),
                median(events_ms));

    // The App Store availability cache answering 1,000 ids from memory (cached-only).
    for (std::size_t records : {std::size_t{2000}, std::size_t{100000}}) {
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
        std::vector<double> us;
        for (int run = 0; run < 101; ++run) {
            auto start = Clock::now();
            auto answer = store::store_availability(bench.app, control, ids, std::string("ru"), true);
            us.push_back(ms_since(start) * 1000.0);
            if (!answer || answer->size() != 1000) std::exit(1);
        }
        std::printf("store availability, cached only, 1,000 ids of %zu records: %.0f us (median)\n", records, median(us));
    }
    return 0;
}
