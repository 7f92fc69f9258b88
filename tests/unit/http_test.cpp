/*
 * Runs the HTTP client against a local TLS server and checks either the answer or the kind of
 * error that comes back. A test registers its routes, starts the server and then sends requests
 * that the fixture has prepared with the server's address and certificate authority. Handlers run
 * on the server's thread, so tests whose handlers may outlast the client keep a guard that stops
 * the server before their locals are destroyed. Plain requests return a whole answer, while
 * downloads pass the body to a callback piece by piece.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "platform/http.hpp"
#include "support/eventually.hpp"
#include "support/https_server.hpp"

namespace quindal {
namespace {

using platform::HttpFailure;
using platform::HttpRequest;

// GoogleTest builds a new fixture for each test, so routes do not carry over. The server is
// constructed here but not started: a test calls start() itself, after its routes are in place.
class Https : public ::testing::Test {
protected:
    // Gives a request that should succeed against the fixture's server; tests then change the one
    // field they are about. Without ca_file the server's certificate is not accepted, as the
    // untrusted case below shows.
    HttpRequest request(std::string_view path)
    {
        HttpRequest r;
        r.url = server.url(path);
        r.ca_file = server.ca_file();
        return r;
    }

    // A handler may still be writing on the server's thread after the client gave up (a cap, a
    // time-out); a test whose handlers read its locals holds this after them, so that the server
    // stops before they go.
    [[nodiscard]] std::shared_ptr<void> stop_server_first()
    {
        // A shared_ptr calls its deleter even when it holds a null pointer, which a unique_ptr
        // would not, so this works as a scope guard. The result must be kept in a named variable:
        // a discarded one would stop the server at once.
        return {nullptr, [this](void*) { server.stop(); }};
    }

    test::HttpsServer server;
};

TEST_F(Https, answers_status_headers_and_body_and_sends_the_given_headers)
{
    server.routes().Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 418;
        res.set_header("X-Tezmar-Minimum", "0.15.0");
        // The handler puts what it received into the body, so the test can see which headers
        // really went over the wire.
        res.set_content("agent=" + req.get_header_value("User-Agent") + " update=" + req.get_header_value("X-Tezmar-Update"),
                        "text/plain");
    });
    server.routes().Post("/post", [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(req.body, "application/json");
    });
    server.start();

    auto r = request("/echo");
    r.headers.push_back({"X-Tezmar-Update", "ready"});
    auto answer = platform::https_request(r);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->status, 418) << "any status is an answer to a plain request";
    // The request set no User-Agent, so this value comes from the client itself. TEZMAR_VERSION
    // must be a string literal for the pieces to join at compile time.
    EXPECT_EQ(answer->body, "agent=Tezmar/" TEZMAR_VERSION " update=ready");
    EXPECT_EQ(platform::find_header(answer->headers, "x-tezmar-minimum"), "0.15.0") << "names match without case";

    auto post = request("/post");
    // No method is set anywhere: giving the request a body is enough to reach a route that is
    // registered for POST alone.
    post.body = R"({"a":1})";
    auto posted = platform::https_request(post);
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->body, R"({"a":1})");
}

// Guards start-up: libcurl and the libraries it brings were loaded with the program, before its
// window could start.
TEST_F(Https, libcurl_is_loaded_by_the_first_exchange_not_with_the_program)
{
    // A fresh process of this binary: another test in this one may have made an exchange already.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each line of /proc/self/maps that stands for a mapped file ends in its path, so a loaded
    // shared library shows up by name. This works on Linux.
    auto curl_mapped = [] {
        std::ifstream maps("/proc/self/maps");
        for (std::string line; std::getline(maps, line);)
            if (line.find("/libcurl") != std::string::npos) return true;
        return false;
    };
    // The block runs in the child process, so the server is started and stopped there too. _Exit
    // skips destructors, which is why stop() is called by hand. The three flags go to stderr,
    // where the pattern is matched, so a failure also shows which of them was wrong.
    EXPECT_EXIT(
        {
            const bool at_start = curl_mapped();
            server.routes().Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
            server.start();
            auto answer = platform::https_request(request("/ok"));
            const bool answered = answer && answer->body == "ok";
            const bool after = curl_mapped();
            server.stop();
            std::fprintf(stderr, "at start %d, answered %d, after %d\n", at_start, answered, after);
            std::_Exit(!at_start && answered && after ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "at start 0, answered 1, after 1");
}

TEST_F(Https, refuses_plain_http_untrusted_certificates_and_redirects_to_http)
{
    server.routes().Get("/to-http", [](const httplib::Request&, httplib::Response& res) {
        // Nothing is expected to listen on port 1. The BadAddress checked below, rather than
        // Network, shows that the scheme ended the exchange and not a failed connection.
        res.set_redirect("http://127.0.0.1:1/x");
    });
    server.routes().Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    server.start();

    auto plain = request("/ok");
    // The port is the live server's, so the address differs from a good one in its scheme alone.
    plain.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/ok";
    auto refused = platform::https_request(plain);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, HttpFailure::BadAddress);

    auto untrusted = request("/ok");
    untrusted.ca_file.reset(); // the system's store does not know the test authority
    auto failed = platform::https_request(untrusted);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, HttpFailure::Network);

    // The first hop is a valid HTTPS exchange; the refusal has to come from checking the
    // redirect's target as well as the address the caller gave.
    auto redirected = platform::https_request(request("/to-http"));
    ASSERT_FALSE(redirected);
    EXPECT_EQ(redirected.error().kind, HttpFailure::BadAddress);

    // The host name is checked against the certificate, which names "localhost" too.
    auto by_name = request("/ok");
    by_name.url = "https://localhost:" + std::to_string(server.port()) + "/ok";
    EXPECT_TRUE(platform::https_request(by_name).has_value());
}

TEST_F(Https, a_download_streams_chunks_with_the_announced_size_and_honours_its_cap)
{
    // The size is chosen against the caps below: under 1u << 20 (1048576), over 120000, and used
    // as a cap itself to test the exact limit.
    const std::string body(200000, 'x');
    const auto stop_first = stop_server_first();
    server.routes().Get("/sized", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/octet-stream");
    });
    server.routes().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
            // The offset is the number of bytes sent so far. 200000 bytes in steps of 50000 make
            // four writes, and the fifth call, at offset 200000, ends the body.
            if (offset >= body.size()) {
                sink.done();
                return true;
            }
            sink.write(body.data() + offset, std::min<std::size_t>(50000, body.size() - offset));
            return true;
        });
    });
    server.routes().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("no", "text/plain");
    });
    server.start();

    // An empty failure means that the download must succeed. The announced size is compared in
    // that case alone, so its value in the failing rows has no effect.
    struct Case {
        const char* path;
        std::uint64_t cap;
        std::optional<HttpFailure> failure;
        std::optional<std::uint64_t> announced;
        const char* why;
    } cases[] = {
        {"/sized", 1u << 20, std::nullopt, body.size(), "Content-Length is passed on with every chunk"},
        {"/chunked", 1u << 20, std::nullopt, std::nullopt, "no size announced"},
        {"/sized", body.size(), std::nullopt, body.size(), "exactly the cap is allowed"},
        {"/sized", body.size() - 1, HttpFailure::TooLarge, std::nullopt, "an announced size over the cap"},
        {"/chunked", 120000, HttpFailure::TooLarge, std::nullopt, "an unannounced body that passes the cap"},
        {"/missing", 1u << 20, HttpFailure::Status, std::nullopt, "a status outside 200..299"},
    };
    for (const auto& c : cases) {
        auto r = request(c.path);
        r.max_body_bytes = c.cap;
        std::uint64_t received = 0;
        std::optional<std::uint64_t> announced;
        // Returning true lets the download go on. Whatever size came with the latest chunk is what
        // remains in announced.
        auto result = platform::https_download(r, [&](std::string_view chunk, std::optional<std::uint64_t> size) {
            received += chunk.size();
            announced = size;
            return true;
        });
        if (c.failure) {
            ASSERT_FALSE(result) << c.why;
            EXPECT_EQ(result.error().kind, *c.failure) << c.why;
            // Bytes may arrive before an unannounced body passes its cap, but no more than the cap
            // may reach the callback. With 120000 the limit is crossed inside the third piece of
            // 50000, at a point where the total would go on to 150000.
            EXPECT_LE(received, c.cap) << c.why;
            if (*c.failure == HttpFailure::Status) {
                EXPECT_EQ(received, 0u) << "an error page is not taken for data";
            }
        } else {
            ASSERT_TRUE(result) << c.why << ": " << result.error().text;
            EXPECT_EQ(received, body.size()) << c.why;
            EXPECT_EQ(announced, c.announced) << c.why;
        }
    }
}

TEST_F(Https, an_answer_whose_body_fails_keeps_its_headers_in_the_error)
{
    const std::string body(5000, 'x');
    // Declared after body, so it is destroyed first and the server stops while the string that the
    // handlers read still exists.
    const auto stop_first = stop_server_first();
    server.routes().Get("/sized", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Tezmar-Minimum", "9.0.0");
        res.set_content(body, "application/json");
    });
    server.routes().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Tezmar-Minimum", "9.0.0");
        res.set_chunked_content_provider("application/json", [&](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= body.size()) {
                sink.done();
                return true;
            }
            sink.write(body.data() + offset, std::min<std::size_t>(1000, body.size() - offset));
            return true;
        });
    });
    server.start();
    for (const char* path : {"/sized", "/chunked"}) {
        auto r = request(path);
        // Both routes exceed this cap, in different ways: /sized announces 5000 bytes up front,
        // while /chunked sends pieces of 1000 and passes 2000 with its third. The headers come
        // before the body in either case, so the error can carry them.
        r.max_body_bytes = 2000;
        auto result = platform::https_request(r);
        ASSERT_FALSE(result) << path;
        EXPECT_EQ(result.error().kind, HttpFailure::TooLarge) << path;
        EXPECT_EQ(platform::find_header(result.error().headers, "x-tezmar-minimum"), "9.0.0") << path;
    }
    auto closed = request("/sized");
    // Replaces the whole address, leaving the running server out of it: with no answer from any
    // server, there are no headers to keep.
    closed.url = "https://127.0.0.1:1/none";
    auto refused = platform::https_request(closed);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().headers.empty()) << "no answer, no headers";
}

TEST_F(Https, a_deadline_or_a_stop_ends_a_stalled_download)
{
    // Written by the test's thread and read by the server's, hence atomic.
    std::atomic<bool> release{false};
    // The order of these three declarations matters, since they are destroyed in reverse: release
    // becomes true first, then the server stops, and the flag itself goes last. The other way
    // round, stopping would wait for a handler that nobody has released.
    const auto stop_first = stop_server_first();
    // Whatever way the test leaves, the stalled handlers must end or the server never stops.
    std::shared_ptr<void> release_on_exit(nullptr, [&](void*) { release = true; });
    server.routes().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
            // One byte goes out at once, so the client has an answer under way and its callback
            // runs. The next call, at offset 1, is the one that stalls.
            if (offset == 0) return sink.write("x", 1);
            while (!release && sink.is_writable()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            sink.done();
            return true;
        });
    });
    server.start();

    auto timed = request("/stall");
    // The deadline is a point in time, not a duration, so it has to be computed right before the
    // request.
    timed.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    auto late = platform::https_download(timed, [](std::string_view, std::optional<std::uint64_t>) { return true; });
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, HttpFailure::TimedOut);

    std::stop_source stop;
    auto stopped = request("/stall");
    stopped.stop = stop.get_token();
    auto cancelled = platform::https_download(stopped, [&](std::string_view, std::optional<std::uint64_t>) {
        // The stop is requested from inside the callback, when the download is surely running. The
        // callback still returns true, so the token has to end the transfer and not the callback's
        // answer.
        stop.request_stop();
        return true;
    });
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, HttpFailure::Cancelled);
    release = true;
}

TEST_F(Https, a_set_up_past_its_own_limit_is_a_network_failure_and_only_the_deadline_is_a_time_out)
{
    // libcurl's connect-phase time-out used to be reported as the caller's deadline.
    test::SilentListener silent; // lets TCP in, never answers the TLS hello
    using std::chrono::milliseconds;
    // An empty connect_timeout leaves the field unset in the request.
    struct Case {
        std::optional<milliseconds> connect_timeout;
        milliseconds deadline;
        HttpFailure failure;
        const char* why;
    } cases[] = {
        {milliseconds(300), milliseconds(3000), HttpFailure::Network, "the set-up's own limit ran out first"},
        {std::nullopt, milliseconds(300), HttpFailure::TimedOut, "unset, the set-up may take what is left of the deadline"},
        {milliseconds(60000), milliseconds(300), HttpFailure::TimedOut, "a set-up limit never reaches past the deadline"},
    };
    for (const auto& c : cases) {
        HttpRequest r;
        r.url = silent.url("/manifest.json");
        // The fixture's server has not been started yet; these cases take just its certificate
        // authority file and connect to the silent listener.
        r.ca_file = server.ca_file();
        r.connect_timeout = c.connect_timeout;
        r.deadline = std::chrono::steady_clock::now() + c.deadline;
        auto answer = platform::https_request(r);
        ASSERT_FALSE(answer) << c.why;
        EXPECT_EQ(answer.error().kind, c.failure) << c.why << ": " << answer.error().text;
        if (c.failure == HttpFailure::Network) {
            // With a limit of 300 ms and a deadline of 3000 ms, finishing early shows that the
            // set-up limit itself ended the attempt, and not a deadline reported under another
            // name.
            EXPECT_LT(std::chrono::steady_clock::now(), r.deadline) << "it ended before the deadline: " << c.why;
        }
    }

    // The limit is the set-up's alone: a server that takes longer to answer is still waited for.
    server.routes().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
        std::this_thread::sleep_for(milliseconds(1000));
        res.set_content("late", "text/plain");
    });
    // Each request of a redirect chain sets up its connection anew, under the same limit.
    server.routes().Get("/to-silent", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(silent.url("/elsewhere"), 302);
    });
    server.start();
    auto redirected = request("/to-silent");
    redirected.connect_timeout = milliseconds(300);
    // Far enough away that the 300 ms limit must act first. If the limit covered the first hop
    // alone, the silent second hop would run until this deadline and give TimedOut instead of
    // Network.
    redirected.deadline = std::chrono::steady_clock::now() + test::HANG_GUARD;
    auto stalled = platform::https_request(redirected);
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().kind, HttpFailure::Network) << stalled.error().text;

    auto slow = request("/slow");
    // Shorter than the handler's 1000 ms sleep on purpose: a limit that counted the whole exchange
    // would fail this request at 500 ms.
    slow.connect_timeout = milliseconds(500);
    slow.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto late = platform::https_request(slow);
    ASSERT_TRUE(late) << late.error().text;
    EXPECT_EQ(late->body, "late");
}

TEST_F(Https, redirects_are_followed_unless_the_request_says_not_to)
{
    server.routes().Get("/from", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(server.url("/to"), 302);
        // The redirect has a body of its own, so the test can tell the answer of this hop from
        // that of its target, which says "arrived".
        res.set_content("moved", "text/plain");
    });
    server.routes().Get("/to", [](const httplib::Request&, httplib::Response& res) { res.set_content("arrived", "text/plain"); });
    server.start();

    auto followed = platform::https_request(request("/from"));
    ASSERT_TRUE(followed) << followed.error().text;
    EXPECT_EQ(followed->status, 200);
    EXPECT_EQ(followed->body, "arrived");

    auto as_it_came = request("/from");
    as_it_came.follow_redirects = false;
    auto answer = platform::https_request(as_it_came);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(answer->status, 302);
    EXPECT_EQ(platform::find_header(answer->headers, "location"), server.url("/to"));
    EXPECT_EQ(answer->body, "moved");

    std::uint64_t received = 0;
    // The same request is used again with redirects still off. The 302 does have a body, "moved",
    // so a count of zero shows that it was held back from the callback.
    auto download = platform::https_download(as_it_came, [&](std::string_view chunk, std::optional<std::uint64_t>) {
        received += chunk.size();
        return true;
    });
    ASSERT_FALSE(download);
    EXPECT_EQ(download.error().kind, HttpFailure::Status) << "a download takes only 2xx, and a 3xx is not followed";
    EXPECT_EQ(download.error().status, 302);
    EXPECT_EQ(received, 0u);
}

} // namespace
} // namespace quindal
