#pragma once
// The desktop application as the shell runs it: the managed states, the set-up callback, the
// window and run events and the command dispatch. Nothing here touches the toolkit; the shell calls
// in on its main thread (invoke_handler from any thread) and answers window questions through
// MainWindow.
#include <functional>
#include <span>
#include <string>
#include <utility>
#include <vector>
#include <string_view>

#include "common/app_config.hpp"
#include "common/app_handle.hpp"
#include "main/app_states.hpp"
#include "main/commands.hpp"
#include "main/dispatcher.hpp"
#include "main/window_state.hpp"

namespace quindal {

// Which program this process is, by the first argument after the program path, compared whole
// and case-sensitively; anything else, or nothing, is the desktop application.
enum class Mode { ReadApps, ReadIcons, Desktop };
Mode select_mode(std::span<const std::string_view> args);

enum class WindowEvent { Resized, Moved, CloseRequested, Destroyed, Other };
enum class RunEvent { ExitRequested, Exit, Other };

// The window "main" as the application needs it: placed, then shown.
class MainWindow : public window_state::PlacementWindow {
public:
    virtual bool show() = 0;
};

// One answer of a custom-scheme request.
struct SchemeAnswer {
    int status = 200;
    // Empty when `headers` carry the type.
    std::string content_type;
    std::string body;
    // Sent in this order, before the shell's own.
    std::vector<std::pair<std::string, std::string>> headers = {};
};

// The background work that start-up and exit hand to other modules; tests put recorders in place.
struct BackgroundWork {
    std::function<void(AppHandle&, AppStates&)> start_update_checks;
    std::function<void(AppHandle&, AppStates&)> install_update_on_exit;
    // The sign-in preparation's worker: started at set-up, stopped at exit and around an update.
    std::function<void(login_prepare::PrepareControl&)> start_login_prepare;
    std::function<void(login_prepare::PrepareControl&)> stop_login_prepare;
    // At exit, before an installer may start: ends the tools that command threads still run, which
    // would otherwise outlive the program.
    std::function<void()> end_running_tools;
    // The journal's synchronisation task, spawned at set-up and owned by the journal's state.
    std::function<void(AppHandle&, AppStates&)> start_history_sync;

    // The modules' own functions.
    static BackgroundWork real();
};

class Application {
public:
    // `extra_rows` are commands only a test build adds; the release passes none.
    explicit Application(AppConfig config, std::span<const CommandRow> extra_rows = {},
                         BackgroundWork work = BackgroundWork::real());

    const AppConfig& config() const { return m_config; }
    AppStates& states() { return m_states; }

    // Once, on the main thread, after the shell made the window (none when it made no "main").
    void setup(AppHandle& app, MainWindow* main);
    // On the main thread, for every event of a window.
    void on_window_event(AppHandle& app, window_state::PlacementWindow& window, WindowEvent event);
    // On the main thread; `main` is the window "main" while it still exists.
    void on_run_event(AppHandle& app, RunEvent event, window_state::PlacementWindow* main);
    // On the main thread, when the page's web process has ended and the shell loads the page
    // again. The page drove the transfer run: what it left running ends as its stop would end it
    // (the download or installation in flight and the sign-in are cancelled, the journal's
    // attempts close as stopped, the open transfer closes once nothing runs), on a worker. When a
    // transfer was under way, the next page learns it once from "page_run_stopped".
    void on_page_gone(AppHandle& app);
    // From any thread: false when `name` is no command (see Dispatcher::invoke).
    bool invoke_handler(AppHandle& app, std::string_view name, std::string_view body, Respond respond);
    // An "appicon" request with its method and whole address; answered on one of the icon
    // workers, never on the calling thread: `respond` is called later from a worker.
    void appicon_protocol(AppHandle& app, std::string method, std::string uri, std::function<void(SchemeAnswer)> respond);

private:
    AppConfig m_config;
    // The nine managed states, constructed in their registration order; they live as long as
    // the application object, which the process never destroys while commands may run.
    AppStates m_states;
    std::span<const CommandRow> m_extra_rows;
    BackgroundWork m_work;
};

} // namespace quindal
