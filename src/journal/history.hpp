#pragma once
// The transfer journal: finished runs appended to History/runs.jsonl, attempts still under way
// kept in memory and mirrored in History/live/<id>.json, and the transfer numbers of numbers.json.
//
// Locks: `live_map`, `run_cache` and `number_cache` each guard their own value and are never held
// two at once; file work on a value is done under its lock, so this process's writes of one file
// never interleave. `pass_lock` is taken only by the synchronisation pass. Safe from any thread.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/app_handle.hpp"
#include "common/command_error.hpp"
#include "common/signal.hpp"
#include "common/uuid.hpp"
#include "platform/lock.hpp"
#include "journal/run_list.hpp"
#include "records/journal.hpp"
#include "records/journal_inputs.hpp"
#include "service/service_client.hpp"

namespace quindal::history {

// A value reachable only through a guard that holds its mutex.
template <class T>
class Locked {
public:
    class Guard {
    public:
        explicit Guard(Locked& owner) : m_lock(owner.m_mutex), m_value(&owner.m_value) {}
        T& operator*() const { return *m_value; }
        T* operator->() const { return m_value; }

    private:
        std::unique_lock<std::mutex> m_lock;
        T* m_value;
    };

    Guard lock() { return Guard(*this); }

private:
    std::mutex m_mutex;
    T m_value{};
};

// An attempt under way. `udid` and `deviceName` stay in memory (detail texts are cleaned of them);
// `app` is the handle that began it, so changes from the download and install flows can write its
// file without one of their own.
struct LiveAttempt {
    records::Live live;
    std::string udid;
    std::optional<std::string> deviceName;
    AppHandle* app = nullptr;
};

// The runs grouped into transfers for the queries (history_query.cpp).
struct TransferIndex;

// The finished runs in memory: newest `finishedAt` first, equal times by larger id first. A run
// read from the file is held whole only from the first time it is asked for.
struct RunsCache {
    RunList runs;
    IdSet ids;
    // Lines skipped when the cache was loaded; later appends leave it alone.
    std::uint64_t unreadable = 0;
    // Built by the first query over `runs` as they are; every change to `runs` must drop it, as
    // cache_insert_run does.
    std::shared_ptr<const TransferIndex> index;
};

using Numbers = std::map<Uuid, std::uint64_t>;

struct HistoryControl {
    Notify wake;
    std::mutex pass_lock;
    Locked<std::map<Uuid, LiveAttempt>> live_map;
    Locked<std::optional<RunsCache>> run_cache;
    Locked<std::optional<Numbers>> number_cache;
    std::atomic<bool> recovery_done{false};
    // The page's process died while a transfer it drove was under way: set before the page is
    // loaded again, taken by the page that comes back ("page_run_stopped"), so it is told once.
    std::atomic<bool> page_run_stopped{false};
    // History/journal.lock, held from the first recovery for the life of the process: a second
    // copy of the program neither closes this one's attempts nor rewrites its state files.
    Locked<std::optional<platform::FileLock>> journal_lock;
    // "numbers.json" is behind the table after a failed write; the next merge writes it again.
    // Read and set only under `number_cache`.
    bool numbers_unsaved = false;
    // The synchronisation task, last: asked to stop and joined before the rest of the state goes.
    std::jthread sync_task;
};

using Outcome = std::expected<void, CommandError>;
using PathOutcome = std::expected<std::filesystem::path, CommandError>;

// The journal folder and its files; each call creates the folder when it is missing.
PathOutcome history_dir(AppHandle& app);
PathOutcome live_dir(AppHandle& app);
PathOutcome runs_path(AppHandle& app);
PathOutcome numbers_path(AppHandle& app);

// Every readable run of "runs.jsonl": a missing file is an empty journal; a line that does not
// parse or fails validate_run is counted as unreadable; of several lines with one id the first
// counts. Every line is read and checked in full, but a run is kept whole only once it is asked
// for. The callers that keep the result hold `run_cache`. A file above `part_bytes` is read in
// parts on several cores.
std::expected<RunsCache, CommandError> read_runs(const std::filesystem::path& path, std::size_t part_bytes = 8 << 20);
// Appends the runs as lines with one write and flushes them; an unfinished last line is closed
// first, so it stays one unreadable line and the new runs start on lines of their own.
Outcome append_runs(const std::filesystem::path& path, const std::vector<records::Run>& runs);
// Adds the run in its place in the order, unless its id is there already.
void cache_insert_run(RunsCache& cache, records::Run run);
// Records the run once: an id already in the journal succeeds and writes nothing.
Outcome append_run(AppHandle& app, HistoryControl& control, records::Run run);
// The transfer numbers, read once; a missing or bad "numbers.json" is an empty map.
Numbers load_numbers(AppHandle& app, HistoryControl& control);

// True when `a` comes before `b` in the journal's order.
bool run_order(const records::Run& a, const records::Run& b);

// The file form of a live attempt, written through "<id>.json.tmp" and a rename. Failures are not
// reported: the previous file stays and the next write tries again.
void write_live(AppHandle& app, const records::Live& live);
// Deletes the attempt's live file; every failure is ignored.
void remove_live(AppHandle& app, const Uuid& id);

// Unix milliseconds now; 0 before 1970.
std::uint64_t now_ms();

// ---- live attempts ---------------------------------------------------------------------------

// Opens an attempt: kept in `live_map` and written to its live file. Fails when the target's model
// is refused or no app of the input is acceptable. `service` gives the accounts' fingerprints.
Outcome history_attempt_begin(AppHandle& app, HistoryControl& control, service::ServiceClient& service,
                              const records::BeginInput& input);
// Applies one change to an attempt and one of its apps; an unknown attempt is left alone.
void history_attempt_progress(HistoryControl& control, service::ServiceClient& service, const Uuid& id,
                              const std::optional<std::string>& bundle_id, const records::Progress& change);

// The attempt's phase: "installing", "downloading" or "before_download".
std::string attempt_stage(const std::vector<records::Item>& items);
// Only the known sign-in events; more than 60 keep the first 10 and the last 50.
std::vector<records::LoginEvent> login_trail_filter(const std::vector<records::LoginEvent>& trail);
std::vector<records::LoginEvent> trim_login_trail(const std::vector<records::LoginEvent>& trail);
// Records a step, replacing an earlier one of the same name; at most 8 steps.
void apply_step(records::Item& item, std::string_view name, bool ok, std::uint64_t at);
std::optional<records::Account> make_accounts(service::ServiceClient& service,
                                              const std::optional<records::AccountInput>& input);
std::optional<records::DeviceRef> device_ref_from_input(const records::BeginDevice& device);
std::optional<std::vector<std::string>> filter_store_countries(const std::optional<std::vector<std::string>>& list);
std::optional<std::string> clean_item_detail(std::string_view text, std::optional<std::string_view> udid,
                                             std::optional<std::string_view> device_name);
// SHA-256 of the Unicode lower-cased text, 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view text);

// ---- recording and recovery ------------------------------------------------------------------

// The run the page reports, cleaned and checked (items admitted, texts scrubbed, icons kept among
// the catalog icons and recorded by their stamps).
std::expected<records::Run, CommandError> rebuild_run(AppHandle& app, const records::RunInput& input,
                                                      const std::map<std::string, std::string>& icons);
// Completes a run from its attempt: packages, accounts, steps and the stop, failed steps for apps
// still downloading or installing, and the run-level values.
records::Run build_run(records::Run run, const records::Live& live);
// Records a finished run and closes its attempt.
Outcome history_record(AppHandle& app, HistoryControl& control, const records::RunInput& input,
                       const std::map<std::string, std::string>& icons);

// True when this process holds the journal's lock (taken on the first call that can).
bool hold_journal_lock(AppHandle& app, HistoryControl& control);
// Turns every attempt a previous run of the program left open into a stopped run, once per process.
// `before_closing` is called with each attempt's id just before it is looked up as running here.
Outcome close_stale_attempts(AppHandle& app, HistoryControl& control,
                             const std::function<void(const Uuid&)>& before_closing = {});
// Turns every attempt under way in this process into a stopped run with the stop "crashed": the
// page that drove them is gone, and the flows they were waiting for have been told to stop.
Outcome close_running_attempts(AppHandle& app, HistoryControl& control);
Outcome append_closed_attempt(AppHandle& app, HistoryControl& control, records::Run run);

// What an app that was installing when its attempt was closed is told.
inline constexpr std::string_view closed_during_install =
    "Программу закрыли во время установки. Проверьте iPhone перед повтором.";
inline constexpr std::string_view window_reloaded_during_install =
    "Окно программы перезапустилось во время установки. Проверьте iPhone перед повтором.";
records::Item close_live_item(records::Item item, std::string_view unconfirmed_reason = closed_during_install);

// Marks the app a download or installation starts on: in every live attempt, the first item of
// this bundle id that is still "pending", "downloading" or "installing" takes `status`.
void record_item_status(HistoryControl& control, std::string_view bundle_id, std::string_view status);

} // namespace quindal::history
