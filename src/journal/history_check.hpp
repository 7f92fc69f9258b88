#pragma once
// What the journal may store and how free texts are made safe before they are stored or sent.
// Pure functions, safe from any thread.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/command_error.hpp"
#include "common/text.hpp"
#include "records/journal.hpp"
#include "records/journal_inputs.hpp"

namespace quindal::history {

// The shared identifier checks, under the names the journal's callers use.
using quindal::is_app_store_id;
using quindal::is_bundle_id;
// 2 to 48 of a–z, 0–9 and "_", starting with a letter.
bool is_stop_detail(std::string_view text);
// A free text with its surrounding Unicode space taken off, then clipped as clip_text clips.
std::string clip_trimmed(std::string_view text, std::size_t limit);

// Whether a run may be stored or read back: outcome, item count, times, device model, stop, and
// each item's bundle id, name, status, App Store id and icon hash.
std::expected<void, CommandError> validate_run(const records::Run& run);
// validate_run's checks one field at a time, for the load that reads lines without keeping them.
inline constexpr std::size_t max_run_items = 500;
bool valid_run_outcome(std::string_view outcome);
bool valid_run_model(std::string_view model);
bool valid_run_stop(std::string_view code, std::optional<std::string_view> detail, std::optional<std::string_view> phase);
bool valid_run_item(std::string_view bundle_id, std::string_view name, std::string_view status,
                    std::optional<std::string_view> app_store_id, std::optional<std::string_view> icon);

// A message of an external tool reduced to the words known to be harmless (error names, common
// words, small numbers): paths, words holding "@" and words holding `identifier` (8 bytes or more,
// ASCII case ignored) never reach the result. At most the last 500 characters; none when empty.
std::optional<std::string> clean_journal_text(std::string_view message,
                                              std::optional<std::string_view> identifier);

// The word's core (ASCII letters, digits and "-", trimmed of everything else) when it is a known
// word; none otherwise.
std::optional<std::string> keep_known_word(std::string_view word);

// A stop from the front end: none for an unknown code; a bad detail is dropped on its own.
std::optional<records::Stop> normalize_stop(const records::StopInput& input, std::optional<std::string> phase);
// A stop read back from the service: kept whole only when code, detail and phase are all known.
std::optional<records::Stop> normalize_server_stop(std::optional<records::Stop> stop);

// The acceptable apps of a finished run, in order: a valid bundle id and status, each bundle id
// once (byte for byte).
std::vector<const records::ItemInput*> accept_item_inputs(const std::vector<records::ItemInput>& inputs);

// One of the step names the journal keeps.
bool is_stage_name(const records::Step& step);
bool is_stage_name(std::string_view name);

// A run's free text made safe: e-mails masked, long hexadecimal identifiers hidden, the phone's
// name and the profile folder replaced, control characters dropped, at most 200 characters.
std::string scrub_text(std::string_view text, std::string_view device_name);

// An e-mail masked with "***", or an already masked one passed through; none otherwise.
std::optional<std::string> mask_text(std::string_view text);

// The text without the characters at either end that cannot belong to an e-mail address.
std::string_view sanitize_account_text(std::string_view text);

// Every non-overlapping occurrence of `pattern` (not empty) replaced, left to right.
std::string replace_all(std::string_view text, std::string_view pattern, std::string_view replacement);

// Every space-separated word holding "@" replaced by "Apple ID"; the spacing stays.
std::string replace_email_words(std::string_view text);

} // namespace quindal::history
