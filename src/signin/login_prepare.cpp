/*
 * Runs the tool's "prepare" on a detached worker until it succeeds, is stopped or proves useless
 * to repeat, and publishes the state for polling. start_login_prepare gives each worker a
 * generation number, and the worker checks it together with the stop flag between steps. One run
 * feeds the tool's output through LineReader into read_prepare_line, which updates the status and
 * decides the outcome. Other threads reach the worker in two ways: through the retry flag and its
 * condition variable while it waits, and through the child slot while the tool runs.
 */
#include "signin/login_prepare.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/json.hpp"
#include "common/text.hpp"
#include "common/tools.hpp"
#include "platform/folders.hpp"
#include "platform/lock.hpp"
#include "platform/process.hpp"
#include "signin/ipatool_dialect.hpp"
#include "signin/timing.hpp"

namespace quindal::login_prepare {
namespace {

constexpr std::size_t line_limit = 65536;
constexpr std::size_t stderr_keep = 4096;
constexpr std::uint64_t retry_seconds[] = {5, 15, 30};
constexpr std::uint64_t pause_seconds = 60;

std::mutex handle_lock;
// Both users hold handle_lock while they touch the slot.
std::shared_ptr<PrepareShared>& handle_slot()
{
    static std::shared_ptr<PrepareShared> handle;
    return handle;
}

// Runs `change` with status_lock held. The mutex is not recursive, so `change` must not call
// is_ready, copy_status or with_status on the same state.
template <class F> void with_status(PrepareShared& shared, F&& change)
{
    std::lock_guard lock(shared.status_lock);
    change(shared.status);
}

// Cuts the standard output into lines as it arrives. A line past the limit is dropped whole: it
// could not be one of the tool's short JSON lines, and keeping it would let the tool fill memory.
class LineReader {
public:
    explicit LineReader(std::function<void(std::string_view)> on_line) : m_on_line(std::move(on_line)) {}

    void feed(std::string_view chunk)
    {
        while (!m_ended && !chunk.empty()) {
            auto end = chunk.find('\n');
            std::string_view piece = chunk.substr(0, end);
            if (!m_overlong) {
                // The limit counts the whole line across chunks: 65000 bytes kept plus a piece of
                // 600 exceed 65536, so the line is dropped and its remaining pieces are skipped up
                // to the next line feed.
                if (m_line.size() + piece.size() > line_limit) {
                    m_overlong = true;
                    m_line.clear();
                } else {
                    m_line.append(piece);
                }
            }
            // No line feed yet: the piece stays in m_line and the next chunk continues it.
            if (end == std::string_view::npos) return;
            chunk.remove_prefix(end + 1);
            if (!m_overlong) finish_line();
            m_overlong = false;
            m_line.clear();
        }
    }
    // The last line, when the output did not end with a line feed.
    void finish()
    {
        if (!m_ended && !m_overlong && !m_line.empty()) finish_line();
        m_line.clear();
    }

private:
    // Passes on one complete line without its carriage return. After invalid UTF-8 m_ended stays
    // set, and both feed and finish ignore whatever follows.
    void finish_line()
    {
        if (!m_line.empty() && m_line.back() == '\r') m_line.pop_back();
        // Text that is not UTF-8 means the output cannot be trusted any further.
        if (!is_valid_utf8(m_line)) {
            m_ended = true;
            return;
        }
        m_on_line(m_line);
    }

