#include "main/dispatcher.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace quindal {
namespace {

// Arguments the page sent that are not JSON at all: every argument read fails, while commands
// without arguments still run.
json::Value parse_arguments(std::string_view body)
{
    auto parsed = json::parse(body, json::Duplicates::KeepLast);
    if (!parsed) return json::Value(json::Value::value_t::discarded);
    return std::move(*parsed);
}

json::Json internal_error(std::string_view name)
{
    return "command `" + std::string(name) + "` failed inside the program";
}

// The only catch-all on the command path: a body that throws still answers its call.
Answer run_row(const CommandRow& row, const json::Value& args, AppHandle& app, AppStates& states)
{
    try {
        Call call(row.name, args, app, states);
        return row.run(call);
    } catch (...) {
        return std::unexpected(internal_error(row.name));
    }
}

// A row that answers from elsewhere may fail after it has handed its answer on: only the first
// answer of the call goes to the caller.
Respond answer_once(Respond respond)
{
    auto state = std::make_shared<std::pair<std::atomic<bool>, Respond>>(false, std::move(respond));
    return [state](Answer answer) {
        if (!state->first.exchange(true)) std::exchange(state->second, nullptr)(std::move(answer));
    };
}

void start_row(const CommandRow& row, const json::Value& args, AppHandle& app, AppStates& states, Respond respond)
{
    Respond once = answer_once(std::move(respond));
    try {
        Call call(row.name, args, app, states);
        row.start(call, once);
    } catch (...) {
        once(std::unexpected(internal_error(row.name)));
    }
}

} // namespace

struct TaskPool::State {
    explicit State(std::chrono::milliseconds idle) : idle_time(idle) {}

    // Runs `task`, then takes the tasks handed to it until it has been idle for the idle time.
    static void work(std::shared_ptr<State> state, std::function<void()> task);

    const std::chrono::milliseconds idle_time;
    mutable std::mutex lock;
    std::condition_variable handed;
    // Tasks handed to waiting workers; never more than there are waiting workers, so no task
    // ever waits for a busy one.
    std::deque<std::function<void()>> tasks;
    std::size_t workers = 0;
    std::size_t waiting = 0;
    bool closed = false;
};

void TaskPool::State::work(std::shared_ptr<State> state, std::function<void()> task)
{
    for (;;) {
        task();
        // What the task captured (the caller's answer path among it) goes now, not when the next
        // task comes or the worker ends.
        task = nullptr;
        std::unique_lock lock(state->lock);
        ++state->waiting;
        state->handed.wait_for(lock, state->idle_time, [&] { return !state->tasks.empty() || state->closed; });
        --state->waiting;
        // A task handed over just as the idle time ran out is still taken.
        if (state->tasks.empty()) {
            --state->workers;
            return;
        }
        task = std::move(state->tasks.front());
        state->tasks.pop_front();
    }
}

TaskPool::TaskPool(std::chrono::milliseconds idle_time) : m_state(std::make_shared<State>(idle_time))
{
}

TaskPool::~TaskPool()
{
    {
        std::lock_guard lock(m_state->lock);
        m_state->closed = true;
    }
    m_state->handed.notify_all();
}

TaskPool& TaskPool::shared()
{
    // Never destroyed: a static destructor would close the pool under commands still running
    // while the process ends.
    static TaskPool* pool = new TaskPool();
    return *pool;
}

bool TaskPool::run(std::function<void()> task)
{
    {
        std::unique_lock lock(m_state->lock);
        if (m_state->waiting > m_state->tasks.size()) {
            m_state->tasks.push_back(std::move(task));
            lock.unlock();
            // Woken after the lock is free, the worker takes the task at once instead of waking
            // into a lock still held here.
            m_state->handed.notify_one();
            return true;
        }
        ++m_state->workers;
    }
    try {
        std::thread(&State::work, m_state, std::move(task)).detach();
    } catch (const std::system_error&) {
        std::lock_guard lock(m_state->lock);
        --m_state->workers;
        return false;
    }
    return true;
}

std::size_t TaskPool::workers() const
{
    std::lock_guard lock(m_state->lock);
    return m_state->workers;
}

std::size_t TaskPool::idle_workers() const
{
    std::lock_guard lock(m_state->lock);
    return m_state->waiting - m_state->tasks.size();
}

struct TaskQueue::State {
    struct Waiting {
        std::function<void()> task;
        std::function<void()> refused;
    };
    std::mutex lock;
    std::deque<Waiting> tasks;
    // A worker is taking the tasks: it ends only once it finds the queue empty.
    bool running = false;

    static void drain(const std::shared_ptr<State>& state)
    {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard held(state->lock);
                if (state->tasks.empty()) {
                    state->running = false;
                    return;
                }
                task = std::move(state->tasks.front().task);
                state->tasks.pop_front();
            }
            task();
        }
    }
};

TaskQueue::TaskQueue(TaskPool& pool) : m_state(std::make_shared<State>()), m_pool(pool)
{
}

void TaskQueue::run(std::function<void()> task, std::function<void()> refused)
{
    {
        std::lock_guard held(m_state->lock);
        m_state->tasks.push_back({std::move(task), std::move(refused)});
        if (m_state->running) return;
        m_state->running = true;
    }
    if (m_pool.run([state = m_state] { State::drain(state); })) return;
    // Tasks handed over meanwhile found the queue running and wait behind this one.
    std::deque<State::Waiting> dropped;
    {
        std::lock_guard held(m_state->lock);
        dropped.swap(m_state->tasks);
        m_state->running = false;
    }
    for (auto& waiting : dropped) waiting.refused();
}

json::Json not_found_error(std::string_view name)
{
    return "command `" + std::string(name) + "` not found";
}

Dispatcher::Dispatcher(AppHandle& app, AppStates& states, std::span<const CommandRow> extra_rows, TaskPool& pool)
    : m_app(app), m_states(states), m_extra_rows(extra_rows), m_pool(pool), m_queue(pool)
{
}

const CommandRow* Dispatcher::find(std::string_view name) const
{
    if (const CommandRow* row = find_command(name)) return row;
    for (const auto& row : m_extra_rows)
        if (row.name == name) return &row;
    return nullptr;
}

bool Dispatcher::invoke(std::string_view name, std::string_view body, Respond respond)
{
    const CommandRow* row = find(name);
    if (row == nullptr) return false;

    if (row->kind == CommandKind::Sync) {
        json::Value args = parse_arguments(body);
        respond(run_row(*row, args, m_app, m_states));
        return true;
    }

    // The task owns its copy of everything it reads; nothing waits for it and nothing cancels it.
    auto task = [row, text = std::string(body), respond, &app = m_app, &states = m_states]() {
        json::Value args = parse_arguments(text);
        if (row->start != nullptr)
            start_row(*row, args, app, states, std::move(respond));
        else
            respond(run_row(*row, args, app, states));
    };
    if (row->kind == CommandKind::Queued) {
        m_queue.run(std::move(task), [respond, row] { respond(std::unexpected(internal_error(row->name))); });
        return true;
    }
    if (!m_pool.run(std::move(task))) respond(std::unexpected(internal_error(row->name)));
    return true;
}

} // namespace quindal
