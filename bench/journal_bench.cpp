// The journal on a generated runs.jsonl beside SQLite over the same rows.
//
//     journal_bench [--benchmark_...]    (JOURNAL_BENCH_RUNS, default 100000; JOURNAL_BENCH_DIR;
//                                         JOURNAL_BENCH_PAIRS; JOURNAL_BENCH_LOAD_ONLY: stop after the pairs)
//
// Generates, seeded, runs of realistic size (1–40 apps, about 6 on average, four steps each,
// accounts with fingerprints, icons), some phones with several attempts a day and a few live
// attempts; builds the SQLite database with the indexes it would use (start time, phone key, an
// FTS5 trigram table of search words). Then it checks that both answer alike and measures:
// the cold load (first page on a fresh HistoryControl) against a plain JSON validation of the file
// on all cores and on one, peak memory growth, and the first page (cold and warm), a two-word
// search and a month's calendar against SQLite, whose runs are rows with a column per field.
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

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <simdjson.h>
#include <sqlite3.h>

#include "common/apple_id.hpp"
#include "journal/history.hpp"
#include "journal/history_query.hpp"
#include "platform/folders.hpp"

namespace {

using namespace quindal;
using Clock = std::chrono::steady_clock;

// Stands in for the program's window and main loop, which a bench process lacks: events are
// accepted and dropped, and window state is not kept. The journal functions ask it for the data
// folder, so main has to set HOME and XDG_DATA_HOME before the first of those calls.
class BenchApp : public AppHandle {
public:
    bool emit(std::string_view, std::optional<json::Json>) override { return true; }
    // There is no main loop to queue on, so the task runs on the caller's thread and is finished
    // when this returns. A caller holding a lock that the task also takes would block itself.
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

// Minutes to subtract from UTC to get local time, so -180 means UTC+3. The SQLite side writes the
// same offset as the literal 180 * 60'000, and the two must change together or the sides cut their
// days at different hours.
constexpr std::int32_t tz = -180;
constexpr std::uint64_t day_ms = 86'400'000;
constexpr std::uint64_t first_start = 1'704'067'200'000; // 2024-01-01

// An app name is two draws from these 24 words, so a given word turns up in about 8 % of names (1
// - (23/24)²). word_a and word_b are lower-case forms of two entries; taking those out of the list
// would leave the searches without app names to find.
const char* words[] = {"Сбербанк", "Онлайн", "Почта", "Карты", "Такси", "Music", "Bank", "Travel", "Notes",
                       "Погода", "Фото", "Камера", "Chat", "Market", "Книги", "Радио", "Game", "Fitness",
                       "Доставка", "Билеты", "Mail", "Video", "Кошелёк", "Госуслуги"};

// Takes one draw per digit. Since everything comes from one seeded generator, changing the number
// of draws here shifts all data generated after it.
std::string hex(std::mt19937_64& random, std::size_t digits)
{
    static const char* h = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < digits; ++i) out.push_back(h[random() % 16]);
    return out;
}

// Uses one draw per byte and keeps its low eight bits, so the ids repeat from run to run of the
// bench with the same seed.
Uuid uuid_of(std::mt19937_64& random)
{
    Uuid id;
    for (auto& b : id.bytes) b = static_cast<std::uint8_t>(random());
    // Sets the version 4 and variant bits of a random UUID: in byte 6 a drawn 0xAB becomes 0x4B,
    // and in byte 8 a drawn 0xFF becomes 0xBF.
    id.bytes[6] = (id.bytes[6] & 0x0F) | 0x40;
    id.bytes[8] = (id.bytes[8] & 0x3F) | 0x80;
    return id;
}

records::Account account(std::mt19937_64& random, int person)
{
    return {std::string(1, static_cast<char>('a' + person % 26)) + "***" + std::string(1, 'x') + "@mail.ru",
            hex(random, 32)};
}

// Builds one finished run from the generator's present state. The order of the draws is part of
// the data: adding, dropping or moving one changes this run and the ones after it. The sizes come
// from std::geometric_distribution, whose algorithm is left to the standard library, so another
// library may give other runs for the same seed.
records::Run make_run(std::mt19937_64& random, std::uint64_t start, const std::string& phone)
{
    records::Run run;
    run.id = uuid_of(random);
    run.startedAt = start;
    // Lasts from one minute to just under 61 minutes: 60,000 ms plus 0 to 3,599,999 ms.
    run.finishedAt = start + 60'000 + random() % 3'600'000;
    // Repeated entries act as weights: three of five put about 60 % of runs at ok, and 20 % each
    // at failed and stopped. The item statuses below work the same way, with half of them
    // installed.
    static const char* outcomes[] = {"ok", "ok", "ok", "failed", "stopped"};
    run.outcome = outcomes[random() % 5];
    run.device = {"iPhone15," + std::to_string(random() % 5), "", "17." + std::to_string(random() % 6)};
    run.placeholders = static_cast<std::uint32_t>(random() % 5);
    // With p = 1/6 the distribution counts failures before a success, 5 on average; the 1 added
    // below makes the mean about 6 and rules out a run without apps. The cap of 40 trims the rare
    // long tail.
    std::geometric_distribution<int> more(1.0 / 6.0);
    int apps = std::min(40, 1 + more(random));
    // Drawn once a run, not once an item, so the items of a run share one mask and the loop that
    // collects run.accounts ends up with a single entry.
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
        // Must be set on each item, because the loop that gathers run.accounts dereferences it
        // without a check.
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
    // Collects the distinct masks in order of first appearance. The linear search is cheap enough
    // with at most 40 items.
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

// Builds the text that the trigram index holds for a run. It decides which runs sqlite_search can
// find at all: the later check with matches_transfer_query can drop candidates but cannot add one
// whose word is absent here. The text is lower-cased, as the searched words are.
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

// The key carries its colon, as in "VmRSS:", so that a longer field name with the same beginning
// does not match. atol skips the blanks after it and stops at the unit. A field that is not found
// gives 0.
long status_kb(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(key)) return std::atol(line.c_str() + std::strlen(key));
    return 0;
}

// The first figure of /proc/loadavg: the machine is shared, and the figures mean little above 4.
std::string load_average()
{
    std::ifstream loadavg("/proc/loadavg");
    std::string first;
    loadavg >> first;
    return first;
}

// Every line of the file checked as JSON by `check`, on `threads` threads: each reads its share
// in blocks of 1 MiB, as the journal does, and hands the checker the lines in place (the block has
// simdjson's padding after it).
template <class Check>
double validate_file(const std::string& path, unsigned threads, Check check)
{
    // The clock starts before the file is opened and the threads are made, so their start-up
    // counts towards the validation time that the load is measured against.
    auto start = Clock::now();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const std::uint64_t size = static_cast<std::uint64_t>(std::filesystem::file_size(path));
    std::atomic<std::uint64_t> bad{0};
    {
        // The jthreads join at the end of this block. The block has to close before the descriptor
        // is closed and the count of bad lines is read, since the workers use both. They can share
        // one descriptor because pread takes its own offset and moves no common position.
        std::vector<std::jthread> workers;
        for (unsigned k = 0; k < threads; ++k) {
            workers.emplace_back([&, k] {
                constexpr std::size_t block = 1 << 20;
                // The extra bytes let simdjson read past the end of a line in place, even when
                // that line ends at the last byte of a full block.
                std::vector<char> buffer(block + simdjson::SIMDJSON_PADDING);
                std::string carry;
                // The share is the lines starting in [begin, end); from one byte before, the text up
                // to the first line break is the end of the share before.
                const std::uint64_t begin = size * k / threads;
                // Multiplying before dividing makes neighbouring shares meet without a gap: 10
                // bytes on 3 threads give [0, 3), [3, 6) and [6, 10).
                const std::uint64_t end = size * (k + 1) / threads;
                // Starting one byte early tells a line that begins exactly at the share's start
                // from one that is cut by it. With begin 100 and a line break at byte 99, the
                // skipped text is empty and the line at 100 is kept. Reading from 100 would drop
                // that whole line.
                std::uint64_t at = begin > 0 ? begin - 1 : 0;
                bool skip = begin > 0;
                bool done = false;
                while (!done) {
                    ssize_t got = ::pread(fd, buffer.data(), block, static_cast<off_t>(at));
                    if (got <= 0) break;
                    std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
                    std::uint64_t chunk_at = at;
                    at += static_cast<std::uint64_t>(got);
                    while (!chunk.empty()) {
                        auto newline = chunk.find('\n');
                        if (newline == std::string_view::npos) {
                            // The line goes on in the next block, so its beginning is kept here
                            // and joined to the rest when the line break turns up. A line longer
                            // than a block passes here several times.
                            carry.append(chunk);
                            break;
                        }
                        // A line starting past the share's end is the next share's.
                        std::uint64_t line_start = chunk_at - carry.size();
                        if (!skip && line_start >= end && !(k + 1 == threads)) {
                            done = true;
                            break;
                        }
                        if (carry.empty()) {
                            // The flag says that readable padding follows the text, which holds
                            // for a slice of the block buffer. A line joined in carry is handed
                            // over with false instead.
                            if (!skip && !check(chunk.substr(0, newline), true)) ++bad;
                        } else {
                            carry.append(chunk.substr(0, newline));
                            carry.reserve(carry.size() + simdjson::SIMDJSON_PADDING);
                            if (!skip && !check(std::string_view(carry), false)) ++bad;
                            carry.clear();
                        }
                        skip = false;
                        chunk_at += newline + 1;
                        chunk.remove_prefix(newline + 1);
                    }
                }
                if (!carry.empty() && !skip && !check(std::string_view(carry), false)) ++bad;
            });
        }
    }
    ::close(fd);
    // Bad lines are reported but do not stop the bench, and the time is returned all the same.
    if (bad != 0) std::fprintf(stderr, "validation: %llu bad lines\n", static_cast<unsigned long long>(bad.load()));
    return seconds_since(start);
}

// nlohmann's validator, which the journal's own reader used before.
bool nlohmann_accepts(std::string_view line, bool)
{
    // accept checks the syntax without building a document and returns false instead of throwing.
    // The unnamed flag is there to give both checkers the same signature for validate_file.
    return nlohmann::json::accept(line);
}

// simdjson's full parse (UTF-8, syntax and depth checked, every value read onto its tape), in
// place where the line has the padding after it.
bool simdjson_accepts(std::string_view line, bool padded)
{
    // A parser keeps its buffers from one line to the next, so they are not allocated anew for
    // each line, and it must not be used by two threads at once. Worker threads end with each
    // validate_file call, so each call starts with new parsers.
    thread_local simdjson::dom::parser parser;
    simdjson::dom::element root;
    // The third argument asks simdjson to provide the padding itself when the caller has none,
    // hence the negation. Getting the root yields the parse error, if there was one; the element
    // is not used further.
    return parser.parse(line.data(), line.size(), !padded).get(root) == simdjson::SUCCESS;
}

// What both sides work from: the two files holding the same runs, and the attempts still in
// progress, which are in neither file. add_live gives those to the journal and running_runs gives
// them to the SQLite side.
struct Fixture {
    std::filesystem::path dir;
    std::string runs_file;
    std::string db_file;
    BenchApp app;
    std::vector<records::Live> live;
};

// Points at main's local Fixture. main sets it before add_live, running_runs or a benchmark
// function dereferences it.
Fixture* fixture = nullptr;

// Runs a string that may hold several statements, and ends the process on an error, since figures
// from a half-built database would mean nothing.
void exec(sqlite3* db, const char* sql)
{
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite: %s\n", error);
        std::exit(1);
    }
}

