#pragma once
// The one client of the service: HTTPS through platform/http with the certificate and host checks
// always on and no redirects, the computer's identity on every request, the service's update
// policy read from every answer, and the service's failures turned into the program's errors.
//
// The computer's identity lives in "ServiceIdentity.json" in the application data folder:
// {"computer": lower-case UUID v4, "key": base64url of 32 random bytes}, mode 0600, created
// without replacing so that two running copies agree on it. The key authenticates this computer
// to the service (the service binds it on first contact); it is never logged or shown.
//
// Thread-safety: every member function is safe from any thread and blocks its caller for the
// whole exchange; the identity is read once and kept, behind its own lock.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <stop_token>

#include <nlohmann/json.hpp>

#include "common/command_error.hpp"
#include "common/json.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"

namespace quindal::service {

inline constexpr std::string_view IDENTITY_FILE = "ServiceIdentity.json";
inline constexpr std::string_view DAMAGED_IDENTITY_FILE = "ServiceIdentity.json.bad";
inline constexpr std::string_view COMPUTER_HEADER = "X-Tezmar-Computer";

struct Identity {
    std::string computer; // lower-case hyphenated UUID v4
    std::string key;      // 32 bytes
};

struct ServiceSettings {
    // "https://host[:port]" without a trailing "/"; empty: no service, nothing is ever sent.
    std::string base_address;
    // The trust anchors in place of the system's (tests only).
    std::optional<std::filesystem::path> ca_file;
    std::chrono::milliseconds connect_timeout{10'000};
};

// What each exchange gives the client to work with.
struct ServiceHooks {
    // The folder that holds the identity file.
    std::function<std::expected<std::filesystem::path, platform::PlatformError>()> data_folder;
    // Receives the headers of every answer, whatever its status or body.
    std::function<void(const platform::HttpHeaders&)> apply_policy;
    // The text of "X-Tezmar-Update".
    std::function<std::string()> update_status;
};

enum class Answer { Json, Bytes };

struct ServiceRequest {
    std::string path; // begins with "/"
    // Sent with POST, its keys sorted (nlohmann::json keeps objects sorted); GET without one.
    std::optional<nlohmann::json> body;
    std::uint64_t answer_limit = 0;
    std::chrono::milliseconds timeout{20'000};
    // Bytes: the icon download, which carries no update status and answers the raw body.
    Answer answer = Answer::Json;
    // Ends the exchange at once when asked, so a stopping task never waits out `timeout`.
    std::stop_token stop = {};
};

class ServiceClient {
public:
    ServiceClient(ServiceSettings settings, ServiceHooks hooks);

    // The program's own: the built-in base address (in the test build, TEZMAR_SERVICE_URL and
    // TEZMAR_SERVICE_CA when set), the application data folder, the process-wide update status.
    static ServiceClient& process_wide();

    bool configured() const { return !m_settings.base_address.empty(); }
    const std::string& base_address() const { return m_settings.base_address; }

    // One exchange, its answer parsed by the files' strict rules.
    std::expected<json::Json, CommandError> request_json(const ServiceRequest& request);
    // One exchange, its answer's bytes as they came.
    std::expected<std::string, CommandError> request_bytes(const ServiceRequest& request);

    // Reads the identity file, making it when it is missing or damaged.
    std::expected<Identity, CommandError> identity();

    // Hex of the first 16 bytes of HMAC-SHA256(identity key, e-mail hash in lower case); none for a
    // hash that is not 64 hexadecimal digits or when the identity cannot be had. Sends nothing.
    std::optional<std::string> account_fingerprint(std::string_view email_hash);

private:
    std::expected<platform::HttpResponse, CommandError> exchange(const ServiceRequest& request);

    ServiceSettings m_settings;
    ServiceHooks m_hooks;
    std::mutex m_identity_lock;
    std::optional<Identity> m_identity;
};

// The errors of the client itself; the callers pass them on unchanged.
CommandError service_error(std::string_view code);

// The settings of the built-in configuration, with the test build's environment applied.
ServiceSettings configured_service_settings();

} // namespace quindal::service
