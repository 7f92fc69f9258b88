#pragma once
// The catalog exchange's cryptography over OpenSSL 3 (EVP only): SHA-256, HMAC-SHA256, X25519,
// HKDF-SHA256 and ChaCha20-Poly1305. Byte strings travel as std::string. Every function is pure
// and safe from any thread; a failure of OpenSSL itself answers none.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quindal::crypto {

using Key32 = std::array<std::uint8_t, 32>;

Key32 sha256(std::string_view bytes);
// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
std::string hex(std::span<const std::uint8_t> bytes);
std::string hex(std::string_view bytes);

std::optional<Key32> hmac_sha256(std::span<const std::uint8_t> key, std::string_view message);

// The public key of a raw X25519 private key.
std::optional<Key32> x25519_public_key(const Key32& private_key);
// The shared secret; none also when it comes out all zero (a peer key of low order), which
// OpenSSL refuses on its own and is checked here again.
std::optional<Key32> x25519_shared(const Key32& private_key, const Key32& peer_public_key);

// HKDF-SHA256 (extract and expand) of `length` bytes, at most 8160.
std::optional<std::string> hkdf_sha256(std::string_view secret, std::string_view salt, std::string_view info,
                                       std::size_t length);

inline constexpr std::size_t AEAD_NONCE_BYTES = 12;
inline constexpr std::size_t AEAD_TAG_BYTES = 16;

// ChaCha20-Poly1305 (the IETF form): the ciphertext followed by its 16-byte tag. The nonce must be
// 12 bytes.
std::optional<std::string> aead_seal(const Key32& key, std::string_view nonce, std::string_view aad,
                                     std::string_view plaintext);
// None when the tag does not match or the sizes are wrong; nothing of a forged text comes out.
std::optional<std::string> aead_open(const Key32& key, std::string_view nonce, std::string_view aad,
                                     std::string_view sealed);

// Overwrites a secret where the compiler cannot drop the stores.
void cleanse(std::span<std::uint8_t> bytes);
void cleanse(std::string& bytes);

} // namespace quindal::crypto
