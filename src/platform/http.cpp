#include "platform/http.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include <curl/curl.h>

namespace quindal::platform {
namespace {

struct CurlFree {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

void global_init()
{
    // curl_global_init is not safe to race; do it once for the process.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
    const HttpRequest& request;
    const ChunkCallback* on_chunk; // none: collect the body
    CURL* curl;
    HttpResponse response{};
    std::uint64_t received = 0;
    bool first_chunk = true;
    std::optional<std::uint64_t> announced{};
    std::optional<HttpError> failure{};

    Exchange(const HttpRequest& request, const ChunkCallback* on_chunk, CURL* curl)
        : request(request), on_chunk(on_chunk), curl(curl)
    {
    }

    bool fail(HttpFailure kind, std::string text, long status = 0)
    {
        if (!failure) failure = HttpError{kind, std::move(text), status};
        return false;
    }

    bool take(const char* data, std::size_t size)
    {
        if (first_chunk) {
            first_chunk = false;
            long status = 0;
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            response.status = status;
            if (on_chunk != nullptr && (status < 200 || status > 299))
                return fail(HttpFailure::Status, "the server answered status " + std::to_string(status), status);
            curl_off_t length = -1;
            if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
                announced = static_cast<std::uint64_t>(length);
            if (announced && *announced > request.max_body_bytes)
                return fail(HttpFailure::TooLarge, "the server announced " + std::to_string(*announced) +
                                                       " bytes, more than the limit of " +
                                                       std::to_string(request.max_body_bytes));
        }
        if (size > request.max_body_bytes - received)
            return fail(HttpFailure::TooLarge,
                        "the body passed the limit of " + std::to_string(request.max_body_bytes) + " bytes");
        received += size;
        if (on_chunk == nullptr) {
            response.body.append(data, size);
            return true;
        }
        if (!(*on_chunk)(std::string_view(data, size), announced))
            return fail(HttpFailure::Cancelled, "the download was stopped");
        return true;
    }

    bool still_wanted()
    {
        if (request.stop.stop_requested()) return fail(HttpFailure::Cancelled, "the exchange was cancelled");
        if (std::chrono::steady_clock::now() >= request.deadline)
            return fail(HttpFailure::TimedOut, "the exchange timed out");
        return true;
    }
};

extern "C" std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* exchange = static_cast<Exchange*>(user);
    std::size_t total = size * count;
    if (total == 0) return 0;
    return exchange->take(data, total) ? total : 0;
}

extern "C" std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* exchange = static_cast<Exchange*>(user);
    std::size_t total = size * count;
    std::string_view line(data, total);
    // Each answer of a redirect chain (and an interim 100) starts anew with its status line.
    if (line.starts_with("HTTP/")) {
        exchange->response.headers.clear();
        return total;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0)
        exchange->response.headers.push_back(
            {std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
    return total;
}

extern "C" int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<Exchange*>(user)->still_wanted() ? 0 : 1;
}

std::expected<HttpResponse, HttpError> perform(const HttpRequest& request, const ChunkCallback* on_chunk)
{
    if (request.url.size() < 8 || !equal_ignoring_case(std::string_view(request.url).substr(0, 8), "https://"))
        return std::unexpected(HttpError{HttpFailure::BadAddress, "only https addresses are allowed", 0});
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(request.deadline -
                                                                           std::chrono::steady_clock::now());
    if (remaining.count() <= 0) return std::unexpected(HttpError{HttpFailure::TimedOut, "the exchange timed out", 0});
    if (request.stop.stop_requested())
        return std::unexpected(HttpError{HttpFailure::Cancelled, "the exchange was cancelled", 0});

    global_init();
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) return std::unexpected(HttpError{HttpFailure::Network, "curl_easy_init failed", 0});
    std::unique_ptr<curl_slist, SlistFree> headers;
    for (const auto& header : request.headers) {
        std::string line = header.name + ": " + header.value;
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown == nullptr) return std::unexpected(HttpError{HttpFailure::Network, "out of memory", 0});
        headers.release();
        headers.reset(grown);
    }

    Exchange exchange{request, on_chunk, curl.get()};
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (request.ca_file) {
        curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str());
        curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Tezmar/" TEZMAR_VERSION);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (request.body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    }
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &exchange);

    CURLcode rc = curl_easy_perform(c);
    if (exchange.failure) return std::unexpected(*exchange.failure);
    if (rc != CURLE_OK) {
        std::string text = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
        switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            return std::unexpected(HttpError{HttpFailure::TimedOut, text, 0});
        case CURLE_UNSUPPORTED_PROTOCOL:
            return std::unexpected(HttpError{HttpFailure::BadAddress, text, 0});
        default:
            return std::unexpected(HttpError{HttpFailure::Network, text, 0});
        }
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    exchange.response.status = status;
    // An empty body never reached the write callback, so check a download's status here too.
    if (on_chunk != nullptr && (status < 200 || status > 299))
        return std::unexpected(HttpError{HttpFailure::Status, "the server answered status " + std::to_string(status), status});
    return std::move(exchange.response);
}

} // namespace

std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name)
{
    for (const auto& header : headers)
        if (equal_ignoring_case(header.name, name)) return std::string_view(header.value);
    return std::nullopt;
}

std::expected<HttpResponse, HttpError> https_request(const HttpRequest& request)
{
    return perform(request, nullptr);
}

std::expected<HttpResponse, HttpError> https_download(const HttpRequest& request, const ChunkCallback& on_chunk)
{
    return perform(request, &on_chunk);
}

} // namespace quindal::platform
