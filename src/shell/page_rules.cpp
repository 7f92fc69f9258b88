#include "shell/page_rules.hpp"

#include "common/json.hpp"

namespace quindal::shell {
namespace {

bool starts_with_origin(std::string_view uri, std::string_view origin)
{
    if (!uri.starts_with(origin)) return false;
    // The origin ends where the path begins: "tezmar://localhost" must not admit "…localhost.x".
    return uri.size() == origin.size() || uri[origin.size()] == '/';
}

} // namespace

std::string compose_policy(std::string_view policy, std::span<const std::string_view> script_hashes)
{
    std::string hashes;
    for (auto hash : script_hashes) hashes += " " + std::string(hash);
    std::string out(policy);
    auto at = out.find("script-src");
    if (at == std::string::npos) return out + "; script-src 'self'" + hashes;
    auto end = out.find(';', at);
    if (end == std::string::npos) end = out.size();
    out.insert(end, hashes);
    return out;
}

std::string_view mime_for_path(std::string_view path)
{
    struct Kind {
        std::string_view extension;
        std::string_view mime;
    };
    static constexpr Kind kinds[] = {
        {".html", "text/html"}, {".js", "text/javascript"},
        {".mjs", "text/javascript"}, {".css", "text/css"},
        {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
        {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".webp", "image/webp"},
        {".gif", "image/gif"}, {".ico", "image/x-icon"}, {".woff2", "font/woff2"},
        {".woff", "font/woff"}, {".ttf", "font/ttf"}, {".txt", "text/plain"},
        {".map", "application/json"}, {".wasm", "application/wasm"},
    };
    for (const auto& kind : kinds)
        if (path.ends_with(kind.extension)) return kind.mime;
    return "application/octet-stream";
}

std::optional<std::string> page_file_for(std::string_view path)
{
    auto cut = path.find_first_of("?#");
    if (cut != std::string_view::npos) path = path.substr(0, cut);
    if (path.empty() || path == "/") return std::string("/index.html");
    if (path.front() != '/') return std::nullopt;
    // The table has no such names, but say no before looking.
    if (path.find("/..") != std::string_view::npos || path.find('\\') != std::string_view::npos) return std::nullopt;
    return std::string(path);
}

bool navigation_allowed(std::string_view uri, bool development)
{
    if (starts_with_origin(uri, app_origin)) return true;
    return development && starts_with_origin(uri, dev_origin);
}

std::optional<std::string> command_name_for(std::string_view uri)
{
    constexpr std::string_view prefix = "ipc://localhost/";
    if (!uri.starts_with(prefix)) return std::nullopt;
    std::string_view name = uri.substr(prefix.size());
    // A query or fragment is not part of the name.
    auto cut = name.find_first_of("?#");
    if (cut != std::string_view::npos) name = name.substr(0, cut);
    return std::string(name);
}

std::string event_script(std::string_view name, std::string_view payload)
{
    // The script's value is a function, which WebKit cannot send back. Any other value is handed
    // to the window's process, and WebKit starts a JavaScript engine there to read it: about
    // 20 ms on the main thread, which held the page's files at start, and several MiB, again for
    // the first event after each 10 s without one.
    return "window.__TEZMAR__ && window.__TEZMAR__.deliver(" + json::dump(json::Json(std::string(name))) + ", " +
           (payload.empty() ? std::string("undefined") : std::string(payload)) + "); (function () {});";
}

std::string bootstrap_script(Drawing drawing)
{
    std::string_view cpu_drawing = drawing == Drawing::Cpu ? " cpuDrawing: true," : "";
    return "Object.defineProperty(window, '__TEZMAR__', {configurable: false, writable: false, value: {desktop: true," +
           std::string(cpu_drawing) +
           " pending: [], deliver(name, payload) { this.pending.push([name, payload]); }}});";
}

} // namespace quindal::shell