// The SQLite side keeps a run as rows with a column per field: the run, its accounts, items,
// the items' steps and store codes, and its sign-in trail, each child table clustered by its
// run's row number, so one range of runs reads as a few index range scans.
const char* schema = R"(
CREATE TABLE runs(n INTEGER PRIMARY KEY, id TEXT NOT NULL, startedAt INTEGER NOT NULL, finishedAt INTEGER NOT NULL,
  outcome TEXT NOT NULL, model TEXT NOT NULL, deviceName TEXT NOT NULL, ios TEXT NOT NULL,
  placeholders INTEGER NOT NULL, restored INTEGER NOT NULL, kind TEXT, stage TEXT, reasonCode TEXT, reason TEXT,
  deviceLabel TEXT, sourceModel TEXT, sourceLabel TEXT, appVersion TEXT, rev INTEGER NOT NULL, phoneKey TEXT,
  stopCode TEXT, stopDetail TEXT, stopPhase TEXT, stopAt INTEGER);
CREATE TABLE accounts(run INTEGER NOT NULL, pos INTEGER NOT NULL, mask TEXT NOT NULL, PRIMARY KEY(run, pos)) WITHOUT ROWID;
CREATE TABLE items(run INTEGER NOT NULL, pos INTEGER NOT NULL, bundleId TEXT NOT NULL, name TEXT NOT NULL,
  appStoreId TEXT, version TEXT NOT NULL, status TEXT NOT NULL, reason TEXT, account TEXT, fromFile INTEGER NOT NULL,
  icon TEXT, source TEXT, size INTEGER NOT NULL, sha256 TEXT, buyMask TEXT, buyFp TEXT, useMask TEXT, useFp TEXT,
  errorCode TEXT, store INTEGER, hasStoreIn INTEGER NOT NULL, storefront TEXT, versionFrom TEXT, latestCode TEXT,
  detail TEXT, PRIMARY KEY(run, pos)) WITHOUT ROWID;
