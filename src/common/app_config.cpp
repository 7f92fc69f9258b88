/*
 * Turns the configuration text compiled into the executable into an AppConfig. read_app_config
 * starts the parse, and each record has a read_json overload that names its JSON keys and ends
 * with the reader's finish(). The AppConfig overload reads the nested records and flattens two of
 * them into plain fields.
 */
#include "common/app_config.hpp"

#include "common/json.hpp"
#include "config_text.hpp"

namespace quindal {

// Found by argument-dependent lookup, so they live beside their records rather than unnamed.
json::Read<void> read_json(const json::Value& value, WindowConfig& out);
json::Read<void> read_json(const json::Value& value, UpdaterConfig& out);
json::Read<void> read_json(const json::Value& value, ServiceConfig& out);
json::Read<void> read_json(const json::Value& value, AppConfig& out);

json::Read<void> read_json(const json::Value& value, ServiceConfig& out)
{
    json::ObjectReader in(value);
    in.required("baseAddress", out.base_address);
    return in.finish();
}

json::Read<void> read_json(const json::Value& value, WindowConfig& out)
{
    json::ObjectReader in(value);
    // Text and sizes go through `required`, the five flags through `defaulted`; the record gives
    // those flags their starting values, such as visible = false and resizable = true.
    in.required("label", out.label)
        .required("url", out.url)
        .required("title", out.title)
        .required("width", out.width)
        .required("height", out.height)
        .required("minWidth", out.min_width)
        .required("minHeight", out.min_height)
        .defaulted("visible", out.visible)
        .defaulted("resizable", out.resizable)
        .defaulted("maximized", out.maximized)
        .defaulted("fullscreen", out.fullscreen)
        .defaulted("decorations", out.decorations);
    return in.finish();
}

json::Read<void> read_json(const json::Value& value, UpdaterConfig& out)
{
    json::ObjectReader in(value);
    // requireSignedVersion is read as required even though the record starts it at true.
    in.required("endpoints", out.endpoints)
        .required("pubkey", out.pubkey)
        .required("requireSignedVersion", out.require_signed_version)
        .required("installMode", out.install_mode);
    return in.finish();
}

namespace {

// Mirrors the nested "security" object, a level AppConfig does not have; its two policies end up
// directly in AppConfig.
struct Security {
    std::string csp;
    std::string dev_csp;
};

// Being in the same unnamed namespace as Security is what lets argument-dependent lookup find this
// overload.
json::Read<void> read_json(const json::Value& value, Security& out)
{
    json::ObjectReader in(value);
    in.required("csp", out.csp).required("devCsp", out.dev_csp);
    return in.finish();
}

struct Build {
    std::string dev_url;
};

json::Read<void> read_json(const json::Value& value, Build& out)
{
    json::ObjectReader in(value);
    in.required("devUrl", out.dev_url);
    return in.finish();
}

} // namespace

json::Read<void> read_json(const json::Value& value, AppConfig& out)
{
    Security security;
    Build build;
    json::ObjectReader in(value);
    in.required("identifier", out.identifier)
        .required("productName", out.product_name)
        .required("version", out.version)
        .required("window", out.window)
        .required("security", security)
        .required("build", build)
        .required("updater", out.updater)
        .required("service", out.service);
    // These copies run whether or not the reads succeeded, so `out` is meaningful only when
    // finish() reports success.
    out.csp = security.csp;
    out.dev_csp = security.dev_csp;
    out.dev_url = build.dev_url;
    return in.finish();
}

std::expected<AppConfig, std::string> read_app_config()
{
    auto config = json::read_file_text<AppConfig>(generated::config_text);
    // The reader's own error type ends here; callers get plain text with the reader's description
    // at its end.
    if (!config) return std::unexpected("the built-in configuration is unreadable: " + config.error().text());
    return std::move(*config);
}

} // namespace quindal
