#pragma once
// A stand-in for Apple's public lookup service on a loopback HTTPS server. It answers
// GET /lookup?id=<ids joined by ",">&country=<ru|us>&entity=software&limit=200 with
// {"resultCount":n,"results":[{"wrapperType":"software","trackId":…},…]} listing the ids the
// scenario offers in that country (the others left out), or with the fault the scenario switches
// on. It is strict: another path or query shape, an id that is not digits, or more than 40 ids is
// answered 400 and logged as refused. Every query is logged with its arrival time.
// Safe from any thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/https_server.hpp"

namespace quindal::test {

enum class LookupFault {
    None,
    Status404,
    Status500,
    NotJson,
    CountMismatch,  // "resultCount" one more than the results
    TrackElement,   // one element with "wrapperType":"track"
    TrackIdText,    // "trackId" written as a text
    BodyAtLimit,    // a valid answer padded to exactly 2,097,152 bytes
    BodyPastLimit,  // the same, one byte longer
    Delay,          // answers after `delay`; a new scenario or a stop ends the wait early with a 503
    Redirect,       // 302 to the same query
};

struct LookupScenario {
    // country → the ids that storefront offers
    std::map<std::string, std::set<std::string>> offered;
    LookupFault fault = LookupFault::None;
    // For the two big bodies: announce the length, or send them in chunks without one.
    bool content_length = true;
    std::chrono::milliseconds delay{0};
};

struct LookupQuery {
    std::chrono::steady_clock::time_point arrived;
    std::string target;
    std::string country;
    std::vector<std::string> ids;
};

class LookupService {
public:
    explicit LookupService(LookupScenario scenario = {});
    ~LookupService();
    LookupService(const LookupService&) = delete;
    LookupService& operator=(const LookupService&) = delete;

    void set_scenario(LookupScenario scenario);
    // Called on the server's thread for each query it accepts, before the answer goes out: a test
    // moves its own clock there to give the lookup a duration.
    void on_query(std::function<void()> hook);
    // Serves on a free port of 127.0.0.1 until stop() or destruction.
    void start();
    void stop();

    // The address to put before "/lookup".
    std::string base_url() const { return m_server.url(""); }
    const std::filesystem::path& ca_file() const { return m_server.ca_file(); }

    std::vector<LookupQuery> queries() const;
    std::vector<std::string> refused() const;

private:
    void answer(const httplib::Request& request, httplib::Response& response);

    HttpsServer m_server;
    mutable std::mutex m_lock;
    // Wakes a delayed answer: the scenario changed (m_version) or the service stops.
    std::condition_variable m_changed;
    std::uint64_t m_version = 0;
    bool m_stopping = false;
    LookupScenario m_scenario;
    std::function<void()> m_on_query;
    std::vector<LookupQuery> m_queries;
    std::vector<std::string> m_refused;
};

} // namespace quindal::test
