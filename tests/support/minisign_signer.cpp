/*
 * Makes an Ed25519 key pair with OpenSSL and writes public keys and signatures in minisign's text
 * formats. A signature file carries two signatures: one over the data or its BLAKE2b-512 digest,
 * and a global one over that signature and the trusted comment. The base64 methods encode the
 * finished text once more, so the binary parts within are encoded twice.
 */
#include "support/minisign_signer.hpp"

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>

namespace quindal::test {

// Keeps OpenSSL's types out of the header. As a member already built, it frees the key even when
// the constructor throws later on.
struct TestSigner::Key {
    EVP_PKEY* pkey = nullptr;
    ~Key() { EVP_PKEY_free(pkey); }
};

std::string encode_base64(std::string_view bytes)
{
    // Four characters for each three bytes begun, plus the terminating zero EVP_EncodeBlock
    // writes: 10 bytes need 17, and the resize drops the zero.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                 reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

TestSigner::TestSigner() : m_key(std::make_unique<Key>())
{
    m_key->pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (m_key->pkey == nullptr) throw std::runtime_error("ED25519 key generation failed");
    std::size_t length = m_public.size();
    if (EVP_PKEY_get_raw_public_key(m_key->pkey, m_public.data(), &length) != 1 || length != 32)
        throw std::runtime_error("no raw public key");
    if (RAND_bytes(m_key_id.data(), static_cast<int>(m_key_id.size())) != 1) throw std::runtime_error("no random");
}

TestSigner::~TestSigner() = default;

std::string TestSigner::ed25519_sign(std::string_view message) const
{
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    // Ed25519 does its own hashing, so no digest is named and the message is signed in a single
    // call.
    bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, m_key->pkey) == 1 &&
              EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(ctx);
    if (!ok || length != 64) throw std::runtime_error("signing failed");
    return signature;
}

std::string TestSigner::public_key_file() const
{
    char id[17];
    // minisign prints the key id as the little-endian number it stores.
    std::uint64_t number = 0;
    // The last byte becomes the highest: 01 02 00 00 00 00 00 00 prints as 0000000000000201.
    for (int i = 7; i >= 0; --i) number = (number << 8) | m_key_id[static_cast<std::size_t>(i)];
    std::snprintf(id, sizeof id, "%016llX", static_cast<unsigned long long>(number));
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(m_key_id.data()), m_key_id.size());
    raw.append(reinterpret_cast<const char*>(m_public.data()), m_public.size());
    return "untrusted comment: minisign public key " + std::string(id) + "\n" + encode_base64(raw) + "\n";
}

std::string TestSigner::public_key_base64() const
{
    return encode_base64(public_key_file());
}

std::string TestSigner::sign_file(std::string_view data, std::string_view trusted_comment,
                                  minisign::Algorithm algorithm) const
{
    std::string signature;
    if (algorithm == minisign::Algorithm::Prehashed) {
        unsigned char digest[64];
        unsigned int length = 0;
        if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_blake2b512(), nullptr) != 1)
            throw std::runtime_error("hashing failed");
        signature = ed25519_sign(std::string_view(reinterpret_cast<const char*>(digest), length));
    } else {
        signature = ed25519_sign(data);
    }
    // The tag tells a verifier which form was signed; tag, key id and signature make 2 + 8 + 64 =
    // 74 bytes, or 100 base64 characters.
    std::string raw = algorithm == minisign::Algorithm::Prehashed ? "ED" : "Ed";
    raw.append(reinterpret_cast<const char*>(m_key_id.data()), m_key_id.size());
    raw += signature;
    // Covers the bare 64 signature bytes, without tag or key id, then the comment without its
    // label or newline. The comment must be a single line, as the format goes by lines.
    std::string global = ed25519_sign(signature + std::string(trusted_comment));
    return "untrusted comment: signature from minisign secret key\n" + encode_base64(raw) + "\ntrusted comment: " +
           std::string(trusted_comment) + "\n" + encode_base64(global) + "\n";
}

std::string TestSigner::sign_base64(std::string_view data, std::string_view trusted_comment,
                                    minisign::Algorithm algorithm) const
{
    return encode_base64(sign_file(data, trusted_comment, algorithm));
}

} // namespace quindal::test
