#pragma once
// The journal's synchronisation with the service: one background task runs passes that close the
// attempts an earlier run of the program left open, send the journal's new runs and its changed
// live attempts, and once per service and computer restore the service's lists into the journal.
//
// A pass holds the journal's `pass_lock` from start to end and its other locks only for short
// in-memory work, never while a request is in flight. Its requests carry the task's stop token,
// so stopping the task never waits out a deadline. The pass shows nothing and emits nothing; a
// failure only lengthens the wait before the next one.
//
// Progress is saved in History/sync.json (temporary, flush, rename) only after the service has
// accepted a batch, so a crash between the send and the save repeats that batch and never skips
// one; the service de-duplicates by run id.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/app_handle.hpp"
#include "common/clock.hpp"
#include "common/command_error.hpp"
#include "common/json.hpp"
#include "common/uuid.hpp"
#include "journal/history.hpp"
#include "records/journal.hpp"
#include "service/service_client.hpp"

namespace quindal::sync {

// ---- the service as the pass sees it -----------------------------------------------------------

class SyncService {
public:
    virtual ~SyncService() = default;
    // The UUID the service knows this computer by; none when there is none yet (no service).
    virtual std::expected<std::optional<Uuid>, std::string> computer() = 0;
    // The service's base address, exactly as the client uses it.
    virtual std::string origin() = 0;
    // POSTs the body (keys in byte order) and answers the parsed answer, or the error's text.
    // Non-2xx, non-JSON and over-limit answers are errors; the limit holds while reading.
    virtual std::expected<json::Value, std::string> call(std::string_view path, const nlohmann::json& body,
                                                         std::uint64_t limit, std::chrono::milliseconds timeout,
                                                         std::stop_token stop) = 0;
};

// The program's service client; "none yet" while it has no service address.
std::unique_ptr<SyncService> client_service(service::ServiceClient& client);

struct SyncOptions {
    std::chrono::milliseconds upload_timeout{20'000};
    std::chrono::milliseconds list_timeout{60'000};
    // Unix milliseconds of the system clock (0 before 1970); tests set it back and forth.
    std::function<std::uint64_t()> wall_ms;
};

using PassResult = std::expected<void, std::string>;

// One pass. `stop` ends a request in flight at once (the pass then fails).
PassResult sync_history(AppHandle& app, history::HistoryControl& control, SyncService& service,
                        const SyncOptions& options = {}, std::stop_token stop = {});

// The task's schedule: a pass at once; then 20 s after a good pass or at once after a wake-up
// plus 10 s of settling; after a failed pass 40, 80 ... 600 s with wake-ups left pending.
// `pass` answers whether the pass was good. Ends only when `stop` is requested.
inline constexpr std::chrono::seconds FIRST_DELAY{20};
inline constexpr std::chrono::seconds LONGEST_DELAY{600};
inline constexpr std::chrono::seconds SETTLE{10};
void history_sync_task(ScheduleClock& clock, Notify& wake, const std::function<bool(std::stop_token)>& pass,
                       std::stop_token stop);

// Runs a task elsewhere than on the calling thread; false when it cannot (the task then never runs).
using RunElsewhere = std::function<bool(std::function<void()>)>;

// Starts the task on a thread of its own, which `control` owns from then on (stopped and joined
// when it goes). With no service address there is nothing to synchronise with: no task starts and
// nothing is ever sent; only the attempts an earlier run left open are closed, as the task's first
// pass would, handed to `run_elsewhere`. `app` and `client` must outlive `control`.
void start_history_sync(AppHandle& app, history::HistoryControl& control, service::ServiceClient& client,
                        const RunElsewhere& run_elsewhere);

// ---- sync.json and numbers.json ----------------------------------------------------------------

// History/sync.json, or the error of the journal folder.
history::PathOutcome sync_path(AppHandle& app);

// Missing, unparsable or refused content is the empty state. A file that exists and cannot be
// read is moved aside to "sync.json.unreadable" (noted on standard error) and answered as an
// error, so this pass keeps the other services' entries and the next one starts afresh.
std::expected<records::SyncState, std::string> read_sync_state(const std::filesystem::path& path);
// Compact, through "sync.json.tmp", flushed and renamed; the journal error of a failed write.
history::Outcome write_sync_state(const std::filesystem::path& path, const records::SyncState& state);
// The entry of (origin, computer), appended when there is none (the first of equal pairs counts).
records::SyncEntry& sync_entry(records::SyncState& state, std::string_view origin, const Uuid& computer);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string head_of(std::string_view first_bytes);

// The transfer numbers of an upload's answer merged into the journal's table; "numbers.json" is
// rewritten whenever the table changed or an earlier write failed. Never fails.
void merge_numbers(AppHandle& app, history::HistoryControl& control, const json::Value& answer);

// ---- run upload ---------------------------------------------------------------------------------

struct Batch {
    std::vector<records::Run> runs;
    std::uint64_t next = 0;
};
inline constexpr std::size_t BATCH_RUNS = 20;
inline constexpr std::size_t BATCH_BYTES = 400'000;
inline constexpr std::size_t HEAD_BYTES = 4096;

// The next batch of `content` from `from`: lines that do not parse, fail validation or were
// restored are consumed without being taken; an unterminated last line is never consumed.
Batch read_unsent_runs(std::string_view content, std::uint64_t from, std::size_t max_runs = BATCH_RUNS,
                       std::size_t max_bytes = BATCH_BYTES);

// The same batch read from the file: its first bytes for the head, then only from the offset,
// the file's length taken once. An unreadable file is an empty one.
struct FileBatch {
    Batch batch;
    std::uint64_t length = 0;
    std::string head_bytes; // the first min(length, 4096) bytes
};
FileBatch read_file_batch(const std::filesystem::path& runs, const records::SyncEntry& entry);

// Where an entry's upload resumes against the file's current length and first bytes.
std::uint64_t resume_offset(const records::SyncEntry& entry, std::uint64_t length, std::string_view head_bytes);

// ---- restore ------------------------------------------------------------------------------------

// Appends the runs the journal lacks, in order; an id met earlier in `runs` or already in the
// journal is dropped. Holds `run_cache` from the load to the last insert.
history::Outcome restore_runs(AppHandle& app, history::HistoryControl& control, std::vector<records::Run> runs);

inline constexpr std::size_t LIST_PAGES = 250;
inline constexpr std::uint64_t LIST_ANSWER_LIMIT = 4'000'000;
inline constexpr std::uint64_t UPLOAD_ANSWER_LIMIT = 64'000;

// ---- messages -----------------------------------------------------------------------------------

nlohmann::json run_payload(const records::Run& run);
nlohmann::json run_item_payload(const records::Item& item);
nlohmann::json attempt_payload(const records::Run& run);
nlohmann::json live_attempt_payload(const records::Live& live);
nlohmann::json item_detail_payload(const records::Item& item);
nlohmann::json device_ref_json(std::string_view model, std::string_view label);
std::string mask_email_words(std::string_view text);
nlohmann::json keep_known_steps(const std::vector<records::Step>& steps);
// 2 to 48 of a–z, 0–9 and "_", the first a letter.
bool is_code_word(std::string_view text);

std::optional<records::Run> restore_run(const json::Value& entry);
std::optional<records::Run> restore_attempt(const json::Value& entry);
std::optional<records::Item> restore_run_item(const json::Value& item);
std::optional<records::Item> restore_item(const json::Value& item);

} // namespace quindal::sync
