#include "main/app.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <iostream>

#include "appstore/transfer.hpp"
#include "catalog/icons.hpp"
#include "journal/history.hpp"
#include "signin/auth.hpp"

#include "platform/process.hpp"
#include "signin/login_prepare.hpp"
#include "sync/sync.hpp"
#include "update/app_update_apply.hpp"
#include "update/app_update_schedule.hpp"

namespace quindal {
namespace {

// What applying an update needs of the preparation, through the same hooks as set-up and exit.
class PreparationForUpdate : public app_update::SignInPreparation {
public:
    PreparationForUpdate(login_prepare::PrepareControl& control, const BackgroundWork& work)
        : m_control(control), m_work(work)
    {
    }
    void stop() override
    {
        if (m_work.stop_login_prepare) m_work.stop_login_prepare(m_control);
    }
    void clear_stop_flag() override { login_prepare::clear_stop_flag(m_control); }
    bool is_ready() override { return m_control.is_ready(); }
    void start() override
    {
        if (m_work.start_login_prepare) m_work.start_login_prepare(m_control);
    }

private:
    login_prepare::PrepareControl& m_control;
    const BackgroundWork& m_work;
};

// App icons are read from disk and hashed: a few workers of their own keep a page full of icons
// from waiting behind the command pool, and the main thread never does it.
class IconWorkers {
public:
    IconWorkers()
    {
        for (int i = 0; i < 4; ++i)
            m_threads.emplace_back([this](std::stop_token stop) { run(stop); });
    }

    void post(std::function<void()> task)
    {
        {
            std::lock_guard lock(m_lock);
            m_tasks.push_back(std::move(task));
        }
        m_ready.notify_one();
    }

private:
    void run(std::stop_token stop)
    {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(m_lock);
                if (!m_ready.wait(lock, stop, [this] { return !m_tasks.empty(); })) return;
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            task();
        }
    }

    std::mutex m_lock;
    std::condition_variable_any m_ready;
    std::deque<std::function<void()>> m_tasks;
    std::vector<std::jthread> m_threads; // last: stopped and joined before the queue goes
};

IconWorkers& icon_workers()
{
    static IconWorkers workers;
    return workers;
}

// How long the end of a lost page's run waits for the flows it stopped before it leaves the
// transfer open; they answer a stop within seconds.
constexpr std::chrono::minutes lost_page_wind_down{2};
constexpr std::chrono::milliseconds lost_page_wind_down_step{100};

// The rest of a stop for a page that can no longer send it: off the main thread, since the
// sign-in's cancel waits for its tool and the journal writes files.
void end_lost_page_run(AppHandle& app, AppStates& states, bool transfer_open, std::optional<std::uint64_t> login)
{
    if (login) (void)auth::apple_login_cancel(states.auth, states.downloads, *login);
    if (auto closed = history::close_running_attempts(app, states.history); !closed)
        std::cerr << "The page's attempts were not closed: " << closed.error().message << "\n";
    // Only the transfer the page had open: a new one cannot open before it is closed.
    if (!transfer_open) return;
    const auto until = std::chrono::steady_clock::now() + lost_page_wind_down;
    while (!downloads::end_transfer(states.downloads)) {
        if (std::chrono::steady_clock::now() > until) {
            std::cerr << "The page's transfer stays open: a download or installation did not stop\n";
            return;
        }
        std::this_thread::sleep_for(lost_page_wind_down_step);
    }
}

} // namespace

Mode select_mode(std::span<const std::string_view> args)
{
    if (args.empty()) return Mode::Desktop;
    if (args[0] == "--read-apps") return Mode::ReadApps;
    if (args[0] == "--read-icons") return Mode::ReadIcons;
    return Mode::Desktop;
}

BackgroundWork BackgroundWork::real()
{
    return {
        [](AppHandle& app, AppStates& states) { app_update::start_update_checks(app, states.update); },
        [](AppHandle& app, AppStates& states) { app_update::install_update_on_exit(app, states.update); },
        [](login_prepare::PrepareControl& prepare) { login_prepare::start_login_prepare(prepare); },
        [](login_prepare::PrepareControl& prepare) { login_prepare::stop_login_prepare(prepare); },
        [] { platform::kill_all_process_groups(); },
        [](AppHandle& app, AppStates& states) {
            sync::start_history_sync(app, states.history, service::ServiceClient::process_wide(),
                                     [](std::function<void()> task) { return TaskPool::shared().run(std::move(task)); });
        },
    };
}

