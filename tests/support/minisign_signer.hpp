#pragma once
// A minisign key pair made for one test, signing the way the release tooling does, so the
// updater's checks meet real signatures without the project's own secret key.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/minisign.hpp"

namespace quindal::test {

class TestSigner {
public:
    // A fresh Ed25519 key with a random key id.
    TestSigner();
    ~TestSigner();
    TestSigner(const TestSigner&) = delete;
    TestSigner& operator=(const TestSigner&) = delete;

    // The two-line key file and its base64 form (the updater's "pubkey" setting).
    std::string public_key_file() const;
    std::string public_key_base64() const;

    // The whole signature file of `data` and its base64 form (the manifest's "signature").
    std::string sign_file(std::string_view data, std::string_view trusted_comment,
                          minisign::Algorithm algorithm = minisign::Algorithm::Prehashed) const;
    std::string sign_base64(std::string_view data, std::string_view trusted_comment,
                            minisign::Algorithm algorithm = minisign::Algorithm::Prehashed) const;

    const std::array<std::uint8_t, 8>& key_id() const { return m_key_id; }

private:
    std::string ed25519_sign(std::string_view message) const;

    struct Key;
    std::unique_ptr<Key> m_key;
    std::array<std::uint8_t, 8> m_key_id{};
    std::array<std::uint8_t, 32> m_public{};
};

std::string encode_base64(std::string_view bytes);

} // namespace quindal::test
