#pragma once
// The sign-in's texts: what the tool's terminal output says (prompts, failures), what the user
// typed may be sent, and the redacted diagnostics. Pure functions, safe from any thread; only
// redact_log_text looks up the profile folder.
#include <optional>
#include <string>
#include <string_view>

namespace quindal::auth {

inline constexpr std::string_view password_reset_host = "iforgot.apple.com";
inline constexpr std::string_view account_host = "account.apple.com";
inline constexpr std::string_view apple_domain = ".apple.com";

// The failure messages, in the order of the classification table.
std::string message_password_wrong();
std::string message_not_started();
std::string message_account_locked();
std::string message_reset_password();
std::string message_confirm_account();
std::string message_rate_limited();
std::string message_no_answer();
std::string message_code_wrong();
std::string message_keychain_failed();
std::string message_not_confirmed();

// The terminal output of a failed sign-in, turned into the message the user sees.
std::string classify_login_failure(std::string_view text);
// The machine code of a message of the table, or none.
std::optional<std::string> login_failure_code(std::string_view message);
// Whether the text carries an unquoted link into Apple's web domain after ": https://".
bool mentions_apple_link(std::string_view text);
// The diagnostics form of a tool's output.
std::string mask_tool_output(std::string_view text);
// One line with digits-only lines, the profile folder, e-mail names and long tokens hidden.
std::string redact_log_text(std::string_view line);

// Terminal output without escape sequences and control characters (TAB and LF stay), trimmed.
std::string clean_terminal_text(std::string_view text);
// "email", "password" or "code" for the prompt that comes last in the (cleaned) text.
std::optional<std::string> detect_login_prompt(std::string_view text);
// The public tool's keychain asks for a passphrase: no Secret Service on this desktop.
bool asks_keychain_passphrase(std::string_view cleaned);

// Whether a value may be typed into the tool in this phase (the "auth_input" refusal otherwise).
bool acceptable_login_input(std::string_view phase, std::string_view value);

} // namespace quindal::auth
