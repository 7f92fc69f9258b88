#pragma once
// The updater's settings, fixed when the executable is built: where releases are announced, the
// key that signs them and how an installer is started. The application runs with
// updater_settings(); tests build their own to point at a loopback server and their own key.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quindal::app_update {

struct UpdaterSettings {
    // One https address; "{{current_version}}", "{{target}}", "{{arch}}" and "{{bundle_type}}" are
    // filled in, plain or percent-encoded. Empty (the configuration's "endpoints" is empty): the
    // program does not update itself and never asks.
    std::string endpoint;
    // The base64 of the minisign public-key file (152 characters).
    std::string pubkey;
    // A signature must name the version it was signed for.
    bool require_signed_version = true;
    // Passed to the installer as "--<mode>".
    std::string install_mode;
    // The trust anchors for the update server instead of the system's (tests only).
    std::optional<std::filesystem::path> ca_file;
    // An installer larger than this fails its download.
    std::uint64_t max_installer_bytes = 512ull << 20;
    // Each connection to the update server is set up (look-up, TCP, TLS) within this, or the
    // check fails; a server that never answers must not hold the pass until its limit.
    std::chrono::milliseconds connect_timeout{30000};
};

// This build's operating system, architecture and installer kind, as the endpoint and the
// manifest's platform keys name them.
inline constexpr const char* UPDATE_TARGET = "linux";
inline constexpr const char* UPDATE_ARCH = "x86_64";
// The kind of package the program was installed from; this build carries no such mark.
inline constexpr const char* UPDATE_BUNDLE_TYPE = "unknown";

const UpdaterSettings& updater_settings();

} // namespace quindal::app_update
