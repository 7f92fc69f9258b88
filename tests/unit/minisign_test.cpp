/*
 * Tests the check of a release signature: that the key signed exactly these bytes and that the
 * signed comment names the announced version. Most tests go through verify_release, which takes
 * the key and signature files wrapped in base64; the tampering test uses the parse functions and
 * verify directly, so that it can change single fields. TestSigner creates the keys and signatures
 * in memory, and the last test compares both sides with the installed minisign program. All tests
 * sign the same bytes.
 */
#include <gtest/gtest.h>

#include "common/minisign.hpp"
#include "platform/process.hpp"
#include "support/minisign_signer.hpp"
#include "support/temp_home.hpp"

namespace quindal {
namespace {

namespace fs = std::filesystem;
using minisign::Algorithm;
using minisign::RequireVersion;
using test::TestSigner;

// The literal is split after \x7f because a hex escape takes every hex digit that follows, and the
// E of ELF would be read as one.
const std::string data = "an installer's bytes\n\x7f" "ELF\x01\x02";

TEST(Minisign, both_signature_forms_verify_and_name_their_version)
{
    TestSigner signer;
    // The prehashed form signs a hash of the data, the legacy form the data itself. One call has
    // to accept both without being told which it gets.
    for (Algorithm algorithm : {Algorithm::Prehashed, Algorithm::Legacy}) {
        auto check = minisign::verify_release(signer.public_key_base64(),
                                              signer.sign_base64(data, "timestamp:1700000000\tversion:0.15.0", algorithm),
                                              data, "0.15.0", RequireVersion::Yes);
        // The message is evaluated only when the check fails, so error() is not read from a result
        // that holds a value.
        EXPECT_TRUE(check.has_value()) << check.error();
    }
}

TEST(Minisign, the_signed_version_must_be_the_announced_one)
{
    TestSigner signer;
    // Each row is correctly signed, so the comment alone decides. With vv0.15.0, dropping one v
    // leaves v0.15.0, which is not 0.15.0. With a space instead of a tab, the whole text is one
    // timestamp field and no version is found. RequireVersion::No excuses a missing field, not a
    // wrong one.
    struct Case {
        std::string comment;
        RequireVersion require;
        bool accepted;
        const char* why;
    } cases[] = {
        {"version:0.15.0", RequireVersion::Yes, true, "the field alone"},
        {"timestamp:1700000000\tfile:quindal\tversion:v0.15.0", RequireVersion::Yes, true,
         "a leading v is ignored, among other fields"},
        {"version:0.15.1", RequireVersion::Yes, false, "signed for another version"},
        {"version:0.15.0-rc.1", RequireVersion::Yes, false, "a pre-release of the version is another version"},
        {"version:vv0.15.0", RequireVersion::Yes, false, "only one leading v is dropped"},
        {"timestamp:1700000000\tfile:quindal", RequireVersion::Yes, false, "no version field while one is required"},
        {"timestamp:1700000000 version:0.15.0", RequireVersion::Yes, false, "a field starts only after a tab"},
        {"timestamp:1700000000\tfile:quindal", RequireVersion::No, true, "no field when none is required"},
        {"version:0.15.1", RequireVersion::No, false, "a wrong version is refused even when none is required"},
    };
    for (const auto& c : cases) {
        auto check = minisign::verify_release(signer.public_key_base64(), signer.sign_base64(data, c.comment), data,
                                              "0.15.0", c.require);
        EXPECT_EQ(check.has_value(), c.accepted) << c.why;
    }
}

TEST(Minisign, a_signature_by_another_key_or_over_other_bytes_is_refused)
{
    TestSigner signer;
    TestSigner other;
    const std::string comment = "version:0.15.0";

    auto by_other = minisign::verify_release(signer.public_key_base64(), other.sign_base64(data, comment), data,
                                             "0.15.0", RequireVersion::Yes);
    ASSERT_FALSE(by_other.has_value());
    // The key ids differ, and the error has to say so rather than report a bad signature.
    EXPECT_NE(by_other.error().find("another key"), std::string::npos);

    // Another key that claims our key id still fails on the signature itself.
    auto forged_file = other.sign_file(data, comment);
    auto key = minisign::parse_public_key(signer.public_key_file());
    auto forged = minisign::parse_signature(forged_file);
    ASSERT_TRUE(key && forged);
    // With the id copied over, the comparison of ids passes and only the signature check is left
    // to refuse it.
    forged->key_id = key->key_id;
    EXPECT_FALSE(minisign::verify(*key, *forged, data).has_value());

    auto good = minisign::parse_signature(signer.sign_file(data, comment));
    ASSERT_TRUE(good);
    // The unchanged signature must pass first; this shows that the refusals below come from the
    // changed data and comment.
    EXPECT_TRUE(minisign::verify(*key, *good, data).has_value());
    EXPECT_FALSE(minisign::verify(*key, *good, data + "x").has_value()) << "other bytes";

    // The global signature covers the trusted comment together with the signature, so a changed
    // comment fails although the data still matches. The edit is made on a copy, which leaves good
    // intact.
    auto edited_comment = *good;
    edited_comment.trusted_comment = "version:0.16.0";
    EXPECT_FALSE(minisign::verify(*key, edited_comment, data).has_value()) << "a trusted comment changed afterwards";
}

TEST(Minisign, malformed_key_and_signature_texts_are_refused)
{
    TestSigner signer;
    std::string key_file = signer.public_key_file();
    std::string signature_file = signer.sign_file(data, "version:0.15.0");
    struct Case {
        std::string key;
        std::string signature;
        // Each row breaks one side and keeps the other well formed. To drop the global signature,
        // rfind starts at size() - 2 and so steps over the final newline: in "a\nb\nc\nd\n", of
        // size 8, it starts at 6, finds the newline at 5 and keeps "a\nb\nc".
        const char* why;
    } cases[] = {
        {"!!" + test::encode_base64(key_file), test::encode_base64(signature_file), "a key that is not base64"},
        {test::encode_base64(key_file.substr(key_file.find('\n') + 1)), test::encode_base64(signature_file),
         "a key without its comment line"},
        {test::encode_base64(key_file), test::encode_base64(signature_file.substr(0, signature_file.rfind('\n', signature_file.size() - 2))),
         "a signature without its global signature"},
        {test::encode_base64(key_file), test::encode_base64(signature_file) + "=", "a signature with extra padding"},
        {test::encode_base64(key_file), "", "an empty signature"},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(minisign::verify_release(c.key, c.signature, data, "0.15.0", RequireVersion::Yes).has_value())
            << c.why;

    // 152 characters are 38 groups of four, which hold 112 to 114 bytes: the whole key file with
    // its comment line, not just the key.
    EXPECT_EQ(signer.public_key_base64().size(), 152u) << "the key setting is a 152-character text";
    EXPECT_EQ(minisign::decode_base64("YQ=="), "a");
    // Q is 16 and R is 17, so both texts would give the byte for "a", but R leaves a 1 in the four
    // unused bits. Refusing it allows only one spelling for each value.
    EXPECT_EQ(minisign::decode_base64("YR=="), std::nullopt) << "non-zero bits under the padding";
    EXPECT_EQ(minisign::decode_base64("YQ"), std::nullopt) << "padding left out";
}

// The real minisign tool and our checker must agree in both directions, in both signature forms.
class MinisignTool : public test::TempHome {};

TEST_F(MinisignTool, signatures_of_the_real_tool_verify_and_ours_pass_the_real_tool)
{
    // A program that cannot be started counts as a failure, just like a non-zero exit code.
    auto run = [](std::vector<std::string> args) {
        platform::ProcessSpec spec;
        spec.program = "/usr/bin/minisign";
        spec.args = std::move(args);
        auto result = platform::run_process(spec);
        return result && result->exit_code == 0;
    };
    fs::path pub = root() / "key.pub";
    fs::path sec = root() / "key.sec";
    fs::path file = root() / "installer";
    test::write_text(file, data);
    // -W creates the secret key without a password, so neither this step nor the signing below
    // stops at a prompt.
    ASSERT_TRUE(run({"-G", "-W", "-p", pub.string(), "-s", sec.string()})) << "is minisign installed (scripts/setup)?";
    std::string key_base64 = test::encode_base64(test::read_text(pub));

    for (bool legacy : {false, true}) {
        // Both rounds write to the same signature file, so it is read back before the next round.
        // The v in the comment also checks that the prefix is dropped for a signature made by the
        // tool.
        std::vector<std::string> args{"-S", "-s", sec.string(), "-m", file.string(), "-x", (root() / "sig").string(),
                                      "-t", "timestamp:1\tversion:v0.15.0"};
        if (legacy) args.push_back("-l");
        ASSERT_TRUE(run(args));
        std::string signature = test::read_text(root() / "sig");
        auto check = minisign::verify_release(key_base64, test::encode_base64(signature), data, "0.15.0",
                                              RequireVersion::Yes);
        EXPECT_TRUE(check.has_value()) << (legacy ? "legacy: " : "prehashed: ") << check.error();
    }

    // Now the other direction: the key and signature are written as plain minisign files, without
    // the base64 wrapping that verify_release expects.
    TestSigner signer;
    test::write_text(root() / "ours.pub", signer.public_key_file());
    for (Algorithm algorithm : {Algorithm::Prehashed, Algorithm::Legacy}) {
        test::write_text(root() / "ours.sig", signer.sign_file(data, "version:0.15.0", algorithm));
        EXPECT_TRUE(run({"-V", "-q", "-p", (root() / "ours.pub").string(), "-x", (root() / "ours.sig").string(), "-m",
                         file.string()}));
    }
}

} // namespace
} // namespace quindal
