#pragma once
// The application configuration, fixed when the executable is built (config/app.json compiled in):
// identity, the one window, the page's content-security policies, where the page comes from, and
// the updater's settings. Nothing is read at run time. Pure and safe from any thread.
//
// The addresses are shipped empty, each turning its feature off: "service.baseAddress" "" (no
// catalog, no journal synchronisation), "updater.endpoints" [] (no update checks). The maker's web
// site, "makerSite", is read by the page's build, not here.
#include <expected>
#include <string>
#include <vector>

namespace quindal {

struct WindowConfig {
    std::string label;
    std::string url;
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool visible = false;
    bool resizable = true;
    bool maximized = false;
    bool fullscreen = false;
    bool decorations = true;
};

struct UpdaterConfig {
    // Each address holds "{{target}}", which the updater fills with the running build's target.
    // Empty: the program does not update itself.
    std::vector<std::string> endpoints;
    // The base64 text of the minisign public-key file that verifies every release.
    std::string pubkey;
    bool require_signed_version = true;
    std::string install_mode;
};

struct ServiceConfig {
    // "https://host" without a trailing "/"; empty when the build has no service.
    std::string base_address;
};

struct AppConfig {
    std::string identifier;
    std::string product_name;
    std::string version;
    WindowConfig window;
    std::string csp;     // production policy, before the shell adds the script hashes
    std::string dev_csp; // used only with the development server
    std::string dev_url;
    UpdaterConfig updater;
    ServiceConfig service;
};

// Reads the compiled-in text; fails only on a broken build, with the reader's description.
std::expected<AppConfig, std::string> read_app_config();

} // namespace quindal
