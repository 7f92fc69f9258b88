// Strict JSON reading against a plain nlohmann parse of the same text.
//
// RunsFile: a "runs.jsonl" of 100,000 runs (about 57 MB) written by the journal's own writer.
// StrictRead reads every line back as a `Run` (parse, checks, record); StrictParse is the parse
// with its checks alone. The plain parses check nothing and build no record: the floor.
// ArrayOfObjects, Manifest and ManyKeys are the shapes a duplicate-key check easily makes
// quadratic: 100,000 small objects in one array, a 1 MiB array of empty objects, and a run line
// carrying 100,000 keys no record defines.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "records/journal.hpp"

namespace {

using namespace quindal;

constexpr int run_count = 100000;

// Fills all 64 characters from a linear congruential sequence on the seed, so the same seed gives
// the same text in each benchmark run.
std::string hex64(std::uint64_t seed)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(64, '0');
    for (std::size_t i = 0; i < out.size(); ++i) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        // Takes the digit from bits 33 to 36, since the low bits of a power-of-two congruential
        // generator repeat after very few steps.
        out[i] = digits[(seed >> 33) & 15];
    }
    return out;
}

Uuid run_id(int i)
{
    Uuid id;
    // The + 1 keeps run 0 from starting at zero, a value the shift and multiply below would never
    // leave, giving zero bytes throughout.
    std::uint64_t x = 0x9e3779b97f4a7c15ull * static_cast<std::uint64_t>(i + 1);
    for (std::size_t b = 0; b < id.bytes.size(); ++b) {
        x ^= x >> 29;
        x *= 0xbf58476d1ce4e5b9ull;
        id.bytes[b] = static_cast<std::uint8_t>(x >> 56);
    }
    // Sets the version nibble to 4 and, in byte 8, the variant bits to binary 10, so the id has
    // the form of a random UUID although it depends only on i.
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0f) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3f) | 0x80);
    return id;
}

records::Item item(int run, int k, std::uint64_t at)
{
    static const char* const names[] = {"Банк \"Ёлка\"", "Карты", "Погода и климат", "Telegram", "Музыка"};
    records::Item out;
    // Everything that describes the app comes from n, so an app looks the same in whichever run it
    // turns up. Run 1 with k = 0 gives n = 7: app7, the third name, version 15.7.0 and size
    // 10219359. Only the status depends on run and k directly.
    const int n = (run * 7 + k) % 500;
    out.bundleId = "ru.example.app" + std::to_string(n);
    out.name = names[n % 5];
    out.appStoreId = std::to_string(400000000 + n * 1013);
    out.version = "15." + std::to_string(n % 20) + ".0";
    out.status = (run + k) % 9 == 0 ? "failed" : "installed";
    if (out.status == "failed") {
        out.reason = "Не удалось установить.";
        out.errorCode = "install_failed";
    }
    out.account = "i***@mail.ru";
    // Only 32 of the 500 app numbers carry an icon, and the hash is seeded by n, so it repeats
    // with the app.
    if (n % 16 == 0) out.icon = hex64(static_cast<std::uint64_t>(n));
    out.size = 10000000 + static_cast<std::uint64_t>(n) * 31337;
    // Needs the status set above: the install step succeeds only for an installed item, while the
    // download step succeeds in both cases.
    out.steps = {{"download", at + 1000, true, false}, {"install", at + 2000, out.status == "installed", false}};
    return out;
}

// Builds run i from its index alone, so the benchmarks measure identical text every time. The
// modulus tests vary which optional parts are present, and so the line lengths.
records::Run run(int i)
{
    // Runs start 60000 apart and finish 45000 after their start, so they are in ascending order
    // and never overlap. The step, login and stop offsets all fall inside the 45000.
    const std::uint64_t at = 1700000000000ull + static_cast<std::uint64_t>(i) * 60000;
    records::Run out;
    out.id = run_id(i);
    out.startedAt = at;
    out.finishedAt = at + 45000;
    out.outcome = i % 11 == 0 ? "stopped" : "done";
    out.device = {"iPhone15,2", "iPhone Анны", "17.4.1"};
    out.placeholders = static_cast<std::uint32_t>(i % 4);
    out.accounts = {"i***@mail.ru"};
    // One app in most runs, none in a third and two in a few: about 570 bytes a line on average.
    const int apps = i % 3 == 0 ? 0 : (i % 20 == 1 ? 2 : 1);
    // The test for no items comes first: run 21 stays empty although 21 % 20 is 1, while run 1
    // gets two items.
    for (int k = 0; k < apps; ++k) out.items.push_back(item(i, k, at));
    out.kind = "transfer";
    // A multiple of 6 is also a multiple of 3, so a source appears only in runs without items.
    if (i % 6 == 0) out.source = records::DeviceRef{"iPhone12,1", "Старый iPhone"};
    out.appVersion = "1.4.2";
    out.rev = 3;
    out.loginTrail = {{"ok", at + 9000}};
    if (out.outcome == "stopped") out.stop = records::Stop{"user_stop", std::nullopt, "install", at + 40000};
    return out;
}

// Built once on the first call and kept until the program ends. Callers fetch it before their
// timed loop, so generation is not measured, and the views made by lines() stay valid.
const std::string& runs_file()
{
    static const std::string text = [] {
        std::string out;
        for (int i = 0; i < run_count; ++i) {
            out += run(i).serialize_file();
            out += '\n';
        }
        return out;
    }();
    return text;
}

