#pragma once
// Work handed to the main thread: tasks wait in a queue and an idle source on the default main
// context runs them there, in order. Attaching a source never runs anything on the calling thread,
// whether or not the loop is running (g_main_context_invoke would, when nobody owns the context:
// before the loop starts and after it ends).
//
// post is safe from any thread; close from the main thread. The queue may be destroyed while an
// idle source is still attached: the source keeps the queue's state alive and then does nothing.
#include <functional>
#include <memory>

namespace quindal::shell {

class MainQueue {
public:
    MainQueue();
    ~MainQueue();
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    // Queues `task` for the main thread. False once the queue is closed: the task will never run
    // and is destroyed before this returns.
    bool post(std::function<void()> task);

    // Stops running tasks and refuses new ones. The tasks still queued are destroyed unrun, here on
    // the calling thread, which breaks whatever promise they hold.
    void close();

private:
    struct State;
    std::shared_ptr<State> m_state;
};

} // namespace quindal::shell
