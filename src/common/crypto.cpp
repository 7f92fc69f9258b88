/*
 * Wraps OpenSSL's EVP calls for hashing, message authentication, key agreement, key derivation and
 * authenticated encryption. The functions share no state: each one that needs OpenSSL objects
 * creates its own and holds them in unique_ptrs, so an early return at any step frees what was
 * made so far. Steps are chained with || or &&, which keeps them in order and stops at the first
 * failure. Buffers that may hold secret output are wiped on the failure paths of key agreement,
 * key derivation and decryption.
 */
#include "common/crypto.hpp"

#include <memory>

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace quindal::crypto {
namespace {

// The deleters let unique_ptr call the matching OpenSSL free function. It does so only for a
// non-null pointer, so a failed creation has nothing to release.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct KdfFree {
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
};
struct KdfCtxFree {
    void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};
struct MacFree {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};
struct MacCtxFree {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Gives OpenSSL the byte pointer it expects. The pointer carries no length and lives only as long
// as the viewed text, so callers pass size() beside it.
const unsigned char* bytes_of(std::string_view text)
{
    return reinterpret_cast<const unsigned char*>(text.data());
}

// An empty Pkey means OpenSSL refused the key; both callers test for it before use.
Pkey x25519_private(const Key32& private_key)
{
    return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()));
}

} // namespace

Key32 sha256(std::string_view bytes)
{
    Key32 digest{};
    unsigned int length = 0;
    // Cannot fail for SHA-256 short of memory exhaustion; the zero digest then matches nothing real.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 || length != 32)
        digest.fill(0);
    return digest;
}

std::string sha256_hex(std::string_view bytes)
{
    auto digest = sha256(bytes);
    return hex(digest);
}

std::string hex(std::span<const std::uint8_t> bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (auto byte : bytes) {
        // The high half goes first: 0xA7 gives digits[10] and then digits[7], so "a7".
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0F]);
    }
    return out;
}

std::string hex(std::string_view bytes)
{
    // The bytes must be unsigned before they are shifted. Where char is signed, 0xF0 would be
    // negative and would index before the digit table.
    return hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::optional<Key32> hmac_sha256(std::span<const std::uint8_t> key, std::string_view message)
{
    std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) return std::nullopt;
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx) return std::nullopt;
    // A writable array, because the OSSL_PARAM constructor takes a plain char pointer. The length
    // 0 passed with it makes OpenSSL measure the string itself.
    char digest_name[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0), OSSL_PARAM_construct_end()};
    Key32 out{};
    std::size_t length = 0;
    // The length test at the end makes sure all 32 bytes were written before the array is handed
    // out.
    if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), bytes_of(message), message.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out.data(), &length, out.size()) != 1 || length != out.size())
        return std::nullopt;
    return out;
}

std::optional<Key32> x25519_public_key(const Key32& private_key)
{
    Pkey key = x25519_private(private_key);
    if (!key) return std::nullopt;
    Key32 out{};
    // In and out: it goes in as the room in the buffer and comes back as the number of bytes
    // written.
    std::size_t length = out.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), out.data(), &length) != 1 || length != out.size()) return std::nullopt;
    return out;
}

std::optional<Key32> x25519_shared(const Key32& private_key, const Key32& peer_public_key)
{
    Pkey own = x25519_private(private_key);
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(), peer_public_key.size()));
    if (!own || !peer) return std::nullopt;
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
    // The context is made from our private key, and derive_init must run before the peer key can
    // be set on it.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1)
        return std::nullopt;
    Key32 out{};
    std::size_t length = out.size();
    if (EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1 || length != out.size()) {
        // A failed derivation may have left part of a secret in the buffer.
        cleanse(out);
        return std::nullopt;
    }
    // ORs all 32 bytes together, so the result is zero only if every byte is. An all-zero secret
    // would be the same whatever our private key is, so it must not be used as a key.
    unsigned char any = 0;
    for (auto byte : out) any |= byte;
    if (any == 0) return std::nullopt;
    return out;
}

