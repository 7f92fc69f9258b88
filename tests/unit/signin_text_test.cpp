/*
 * Pins down how the text of a sign-in run is read: failure output becomes a message and a code,
 * log lines lose private parts, terminal text is cleaned and searched for its prompt, typed values
 * are checked, and a tool's answers show which tool is talking. The functions form two chains. The
 * message from classify_login_failure is the input of login_failure_code, and the text from
 * clean_terminal_text is what detect_login_prompt should be given. Nearly every test walks a table
 * whose last column explains the row, so a failing row names its own reason. No test depends on
 * another having run.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "signin/ipatool_dialect.hpp"
#include "signin/login_text.hpp"
#include "support/temp_home.hpp"

namespace quindal::auth {
namespace {

TEST(LoginFailure, the_first_matching_rule_over_the_tail_after_the_last_error_chooses_message_and_code)
{
    // An empty code means the failure has a message for the user but no code of its own; the reset
    // link and the unconfirmed sign-in are two such cases.
    struct Case {
        const char* output;
        std::string message;
        std::optional<std::string> code;
        const char* why;
    };
    // Several rows fit more than one rule, so they fix the order of the rules as well as the
    // words. "error=429 invalid credentials" holds both a rate limit and wrong credentials, and
    // the rate limit must win. In the second row "apple failure -5000" stands before error=, so
    // only "something else" is judged and the answer is the general message.
    const Case cases[] = {
        {"x error=bad: APPLE FAILURE -5000", message_password_wrong(), "password_wrong",
         "a refused password, any case"},
        {"apple failure -5000 error=something else", message_not_confirmed(), std::nullopt,
         "words before the last error= do not count"},
        {"panic: runtime error\ngoroutine 1 [running]", message_not_started(), std::nullopt,
         "a crash anywhere, with no error="},
        {"nothing useful here", message_not_confirmed(), std::nullopt, "no error= and no crash words"},
        {"error=sap signer failed", message_not_started(), std::nullopt, "the request signer"},
        {"error=account is disabled", message_account_locked(), "account_locked", "a locked account"},
        {"error=see: https://iforgot.apple.com/reset)", message_reset_password(), std::nullopt,
         "a link to the password reset"},
        {"error=go to: https://appleid.apple.com/x) now", message_confirm_account(), std::nullopt,
         "a link to the account site"},
        {"error=go to: https://appleid.apple.com/x) or \"https://other\"", message_not_confirmed(), std::nullopt,
         "a quoted link elsewhere in the tail counts as no link"},
        {"error=429 invalid credentials", message_rate_limited(), "apple_limit",
         "the rate limit before wrong credentials"},
        {"error=NETWORK is down", message_no_answer(), "apple_no_answer", "network trouble in capitals"},
        {"error=bad mtlsx handshake", message_no_answer(), "apple_no_answer", "tls inside a longer word"},
        {"error=Your Apple ID or password was entered incorrectly.", message_password_wrong(), "password_wrong",
         "wrong credentials in the public tool's wording"},
        {"error=invalid 2FA", message_code_wrong(), "code_wrong", "a wrong code"},
        {"error=failed to save account in keychain", message_keychain_failed(), "keychain_failed", "the keychain"},
    };
    for (const auto& c : cases) {
        // The code is derived from the finished message and not from the output. A message
        // reworded in one place only would therefore lose its code, which the next two checks
        // would show.
        std::string message = classify_login_failure(c.output);
        EXPECT_EQ(message, c.message) << c.why;
        EXPECT_EQ(login_failure_code(message), c.code) << c.why;
    }
    // A text that is none of the known messages gives no code, not some default one.
    EXPECT_EQ(login_failure_code("any other text"), std::nullopt);
}

TEST(LoginFailure, the_messages_name_the_sites_and_no_other_platform)
{
    // Only a fragment is compared here, with the words on both sides of the address, so the rest
    // of the sentence may change without breaking the test.
    EXPECT_NE(message_account_locked().find("на iforgot.apple.com или"), std::string::npos);
    EXPECT_NE(message_reset_password().find("на iforgot.apple.com или"), std::string::npos);
    EXPECT_NE(message_confirm_account().find("на account.apple.com или"), std::string::npos);
    // This message is compared whole, so any change to its wording has to be made here too.
    EXPECT_EQ(message_keychain_failed(),
              "Вход прошёл, но системное хранилище паролей не дало сохранить его. Проверьте, что связка ключей "
              "запущена и разблокирована, и попробуйте снова.");
    // The range is written with an en dash; a plain hyphen in the message would not be found.
    EXPECT_NE(message_rate_limited().find("15–30"), std::string::npos);
}

class Redaction : public test::TempHome {};

TEST_F(Redaction, diagnostics_hide_numbers_the_profile_folder_e_mail_names_and_long_tokens)
{
    // HOME must be set at this point, because a std::string cannot be built from a null pointer.
    // The expected "~" below stands for exactly this path.
    const std::string home = ::getenv("HOME");
    struct Case {
        std::string line;
        std::string out;
        const char* why;
    };
    // A long token is hidden only when it has at least 24 characters and a digit among them. The
    // letters a to w and a 1 make 24 and are hidden, a to v and a 1 make 23 and stay, and 24
    // letters without a digit stay as well. The replacement keeps the length but none of the
    // characters.
    const Case cases[] = {
        {"+7 (912) 345-67-89", "[цифры скрыты]", "a phone number"},
        {"123", "123", "three digits are kept"},
        {"1234a", "1234a", "digits with a letter"},
        {"file " + home + "/x", "file ~/x", "the profile folder"},
        {"mail john.doe@example.com!", "mail j***@example.com!", "an e-mail name"},
        {"user@localhost", "user@localhost", "a domain without a dot"},
        {"abcdefghijklmnopqrstuvwx", "abcdefghijklmnopqrstuvwx", "24 lower-case letters"},
        {"abcdefghijklmnopqrstuvw1", "[24 симв.]", "24 characters with a digit"},
        {"abcdefghijklmnopqrstuv1", "abcdefghijklmnopqrstuv1", "23 characters with a digit"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_log_text(c.line), c.out) << c.why;
    // Two stars and ten stars both become three, so the echoed mask does not give away the length
    // of a password. The line feeds stay where they were.
    EXPECT_EQ(mask_tool_output("**\n**********\n"), "***\n***\n");
}

TEST(TerminalText, cleaning_drops_escape_sequences_and_control_characters_and_keeps_tabs_and_line_feeds)
{
    struct Case {
        std::string in;
        std::string out;
        const char* why;
    };
    // In "a\x1b(Bb" only ESC and the bracket go, so the B after them stays in the result. The last
    // row fixes the order of the steps: trimming before the lone ESC is dropped would leave "x "
    // with its space.
    const Case cases[] = {
        {"\x1b[1;32mEnter\x1b[0m x", "Enter x", "colour sequences"},
        {"\x1b]0;title\aA", "A", "a title ended by BEL"},
        {"\x1b]0;title\x1b\\B", "B", "a title ended by ESC \\"},
        {"a\x1b(Bb", "aBb", "ESC and the one character after it"},
        {"a\r\nb\tc\x7f", "a\nb\tc", "CR and DEL dropped, LF and TAB kept"},
        {"  x \x1b", "x", "trimmed, a lone ESC at the end dropped"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_terminal_text(c.in), c.out) << c.why;
}

TEST(TerminalText, the_prompt_that_comes_last_decides_the_phase)
{
    struct Case {
        const char* text;
        std::optional<std::string> phase;
        const char* why;
    };
    // The position of the last prompt decides, not a fixed ranking of phases. The third and fourth
    // rows hold the same two prompts in opposite order and give opposite answers. The phase names
    // are the ones acceptable_login_input takes below.
    const Case cases[] = {
        {"ENTER Apple ID: ", "email", "any case"},
        {"Enter Apple ID: x\nEnter password: ", "password", "password after the Apple ID"},
        {"enter password: \nenter 2FA code:", "code", "the code prompt"},
        {"enter 2fa code: ...\nenter password:", "password", "the later one wins"},
        {"6:03PM INF enter password:", "password", "the public tool's log line"},
        {"signed in", std::nullopt, "no prompt"},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_login_prompt(c.text), c.phase) << c.why;
    // Cleaning turns this line into "6:03PM INF enter 2FA code:", the same shape as the log line
    // in the table.
    EXPECT_EQ(detect_login_prompt(clean_terminal_text("\x1b[90m6:03PM\x1b[0m \x1b[32mINF\x1b[0m enter 2FA code:\r\n")),
              "code")
        << "colours and CR do not hide a prompt once the text is cleaned";
}

TEST(LoginInput, values_are_checked_against_the_phase)
{
    struct Case {
        const char* phase;
        std::string value;
        bool accepted;
        const char* why;
    };
    // Lengths are counted in bytes and the limits are inclusive. "@example.com" takes 12 bytes, so
    // 242 letters before it make 254, which passes, and 243 make 255, which does not.
    const Case cases[] = {
        {"code", "123456", true, "six digits"},
        {"code", "12345", false, "five digits"},
        {"code", "1234567", false, "seven digits"},
        {"code", "12345a", false, "a letter"},
        {"password", "пароль1", false, "a Cyrillic letter"},
        {"password", "a\tb", false, "a TAB"},
        {"password", "", false, "empty"},
        {"password", std::string(1024, 'p'), true, "1,024 bytes"},
        {"password", std::string(1025, 'p'), false, "1,025 bytes"},
        {"email", std::string(242, 'a') + "@example.com", true, "254 bytes"},
        {"email", std::string(243, 'a') + "@example.com", false, "255 bytes"},
        {"email", "   ", false, "spaces only"},
        {"waiting", "x", false, "no input while waiting"},
    };
    for (const auto& c : cases) EXPECT_EQ(acceptable_login_input(c.phase, c.value), c.accepted) << c.why;
}

TEST(ToolDialect, refused_command_lines_and_the_public_tool_s_answers_are_recognised)
{
    // The inner quotes reach the function with a backslash before each, as a logger writes them
    // inside its own quoted value.
    EXPECT_TRUE(signin::is_refused_command_line("ERR error=\"unknown command \\\"prepare\\\" for \\\"ipatool\\\"\""));
    EXPECT_TRUE(signin::is_refused_command_line("Error: required flag(s) \"email\" not set"));
    EXPECT_TRUE(signin::is_refused_command_line("unknown shorthand flag: 'x'"));
    // A plain failure while the command runs must not be mistaken for a command line the tool does
    // not understand.
    EXPECT_FALSE(signin::is_refused_command_line("error=network"));
    // Both tables below share this type; public_tool is the result expected from whichever
    // function the table is run through.
    struct Case {
        const char* answer;
        bool public_tool;
        const char* why;
    };
    // The answer needs the words "ipatool version" standing alone and something other than white
    // space after them. What follows need not be a number, since "dev" counts.
    const Case versions[] = {
        {"ipatool version 2.2.0\n", true, "a release"},
        {"ipatool version dev\n", true, "a build without release flags (go install of a checkout)"},
        {"ipatool version 1.9.0", true, "any version cobra names"},
        {"IPATOOL VERSION 2.1.4", true, "letter case aside"},
        {"ipatool version \n", false, "no version after the words"},
        {"ipatool 1.4-tezmar", false, "our tool's answer"},
        {"othertool version 5.1", false, "another program"},
        {"myipatool version 3", false, "the name must stand alone"},
    };
    for (const auto& c : versions) EXPECT_EQ(signin::is_public_version_answer(c.answer), c.public_tool) << c.why;

    // Both the command and the tool name must match, with quotes plain or escaped. In the first
    // row colour sequences also stand between "error=" and the text, so the function has to cope
    // with uncleaned output.
    const Case prepare_refusals[] = {
        {"\x1b[90m6:03PM\x1b[0m \x1b[31mERR\x1b[0m \x1b[36merror=\x1b[0m\x1b[31m\"unknown command \\\"prepare\\\" for "
         "\\\"ipatool\\\"\"\x1b[0m",
         true, "the public tool's text logger, quotes escaped, in colour"},
        {"Error: unknown command \"prepare\" for \"ipatool\"", true, "cobra's plain refusal"},
        {"Error: unknown command \"prepare\" for \"othertool\"", false, "another program's"},
        {"Error: unknown flag: --platform", false, "a refusal of something else"},
    };
    for (const auto& c : prepare_refusals)
        EXPECT_EQ(signin::is_public_prepare_refusal(c.answer), c.public_tool) << c.why;
}

} // namespace
} // namespace quindal::auth
