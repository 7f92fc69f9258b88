// The synchronisation task and its pass.
#include "sync/sync.hpp"

#include <iostream>
#include <mutex>

#include "sync/sync_pass.hpp"

namespace quindal::sync {
namespace {

// Adapts the program's client to the interface of the pass and reduces its errors to their message
// text. It keeps only a reference, so the client must outlive it.
class ClientService final : public SyncService {
public:
    explicit ClientService(service::ServiceClient& client) : m_client(client) {}

    // An empty optional is a good answer that lets the pass end quietly, while an unreadable
    // identity or a malformed UUID is an error that fails the pass and lengthens the wait.
    std::expected<std::optional<Uuid>, std::string> computer() override
    {
        // No service address: there is nobody to know this computer, and nothing is sent.
        if (!m_client.configured()) return std::optional<Uuid>{};
        auto identity = m_client.identity();
        if (!identity) return std::unexpected(identity.error().message);
        auto id = Uuid::parse(identity->computer);
        if (!id) return std::unexpected(std::string("the computer identity is no UUID"));
        return id;
    }

    std::string origin() override { return m_client.base_address(); }

    std::expected<json::Value, std::string> call(std::string_view path, const nlohmann::json& body, std::uint64_t limit,
                                                 std::chrono::milliseconds timeout, std::stop_token stop) override
    {
        service::ServiceRequest request{std::string(path), body, limit, timeout, service::Answer::Json, stop};
        auto bytes = m_client.request_bytes(request);
        if (!bytes) return std::unexpected(bytes.error().message);
        // An answer with a repeated key is refused rather than read with one of the values picked.
        // Parser details are replaced by the service's general "bad_answer" text.
        auto value = json::parse(*bytes, json::Duplicates::Refuse);
        if (!value) return std::unexpected(service::service_error("bad_answer").message);
        return std::move(*value);
    }

private:
    service::ServiceClient& m_client;
};

} // namespace

std::unique_ptr<SyncService> client_service(service::ServiceClient& client)
{
    return std::make_unique<ClientService>(client);
}

std::uint64_t PassContext::wall_ms() const
{
    // An unset clock function falls back to the journal's clock; calling an empty std::function
    // would throw.
    return options.wall_ms ? options.wall_ms() : history::now_ms();
}

// The steps run in a fixed order and the first failure ends the pass, so nothing is restored after
// a failed upload. An empty result counts as success, also when another copy holds the journal or
// no computer id exists; the task then keeps its short delay.
PassResult sync_history(AppHandle& app, history::HistoryControl& control, SyncService& service,
                        const SyncOptions& options, std::stop_token stop)
{
    // Taken before the journal is touched, so two passes in this process cannot overlap.
    std::lock_guard pass_lock(control.pass_lock);
    if (auto dir = history::history_dir(app); !dir) return std::unexpected(dir.error().message);
    // Another copy of the program owns the journal's files: this one leaves them alone.
    if (!history::hold_journal_lock(app, control)) return {};
    // Before any traffic, so attempts left open close even with no service at all.
    if (auto closed = history::close_stale_attempts(app, control); !closed) return std::unexpected(closed.error().message);

    auto computer = service.computer();
    if (!computer) return std::unexpected(computer.error());
    if (!*computer) return {};
    auto runs = history::runs_path(app);
    if (!runs) return std::unexpected(runs.error().message);
    auto state = sync_path(app);
    if (!state) return std::unexpected(state.error().message);

    // The double dereference unwraps first the expected and then the optional, both checked above.
    PassContext pass{app, control, service, options, stop, service.origin(), **computer, *runs, *state};
    if (auto uploaded = upload_runs(pass); !uploaded) return uploaded;
    if (auto uploaded = upload_live_attempts(pass); !uploaded) return uploaded;
    return restore_from_service(pass);
}

void history_sync_task(ScheduleClock& clock, Notify& wake, const std::function<bool(std::stop_token)>& pass,
                       std::stop_token stop)
{
    std::chrono::seconds delay = FIRST_DELAY;
    while (!stop.stop_requested()) {
        const bool good = pass(stop);
        // A stop during the pass makes its result meaningless, so it does not change the delay.
        if (stop.stop_requested()) return;
        // Failures double the wait from 20 s: 40, 80, 160, 320, then 600 because 640 is over the
        // limit. One good pass resets it.
        delay = good ? FIRST_DELAY : std::min(delay * 2, LONGEST_DELAY);
        // After a failure the delay is at least 40 s, so a value other than FIRST_DELAY is enough
        // to tell that the last pass failed.
        if (delay != FIRST_DELAY) {
            // Backing off: a wake-up stays pending until a good pass.
            if (!clock.sleep_until(clock.now() + delay, stop)) return;
            continue;
        }
        auto end = clock.wait(wake, clock.now() + delay, stop);
        if (end == ScheduleClock::WaitEnd::Stopped) return;
        // A change is usually followed by more: let them settle into one pass.
        if (end == ScheduleClock::WaitEnd::Signal && !clock.sleep_until(clock.now() + SETTLE, stop)) return;
    }
}

// Returns without waiting for either kind of work. Both closures hold references, so their objects
// must still exist when the work runs later.
void start_history_sync(AppHandle& app, history::HistoryControl& control, service::ServiceClient& client,
                        const RunElsewhere& run_elsewhere)
{
    if (!client.configured()) {
        (void)run_elsewhere([&app, &control] {
            if (auto closed = history::close_stale_attempts(app, control); !closed)
                std::cerr << "Attempts left open not closed: " << closed.error().message << "\n";
        });
        return;
    }
    // Assigning the jthread first stops and joins a task already held there. The service adapter
    // and the options live on the new thread's stack for as long as the schedule runs.
    control.sync_task = std::jthread([&app, &control, &client](std::stop_token stop) {
        auto service = client_service(client);
        const SyncOptions options;
        history_sync_task(real_schedule_clock(), control.wake,
                          [&](std::stop_token pass_stop) {
                              // Only success or failure reaches the schedule; the error text is
                              // dropped here.
                              return sync_history(app, control, *service, options, pass_stop).has_value();
                          },
                          stop);
    });
}

} // namespace quindal::sync
