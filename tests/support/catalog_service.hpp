#pragma once
// A stand-in for the service's catalog exchanges on a loopback HTTPS server, written from what the
// client must send and may receive, and strict about it: a request the real service would refuse
// (an unknown path, a missing or malformed identity, a key that changed for a known computer,
// "X-Tezmar-Update" where it does not belong or missing where it does, a JSON body whose keys are
// unsorted or not compact) is answered 4xx and written to faults(), which tests expect empty.
//
// Every route can be told to answer a status, wait first, fail once, or send a body over the
// client's limit (with or without Content-Length). Every answer carries the policy headers when
// they are set. All members are safe from any thread; configure before or while serving.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/https_server.hpp"

namespace quindal::test {

// The routes, by name: "catalog" GET /catalog?since=, "resolve" POST /catalog/resolve, "icon"
// GET /catalog/icons/<sha>.png, "upload" POST /catalog/icons, "sightings" POST /catalog/sightings,
// and the journal's: "runs" POST /history/runs, "attempts" POST /history/attempts, "runs_list"
// POST /history/runs/list, "attempts_list" POST /history/attempts/list.
struct RouteBehaviour {
    // Answered instead of the route's own answer, with an error body, when not 200.
    int status = 200;
    // A wait before the answer. A change of the scenario or a stop ends it early with a 503, so a
    // test can hold an answer back for longer than any deadline and still free the server.
    std::chrono::milliseconds delay{0};
    // The first request answers fail_status, the following ones as configured.
    bool fail_once = false;
    // Or: only the request with this number (from 0) on the route answers fail_status.
    std::optional<int> fail_request;
    int fail_status = 503;
    enum class Oversize { No, WithLength, Chunked } oversize = Oversize::No;
    // A raw body to answer in place of the route's own (status 200).
    std::optional<std::string> raw_body;
    // The oversized body's length in place of the route's limit + 1 (a 2 GB body, say); it is
    // produced as it is sent, never held.
    std::optional<std::uint64_t> oversize_bytes;
    // A JSON body sent one byte a second.
    bool trickle = false;
    // Content-Length announces 1,000 bytes and the connection closes after 500.
    bool cut_mid_body = false;
};

// The journal lists as the service keeps them: from its own store, or from explicit pages.
struct ListScenario {
    // Page k (from 0) answers pages[k] exactly as given; a page after the last answers an empty list.
    std::optional<std::vector<nlohmann::json>> pages;
    // Every page answers pages[0] (or the store's first page) with a "next", for ever.
    bool endless = false;
};

// What the stand-in received of one run or attempt.
struct Receipt {
    std::string first;   // the entry's compact text as first received
    int count = 0;       // how many times it came
    bool differed = false; // a later receipt was not byte-identical to the first
    std::uint64_t rev = 0; // attempts: the highest rev seen
};

struct RecordedRequest {
    std::string method;
    std::string target; // path and query as sent
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;
};

// Ways to spoil the sealed resolve answer, each the way a faulty or hostile service might.
struct SealSwitches {
    std::int64_t issued_at_skew = 0; // seconds added to the stand-in's clock for issued_at
    std::optional<std::string> protocol;  // in place of "tezmar.catalog.v1"
    bool other_computer = false;          // computer_id of another computer
    bool other_client_key = false;        // client_key of another request
    bool flip_tag_bit = false;            // one bit of the tag changed
    bool padded = false;                  // base64url texts with "=" padding
    bool short_server_key = false;        // 31 bytes
    bool short_nonce = false;             // 11 bytes
    bool unrequested_key = false;         // an entry for a key nobody asked for
    bool case_changed_key = false;        // a requested key answered in the other letter case
    std::optional<nlohmann::json> app_store_id; // every entry's app_store_id replaced by this value
};

struct CatalogScenario {
    // The answer of GET /catalog: {"revision", "groups", "apps"} as the service sends them; a
    // request whose since= equals the revision is answered {"revision", "unchanged": true}.
    std::string revision = std::string(64, 'a');
    nlohmann::json groups = nlohmann::json::array();
    nlohmann::json apps = nlohmann::json::array();
    // PNG bytes by stamp, for GET /catalog/icons/<stamp>.png.
    std::map<std::string, std::string> icons;
    std::optional<std::string> minimum_version;
    std::optional<std::string> latest_version;
    std::map<std::string, RouteBehaviour> routes;
    // What the sealed resolution knows: key -> {bundle id, App Store id}. Keys not here are left
    // out of the answer, as the service leaves out keys it no longer resolves.
    std::map<std::string, std::pair<std::string, std::string>> resolvable;
    SealSwitches seal;
    // The sightings answer's need_icons, as sent (it may name apps not in the report).
    std::vector<std::string> need_icons;
    // A report that carries "model" is refused (403), as a service that rejects a device might.
    bool refuse_model = false;
    // The journal lists, "runs" and "attempts".
    std::map<std::string, ListScenario> lists;
    // The transfer number the next new attempt id gets.
    std::uint64_t next_number = 1001;

