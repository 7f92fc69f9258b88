#pragma once
// Routes each command call of the page to its row in the command table.
//
// Ownership: the dispatcher borrows the application handle and the managed states; both must
// outlive every command it starts, asynchronous ones included (the application keeps them for the
// life of the process). Thread-safety: invoke() may be called from any thread, several at a time.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "common/app_handle.hpp"
#include "common/json.hpp"
#include "main/app_states.hpp"
#include "main/commands.hpp"

namespace quindal {

// Reused worker threads for the asynchronous command bodies. A task goes to an idle worker when
// there is one and to a new worker otherwise, so a long task never holds up a short one; a worker
// left idle for the idle time ends. Nothing waits for a task and nothing cancels one.
//
// Thread-safety: every function may be called from any thread. Destroying the pool lets its idle
// workers end at once; busy ones end after their task. Workers share the pool's state, so the
// pool may go before them; at process exit idle workers sit in a wait that blocks nothing.
class TaskPool {
public:
    // Longer than the page's slowest steady question (the live journal's, 12 s at rest), so a
    // worker waits for the next one rather than each question starting a thread of its own.
    static constexpr std::chrono::milliseconds default_idle_time{30'000};

    explicit TaskPool(std::chrono::milliseconds idle_time = default_idle_time);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // The pool of the process: never destroyed, as commands may run until the process ends.
    static TaskPool& shared();

    // False, running nothing, when no idle worker is free and no thread can be started.
    bool run(std::function<void()> task);

    // Workers alive, busy or idle; idle ones.
    std::size_t workers() const;
    std::size_t idle_workers() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// Runs tasks one at a time, in the order they were handed over, on a pool's workers: the next
// task starts only once the one before it has ended, and no worker is held while nothing waits.
//
// Thread-safety: run() may be called from any thread. The queue's state is shared with the worker
// running its tasks, so the queue may go before them.
class TaskQueue {
public:
    explicit TaskQueue(TaskPool& pool);

    // Runs `task` after every task handed over before it. When the pool can start no worker to
    // run the queue, `refused` runs in place of each task then waiting, this one included, on the
    // calling thread.
    void run(std::function<void()> task, std::function<void()> refused);

private:
    struct State;
    std::shared_ptr<State> m_state;
    TaskPool& m_pool;
};

class Dispatcher {
public:
    // `extra_rows` are looked up after the command table; only a test build passes any, and only
    // a test passes a pool of its own.
    Dispatcher(AppHandle& app, AppStates& states, std::span<const CommandRow> extra_rows = {},
               TaskPool& pool = TaskPool::shared());

    // `body` is the request's bytes: the JSON object of named arguments. Answers false, running
    // nothing and dropping `respond` unanswered, when `name` is no command; the caller then
    // answers its own not-found error (not_found_error). Otherwise the command answers through
    // `respond` exactly once.
    bool invoke(std::string_view name, std::string_view body, Respond respond);

private:
    const CommandRow* find(std::string_view name) const;

    AppHandle& m_app;
    AppStates& m_states;
    std::span<const CommandRow> m_extra_rows;
    TaskPool& m_pool;
    // The queued commands' one line, in the order invoke() took them.
    TaskQueue m_queue;
};

// The shell's answer to a name that is no command: a JSON string naming it.
json::Json not_found_error(std::string_view name);

} // namespace quindal
