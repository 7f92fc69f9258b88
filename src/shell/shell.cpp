#include "shell/shell.hpp"

#include <cstdio>
#include <future>
#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <libsoup/soup.h>

#include "platform/folders.hpp"
#include "platform/graphics.hpp"
#include "platform/keyboard.hpp"
#include "shell/click_tooltips.hpp"
#include "shell/embedded_page.hpp"
#include "shell/page_rules.hpp"

namespace quindal::shell {
namespace {

// How long a caller on another thread waits for the main thread to do something for it.
constexpr std::chrono::seconds main_thread_wait{5};

// Arguments past this size are not read; no command takes more than a few kilobytes.
constexpr gsize max_ipc_body = 64 * 1024 * 1024;

struct Reply {
    int status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

const char* reason_for(int status)
{
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return "Error";
    }
}

// Main thread only. Takes the request's reference that the caller holds.
void finish(WebKitURISchemeRequest* request, Reply reply)
{
    auto owned = adopt(request);
    // The stream owns the body from here: a library answer is tens of megabytes, not copied again.
    const auto size = static_cast<gint64>(reply.body.size());
    auto* body = new std::string(std::move(reply.body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer owned_body) { delete static_cast<std::string*>(owned_body); }, body);
    auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    auto response = adopt(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), reply.status, reason_for(reply.status));
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : reply.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (!reply.content_type.empty()) soup_message_headers_replace(headers, "Content-Type", reply.content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes the headers
    // After the headers, which would otherwise replace it.
    if (!reply.content_type.empty()) webkit_uri_scheme_response_set_content_type(response.get(), reply.content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(owned.get(), response.get());
}

std::string method_of(WebKitURISchemeRequest* request)
{
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    return method ? method : "GET";
}

// The page's origin may read what our schemes answer.
void allow_page_origin(Reply& reply)
{
    reply.headers.emplace_back("Access-Control-Allow-Origin", "*");
}

std::optional<std::string> read_body(WebKitURISchemeRequest* request)
{
    GInputStream* raw = webkit_uri_scheme_request_get_http_body(request);
    if (raw == nullptr) return std::string();
    auto stream = adopt(raw);
    std::string body;
    char chunk[16384];
    for (;;) {
        gssize got = g_input_stream_read(stream.get(), chunk, sizeof chunk, nullptr, nullptr);
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        body.append(chunk, static_cast<std::size_t>(got));
        if (body.size() > max_ipc_body) return std::nullopt;
    }
    return body;
}

// With only a software rasterizer, WebKit's GPU path paints and composes every frame on the CPU
// through GL, dearer than its CPU path for the same page (bench/idle_cpu.sh), and has crashed the
// web process in swrast_dri.so; a real GPU keeps WebKit's own choice.
Drawing drawing_for(Acceleration forced)
{
    switch (forced) {
    case Acceleration::OnDemand: return Drawing::WebKit;
    case Acceleration::Never: return Drawing::Cpu;
    case Acceleration::ByRenderer: break;
    }
    return platform::window_renderer() == platform::Renderer::Software ? Drawing::Cpu : Drawing::WebKit;
}

void choose_acceleration(WebKitSettings* settings, Acceleration forced, Drawing drawing)
{
    if (forced == Acceleration::OnDemand)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND);
    else if (drawing == Drawing::Cpu)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

} // namespace

Shell::Shell(Application& application, ShellContext context)
    : m_application(application), m_context(std::move(context)), m_main_thread(std::this_thread::get_id())
{
}

Shell::~Shell()
{
    close_main_loop();
    // The signal sources call back into this object.
    if (m_terminate_source != 0) g_source_remove(m_terminate_source);
    if (m_interrupt_source != 0) g_source_remove(m_interrupt_source);
    if (m_window && m_window->alive()) gtk_widget_destroy(GTK_WIDGET(m_window->gtk()));
}

std::expected<std::unique_ptr<Shell>, std::string> Shell::create(Application& application, ShellContext context,
                                                                 const DesktopExtras& extras)
{
    if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("the display cannot be opened"));
    std::unique_ptr<Shell> shell(new Shell(application, std::move(context)));
    if (!shell->build(extras)) return std::unexpected(std::string("the window cannot be created"));
    return shell;
}

bool Shell::build(const DesktopExtras& extras)
{
    // The keyboard layout is read over GTK's own X connection; on Wayland there is none to ask.
    GdkDisplay* display = gdk_display_get_default();
    platform::set_keyboard_display(display && GDK_IS_X11_DISPLAY(display) ? GDK_DISPLAY_XDISPLAY(display) : nullptr);

    // The page's own storage (the front end keeps its settings there) lives with our local data.
    std::string data_dir, cache_dir;
    if (auto local = platform::app_local_data_folder()) {
        data_dir = (*local / "WebView").string();
        cache_dir = (*local / "WebView" / "cache").string();
    }
    auto manager = adopt(data_dir.empty()
                             ? webkit_website_data_manager_new_ephemeral()
                             : webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                               "base-cache-directory", cache_dir.c_str(), nullptr));
    m_web_context = adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
    WebKitWebContext* context = m_web_context.get();

    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (const char* scheme : {"tezmar", "ipc", "appicon"}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    webkit_web_context_register_uri_scheme(context, "tezmar", &Shell::on_page_request, this, nullptr);
    webkit_web_context_register_uri_scheme(context, "ipc", &Shell::on_ipc_request, this, nullptr);
    webkit_web_context_register_uri_scheme(context, "appicon", &Shell::on_appicon_request, this, nullptr);

    m_content = adopt(webkit_user_content_manager_new());
    auto add_script = [&](std::string_view source, WebKitUserScriptInjectionTime when) {
        WebKitUserScript* script = webkit_user_script_new(std::string(source).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          when, nullptr, nullptr);
        webkit_user_content_manager_add_script(m_content.get(), script);
        webkit_user_script_unref(script);
    };
    // Chosen before the page's first script, which paces its loops by it.
    const Drawing drawing = drawing_for(extras.acceleration);
    add_script(bootstrap_script(drawing), WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START);
    if (!extras.page_script.empty()) add_script(extras.page_script, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END);

    const WindowConfig& config = m_application.config().window;
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    if (window == nullptr) return false;
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    GdkGeometry minimum{};
    minimum.min_width = config.min_width;
    minimum.min_height = config.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &minimum, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
    gtk_window_set_decorated(GTK_WINDOW(window), config.decorations);
    m_window = std::make_unique<GtkMainWindow>(GTK_WINDOW(window));

    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                          m_content.get(), nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(m_view);
    webkit_settings_set_enable_developer_extras(settings, m_context.development);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, extras.console_to_stdout);
    choose_acceleration(settings, extras.acceleration, drawing);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(m_view));

    g_signal_connect(m_view, "decide-policy", G_CALLBACK(&Shell::on_decide_policy), this);
    g_signal_connect(m_view, "load-changed", G_CALLBACK(&Shell::on_load_changed), this);
    g_signal_connect(m_view, "web-process-terminated", G_CALLBACK(&Shell::on_web_process_terminated), this);
    quiet_tooltips_after_press(GTK_WIDGET(m_view));
    // No new windows, no permissions beyond our schemes, and no context menu with its reload
    // and inspector entries outside development.
    g_signal_connect(m_view, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                         return nullptr;
                     }),
                     nullptr);
    g_signal_connect(m_view, "permission-request",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* request, gpointer) -> gboolean {
                         webkit_permission_request_deny(request);
                         return TRUE;
                     }),
                     nullptr);
    if (!m_context.development)
        g_signal_connect(m_view, "context-menu",
                         G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer)
                                        -> gboolean { return TRUE; }),
                         nullptr);

    // Before GTK's own handlers, which end the emission; GDK has updated the window's size by then.
    g_signal_connect(window, "configure-event", G_CALLBACK(&Shell::on_configure), this);
    g_signal_connect(window, "window-state-event", G_CALLBACK(&Shell::on_window_state), this);
    g_signal_connect(window, "delete-event", G_CALLBACK(&Shell::on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(&Shell::on_destroy), this);
    // A stop asked by the session or a terminal closes the window as the user would.
    m_terminate_source = g_unix_signal_add(SIGTERM, &Shell::on_terminate_signal, this);
    m_interrupt_source = g_unix_signal_add(SIGINT, &Shell::on_terminate_signal, this);

    // Without a page to open no web process is started.
    if (!m_context.start_uri.empty()) webkit_web_view_load_uri(m_view, m_context.start_uri.c_str());
    return true;
}

