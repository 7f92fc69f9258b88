/*
 * Turns the base64 of a minisign key file and signature file into fixed-size records, then checks
 * Ed25519 signatures over them with OpenSSL. verify_release drives the whole path: decode the
 * outer base64, parse the two files, verify, and lastly compare versions. The parsers split their
 * text into lines and decode the inner base64 themselves, so a key or signature passes through
 * decode_base64 twice on that path. The trusted comment is read for a version after verify has
 * succeeded, since until then nothing ties its text to the key. No state is shared between calls,
 * and failures come back as values that name the step that refused.
 */
#include "common/minisign.hpp"

#include <algorithm>
#include <memory>
#include <vector>

#include <openssl/evp.h>

namespace quindal::minisign {
namespace {

constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

// Deleters for unique_ptr, so that the early returns of ed25519_verify release the OpenSSL objects
// too.
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The lines of a key or signature file; a final line end and CR before LF are allowed, and so are
// empty lines after the last one that counts.
std::vector<std::string_view> file_lines(std::string_view text)
{
    // The views point into `text`, which must outlive them. Empty lines between others are kept
    // and counted, so a blank line in the middle makes the callers' line counts fail.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        // With no line end left, `end` is npos and substr takes the whole rest as the last line.
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// The six-bit value of a character, or -1 outside the alphabet; '=' gives -1 too, which is how
// decode_base64 refuses padding in a wrong place.
int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// `signature` must point at 64 readable bytes, as the length is fixed below and not passed in.
Check ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* signature, std::string_view message)
{
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    if (!pkey) return std::unexpected(std::string("the public key is not a valid Ed25519 key"));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // The digest argument stays null because Ed25519 does its own hashing; OpenSSL refuses a
    // digest named here. For the same reason the message goes through the one-shot
    // EVP_DigestVerify rather than in pieces.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
        return std::unexpected(std::string("the signature check could not be set up"));
    int rc = EVP_DigestVerify(ctx.get(), signature, 64, reinterpret_cast<const unsigned char*>(message.data()),
                              message.size());
    // OpenSSL answers 1 for a match, 0 for a mismatch and may answer a negative number for an
    // error, so a plain test for non-zero would let errors pass as a match.
    if (rc != 1) return std::unexpected(std::string("bad signature"));
    return {};
}

} // namespace

std::optional<std::string> decode_base64(std::string_view text)
{
    // An empty text passes this and decodes to an empty string, not to nothing; the parsers' size
    // checks refuse that afterwards.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int v[4];
        int padding = 0;
        for (int j = 0; j < 4; ++j) {
            char c = text[i + j];
            // Padding counts in the last two places of the last group alone; a '=' elsewhere falls
            // through and is refused.
            if (c == '=' && last && j >= 2) {
                v[j] = 0;
                ++padding;
                continue;
            }
            if (padding > 0) return std::nullopt; // data after padding
            v[j] = base64_value(c);
            if (v[j] < 0) return std::nullopt;
        }
        // Four values of six bits make 24 bits, cut into three bytes. "TWE=" gives 19, 22, 4, 0,
        // so 0x4D6100 and the bytes "Ma"; "TWF=" has 5 in third place, whose low bits are not
        // zero, and is refused.
        std::uint32_t group = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out.push_back(static_cast<char>(group >> 16));
        if (padding < 2) out.push_back(static_cast<char>((group >> 8) & 0xff));
        if (padding < 1) out.push_back(static_cast<char>(group & 0xff));
        // Bits below the padding must be zero, or two texts would decode to the same bytes.
        if ((padding == 1 && (v[2] & 0x3)) || (padding == 2 && (v[1] & 0xf))) return std::nullopt;
    }
    return out;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view file_text)
{
    auto lines = file_lines(file_text);
    if (lines.size() != 2) return std::unexpected(std::string("the public key file does not have two lines"));
    if (!lines[0].starts_with(untrusted_prefix))
        return std::unexpected(std::string("the public key file does not start with an untrusted comment"));
    auto raw = decode_base64(lines[1]);
    // 2 bytes of algorithm, 8 of key id and 32 of key; the exact size keeps the copies below in
    // bounds.
    if (!raw || raw->size() != 42) return std::unexpected(std::string("the public key line is not a minisign key"));
    if (raw->compare(0, 2, "Ed") != 0) return std::unexpected(std::string("the public key is not an Ed25519 key"));
    PublicKey key;
    std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
    std::copy_n(raw->begin() + 10, 32, key.key.begin());
    return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view file_text)
{
    auto lines = file_lines(file_text);
    if (lines.size() != 4) return std::unexpected(std::string("the signature file does not have four lines"));
    if (!lines[0].starts_with(untrusted_prefix))
        return std::unexpected(std::string("the signature file does not start with an untrusted comment"));
    auto raw = decode_base64(lines[1]);
    // 2 bytes of algorithm, 8 of key id and 64 of signature.
    if (!raw || raw->size() != 74) return std::unexpected(std::string("the signature line is not a minisign signature"));
    Signature signature;
    // The two forms differ in the case of the second letter alone, so the comparison must stay
    // case-sensitive.
    if (raw->compare(0, 2, "ED") == 0)
        signature.algorithm = Algorithm::Prehashed;
    else if (raw->compare(0, 2, "Ed") == 0)
        signature.algorithm = Algorithm::Legacy;
    else
        return std::unexpected(std::string("the signature algorithm is not supported"));
    std::copy_n(raw->begin() + 2, 8, signature.key_id.begin());
    std::copy_n(raw->begin() + 10, 64, signature.signature.begin());
    if (!lines[2].starts_with(trusted_prefix))
        return std::unexpected(std::string("the signature file has no trusted comment"));
    // Copied byte for byte, since verify feeds this text to the global signature; trimming or
    // normalising it would make that check fail.
    signature.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
    auto global = decode_base64(lines[3]);
    if (!global || global->size() != 64)
        return std::unexpected(std::string("the global signature line is not a signature"));
    std::copy_n(global->begin(), 64, signature.global_signature.begin());
    return signature;
}

