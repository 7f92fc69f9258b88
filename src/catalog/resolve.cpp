/*
 * Turns catalog keys into bundle and App Store identifiers. Keys remembered for the current
 * account are answered from shared memory, and the rest go to the service in chunks, each with its
 * own fresh key pair. An answer's plain fields are checked first, then a key is derived from the
 * shared secret and the sealed part is opened, and only then are its entries read and compared
 * with the requested keys. A failure at any step drops the whole result, including entries already
 * found.
 */
#include "catalog/resolve.hpp"

#include <chrono>
#include <set>

#include "catalog/catalog_list.hpp"
#include "catalog/resolved.hpp"
#include "common/base64.hpp"
#include "common/text.hpp"
#include "platform/random.hpp"

namespace quindal::catalog {
namespace {

// Cleanses the secret on every path out of the scope that owns it.
struct SecretGuard {
    crypto::Key32& secret;
    ~SecretGuard() { crypto::cleanse(secret); }
};

std::string text_or_empty(const json::Json& object, const char* key)
{
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return {};
    return found->get<std::string>();
}

// Refuses any length but 32 before copying, because the copy into the fixed array has no bound of
// its own.
std::optional<crypto::Key32> key_from(std::string_view text)
{
    auto bytes = base64url_decode(text);
    if (!bytes || bytes->size() != 32) return std::nullopt;
    crypto::Key32 key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

} // namespace

RandomSource system_random()
{
    // Reduces the generator's result to success or failure; callers turn a failure into their own
    // error.
    return [](std::span<std::uint8_t> out) { return platform::random_bytes(out).has_value(); };
}

CommandError catalog_answer_error()
{
    return CommandError::make("catalog_answer", "Сервер прислал непроверяемый ответ. Повторите позже.");
}

CommandError random_error()
{
    return CommandError::make("random", "Не удалось подготовить защищённый запрос.");
}

bool is_catalog_key(std::string_view text)
{
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

std::expected<void, CommandError> validate_catalog_keys(std::span<const std::string> keys, std::size_t limit)
{
    if (keys.empty() || keys.size() > limit) return std::unexpected(invalid_request_error());
    // Holds views into `keys` rather than copies. Comparison is exact, so the same key in upper
    // and lower case counts as two.
    std::set<std::string_view> seen;
    for (const auto& key : keys)
        if (!is_catalog_key(key) || !seen.insert(key).second) return std::unexpected(invalid_request_error());
    return {};
}

std::expected<std::string, CommandError> computer_identity(service::ServiceClient& client)
{
    auto own = client.identity();
    if (!own) return std::unexpected(own.error());
    // Only the computer's text is needed here, so the key that comes with it is wiped before
    // returning.
    crypto::cleanse(own->key);
    return own->computer;
}

// Builds the associated data that the sealed answer is authenticated with. It must match the
// service's text byte for byte, so field order, spacing and the unquoted number all matter: for A,
// C, B and 5 it reads
// {"client_key":"A","computer_id":"C","issued_at":5,"protocol":"tezmar.catalog.v1","server_key":"B"}.
std::string resolve_answer_aad(std::string_view computer, std::string_view client_key, std::string_view server_key,
                               std::uint64_t issued_at)
{
    // Written by hand: the values are inserted as they are, in this order, never escaped.
    std::string aad = "{\"client_key\":\"";
    aad += client_key;
    aad += "\",\"computer_id\":\"";
    aad += computer;
    aad += "\",\"issued_at\":";
    aad += std::to_string(issued_at);
    aad += ",\"protocol\":\"";
    aad += RESOLVE_PROTOCOL;
    aad += "\",\"server_key\":\"";
    aad += server_key;
    aad += "\"}";
    return aad;
}

std::expected<records::CatalogTake, CommandError> read_resolved_app(const json::Json& element,
                                                                    std::span<const std::string> requested)
{
    if (!element.is_object()) return std::unexpected(catalog_answer_error());
    auto key = element.find("key");
    auto bundle = element.find("bundle_id");
    auto store = element.find("app_store_id");
    if (key == element.end() || bundle == element.end() || store == element.end() || !key->is_string() ||
        !bundle->is_string() || !store->is_string())
        return std::unexpected(catalog_answer_error());
    const auto& key_text = key->get_ref<const std::string&>();
    // An entry for a key that was not asked for invalidates the answer, even though it decrypted
    // correctly.
    if (std::find(requested.begin(), requested.end(), key_text) == requested.end())
        return std::unexpected(catalog_answer_error());
    if (!is_bundle_id(bundle->get_ref<const std::string&>()) || !is_app_store_id(store->get_ref<const std::string&>()))
        return std::unexpected(catalog_answer_error());
    return records::CatalogTake{key_text, bundle->get<std::string>(), store->get<std::string>()};
}

std::expected<std::vector<records::CatalogTake>, CommandError> open_resolve_answer(
    const json::Json& answer, const crypto::Key32& secret, std::string_view computer,
    std::span<const std::string> requested, std::uint64_t now)
{
    // Every refusal below gives the same error, so callers cannot tell a stale answer from one
    // that failed to decrypt.
    auto fail = [] { return std::unexpected(catalog_answer_error()); };
    auto own_public = crypto::x25519_public_key(secret);
    if (!own_public) return fail();
    // Derived again from the secret instead of being passed in, so the echoed key is compared with
    // the one that really belongs to this secret.
    const std::string client_key = base64url_encode(std::string_view(reinterpret_cast<const char*>(own_public->data()), 32));
    if (!answer.is_object()) return fail();

    auto issued = answer.find("issued_at");
    if (issued == answer.end() || !issued->is_number_unsigned()) return fail();
    const std::uint64_t issued_at = issued->get<std::uint64_t>();
    if (text_or_empty(answer, "protocol") != RESOLVE_PROTOCOL) return fail();
    auto computer_id = answer.find("computer_id");
    if (computer_id == answer.end() || !computer_id->is_string() || computer_id->get_ref<const std::string&>() != computer)
        return fail();
    auto echoed = answer.find("client_key");
    if (echoed == answer.end() || !echoed->is_string() || echoed->get_ref<const std::string&>() != client_key) return fail();
    // Without wrap-around: issued_at + 300 >= now and issued_at <= now + 300.
    if (issued_at < now && now - issued_at > RESOLVE_CLOCK_SKEW) return fail();
    if (issued_at > now && issued_at - now > RESOLVE_CLOCK_SKEW) return fail();

    // The text is kept beside the decoded key because the associated data needs it exactly as
    // received.
    const std::string server_key_text = text_or_empty(answer, "server_key");
    auto server_key = key_from(server_key_text);
    if (!server_key) return fail();
    auto nonce = base64url_decode(text_or_empty(answer, "nonce"));
    if (!nonce || nonce->size() != crypto::AEAD_NONCE_BYTES) return fail();
    auto sealed_field = answer.find("sealed");
    if (sealed_field == answer.end() || !sealed_field->is_string()) return fail();
    auto sealed = base64url_decode(sealed_field->get_ref<const std::string&>());
    if (!sealed) return fail();

    auto shared = crypto::x25519_shared(secret, *server_key);
    if (!shared) return fail();
    // The salt is 64 bytes, this side's public key and then the server's. Swapping them would
    // derive a different key and the answer would no longer open.
    std::string salt(reinterpret_cast<const char*>(own_public->data()), 32);
    salt.append(reinterpret_cast<const char*>(server_key->data()), 32);
    std::string shared_bytes(reinterpret_cast<const char*>(shared->data()), 32);
    // Each intermediate secret is wiped as soon as the next step has its copy, before the checks
    // that may return early.
    crypto::cleanse(*shared);
    auto derived = crypto::hkdf_sha256(shared_bytes, salt, RESOLVE_LABEL, 32);
    crypto::cleanse(shared_bytes);
    if (!derived) return fail();
    crypto::Key32 key{};
    std::copy(derived->begin(), derived->end(), key.begin());
    crypto::cleanse(*derived);
    const std::string aad = resolve_answer_aad(computer, client_key, server_key_text, issued_at);
    // Opening fails if the key, nonce, sealed bytes or any field in the associated data differs,
    // so nothing is parsed until all of them agree.
    auto plaintext = crypto::aead_open(key, *nonce, aad, *sealed);
    crypto::cleanse(key);
    if (!plaintext) return fail();

    auto content = json::parse(*plaintext, json::Duplicates::Refuse);
    if (!content || !content->is_object()) return fail();
    auto apps = content->find("apps");
    if (apps == content->end() || !apps->is_array()) return fail();
    std::vector<records::CatalogTake> entries;
    // One bad entry refuses the whole answer. Requested keys without an entry are simply absent
    // from the result, so callers must match by key and not by position.
    for (const auto& element : *apps) {
        auto entry = read_resolved_app(element, requested);
        if (!entry) return std::unexpected(entry.error());
        entries.push_back(std::move(*entry));
    }
    return entries;
}

std::uint64_t unix_seconds_now()
{
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

std::expected<std::vector<records::CatalogTake>, CommandError> resolve_catalog_keys(
    service::ServiceClient& client, std::span<const std::string> keys, const RandomSource& random)
{
    crypto::Key32 secret{};
    // Set up before the buffer is filled, so even a partly filled secret is wiped when the
    // generator fails.
    SecretGuard guard{secret};
    if (!random || !random(secret)) return std::unexpected(random_error());
    // X25519 clamps the scalar itself (RFC 7748); the raw bytes are the secret.
    auto own_public = crypto::x25519_public_key(secret);
    if (!own_public) return std::unexpected(random_error());
    nlohmann::json body = {
        {"client_key", base64url_encode(std::string_view(reinterpret_cast<const char*>(own_public->data()), 32))},
        {"keys", std::vector<std::string>(keys.begin(), keys.end())},
    };
    auto computer = computer_identity(client);
    if (!computer) return std::unexpected(computer.error());
    auto answer = client.request_json({"/catalog/resolve", std::move(body), RESOLVE_ANSWER_LIMIT,
                                       std::chrono::seconds(20), service::Answer::Json});
    if (!answer) return std::unexpected(answer.error());
    // The time is read after the answer arrives, so the wait for the service counts towards the
    // allowed skew.
    return open_resolve_answer(*answer, secret, *computer, keys, unix_seconds_now());
}

std::expected<std::vector<records::CatalogTake>, CommandError> catalog_take(
    service::ServiceClient& client, std::span<const std::string> keys,
    const std::function<std::optional<std::string>()>& account, const RandomSource& random)
{
    if (auto valid = validate_catalog_keys(keys, 300); !valid) return std::unexpected(valid.error());
    std::optional<std::string> current = account ? account() : std::nullopt;
    std::vector<records::CatalogTake> result;
    std::vector<std::string> missing;
    {
        // Held only while hits are copied out; the block ends before the requests below, so a slow
        // service does not block other users of the memory.
        std::lock_guard lock(RESOLVED_CATALOG.lock);
        auto& memory = RESOLVED_CATALOG.memory;
        // Memory is kept only when both accounts are known and equal. Two absent accounts do not
        // match, so without a key everything is resolved anew.
        if (memory && !(memory->account && current && *memory->account == *current)) memory.reset();
        for (const auto& key : keys) {
            if (memory) {
                if (auto found = memory->entries.find(key); found != memory->entries.end()) {
                    result.push_back({key, found->second.bundle_id, found->second.app_store_id});
                    continue;
                }
            }
            missing.push_back(key);
        }
    }
    // 60 missing keys go out as 25, 25 and 10. Remembered entries come first in the result, so its
    // order may differ from that of `keys`.
    for (std::size_t at = 0; at < missing.size(); at += RESOLVE_CHUNK) {
        std::span<const std::string> chunk(missing.data() + at, std::min(RESOLVE_CHUNK, missing.size() - at));
        auto resolved = resolve_catalog_keys(client, chunk, random);
        if (!resolved) return std::unexpected(resolved.error());
        result.insert(result.end(), resolved->begin(), resolved->end());
    }
    return result;
}

} // namespace quindal::catalog