void Shell::run()
{
    m_application.setup(*this, m_window.get());
    if (m_window->alive()) gtk_main();
    close_main_loop();
    m_application.on_run_event(*this, RunEvent::Exit, m_window->alive() ? m_window.get() : nullptr);
}

void Shell::present()
{
    if (m_window->alive()) gtk_window_present(m_window->gtk());
}

// ---- AppHandle ------------------------------------------------------------------------------

bool Shell::run_on_main(std::function<void()> task)
{
    if (!on_main_thread()) return m_tasks.post(std::move(task));
    {
        std::lock_guard lock(m_lock);
        if (m_closed) return false;
    }
    task();
    return true;
}

void Shell::close_main_loop()
{
    {
        std::lock_guard lock(m_lock);
        m_closed = true;
        m_events.clear();
    }
    // Destroying the tasks unrun tells their senders that no answer will come.
    m_tasks.close();
}

bool Shell::emit(std::string_view event, std::optional<json::Json> payload)
{
    std::string script = event_script(event, payload ? json::dump(*payload) : std::string());
    {
        std::lock_guard lock(m_lock);
        if (m_closed) return false;
        m_events.push_back(std::move(script));
    }
    return run_on_main([this] { flush_events(); });
}

// WebKit drops scripts evaluated before the first load commits, so events wait for it.
void Shell::flush_events()
{
    std::deque<std::string> ready;
    {
        std::lock_guard lock(m_lock);
        if (!m_page_ready || m_view == nullptr) return;
        ready.swap(m_events);
    }
    for (const auto& script : ready)
        webkit_web_view_evaluate_javascript(m_view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
}

std::expected<std::filesystem::path, platform::PlatformError> Shell::app_data_folder()
{
    return platform::app_data_folder();
}

void Shell::save_window_state()
{
    auto save = [this] {
        if (m_window && m_window->alive())
            window_state::save_window_state(*m_window, window_state::window_state_path(*this));
    };
    if (on_main_thread()) {
        save();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // Only the task holds the promise: dropped unrun at exit, it breaks it and the wait ends.
    if (!run_on_main([save, done = std::move(done)] {
            save();
            done->set_value();
        }))
        return;
    // A main thread busy elsewhere must not hold the caller (an update about to start) for ever.
    (void)finished.wait_for(main_thread_wait);
}

// ---- schemes --------------------------------------------------------------------------------

bool Shell::request_from_our_page(WebKitURISchemeRequest* request) const
{
    if (webkit_uri_scheme_request_get_web_view(request) != m_view) return false;
    const char* page = webkit_web_view_get_uri(m_view);
    return page != nullptr && navigation_allowed(page, m_context.development);
}

void Shell::on_page_request(WebKitURISchemeRequest* request, gpointer data)
{
    auto* self = static_cast<Shell*>(data);
    g_object_ref(request);
    Reply reply;
    std::string method = method_of(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<std::string> file = page_file_for(path ? path : "");
    std::optional<std::span<const unsigned char>> bytes;
    if (file && uri && navigation_allowed(uri, false)) bytes = embedded_file(*file);
    if (method != "GET" && method != "HEAD") {
        reply = Reply{405, "text/plain", "Method Not Allowed", {{"Allow", "GET"}}};
    } else if (!bytes) {
        reply = Reply{404, "text/plain", "Not Found", {}};
    } else {
        reply.content_type = std::string(mime_for_path(*file));
        if (method == "GET") reply.body.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
    }
    reply.headers.emplace_back("Content-Security-Policy", self->m_context.policy);
    finish(request, std::move(reply));
}

void Shell::on_ipc_request(WebKitURISchemeRequest* request, gpointer data)
{
    auto* self = static_cast<Shell*>(data);
    g_object_ref(request);
    std::string method = method_of(request);
    Reply reply;
    allow_page_origin(reply);
    if (method == "OPTIONS") {
        reply.status = 204;
        reply.headers.emplace_back("Access-Control-Allow-Methods", "POST");
        reply.headers.emplace_back("Access-Control-Allow-Headers", "Content-Type");
        // WebKitGTK 2.50 sends our calls without a preflight. Should a later one preflight them, it
        // may keep the answer for 600 s (its longest) instead of 5 s: a polled command then still
        // pays one round trip, not two.
        reply.headers.emplace_back("Access-Control-Max-Age", "600");
        finish(request, std::move(reply));
        return;
    }
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<std::string> name = command_name_for(uri ? uri : "");
    std::optional<std::string> body = read_body(request);
    if (method != "POST") {
        reply.status = 405;
        reply.headers.emplace_back("Allow", "POST");
    } else if (!self->request_from_our_page(request)) {
        reply.status = 403;
    } else if (!name || !body) {
        reply.status = 400;
        reply.content_type = "application/json";
        reply.body = json::dump(json::Json("the request cannot be read"));
    }
    if (reply.status != 200) {
        finish(request, std::move(reply));
        return;
    }

    // The answer may come from a command's own thread; the request is finished on this one.
    auto respond = [self, request](Answer answer) {
        Reply done;
        allow_page_origin(done);
        done.status = answer ? 200 : 400;
        done.content_type = "application/json";
        done.body = json::dump(answer ? std::move(*answer) : std::move(answer.error()));
        if (!self->run_on_main([request, done = std::move(done)]() mutable { finish(request, std::move(done)); })) {
            // The loop is gone: nobody is waiting for the answer any more.
        }
    };
    if (!self->m_application.invoke_handler(*self, *name, *body, respond)) {
        reply.status = 400;
        reply.content_type = "application/json";
        reply.body = json::dump(not_found_error(*name));
        finish(request, std::move(reply));
    }
}

void Shell::on_appicon_request(WebKitURISchemeRequest* request, gpointer data)
{
    auto* self = static_cast<Shell*>(data);
    g_object_ref(request);
    // The whole address: the path alone would lose the "?s=" that names the exact icon.
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    self->m_application.appicon_protocol(*self, method_of(request), uri ? uri : "", [self, request](SchemeAnswer answer) {
        Reply reply{answer.status, answer.content_type, std::move(answer.body), std::move(answer.headers)};
        allow_page_origin(reply);
        self->run_on_main([request, reply = std::move(reply)]() mutable { finish(request, std::move(reply)); });
    });
}

// ---- the web view's lock-down and load -------------------------------------------------------

gboolean Shell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data)
{
    auto* self = static_cast<Shell*>(data);
    switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        if (uri && navigation_allowed(uri, self->m_context.development))
            webkit_policy_decision_use(decision);
        else
            webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        webkit_policy_decision_ignore(decision);
        return TRUE;
    default:
        return FALSE;
    }
}

void Shell::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    auto* self = static_cast<Shell*>(data);
    if (event == WEBKIT_LOAD_STARTED) {
        std::lock_guard lock(self->m_lock);
        self->m_page_ready = false;
    } else if (event == WEBKIT_LOAD_COMMITTED) {
        {
            std::lock_guard lock(self->m_lock);
            self->m_page_ready = true;
        }
        self->flush_events();
    } else if (event == WEBKIT_LOAD_FINISHED) {
        self->m_page_losses = 0;
    }
}

