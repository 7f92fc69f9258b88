#include <gtest/gtest.h>

#include <cstdio>

#include "catalog/resolve.hpp"
#include "catalog/resolved.hpp"
#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "support/catalog_service.hpp"
#include "support/eventually.hpp"
#include "support/temp_home.hpp"

namespace quindal {
namespace {

namespace fs = std::filesystem;
using records::CatalogTake;

// Writes n in hexadecimal into the first and last groups of a well-formed key: key_n(10) starts
// with 0000000a and ends with 00000000000a. Small numbers such as 1 and 2 give keys without
// letters, which matters to the letter case tests.
std::string key_n(int n)
{
    // 36 characters of key (8, 4, 4, 4 and 12 digits with four hyphens) and the closing zero byte.
    char text[37];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", n, n);
    return text;
}

// The key derivation and base64url helpers are given strings here, so the raw key bytes are copied
// into one; a zero byte inside the key does not end it.
std::string bytes_of(const crypto::Key32& key)
{
    return std::string(reinterpret_cast<const char*>(key.data()), key.size());
}

const std::string COMPUTER = "0f8fad5b-d9cb-469f-a165-70867728950e";
// Passed to open_resolve_answer as the current time, so the limits on the issue time can be tested
// to the second without the real clock.
constexpr std::uint64_t NOW = 1'800'000'000;

// How one test answer departs from a good one.
struct Spoil {
    // Seconds added to NOW. The shifted time is written into the answer and also bound into its
    // seal.
    std::int64_t issued_offset = 0;
    json::Json issued_at; // replaces the number when not null
    std::string protocol = "tezmar.catalog.v1";
    std::string computer = COMPUTER;
    bool other_client_key = false;
    bool short_server_key = false;
    bool short_nonce = false;
    bool padded_sealed = false;
    bool flip_tag = false;
    json::Json apps; // the plaintext's "apps" when not null
};

// A sealed answer made with the program's own primitives, the way the service makes it.
json::Json make_answer(const crypto::Key32& client_secret, const std::vector<std::string>& keys, const Spoil& spoil)
{
    // A fixed secret, bytes 0x40 to 0x5f, makes the server's key pair the same in every run. The
    // client's secret in the test uses other bytes, so the two sides never share a key pair.
    crypto::Key32 server_secret{};
    for (std::size_t i = 0; i < 32; ++i) server_secret[i] = static_cast<std::uint8_t>(0x40 + i);
    auto client_public = *crypto::x25519_public_key(client_secret);
    auto server_public = *crypto::x25519_public_key(server_secret);
    // The server's secret with the client's public key gives the same value as the client's secret
    // with the server's public key. That is how the opening side reaches the same key without
    // either secret being sent.
    auto shared = *crypto::x25519_shared(server_secret, client_public);
    // Both public keys enter the derivation, client first, together with a label. The opening side
    // has to use the same order and label, or it arrives at another key and the tag does not
    // match.
    auto key_bytes = *crypto::hkdf_sha256(bytes_of(shared), bytes_of(client_public) + bytes_of(server_public),
                                          "tezmar.catalog.resolve.v1", 32);
    crypto::Key32 key{};
    std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
    // The wrong client key is the server's own public key: right in length and form, wrong only in
    // value. The sealing key above still comes from the real client key.
    const std::string client_key = spoil.other_client_key ? base64url_encode(bytes_of(server_public)) : base64url_encode(bytes_of(client_public));
    std::string server_key_bytes = bytes_of(server_public);
    // Only the copy that is sent loses a byte; the key exchange has already used the full key.
    if (spoil.short_server_key) server_key_bytes.pop_back();
    const std::string server_key = base64url_encode(server_key_bytes);
    // The sum is done in signed numbers so that a negative offset works: -301 gives 1799999699.
    const std::uint64_t issued = static_cast<std::uint64_t>(static_cast<std::int64_t>(NOW) + spoil.issued_offset);
    json::Json apps = spoil.apps;
    // Without a replacement, each requested key gets an entry numbered by its position: the first
    // has App0 and 1000, the second App1 and 1001.
    if (apps.is_null()) {
        apps = json::Json::array();
        for (std::size_t i = 0; i < keys.size(); ++i)
            apps.push_back({{"key", keys[i]}, {"bundle_id", "com.example.App" + std::to_string(i)}, {"app_store_id", std::to_string(1000 + i)}});
    }
    std::string nonce = "0123456789ab";
    // The additional data is built from the fields as they will be sent, spoilt ones included. The
    // seal therefore agrees with what the answer says about itself, even when it names another
    // computer or client key.
    auto aad = catalog::resolve_answer_aad(spoil.computer, client_key, server_key, issued);
    // resolve_answer_aad takes no protocol argument, so another protocol is patched into its
    // result. 17 is the length of "tezmar.catalog.v1".
    if (spoil.protocol != "tezmar.catalog.v1") {
        auto at = aad.find("tezmar.catalog.v1");
        aad.replace(at, 17, spoil.protocol);
    }
    auto sealed = *crypto::aead_seal(key, nonce, aad, json::dump(json::Json{{"apps", apps}}));
    // Flips the lowest bit of the last byte after sealing; one changed bit is enough for the
    // authentication to fail.
    if (spoil.flip_tag) sealed.back() ^= 1;
    // Shortened only now, because the sealing above needs the full 12 bytes.
    if (spoil.short_nonce) nonce.pop_back();
    std::string sealed_text = base64url_encode(sealed);
    // Adds the padding that base64url text here goes without. A text of 302 characters leaves 2
    // over a multiple of four, so two '=' follow; a multiple of four would get none.
    if (spoil.padded_sealed) sealed_text.append((4 - sealed_text.size() % 4) % 4 == 0 ? 0 : (4 - sealed_text.size() % 4), '=');
    // A replaced issued_at changes only this field; the seal stays bound to the numeric time.
    return json::Json{{"issued_at", spoil.issued_at.is_null() ? json::Json(issued) : spoil.issued_at},
                      {"protocol", spoil.protocol},
                      {"computer_id", spoil.computer},
                      {"client_key", client_key},
                      {"server_key", server_key},
                      {"nonce", base64url_encode(nonce)},
                      {"sealed", sealed_text}};
}

TEST(ResolveAnswer, opens_only_an_answer_that_passes_every_check)
{
    crypto::Key32 secret{};
    for (std::size_t i = 0; i < 32; ++i) secret[i] = static_cast<std::uint8_t>(i + 1);
    const std::vector<std::string> keys = {key_n(1), key_n(2)};
    auto entry = [](std::string key, json::Json store) {
        return json::Json{{"key", std::move(key)}, {"bundle_id", "com.example.App"}, {"app_store_id", std::move(store)}};
    };
    std::string upper = key_n(0xab);
    // Copied while upper is still in lower case. The loop below then changes upper alone, so the
    // two differ in nothing but the case of "ab".
    const std::vector<std::string> mixed = {upper};
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        Spoil spoil;
        std::optional<std::size_t> entries; // none: rejected
        const char* why;
    };
    // Starts each case from a good answer and applies a single change, so the outcome can be put
    // down to that change.
    auto with = [](auto change) { Spoil s; change(s); return s; };
    // The time window includes its ends: 300 s passes and 301 s fails, both ways. 1.8e9 equals NOW
    // in value, so it is refused for being a floating-point number. Twenty nines are accepted
    // although they do not fit into 64 bits, so the store ID has to stay text. An answer may leave
    // out requested keys but may not add others.
    const Case cases[] = {
        {{}, 2, "a good answer"},
        {with([](Spoil& s) { s.issued_offset = 300; }), 2, "issued 300 s ahead"},
        {with([](Spoil& s) { s.issued_offset = -300; }), 2, "issued 300 s ago"},
        {with([](Spoil& s) { s.issued_offset = 301; }), std::nullopt, "301 s ahead"},
        {with([](Spoil& s) { s.issued_offset = -301; }), std::nullopt, "301 s ago"},
        {with([](Spoil& s) { s.issued_at = -5; }), std::nullopt, "a negative issue time"},
        {with([](Spoil& s) { s.issued_at = 1.8e9; }), std::nullopt, "an issue time with a fraction"},
        {with([](Spoil& s) { s.issued_at = "1800000000"; }), std::nullopt, "an issue time as text"},
        {with([](Spoil& s) { s.protocol = "tezmar.catalog.v2"; }), std::nullopt, "another protocol"},
        {with([](Spoil& s) { s.computer = "11111111-2222-4333-8444-555555555555"; }), std::nullopt, "another computer"},
        {with([](Spoil& s) { s.other_client_key = true; }), std::nullopt, "another request's key"},
        {with([](Spoil& s) { s.short_server_key = true; }), std::nullopt, "a server key of 31 bytes"},
        {with([](Spoil& s) { s.short_nonce = true; }), std::nullopt, "a nonce of 11 bytes"},
        {with([](Spoil& s) { s.padded_sealed = true; }), std::nullopt, "padded base64url"},
        {with([](Spoil& s) { s.flip_tag = true; }), std::nullopt, "one tag bit changed"},
        {with([&](Spoil& s) { s.apps = json::Json::array({entry(key_n(1), "1")}); }), 1, "fewer keys than asked"},
        {with([&](Spoil& s) { s.apps = json::Json::array({entry(key_n(3), "1")}); }), std::nullopt, "a key nobody asked for"},
        {with([&](Spoil& s) { s.apps = json::Json::array({entry(key_n(1), "0123")}); }), std::nullopt, "a leading zero"},
        {with([&](Spoil& s) { s.apps = json::Json::array({entry(key_n(1), std::string(21, '1'))}); }), std::nullopt, "21 digits"},
        {with([&](Spoil& s) { s.apps = json::Json::array({entry(key_n(1), std::string(20, '9'))}); }), 1, "20 digits"},
        {with([&](Spoil& s) { s.apps = json::Json::array({entry(key_n(1), 123)}); }), std::nullopt, "a number"},
        {with([&](Spoil& s) { s.apps = json::Json::array({entry(key_n(1), "1"), json::Json{{"key", key_n(2)}, {"bundle_id", "a b"}, {"app_store_id", "2"}}}); }),
         std::nullopt, "one bad entry rejects the whole answer"},
    };
    for (const auto& c : cases) {
        auto opened = catalog::open_resolve_answer(make_answer(secret, keys, c.spoil), secret, COMPUTER, keys, NOW);
        if (c.entries) {
            ASSERT_TRUE(opened) << c.why;
            EXPECT_EQ(opened->size(), *c.entries) << c.why;
        } else {
            ASSERT_FALSE(opened) << c.why;
            // Rejections share one error whatever the cause; the text in why tells the cases apart
            // only in the test's own output.
            EXPECT_EQ(opened.error(), catalog::catalog_answer_error()) << c.why;
        }
    }
    // A key that differs only in letter case is not the requested key.
    Spoil cased;
    // The answer holds the upper-case key while the request holds the lower-case one, so it counts
    // as a key nobody asked for.
    cased.apps = json::Json::array({entry(upper, "1")});
    EXPECT_FALSE(catalog::open_resolve_answer(make_answer(secret, mixed, cased), secret, COMPUTER, mixed, NOW));