Check verify(const PublicKey& key, const Signature& signature, std::string_view data)
{
    // Comparing ids first gives a wrong key its own message instead of "bad signature".
    if (signature.key_id != key.key_id)
        return std::unexpected(std::string("the signature was made with another key"));

    if (signature.algorithm == Algorithm::Prehashed) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_blake2b512(), nullptr) != 1 || length != 64)
            return std::unexpected(std::string("the data could not be hashed"));
        if (auto ok = ed25519_verify(key.key, signature.signature.data(),
                                     std::string_view(reinterpret_cast<const char*>(digest), length));
            !ok)
            return std::unexpected("the data does not match its signature: " + ok.error());
    } else if (auto ok = ed25519_verify(key.key, signature.signature.data(), data); !ok) {
        return std::unexpected("the data does not match its signature: " + ok.error());
    }

    // The global signature covers the 64 raw signature bytes followed directly by the comment,
    // with neither prefix nor line end.
    std::string global_message(reinterpret_cast<const char*>(signature.signature.data()), signature.signature.size());
    global_message += signature.trusted_comment;
    if (auto ok = ed25519_verify(key.key, signature.global_signature.data(), global_message); !ok)
        return std::unexpected("the trusted comment does not match its signature: " + ok.error());
    return {};
}

std::optional<std::string> signed_version(std::string_view trusted_comment)
{
    // For "timestamp:1\tversion:v1.2.3" the first field is skipped and "1.2.3" returned. A bare
    // "version:" gives an empty string, which counts as naming a version.
    constexpr std::string_view field_prefix = "version:";
    while (true) {
        auto end = trusted_comment.find('\t');
        std::string_view field = trusted_comment.substr(0, end);
        if (field.starts_with(field_prefix)) {
            field.remove_prefix(field_prefix.size());
            if (field.starts_with('v')) field.remove_prefix(1);
            return std::string(field);
        }
        if (end == std::string_view::npos) return std::nullopt;
        trusted_comment.remove_prefix(end + 1);
    }
}

Check verify_release(std::string_view public_key_base64, std::string_view signature_base64, std::string_view data,
                     std::string_view version, RequireVersion require)
{
    auto key_text = decode_base64(public_key_base64);
    if (!key_text) return std::unexpected(std::string("the public key is not base64"));
    auto key = parse_public_key(*key_text);
    if (!key) return std::unexpected(key.error());
    auto signature_text = decode_base64(signature_base64);
    if (!signature_text) return std::unexpected(std::string("the signature is not base64"));
    auto signature = parse_signature(*signature_text);
    if (!signature) return std::unexpected(signature.error());
    if (auto ok = verify(*key, *signature, data); !ok) return ok;

    // Versions are compared as exact text after the signed one lost its "v", so `version` must
    // come without one: "1.2.3" matches a signed "v1.2.3", while "1.2" does not. With
    // RequireVersion::No a comment without the field passes.
    auto signed_for = signed_version(signature->trusted_comment);
    if (!signed_for) {
        if (require == RequireVersion::Yes)
            return std::unexpected(std::string("the signature does not name the version it was made for"));
    } else if (*signed_for != version) {
        return std::unexpected("the signature was made for version " + *signed_for + ", not " + std::string(version));
    }
    return {};
}

} // namespace quindal::minisign