// ---- the page's process ends under us --------------------------------------------------------

void Shell::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data)
{
    static_cast<Shell*>(data)->page_process_ended(reason);
}

void Shell::page_process_ended(WebKitWebProcessTerminationReason reason)
{
    {
        // Until the new page commits, events wait: evaluated now they would go nowhere.
        std::lock_guard lock(m_lock);
        m_page_ready = false;
    }
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED              ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                           : "was ended";
    if (!m_window->alive() || m_exit_requested) return;
    // The run the page drove ends as a stop ends it, before a new page can start another.
    m_application.on_page_gone(*this);
    // A page that dies again before it has ever finished loading would only die once more.
    constexpr int reload_tries = 3;
    if (++m_page_losses > reload_tries) {
        std::fprintf(stderr, "The page's web process %s again before the page loaded; not loading it again\n", why);
        return;
    }
    std::fprintf(stderr, "The page's web process %s; loading the page again\n", why);
    if (!m_context.start_uri.empty()) webkit_web_view_load_uri(m_view, m_context.start_uri.c_str());
}

// ---- window and run events ---------------------------------------------------------------------

gboolean Shell::on_configure(GtkWidget*, GdkEventConfigure*, gpointer data)
{
    auto* self = static_cast<Shell*>(data);
    if (!self->m_window->alive()) return FALSE;
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(self->m_window->gtk(), &x, &y);
    gtk_window_get_size(self->m_window->gtk(), &width, &height);
    bool moved = !self->m_configured || x != self->m_last_x || y != self->m_last_y;
    bool resized = !self->m_configured || width != self->m_last_width || height != self->m_last_height;
    self->m_configured = true;
    self->m_last_x = x;
    self->m_last_y = y;
    self->m_last_width = width;
    self->m_last_height = height;
    if (resized) self->m_application.on_window_event(*self, *self->m_window, WindowEvent::Resized);
    if (moved) self->m_application.on_window_event(*self, *self->m_window, WindowEvent::Moved);
    return FALSE;
}