CREATE TABLE steps(run INTEGER NOT NULL, item INTEGER NOT NULL, pos INTEGER NOT NULL, step TEXT NOT NULL,
  at INTEGER NOT NULL, ok INTEGER NOT NULL, stopped INTEGER NOT NULL, PRIMARY KEY(run, item, pos)) WITHOUT ROWID;
CREATE TABLE stores(run INTEGER NOT NULL, item INTEGER NOT NULL, pos INTEGER NOT NULL, code TEXT NOT NULL,
  PRIMARY KEY(run, item, pos)) WITHOUT ROWID;
CREATE TABLE logins(run INTEGER NOT NULL, pos INTEGER NOT NULL, e TEXT NOT NULL, at INTEGER NOT NULL,
  PRIMARY KEY(run, pos)) WITHOUT ROWID;
CREATE VIRTUAL TABLE words USING fts5(text, tokenize='trigram');
)";
// Made after the rows are in, because building an index once over a full table costs less than
// updating it at each insert. The first serves ranges of days; the second serves one phone within
// a range of time, so phoneKey comes first and startedAt after it.
const char* indexes = "CREATE INDEX runs_started ON runs(startedAt); CREATE INDEX runs_phone ON runs(phoneKey, startedAt);";

// Owns one prepared statement from construction to destruction. Copying is ruled out because two
// owners would finalize the same handle. An instance has to be gone before its connection is
// closed, as sqlite3_close refuses while statements are open.
class Statement {
public:
    Statement(sqlite3* db, const std::string& sql)
    {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &m_statement, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
            std::exit(1);
        }
    }
    ~Statement() { sqlite3_finalize(m_statement); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    operator sqlite3_stmt*() const { return m_statement; }

    // Binds the values in order (1, 2, ...): texts, optional texts, whole numbers.
    template <class... T>
    Statement& bind(const T&... values)
    {
        // SQLite refuses new values on a statement that has been stepped and not reset, so this is
        // what lets one statement insert row after row. A reset keeps the old bindings, so callers
        // pass a value for each parameter.
        sqlite3_reset(m_statement);
        // Parameters count from 1, hence the increment before use. The fold over the comma
        // operator runs left to right, which ties the order of the arguments to the numbers.
        int at = 0;
        (put(++at, values), ...);
        return *this;
    }
    // For statements that return no rows: a row coming back is treated as an error, just like a
    // failed insert.
    void run()
    {
        if (sqlite3_step(m_statement) != SQLITE_DONE) {
            std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(sqlite3_db_handle(m_statement)));
            std::exit(1);
        }
    }
    bool row() { return sqlite3_step(m_statement) == SQLITE_ROW; }

    // Columns count from 0, unlike the parameters of bind, which count from 1.
    std::int64_t whole(int column) const { return sqlite3_column_int64(m_statement, column); }
    std::uint64_t u64(int column) const { return static_cast<std::uint64_t>(whole(column)); }
    bool null(int column) const { return sqlite3_column_type(m_statement, column) == SQLITE_NULL; }
    std::string text(int column) const
    {
        // The text is fetched before its length, because the call may convert the value and so
        // change the byte count. NULL comes back as a null pointer and is turned into an empty
        // string; opt_text is the one that keeps NULL apart from empty text.
        auto bytes = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
        return bytes ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(m_statement, column))) : std::string();
    }
    std::optional<std::string> opt_text(int column) const
    {
        if (null(column)) return std::nullopt;
        return text(column);
    }

private:
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the value may be a temporary that
    // is gone before the statement is next reset. An empty string is stored as empty text, not as
    // NULL.
    void put(int at, const std::string& value) { sqlite3_bind_text(m_statement, at, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT); }
    void put(int at, const char* value) { sqlite3_bind_text(m_statement, at, value, -1, SQLITE_TRANSIENT); }
    // An empty optional is stored as NULL, which opt_text turns back into an empty optional. The
    // field-for-field comparison in main relies on this round trip.
    void put(int at, const std::optional<std::string>& value)
    {
        if (value) put(at, *value);
        else sqlite3_bind_null(m_statement, at);
    }
    void put(int at, const std::optional<std::uint64_t>& value)
    {
        if (value) put(at, *value);
        else sqlite3_bind_null(m_statement, at);
    }
    void put(int at, const std::optional<bool>& value)
    {
        if (value) put(at, static_cast<std::int64_t>(*value));
        else sqlite3_bind_null(m_statement, at);
    }
    // SQLite's integers are signed, so unsigned values are cast here and cast back by u64. A value
    // of 2^63 or more would survive that but compare as negative in SQL; the times used here are
    // far below it.
    template <std::integral T>
    void put(int at, T value) { sqlite3_bind_int64(m_statement, at, static_cast<sqlite3_int64>(value)); }

    sqlite3_stmt* m_statement = nullptr;
};

// Splits an account into its mask and fingerprint columns. Both are NULL when there is no account;
// when there is one, the mask is set even if the fingerprint is missing. fetch therefore looks at
// the mask column to tell whether an account exists.
std::optional<std::string> part_of(const std::optional<records::Account>& account, bool fp)
{
    if (!account) return std::nullopt;
    return fp ? account->fp : std::optional<std::string>(account->mask);
}

