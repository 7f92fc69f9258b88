#include "shell/main_queue.hpp"

#include <deque>
#include <mutex>

#include <glib.h>

namespace quindal::shell {

struct MainQueue::State {
    std::mutex lock;
    std::deque<std::function<void()>> tasks;
    bool closed = false;
    // An idle source is attached and has not yet emptied the queue: one is enough.
    bool scheduled = false;

    void drain()
    {
        for (;;) {
            std::function<void()> task;
            {
                std::lock_guard guard(lock);
                if (closed || tasks.empty()) {
                    scheduled = false;
                    return;
                }
                task = std::move(tasks.front());
                tasks.pop_front();
            }
            task();
        }
    }
};

MainQueue::MainQueue() : m_state(std::make_shared<State>()) {}

MainQueue::~MainQueue()
{
    close();
}

bool MainQueue::post(std::function<void()> task)
{
    {
        std::lock_guard guard(m_state->lock);
        if (m_state->closed) return false;
        m_state->tasks.push_back(std::move(task));
        if (m_state->scheduled) return true;
        m_state->scheduled = true;
    }
    // Outside the lock: attaching wakes the loop, which may take the lock at once to drain.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            static_cast<std::shared_ptr<State>*>(data)->get()->drain();
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<State>(m_state), +[](gpointer data) { delete static_cast<std::shared_ptr<State>*>(data); });
    return true;
}

void MainQueue::close()
{
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard guard(m_state->lock);
        m_state->closed = true;
        dropped.swap(m_state->tasks);
    }
    // Destroyed outside the lock: a task's destructor may post or emit.
}

} // namespace quindal::shell