gboolean Shell::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data)
{
    auto* self = static_cast<Shell*>(data);
    // Maximizing or restoring changes the size the way the window reports it.
    if (self->m_window->alive() && (event->changed_mask & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)))
        self->m_application.on_window_event(*self, *self->m_window, WindowEvent::Resized);
    return FALSE;
}

gboolean Shell::on_delete(GtkWidget*, GdkEvent*, gpointer data)
{
    auto* self = static_cast<Shell*>(data);
    self->m_application.on_window_event(*self, *self->m_window, WindowEvent::CloseRequested);
    return FALSE; // the close goes ahead
}

void Shell::on_destroy(GtkWidget*, gpointer data)
{
    auto* self = static_cast<Shell*>(data);
    self->m_application.on_window_event(*self, *self->m_window, WindowEvent::Destroyed);
    self->m_window->forget();
    {
        std::lock_guard lock(self->m_lock);
        self->m_view = nullptr;
    }
    self->request_exit();
}

void Shell::request_exit()
{
    if (m_exit_requested) return;
    m_exit_requested = true;
    m_application.on_run_event(*this, RunEvent::ExitRequested, m_window->alive() ? m_window.get() : nullptr);
    // A window closed during set-up ends the run before the loop starts.
    if (gtk_main_level() > 0) gtk_main_quit();
}

gboolean Shell::on_terminate_signal(gpointer data)
{
    auto* self = static_cast<Shell*>(data);
    if (self->m_window->alive()) gtk_window_close(self->m_window->gtk());
    return G_SOURCE_CONTINUE;
}

} // namespace quindal::shell