Application::Application(AppConfig config, std::span<const CommandRow> extra_rows, BackgroundWork work)
    : m_config(std::move(config)), m_extra_rows(extra_rows), m_work(std::move(work))
{
}

void Application::setup(AppHandle& app, MainWindow* main)
{
    if (m_work.start_login_prepare) m_work.start_login_prepare(m_states.prepare);
    login_prepare::set_prepare_handle(m_states.prepare.shared());
    if (main != nullptr) {
        window_state::restore_window_state(
            *main, window_state::window_state_path(app),
            {static_cast<double>(m_config.window.min_width), static_cast<double>(m_config.window.min_height)});
        // A window that cannot be shown stays where the configuration put it.
        (void)main->show();
    }
    if (m_work.start_history_sync) m_work.start_history_sync(app, m_states);
    m_states.update.set_preparation(std::make_shared<PreparationForUpdate>(m_states.prepare, m_work));
    if (m_work.start_update_checks) m_work.start_update_checks(app, m_states);
}

void Application::on_window_event(AppHandle& app, window_state::PlacementWindow& window, WindowEvent event)
{
    switch (event) {
    case WindowEvent::Resized:
    case WindowEvent::Moved:
    case WindowEvent::CloseRequested:
        window_state::save_window_state(window, window_state::window_state_path(app));
        break;
    case WindowEvent::Destroyed:
        m_states.devices.stop();
        break;
    case WindowEvent::Other:
        break;
    }
}

void Application::on_run_event(AppHandle& app, RunEvent event, window_state::PlacementWindow* main)
{
    switch (event) {
    case RunEvent::ExitRequested:
        if (main != nullptr) window_state::save_window_state(*main, window_state::window_state_path(app));
        break;
    case RunEvent::Exit:
        if (main != nullptr) window_state::save_window_state(*main, window_state::window_state_path(app));
        if (m_work.stop_login_prepare) m_work.stop_login_prepare(m_states.prepare);
        if (m_work.end_running_tools) m_work.end_running_tools();
        if (m_work.install_update_on_exit) m_work.install_update_on_exit(app, m_states);
        break;
    case RunEvent::Other:
        break;
    }
}

void Application::on_page_gone(AppHandle& app)
{
    // What the page's stop sends first, set here before the new page can start anything.
    m_states.downloads.cancel_requested.exchange(true);
    m_states.install.stop_requested.exchange(true);
    // Known here, before the reload starts: the attempts are closed later, on a worker.
    if (!m_states.history.live_map.lock()->empty()) m_states.history.page_run_stopped.exchange(true);
    const bool transfer_open = m_states.downloads.transfer_active.load();
    std::optional<std::uint64_t> login;
    if (auto status = auth::apple_login_status(m_states.auth); auth::is_active_phase(status.phase))
        login = status.session_id;
    if (!TaskPool::shared().run([&app, &states = m_states, transfer_open, login] {
            end_lost_page_run(app, states, transfer_open, login);
        }))
        std::cerr << "The page's run was not ended: no worker thread\n";
}

bool Application::invoke_handler(AppHandle& app, std::string_view name, std::string_view body, Respond respond)
{
    Dispatcher dispatcher(app, m_states, m_extra_rows);
    return dispatcher.invoke(name, body, std::move(respond));
}

void Application::appicon_protocol(AppHandle& app, std::string method, std::string uri,
                                   std::function<void(SchemeAnswer)> respond)
{
    icon_workers().post([&app, method = std::move(method), uri = std::move(uri), respond = std::move(respond)] {
        auto icon = catalog::serve_app_icon(app, method, uri);
        respond(SchemeAnswer{icon.status, "", std::move(icon.body), std::move(icon.headers)});
    });
}

} // namespace quindal
