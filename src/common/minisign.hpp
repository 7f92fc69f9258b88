#pragma once
// Checking minisign signatures: the public key in its "Ed" form, signatures in the prehashed "ED"
// form (Ed25519 over the BLAKE2b-512 digest of the data) and the legacy "Ed" form (Ed25519 over the
// data itself), the key id of the signature against the key's, and the global signature over the
// signature and its trusted comment. Release checks also tie the trusted comment's "version:" field
// to the version the update server announced. Everything here is pure and safe from any thread.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quindal::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

enum class Algorithm { Prehashed, Legacy };

struct Signature {
    Algorithm algorithm = Algorithm::Prehashed;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    // The text after "trusted comment: ", as signed.
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// Failures are short English texts for the diagnostic stream, never shown to the user.
using Check = std::expected<void, std::string>;

// The two-line key file: "untrusted comment: ..." and the base64 key line.
std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text);
// The four-line signature file: untrusted comment, signature, trusted comment, global signature.
std::expected<Signature, std::string> parse_signature(std::string_view file_text);

// Strict base64 (standard alphabet, padding required, nothing else allowed).
std::optional<std::string> decode_base64(std::string_view text);

// The signature of `data` and of its trusted comment, both by `key`.
Check verify(const PublicKey& key, const Signature& signature, std::string_view data);

// The first tab-separated field of the trusted comment that begins with "version:", its value with
// one leading "v" dropped; nothing when no field names a version.
std::optional<std::string> signed_version(std::string_view trusted_comment);

enum class RequireVersion { Yes, No };

// The release check of the updater: `public_key_base64` is the base64 of the key file,
// `signature_base64` the base64 of the whole signature file; with RequireVersion::Yes the trusted
// comment must name `version`. Any other signed version is refused either way.
Check verify_release(std::string_view public_key_base64, std::string_view signature_base64, std::string_view data,
                     std::string_view version, RequireVersion require);

} // namespace quindal::minisign
