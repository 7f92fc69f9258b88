#pragma once
// The GTK + WebKitGTK host of the application: the window "main" with its web view, our three
// URI schemes, events into the page, and the main-thread queue behind AppHandle.
//
// Create, run and destroy on the process's main thread. The AppHandle functions are safe from any
// thread. The Shell borrows the Application, which must outlive it and every command it starts.
#include <atomic>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <webkit2/webkit2.h>

#include "common/app_handle.hpp"
#include "main/app.hpp"
#include "shell/desktop.hpp"
#include "shell/gtk_ptr.hpp"
#include "shell/main_queue.hpp"
#include "shell/main_window.hpp"

namespace quindal::shell {

// What the context thread prepares before the toolkit starts.
struct ShellContext {
    std::string policy;     // the served content-security policy, script hashes included
    std::string start_uri;  // the page the window opens
    bool development = false;
};

class Shell final : public AppHandle {
public:
    // Builds the web context, the window and its web view; the window stays hidden until the
    // application's set-up shows it. Fails with a description when the toolkit cannot start.
    static std::expected<std::unique_ptr<Shell>, std::string> create(Application& application, ShellContext context,
                                                                     const DesktopExtras& extras);
    ~Shell() override;

    // Calls the set-up, runs the event loop until the window is gone, then the exit events.
    void run();
    // Brings the window to the front with the focus, as a second start asks; main thread only.
    void present();

    bool emit(std::string_view event, std::optional<json::Json> payload) override;
    bool run_on_main(std::function<void()> task) override;
    std::expected<std::filesystem::path, platform::PlatformError> app_data_folder() override;
    void save_window_state() override;

private:
    Shell(Application& application, ShellContext context);

    bool build(const DesktopExtras& extras);
    bool on_main_thread() const { return std::this_thread::get_id() == m_main_thread; }
    void flush_events();
    void close_main_loop();
    void request_exit();

    static void on_page_request(WebKitURISchemeRequest* request, gpointer self);
    static void on_ipc_request(WebKitURISchemeRequest* request, gpointer self);
    static void on_appicon_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
    void page_process_ended(WebKitWebProcessTerminationReason reason);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_terminate_signal(gpointer self);

    bool request_from_our_page(WebKitURISchemeRequest* request) const;

    Application& m_application;
    ShellContext m_context;
    const std::thread::id m_main_thread;

    GObjectPtr<WebKitWebContext> m_web_context;
    GObjectPtr<WebKitUserContentManager> m_content;
    WebKitWebView* m_view = nullptr; // owned by the window
    std::unique_ptr<GtkMainWindow> m_window;
    int m_last_x = 0, m_last_y = 0, m_last_width = 0, m_last_height = 0;
    bool m_configured = false;
    bool m_exit_requested = false;
    guint m_terminate_source = 0, m_interrupt_source = 0;

    // Main-thread work handed over from other threads, in order.
    MainQueue m_tasks;
    // Events for the page, and what decides whether they can be delivered yet.
    std::mutex m_lock;
    std::deque<std::string> m_events;
    bool m_closed = false;
    // Set from the first committed load on: before that WebKit drops what we evaluate.
    bool m_page_ready = false;
    // Page processes that ended since a page last finished loading; main thread only.
    int m_page_losses = 0;
};

} // namespace quindal::shell
