// The journal on a generated runs.jsonl beside SQLite over the same rows.
//
//     journal_bench [--benchmark_...]    (JOURNAL_BENCH_RUNS, default 100000; JOURNAL_BENCH_DIR)
//
// Generates, seeded, runs of realistic size (1–40 apps, about 6 on average, four steps each,
// accounts with fingerprints, icons), some phones with several attempts a day and a few live
// attempts; builds the SQLite database with the indexes it would use (start time, phone key, an
// FTS5 trigram table of search words). Then it checks that both answer alike and measures:
// the cold load (first page on a fresh HistoryControl) against a plain JSON validation of the file
// on all cores and on one, peak memory growth, and the first page, a two-word search and a
// month's calendar against SQLite.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "common/apple_id.hpp"
#include "journal/history.hpp"
#include "journal/history_query.hpp"
#include "platform/folders.hpp"

namespace {

using namespace quindal;
using Clock = std::chrono::steady_clock;

class BenchApp : public AppHandle {
public:
    bool emit(std::string_view, std::optional<json::Json>) override { return true; }
    bool run_on_main(std::function<void()> task) override
    {
        task();
        return true;
    }
    std::expected<std::filesystem::path, platform::PlatformError> app_data_folder() override
    {
        return platform::app_data_folder();
    }
    void save_window_state() override {}
};

constexpr std::int32_t tz = -180;
constexpr std::uint64_t day_ms = 86'400'000;
constexpr std::uint64_t first_start = 1'704'067'200'000; // 2024-01-01

const char* words[] = {"Сбербанк", "Онлайн", "Почта", "Карты", "Такси", "Music", "Bank", "Travel", "Notes",
                       "Погода", "Фото", "Камера", "Chat", "Market", "Книги", "Радио", "Game", "Fitness",
                       "Доставка", "Билеты", "Mail", "Video", "Кошелёк", "Госуслуги"};

std::string hex(std::mt19937_64& random, std::size_t digits)
{
    static const char* h = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < digits; ++i) out.push_back(h[random() % 16]);
    return out;
}

Uuid uuid_of(std::mt19937_64& random)
{
    Uuid id;
    for (auto& b : id.bytes) b = static_cast<std::uint8_t>(random());
    id.bytes[6] = (id.bytes[6] & 0x0F) | 0x40;
    id.bytes[8] = (id.bytes[8] & 0x3F) | 0x80;
    return id;
}

records::Account account(std::mt19937_64& random, int person)
{
    return {std::string(1, static_cast<char>('a' + person % 26)) + "***" + std::string(1, 'x') + "@mail.ru",
            hex(random, 32)};
}

