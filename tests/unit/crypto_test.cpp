/*
 * Holds the crypto wrappers and the Base64 codecs to published vectors, to round trips and to
 * deliberately damaged input. Vectors are written as hex, turned into bytes by unhex or key32, and
 * results go back through crypto::hex so that a mismatch prints readably. The Base64 tests first
 * walk tables of single cases and then sweep lengths, positions and byte values. Two decoding
 * contracts are kept apart: the strict decoders take the whole text or nothing, while the
 * plain-group decoder keeps what it read before the first group it cannot take.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/base64.hpp"
#include "common/crypto.hpp"

namespace quindal {
namespace {

// Reads two digits at a time, so "f33388" becomes the three bytes f3 33 88. The i + 1 bound keeps
// the last pair inside the text, which means an odd digit at the end is dropped: "abc" gives the
// single byte ab. A pair that does not start with a hex digit makes std::stoi throw.
std::string unhex(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    return out;
}

// The key starts zeroed, so a shorter text would leave zero bytes at its end. The text must hold
// no more than 64 digits, because the copy takes its length from the text and not from the key.
crypto::Key32 key32(std::string_view text)
{
    crypto::Key32 key{};
    auto bytes = unhex(text);
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

TEST(Crypto, x25519_matches_the_rfc_7748_vectors)
{
    // Section 5.2, first vector: a scalar times a u-coordinate (clamping applied by X25519).
    auto product = crypto::x25519_shared(key32("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                                         key32("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
    ASSERT_TRUE(product);
    EXPECT_EQ(crypto::hex(*product), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

    // Section 6.1: both sides of the exchange.
    auto alice = key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    auto bob = key32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    // The public keys are derived from the secrets and checked on their own first, so a later
    // mismatch in the shared secret points at the exchange and not at these inputs.
    auto alice_public = crypto::x25519_public_key(alice);
    auto bob_public = crypto::x25519_public_key(bob);
    ASSERT_TRUE(alice_public && bob_public);
    EXPECT_EQ(crypto::hex(*alice_public), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(crypto::hex(*bob_public), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    // Each side combines its own secret with the other's public key, and both must arrive at the
    // same point. Comparing with the published value as well catches an error that both sides
    // would share.
    auto k1 = crypto::x25519_shared(alice, *bob_public);
    auto k2 = crypto::x25519_shared(bob, *alice_public);
    ASSERT_TRUE(k1 && k2);
    EXPECT_EQ(crypto::hex(*k1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(*k1, *k2);

    // Section 5.2, second vector: the u-coordinate's top bit is set and must be ignored.
    auto masked = crypto::x25519_shared(key32("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d"),
                                        key32("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493"));
    // The u-coordinate is little-endian, so its top bit lies in the last byte: 0x93 is read as
    // 0x13. Without the masking the product would differ from the published one.
    ASSERT_TRUE(masked);
    EXPECT_EQ(crypto::hex(*masked), "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");

    // A peer key of small order gives the all-zero secret, which must never be used.
    EXPECT_FALSE(crypto::x25519_shared(alice, crypto::Key32{}));
}

TEST(Crypto, hkdf_sha256_matches_the_rfc_5869_vectors)
{
    // The runs of bytes A.2 uses: first, first + 1, ... last.
    auto run = [](int first, int last) {
        std::string text;
        // The counter is an int so that run(0xb0, 0xff) can step to 256 and end; a byte-sized
        // counter would wrap to 0 and never pass 0xff. The result is hex text, 160 digits for the
        // 80 bytes of that run, like the literals in the other rows.
        for (int b = first; b <= last; ++b) text += crypto::hex(std::string(1, static_cast<char>(b)));
        return text;
    };
    struct Case {
        std::string ikm;
        std::string salt;
        std::string info;
        // Output length in bytes. HKDF with SHA-256 yields 32 bytes a round, so 42 takes two
        // rounds (32 + 10) and 82 takes three (32 + 32 + 18), with the last one cut short.
        std::size_t length;
        const char* okm;
        const char* why;
    } cases[] = {
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c", "f0f1f2f3f4f5f6f7f8f9", 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865", "A.1, basic"},
        {run(0x00, 0x4f), run(0x60, 0xaf), run(0xb0, 0xff), 82,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
         "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87",
         "A.2, 80-byte inputs and three expand rounds"},
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8",
         "A.3, no salt and no info"},
    };
    for (const auto& c : cases) {
        auto okm = crypto::hkdf_sha256(unhex(c.ikm), unhex(c.salt), unhex(c.info), c.length);
        ASSERT_TRUE(okm) << c.why;
        EXPECT_EQ(crypto::hex(*okm), c.okm) << c.why;
    }
}

TEST(Crypto, chacha20_poly1305_matches_rfc_8439_and_refuses_any_changed_byte)
{
    // Section 2.8.2.
    auto key = key32("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    auto nonce = unhex("070000004041424344454647");
    auto aad = unhex("50515253c0c1c2c3c4c5c6c7");
    std::string plaintext = "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the "
                            "future, sunscreen would be it.";
    // The ciphertext comes first and the 16-byte tag, on the last line, follows it directly. The
    // 114 bytes of plaintext therefore seal to 130 bytes.
    std::string expected = "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da"
                           "92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad67594558580"
                           "8b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
                           "1ae10b594f09e26a7e902ecbd0600691";
    auto sealed = crypto::aead_seal(key, nonce, aad, plaintext);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(crypto::hex(*sealed), expected);
    // The returned optional is compared as a whole, so a refusal fails the expectation instead of
    // being dereferenced.
    EXPECT_EQ(crypto::aead_open(key, nonce, aad, *sealed), plaintext);

    // Byte 0 belongs to the ciphertext and the last byte to the tag, so one flipped bit is tried
    // in each part.
    for (std::size_t at : {std::size_t{0}, sealed->size() - 1}) {
        // A fresh copy for each position keeps exactly one byte different from the valid text.
        auto forged = *sealed;
        forged[at] ^= 1;
        EXPECT_FALSE(crypto::aead_open(key, nonce, aad, forged)) << "byte " << at;
    }
    // The additional data is authenticated but is not part of the sealed text, so the reader has
    // to supply the same bytes; here the sealed text is untouched and only this input differs.
    auto other_aad = aad;
    other_aad[0] ^= 1;
    EXPECT_FALSE(crypto::aead_open(key, nonce, other_aad, *sealed));
    // This cipher takes a nonce of exactly 12 bytes; a shorter one has to be refused, not padded.
    EXPECT_FALSE(crypto::aead_open(key, nonce.substr(1), aad, *sealed)) << "a nonce of 11 bytes";
    // With 15 bytes there is no room for the 16-byte tag. In unsigned arithmetic 15 - 16 wraps to
    // a huge length, so the size must be tested before the text is split.
    EXPECT_FALSE(crypto::aead_open(key, nonce, aad, sealed->substr(0, 15))) << "shorter than a tag";
}

TEST(Crypto, chacha20_poly1305_opens_the_rfc_8439_a5_text)
{
    auto key = key32("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0");
    auto nonce = unhex("000000000102030405060708");
    auto aad = unhex("f33388860000000000004e91");
    auto sealed = unhex(
        "64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea09ee94e382d26b0"
        "bdb7b73c321b0100d4f03b7f355894cf332f830e710b97ce98c8a84abd0b948114ad176e008d33bd60f982b1ff37c8"
        "559797a06ef4f0ef61c186324e2b3506383606907b6a7c02b0f9f6157b53c867e4b9166c767b804d46a59b5216cde7"
        "a4e99040c5a40433225ee282a1b0a06c523eaf4534d7f83fa1155b0047718cbc546a0d072b04b3564eea1b422273f5"
        "48271a0bb2316053fa76991955ebd63159434ecebb4e466dae5a1073a6727627097a1049e617d91d361094fa68f0ff"
        "77987130305beaba2eda04df997b714d6c6f2c29a6ad5cb4022b02709b"
        "eead9d67890cbb22392336fea1851f38");
    // The text contains e2 80 9c and e2 80 9d, curly quotes in UTF-8, so it is compared as raw
    // bytes and its length counts bytes, not characters.
    const std::string expected = unhex(
        "496e7465726e65742d4472616674732061726520647261667420646f63756d656e74732076616c696420666f722061"
        "206d6178696d756d206f6620736978206d6f6e74687320616e64206d617920626520757064617465642c207265706c"
        "616365642c206f72206f62736f6c65746564206279206f7468657220646f63756d656e747320617420616e79207469"
        "6d652e20497420697320696e617070726f70726961746520746f2075736520496e7465726e65742d44726166747320"
        "6173207265666572656e6365206d6174657269616c206f7220746f2063697465207468656d206f7468657220746861"
        "6e206173202fe2809c776f726b20696e2070726f67726573732e2fe2809d");
    // The two lengths guard the long literals against a lost or doubled digit before decryption is
    // blamed. 265 bytes are four 64-byte ChaCha20 blocks and 9 bytes more, so this vector also
    // covers a partly used last block.
    ASSERT_EQ(sealed.size(), 265u + 16u);
    ASSERT_EQ(expected.size(), 265u);
    auto opened = crypto::aead_open(key, nonce, aad, sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, expected);
    EXPECT_TRUE(opened->starts_with("Internet-Drafts are draft documents"));
    // Sealing again gives the same bytes: nothing in the construction is random.
    EXPECT_EQ(crypto::aead_seal(key, nonce, aad, expected), sealed);
}

TEST(Crypto, hmac_sha256_matches_rfc_4231_case_2)
{
    std::string key = "Jefe";
    // The span only views the bytes of key and does not own them, so the string has to be a named
    // variable that lives through the call.
    auto mac = crypto::hmac_sha256(std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()),
                                   "what do ya want for nothing?");
    ASSERT_TRUE(mac);
    EXPECT_EQ(crypto::hex(*mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Base64Url, reads_only_the_canonical_unpadded_form)
{
    // The bits of fb ff are 111110 111111 1111, and two zero bits fill up the last group: 62, 63
    // and 60 are written as "-", "_" and "8".
    EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
    EXPECT_EQ(base64url_encode(""), "");
    struct Case {
        const char* text;
        // No value means the text is refused. That differs from an empty string, which is the
        // accepted result for empty text.
        std::optional<std::string> bytes;
        const char* why;
    } cases[] = {
        {"-_8", std::string("\xfb\xff"), "the URL-safe letters"},
        {"", std::string(), "empty"},
        {"-_8=", std::nullopt, "padding"},
        {"+/8", std::nullopt, "the standard alphabet"},
        {"-_9", std::nullopt, "low bits set under the last character"},
        {"QUJDRA", std::string("ABCD"), "two characters left over"},
        {"QUJDR", std::nullopt, "a lone character left over"},
        {"QU JD", std::nullopt, "white space"},
    };
    // "-_9" ends in 61, binary 111101, whose two lowest bits fit in no byte; accepting it would
    // give "-_8" a second spelling. A lone leftover character is refused because its 6 bits cannot
    // make a byte.
    for (const auto& c : cases) EXPECT_EQ(base64url_decode(c.text), c.bytes) << c.why;
}

} // namespace
TEST(Base64, reads_only_the_canonical_padded_form_and_a_refusal_appends_nothing)
{
    struct Case {
        // A \x escape takes in every hex digit that follows it, so the character after \x80 in
        // these literals must not be one; "U", "V" and "S" end the escape.
        const char* text;
        std::optional<std::string> bytes;
        const char* why;
    } cases[] = {
        {"", std::string(), "empty"},
        {"QUJD", std::string("ABC"), "one whole group"},
        {"QUJDRA==", std::string("ABCD"), "two characters of padding"},
        {"QUJDREU=", std::string("ABCDE"), "one character of padding"},
        {"+/+/", std::string("\xfb\xff\xbf"), "the last two letters of the alphabet"},
        {"QUJD\x80UJD", std::nullopt, "a byte past ASCII in a group before the last"},
        {"QU=DQUJD", std::nullopt, "padding before the last group"},
        {"QUJDQ=JD", std::nullopt, "padding inside a group before the last"},
        {"QUJDR=A=", std::nullopt, "a character after the padding"},
        {"QUJDR===", std::nullopt, "three characters of padding"},
        {"QUJDRB==", std::nullopt, "bits set under the padding"},
        {"QUJ", std::nullopt, "a length that is no multiple of four"},
        {"QU-_", std::nullopt, "the URL-safe letters"},
        {"QUJDREVGR0hJ", std::string("ABCDEFGHI"), "two groups taken together, then the last"},
        {"QUJDREVGR0hJSktM", std::string("ABCDEFGHIJKL"), "two together, one alone, then the last"},
        {"QUJDREVGR0hJSktMTU5PUA==", std::string("ABCDEFGHIJKLMNOP"), "four together, then a padded last"},
        {"QUJDR\x80VGR0hJ", std::nullopt, "a byte past ASCII in the second of two groups taken together"},
        {"QU=DREVGR0hJ", std::nullopt, "padding in the first of two groups taken together"},
        {"QUJDREVGR0h\x80SktM", std::nullopt, "a byte past ASCII in a group taken alone"},
    };
    for (const auto& c : cases) {
        // In "QUJDRA==" the A under the padding is 0 and D results. In "QUJDRB==" the B is 1, a
        // bit that lands in no byte, so the text is refused.
        EXPECT_EQ(base64_decode(c.text), c.bytes) << c.why;
        // The text already in the string shows that decoding appends and does not overwrite. For
        // "QUJDRB==" the first group alone would give "ABC", yet the string must still be just
        // "kept" after the refusal.
        std::string out = "kept";
        EXPECT_EQ(base64_decode_append(c.text, out), c.bytes.has_value()) << c.why;
        EXPECT_EQ(out, "kept" + c.bytes.value_or("")) << c.why;
    }
    // Every length up to a few groups past the pairs, every byte value: what is written reads back.
    std::string bytes;
    // One byte is added after each check, so bytes is exactly n long when it is tested and the
    // three possible remainders of a group come round in turn.
    for (std::size_t n = 0; n < 64; ++n) {
        EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes) << n << " bytes";
        // The cast keeps the low eight bits, giving 255, 36, 73 and so on. As 37 is odd, no value
        // repeats within 256 steps, so bytes that were swapped or lost would show.
        bytes.push_back(static_cast<char>(n * 37 + 255));
    }
}

TEST(Base64, plain_groups_are_decoded_up_to_the_first_group_that_is_not_one)
{
    const struct {
        const char* text;
        // The count of characters consumed, which is a multiple of four. A caller can go on from
        // this position with whatever stopped the decoder, such as the padded group left in
        // "QUJDRA==".
        std::size_t read;
        // Turned into a std::string by its terminating zero, so the expected bytes of a row cannot
        // themselves contain a zero byte.
        const char* bytes;
        const char* why;
    } cases[] = {
        {"", 0, "", "empty"},
        {"QUJ", 0, "", "fewer characters than a group"},
        {"QUJDREVGR0hJ", 12, "ABCDEFGHI", "three groups: two taken together, then one"},
        {"QUJDREVGR0hJSktM", 16, "ABCDEFGHIJKL", "four groups: two pairs"},
        {"QUJDREVGR0", 8, "ABCDEF", "a group cut by the end"},
        {"QUJDRA==", 4, "ABC", "a padded group, left to the caller"},
        {"QUJDREVG\n\tR0hJ", 8, "ABCDEF", "a line end"},
        {"QUJDRE\nVGR0hJ", 4, "ABC", "a line end in the second group of a pair: the first is kept"},
        {"QU\nJDREVG", 0, "", "a line end in the first group"},
        {"QUJDREVGR0h\x80", 8, "ABCDEF", "a byte past ASCII in a group taken alone"},
    };
    for (const auto& c : cases) {
        std::string out = "kept";
        // Unlike the strict decoder this one reports no failure: stopping early is a normal
        // result, and the bytes of the groups before that point stay appended.
        EXPECT_EQ(base64_decode_plain_groups(c.text, out), c.read) << c.why;
        EXPECT_EQ(out, "kept" + std::string(c.bytes)) << c.why;
    }
    // Every count of groups up to 25, whole and with one character that is no Base64 at each
    // place: read up to the group holding it, whether it falls in a pair of groups taken together
    // or in the last one taken alone.
    std::string bytes;
    // 75 bytes are the 25 groups of three that the longest round below needs.
    for (std::size_t n = 0; n < 75; ++n) bytes.push_back(static_cast<char>(n * 37 + 255));
    for (std::size_t groups = 0; groups <= 25; ++groups) {
        // Taking whole multiples of three bytes means the encoding has no padding, so every group
        // is plain and the decoder must reach the end.
        const std::string whole = base64_encode(bytes.substr(0, groups * 3));
        std::string out;
        EXPECT_EQ(base64_decode_plain_groups(whole, out), whole.size()) << groups << " groups";
        EXPECT_EQ(out, bytes.substr(0, groups * 3)) << groups << " groups";
        for (std::size_t at = 0; at < whole.size(); ++at) {
            // One character for each way of not being plain: padding, a line end, a letter of the
            // URL-safe alphabet only, and a byte past ASCII.
            for (char other : {'=', '\n', '-', '\x80'}) {
                std::string text = whole;
                text[at] = other;
                std::string decoded;
                // Integer division finds the start of the damaged group. With at = 6 the result is
                // 4 characters read and, below, 1 * 3 = 3 bytes decoded.
                EXPECT_EQ(base64_decode_plain_groups(text, decoded), at / 4 * 4) << groups << " groups, at " << at;
                EXPECT_EQ(decoded, bytes.substr(0, at / 4 * 3)) << groups << " groups, at " << at;
            }
        }
    }
    // Every byte in the second group of a pair: where the strict decoder takes it, all four groups
    // are read as it reads them; elsewhere the pair stops and only its first group is read.
    for (unsigned byte = 0; byte < 256; ++byte) {
        std::string text = "QUJDREVGR0hJSktM";
        // Index 5 is the second character of the second group, so the group before it stays whole
        // whatever byte is put here.
        text[5] = static_cast<char>(byte);
        std::string decoded;
        // The strict decoder serves as the reference for which bytes belong to the alphabet. The
        // text is unpadded and 16 characters long, so nothing but this one byte can make it
        // refuse.
        const auto strict = base64_decode(text);
        EXPECT_EQ(base64_decode_plain_groups(text, decoded), strict ? 16u : 4u) << "byte " << byte;
        EXPECT_EQ(decoded, strict ? *strict : "ABC") << "byte " << byte;
    }
}

} // namespace quindal
