// The shell's main-thread handover in this process, with a real window under the virtual display:
// threads started in set-up that emit while the loop has not started yet or is closing, and
// callers on other threads that wait for the main thread. Each case runs many times over; a hang
// ends the whole binary with a message, since a stuck main context cannot be taken back.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <gtk/gtk.h>

#include "main/app.hpp"
#include "main/keyboard.hpp"
#include "shell/shell.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"

namespace quindal {
namespace {

using namespace std::chrono_literals;

// How often each hang case runs; TEZMAR_SHELL_REPEAT overrides it for a longer soak.
int repeats(int usual)
{
    const char* asked = std::getenv("TEZMAR_SHELL_REPEAT");
    return asked != nullptr && std::atoi(asked) > 0 ? std::atoi(asked) : usual;
}

// Ends the process when a step has not finished within its limit: a thread stuck on the main
// context would hold the rest of the run too.
class Watchdog {
public:
    Watchdog(std::chrono::seconds limit, std::string what)
        : m_thread([this, limit, what = std::move(what)] {
              std::unique_lock lock(m_lock);
              if (!m_done.wait_for(lock, limit, [this] { return m_finished; })) {
                  std::fprintf(stderr, "hung: %s did not finish within %lld s\n", what.c_str(),
                               static_cast<long long>(limit.count()));
                  std::fflush(stderr);
                  std::_Exit(3);
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard lock(m_lock);
            m_finished = true;
        }
        m_done.notify_all();
        m_thread.join();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_done;
    bool m_finished = false;
    std::thread m_thread;
};

// Closes every top-level window; main thread only.
void close_windows(bool destroy)
{
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item != nullptr; item = item->next) {
        if (destroy)
            gtk_widget_destroy(GTK_WIDGET(item->data));
        else
            gtk_window_close(GTK_WINDOW(item->data));
    }
    g_list_free(windows);
}

class Shell_ : public test::TempHome {
protected:
    void SetUp() override
    {
        TempHome::SetUp();
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no X display: run under xvfb-run";
    }

