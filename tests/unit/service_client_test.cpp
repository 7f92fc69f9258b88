#include <gtest/gtest.h>

#include <sys/stat.h>

#include <mutex>
#include <set>
#include <thread>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "service/service_client.hpp"
#include "support/catalog_service.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"

namespace quindal {
namespace {

namespace fs = std::filesystem;
using test::RouteBehaviour;

class ServiceClientTest : public test::TempHome {
protected:
    fs::path data() const { return root() / "data"; }

    // The connect limit is separate from the time limit of a request, so a test can shorten one
    // and leave the other at the hang guard.
    service::ServiceClient client(std::string base, std::optional<fs::path> ca,
                                  std::chrono::milliseconds connect_limit = test::HANG_GUARD)
    {
        service::ServiceSettings settings{std::move(base), std::move(ca), connect_limit};
        return service::ServiceClient(settings, hooks());
    }
    service::ServiceClient client() { return client(stand_in.base_address(), stand_in.ca_file()); }

    // The hooks capture the fixture by pointer, so a client made here must not be used after the
    // test object is gone. They supply the data folder, a sink for answer headers and the value
    // "on", which is later found in the x-tezmar-update header.
    service::ServiceHooks hooks()
    {
        return service::ServiceHooks{
            [this]() -> std::expected<fs::path, platform::PlatformError> { return data(); },
            [this](const platform::HttpHeaders& headers) {
                std::lock_guard lock(policy_lock);
                policies.push_back(headers);
            },
            [] { return std::string("on"); },
        };
    }

    service::ServiceRequest catalog_request(std::chrono::milliseconds timeout = test::HANG_GUARD)
    {
        return service::ServiceRequest{"/catalog?since=", std::nullopt, 1'000'000, timeout, service::Answer::Json};
    }

    // Looks through the headers of all answers so far, not just the last one, so a caller needs a
    // version string that no earlier answer carried.
    bool minimum_seen(std::string_view version)
    {
        std::lock_guard lock(policy_lock);
        for (const auto& headers : policies)
            if (platform::find_header(headers, "x-tezmar-minimum") == version) return true;
        return false;
    }