    auto good = catalog::open_resolve_answer(make_answer(secret, keys, {}), secret, COMPUTER, keys, NOW);
    ASSERT_TRUE(good);
    // The table compares only the number of entries; this looks at the content of one.
    EXPECT_EQ((*good)[0], (CatalogTake{key_n(1), "com.example.App0", "1000"}));
}

class CatalogTakeTest : public test::TempHome {
protected:
    void SetUp() override
    {
        TempHome::SetUp();
        // The memory is shared by the whole process, so entries from an earlier test could
        // otherwise answer keys that this test expects to be requested.
        catalog::forget_resolved_catalog();
        stand_in.update([](test::CatalogScenario& s) {
            // Key i maps to App<i> and store ID 100 + i. The extra key follows the same pattern:
            // 0xabc is 2748, beyond the 400 of the loop, and gives 2848.
            for (int i = 0; i < 400; ++i) s.resolvable[key_n(i)] = {"com.example.App" + std::to_string(i), std::to_string(100 + i)};
            // Letters in the key, for the case-changed answer.
            s.resolvable[key_n(0xabc)] = {"com.example.App2748", "2848"};
        });
        stand_in.start();
    }
    void TearDown() override
    {
        catalog::forget_resolved_catalog();
        EXPECT_EQ(stand_in.faults(), std::vector<std::string>{});
        TempHome::TearDown();
    }

