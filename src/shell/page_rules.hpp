#pragma once
// The rules by which the shell serves its own page and guards its web view, kept apart from the
// toolkit so they can be tested alone. Pure and safe from any thread.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quindal::shell {

inline constexpr std::string_view app_origin = "tezmar://localhost";
inline constexpr std::string_view dev_origin = "http://127.0.0.1:5174";

// The configured policy with the script hashes added to its script-src directive (a
// script-src directive is added when the policy has none).
std::string compose_policy(std::string_view policy, std::span<const std::string_view> script_hashes);

// The Content-Type for a served file, by its extension.
std::string_view mime_for_path(std::string_view path);

// The embedded file a request path asks for: "/" is "/index.html"; a query or fragment is
// dropped. None for a path that leaves the root.
std::optional<std::string> page_file_for(std::string_view path);

// Whether the web view may navigate to `uri`: the app origin, and the development server's when
// `development` is set. The origin must match whole, so "tezmar://localhost.evil/" is refused.
bool navigation_allowed(std::string_view uri, bool development);

// The command name of an ipc request: its path without the leading "/". None when the request
// is not for ipc://localhost/.
std::optional<std::string> command_name_for(std::string_view uri);

// The script that hands one event to the page's hub; `payload` is JSON text or empty for none.
// Its value is never sent back to this process.
std::string event_script(std::string_view name, std::string_view payload);

// How the web view draws the page's frames: every one painted on the CPU, on the page's own
// thread (no GPU path), or as WebKit chooses.
enum class Drawing { Cpu, WebKit };

// Defines the page's view of the shell before any of the page's own script runs; with
// Drawing::Cpu it tells the page so, and the page paces its loops by it.
std::string bootstrap_script(Drawing drawing);

} // namespace quindal::shell
