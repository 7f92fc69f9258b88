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
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/app_handle.hpp"
#include "common/command_error.hpp"
#include "common/signal.hpp"
#include "common/uuid.hpp"
#include "platform/lock.hpp"
#include "records/journal.hpp"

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

// The finished runs in memory: newest `finishedAt` first, equal times by larger id first.
struct RunsCache {
    std::vector<records::Run> runs;
    std::set<Uuid> ids;
    // Lines skipped when the cache was loaded; later appends leave it alone.
    std::uint64_t unreadable = 0;
};

using Numbers = std::map<Uuid, std::uint64_t>;

struct HistoryControl {
    Notify wake;
    std::mutex pass_lock;
    Locked<std::map<Uuid, LiveAttempt>> live_map;
    Locked<std::optional<RunsCache>> run_cache;
    Locked<std::optional<Numbers>> number_cache;
    std::atomic<bool> recovery_done{false};
    // History/journal.lock, held from the first recovery for the life of the process: a second
    // copy of the program neither closes this one's attempts nor rewrites its state files.
    Locked<std::optional<platform::FileLock>> journal_lock;
};

using Outcome = std::expected<void, CommandError>;
using PathOutcome = std::expected<std::filesystem::path, CommandError>;

// The journal folder and its files; each call creates the folder when it is missing.
PathOutcome history_dir(AppHandle& app);
PathOutcome live_dir(AppHandle& app);
PathOutcome runs_path(AppHandle& app);
PathOutcome numbers_path(AppHandle& app);

// The file form of a live attempt, written through "<id>.json.tmp" and a rename. Failures are not
// reported: the previous file stays and the next write tries again.
void write_live(AppHandle& app, const records::Live& live);
// Deletes the attempt's live file; every failure is ignored.
void remove_live(AppHandle& app, const Uuid& id);

// Unix milliseconds now; 0 before 1970.
std::uint64_t now_ms();

// Marks the app a download or installation starts on: in every live attempt, the first item of
// this bundle id that is still "pending", "downloading" or "installing" takes `status`.
void record_item_status(HistoryControl& control, std::string_view bundle_id, std::string_view status);

} // namespace quindal::history
