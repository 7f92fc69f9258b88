#pragma once
// The sealed resolution of catalog keys: the service answers a key's bundle and App Store
// identifiers encrypted for a fresh X25519 key of this request (HKDF-SHA256, ChaCha20-Poly1305),
// bound to this computer, the two public keys and the issue time; the answer is accepted only
// within 300 s of the local clock. The TLS checks of the service client (certificate and host,
// always on) are what vouch for the server key. `catalog_take` hands entries to the front end.
//
// Thread-safety: safe from any thread; the resolved memory's lock is held only for a lookup.
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/command_error.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "records/payloads.hpp"
#include "service/service_client.hpp"

namespace quindal::catalog {

// Shared with the service: the key derivation's info and the answer's protocol name.
inline constexpr std::string_view RESOLVE_LABEL = "tezmar.catalog.resolve.v1";
inline constexpr std::string_view RESOLVE_PROTOCOL = "tezmar.catalog.v1";
inline constexpr std::size_t RESOLVE_CHUNK = 25;
inline constexpr std::uint64_t RESOLVE_ANSWER_LIMIT = 64'000;
inline constexpr std::uint64_t RESOLVE_CLOCK_SKEW = 300;

// Fills the buffer from the system's generator; false when it cannot.
using RandomSource = std::function<bool(std::span<std::uint8_t>)>;
RandomSource system_random();

CommandError catalog_answer_error();
CommandError random_error();

// The catalog key form: 36 characters, hyphens at 8, 13, 18 and 23, hexadecimal digits of either case.
bool is_catalog_key(std::string_view text);
// 1 to `limit` distinct keys (compared exactly), each in the key form; else "invalid_request".
std::expected<void, CommandError> validate_catalog_keys(std::span<const std::string> keys, std::size_t limit);

// This computer's identity text towards the service (the journal's sync shares it).
std::expected<std::string, CommandError> computer_identity(service::ServiceClient& client);

std::string resolve_answer_aad(std::string_view computer, std::string_view client_key, std::string_view server_key,
                               std::uint64_t issued_at);
std::expected<records::CatalogTake, CommandError> read_resolved_app(const json::Json& element,
                                                                    std::span<const std::string> requested);
std::expected<std::vector<records::CatalogTake>, CommandError> open_resolve_answer(
    const json::Json& answer, const crypto::Key32& secret, std::string_view computer,
    std::span<const std::string> requested, std::uint64_t now);

// At most RESOLVE_CHUNK keys.
std::expected<std::vector<records::CatalogTake>, CommandError> resolve_catalog_keys(
    service::ServiceClient& client, std::span<const std::string> keys, const RandomSource& random = system_random());

// The command body; `account` is the signed-in account's key, none without one.
std::expected<std::vector<records::CatalogTake>, CommandError> catalog_take(
    service::ServiceClient& client, std::span<const std::string> keys,
    const std::function<std::optional<std::string>()>& account, const RandomSource& random = system_random());

std::uint64_t unix_seconds_now();

} // namespace quindal::catalog