    service::ServiceClient client()
    {
        return service::ServiceClient({stand_in.base_address(), stand_in.ca_file(), test::HANG_GUARD},
                                      {[this]() -> std::expected<fs::path, platform::PlatformError> { return root() / "data"; },
                                       [](const platform::HttpHeaders&) {},
                                       [] { return std::string("on"); }});
    }

    test::CatalogService stand_in;
};

TEST_F(CatalogTakeTest, missing_keys_are_resolved_in_chunks_of_25_against_the_stand_in)
{
    std::vector<std::string> keys;
    for (int i = 0; i < 60; ++i) keys.push_back(key_n(i));
    auto c = client();
    // The last argument supplies the account that remembered keys belong to; here it is the same
    // for the whole call.
    auto taken = catalog::catalog_take(c, keys, [] { return std::optional<std::string>("dsid-1"); });
    ASSERT_TRUE(taken) << taken.error().code;
    ASSERT_EQ(taken->size(), 60u);
    EXPECT_EQ((*taken)[59], (CatalogTake{key_n(59), "com.example.App59", "159"}));
    // 60 keys make two full chunks of 25 and a rest of 10. The last entry above comes from the
    // third chunk, so the results are joined in request order.
    EXPECT_EQ(stand_in.resolve_sizes(), (std::vector<std::size_t>{25, 25, 10}));
}

TEST_F(CatalogTakeTest, remembered_keys_of_the_same_account_need_no_request_and_no_random_bytes)
{
    {
        // The braces end the lock before catalog_take turns to the same memory.
        std::lock_guard lock(catalog::RESOLVED_CATALOG.lock);
        catalog::ResolvedMemory memory{"dsid-1", {}};
        memory.entries[key_n(1)] = {"com.example.Kept", "77"};
        memory.entries[key_n(2)] = {"com.example.Kept2", "78"};
        catalog::RESOLVED_CATALOG.memory = memory;
    }
    // Stands for a random source that fails. The first call succeeds with it only because nothing
    // has to be requested.
    auto no_random = [](std::span<std::uint8_t>) { return false; };
    auto c = client();
    // Asked in reverse order, to show that the answer follows the request and not the order of the
    // remembered entries.
    const std::vector<std::string> keys = {key_n(2), key_n(1)};
    auto taken = catalog::catalog_take(c, keys, [] { return std::optional<std::string>("dsid-1"); }, no_random);
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, (std::vector<CatalogTake>{{key_n(2), "com.example.Kept2", "78"}, {key_n(1), "com.example.Kept", "77"}}));
    EXPECT_TRUE(stand_in.requests().empty());