std::optional<std::string> hkdf_sha256(std::string_view secret, std::string_view salt, std::string_view info,
                                       std::size_t length)
{
    // HKDF numbers its output blocks with a single byte, which allows 255 blocks of 32 bytes: a
    // length of 8160 passes and 8161 is refused.
    if (length == 0 || length > 255 * 32) return std::nullopt;
    std::unique_ptr<EVP_KDF, KdfFree> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    if (!kdf) return std::nullopt;
    std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf.get()));
    if (!ctx) return std::nullopt;
    char digest_name[] = "SHA256";
    // OSSL_PARAM wants writable pointers for what it only reads.
    std::string secret_copy(secret), salt_copy(salt), info_copy(info);
    // Room for digest, key, salt, info and the end marker. `n` closes the gap when the salt is
    // left out, so the marker then lands in params[3] and OpenSSL stops there.
    OSSL_PARAM params[5];
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest_name, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, secret_copy.data(), secret_copy.size());
    // An empty salt stands for the hash length of zeros (RFC 5869), which OpenSSL applies when none is given.
    if (!salt_copy.empty())
        params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt_copy.data(), salt_copy.size());
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info_copy.data(), info_copy.size());
    params[n++] = OSSL_PARAM_construct_end();
    std::string out(length, '\0');
    bool ok = EVP_KDF_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), out.size(), params) == 1;
    // The parameters point into this copy, so it can be wiped only after the derivation. Doing it
    // before the result is tested covers success and failure alike.
    cleanse(secret_copy);
    if (!ok) {
        cleanse(out);
        return std::nullopt;
    }
    return out;
}

std::optional<std::string> aead_seal(const Key32& key, std::string_view nonce, std::string_view aad,
                                     std::string_view plaintext)
{
    if (nonce.size() != AEAD_NONCE_BYTES) return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::nullopt;
    // Ciphertext and tag share one buffer: 5 bytes of plaintext give 21 bytes, the tag starting at
    // offset 5.
    std::string out(plaintext.size() + AEAD_TAG_BYTES, '\0');
    auto* dest = reinterpret_cast<unsigned char*>(out.data());
    int written = 0, tail = 0;
    // Initialised in two steps: the cipher must be chosen before the nonce length can be set, and
    // that length must be known before the nonce is read. The key and nonce therefore come last.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(AEAD_NONCE_BYTES), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes_of(nonce)) != 1)
        return std::nullopt;
    // A null output pointer marks the input as additional data, which is authenticated but not
    // encrypted. It has to be fed before the plaintext.
    if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &written, bytes_of(aad), static_cast<int>(aad.size())) != 1)
        return std::nullopt;
    // The tag exists only after the final step, so it is fetched last. The cipher is a stream
    // cipher without padding, so the ciphertext must be exactly as long as the plaintext;
    // otherwise the tag would not sit right behind it.
    if (EVP_EncryptUpdate(ctx.get(), dest, &written, bytes_of(plaintext), static_cast<int>(plaintext.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), dest + written, &tail) != 1 ||
        static_cast<std::size_t>(written + tail) != plaintext.size() ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(AEAD_TAG_BYTES), dest + plaintext.size()) != 1)
        return std::nullopt;
    return out;
}

std::optional<std::string> aead_open(const Key32& key, std::string_view nonce, std::string_view aad,
                                     std::string_view sealed)
{
    // Exactly 16 bytes is valid: a tag over an empty text.
    if (nonce.size() != AEAD_NONCE_BYTES || sealed.size() < AEAD_TAG_BYTES) return std::nullopt;
    std::string_view ciphertext = sealed.substr(0, sealed.size() - AEAD_TAG_BYTES);
    // A copy, since the call that sets the tag takes a writable pointer. For 21 sealed bytes the
    // ciphertext is the first 5 and the tag the other 16.
    std::string tag(sealed.substr(ciphertext.size()));
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return std::nullopt;
    std::string out(ciphertext.size(), '\0');
    auto* dest = reinterpret_cast<unsigned char*>(out.data());
    int written = 0, tail = 0;
    if (EVP_DecryptInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(AEAD_NONCE_BYTES), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), bytes_of(nonce)) != 1)
        return std::nullopt;
    // The additional data must equal what was given to aead_seal, or the tag will not match.
    if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &written, bytes_of(aad), static_cast<int>(aad.size())) != 1)
        return std::nullopt;
    // The update already writes plaintext into `out`, but the tag is compared only in the final
    // step and must be set before it. Until that step succeeds, the text is unverified and must
    // not leave this function.
    bool ok = EVP_DecryptUpdate(ctx.get(), dest, &written, bytes_of(ciphertext), static_cast<int>(ciphertext.size())) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(AEAD_TAG_BYTES), tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), dest + written, &tail) == 1;
    if (!ok) {
        cleanse(out);
        return std::nullopt;
    }
    return out;
}

void cleanse(std::span<std::uint8_t> bytes)
{
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

void cleanse(std::string& bytes)
{
    // Overwrites size() bytes in place; the string keeps its length.
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

} // namespace quindal::crypto