records::Run make_run(std::mt19937_64& random, std::uint64_t start, const std::string& phone)
{
    records::Run run;
    run.id = uuid_of(random);
    run.startedAt = start;
    run.finishedAt = start + 60'000 + random() % 3'600'000;
    static const char* outcomes[] = {"ok", "ok", "ok", "failed", "stopped"};
    run.outcome = outcomes[random() % 5];
    run.device = {"iPhone15," + std::to_string(random() % 5), "", "17." + std::to_string(random() % 6)};
    run.placeholders = static_cast<std::uint32_t>(random() % 5);
    std::geometric_distribution<int> more(1.0 / 6.0);
    int apps = std::min(40, 1 + more(random));
    int person = static_cast<int>(random() % 40);
    for (int i = 0; i < apps; ++i) {
        records::Item item;
        item.bundleId = "com.vendor" + std::to_string(random() % 500) + ".app";
        item.name = std::string(words[random() % std::size(words)]) + " " + words[random() % std::size(words)];
        item.appStoreId = std::to_string(100000000 + random() % 900000000);
        item.version = std::to_string(random() % 20) + "." + std::to_string(random() % 10);
        static const char* statuses[] = {"installed", "installed", "installed", "failed", "skipped", "cancelled"};
        item.status = statuses[random() % 6];
        item.buy = account(random, person);
        item.use = account(random, person);
        item.account = item.buy->mask;
        item.icon = hex(random, 64);
        item.from = random() % 3 == 0 ? "lib" : "src";
        item.size = 10'000'000 + random() % 500'000'000;
        item.sha256 = hex(random, 64);
        for (const char* step : {"check", "download", "verify", "install"})
            item.steps.push_back({step, start + random() % 600'000, true, false});
        item.storeIn = std::vector<std::string>{"ru"};
        item.store = true;
        run.items.push_back(std::move(item));
    }
    for (const auto& item : run.items)
        if (std::find(run.accounts.begin(), run.accounts.end(), *item.account) == run.accounts.end())
            run.accounts.push_back(*item.account);
    run.kind = "run";
    run.deviceLabel = "Телефон " + phone.substr(0, 4);
    run.appVersion = "0.14.43";
    run.rev = 3;
    run.phoneKey = phone;
    return run;
}

std::string search_words(const records::Run& run)
{
    std::string text = run.device.model + " " + run.deviceLabel.value_or("");
    for (const auto& item : run.items) text += " " + item.name;
    for (const auto& item : run.items)
        if (item.account) text += " " + *item.account;
    for (const auto& item : run.items)
        if (item.use) text += " " + item.use->mask;
    return unicode_lower(text);
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

long status_kb(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(key)) return std::atol(line.c_str() + std::strlen(key));
    return 0;
}

// Every line checked as JSON by nlohmann's validator, on `threads` threads.
double validate_file(const std::string& path, unsigned threads)
{
    auto start = Clock::now();
    std::ifstream probe(path, std::ios::binary | std::ios::ate);
    std::uint64_t size = static_cast<std::uint64_t>(probe.tellg());
    std::vector<std::jthread> workers;
    std::atomic<std::uint64_t> bad{0};
    for (unsigned k = 0; k < threads; ++k) {
        workers.emplace_back([&, k] {
            std::ifstream in(path, std::ios::binary);
            std::uint64_t begin = size * k / threads;
            std::uint64_t end = size * (k + 1) / threads;
            in.seekg(static_cast<std::streamoff>(begin));
            std::string line;
            if (begin > 0) std::getline(in, line); // the line belongs to the previous part
            while (static_cast<std::uint64_t>(in.tellg()) <= end && std::getline(in, line))
                if (!nlohmann::json::accept(line)) ++bad;
        });
    }
    workers.clear();
    if (bad != 0) std::fprintf(stderr, "validation: %llu bad lines\n", static_cast<unsigned long long>(bad.load()));
    return seconds_since(start);
}

struct Fixture {
    std::filesystem::path dir;
    std::string runs_file;
    std::string db_file;
    BenchApp app;
    std::vector<records::Live> live;
};

Fixture* fixture = nullptr;

void exec(sqlite3* db, const char* sql)
{
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite: %s\n", error);
        std::exit(1);
    }
}

void generate(Fixture& f, std::size_t count)
{
    if (std::filesystem::exists(f.db_file) && std::filesystem::exists(f.runs_file)) return;
    std::filesystem::remove(f.db_file);
    std::mt19937_64 random(20261213);
    std::vector<std::string> phones;
    for (int i = 0; i < 60; ++i) phones.push_back(hex(random, 64));
    std::ofstream out(f.runs_file, std::ios::binary | std::ios::trunc);
    sqlite3* db = nullptr;
    sqlite3_open(f.db_file.c_str(), &db);
    exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
             "CREATE TABLE runs(id TEXT, startedAt INTEGER, phoneKey TEXT, json TEXT);"
             "CREATE VIRTUAL TABLE words USING fts5(text, tokenize='trigram');"
             "BEGIN;");
    sqlite3_stmt* put_run = nullptr;
    sqlite3_stmt* put_words = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO runs(rowid, id, startedAt, phoneKey, json) VALUES(?,?,?,?,?)", -1, &put_run, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO words(rowid, text) VALUES(?,?)", -1, &put_words, nullptr);
    std::uint64_t start = first_start;
    std::string phone = phones[0];
    for (std::size_t i = 0; i < count; ++i) {
        start += random() % 1'800'000;
        if (random() % 10 < 3) phone = phones[random() % phones.size()];
        auto run = make_run(random, start, phone);
        std::string line = run.serialize_file();
        out << line << '\n';
        sqlite3_bind_int64(put_run, 1, static_cast<sqlite3_int64>(i + 1));
        sqlite3_bind_text(put_run, 2, run.id.text().c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(put_run, 3, static_cast<sqlite3_int64>(run.startedAt));
        sqlite3_bind_text(put_run, 4, phone.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(put_run, 5, line.c_str(), static_cast<int>(line.size()), SQLITE_TRANSIENT);
        sqlite3_step(put_run);
        sqlite3_reset(put_run);
        std::string text = search_words(run);
        sqlite3_bind_int64(put_words, 1, static_cast<sqlite3_int64>(i + 1));
        sqlite3_bind_text(put_words, 2, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
        sqlite3_step(put_words);
        sqlite3_reset(put_words);
    }
    sqlite3_finalize(put_run);
    sqlite3_finalize(put_words);
    exec(db, "COMMIT; CREATE INDEX runs_started ON runs(startedAt); CREATE INDEX runs_phone ON runs(phoneKey, startedAt);");
    sqlite3_close(db);
}

// ---- the SQLite side: rows fetched by index, summaries by the journal's own transfer_state ----

std::vector<records::Run> fetch(sqlite3* db, const char* sql, std::function<void(sqlite3_stmt*)> bind)
{
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    bind(statement);
    std::vector<records::Run> out;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        auto text = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        auto run = records::Run::deserialize(std::string_view(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, 0))));
        if (run) out.push_back(std::move(*run));
    }
    sqlite3_finalize(statement);
    return out;
}