// Prepares each insert once and reuses it for the whole database. The inserts name no columns, so
// the order of the arguments in write must follow the order of the columns in the schema, and a
// new column needs a change in the schema, here, in write and in fetch.
struct RunWriter {
    explicit RunWriter(sqlite3* db)
        : put_run(db, "INSERT INTO runs VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"),
          put_account(db, "INSERT INTO accounts VALUES(?,?,?)"),
          put_item(db, "INSERT INTO items VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"),
          put_step(db, "INSERT INTO steps VALUES(?,?,?,?,?,?,?)"),
          put_store(db, "INSERT INTO stores VALUES(?,?,?,?)"),
          put_login(db, "INSERT INTO logins VALUES(?,?,?,?)"),
          put_words(db, "INSERT INTO words(rowid, text) VALUES(?,?)")
    {
    }

    // Writes one run with its child rows, numbering accounts, items, steps, stores and logins from
    // 0 so that fetch can restore their order. The number n is also the row id in words, which is
    // how a text match leads back to the run.
    void write(std::int64_t n, const records::Run& run, const std::string& words)
    {
        // These stay empty when the run has no source or stop, and are then stored as NULL. fetch
        // takes a NULL sourceModel or stopCode as a sign that the whole part is absent.
        std::optional<std::string> source_model, source_label, stop_code, stop_detail, stop_phase;
        std::optional<std::uint64_t> stop_at;
        if (run.source) source_model = run.source->model, source_label = run.source->label;
        if (run.stop) stop_code = run.stop->code, stop_detail = run.stop->detail, stop_phase = run.stop->phase, stop_at = run.stop->at;
        put_run.bind(n, run.id.text(), run.startedAt, run.finishedAt, run.outcome, run.device.model, run.device.name,
                     run.device.ios, run.placeholders, static_cast<int>(run.restored), run.kind, run.stage, run.reasonCode,
                     run.reason, run.deviceLabel, source_model, source_label, run.appVersion, run.rev, run.phoneKey,
                     stop_code, stop_detail, stop_phase, stop_at)
            .run();
        for (std::size_t k = 0; k < run.accounts.size(); ++k) put_account.bind(n, k, run.accounts[k]).run();
        for (std::size_t i = 0; i < run.items.size(); ++i) {
            const auto& t = run.items[i];
            // hasStoreIn is stored apart because a missing list and an empty one both leave no
            // rows in stores; without it the two could not be told apart when read back.
            put_item.bind(n, i, t.bundleId, t.name, t.appStoreId, t.version, t.status, t.reason, t.account,
                          static_cast<int>(t.fromFile), t.icon, t.from, t.size, t.sha256, part_of(t.buy, false),
                          part_of(t.buy, true), part_of(t.use, false), part_of(t.use, true), t.errorCode, t.store,
                          static_cast<int>(t.storeIn.has_value()), t.storefront, t.versionFrom, t.latestCode, t.detail)
                .run();
            for (std::size_t k = 0; k < t.steps.size(); ++k) {
                const auto& step = t.steps[k];
                put_step.bind(n, i, k, step.step, step.at, static_cast<int>(step.ok), static_cast<int>(step.stopped)).run();
            }
            if (t.storeIn)
                for (std::size_t k = 0; k < t.storeIn->size(); ++k) put_store.bind(n, i, k, (*t.storeIn)[k]).run();
        }
        for (std::size_t k = 0; k < run.loginTrail.size(); ++k)
            put_login.bind(n, k, run.loginTrail[k].e, run.loginTrail[k].at).run();
        put_words.bind(n, words).run();
    }

    Statement put_run, put_account, put_item, put_step, put_store, put_login, put_words;
};

// Writes the same Run objects to runs.jsonl and to the database, so that both sides answer from
// equal data. When both files exist they are used as they are, without a look at their contents:
// after a change to make_run or the schema, delete them to have them made again.
void generate(Fixture& f, std::size_t count)
{
    if (std::filesystem::exists(f.db_file) && std::filesystem::exists(f.runs_file)) return;
    // Reached when at least one of the files is missing. A leftover database must go, because
    // creating its tables a second time would fail; a leftover runs.jsonl is truncated when it is
    // opened below.
    std::filesystem::remove(f.db_file);
    std::mt19937_64 random(20261213);
    std::vector<std::string> phones;
    for (int i = 0; i < 60; ++i) phones.push_back(hex(random, 64));
    std::ofstream out(f.runs_file, std::ios::binary | std::ios::trunc);
    sqlite3* db = nullptr;
    sqlite3_open(f.db_file.c_str(), &db);
    // Gives up rollback and syncing to disk for speed, which is acceptable for a database that can
    // be generated again.
    exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;");
    exec(db, schema);
    // One transaction around all the inserts; otherwise each insert would be a transaction of its
    // own, which is far slower.
    exec(db, "BEGIN;");
    {
        // The block ends the writer's life, and with it its prepared statements, well before the
        // connection is closed.
        RunWriter writer(db);
        std::uint64_t start = first_start;
        std::string phone = phones[0];
        for (std::size_t i = 0; i < count; ++i) {
            // Gaps run from 0 to just under 30 minutes, 15 on average, which makes about 96 runs a
            // day. Starts never go backwards, so the order of row numbers is also the order of
            // time.
            start += random() % 1'800'000;
            // In 7 of 10 cases the next run stays on the same phone, which gives a phone several
            // attempts in one day and so transfers made of more than one run.
            if (random() % 10 < 3) phone = phones[random() % phones.size()];
            auto run = make_run(random, start, phone);
            out << run.serialize_file() << '\n';
            writer.write(static_cast<std::int64_t>(i + 1), run, search_words(run));
        }
    }
    exec(db, "COMMIT;");
    exec(db, indexes);
    // Gathers the statistics with which SQLite's planner chooses between the indexes.
    exec(db, "ANALYZE;");
    sqlite3_close(db);
}

// ---- the SQLite side: rows fetched by index, summaries by the journal's own transfer_state ----