    std::function<void(std::string_view)> m_on_line;
    std::string m_line;
    bool m_overlong = false;
    bool m_ended = false;
};

// Decides what the worker does next: Failed is retried, while the other three end the worker.
// Cancelled leaves the published status as it was.
enum class RunEnd { Ready, Cancelled, Failed, Unsupported };

struct RunOutcome {
    RunEnd end = RunEnd::Failed;
    std::string reason;
};

// True once the worker should give up, on a stop or because a later start raised the generation.
bool superseded(PrepareShared& shared, std::uint64_t generation)
{
    return shared.stop.load() || shared.generation.load() != generation;
}

// Runs the tool once and blocks until it ends. The slot is filled before the launch and emptied
// after it, so stop_login_prepare can reach the run in between. The outcome comes from what the
// tool printed more than from its exit code, which matters only when no known line was read.
RunOutcome run_prepare_once(PrepareShared& shared, const std::filesystem::path& tool)
{
    auto pipe = platform::make_input_pipe();
    if (!pipe) return {RunEnd::Failed, "missing_tool"};
    std::stop_source stop;
    {
        std::lock_guard lock(shared.slot_lock);
        shared.slot = PrepareShared::Child{std::move(pipe->write), stop};
        // A stop that came just before the slot was filled found nothing to end.
        if (shared.stop.load()) stop.request_stop();
    }
    // Has to run once the slot is filled, whatever the result of the run: stop_login_prepare waits
    // for the slot to empty and would otherwise sit out its whole time limit. Resetting the slot
    // also drops the write end of the pipe.
    auto leave_slot = [&] {
        std::lock_guard lock(shared.slot_lock);
        shared.slot.reset();
        shared.slot_emptied.notify_all();
    };

    // Starts as a failure, so a tool that ends without a ready or error line counts as "network".
    // The last such line wins: an error followed by ready is a success.
    std::optional<std::string> reason = std::string("network");
    bool said_something = false;
    LineReader lines([&](std::string_view line) {
        PrepareLine read = read_prepare_line(line);
        switch (read.kind) {
        case PrepareLine::Kind::Ready:
            reason.reset();
            said_something = true;
            break;
        case PrepareLine::Kind::Error:
            reason = read.error;
            said_something = true;
            break;
        case PrepareLine::Kind::Progress:
            said_something = true;
            with_status(shared, [&](records::PrepareStatus& status) {
                status.state = "running";
                // Keeps done within total: 12 of 10 is published as 10 of 10.
                status.done = std::min(read.done, read.total);
                status.total = read.total;
                status.reason.reset();
            });
            break;
        case PrepareLine::Kind::Ignored:
            break;
        }
    });

    platform::ProcessSpec spec;
    spec.program = tool;
    spec.args = {"prepare"};
    spec.stdin_fd = pipe->read.get();
    spec.out = {platform::Capture::KeepFirst, 0, [&](std::string_view chunk) { lines.feed(chunk); },
                platform::ReadErrors::EndStream};
    spec.err = {platform::Capture::KeepFirst, stderr_keep, {}, platform::ReadErrors::EndStream};
    // The preparation may need the network for minutes: only a stop ends it.
    spec.timeout = std::chrono::hours(24 * 365);
    spec.stop = stop.get_token();
    auto run = platform::run_process(spec);
    pipe->read.reset();
    leave_slot();
    // Comes before the outcome is judged, since a final line without a line feed may be the one
    // that says ready.
    lines.finish();

    if (!run) {
        switch (run.error().kind) {
        case platform::ProcessFailure::Cancelled:
            return {RunEnd::Cancelled, {}};
        case platform::ProcessFailure::NotFound:
        case platform::ProcessFailure::LaunchFailed:
            return {RunEnd::Failed, "missing_tool"};
        default:
            break;
        }
    } else if (!said_something && run->exit_code != 0 && signin::is_refused_command_line(run->err)) {
        // The public tool has nothing to prepare, so its refusal counts as success. A tool that is
        // neither ends as Unsupported.
        return {signin::learn_after_prepare_refusal(tool, run->err) == signin::Dialect::Public ? RunEnd::Ready
                                                                                              : RunEnd::Unsupported,
                {}};
    } else if (said_something) {
        // A line this program understands proves the dialect, so later starts need no version
        // probe for this file.
        signin::remember_dialect(tool, signin::Dialect::Ours);
    }
    if (!reason) return {RunEnd::Ready, {}};
    if (*reason == "cancelled") return {RunEnd::Cancelled, {}};
    return {RunEnd::Failed, *reason};
}

// Another instance prepares: wait in silent steps until it is done or we are stopped.
std::optional<platform::FileLock> take_lock_file(PrepareShared& shared, std::uint64_t generation, bool& stopped)
{
    auto local = platform::local_data_folder();
    if (!local) return std::nullopt;
    std::filesystem::path folder = *local / "tezmar-ipatool" / "sap";
    std::error_code failed;
    std::filesystem::create_directories(folder, failed);
    if (failed) return std::nullopt;
    while (true) {
        auto lock = platform::FileLock::try_acquire(folder / ".prepare.lock");
        if (lock) return std::move(*lock);
        if (lock.error().kind != platform::FileLock::Failure::Held) return std::nullopt;
        if (superseded(shared, generation)) {
            stopped = true;
            return std::nullopt;
        }
        // Not the countdown (which counts seconds): the same silent wait, in its own unit.
        std::unique_lock retry(shared.retry_lock);
        // A retry request or a stop ends the pause early. Either way the loop tries the lock again
        // first and looks at the stop only if the lock is still held elsewhere.
        shared.wake.wait_for(retry, signin::timing().lock_retry, [&] { return shared.retry || shared.stop.load(); });
        shared.retry = false;
    }
}

void set_ready(PrepareShared& shared)
{
    with_status(shared, [](records::PrepareStatus& status) {
        status.state = "ready";
        // Fills the progress even if the last line read was, say, 3 of 10.
        status.done = status.total;
        status.retryIn = 0;
        status.reason.reset();
    });
}

} // namespace

bool PrepareShared::is_ready()
{
    std::lock_guard lock(status_lock);
    return status.state == "ready";
}

records::PrepareStatus PrepareShared::copy_status()
{
    std::lock_guard lock(status_lock);
    return status;
}

// Goes by the reason alone and does not look at the state.
std::optional<CommandError> tool_failure(const records::PrepareStatus& status, std::string_view refused)
{
    if (status.reason == std::optional<std::string>("missing_tool")) return missing_ipatool(refused);
    if (status.reason == std::optional<std::string>("unsuitable_tool")) return unsuitable_ipatool(refused);
    return std::nullopt;
}

void set_prepare_handle(std::shared_ptr<PrepareShared> shared)
{
    std::lock_guard lock(handle_lock);
    // The first handle stays; a later one is dropped.
    if (!handle_slot()) handle_slot() = std::move(shared);
}

std::shared_ptr<PrepareShared> prepare_handle()
{
    std::lock_guard lock(handle_lock);
    return handle_slot();
}

// Checks ready, then error, then progress, so {"ready":false,"error":"x"} is an Error and
// {"done":3,"total":10} is Progress. Malformed JSON, a value that is not an object, or a done
// without a total comes back as Ignored.
PrepareLine read_prepare_line(std::string_view line)
{
    auto value = json::parse(line, json::Duplicates::KeepLast, json::Bom::Refuse);
    if (!value || !value->is_object()) return {};
    const json::Json& object = *value;
    if (auto ready = object.find("ready"); ready != object.end() && ready->is_boolean() && ready->get<bool>())
        return {PrepareLine::Kind::Ready, {}, 0, 0};
    if (auto error = object.find("error"); error != object.end() && error->is_string())
        return {PrepareLine::Kind::Error, error->get<std::string>(), 0, 0};
    auto done = object.find("done");
    auto total = object.find("total");
    if (done != object.end() && total != object.end()) {
        auto d = json::read_unsigned(*done, UINT64_MAX);
        auto t = json::read_unsigned(*total, UINT64_MAX);
        if (d && t) return {PrepareLine::Kind::Progress, {}, *d, *t};
    }
    return {};
}

void start_login_prepare(PrepareControl& control)
{
    auto shared = control.shared();
    // fetch_add returns the old value, so the first start gets generation 1. Raising the number is
    // also what makes an older worker give up.
    std::uint64_t generation = shared->generation.fetch_add(1) + 1;
    try {
        std::thread(run_login_prepare, shared, generation).detach();
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "fatal: cannot start the sign-in preparation: %s\n", error.what());
        std::abort();
    }
}