std::vector<records::Run> running_runs()
{
    std::vector<records::Run> out;
    for (const auto& live : fixture->live) out.push_back(history::run_of_live(live, history::now_ms()));
    return out;
}

std::int64_t local_day(std::uint64_t started) { return static_cast<std::int64_t>((started + 180 * 60'000) / day_ms); }

std::vector<std::string> page_keys(const std::vector<history::Transfer>& transfers, std::size_t limit,
                                   const std::function<bool(const history::Summary&)>& keep)
{
    std::vector<std::string> keys;
    history::Numbers none;
    for (const auto& transfer : transfers) {
        if (keys.size() == limit) break;
        auto summary = history::transfer_state(transfer, none);
        if (keep(summary)) keys.push_back(summary.summary.key);
    }
    return keys;
}

// First page: whole local days, newest first, until they hold 20 transfers.
std::vector<std::string> sqlite_first_page(sqlite3* db)
{
    std::vector<records::Run> runs;
    auto running = running_runs();
    sqlite3_stmt* newest = nullptr;
    sqlite3_prepare_v2(db, "SELECT max(startedAt) FROM runs", -1, &newest, nullptr);
    sqlite3_step(newest);
    std::uint64_t last = static_cast<std::uint64_t>(sqlite3_column_int64(newest, 0));
    sqlite3_finalize(newest);
    for (const auto& run : running) last = std::max(last, run.startedAt);
    std::int64_t day = local_day(last);
    std::vector<history::Transfer> transfers;
    while (true) {
        std::uint64_t from = static_cast<std::uint64_t>(day) * day_ms - 180 * 60'000;
        auto more = fetch(db, "SELECT json FROM runs WHERE startedAt >= ? AND startedAt < ?", [&](sqlite3_stmt* s) {
            sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(from));
            sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(from + day_ms));
        });
        runs.insert(runs.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        transfers = history::collect_transfers(runs, running, tz);
        if (transfers.size() >= 20 || from < first_start) break;
        --day;
    }
    return page_keys(transfers, 20, [](const history::Summary&) { return true; });
}

std::set<std::string> transfer_keys_matching(sqlite3* db, const std::string& word)
{
    std::set<std::string> keys;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT startedAt, phoneKey FROM runs WHERE rowid IN (SELECT rowid FROM words WHERE words MATCH ?)",
                       -1, &s, nullptr);
    std::string query = "\"" + word + "\"";
    sqlite3_bind_text(s, 1, query.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(s) == SQLITE_ROW)
        keys.insert(history::day_key(static_cast<std::uint64_t>(sqlite3_column_int64(s, 0)), tz) + "|" +
                    reinterpret_cast<const char*>(sqlite3_column_text(s, 1)));
    sqlite3_finalize(s);
    return keys;
}

// A two-word search: transfers holding both words (each word found through the trigram index),
// their runs fetched by phone and day, summaries and the final check by the journal's own rules.
std::vector<std::string> sqlite_search(sqlite3* db, const std::string& a, const std::string& b, std::size_t& total)
{
    auto first = transfer_keys_matching(db, a);
    auto second = transfer_keys_matching(db, b);
    std::vector<records::Run> runs;
    for (const auto& key : first) {
        if (!second.contains(key)) continue;
        auto bar = key.find('|');
        std::string day = key.substr(0, bar);
        std::string phone = key.substr(bar + 1);
        int y = 0, m = 0, d = 0;
        std::sscanf(day.c_str(), "%d-%d-%d", &y, &m, &d);
        // The day's first millisecond: days from the civil date, then back by the offset.
        auto days = std::chrono::sys_days(std::chrono::year(y) / m / d).time_since_epoch().count();
        std::uint64_t from = static_cast<std::uint64_t>(days) * day_ms - 180 * 60'000;
        auto more = fetch(db, "SELECT json FROM runs WHERE phoneKey = ? AND startedAt >= ? AND startedAt < ?",
                          [&](sqlite3_stmt* s) {
                              sqlite3_bind_text(s, 1, phone.c_str(), -1, SQLITE_TRANSIENT);
                              sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(from));
                              sqlite3_bind_int64(s, 3, static_cast<sqlite3_int64>(from + day_ms));
                          });
        runs.insert(runs.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    auto transfers = history::collect_transfers(runs, {}, tz);
    records::TransferQuery query;
    query.q = a + " " + b;
    auto keys = page_keys(transfers, SIZE_MAX, [&](const history::Summary& s) { return history::matches_transfer_query(query, s); });
    total = keys.size();
    if (keys.size() > 20) keys.resize(20);
    return keys;
}

history::Calendar sqlite_calendar(sqlite3* db, const std::string& month)
{
    int y = 0, m = 0;
    std::sscanf(month.c_str(), "%d-%d", &y, &m);
    auto first = std::chrono::sys_days(std::chrono::year(y) / m / 1).time_since_epoch().count();
    auto next = std::chrono::sys_days((std::chrono::year(y) / m / 1) + std::chrono::months(1)).time_since_epoch().count();
    auto runs = fetch(db, "SELECT json FROM runs WHERE startedAt >= ? AND startedAt < ?", [&](sqlite3_stmt* s) {
        sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(static_cast<std::uint64_t>(first) * day_ms - 180 * 60'000));
        sqlite3_bind_int64(s, 2, static_cast<sqlite3_int64>(static_cast<std::uint64_t>(next) * day_ms - 180 * 60'000));
    });
    history::Calendar out;
    history::Numbers none;
    for (const auto& transfer : history::collect_transfers(runs, running_runs(), tz)) {
        if (!transfer.day.starts_with(month)) continue;
        auto& day = out[transfer.day];
        ++day.first;
        if (history::transfer_state(transfer, none).summary.problem) ++day.second;
    }
    return out;
}

std::vector<std::string> keys_of(const records::TransfersPage& page)
{
    std::vector<std::string> keys;
    for (const auto& s : page.transfers) keys.push_back(s.key);
    return keys;
}

history::HistoryControl* warm = nullptr;
sqlite3* warm_db = nullptr;
const std::string month = "2025-06";
const std::string word_a = "сбербанк";
const std::string word_b = "такси";

records::TransferQuery first_page_query()
{
    records::TransferQuery q;
    q.limit = 20;
    q.tzOffset = tz;
    return q;
}

void add_live(history::HistoryControl& control)
{
    for (const auto& live : fixture->live) {
        history::LiveAttempt attempt;
        attempt.live = live;
        control.live_map.lock()->emplace(live.id, attempt);
    }
}

void BM_journal_first_page(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(history::history_transfers(fixture->app, *warm, first_page_query()));
}
void BM_sqlite_first_page(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(sqlite_first_page(warm_db));
}
void BM_journal_search(benchmark::State& state)
{
    auto q = first_page_query();
    q.q = word_a + " " + word_b;
    for (auto _ : state) benchmark::DoNotOptimize(history::history_transfers(fixture->app, *warm, q));
}
void BM_sqlite_search(benchmark::State& state)
{
    std::size_t total = 0;
    for (auto _ : state) benchmark::DoNotOptimize(sqlite_search(warm_db, word_a, word_b, total));
}
void BM_journal_calendar(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(history::history_calendar(fixture->app, *warm, month, tz));
}
void BM_sqlite_calendar(benchmark::State& state)
{
    for (auto _ : state) benchmark::DoNotOptimize(sqlite_calendar(warm_db, month));
}

} // namespace

int main(int argc, char** argv)
{
    std::size_t count = std::getenv("JOURNAL_BENCH_RUNS") ? std::strtoull(std::getenv("JOURNAL_BENCH_RUNS"), nullptr, 10) : 100'000;
    Fixture f;
    f.dir = std::getenv("JOURNAL_BENCH_DIR") ? std::filesystem::path(std::getenv("JOURNAL_BENCH_DIR"))
                                            : std::filesystem::temp_directory_path() / ("journal_bench_" + std::to_string(count));
    setenv("HOME", (f.dir / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (f.dir / "home" / "data").c_str(), 1);
    fixture = &f;
    auto history_folder = history::history_dir(f.app);
    if (!history_folder) return 1;
    f.runs_file = (*history_folder / "runs.jsonl").string();
    f.db_file = (f.dir / "runs.sqlite").string();
    auto made = Clock::now();
    generate(f, count);
    std::mt19937_64 random(7);
    for (int i = 0; i < 3; ++i) {
        records::Live live;
        live.id = uuid_of(random);
        live.startedAt = first_start + count * 900'000 + static_cast<std::uint64_t>(i) * 60'000;
        live.target = {"iPhone15,2", "Новый"};
        live.udidHash = hex(random, 64);
        auto run = make_run(random, live.startedAt, live.udidHash);
        live.items = run.items;
        for (auto& item : live.items) item.status = "downloading";
        f.live.push_back(live);
    }
    auto file_size = std::filesystem::file_size(f.runs_file);
    std::printf("runs: %zu, runs.jsonl: %.1f MB (%.0f bytes a line), prepared in %.1f s\n", count, file_size / 1e6,
                static_cast<double>(file_size) / static_cast<double>(count), seconds_since(made));

    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    validate_file(f.runs_file, cores); // warm the page cache
    double validate_all = validate_file(f.runs_file, cores);
    double validate_one = validate_file(f.runs_file, 1);

    // Cold load: a fresh HistoryControl answering its first page, peak memory measured from here.
    {
        std::ofstream("/proc/self/clear_refs") << "5";
    }
    long rss_before = status_kb("VmRSS:");
    history::HistoryControl cold;
    add_live(cold);
    auto start = Clock::now();
    auto first = history::history_transfers(f.app, cold, first_page_query());
    double load = seconds_since(start);
    long peak = status_kb("VmHWM:");
    if (!first) return 1;

    start = Clock::now();
    sqlite3* db = nullptr;
    sqlite3_open_v2(f.db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    auto sqlite_keys = sqlite_first_page(db);
    double sqlite_load = seconds_since(start);

    std::printf("plain JSON validation: %.2f s on %u cores, %.2f s on one\n", validate_all, cores, validate_one);
    std::printf("load (first page, cold): %.2f s (%.2fx the all-core validation); SQLite open + first page: %.4f s\n", load,
                load / validate_all, sqlite_load);
    std::printf("peak memory growth while loading: %.1f MB (%.2fx the file)\n", (peak - rss_before) / 1024.0,
                (peak - rss_before) * 1024.0 / static_cast<double>(file_size));

    // Both answer alike.
    bool alike = keys_of(*first) == sqlite_keys;
    auto search = first_page_query();
    search.q = word_a + " " + word_b;
    auto ours = history::history_transfers(f.app, cold, search);
    std::size_t sqlite_total = 0;
    auto theirs = sqlite_search(db, word_a, word_b, sqlite_total);
    alike = alike && ours && keys_of(*ours) == theirs && ours->total == sqlite_total;
    auto calendar = history::history_calendar(f.app, cold, month, tz);
    alike = alike && calendar && *calendar == sqlite_calendar(db, month);
    std::printf("answers alike: %s (search total %llu, calendar days %zu)\n", alike ? "yes" : "NO",
                static_cast<unsigned long long>(ours ? ours->total : 0), calendar ? calendar->size() : 0);
    if (!alike) return 1;

    // Where the load goes: reading the file into runs, then indexing them for the first page.
    {
        double read = 0;
        {
            auto read_start = Clock::now();
            auto runs = history::read_runs(f.runs_file);
            read = seconds_since(read_start);
        }
        (*cold.run_cache.lock())->index.reset();
        auto index_start = Clock::now();
        auto again = history::history_transfers(f.app, cold, first_page_query());
        double index = seconds_since(index_start);
        std::printf("of the load: read_runs %.2f s, index + first page %.3f s (%llu transfers)\n", read, index,
                    static_cast<unsigned long long>(again ? again->total : 0));
    }

    warm = &cold;
    warm_db = db;
    benchmark::RegisterBenchmark("journal/first_page", BM_journal_first_page)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("sqlite/first_page", BM_sqlite_first_page)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("journal/two_word_search", BM_journal_search)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("sqlite/two_word_search", BM_sqlite_search)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("journal/calendar_month", BM_journal_calendar)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("sqlite/calendar_month", BM_sqlite_calendar)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    sqlite3_close(db);
    return 0;
}
