/*
 * Runs one blocking HTTPS exchange through libcurl's easy interface, for whole answers and
 * streamed downloads alike. Both entry points go through perform, which turns away hopeless
 * requests, gets the shared function table, sets up a handle and hands control to libcurl; libcurl
 * then calls back into an Exchange for headers, body chunks and progress. A callback can only tell
 * libcurl to stop, so it records the reason in the Exchange first, and perform prefers that record
 * to libcurl's own code. The function table is the state that exchanges share.
 */
#include "platform/http.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

#include <curl/curl.h>
#include <dlfcn.h>

namespace quindal::platform {
namespace {

// libcurl is loaded by the first exchange, not linked: with the TLS, LDAP, RTMP and SSH libraries
// it brings (a dozen, gnutls's constructor among them) it cost some 20 ms of every start before
// the window's page could begin to load, and the first exchange only comes from a worker.
// "libcurl.so.4" is the name of its stable ABI, the one the headers describe.
struct Curl {
    decltype(&::curl_global_init) global_init = nullptr;
    decltype(&::curl_easy_init) easy_init = nullptr;
    decltype(&::curl_easy_setopt) easy_setopt = nullptr;
    decltype(&::curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&::curl_easy_perform) easy_perform = nullptr;
    decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&::curl_easy_strerror) easy_strerror = nullptr;
    decltype(&::curl_slist_append) slist_append = nullptr;
    decltype(&::curl_slist_free_all) slist_free_all = nullptr;
};

template <typename Function>
bool find_symbol(void* library, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(dlsym(library, name));
    return function != nullptr;
}

std::expected<Curl, std::string> load_curl()
{
    // Never closed: the process keeps it to the end, as it would a linked library.
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = dlerror();
        return std::unexpected(std::string("libcurl cannot be loaded: ") + (why ? why : "no reason given"));
    }
    Curl curl;
    if (!find_symbol(library, "curl_global_init", curl.global_init) ||
        !find_symbol(library, "curl_easy_init", curl.easy_init) ||
        !find_symbol(library, "curl_easy_setopt", curl.easy_setopt) ||
        !find_symbol(library, "curl_easy_getinfo", curl.easy_getinfo) ||
        !find_symbol(library, "curl_easy_perform", curl.easy_perform) ||
        !find_symbol(library, "curl_easy_cleanup", curl.easy_cleanup) ||
        !find_symbol(library, "curl_easy_strerror", curl.easy_strerror) ||
        !find_symbol(library, "curl_slist_append", curl.slist_append) ||
        !find_symbol(library, "curl_slist_free_all", curl.slist_free_all))
        return std::unexpected(std::string("libcurl lacks a function this program calls"));
    // curl_global_init is not safe to race; it runs here, once for the process.
    if (curl.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
        return std::unexpected(std::string("libcurl could not be initialised"));
    return curl;
}

// Loaded once for the process; a failure is kept and given to every exchange.
const std::expected<Curl, std::string>& curl_library()
{
    // The language runs this initialiser once even when several threads arrive together: the
    // others wait, so no exchange sees a half-filled table.
    static const std::expected<Curl, std::string> loaded = load_curl();
    return loaded;
}

// The deleters carry the table because no libcurl function is linked. Its address stays good after
// perform returns, since it lives in a static.
struct CurlFree {
    const Curl* curl;
    void operator()(CURL* handle) const { curl->easy_cleanup(handle); }
};
struct SlistFree {
    const Curl* curl;
    void operator()(curl_slist* list) const { curl->slist_free_all(list); }
};

// The sizes are compared first because std::equal reads as many characters from b as a has.
// tolower is undefined for most negative values, hence the casts to unsigned char.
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

// The state of one running transfer, reached by the callbacks through libcurl's user pointer. It
// holds references and a borrowed handle, so the request, the callback and the handle must outlive
// the transfer.
struct Exchange {
    const HttpRequest& request;
    const ChunkCallback* on_chunk; // none: collect the body
    const Curl& api;
    CURL* curl;
    HttpResponse response{};
    std::uint64_t received = 0;
    bool first_chunk = true;
    // The current request's connection is set up (a redirect's next request starts anew).
    bool set_up = false;
    long header_status = 0;
    std::optional<std::uint64_t> announced{};
    std::optional<HttpError> failure{};

    Exchange(const HttpRequest& request, const ChunkCallback* on_chunk, const Curl& api, CURL* curl)
        : request(request), on_chunk(on_chunk), api(api), curl(curl)
    {
    }

    // Keeps the first failure and ignores later ones, so a callback that still runs during an
    // abort cannot replace the real reason. The answer is always false, which callers return
    // directly as their refusal.
    bool fail(HttpFailure kind, std::string text, long status = 0)
    {
        if (!failure) failure = HttpError{kind, std::move(text), status, {}};
        return false;
    }

