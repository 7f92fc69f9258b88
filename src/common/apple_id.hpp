#pragma once
// Recognising an Apple ID without comparing e-mail texts: the e-mail hash is the lower-case
// hexadecimal SHA-256 of the trimmed, fully lower-cased address. The phone's app list, the journal
// and the App Store checks all compare accounts through it. Pure functions, safe from any thread.
#include <optional>
#include <string>
#include <string_view>

namespace quindal {

// True for the characters Unicode calls white space (U+0009–U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_space(char32_t c);

// The text without Unicode white space at either end. Bytes that are not UTF-8 are kept.
std::string_view trim_unicode_space(std::string_view text);

// The full Unicode lower-case mapping of a UTF-8 text (İ becomes i + U+0307, not only A–Z).
// A text that is not UTF-8 is first repaired with U+FFFD.
std::string unicode_lower(std::string_view text);

// The trimmed, lower-cased address when it is a plausible e-mail: exactly one "@", neither first
// nor last, and no white space or control character anywhere. Otherwise nothing.
std::optional<std::string> normalized_email(std::string_view text);

// The e-mail hash of an Apple ID text (64 lower-case hexadecimal digits), or nothing when the text
// is not a plausible address (see normalized_email).
std::optional<std::string> normalize_apple_id(std::string_view text);

} // namespace quindal
