// The reference the window benches compare with: a bare GTK 3 + WebKitGTK window of the program's
// size serving the program's two schemes and nothing else. "tezmar://localhost/" answers a small
// page (or the file given with --page); every POST to "ipc://localhost/<name>" is answered at once
// on the main thread with null, except "test_report", whose "report" is printed as
// "probe <json>" as the window test application prints it, so that the benches' page scripts
// run here unchanged. --script FILE is injected into the page after its document is parsed, as
// the window test application injects TEZMAR_WINDOW_EXTRA_SCRIPT. --hardware-acceleration
// on-demand|never|always|webkit sets the web view's policy (default: the program's own choice, never
// on a software renderer and WebKit's own elsewhere, so that both draw alike). --root DIR serves
// the page's files from a folder (a built front end) instead of the small page. To tell which of
// the program's differences costs what, --policy TEXT sends the page's answers with that
// Content-Security-Policy (and nosniff) as the program does, and --data-dir DIR keeps the web
// view's data in DIR as the program does instead of an ephemeral store. --bootstrap cpu|webkit|auto
// adds the program's own script at document start, as it tells the page how frames are drawn (a
// page served with --root paces its loops by it); auto tells it as the program would here.
// --answers program answers every command as the program answers its unknown command: status 400
// with its reason phrase and a JSON error body (the page's error format), so that WebKit's work for
// an error status can be told from the rest.
//
// When the first command has been answered it prints "first-answer <ns>" (CLOCK_REALTIME), so
// that a bench can time exec to the first answer against the program's own start.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "platform/graphics.hpp"
#include "shell/page_rules.hpp"

namespace {

std::string page_html = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Tezmar</title></head>"
                        "<body><p>bare</p></body></html>";
bool answered_once = false;

std::string read_text(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// With --policy: the program's page headers.
std::string page_policy;
// With --answers program: commands answered as the program answers an unknown one.
bool program_answers = false;

void finish(WebKitURISchemeRequest* request, int status, const char* type, const std::string& body,
            bool page = false)
{
    GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(body.data(), body.size()), body.size(), g_free);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, status, program_answers && status == 400 ? "Bad Request" : nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
    if (page && !page_policy.empty()) {
        soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
        soup_message_headers_append(headers, "Content-Security-Policy", page_policy.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_response_set_content_type(response, type);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// With --root, the page's files come from that folder (a built front end), so that the page's own
// cost can be told from the program's.
std::string page_root;

const char* type_of(const std::string& path)
{
    auto ends = [&](const char* suffix) { return path.ends_with(suffix); };
    if (ends(".html")) return "text/html";
    if (ends(".js")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".woff2")) return "font/woff2";
    return "application/octet-stream";
}

void on_page(WebKitURISchemeRequest* request, gpointer)
{
    if (page_root.empty()) {
        finish(request, 200, "text/html", page_html, true);
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string file = path == nullptr || std::strcmp(path, "/") == 0 ? "/index.html" : path;
    if (file.find("..") != std::string::npos) file = "/index.html";
    finish(request, 200, type_of(file), read_text((page_root + file).c_str()), true);
}

std::string read_body(WebKitURISchemeRequest* request)
{
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    std::string body;
    if (stream == nullptr) return body;
    char chunk[16384];
    gssize got = 0;
    while ((got = g_input_stream_read(stream, chunk, sizeof chunk, nullptr, nullptr)) > 0) body.append(chunk, got);
    g_object_unref(stream);
    return body;
}

void on_ipc(WebKitURISchemeRequest* request, gpointer)
{
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string body = read_body(request);
    if (path != nullptr && std::strcmp(path, "/test_report") == 0) {
        // The report is the one key of the arguments: print what follows "report": up to the
        // object's closing brace, as the window test application prints the parsed value.
        const std::string key = "\"report\":";
        auto at = body.find(key);
        std::string report = at == std::string::npos ? body : body.substr(at + key.size(), body.size() - at - key.size() - 1);
        std::printf("probe %s\n", report.c_str());
        std::fflush(stdout);
    }
    if (program_answers && (path == nullptr || std::strcmp(path, "/test_report") != 0)) {
        const std::string name = path == nullptr ? "" : path + 1;
        finish(request, 400, "application/json", "\"command `" + name + "` not found\"");
    } else {
        finish(request, 200, "application/json", "null");
    }
    if (!answered_once) {
        answered_once = true;
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        std::printf("first-answer %lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv)
{
    gtk_init(&argc, &argv);
    std::string script;
    const char* policy = nullptr;
    const char* data_dir = nullptr;
    const char* bootstrap = nullptr;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--page") == 0) page_html = read_text(argv[i + 1]);
        else if (std::strcmp(argv[i], "--script") == 0) script = read_text(argv[i + 1]);
        else if (std::strcmp(argv[i], "--hardware-acceleration") == 0) policy = argv[i + 1];
        else if (std::strcmp(argv[i], "--root") == 0) page_root = argv[i + 1];
        else if (std::strcmp(argv[i], "--policy") == 0) page_policy = argv[i + 1];
        else if (std::strcmp(argv[i], "--data-dir") == 0) data_dir = argv[i + 1];
        else if (std::strcmp(argv[i], "--bootstrap") == 0) bootstrap = argv[i + 1];
        else if (std::strcmp(argv[i], "--answers") == 0) program_answers = std::strcmp(argv[i + 1], "program") == 0;
    }

    // The program's own rule for what draws the window: the default policy and --bootstrap auto.
    const bool software = quindal::platform::window_renderer() == quindal::platform::Renderer::Software;
    WebKitWebContext* context = nullptr;
    if (data_dir == nullptr) {
        context = webkit_web_context_new_ephemeral();
    } else {
        const std::string cache = std::string(data_dir) + "/cache";
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
            "base-data-directory", data_dir, "base-cache-directory", cache.c_str(), nullptr);
        context = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
    }
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    for (const char* scheme : {"tezmar", "ipc"}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
    webkit_web_context_register_uri_scheme(context, "tezmar", on_page, nullptr, nullptr);
    webkit_web_context_register_uri_scheme(context, "ipc", on_ipc, nullptr, nullptr);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (bootstrap != nullptr) {
        using quindal::shell::Drawing;
        const bool cpu = std::strcmp(bootstrap, "auto") == 0 ? software : std::strcmp(bootstrap, "cpu") == 0;
        const std::string text = quindal::shell::bootstrap_script(cpu ? Drawing::Cpu : Drawing::WebKit);
        WebKitUserScript* user = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, user);
        webkit_user_script_unref(user);
    }
    if (!script.empty()) {
        WebKitUserScript* user = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, user);
        webkit_user_script_unref(user);
    }

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Tezmar");
    gtk_window_set_default_size(GTK_WINDOW(window), 1320, 860);
    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    std::fprintf(stderr, "hardware acceleration policy before the options: %d\n",
                 static_cast<int>(webkit_settings_get_hardware_acceleration_policy(settings)));
    if (policy == nullptr && software) policy = "never";
    if (policy != nullptr && std::strcmp(policy, "webkit") != 0) {
        if (std::strcmp(policy, "never") == 0)
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        else if (std::strcmp(policy, "always") == 0)
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
        else
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND);
    }
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    webkit_web_view_load_uri(view, "tezmar://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