    bool take(const char* data, std::size_t size)
    {
        // Status and length are known once the headers are in, so they are read at the first
        // chunk. A download checks the status before passing on any byte, which keeps an error
        // page from its callback; a collected request accepts whatever status came.
        if (first_chunk) {
            first_chunk = false;
            long status = 0;
            api.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
            response.status = status;
            if (on_chunk != nullptr && (status < 200 || status > 299))
                return fail(HttpFailure::Status, "the server answered status " + std::to_string(status), status);
            curl_off_t length = -1;
            if (api.easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
                announced = static_cast<std::uint64_t>(length);
            if (announced && *announced > request.max_body_bytes)
                return fail(HttpFailure::TooLarge, "the server announced " + std::to_string(*announced) +
                                                       " bytes, more than the limit of " +
                                                       std::to_string(request.max_body_bytes));
        }
        // Written as a subtraction so that no sum can overflow; it cannot wrap either, because
        // received never exceeds the limit. With a limit of 100 and 90 received, a chunk of 10
        // passes and one of 11 fails before any of it is stored or passed on.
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

    // The stop token comes before the deadline, so an exchange both cancelled and late is reported
    // as Cancelled.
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
    // A count other than the one offered makes libcurl end the transfer with a write error; 0 is
    // such a count because an empty chunk has returned already.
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
        auto space = line.find(' ');
        exchange->header_status = 0;
        // "HTTP/1.1 302 Found" gives 3, 30, 302 and stops at the blank. The bound ends the loop
        // once the number reaches 1000, so a long run of digits cannot overflow it; a line without
        // a blank leaves 0.
        for (auto at = space == std::string_view::npos ? line.size() : space + 1;
             at < line.size() && line[at] >= '0' && line[at] <= '9' && exchange->header_status < 1000; ++at)
            exchange->header_status = exchange->header_status * 10 + (line[at] - '0');
        return total;
    }
    if (trim(line).empty()) {
        // A redirect that is followed goes on with a new request, maybe on a new connection.
        if (exchange->request.follow_redirects && exchange->header_status >= 300 && exchange->header_status <= 399)
            exchange->set_up = false;
        return total;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0)
        exchange->response.headers.push_back(
            {std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1)))});
    return total;
}

// libcurl calls this when the connection is ready, TLS included, and the request is about to be
// sent. That ends the set-up phase, which perform needs to know to tell the two kinds of timeout
// apart.
extern "C" int on_prereq(void* user, char*, char*, int, int)
{
    static_cast<Exchange*>(user)->set_up = true;
    return CURL_PREREQFUNC_OK;
}

// libcurl calls this also while no data moves, so a silent server does not hold off a
// cancellation. A nonzero answer aborts the transfer.
extern "C" int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return static_cast<Exchange*>(user)->still_wanted() ? 0 : 1;
}