// The runs `where` picks (a condition on `r`, the runs table, with numbered parameters), read
// back from their rows: one range scan per table, each ordered by run and position.
template <class... T>
std::vector<records::Run> fetch(sqlite3* db, const std::string& where, const T&... values)
{
    // The condition and its values are reused for the runs and for each child table. It must
    // therefore name its columns through the alias r, and use numbered parameters that mean the
    // same in each statement.
    std::vector<records::Run> out;
    std::map<std::int64_t, std::size_t> at; // run row → place in `out`
    {
        Statement s(db, "SELECT r.n, r.id, r.startedAt, r.finishedAt, r.outcome, r.model, r.deviceName, r.ios, "
                        "r.placeholders, r.restored, r.kind, r.stage, r.reasonCode, r.reason, r.deviceLabel, "
                        "r.sourceModel, r.sourceLabel, r.appVersion, r.rev, r.phoneKey, r.stopCode, r.stopDetail, "
                        "r.stopPhase, r.stopAt FROM runs r WHERE " + where + " ORDER BY r.n");
        s.bind(values...);
        while (s.row()) {
            records::Run run;
            run.id = *Uuid::parse(s.text(1));
            run.startedAt = s.u64(2);
            run.finishedAt = s.u64(3);
            run.outcome = s.text(4);
            run.device = {s.text(5), s.text(6), s.text(7)};
            run.placeholders = static_cast<std::uint32_t>(s.whole(8));
            run.restored = s.whole(9) != 0;
            run.kind = s.opt_text(10);
            run.stage = s.opt_text(11);
            run.reasonCode = s.opt_text(12);
            run.reason = s.opt_text(13);
            run.deviceLabel = s.opt_text(14);
            if (!s.null(15)) run.source = records::DeviceRef{s.text(15), s.text(16)};
            run.appVersion = s.opt_text(17);
            run.rev = static_cast<std::uint32_t>(s.whole(18));
            run.phoneKey = s.opt_text(19);
            // stopCode decides whether there was a stop at all; the detail, phase and time may
            // each be missing on their own.
            if (!s.null(20)) {
                run.stop = records::Stop{s.text(20), s.opt_text(21), s.opt_text(22), std::nullopt};
                if (!s.null(23)) run.stop->at = s.u64(23);
            }
            // Noted before push_back, while out.size() is still the index the new run is about to
            // get.
            at[s.whole(0)] = out.size();
            out.push_back(std::move(run));
        }
    }
    // Without runs there are no child rows to find, so the remaining queries are saved. That
    // matters for sqlite_first_page, which may step over empty days.
    if (out.empty()) return out;
    // Joins a child table to runs so that the same condition picks its rows. Column 0 is the run's
    // row number, used to look up its place in out, and the requested columns start at 1. The
    // orders passed in end with the position, so appending restores the original sequence.
    const auto child = [&](const std::string& columns, const std::string& table, const std::string& order) {
        return "SELECT c.run, " + columns + " FROM runs r JOIN " + table + " c ON c.run = r.n WHERE " + where +
               " ORDER BY " + order;
    };
    {
        Statement s(db, child("c.mask", "accounts", "c.run, c.pos"));
        s.bind(values...);
        while (s.row()) out[at[s.whole(0)]].accounts.push_back(s.text(1));
    }
    {
        Statement s(db, child("c.bundleId, c.name, c.appStoreId, c.version, c.status, c.reason, c.account, c.fromFile, "
                              "c.icon, c.source, c.size, c.sha256, c.buyMask, c.buyFp, c.useMask, c.useFp, c.errorCode, "
                              "c.store, c.hasStoreIn, c.storefront, c.versionFrom, c.latestCode, c.detail",
                              "items", "c.run, c.pos"));
        s.bind(values...);
        // Items have to be read before steps and stores, whose rows find their item by its index
        // in run.items. That index equals the stored position because write counts from 0 without
        // gaps.
        while (s.row()) {
            records::Item t;
            t.bundleId = s.text(1);
            t.name = s.text(2);
            t.appStoreId = s.opt_text(3);
            t.version = s.text(4);
            t.status = s.text(5);
            t.reason = s.opt_text(6);
            t.account = s.opt_text(7);
            t.fromFile = s.whole(8) != 0;
            t.icon = s.opt_text(9);
            t.from = s.opt_text(10);
            t.size = s.u64(11);
            t.sha256 = s.opt_text(12);
            if (!s.null(13)) t.buy = records::Account{s.text(13), s.opt_text(14)};
            if (!s.null(15)) t.use = records::Account{s.text(15), s.opt_text(16)};
            t.errorCode = s.opt_text(17);
            if (!s.null(18)) t.store = s.whole(18) != 0;
            // Makes an empty list, which the stores query further down then fills. Its rows append
            // through storeIn without a check, so the list must exist by then.
            if (s.whole(19) != 0) t.storeIn.emplace();
            t.storefront = s.opt_text(20);
            t.versionFrom = s.opt_text(21);
            t.latestCode = s.opt_text(22);
            t.detail = s.opt_text(23);
            out[at[s.whole(0)]].items.push_back(std::move(t));
        }
    }
    {
        Statement s(db, child("c.item, c.step, c.at, c.ok, c.stopped", "steps", "c.run, c.item, c.pos"));
        s.bind(values...);
        while (s.row())
            out[at[s.whole(0)]].items[static_cast<std::size_t>(s.whole(1))].steps.push_back(
                {s.text(2), s.u64(3), s.whole(4) != 0, s.whole(5) != 0});
    }
    {
        Statement s(db, child("c.item, c.code", "stores", "c.run, c.item, c.pos"));
        s.bind(values...);
        while (s.row()) out[at[s.whole(0)]].items[static_cast<std::size_t>(s.whole(1))].storeIn->push_back(s.text(2));
    }
    {
        Statement s(db, child("c.e, c.at", "logins", "c.run, c.pos"));
        s.bind(values...);
        while (s.row()) out[at[s.whole(0)]].loginTrail.push_back({s.text(1), s.u64(2)});
    }
    return out;
}

// Turns the attempts in progress into runs as of the present moment, anew at each call, so this
// work counts in the SQLite timings that call it.
std::vector<records::Run> running_runs()
{
    std::vector<records::Run> out;
    for (const auto& live : fixture->live) out.push_back(history::run_of_live(live, history::now_ms()));
    return out;
}