    // Another account's memory is dropped, and then the random bytes are needed.
    auto refused = catalog::catalog_take(c, keys, [] { return std::optional<std::string>("dsid-2"); }, no_random);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), catalog::random_error());
    EXPECT_TRUE(stand_in.requests().empty()) << "no request without random bytes";
    // Taken again to look at the memory directly: the other account's entries are gone even though
    // the call itself failed.
    std::lock_guard lock(catalog::RESOLVED_CATALOG.lock);
    EXPECT_FALSE(catalog::RESOLVED_CATALOG.memory);
}

TEST_F(CatalogTakeTest, a_bad_key_list_fails_before_any_account_or_service_access)
{
    // Set by the account callback, so the test can tell that the list was checked before the
    // account was asked for.
    bool account_read = false;
    auto account = [&] { account_read = true; return std::optional<std::string>(); };
    // In turn: no keys, a repeated key, a key of 35 characters, a key with the non-hexadecimal
    // letter g, and 301 keys.
    const std::vector<std::vector<std::string>> lists = {
        {},
        {key_n(1), key_n(1)},
        {key_n(1).substr(1)},
        {"0000000g-0000-4000-8000-000000000000"},
        std::vector<std::string>(301, key_n(1)),
    };
    auto c = client();
    for (const auto& keys : lists) {
        auto taken = catalog::catalog_take(c, keys, account);
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error().code, "invalid_request");
    }
    EXPECT_FALSE(account_read);
    EXPECT_TRUE(stand_in.requests().empty());
}