// Three failures in a row are followed by countdowns of 5, 15 and 30 seconds. The fourth publishes
// "failed" and pauses for 60, after which the tool is run again, so "failed" with a reason such as
// "network" is not final.
void run_login_prepare(std::shared_ptr<PrepareShared> shared_handle, std::uint64_t generation)
{
    PrepareShared& shared = *shared_handle;
    auto tool = find_tool("ipatool");
    if (!tool) {
        with_status(shared, [](records::PrepareStatus& status) {
            status.state = "failed";
            status.reason = "missing_tool";
        });
        return;
    }
    if (signin::known_dialect(*tool) == signin::Dialect::Public) {
        // The public tool has nothing to prepare: nothing is missing.
        set_ready(shared);
        return;
    }

    bool stopped = false;
    // Held until this function returns, so the lock covers the retries and the pauses between them
    // as well as the runs.
    std::optional<platform::FileLock> lock_file = take_lock_file(shared, generation, stopped);
    if (stopped) return;

    unsigned failures = 0;
    while (!superseded(shared, generation)) {
        RunOutcome outcome = run_prepare_once(shared, *tool);
        switch (outcome.end) {
        case RunEnd::Ready:
            set_ready(shared);
            return;
        case RunEnd::Cancelled:
            return;
        case RunEnd::Unsupported:
            // Neither our tool nor the public one: nothing a retry could change.
            with_status(shared, [](records::PrepareStatus& status) {
                status.state = "failed";
                status.retryIn = 0;
                status.reason = "unsuitable_tool";
            });
            return;
        case RunEnd::Failed:
            break;
        }
        // Checked again after the run, which may have taken minutes, so that an outdated worker
        // does not write its reason over the status of a newer one.
        if (superseded(shared, generation)) return;
        with_status(shared, [&](records::PrepareStatus& status) { status.reason = outcome.reason; });
        if (failures < 3) {
            ++failures;
            wait_prepare_retry(shared, retry_seconds[failures - 1], failures);
        } else {
            with_status(shared, [](records::PrepareStatus& status) {
                status.state = "failed";
                status.retryIn = 0;
            });
            // Attempt 0 keeps "failed" on show during the pause. If the pause simply runs out,
            // failures stays at 3 and the next failure leads straight to another pause; a retry
            // request sets it to 0 and the short countdowns start over.
            if (wait_prepare_retry(shared, pause_seconds, 0)) failures = 0;
        }
    }
}

