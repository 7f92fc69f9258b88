#pragma once
// Preparing the App Store tool's sign-in files: its "prepare" run in the background from start-up,
// retried with growing pauses, its progress published as a PrepareStatus, and the one question the
// rest of the program asks: is it ready.
//
// Threads and locks: the state lives in one shared allocation held by the managed PrepareControl,
// by `prepare_handle` and by the worker thread (detached, never joined). Its three locks (status,
// child slot, retry flag) are never nested and never held across a wait for the tool. Every
// function here is safe from any thread.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/command_error.hpp"
#include "platform/pty.hpp"
#include "records/payloads.hpp"

namespace quindal::login_prepare {

// The preparation's state, shared with its worker.
struct PrepareShared {
    std::mutex status_lock;
    records::PrepareStatus status;

    // The running tool: the write end of its standard input and the stop of its run.
    struct Child {
        platform::UniqueFd input;
        std::stop_source stop;
    };
    std::mutex slot_lock;
    std::optional<Child> slot;
    // Notified (under slot_lock) when a run leaves the slot.
    std::condition_variable slot_emptied;

    std::condition_variable wake;
    std::atomic<bool> stop{false};
    std::mutex retry_lock;
    bool retry = false;

    // Which start the running worker belongs to; an older worker ends when it sees a newer one.
    std::atomic<std::uint64_t> generation{0};

    bool is_ready();
    records::PrepareStatus copy_status();
};

// The managed state: the shared allocation, "running" from the start.
class PrepareControl {
public:
    PrepareControl() : m_shared(std::make_shared<PrepareShared>()) {}
    const std::shared_ptr<PrepareShared>& shared() const { return m_shared; }
    bool is_ready() const { return m_shared->is_ready(); }

private:
    std::shared_ptr<PrepareShared> m_shared;
};

// The process-wide handle the checks use; set once (later calls are ignored), empty until then.
void set_prepare_handle(std::shared_ptr<PrepareShared> shared);
std::shared_ptr<PrepareShared> prepare_handle();

// What the tool's own failures name as refused when they keep the user from the Apple account: the
// preparation's, and those of the commands that read or end the sign-in.
inline constexpr std::string_view sign_in_refused = "Вход в аккаунт недоступен";

// A preparation that failed for good because of the App Store tool itself: its reason is
// "missing_tool" (not found, or it would not start) or "unsuitable_tool" (it runs but takes neither
// dialect). The error of that reason, `refused` opening its message; none for any other status.
std::optional<CommandError> tool_failure(const records::PrepareStatus& status, std::string_view refused);

// What one line of the tool's "prepare" output says.
struct PrepareLine {
    enum class Kind { Ignored, Ready, Error, Progress } kind = Kind::Ignored;
    std::string error;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};
PrepareLine read_prepare_line(std::string_view line);

// Starts the worker on a new detached thread; stops the program when no thread can be made.
void start_login_prepare(PrepareControl& control);
// The worker itself.
void run_login_prepare(std::shared_ptr<PrepareShared> shared, std::uint64_t generation);
// The countdown between runs: true when a retry request or a stop cut it short.
bool wait_prepare_retry(PrepareShared& shared, std::uint64_t seconds, std::uint32_t attempt);
void wake_login_prepare(PrepareShared& shared);
// Asks the worker to end, closes the running tool's input and kills it, and returns once the tool
// is gone (or, should it be stuck, after a bounded wait).
void stop_login_prepare(PrepareControl& control);
// Clears the stop flag (after an update that did not start), so a started worker may run again.
void clear_stop_flag(PrepareControl& control);

// The commands.
records::PrepareStatus login_prepare_status(PrepareControl& control);
std::expected<void, CommandError> login_prepare_retry(PrepareControl& control);

} // namespace quindal::login_prepare