    test::CatalogService stand_in;
    // Guards policies both where the hook appends and where minimum_seen reads.
    std::mutex policy_lock;
    std::vector<platform::HttpHeaders> policies;
};

TEST_F(ServiceClientTest, failures_become_the_clients_codes_and_every_answer_reaches_the_policy)
{
    stand_in.start();
    struct Case {
        RouteBehaviour behaviour;
        std::optional<std::string> code;
        bool policy; // the answer's headers must reach the update policy
        const char* why;
    };
    // These helpers change one field of a default behaviour, so each row differs from the good
    // answer in a single respect.
    auto status = [](int s) { RouteBehaviour b; b.status = s; return b; };
    auto raw = [](std::string body) { RouteBehaviour b; b.raw_body = std::move(body); return b; };
    auto oversize = [](RouteBehaviour::Oversize o) { RouteBehaviour b; b.oversize = o; return b; };
    // Held back past the deadline under test, which only this case has: the others wait as long
    // as the machine needs.
    constexpr std::chrono::milliseconds deadline{700};
    RouteBehaviour slow;
    // A minute is far beyond the 700 ms deadline, so this answer cannot arrive in time, and its
    // headers cannot reach the policy either.
    slow.delay = std::chrono::minutes(1);
    const Case cases[] = {
        {{}, std::nullopt, true, "a good answer"},
        {status(500), "server", true, "a server error still carries the policy"},
        {status(503), "server", true, "unavailable"},
        {status(408), "server", true, "408 is the server's time-out, not a refusal"},
        {status(429), "server", true, "429 asks to come back later"},
        {status(302), "server", true, "a redirect is not followed"},
        {status(404), "refused", true, "a 4xx refuses"},
        {status(403), "refused", true, "forbidden"},
        {oversize(RouteBehaviour::Oversize::WithLength), "bad_answer", true, "an announced size over the limit"},
        {oversize(RouteBehaviour::Oversize::Chunked), "bad_answer", true, "a streamed body past the limit"},
        {raw("not json"), "bad_answer", true, "not JSON"},
        {raw(R"({"revision":"x","revision":"y"})"), "bad_answer", true, "a key given twice"},
        {raw("\xEF\xBB\xBF{}"), "bad_answer", true, "a byte-order mark"},
        {slow, "timeout", false, "the deadline passes"},
    };
    for (const auto& c : cases) {
        stand_in.update([&](test::CatalogScenario& s) {
            s.routes["catalog"] = c.behaviour;
            // The row's index makes the version unique: row 3, status 408, announces "1.3.0".
            // Without that, headers left by an earlier row would satisfy the policy check of a
            // later one. The subtraction works because c is a reference into the array, not a
            // copy.
            s.minimum_version = std::string("1.") + std::to_string(&c - cases) + ".0";
        });
        // An empty optional never equals "timeout", so the good answer also takes the long limit.
        auto answer = client().request_json(c.code == "timeout" ? catalog_request(deadline) : catalog_request());
        if (c.code) {
            ASSERT_FALSE(answer) << c.why;
            EXPECT_EQ(answer.error().code, *c.code) << c.why;
            // Compares the whole error with the one service_error builds for the code, so the rest
            // of the error is held to it as well as the code.
            EXPECT_EQ(answer.error(), service::service_error(*c.code)) << c.why;
        } else {
            ASSERT_TRUE(answer) << c.why << ": " << answer.error().code;
            EXPECT_EQ(answer->at("revision"), std::string(64, 'a'));
        }
        // Checked for failures too: a refused or unreadable answer must still deliver its headers,
        // and only the row that timed out expects none.
        EXPECT_EQ(minimum_seen(std::string("1.") + std::to_string(&c - cases) + ".0"), c.policy) << c.why;
    }
    EXPECT_EQ(stand_in.faults(), std::vector<std::string>{});
}

TEST_F(ServiceClientTest, no_connection_an_untrusted_certificate_or_a_silent_peer_is_a_network_failure)
{
    test::HttpsServer stranger; // its certificate is not issued by the trusted authority
    stranger.start();
    stand_in.start();
    // Accepts no TLS set-up, so only the 500 ms connect limit can end that attempt. The request
    // keeps its long limit, and the result is "network", where a late answer from a connected
    // server gives "timeout".
    test::SilentListener silent;
    const struct {
        std::string base;
        const char* why;
    } cases[] = {
        {"https://127.0.0.1:1", "nothing listens"},
        {stranger.url(""), "a certificate from another authority"},
        {silent.url(""), "the TLS set-up never ends (connect limit)"},
    };
    for (const auto& c : cases) {
        auto answer = client(c.base, stand_in.ca_file(), std::chrono::milliseconds(500)).request_json(catalog_request());
        ASSERT_FALSE(answer) << c.why;
        EXPECT_EQ(answer.error().code, "network") << c.why;
    }
}

TEST_F(ServiceClientTest, fail_once_is_not_retried_by_the_client)
{
    stand_in.update([](test::CatalogScenario& s) { s.routes["catalog"].fail_once = true; });
    stand_in.start();
    auto c = client();
    EXPECT_EQ(c.request_json(catalog_request()).error().code, "server");
    EXPECT_TRUE(c.request_json(catalog_request()));
    // Two calls and two recorded requests: a hidden retry would have turned the first call into a
    // success or left a third request here.
    EXPECT_EQ(stand_in.requests().size(), 2u);
}

TEST_F(ServiceClientTest, requests_carry_the_identity_and_sorted_compact_bodies_and_the_icon_download_no_update_status)
{
    stand_in.update([](test::CatalogScenario& s) {
        s.icons["ab"] = "png-bytes";
        s.routes["sightings"].raw_body = "{}";
    });
    stand_in.start();
    auto c = client();
    // Keys are given out of order at both levels. The body sent must have alpha before zeta and a
    // before b, no spaces, and é as plain UTF-8 rather than an escape.
    nlohmann::json body = {{"zeta", 1}, {"alpha", {{"b", 2}, {"a", "é"}}}};
    EXPECT_TRUE(c.request_json({"/catalog/sightings", body, 64'000, std::chrono::seconds(20), service::Answer::Json}));
    auto icon = c.request_bytes({"/catalog/icons/ab.png", std::nullopt, 262'144, std::chrono::seconds(20), service::Answer::Bytes});
    ASSERT_TRUE(icon);
    EXPECT_EQ(*icon, "png-bytes");
    EXPECT_EQ(stand_in.faults(), std::vector<std::string>{});

    auto requests = stand_in.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, R"({"alpha":{"a":"é","b":2},"zeta":1})");
    EXPECT_EQ(requests[0].headers.at("x-tezmar-update"), "on");
    // Both requests carry the computer and the key, but the update status goes with the JSON
    // request and not with the icon download.
    EXPECT_FALSE(requests[1].headers.contains("x-tezmar-update"));
    auto identity = c.identity();
    ASSERT_TRUE(identity);
    for (const auto& r : requests) {
        EXPECT_EQ(r.headers.at("x-tezmar-computer"), identity->computer);
        EXPECT_EQ(r.headers.at("authorization"), "Bearer " + base64url_encode(identity->key));
    }
}

TEST_F(ServiceClientTest, an_identity_made_by_many_at_once_is_one_private_file_they_all_agree_on)
{
    // Each thread writes its own element, so the vector needs no lock. A failed identity leaves
    // its element empty.
    std::vector<std::string> seen(8);
    {
        // The inner block ends by joining the threads, so seen is complete before it is read.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < seen.size(); ++i)
            threads.emplace_back([&, i] {
                auto own = client("https://127.0.0.1:1", std::nullopt).identity();
                if (own) seen[i] = own->computer + "/" + base64url_encode(own->key);
            });
    }
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 1u);
    // Needed beside the set's size: eight failures would also leave one distinct value, the empty
    // string.
    EXPECT_FALSE(seen[0].empty());
    struct stat info{};
    ASSERT_EQ(::stat((data() / "ServiceIdentity.json").c_str(), &info), 0);
    // The mask drops the file-type bits, leaving read and write for the owner and nothing for
    // anyone else.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    for (const auto& entry : fs::directory_iterator(data()))
        EXPECT_EQ(entry.path().filename(), "ServiceIdentity.json") << "no temporary is left behind";
}

TEST_F(ServiceClientTest, a_damaged_identity_is_set_aside_and_an_unreadable_folder_fails_with_identity)
{
    fs::create_directories(data());
    // In order: JSON cut short, a computer id in upper case, an id whose third group starts with 1
    // instead of 4, and a key that is too short. The last three parse as JSON, so being well
    // formed is not enough.
    const char* damaged[] = {
        "{",
        R"({"computer":"0F8FAD5B-D9CB-469F-A165-70867728950E","key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})",
        R"({"computer":"0f8fad5b-d9cb-169f-a165-70867728950e","key":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})",
        R"({"computer":"0f8fad5b-d9cb-469f-a165-70867728950e","key":"AAAA"})",
    };
    for (const char* text : damaged) {
        test::write_text(data() / "ServiceIdentity.json", text);
        auto own = client("https://127.0.0.1:1", std::nullopt).identity();
        ASSERT_TRUE(own) << text;
        // The damaged text must survive under the .bad name while a new identity takes its place.
        // From the second round on, this also shows that an older .bad file is replaced.
        EXPECT_EQ(test::read_text(data() / "ServiceIdentity.json.bad"), text);
        EXPECT_NE(test::read_text(data() / "ServiceIdentity.json"), text);
        fs::remove(data() / "ServiceIdentity.json");
    }

    fs::remove_all(data());
    // A plain file at the folder's path blocks it even for a user whom permission bits would not
    // stop.
    test::write_text(data(), "a file where the folder should be");
    // The server is up, so the failure cannot come from the connection.
    stand_in.start();
    auto answer = client().request_json(catalog_request());
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().code, "identity");
    EXPECT_TRUE(stand_in.requests().empty()) << "nothing is sent without an identity";
}

TEST_F(ServiceClientTest, account_fingerprint_is_a_keyed_hash_of_the_lower_cased_email_hash)
{
    fs::create_directories(data());
    // key = 32 bytes 0x00..0x1f
    test::write_text(data() / "ServiceIdentity.json",
                     R"({"computer":"0f8fad5b-d9cb-469f-a165-70867728950e","key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8"})");
    auto c = client("https://127.0.0.1:1", std::nullopt);
    const std::string hash(64, 'a');
    // HMAC-SHA256(key, "aaa…a"), first 16 bytes, worked out with Python's hmac module.
    const std::string expected = "0b28b35a2636ba2e13226c4f5da305ef";
    // The hash must be exactly 64 hexadecimal digits and is lower-cased before the keyed hash, so
    // both spellings give one fingerprint. The 16 bytes kept are written as 32 digits.
    struct Case {
        std::string hash;
        std::optional<std::string> fingerprint;
        const char* why;
    } cases[] = {
        {hash, expected, "lower case"},
        {std::string(64, 'A'), expected, "upper case gives the same"},
        {std::string(63, 'a'), std::nullopt, "63 digits"},
        {std::string(65, 'a'), std::nullopt, "65 digits"},
        {std::string(63, 'a') + "g", std::nullopt, "not hexadecimal"},
    };
    for (const auto& k : cases) EXPECT_EQ(c.account_fingerprint(k.hash), k.fingerprint) << k.why;

    fs::remove_all(data());
    test::write_text(data(), "no folder");
    // Uses a new client, so nothing that c may hold can stand in for the missing identity.
    EXPECT_EQ(client("https://127.0.0.1:1", std::nullopt).account_fingerprint(hash), std::nullopt)
        << "none, never an error, without an identity";
}

} // namespace
} // namespace quindal
