#pragma once
// What the journal may store and how free texts are made safe before they are stored or sent.
// Pure functions, safe from any thread.
#include <optional>
#include <string>
#include <string_view>

namespace quindal::history {

// A message of an external tool reduced to the words known to be harmless (error names, common
// words, small numbers): paths, words holding "@" and words holding `identifier` (8 bytes or more,
// ASCII case ignored) never reach the result. At most the last 500 characters; none when empty.
std::optional<std::string> clean_journal_text(std::string_view message,
                                              std::optional<std::string_view> identifier);

// The word's core (ASCII letters, digits and "-", trimmed of everything else) when it is a known
// word; none otherwise.
std::optional<std::string> keep_known_word(std::string_view word);

} // namespace quindal::history