// Returns views into text, not copies, so text must outlive the result. A final newline adds no
// empty last line, but a blank line in the middle would be kept as an empty view.
std::vector<std::string_view> lines(const std::string& text)
{
    std::vector<std::string_view> out;
    std::string_view rest(text);
    while (!rest.empty()) {
        auto end = rest.find('\n');
        out.push_back(rest.substr(0, end));
        // Without this break a last line lacking a newline would loop forever: npos + 1 wraps to 0
        // and nothing would be removed.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return out;
}

// bytes and items are the amounts for one pass, multiplied here by the number of passes. Call it
// after the timed loop, when iterations() holds the final count.
void set_counters(benchmark::State& state, std::size_t bytes, std::size_t items)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * items));
}

void RunsFile_StrictRead(benchmark::State& state)
{
    const auto all = lines(runs_file());
    for (auto _ : state) {
        std::size_t items = 0;
        for (auto line : all) {
            auto read = records::Run::deserialize(line);
            if (!read) {
                state.SkipWithError(read.error().text().c_str());
                return;
            }
            // The sum gives DoNotOptimize a value that depends on every record read, so the work
            // can't be dropped as unused.
            items += read->items.size();
        }
        benchmark::DoNotOptimize(items);
    }
    state.counters["MB"] = static_cast<double>(runs_file().size()) / 1e6;
    // The items counted here are lines, so the rate is runs per second, not installed apps.
    set_counters(state, runs_file().size(), all.size());
}

// The strict parse alone, without reading the records.
void RunsFile_StrictParse(benchmark::State& state)
{
    const auto all = lines(runs_file());
    for (auto _ : state) {
        std::size_t keys = 0;
        for (auto line : all) {
            auto parsed = json::parse(line, json::Duplicates::Refuse);
            if (!parsed) {
                state.SkipWithError(parsed.error().text().c_str());
                return;
            }
            keys += parsed->size();
        }
        benchmark::DoNotOptimize(keys);
    }
    set_counters(state, runs_file().size(), all.size());
}

// Plain selects the object storage: nlohmann::json keeps keys in a sorted map, ordered_json in a
// vector in insertion order. There is no error branch, because parse throws on malformed text.
template <class Plain>
void RunsFile_PlainParse(benchmark::State& state)
{
    const auto all = lines(runs_file());
    for (auto _ : state) {
        std::size_t keys = 0;
        for (auto line : all) keys += Plain::parse(line).size();
        benchmark::DoNotOptimize(keys);
    }
    set_counters(state, runs_file().size(), all.size());
}

std::string array_of_objects()
{
    std::string out = "[";
    for (int i = 0; i < 100000; ++i) out += i == 0 ? "{\"n\":1}" : ",{\"n\":1}";
    return out + "]";
}

// The keys k0 to k99999 are all distinct, so a duplicate check finds nothing and has to get
// through the whole object.
std::string many_keys()
{
    std::string out = "{";
    for (int i = 0; i < 100000; ++i) out += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":0";
    return out + "}";
}

void ArrayOfObjects_Strict(benchmark::State& state)
{
    const std::string text = array_of_objects();
    for (auto _ : state) {
        auto parsed = json::parse(text, json::Duplicates::Refuse);
        if (!parsed) state.SkipWithError(parsed.error().text().c_str());
        benchmark::DoNotOptimize(parsed);
    }
}

// An update manifest at its 1 MiB cap made only of empty objects.
void Manifest_EmptyObjects_Strict(benchmark::State& state)
{
    // Each round adds three bytes, and the 4 in the condition leaves room for them and the closing
    // bracket. The text ends at 1048573 bytes with 349524 objects, just under 1048576.
    std::string text = "[{}";
    while (text.size() + 4 < (1u << 20)) text += ",{}";
    text += "]";
    for (auto _ : state) {
        auto parsed = json::parse(text, json::Duplicates::Refuse);
        if (!parsed) state.SkipWithError(parsed.error().text().c_str());
        benchmark::DoNotOptimize(parsed);
    }
}

void ArrayOfObjects_Plain(benchmark::State& state)
{
    const std::string text = array_of_objects();
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
}

// A run line carrying 100,000 keys no record defines: read as a Run, as the journal would.
void ManyKeys_StrictRun(benchmark::State& state)
{
    std::string text = run(1).serialize_file();
    // Drops the run's closing brace so the extra keys can join the same object. substr(1) then
    // removes the opening brace of many_keys(), whose own closing brace ends the line.
    text.pop_back();
    text += "," + many_keys().substr(1);
    for (auto _ : state) {
        auto read = records::Run::deserialize(text);
        if (!read) state.SkipWithError(read.error().text().c_str());
        benchmark::DoNotOptimize(read);
    }
}

// Parses the extra keys alone, without the run's own fields, so its text is slightly shorter than
// the one in ManyKeys_StrictRun.
void ManyKeys_Plain(benchmark::State& state)
{
    const std::string text = many_keys();
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
}

} // namespace

// One iteration covers the whole runs file, so the minimum of 3 seconds lets the RunsFile
// benchmarks average over more passes.
BENCHMARK(RunsFile_StrictRead)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(RunsFile_StrictParse)->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(RunsFile_PlainParse<nlohmann::json>)
    ->Name("RunsFile_PlainParse_map")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);
BENCHMARK(RunsFile_PlainParse<nlohmann::ordered_json>)
    ->Name("RunsFile_PlainParse_ordered")
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);
BENCHMARK(ArrayOfObjects_Strict)->Unit(benchmark::kMillisecond);
BENCHMARK(ArrayOfObjects_Plain)->Unit(benchmark::kMillisecond);
BENCHMARK(Manifest_EmptyObjects_Strict)->Unit(benchmark::kMillisecond);
BENCHMARK(ManyKeys_StrictRun)->Unit(benchmark::kMillisecond);
BENCHMARK(ManyKeys_Plain)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