    // The JSON form the stand-in program reads ("icons" as standard base64).
    static CatalogScenario from_json(const nlohmann::json& value);
};

class CatalogService {
public:
    CatalogService();
    ~CatalogService();

    void start();
    void stop();

    std::string base_address() const; // "https://127.0.0.1:<port>"
    const std::filesystem::path& ca_file() const;

    void set_scenario(CatalogScenario scenario);
    // Changes one part of the scenario under the lock.
    template <class F>
    void update(F&& change)
    {
        {
            std::lock_guard lock(m_lock);
            change(m_scenario);
            ++m_version;
        }
        m_changed.notify_all();
    }

    std::vector<RecordedRequest> requests() const;
    std::vector<std::string> faults() const;
    // The number of keys of each resolve request, in order.
    std::vector<std::size_t> resolve_sizes() const;

    // The journal uploads: runs by id; attempts by "<id> <rev>" (a repeat of the same revision must
    // be identical), with the highest rev per id in Receipt::rev of "<id>".
    std::map<std::string, Receipt> run_receipts() const;
    std::map<std::string, Receipt> attempt_receipts() const;
    // The number of entries of each upload to a path, in order.
    std::vector<std::size_t> upload_sizes(const std::string& path) const;
    // How many body bytes a route had sent when the client hung up on it.
    std::map<std::string, std::uint64_t> hangups() const;

    // The computers that have made contact, with the key each bound on first contact.
    std::map<std::string, std::string> bound_keys() const;

    // Upper limits the client applies per route; an oversized answer is one byte more.
    static std::size_t answer_limit(const std::string& route);

private:
    void handle(const httplib::Request& req, httplib::Response& res);
    std::optional<std::string> check_identity(const httplib::Request& req);
    void answer_resolve(const httplib::Request& req, const nlohmann::json& body, httplib::Response& res);
    // The journal routes, under m_lock: the body's check (a fault text when refused), the answer.
    static std::optional<std::string> check_history_body(const std::string& route, const nlohmann::json& body);
    void answer_history(const std::string& route, const nlohmann::json& body, httplib::Response& res);
    void serve_faulty_body(const std::string& route, const RouteBehaviour& behaviour, httplib::Response& res);
    void note_hangup(const std::string& route, std::uint64_t sent);

    HttpsServer m_server;
    mutable std::mutex m_lock;
    // Wakes the answers held by a delay: the scenario changed (m_version) or the stand-in stops.
    std::condition_variable m_changed;
    std::uint64_t m_version = 0;
    CatalogScenario m_scenario;
    std::vector<RecordedRequest> m_requests;
    std::vector<std::string> m_faults;
    std::map<std::string, std::string> m_keys;
    std::map<std::string, int> m_seen;
    std::vector<std::size_t> m_resolve_sizes;
    std::map<std::string, Receipt> m_run_receipts;
    std::map<std::string, Receipt> m_attempt_receipts;
    // The newest entry of each id, in first-receipt order, as the lists serve them.
    std::vector<std::string> m_run_order;
    std::map<std::string, nlohmann::json> m_runs;
    std::vector<std::string> m_attempt_order;
    std::map<std::string, nlohmann::json> m_attempts;
    std::map<std::string, std::uint64_t> m_numbers;
    std::map<std::string, std::vector<std::size_t>> m_upload_sizes;
    std::map<std::string, std::uint64_t> m_hangups;
    std::shared_ptr<std::atomic<bool>> m_stopping = std::make_shared<std::atomic<bool>>(false);
};

} // namespace quindal::test
