// The catalog's two heavy paths: reading a 1,000-app answer (JSON parse and cleaning timed apart;
// goal under 20 ms together) and catalog_take of 300 keys in 12 sealed chunks against the
// in-process stand-in (goal under 1 s), with each chunk's median and the share of the TLS set-up.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <unistd.h>

#include "catalog/catalog_list.hpp"
#include "catalog/resolve.hpp"
#include "catalog/resolved.hpp"
#include "common/json.hpp"
#include "platform/http.hpp"
#include "support/catalog_service.hpp"

namespace {

using namespace quindal;

// Makes a key in UUID form with the number in hex at both ends: 300 gives
// 0000012c-0000-4000-8000-00000000012c. That is 36 characters, so the buffer of 37 just holds the
// NUL. Any non-negative int fits in the eight digits, which keeps the length fixed and the keys
// distinct.
std::string key_n(int n)
{
    char text[37];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", n, n);
    return text;
}

// About 1 MB: 1,000 entries with long, space-padded texts to clean.
std::string catalog_answer_text()
{
    nlohmann::json apps = nlohmann::json::array();
    // The runs of spaces at the ends and in the middle of the texts give the cleaning step work in
    // several fields of each entry. The long keywords make up about half of an entry's size.
    for (int i = 0; i < 1000; ++i)
        apps.push_back({{"key", key_n(i)},
                        {"name", "  Приложение   номер " + std::to_string(i) + std::string(60, ' ') + "конец  "},
                        {"tag", " tag " + std::to_string(i % 7)},
                        {"version", "  1.2." + std::to_string(i)},
                        {"group", "Группа   " + std::to_string(i % 12)},
                        {"keywords", std::string(200, 'k') + "   слова  " + std::string(300, 'w')},
                        {"icon_sha256", std::string(64, 'a')},
                        {"match", std::string(64, 'b')}});
    nlohmann::json answer = {{"revision", std::string(64, 'c')}, {"groups", {"Игры", "Музыка"}}, {"apps", apps}};
    return answer.dump();
}

void BM_parse_catalog_json(benchmark::State& state)
{
    // Built before the loop, so the time covers parsing alone.
    const std::string text = catalog_answer_text();
    for (auto _ : state) {
        auto value = json::parse(text, json::Duplicates::Refuse);
        benchmark::DoNotOptimize(value);
    }
    // Reports the input size beside the time, since the Cyrillic texts take more bytes than
    // characters.
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_parse_catalog_json)->Unit(benchmark::kMillisecond);

void BM_clean_catalog_answer(benchmark::State& state)
{
    // Parsed once outside the loop and held const, so every iteration cleans the same untouched
    // value and no parsing is counted.
    const auto value = *json::parse(catalog_answer_text(), json::Duplicates::Refuse);
    for (auto _ : state) {
        auto parsed = catalog::parse_catalog_answer(value);
        benchmark::DoNotOptimize(parsed);
    }
}
BENCHMARK(BM_clean_catalog_answer)->Unit(benchmark::kMillisecond);

struct TakeFixture {
    test::CatalogService service;
    std::filesystem::path data = std::filesystem::temp_directory_path() / ("catalog-bench-" + std::to_string(::getpid()));

    TakeFixture()
    {
        service.update([](test::CatalogScenario& s) {
            // Covers the keys of both the 300-key and the 25-key bench. Key number 5 resolves to
            // com.example.App5 and 1005.
            for (int i = 0; i < 300; ++i) s.resolvable[key_n(i)] = {"com.example.App" + std::to_string(i), std::to_string(1000 + i)};
        });
        // Started only after the answers are set, so they are in place before the first request.
        service.start();
    }
    ~TakeFixture() { std::filesystem::remove_all(data); }

    service::ServiceClient client()
    {
        return service::ServiceClient({service.base_address(), service.ca_file(), std::chrono::seconds(10)},
                                      {[this]() -> std::expected<std::filesystem::path, platform::PlatformError> { return data; },
                                       [](const platform::HttpHeaders&) {},
                                       [] { return std::string("on"); }});
    }
};

void BM_catalog_take_300_keys(benchmark::State& state)
{
    TakeFixture fixture;
    std::vector<std::string> keys;
    for (int i = 0; i < 300; ++i) keys.push_back(key_n(i));
    auto client = fixture.client();
    for (auto _ : state) {
        // Drops what the previous iteration resolved, so that each one does the full work for all
        // 300 keys. It has to stay inside the loop, and its own cost is counted.
        catalog::forget_resolved_catalog();
        auto taken = catalog::catalog_take(client, keys, [] { return std::optional<std::string>(); });
        // The count is checked too, so a partial result is not timed as a complete one.
        if (!taken || taken->size() != 300) state.SkipWithError("catalog_take failed");
    }
}
BENCHMARK(BM_catalog_take_300_keys)->Unit(benchmark::kMillisecond);

// One chunk of 25 keys, and one bare HTTPS GET of a small answer: the latter is what a chunk pays
// for the connection and TLS set-up (each request makes its own connection).
void BM_resolve_one_chunk(benchmark::State& state)
{
    TakeFixture fixture;
    std::vector<std::string> keys;
    // At 300 keys in 12 chunks, one chunk is 25 keys.
    for (int i = 0; i < 25; ++i) keys.push_back(key_n(i));
    auto client = fixture.client();
    for (auto _ : state) {
        auto resolved = catalog::resolve_catalog_keys(client, keys);
        if (!resolved) state.SkipWithError("resolve failed");
    }
}
// Five repetitions with only the aggregates printed give the median for a chunk.
BENCHMARK(BM_resolve_one_chunk)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Uses the same fixture and client set-up as the chunk bench, so the two medians can be compared
// directly. The fixture's resolvable keys play no part in this request.
void BM_tls_set_up_and_small_get(benchmark::State& state)
{
    TakeFixture fixture;
    auto client = fixture.client();
    for (auto _ : state) {
        auto answer = client.request_json({"/catalog?since=" + std::string(64, 'a'), std::nullopt, 1'000'000,
                                           std::chrono::seconds(10), service::Answer::Json});
        if (!answer) state.SkipWithError("request failed");
    }
}
BENCHMARK(BM_tls_set_up_and_small_get)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

} // namespace

// Defines main, so it must stand outside the unnamed namespace. The benchmarks registered inside
// it are still found, as each registers itself during static initialisation.
BENCHMARK_MAIN();
