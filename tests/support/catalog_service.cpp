/*
 * Runs one HTTPS request handler that plays the catalog service from a scripted scenario and keeps
 * what it saw for tests to inspect. A request is recorded first, then routed, checked for
 * identity, headers and body form, and only then meets the route's configured delay, failure or
 * spoiled body; what remains gets the route's ordinary answer. A resolve answer is encrypted to
 * the client's key with a fresh key pair. Handler, setters and getters share one mutex, and a
 * condition variable lets a scenario change or a stop release answers being held back.
 */
#include "support/catalog_service.hpp"

#include <cctype>
#include <functional>
#include <thread>

#include "common/base64.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

namespace quindal::test {
namespace {

// Upper-case digits fail, so a revision has one accepted spelling. The scenario's default of 64
// times 'a' passes.
bool is_hex64(const std::string& text)
{
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Checks the hyphens at 8, 13, 18 and 23, then the version digit at 14 and the variant digit at
// 19. "00000000-0000-4000-8000-000000000000" passes, with '4' at 14 and '8' at 19; a capital
// letter anywhere fails.
bool is_lower_uuid_v4(const std::string& text)
{
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return text[14] == '4' && (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

std::string lower(std::string text)
{
    // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
    // plain char above 127 can have.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

void json_answer(httplib::Response& res, int status, const nlohmann::json& body)
{
    res.status = status;
    res.set_content(body.dump(), "application/json");
}

// The stand-in's own copy of the sealing, written against OpenSSL directly so that the client's
// code is checked against an independent one.
constexpr char RESOLVE_LABEL[] = "tezmar.catalog.resolve.v1";
constexpr char PROTOCOL[] = "tezmar.catalog.v1";

// Converts standard base64 to the URL alphabet after dealing with the padding. 32 bytes give 44
// characters padded and 43 without, the length answer_resolve demands of client_key. 12 bytes give
// 16 characters either way, so the padded switch does not alter a full nonce.
std::string b64url(const std::string& bytes, bool padded)
{
    std::string out = base64_encode(bytes);
    if (!padded)
        while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

std::string random_string(std::size_t size)
{
    std::string out(size, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(size));
    return out;
}

struct Sealed {
    std::string server_public;
    std::string nonce;
    std::string ciphertext_and_tag;
};

// Empty server_public on failure.
Sealed seal(const std::string& client_public, const std::function<std::string(const std::string&)>& aad_for,
            const std::string& plaintext)
{
    // Precondition: client_public holds at least 32 bytes, because the raw key import below reads
    // exactly that many without looking at the string's size. answer_resolve checks the length
    // before calling.
    Sealed out;
    EVP_PKEY* server = nullptr;
    // A new X25519 pair is made for each call, so two answers to the same client key still use
    // different encryption keys.
    EVP_PKEY_CTX* keygen = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
    EVP_PKEY_keygen_init(keygen);
    EVP_PKEY_keygen(keygen, &server);
    EVP_PKEY_CTX_free(keygen);
    EVP_PKEY* peer = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr,
                                                 reinterpret_cast<const unsigned char*>(client_public.data()), 32);
    unsigned char shared[32];
    std::size_t shared_len = sizeof shared;
    EVP_PKEY_CTX* derive = EVP_PKEY_CTX_new(server, nullptr);
    // The chain stops at the first failure. OpenSSL also fails the derivation when the shared
    // secret comes out all zero, so a client key of 32 bytes can still be unusable; answer_resolve
    // turns that into a refusal.
    bool ok = peer != nullptr && EVP_PKEY_derive_init(derive) == 1 && EVP_PKEY_derive_set_peer(derive, peer) == 1 &&
              EVP_PKEY_derive(derive, shared, &shared_len) == 1;
    EVP_PKEY_CTX_free(derive);
    unsigned char server_public[32];
    std::size_t public_len = sizeof server_public;
    EVP_PKEY_get_raw_public_key(server, server_public, &public_len);
    EVP_PKEY_free(server);
    EVP_PKEY_free(peer);
    // This return comes after the frees above, so success and failure both release the key
    // objects.
    if (!ok) return out;
    out.server_public.assign(reinterpret_cast<char*>(server_public), 32);

    // The salt is the raw client key followed by the raw server key, 64 bytes. The other side must
    // join them in the same order or it derives a different key.
    std::string salt = client_public + out.server_public;
    unsigned char key[32];
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf);
    char digest[] = "SHA256";
    // Going through std::string gives a size without the terminating zero; sizeof on the array
    // would add that byte to the HKDF info and change the key.
    std::string label = RESOLVE_LABEL;
    // These parameters point at the buffers and do not copy them, so digest, shared, salt and
    // label must stay alive and unchanged until the derivation is done. The digest's length of 0
    // makes OpenSSL measure the text itself.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, shared, 32),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt.data(), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, label.data(), label.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_KDF_derive(kctx, key, sizeof key, params);
    EVP_KDF_CTX_free(kctx);
    EVP_KDF_free(kdf);

    out.nonce = random_string(12);
    // The authenticated text names the server key, which exists only now, hence a callback instead
    // of a finished string. It gets the unpadded form whatever the padded switch says, so that
    // switch changes the answer's texts but not what the tag covers.
    std::string aad = aad_for(b64url(out.server_public, false));
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // The extra 16 bytes hold the tag, which is placed directly behind the ciphertext. ChaCha20
    // keeps the length, so a 100-byte plaintext gives 116 bytes with the tag at offset 100.
    std::string ciphertext(plaintext.size() + 16, '\0');
    int written = 0, tail = 0;
    // The cipher is chosen first without key or nonce so that the nonce length can be set; the
    // second init then supplies both.
    EVP_EncryptInit_ex(c, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, 12, nullptr);
    EVP_EncryptInit_ex(c, nullptr, nullptr, key, reinterpret_cast<const unsigned char*>(out.nonce.data()));
    // A null output buffer marks this input as authenticated only. It has to come before the
    // plaintext, and the next call overwrites written with the ciphertext length.
    EVP_EncryptUpdate(c, nullptr, &written, reinterpret_cast<const unsigned char*>(aad.data()), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(ciphertext.data()), &written,
                      reinterpret_cast<const unsigned char*>(plaintext.data()), static_cast<int>(plaintext.size()));
    EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(ciphertext.data()) + written, &tail);
    // The tag can be read only after the final call has completed the encryption.
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, ciphertext.data() + plaintext.size());
    EVP_CIPHER_CTX_free(c);
    out.ciphertext_and_tag = ciphertext;
    return out;
}

} // namespace

std::vector<std::size_t> CatalogService::resolve_sizes() const
{
    std::lock_guard lock(m_lock);
    return m_resolve_sizes;
}

// Under m_lock.
void CatalogService::answer_resolve(const httplib::Request& req, const nlohmann::json& body, httplib::Response& res)
{
    // Records the fault directly instead of taking the mutex, since the caller already holds it
    // and std::mutex cannot be locked twice by one thread.
    auto refuse = [&](std::string fault) {
        m_faults.push_back("POST /catalog/resolve: " + fault);
        json_answer(res, 400, {{"error", "refused"}});
    };
    // Exactly two members, both of these names, leaves no room for an extra key.
    if (body.size() != 2 || !body.contains("client_key") || !body.contains("keys") || !body["client_key"].is_string() ||
        !body["keys"].is_array())
        return refuse("the body is not {client_key, keys}");
    const auto& keys = body["keys"];
    if (keys.empty() || keys.size() > 25) return refuse("not 1 to 25 keys");
    // Counted before the client key and the single keys are checked, so a request refused for
    // those still shows in resolve_sizes(), while one with 0 or 26 keys does not.
    m_resolve_sizes.push_back(keys.size());
    std::string client_key_text = body["client_key"].get<std::string>();
    auto client_public = base64url_decode(client_key_text);
    // The text length is checked beside the decoded length so that a padded 44-character spelling
    // of the same 32 bytes cannot pass.
    if (!client_public || client_public->size() != 32 || client_key_text.size() != 43)
        return refuse("client_key is not unpadded base64url of 32 bytes");

    const auto& s = m_scenario.seal;
    nlohmann::json apps = nlohmann::json::array();
    for (const auto& key : keys) {
        if (!key.is_string()) return refuse("a key that is not a text");
        auto found = m_scenario.resolvable.find(key.get<std::string>());
        // An unknown key is skipped without a fault, so the answer may hold fewer entries than
        // were asked for, or none. Known keys keep the request's order, and a repeated key is
        // answered each time.
        if (found == m_scenario.resolvable.end()) continue;
        std::string answered_key = found->first;
        // Swaps the case of each letter and leaves digits and hyphens alone: "aB-1" becomes
        // "Ab-1".
        if (s.case_changed_key)
            for (char& c : answered_key) c = std::isupper(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : static_cast<char>(std::toupper(c));
        nlohmann::json app = {{"key", answered_key}, {"bundle_id", found->second.first}, {"app_store_id", found->second.second}};
        if (s.app_store_id) app["app_store_id"] = *s.app_store_id;
        apps.push_back(app);
    }
    if (s.unrequested_key)
        apps.push_back({{"key", "00000000-0000-4000-8000-000000000000"}, {"bundle_id", "com.example.Other"}, {"app_store_id", "1"}});
    std::string plaintext = nlohmann::json{{"apps", apps}}.dump();

    // The replaced computer, client key, protocol and time go into both the authenticated text and
    // the answer's fields. The tag therefore still matches the answer as sent, and a client
    // notices the replacement only by comparing with its own values.
    const std::string computer = s.other_computer ? "0f8fad5b-d9cb-469f-a165-70867728950e" : req.get_header_value("X-Tezmar-Computer");
    const std::string echoed = s.other_client_key ? b64url(random_string(32), false) : client_key_text;
    const std::string protocol = s.protocol.value_or(PROTOCOL);
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::int64_t issued_at = now + s.issued_at_skew;
    auto aad_for = [&](const std::string& server_key) {
        // Written by hand in the form of a compact dump with sorted keys; both sides must produce
        // the same bytes or the tag fails. Nothing is escaped here, so a scenario's protocol must
        // not contain quotes, backslashes or control characters.
        return "{\"client_key\":\"" + echoed + "\",\"computer_id\":\"" + computer + "\",\"issued_at\":" +
               std::to_string(issued_at) + ",\"protocol\":\"" + protocol + "\",\"server_key\":\"" + server_key + "\"}";
    };
    Sealed sealed = seal(*client_public, aad_for, plaintext);
    if (sealed.server_public.empty()) return refuse("the client key is unusable");
    // The last byte belongs to the tag, which is there even for an empty plaintext, so back() is
    // valid and the ciphertext itself stays intact.
    if (s.flip_tag_bit) sealed.ciphertext_and_tag.back() ^= 0x01;
    // Shortened only after sealing, so the authenticated text still names the full key. Unpadded,
    // 31 bytes become 42 characters instead of 43, and an 11-byte nonce becomes 15 instead of 16.
    std::string server_key = sealed.server_public;
    std::string nonce = sealed.nonce;
    if (s.short_server_key) server_key.pop_back();
    if (s.short_nonce) nonce.pop_back();
    json_answer(res, 200,
                {{"issued_at", issued_at},
                 {"protocol", protocol},
                 {"computer_id", computer},
                 {"client_key", echoed},
                 {"server_key", b64url(server_key, s.padded)},
                 {"nonce", b64url(nonce, s.padded)},
                 {"sealed", b64url(sealed.ciphertext_and_tag, s.padded)}});
}

// Members left out keep the defaults of CatalogScenario, and unknown ones are ignored. A converted
// member of the wrong JSON type makes nlohmann::json throw, so no half-read scenario is returned.
CatalogScenario CatalogScenario::from_json(const nlohmann::json& value)
{
    CatalogScenario scenario;
    if (value.contains("revision")) scenario.revision = value.at("revision").get<std::string>();
    if (value.contains("groups")) scenario.groups = value.at("groups");
    if (value.contains("apps")) scenario.apps = value.at("apps");
    // An icon whose base64 does not decode is kept with empty bytes, so its stamp is still found
    // and answered 200 with an empty body, not 404.
    if (value.contains("icons"))
        for (const auto& [stamp, data] : value.at("icons").items())
            scenario.icons[stamp] = base64_decode(data.get<std::string>()).value_or("");
    if (value.contains("minimum")) scenario.minimum_version = value.at("minimum").get<std::string>();
    if (value.contains("latest")) scenario.latest_version = value.at("latest").get<std::string>();
    if (value.contains("routes"))
        for (const auto& [name, route] : value.at("routes").items()) {
            RouteBehaviour behaviour;
            behaviour.status = route.value("status", 200);
            behaviour.delay = std::chrono::milliseconds(route.value("delayMs", 0));
            behaviour.fail_once = route.value("failOnce", false);
            behaviour.fail_status = route.value("failStatus", 503);
            if (route.contains("failRequest")) behaviour.fail_request = route.at("failRequest").get<int>();
            // A text other than "length" or "chunked" counts as no oversize and raises no error.
            std::string oversize = route.value("oversize", "");
            behaviour.oversize = oversize == "length"    ? RouteBehaviour::Oversize::WithLength
                                 : oversize == "chunked" ? RouteBehaviour::Oversize::Chunked
                                                         : RouteBehaviour::Oversize::No;
            if (route.contains("rawBody")) behaviour.raw_body = route.at("rawBody").get<std::string>();
            if (route.contains("oversizeBytes")) behaviour.oversize_bytes = route.at("oversizeBytes").get<std::uint64_t>();
            behaviour.trickle = route.value("trickle", false);
            behaviour.cut_mid_body = route.value("cutMidBody", false);
            scenario.routes[name] = behaviour;
        }
    if (value.contains("resolvable"))
        for (const auto& [key, ids] : value.at("resolvable").items())
            scenario.resolvable[key] = {ids.at(0).get<std::string>(), ids.at(1).get<std::string>()};
    if (value.contains("needIcons")) scenario.need_icons = value.at("needIcons").get<std::vector<std::string>>();
    scenario.refuse_model = value.value("refuseModel", false);
    if (value.contains("lists"))
        for (const auto& [name, list] : value.at("lists").items()) {
            ListScenario read;
            // Without "pages" the optional stays unset, which is distinct from an empty array of
            // pages.
            if (list.contains("pages")) read.pages = list.at("pages").get<std::vector<nlohmann::json>>();
            read.endless = list.value("endless", false);
            scenario.lists[name] = std::move(read);
        }
    scenario.next_number = value.value("nextNumber", scenario.next_number);
    if (value.contains("seal")) {
        const auto& seal = value.at("seal");
        scenario.seal.issued_at_skew = seal.value("issuedAtSkew", 0);
        if (seal.contains("protocol")) scenario.seal.protocol = seal.at("protocol").get<std::string>();
        scenario.seal.other_computer = seal.value("otherComputer", false);
        scenario.seal.other_client_key = seal.value("otherClientKey", false);
        scenario.seal.flip_tag_bit = seal.value("flipTagBit", false);
        scenario.seal.padded = seal.value("padded", false);
        scenario.seal.short_server_key = seal.value("shortServerKey", false);
        scenario.seal.short_nonce = seal.value("shortNonce", false);
        scenario.seal.unrequested_key = seal.value("unrequestedKey", false);
        scenario.seal.case_changed_key = seal.value("caseChangedKey", false);
        // Taken as raw JSON without conversion, so a test can put a number or an object where a
        // text belongs.
        if (seal.contains("appStoreId")) scenario.seal.app_store_id = seal.at("appStoreId");
    }
    return scenario;
}

CatalogService::CatalogService()
{
    // One handler takes all paths of these methods, so a wrong path or method reaches handle() and
    // is recorded as a fault instead of getting the library's own 404. It captures this, so the
    // object must outlive the serving.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    m_server.routes().Get(".*", handler);
    m_server.routes().Post(".*", handler);
    m_server.routes().Put(".*", handler);
    m_server.routes().Delete(".*", handler);
}

CatalogService::~CatalogService()
{
    // m_server is declared first and so destroyed last; without this stop it could still call the
    // handler after the mutex and the scenario are gone.
    stop();
}

void CatalogService::start()
{
    m_server.start();
}

void CatalogService::stop()
{
    {
        // The flag is set under the mutex so that a held answer cannot test it, miss the change
        // and then sleep through the notification. Waking the waiters before stopping the server
        // keeps a long delay from holding up the stop.
        std::lock_guard lock(m_lock);
        m_stopping->store(true);
    }
    m_changed.notify_all();
    m_server.stop();
}

std::string CatalogService::base_address() const
{
    return m_server.url("");
}

const std::filesystem::path& CatalogService::ca_file() const
{
    return m_server.ca_file();
}

void CatalogService::set_scenario(CatalogScenario scenario)
{
    {
        std::lock_guard lock(m_lock);
        m_scenario = std::move(scenario);
        // The new version number is what ends a running delay; the notification alone would not.
        // The request counts in m_seen are left as they are, so fail_once does not start afresh
        // with a new scenario.
        ++m_version;
    }
    m_changed.notify_all();
}

std::vector<RecordedRequest> CatalogService::requests() const
{
    std::lock_guard lock(m_lock);
    return m_requests;
}

std::vector<std::string> CatalogService::faults() const
{
    std::lock_guard lock(m_lock);
    return m_faults;
}

std::map<std::string, std::string> CatalogService::bound_keys() const
{
    std::lock_guard lock(m_lock);
    return m_keys;
}

std::size_t CatalogService::answer_limit(const std::string& route)
{
    if (route == "catalog") return 1'000'000;
    if (route == "icon") return 262'144;
    if (route == "upload") return 16'000;
    if (route == "runs_list" || route == "attempts_list") return 4'000'000;
    // Covers resolve, sightings, runs and attempts, and any name not listed above.
    return 64'000;
}

// Under m_lock.
std::optional<std::string> CatalogService::check_identity(const httplib::Request& req)
{
    std::string computer = req.get_header_value("X-Tezmar-Computer");
    if (!is_lower_uuid_v4(computer)) return "X-Tezmar-Computer is not a lower-case UUID v4: '" + computer + "'";
    std::string authorization = req.get_header_value("Authorization");
    if (!authorization.starts_with("Bearer ")) return "no bearer key";
    std::string key = authorization.substr(7);
    auto bytes = base64url_decode(key);
    if (!bytes || bytes->size() != 32) return "the bearer key is not base64url of 32 bytes";
    // emplace binds the key on first contact and otherwise leaves the old entry, returning it for
    // comparison. The key's text is compared, not its bytes. Binding happens before the remaining
    // header and body checks, so a request refused by those has still bound its computer.
    auto [bound, first] = m_keys.emplace(computer, key);
    if (!first && bound->second != key) return "computer " + computer + " came with another key";
    return std::nullopt;
}

void CatalogService::handle(const httplib::Request& req, httplib::Response& res)
{
    // A unique_lock because the delay below must release the mutex while it waits; otherwise the
    // mutex is held until the handler returns.
    std::unique_lock lock(m_lock);
    RecordedRequest recorded{req.method, req.target, {}, req.body};
    for (const auto& [name, value] : req.headers) recorded.headers[lower(name)] = value;
    // Stored before any check, so requests() also lists the refused ones.
    m_requests.push_back(recorded);
    auto refuse = [&](int status, std::string fault) {
        m_faults.push_back(req.method + " " + req.target + ": " + fault);
        json_answer(res, status, {{"error", "refused"}});
    };
    if (m_scenario.minimum_version) res.set_header("x-tezmar-minimum", *m_scenario.minimum_version);
    if (m_scenario.latest_version) res.set_header("x-tezmar-latest", *m_scenario.latest_version);

    std::string route;
    std::string icon_stamp;
    if (req.method == "GET" && req.path == "/catalog") route = "catalog";
    else if (req.method == "POST" && req.path == "/catalog/resolve") route = "resolve";
    else if (req.method == "POST" && req.path == "/catalog/icons") route = "upload";
    else if (req.method == "POST" && req.path == "/catalog/sightings") route = "sightings";
    else if (req.method == "GET" && req.path.starts_with("/catalog/icons/") && req.path.ends_with(".png")) {
        route = "icon";
        // 15 is the length of "/catalog/icons/" and 4 that of ".png": "/catalog/icons/ab.png" has
        // 21 characters, leaving 2 for "ab". Prefix and suffix cannot overlap, so the subtraction
        // does not go below zero.
        icon_stamp = req.path.substr(15, req.path.size() - 15 - 4);
    } else if (req.method == "POST" && req.path == "/history/runs") {
        route = "runs";
    } else if (req.method == "POST" && req.path == "/history/attempts") {
        route = "attempts";
    } else if (req.method == "POST" && req.path == "/history/runs/list") {
        route = "runs_list";
    } else if (req.method == "POST" && req.path == "/history/attempts/list") {
        route = "attempts_list";
    } else {
        return refuse(404, "unknown path");
    }
    const bool journal_route = route == "runs" || route == "attempts" || route == "runs_list" || route == "attempts_list";

    if (auto fault = check_identity(req)) return refuse(403, *fault);
    if (req.get_header_value("Accept") != "application/json") return refuse(400, "Accept is not application/json");
    const bool has_update = req.has_header("X-Tezmar-Update");
    if (route == "icon" && has_update) return refuse(400, "X-Tezmar-Update on an icon download");
    if (route != "icon" && (!has_update || req.get_header_value("X-Tezmar-Update").empty()))
        return refuse(400, "no X-Tezmar-Update");
    nlohmann::json body;
    if (req.method == "POST") {
        if (req.get_header_value("Content-Type") != "application/json") return refuse(400, "Content-Type is not JSON");
        // With exceptions turned off, bad JSON comes back as a discarded value, which the next
        // line turns into a refusal.
        body = nlohmann::json::parse(req.body, nullptr, false);
        if (body.is_discarded() || !body.is_object()) return refuse(400, "the body is not a JSON object");
        // nlohmann::json keeps object keys sorted, so its compact dump is the one accepted form.
        if (body.dump() != req.body) return refuse(400, "the body's keys are unsorted or it is not compact");
    } else if (!req.body.empty()) {
        return refuse(400, "a GET with a body");
    }
    if (journal_route)
        if (auto fault = check_history_body(route, body)) return refuse(400, *fault);

    // A copy, because the scenario and its routes can be replaced while the delay has the mutex
    // released.
    RouteBehaviour behaviour;
    if (auto found = m_scenario.routes.find(route); found != m_scenario.routes.end()) behaviour = found->second;
    // Counts from 0, and only requests that passed the checks above, so a refused request does not
    // use up fail_once or shift fail_request.
    int seen = m_seen[route]++;
    if (behaviour.delay.count() > 0) {
        const std::uint64_t version = m_version;
        // True means the version changed or a stop began, and the held answer ends here. On a
        // timeout the version is unchanged, so the copied behaviour still matches the scenario
        // used below.
        if (m_changed.wait_for(lock, behaviour.delay, [&] { return m_version != version || m_stopping->load(); }))
            return json_answer(res, 503, {{"error", "released"}});
    }
    // An unset fail_request equals no number. Set to 2, it fails the third request on the route.
    if ((behaviour.fail_once && seen == 0) || behaviour.fail_request == seen) return json_answer(res, behaviour.fail_status, {{"error", "once"}});
    if (behaviour.status != 200) return json_answer(res, behaviour.status, {{"error", "configured"}});
    if (behaviour.trickle || behaviour.cut_mid_body) return serve_faulty_body(route, behaviour, res);
    if (behaviour.oversize != RouteBehaviour::Oversize::No && behaviour.oversize_bytes) return serve_faulty_body(route, behaviour, res);
    if (behaviour.oversize != RouteBehaviour::Oversize::No) {
        // For the catalog route this gives 1,000,001 spaces, one byte past the limit.
        auto size = answer_limit(route) + 1;
        if (behaviour.oversize == RouteBehaviour::Oversize::WithLength) {
            res.set_content(std::string(size, ' '), "application/json");
        } else {
            // The provider runs after handle() has returned, so size is captured by value. For
            // 64,001 bytes it sends three chunks of 16,384 and a last one of 14,849, then reports
            // the end.
            res.set_chunked_content_provider("application/json", [size](std::size_t offset, httplib::DataSink& sink) {
                if (offset >= size) {
                    sink.done();
                    return true;
                }
                std::string chunk(std::min<std::size_t>(16384, size - offset), ' ');
                sink.write(chunk.data(), chunk.size());
                return true;
            });
        }
        return;
    }
    if (behaviour.raw_body) return res.set_content(*behaviour.raw_body, "application/json");
    if (journal_route) return answer_history(route, body, res);

    if (route == "catalog") {
        std::string since = req.get_param_value("since");
        // A missing parameter also reads as an empty text, so its presence is tested separately:
        // "since=" with no value is accepted and normally gets the full catalog.
        if (!req.has_param("since")) return refuse(400, "no since=");
        if (!since.empty() && !is_hex64(since)) return refuse(400, "since= is not a revision");
        if (since == m_scenario.revision)
            return json_answer(res, 200, {{"revision", m_scenario.revision}, {"unchanged", true}});
        return json_answer(res, 200,
                           {{"revision", m_scenario.revision}, {"groups", m_scenario.groups}, {"apps", m_scenario.apps}});
    }
    if (route == "icon") {
        auto icon = m_scenario.icons.find(icon_stamp);
        // Answered without refuse, so asking for an unknown icon leaves faults() unchanged.
        if (icon == m_scenario.icons.end()) return json_answer(res, 404, {{"error", "no such icon"}});
        return res.set_content(icon->second, "image/png");
    }
    if (route == "resolve") return answer_resolve(req, body, res);
    if (route == "upload") {
        if (body.size() != 1 || !body.contains("icons") || !body["icons"].is_array() || body["icons"].empty() ||
            body["icons"].size() > 2)
            return refuse(400, "the upload is not {icons: 1 or 2 entries}");
        nlohmann::json accepted = nlohmann::json::array();
        for (const auto& entry : body["icons"]) {
            // The png text only has to decode as base64; its bytes are not examined as an image.
            // One bad entry refuses the whole upload.
            if (!entry.is_object() || entry.size() != 2 || !entry.contains("bundle_id") || !entry.contains("png") ||
                !entry["png"].is_string() || !base64_decode(entry["png"].get<std::string>()))
                return refuse(400, "an upload entry is not {bundle_id, png}");
            accepted.push_back(entry["bundle_id"]);
        }
        return json_answer(res, 200, {{"accepted", accepted}});
    }
    if (route == "sightings") {
        if (!body.contains("apps") || !body.contains("udid") || !body["apps"].is_array())
            return refuse(400, "the report has no apps or udid");
        for (const auto& [key, value] : body.items())
            if (key != "apps" && key != "udid" && key != "model" && key != "label")
                return refuse(400, "the report has an unknown key " + key);
        // A scripted refusal, not a client mistake, so it is not added to the faults.
        if (m_scenario.refuse_model && body.contains("model")) return json_answer(res, 403, {{"error", "model"}});
        return json_answer(res, 200, {{"need_icons", m_scenario.need_icons}});
    }
}

} // namespace quindal::test