TEST_F(CatalogTakeTest, a_spoilt_seal_from_the_stand_in_is_never_opened)
{
    struct Case {
        std::function<void(test::SealSwitches&)> spoil;
        std::optional<std::string> code; // none: accepted
        const char* why;
    } cases[] = {
        {[](test::SealSwitches&) {}, std::nullopt, "as the service seals it"},
        {[](test::SealSwitches& s) { s.issued_at_skew = 3600; }, "catalog_answer", "an hour ahead"},
        {[](test::SealSwitches& s) { s.issued_at_skew = -3600; }, "catalog_answer", "an hour late"},
        {[](test::SealSwitches& s) { s.protocol = "tezmar.catalog.v0"; }, "catalog_answer", "protocol"},
        {[](test::SealSwitches& s) { s.other_computer = true; }, "catalog_answer", "computer_id"},
        {[](test::SealSwitches& s) { s.other_client_key = true; }, "catalog_answer", "client_key"},
        {[](test::SealSwitches& s) { s.flip_tag_bit = true; }, "catalog_answer", "tag bit"},
        {[](test::SealSwitches& s) { s.padded = true; }, "catalog_answer", "padded base64url"},
        {[](test::SealSwitches& s) { s.short_server_key = true; }, "catalog_answer", "server key length"},
        {[](test::SealSwitches& s) { s.short_nonce = true; }, "catalog_answer", "nonce length"},
        {[](test::SealSwitches& s) { s.unrequested_key = true; }, "catalog_answer", "an unrequested key"},
        {[](test::SealSwitches& s) { s.case_changed_key = true; }, "catalog_answer", "a case-changed key"},
        {[](test::SealSwitches& s) { s.app_store_id = "0123"; }, "catalog_answer", "app_store_id 0123"},
        {[](test::SealSwitches& s) { s.app_store_id = std::string(21, '1'); }, "catalog_answer", "21 digits"},
        {[](test::SealSwitches& s) { s.app_store_id = 123; }, "catalog_answer", "a number"},
    };
    auto c = client();
    // The second key is there for its letters: changing the case of key_n(1), which holds only
    // digits, would change nothing.
    const std::vector<std::string> keys = {key_n(1), key_n(0xabc)};
    for (const auto& k : cases) {
        stand_in.update([&](test::CatalogScenario& s) {
            s.seal = {};
            k.spoil(s.seal);
        });
        auto resolved = catalog::resolve_catalog_keys(c, keys);
        if (k.code) {
            ASSERT_FALSE(resolved) << k.why;
            EXPECT_EQ(resolved.error().code, *k.code) << k.why;
        } else {
            ASSERT_TRUE(resolved) << k.why << ": " << resolved.error().code;
            EXPECT_EQ(resolved->size(), 2u);
        }
    }
    // Keys the service no longer resolves are left out.
    stand_in.update([](test::CatalogScenario& s) {
        // The last case left its own spoilt store ID in place, so the seal is restored before the
        // test turns to a missing key.
        s.seal = {};
        s.resolvable.erase(key_n(1));
    });
    auto fewer = catalog::resolve_catalog_keys(c, keys);
    ASSERT_TRUE(fewer);
    // A key the service does not know is no error; the result is shorter, so callers have to match
    // entries by key and not by position.
    EXPECT_EQ(*fewer, (std::vector<CatalogTake>{{key_n(0xabc), "com.example.App2748", "2848"}}));
}

} // namespace
} // namespace quindal