// Number of the local day since 1970. The start 1,704,067,200,000 (midnight UTC on 2024-01-01)
// gives 19723, while a start at 22:00 UTC that day is already 01:00 local time on the next and
// gives 19724.
std::int64_t local_day(std::uint64_t started) { return static_cast<std::int64_t>((started + 180 * 60'000) / day_ms); }

// Returns the keys of the transfers that pass `keep`, in the order given. The limit is checked
// before a transfer is summarised, so a full page costs no further transfer_state calls; SIZE_MAX
// means no limit.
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
    // The index on startedAt lets SQLite answer this from its last entry instead of scanning the
    // table.
    sqlite3_prepare_v2(db, "SELECT max(startedAt) FROM runs", -1, &newest, nullptr);
    sqlite3_step(newest);
    std::uint64_t last = static_cast<std::uint64_t>(sqlite3_column_int64(newest, 0));
    sqlite3_finalize(newest);
    // An attempt in progress can be later than any stored run, and the walk back through the days
    // has to begin at the latest of them.
    for (const auto& run : running) last = std::max(last, run.startedAt);
    std::int64_t day = local_day(last);
    std::vector<history::Transfer> transfers;
    while (true) {
        // Local midnight in UTC milliseconds, the reverse of local_day: day 19724 gives
        // 1,704,142,800,000, which is 21:00 UTC on 2024-01-01.
        std::uint64_t from = static_cast<std::uint64_t>(day) * day_ms - 180 * 60'000;
        auto more = fetch(db, "r.startedAt >= ?1 AND r.startedAt < ?2", from, from + day_ms);
        runs.insert(runs.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        // Grouped again from all runs read so far. Days are fetched whole, so a phone's runs of
        // one day are all present and no transfer is cut in half.
        transfers = history::collect_transfers(runs, running, tz);
        // The second test ends the walk when there are fewer than 20 transfers in total. The
        // earliest local day begins three hours before first_start, so that day has been fetched
        // by the time the test holds.
        if (transfers.size() >= 20 || from < first_start) break;
        --day;
    }
    return page_keys(transfers, 20, [](const history::Summary&) { return true; });
}

// Returns the transfers, as "day|phone", that have at least one run holding the word. Working with
// transfers and not runs lets a two-word search succeed when one attempt holds the first word and
// another attempt of the same phone and day holds the second.
std::set<std::string> transfer_keys_matching(sqlite3* db, const std::string& word)
{
    std::set<std::string> keys;
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "SELECT startedAt, phoneKey FROM runs WHERE n IN (SELECT rowid FROM words WHERE words MATCH ?)",
                       -1, &s, nullptr);
    // The double quotes make FTS5 take the word as one string and not as query syntax. A trigram
    // index needs at least three characters to match; both words used here are longer.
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
        // A day key has the form 2025-06-01 and holds no bar, so the first bar is the separator.
        auto bar = key.find('|');
        std::string day = key.substr(0, bar);
        std::string phone = key.substr(bar + 1);
        int y = 0, m = 0, d = 0;
        std::sscanf(day.c_str(), "%d-%d-%d", &y, &m, &d);
        // The day's first millisecond: days from the civil date, then back by the offset.
        auto days = std::chrono::sys_days(std::chrono::year(y) / m / d).time_since_epoch().count();
        std::uint64_t from = static_cast<std::uint64_t>(days) * day_ms - 180 * 60'000;
        // All of the phone's runs of that day are fetched, not just those that matched, because
        // the summary has to be made from the whole transfer.
        auto more = fetch(db, "r.phoneKey = ?1 AND r.startedAt >= ?2 AND r.startedAt < ?3", phone, from, from + day_ms);
        runs.insert(runs.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    }
    auto transfers = history::collect_transfers(runs, {}, tz);
    records::TransferQuery query;
    query.q = a + " " + b;
    // Decides by the summary, as the index only proposed candidates. No limit is given, because
    // the total must count the matches beyond the first 20 before the list is cut to a page.
    auto keys = page_keys(transfers, SIZE_MAX, [&](const history::Summary& s) { return history::matches_transfer_query(query, s); });
    total = keys.size();
    if (keys.size() > 20) keys.resize(20);
    return keys;
}

// Counts, for each day of the month, its transfers and those among them with a problem. For
// 2025-06 the day numbers run from 20240 up to but not including 20270, and the range starts at
// 21:00 UTC on 31 May, which is local midnight.
history::Calendar sqlite_calendar(sqlite3* db, const std::string& month)
{
    int y = 0, m = 0;
    std::sscanf(month.c_str(), "%d-%d", &y, &m);
    auto first = std::chrono::sys_days(std::chrono::year(y) / m / 1).time_since_epoch().count();
    // Adding a calendar month rolls December over into January of the next year, which adding 1 to
    // m would not do.
    auto next = std::chrono::sys_days((std::chrono::year(y) / m / 1) + std::chrono::months(1)).time_since_epoch().count();
    auto runs = fetch(db, "r.startedAt >= ?1 AND r.startedAt < ?2", static_cast<std::uint64_t>(first) * day_ms - 180 * 60'000,
                      static_cast<std::uint64_t>(next) * day_ms - 180 * 60'000);
    history::Calendar out;
    history::Numbers none;
    for (const auto& transfer : history::collect_transfers(runs, running_runs(), tz)) {
        // The query limits the stored runs to the month, but the running attempts are passed in
        // whole, so those of other months are dropped here.
        if (!transfer.day.starts_with(month)) continue;
        // Creates the day's entry on first use, so days without a transfer do not appear in the
        // result.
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

// These two point at main's loaded control and open connection. main sets them just before the
// registered benchmarks run, and both must outlive those benchmarks.
history::HistoryControl* warm = nullptr;
sqlite3* warm_db = nullptr;
// At about 96 generated runs a day, June 2025 begins after some 49,600 runs and ends near 52,500.
// The default of 100,000 covers it; a much smaller JOURNAL_BENCH_RUNS leaves the calendar
// comparison with an empty month.
const std::string month = "2025-06";
const std::string word_a = "сбербанк";
const std::string word_b = "такси";

// The limit of 20 also stands as a literal in sqlite_first_page and sqlite_search. All have to
// change together, or the pages differ and main reports that the answers are not alike.
records::TransferQuery first_page_query()
{
    records::TransferQuery q;
    q.limit = 20;
    q.tzOffset = tz;
    return q;
}

// Call it on a new control before its first query. Otherwise the journal's first page lacks the
// running attempts that running_runs adds on the SQLite side.
void add_live(history::HistoryControl& control)
{
    for (const auto& live : fixture->live) {
        history::LiveAttempt attempt;
        attempt.live = live;
        control.live_map.lock()->emplace(live.id, attempt);
    }
}

// Runs against the already loaded control, so it times a warm answer; DoNotOptimize keeps the
// unused result from being optimised away.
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

// The order of the steps matters: the files are made and read into the page cache, the journal's
// cold load is timed before SQLite is opened, and the answers are compared before the warm
// timings. A difference between the two sides ends the program with 1, because times of unlike
// answers cannot be compared.
int main(int argc, char** argv)
{
    std::size_t count = std::getenv("JOURNAL_BENCH_RUNS") ? std::strtoull(std::getenv("JOURNAL_BENCH_RUNS"), nullptr, 10) : 100'000;
    Fixture f;
    f.dir = std::getenv("JOURNAL_BENCH_DIR") ? std::filesystem::path(std::getenv("JOURNAL_BENCH_DIR"))
                                            : std::filesystem::temp_directory_path() / ("journal_bench_" + std::to_string(count));
    // Set before history_dir is called, so that a data folder found through these variables lies
    // inside the bench folder and not among the user's own data.
    setenv("HOME", (f.dir / "home").c_str(), 1);
    setenv("XDG_DATA_HOME", (f.dir / "home" / "data").c_str(), 1);
    fixture = &f;
    auto history_folder = history::history_dir(f.app);
    if (!history_folder) return 1;
    // The generated runs go to the place where the journal looks for its file, so the journal
    // reads them as it would its own.
    f.runs_file = (*history_folder / "runs.jsonl").string();
    f.db_file = (f.dir / "runs-columns.sqlite").string();
    auto made = Clock::now();
    generate(f, count);
    // A generator of its own, so that the running attempts come out the same whether generate has
    // just drawn from its generator or found its files in place.
    std::mt19937_64 random(7);
    for (int i = 0; i < 3; ++i) {
        records::Live live;
        live.id = uuid_of(random);
        // Places the attempts near the end of the generated runs, using their mean gap of 900,000
        // ms: 100,000 runs span about 1,042 days. The three start one minute apart.
        live.startedAt = first_start + count * 900'000 + static_cast<std::uint64_t>(i) * 60'000;
        live.target = {"iPhone15,2", "Новый"};
        live.udidHash = hex(random, 64);
        auto run = make_run(random, live.startedAt, live.udidHash);
        // Only the items of the generated run are used; their status is then changed to that of an
        // app still downloading.
        live.items = run.items;
        for (auto& item : live.items) item.status = "downloading";
        f.live.push_back(live);
    }
    auto file_size = std::filesystem::file_size(f.runs_file);
    std::printf("runs: %zu, runs.jsonl: %.1f MB (%.0f bytes a line), prepared in %.1f s\n", count, file_size / 1e6,
                static_cast<double>(file_size) / static_cast<double>(count), seconds_since(made));

    unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    validate_file(f.runs_file, cores, simdjson_accepts); // warm the page cache
    // The reference is the fastest plain validation of the file on all cores.
    double nlohmann_all = validate_file(f.runs_file, cores, nlohmann_accepts);
    double simdjson_all = validate_file(f.runs_file, cores, simdjson_accepts);
    double simdjson_one = validate_file(f.runs_file, 1, simdjson_accepts);
    // Taking the faster of the two validators makes the ratio printed for the load the stricter
    // one.
    double validate_all = std::min(nlohmann_all, simdjson_all);

    // Cold load: a fresh HistoryControl answering its first page, peak memory measured from here.
    {
        // Writing 5 here makes Linux reset the peak resident size to the present one. Without it,
        // the validation's buffers and the generator's memory could hide the growth caused by the
        // load.
        std::ofstream("/proc/self/clear_refs") << "5";
    }
    long rss_before = status_kb("VmRSS:");
    history::HistoryControl cold;
    add_live(cold);
    auto start = Clock::now();
    auto first = history::history_transfers(f.app, cold, first_page_query());
    double load = seconds_since(start);
    // Read before SQLite is opened, so its memory does not count towards the journal's peak.
    long peak = status_kb("VmHWM:");
    if (!first) return 1;

    // Opening the connection is part of the time, as the counterpart of the journal starting with
    // nothing loaded.
    start = Clock::now();
    sqlite3* db = nullptr;
    sqlite3_open_v2(f.db_file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    auto sqlite_keys = sqlite_first_page(db);
    double sqlite_load = seconds_since(start);

    std::printf("plain JSON validation on %u cores: simdjson %.3f s, nlohmann %.3f s; simdjson on one core %.3f s\n", cores,
                simdjson_all, nlohmann_all, simdjson_one);
    std::printf("load (first page, cold): %.3f s (%.2fx the fastest all-core validation)\n", load, load / validate_all);
    long held_after = status_kb("VmRSS:");
    std::printf("peak memory growth while loading: %.1f MB (%.2fx the file); held after the load: %.1f MB; peak RSS %.1f MB\n",
                (peak - rss_before) / 1024.0, (peak - rss_before) * 1024.0 / static_cast<double>(file_size),
                (held_after - rss_before) / 1024.0, peak / 1024.0);

    // Paired runs, alternating: the all-core simdjson validation, then a cold load on a fresh
    // HistoryControl; the ratio of each pair (JOURNAL_BENCH_PAIRS, default 5).
    {
        const int pairs = std::getenv("JOURNAL_BENCH_PAIRS") ? std::atoi(std::getenv("JOURNAL_BENCH_PAIRS")) : 5;
        std::vector<double> ratios;
        for (int i = 0; i < pairs; ++i) {
            // The two halves of a pair run back to back, so a change in the load of a shared
            // machine tends to touch both and their ratio moves less than either time.
            double reference = validate_file(f.runs_file, cores, simdjson_accepts);
            double cold_load = 0;
            {
                // Declared inside the block, so each pair loads from nothing and its memory is
                // freed before the next validation begins.
                history::HistoryControl fresh;
                add_live(fresh);
                auto began = Clock::now();
                auto page = history::history_transfers(f.app, fresh, first_page_query());
                cold_load = seconds_since(began);
                if (!page) return 1;
            }
            ratios.push_back(cold_load / reference);
            std::printf("pair %d: validation %.3f s, load %.3f s, %.2fx (load average %s)\n", i + 1, reference, cold_load,
                        ratios.back(), load_average().c_str());
        }
        // Guards the first, last and middle elements when the number of pairs is set to 0. With 5
        // pairs the median is the third ratio; with an even number it is the upper of the middle
        // two.
        if (!ratios.empty()) {
            std::sort(ratios.begin(), ratios.end());
            std::printf("load over the all-core simdjson validation, %d pairs: min %.2f / median %.2f / max %.2f\n", pairs,
                        ratios.front(), ratios[ratios.size() / 2], ratios.back());
        }
    }
    // The cold load alone, for profiling it and for repeating the pairs without the queries' minutes.
    if (std::getenv("JOURNAL_BENCH_LOAD_ONLY")) return 0;

    // Both answer alike.
    bool alike = keys_of(*first) == sqlite_keys;
    auto search = first_page_query();
    search.q = word_a + " " + word_b;
    start = Clock::now();
    // Timed apart, because this first search pays for work that the warm medians further down no
    // longer show.
    auto ours = history::history_transfers(f.app, cold, search);
    std::printf("first search after the load (reads every run whole): %.3f s\n", seconds_since(start));
    std::size_t sqlite_total = 0;
    auto theirs = sqlite_search(db, word_a, word_b, sqlite_total);
    // Compares the keys in their order and also the totals, so a difference beyond the first page
    // is noticed too. `ours` is tested before it is dereferenced.
    alike = alike && ours && keys_of(*ours) == theirs && ours->total == sqlite_total;
    auto calendar = history::history_calendar(f.app, cold, month, tz);
    alike = alike && calendar && *calendar == sqlite_calendar(db, month);
    std::printf("answers alike: %s (search total %llu, calendar days %zu)\n", alike ? "yes" : "NO",
                static_cast<unsigned long long>(ours ? ours->total : 0), calendar ? calendar->size() : 0);
    // The rows read back are the runs the journal holds, field for field.
    {
        // Covers the first 90 days from first_start in UTC, about 8,600 runs at the mean rate. The
        // loop over the journal's runs below must use the same bounds.
        auto month_runs = fetch(db, "r.startedAt >= ?1 AND r.startedAt < ?2", first_start, first_start + 90 * day_ms);
        std::vector<records::Run> held;
        // Reads the cache that the earlier queries on `cold` have filled, so this cannot move
        // ahead of the first load.
        for (const auto& run : (*cold.run_cache.lock())->runs)
            if (run.startedAt >= first_start && run.startedAt < first_start + 90 * day_ms) held.push_back(run);
        const auto by_id = [](const records::Run& a, const records::Run& b) { return a.id < b.id; };
        // Both lists are sorted by id because the comparison is element by element and the two
        // sides need not hold runs in the same order.
        std::sort(month_runs.begin(), month_runs.end(), by_id);
        std::sort(held.begin(), held.end(), by_id);
        // Two empty lists would be equal, so the first test keeps a check that compared nothing
        // from passing.
        bool same = !held.empty() && month_runs == held;
        std::printf("runs read back from SQLite's rows equal the journal's: %s (%zu runs)\n", same ? "yes" : "NO", held.size());
        alike = alike && same;
    }
    if (!alike) return 1;

    // Cold (a fresh HistoryControl or connection; the files in the page cache) beside warm
    // (medians of repeated answers on the loaded journal and the open connection).
    {
        // The middle of 15 sorted times, index 7, so a few slow outliers do not move the figure as
        // they would a mean.
        const auto median_ms = [](auto&& work) {
            std::vector<double> times;
            for (int i = 0; i < 15; ++i) {
                auto began = Clock::now();
                benchmark::DoNotOptimize(work());
                times.push_back(seconds_since(began) * 1e3);
            }
            std::sort(times.begin(), times.end());
            return times[times.size() / 2];
        };
        auto search_query = first_page_query();
        search_query.q = word_a + " " + word_b;
        std::size_t total = 0;
        std::printf("\n%-34s %14s %14s\n", "", "journal", "SQLite");
        std::printf("%-34s %12.1f ms %12.1f ms\n", "first page, cold (load / open)", load * 1e3, sqlite_load * 1e3);
        std::printf("%-34s %12.2f ms %12.2f ms\n", "first page, warm",
                    median_ms([&] { return history::history_transfers(f.app, cold, first_page_query()); }),
                    median_ms([&] { return sqlite_first_page(db); }));
        std::printf("%-34s %12.2f ms %12.2f ms\n", "two-word search, warm",
                    median_ms([&] { return history::history_transfers(f.app, cold, search_query); }),
                    median_ms([&] { return sqlite_search(db, word_a, word_b, total); }));
        std::printf("%-34s %12.2f ms %12.2f ms\n\n", "calendar month, warm",
                    median_ms([&] { return history::history_calendar(f.app, cold, month, tz); }),
                    median_ms([&] { return sqlite_calendar(db, month); }));
    }

    // Where the load goes: reading the file into runs, then indexing them for the first page.
    {
        double read = 0;
        {
            // Reads the file into runs without a control, and the block frees them before the
            // index is timed.
            auto read_start = Clock::now();
            auto runs = history::read_runs(f.runs_file);
            read = seconds_since(read_start);
        }
        (*cold.run_cache.lock())->index.reset();
        // The index has just been dropped while the runs stay in the cache, so the next call shows
        // the cost of indexing and answering without that of reading the file.
        auto index_start = Clock::now();
        auto again = history::history_transfers(f.app, cold, first_page_query());
        double index = seconds_since(index_start);
        std::printf("of the load: read_runs %.2f s, index + first page %.3f s (%llu transfers)\n", read, index,
                    static_cast<unsigned long long>(again ? again->total : 0));
    }

    // Must come before RunSpecifiedBenchmarks, since the benchmark functions dereference both
    // pointers.
    warm = &cold;
    warm_db = db;
    // Registered here and not through the library's static macros, because the benchmarks depend
    // on the data and the loaded control that main has prepared by now.
    benchmark::RegisterBenchmark("journal/first_page", BM_journal_first_page)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("sqlite/first_page", BM_sqlite_first_page)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("journal/two_word_search", BM_journal_search)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("sqlite/two_word_search", BM_sqlite_search)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("journal/calendar_month", BM_journal_calendar)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("sqlite/calendar_month", BM_sqlite_calendar)->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    // Closed last: warm_db is this same connection, and the benchmarks above use it.
    sqlite3_close(db);
    return 0;
}