// Counts down in steps of timing().second: with 5 it publishes 5, 4, 3, 2, 1 and returns false
// after the fifth step. Zero seconds returns false at once and leaves a pending retry request
// untouched.
bool wait_prepare_retry(PrepareShared& shared, std::uint64_t seconds, std::uint32_t attempt)
{
    std::uint64_t remaining = seconds;
    if (remaining == 0) return false;
    const auto step = signin::timing().second;
    while (true) {
        if (attempt != 0)
            with_status(shared, [&](records::PrepareStatus& status) {
                status.state = "waiting";
                status.retryIn = remaining;
                status.attempt = attempt;
            });
        std::unique_lock lock(shared.retry_lock);
        // Takes a request made before the wait began, for example while the tool was running; its
        // notification found nobody waiting and would be lost without the flag. The exchange
        // clears it, so one request cuts short one wait.
        if (std::exchange(shared.retry, false)) return true;
        shared.wake.wait_for(lock, step);
        if (std::exchange(shared.retry, false) || shared.stop.load()) return true;
        lock.unlock();
        if (--remaining == 0) return false;
    }
}

// The flag is set under retry_lock, the lock the waiting side holds while it checks it, so a
// request cannot slip in between that check and the wait.
void wake_login_prepare(PrepareShared& shared)
{
    {
        std::lock_guard lock(shared.retry_lock);
        shared.retry = true;
    }
    shared.wake.notify_all();
}

void stop_login_prepare(PrepareControl& control)
{
    PrepareShared& shared = *control.shared();
    // Must be set before the slot is examined. If the slot is still empty, a run that fills it
    // later finds the flag under slot_lock and asks for its own stop.
    shared.stop.store(true);
    wake_login_prepare(shared);
    std::unique_lock lock(shared.slot_lock);
    if (!shared.slot) return;
    // End of input asks the tool to stop; the kill makes sure it does, its group with it.
    shared.slot->input.reset();
    shared.slot->stop.request_stop();
    // The exit path and an update replace the tool's files next: wait until it is gone.
    shared.slot_emptied.wait_for(lock, signin::timing().stop_wait, [&] { return !shared.slot.has_value(); });
}

// Starts nothing by itself: a worker that ended because of the stop stays gone until
// start_login_prepare is called.
void clear_stop_flag(PrepareControl& control) { control.shared()->stop.store(false); }

records::PrepareStatus login_prepare_status(PrepareControl& control) { return control.shared()->copy_status(); }

std::expected<void, CommandError> login_prepare_retry(PrepareControl& control)
{
    PrepareShared& shared = *control.shared();
    // With either tool reason the request is turned down and the worker is not woken.
    if (auto failure = tool_failure(shared.copy_status(), sign_in_refused)) return std::unexpected(*failure);
    with_status(shared, [](records::PrepareStatus& status) {
        // A worker that reported ready has returned, so "running" written here would have no
        // worker left to replace it.
        if (status.state == "ready") return;
        status.state = "running";
        status.retryIn = 0;
    });
    wake_login_prepare(shared);
    return {};
}

} // namespace quindal::login_prepare