std::expected<HttpResponse, HttpError> perform(const HttpRequest& request, const ChunkCallback* on_chunk)
{
    if (request.url.size() < 8 || !equal_ignoring_case(std::string_view(request.url).substr(0, 8), "https://"))
        return std::unexpected(HttpError{HttpFailure::BadAddress, "only https addresses are allowed", 0, {}});
    // Rounded up, so libcurl's own limit never runs out before the deadline has passed.
    auto remaining = std::chrono::ceil<std::chrono::milliseconds>(request.deadline - std::chrono::steady_clock::now());
    // Zero must not reach libcurl, which takes a total timeout of 0 as no limit at all.
    if (remaining.count() <= 0) return std::unexpected(HttpError{HttpFailure::TimedOut, "the exchange timed out", 0, {}});
    // libcurl's own default for the set-up is 300 s whatever the deadline.
    auto connect_limit = remaining;
    // With 60000 ms left, a connect_timeout of 5000 stays 5000 and is a limit of its own, while
    // 90000 becomes 60000 and is not, so running out of it counts as the deadline. The lower bound
    // of 1 keeps out 0, which libcurl would read as its default.
    if (request.connect_timeout) connect_limit = std::clamp(*request.connect_timeout, std::chrono::milliseconds(1), remaining);
    const bool own_set_up_limit = connect_limit < remaining;
    if (request.stop.stop_requested())
        return std::unexpected(HttpError{HttpFailure::Cancelled, "the exchange was cancelled", 0, {}});

    const auto& library = curl_library();
    if (!library) return std::unexpected(HttpError{HttpFailure::Network, library.error(), 0, {}});
    const Curl& api = *library;
    std::unique_ptr<CURL, CurlFree> curl(api.easy_init(), CurlFree{&api});
    if (!curl) return std::unexpected(HttpError{HttpFailure::Network, "curl_easy_init failed", 0, {}});
    std::unique_ptr<curl_slist, SlistFree> headers(nullptr, SlistFree{&api});
    for (const auto& header : request.headers) {
        std::string line = header.name + ": " + header.value;
        // A failed append answers null and leaves the old list alone, so that list stays owned
        // until success is known. Later appends return the same head, so release must come before
        // reset, which would otherwise free the very list it is given.
        curl_slist* grown = api.slist_append(headers.get(), line.c_str());
        if (grown == nullptr) return std::unexpected(HttpError{HttpFailure::Network, "out of memory", 0, {}});
        headers.release();
        headers.reset(grown);
    }

    Exchange exchange{request, on_chunk, api, curl.get()};
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* c = curl.get();
    api.easy_setopt(c, CURLOPT_URL, request.url.c_str());
    api.easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    api.easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    api.easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    api.easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    api.easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    api.easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (request.ca_file) {
        api.easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str());
        // Clears the default certificate folder too, or the system's authorities could still be
        // accepted beside the given file.
        api.easy_setopt(c, CURLOPT_CAPATH, nullptr);
    }
    api.easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    api.easy_setopt(c, CURLOPT_USERAGENT, "Tezmar/" TEZMAR_VERSION);
    api.easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    api.easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_limit.count()));
    api.easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    api.easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (request.body) {
        // The size is given apart so that a body with null bytes is sent whole. libcurl does not
        // copy the body but reads the request's own string, which must not change during the
        // transfer. Setting the fields also makes the request a POST.
        api.easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        api.easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
    }
    api.easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    api.easy_setopt(c, CURLOPT_WRITEDATA, &exchange);
    api.easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    api.easy_setopt(c, CURLOPT_HEADERDATA, &exchange);
    api.easy_setopt(c, CURLOPT_PREREQFUNCTION, on_prereq);
    api.easy_setopt(c, CURLOPT_PREREQDATA, &exchange);
    // Progress calls are off by default, and without them still_wanted would not run.
    api.easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    api.easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    api.easy_setopt(c, CURLOPT_XFERINFODATA, &exchange);

    CURLcode rc = api.easy_perform(c);
    auto with_headers = [&](HttpError error) {
        if (exchange.header_status != 0) error.headers = exchange.response.headers;
        return std::unexpected(std::move(error));
    };
    // Checked before rc, because an abort by a callback shows in rc only as a general write or
    // callback error.
    if (exchange.failure) return with_headers(std::move(*exchange.failure));
    if (rc != CURLE_OK) {
        // The buffer starts zeroed, so an empty one means libcurl wrote no detail and the code's
        // general text is used.
        std::string text = error_text[0] != '\0' ? error_text : api.easy_strerror(rc);
        switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            // libcurl answers the same when the set-up's own limit runs out; only the deadline is the
            // caller's. Its clock is not ours to the millisecond, so which limit ran out is told by
            // the phase, not by comparing times near the deadline.
            if (own_set_up_limit && !exchange.set_up && std::chrono::steady_clock::now() < request.deadline)
                return with_headers(HttpError{HttpFailure::Network, text, 0, {}});
            return with_headers(HttpError{HttpFailure::TimedOut, text, 0, {}});
        case CURLE_UNSUPPORTED_PROTOCOL:
            return with_headers(HttpError{HttpFailure::BadAddress, text, 0, {}});
        default:
            return with_headers(HttpError{HttpFailure::Network, text, 0, {}});
        }
    }
    long status = 0;
    api.easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    exchange.response.status = status;
    // An empty body never reached the write callback, so check a download's status here too.
    if (on_chunk != nullptr && (status < 200 || status > 299))
        return std::unexpected(HttpError{HttpFailure::Status, "the server answered status " + std::to_string(status), status, exchange.response.headers});
    // The move is spelt out because a plain return of a member would copy it, body included.
    return std::move(exchange.response);
}

} // namespace

// The view points into the given headers, so it is valid only while they live unchanged.
std::optional<std::string_view> find_header(const HttpHeaders& headers, std::string_view name)
{
    for (const auto& header : headers)
        if (equal_ignoring_case(header.name, name)) return std::string_view(header.value);
    return std::nullopt;
}

// The null callback makes take collect the body and lets any status through as a success, so the
// caller must look at the status itself.
std::expected<HttpResponse, HttpError> https_request(const HttpRequest& request)
{
    return perform(request, nullptr);
}

std::expected<HttpResponse, HttpError> https_download(const HttpRequest& request, const ChunkCallback& on_chunk)
{
    return perform(request, &on_chunk);
}

} // namespace quindal::platform