    // Builds a shell whose set-up calls `start` on the main thread, runs it to its end, calls
    // `after` while the ended shell still exists (the threads that use it end there) and destroys
    // it. The page is never loaded: nothing here needs one.
    void run_shell(std::function<void(AppHandle&)> start, std::function<void()> after, const std::string& what)
    {
        auto config = read_app_config();
        ASSERT_TRUE(config) << config.error();
        BackgroundWork work;
        work.start_update_checks = [&](AppHandle& app, AppStates&) { start(app); };
        Application application(*config, {}, std::move(work));
        auto shell = shell::Shell::create(application, shell::ShellContext{"", "", false}, {});
        ASSERT_TRUE(shell) << shell.error();
        {
            Watchdog watchdog(test::HANG_GUARD, what);
            (*shell)->run();
        }
        after();
    }
};

TEST_F(Shell_, an_event_emitted_before_the_loop_runs_neither_hangs_the_start_nor_runs_off_the_main_thread)
{
    // Regression: a task handed over before the loop ran on the sender's thread, which deadlocked on
    // the queue's lock while holding the main context, so the loop never started.
    const std::thread::id main = std::this_thread::get_id();
    const int runs = repeats(200);
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::thread emitter;
        std::atomic<bool> emitted{false}, handed_over{false}, closed_on_main{false};
        run_shell(
            [&](AppHandle& app) {
                emitter = std::thread([&] {
                    emitted = app.emit("tezmar-test-event", json::Json{{"run", run}});
                    handed_over = app.run_on_main([&] {
                        closed_on_main = std::this_thread::get_id() == main;
                        close_windows(false);
                    });
                });
                // The set-up goes on a while after the event, as a slow start would.
                std::this_thread::sleep_for(100ms);
            },
            [&] {
                Watchdog watchdog(test::HANG_GUARD, "the emitting thread");
                emitter.join();
            },
            "a start with an event sent before the loop");
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(emitted);
        ASSERT_TRUE(handed_over);
        ASSERT_TRUE(closed_on_main) << "the task ran on the main thread inside the loop";
    }
}

TEST_F(Shell_, events_sent_every_millisecond_while_a_stop_signal_closes_the_window_end_with_the_loop)
{
    // Regression: after the loop ended the sender's thread took the main context and deadlocked on
    // the queue's lock, so closing the loop blocked for ever.
    const int runs = repeats(200);
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::thread emitter;
        std::atomic<int> sent{0};
        run_shell(
            [&](AppHandle& app) {
                emitter = std::thread([&] {
                    for (int n = 0; app.emit("tezmar-test-event", json::Json{{"n", n}}); ++n) {
                        // The stop comes from outside while events keep coming.
                        if (++sent == 20) ::kill(::getpid(), SIGTERM);
                        std::this_thread::sleep_for(1ms);
                    }
                });
            },
            [&] {
                Watchdog watchdog(test::HANG_GUARD, "the emitting thread");
                emitter.join();
            },
            "a close with events coming every millisecond");
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_GE(sent.load(), 20) << "the window closed on the stop signal, not before";
    }
}

TEST_F(Shell_, a_caller_waiting_for_the_window_placement_to_be_saved_returns_when_the_loop_ends_without_it)
{
    // Regression: the caller kept a copy of the promise, so a task dropped at exit never ended its wait.
    const int runs = repeats(20);
    for (int run = 0; run < runs; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        std::thread caller;
        std::promise<void> returned;
        bool caller_returned = false;
        run_shell(
            [&](AppHandle& app) {
                caller = std::thread([&] {
                    app.save_window_state();
                    returned.set_value();
                });
                // The save is queued by now; the window then goes before the loop ever runs it.
                std::this_thread::sleep_for(100ms);
                close_windows(true);
            },
            [&] {
                caller_returned = returned.get_future().wait_for(test::HANG_GUARD) == std::future_status::ready;
                if (caller_returned) {
                    caller.join();
                } else {
                    std::fprintf(stderr, "the caller still waits for the placement to be saved\n");
                    std::fflush(stderr);
                    std::_Exit(4); // it holds the shell, which must not go while it waits
                }
            },
            "a run whose window closed in set-up");
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(caller_returned);
    }
}

TEST_F(Shell_, a_keyboard_question_holds_no_thread_while_the_main_thread_is_busy_and_answers_once_it_is_free)
{
    // Regression: the command's thread waited on the busy main thread, at first without a limit.
    std::thread caller;
    std::promise<void> returned;
    std::promise<Answer> answer;
    std::future<Answer> got = answer.get_future();
    std::future_status while_busy = std::future_status::ready;
    std::future_status once_free = std::future_status::timeout;
    struct Look {
        std::future<Answer>* got;
        std::future_status* status;
    } look{&got, &once_free};
    run_shell(
        [&](AppHandle& app) {
            caller = std::thread([&] {
                keyboard::keyboard_layout(app, [&](Answer value) { answer.set_value(std::move(value)); });
                returned.set_value();
            });
            // The main thread is held here until the asking thread is free again.
            returned.get_future().wait();
            while_busy = got.wait_for(0s);
            // Queued behind the question, which the loop runs first once set-up returns.
            g_idle_add(
                +[](gpointer data) -> gboolean {
                    auto* seen = static_cast<Look*>(data);
                    *seen->status = seen->got->wait_for(0s);
                    close_windows(true);
                    return G_SOURCE_REMOVE;
                },
                &look);
        },
        [&] { caller.join(); }, "a run whose main thread was held in set-up");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(while_busy, std::future_status::timeout) << "answered before the main thread asked";
    ASSERT_EQ(once_free, std::future_status::ready) << "the free main thread did not answer";
    Answer value = got.get();
    ASSERT_TRUE(value.has_value());
    EXPECT_TRUE(value->is_string() || value->is_null()) << json::dump(*value);
}

} // namespace
} // namespace quindal
