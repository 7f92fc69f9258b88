#pragma once
// The Apple accounts that bought a phone's apps: masked e-mails for display, and the account
// snapshot that ties each listed app (by its binding token) to its purchase account, so that a
// download can insist on the account that bought the app on the source phone.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quindal {

// Appends the characters to `out` as UTF-8.
void push_chars(std::string& out, std::span<const char32_t> chars);

// The trimmed, lower-cased e-mail with the middle of its local part replaced by "***"
// ("abcdefg@x.ru" → "abc***fg@x.ru"), or nothing when the text is not a plausible address
// (normalize_apple_id gives no hash). Pure, safe from any thread.
std::optional<std::string> mask_email(std::string_view text);

} // namespace quindal
