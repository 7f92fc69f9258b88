#pragma once
// A small HTTPS client over libcurl. HTTPS only, also on redirects; the server certificate and its
// host name are always checked, against the system's trust store or, when `ca_file` is given, only
// against that file (the tests' own authority). Every call blocks its thread and is safe from any
// thread; the per-chunk callback runs on the calling thread.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quindal::platform {

struct HttpHeader {
    std::string name;
    std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

// The first value of a header, names compared without regard to case.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name);

struct HttpRequest {
    std::string url;
    HttpHeaders headers;
    // Sent with POST when set; GET otherwise.
    std::optional<std::string> body;
    // The trust anchors instead of the system's; nothing turns the checks off.
    std::optional<std::filesystem::path> ca_file;
    // The whole exchange ends by then (connection, redirects, body).
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The limit of each connection's set-up (name look-up, TCP, TLS), never past the deadline;
    // unset, the set-up may take the time left to the deadline. Running out of it before the
    // deadline fails with Network, not TimedOut.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // False: a 3xx answer is returned as it came (a download fails with Status), nothing followed.
    bool follow_redirects = true;
    std::stop_token stop;
    // The largest body taken; a longer one fails the call with TooLarge.
    std::uint64_t max_body_bytes = 16u << 20;
};

struct HttpResponse {
    long status = 0;
    // The headers of the final answer, after any redirects, in the order they came.
    HttpHeaders headers;
    std::string body;
};

enum class HttpFailure {
    BadAddress, // not an https address
    TimedOut,   // the deadline passed (and only then)
    Cancelled,  // the stop token asked for it, or the chunk callback refused
    TooLarge,   // the body passed its cap, or announced a larger size
    Status,     // a download answered a status outside 200..299
    Network,    // connection, TLS, certificate or transfer failure, a set-up past connect_timeout
};

struct HttpError {
    HttpFailure kind;
    std::string text; // English, for diagnostics
    long status = 0;  // with Status
    // The headers of the answer when one had begun to arrive before the failure (a body past its
    // cap, a connection lost mid-body): the service's policy rides on them whatever the body.
    HttpHeaders headers;
};

// One exchange; the body is held in memory, up to `max_body_bytes`.
std::expected<HttpResponse, HttpError> https_request(const HttpRequest& request);

// Called for every chunk of a download with its bytes and the size the server announced (none
// when it announced none). Answering false stops the download with Cancelled.
using ChunkCallback = std::function<bool(std::string_view chunk, std::optional<std::uint64_t> announced)>;

// A streamed download: only an answer of status 200..299 reaches `on_chunk`; any other fails with
// Status. The body is not kept here; `max_body_bytes` caps what is passed on, and an announced size
// above it fails before the first chunk.
std::expected<HttpResponse, HttpError> https_download(const HttpRequest& request, const ChunkCallback& on_chunk);

} // namespace quindal::platform
