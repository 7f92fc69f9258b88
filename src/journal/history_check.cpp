/*
 * Decides which text and values may enter the journal. clean_journal_text works from an allow
 * list: it cuts paths line by line, splits the rest into words and keeps those keep_known_word
 * recognises. scrub_text goes the other way, keeping free text and masking the addresses, long
 * hexadecimal ids, device name and profile path it finds. validate_run and the valid_run_* checks
 * only accept or refuse, while the normalize_* functions and accept_item_inputs drop what does not
 * fit. The one object kept between calls is the locale of unicode_ctype.
 */
#include "journal/history_check.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "common/apple_id.hpp"
#include "common/text.hpp"

namespace quindal::history {
namespace {

// Compared whole and without regard to ASCII case, so neither the order nor one entry being the
// start of another matters. A new entry needs the array size raised with it.
constexpr std::array<std::string_view, 33> known_identifiers = {
    "ApplicationVerificationFailed", "MismatchedApplicationIdentifierEntitlement",
    "MismatchedApplicationIdentifier", "DeviceOSVersionTooLow", "DeviceFamilyNotSupported",
    "IncorrectArchitecture", "PackageInspectionFailed", "PackageExtractionFailed", "InstallProhibited",
    "APIInternalError", "APIFailed", "InsufficientStorage", "StorageFull", "NoSpace", "MinimumOSVersion",
    "DeviceLocked", "PasswordProtected", "InvalidHostID", "SessionInactive", "PairingDialogResponsePending",
    "UserDeniedPairing", "InvalidPairRecord", "MuxError", "SSLError", "ReceiveTimeout", "BrokenPipe",
    "ConnectionRefused", "ConnectionReset", "AFCError", "PhoneNotInUsbList", "UsbListNotRead",
    "PhoneListedNoLockdown", "Timeout"};

// Entries must be lower case: keep_known_word looks the lowered word up here directly, without
// lowering the entries as it does for known_identifiers.
constexpr std::array<std::string_view, 16> common_words = {
    "got",     "not",     "afc",     "code",     "with",       "error",        "could",       "failed",
    "usbmux",  "failure", "install", "connect",  "lockdown",   "installing",   "installation", "verification"};

// Independent of the process locale; bytes outside A-Z, including those of multi-byte characters,
// pass through unchanged.
char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_hex(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The dash belongs to the core so that a negative code such as "-402" keeps its sign when
// keep_known_word trims the ends.
bool is_core_char(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), is_digit);
}

bool is_slash(char32_t c)
{
    return c == U'/' || c == U'\\';
}

bool is_ascii_letter(char32_t c)
{
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
}

// Characters after which a path may begin.
bool opens_path(char32_t c)
{
    return is_unicode_space(c) || c == U'"' || c == U'\'' || c == U'(' || c == U',' || c == U':' || c == U'=' ||
           c == U'[';
}

// Unlike opens_path, a colon is not in this set: in "/tmp/a.ipa: failed" the path takes "a.ipa:"
// with it and " failed" is left.
bool ends_path(char32_t c)
{
    return is_unicode_space(c) || c == U'"' || c == U'\'' || c == U')' || c == U',' || c == U'?' || c == U']';
}

// Colons, full stops and semicolons do not split; keep_known_word trims them from the ends of a
// word, so "Timeout:" is still recognised.
bool splits_words(char32_t c)
{
    return is_unicode_space(c) || c == U'"' || c == U'\'' || c == U'(' || c == U')' || c == U',' || c == U'?' ||
           c == U'[' || c == U']';
}

// Accepts "/x", "\x", "~/x" and "C:\x", but only at the start of the line or after an opening
// character. The slash in "and/or" therefore starts no path; keep_known_word refuses that word
// later because of its slash.
bool starts_path(const std::vector<char32_t>& line, std::size_t at)
{
    if (at > 0 && !opens_path(line[at - 1])) return false;
    char32_t c = line[at];
    if (is_slash(c)) return true;
    if (c == U'~') return at + 1 < line.size() && is_slash(line[at + 1]);
    return is_ascii_letter(c) && at + 2 < line.size() && line[at + 1] == U':' && is_slash(line[at + 2]);
}

// One line with every path replaced by a space. A path runs to the end of the line's last path
// (tool messages put a path last far more often than they list several), unless it is quoted.
std::vector<char32_t> drop_paths(const std::vector<char32_t>& line)
{
    // Stays at line.size() when the line has no slash, but then starts_path is false everywhere
    // and the value is never used.
    std::size_t last_slash = line.size();
    for (std::size_t i = line.size(); i-- > 0;) {
        if (is_slash(line[i])) {
            last_slash = i;
            break;
        }
    }
    std::vector<char32_t> out;
    out.reserve(line.size());
    std::size_t at = 0;
    while (at < line.size()) {
        if (!starts_path(line, at)) {
            out.push_back(line[at++]);
            continue;
        }
        std::size_t end = line.size();
        bool quoted = false;
        // With a closing quote of the same kind the path ends exactly there, so spaces inside it
        // are covered and the text after the quote survives. Without one the path is treated as
        // unquoted.
        if (at > 0 && (line[at - 1] == U'"' || line[at - 1] == U'\'')) {
            auto quote = std::find(line.begin() + static_cast<std::ptrdiff_t>(at), line.end(), line[at - 1]);
            if (quote != line.end()) {
                end = static_cast<std::size_t>(quote - line.begin());
                quoted = true;
            }
        }
        if (!quoted) {
            // Every path start contains a slash, so last_slash is not before `at` and the scan
            // always moves forward. In "open /a/b c /d/e failed" the scan begins at the slash
            // before "e" and stops at the next space, so "c" goes with both paths and "failed"
            // stays.
            end = last_slash;
            while (end < line.size() && !ends_path(line[end])) ++end;
        }
        out.push_back(U' ');
        at = end;
    }
    return out;
}

} // namespace

// Returns the word without surrounding punctuation and in its original case, or nothing if it is
// not on the lists and is not a short number or code.
std::optional<std::string> keep_known_word(std::string_view word)
{
    // Checked on the whole word before trimming, since a slash or "@" at either end would
    // otherwise be trimmed away and the rest judged as an ordinary word.
    if (word.find_first_of("/\\@") != std::string_view::npos) return std::nullopt;
    std::size_t first = 0;
    std::size_t last = word.size();
    while (first < last && !is_core_char(word[first])) ++first;
    while (last > first && !is_core_char(word[last - 1])) --last;
    std::string_view core = word.substr(first, last - first);
    // Needed before the number test below: all_digits is true for empty text, so a word of pure
    // punctuation would be kept as an empty string.
    if (core.empty()) return std::nullopt;
    // A non-ASCII byte cannot be a core character, so a trimmed core is ASCII unless one sits
    // inside it.
    if (std::any_of(core.begin(), core.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return std::nullopt;
    std::string lower = ascii_lower(core);
    // Numbers pass in three forms: up to 4 plain digits, a minus with 1 to 10 digits, and "0x"
    // with 1 to 10 hexadecimal digits. So "8100", "-402653103" and "0xE8000067" stay, while
    // "12345" is dropped.
    bool known = std::any_of(known_identifiers.begin(), known_identifiers.end(),
                             [&](std::string_view id) { return ascii_lower(id) == lower; }) ||
                 std::find(common_words.begin(), common_words.end(), lower) != common_words.end() ||
                 (all_digits(core) && core.size() <= 4) ||
                 (core.size() >= 2 && core.size() <= 11 && core[0] == '-' && all_digits(core.substr(1))) ||
                 (lower.size() >= 3 && lower.size() <= 12 && lower.starts_with("0x") &&
                  std::all_of(lower.begin() + 2, lower.end(), is_hex));
    if (!known) return std::nullopt;
    return std::string(core);
}

// Paths are removed before the text is split because they may contain spaces; splitting first
// would turn "/My Files/code" into separate words, and the parts without a slash could then be
// kept. Returns nothing when no word survives.
std::optional<std::string> clean_journal_text(std::string_view message, std::optional<std::string_view> identifier)
{
    std::optional<std::string> id;
    // The identifier is searched for inside words, so one under 8 bytes is ignored: "err", for
    // instance, would remove every "error".
    if (identifier && identifier->size() >= 8) id = ascii_lower(*identifier);

    std::vector<char32_t> text;
    std::vector<char32_t> chars = decode_utf8(message);
    std::size_t start = 0;
    bool first_line = true;
    while (start < chars.size()) {
        auto newline = std::find(chars.begin() + static_cast<std::ptrdiff_t>(start), chars.end(), U'\n');
        std::size_t end = static_cast<std::size_t>(newline - chars.begin());
        // Drops the carriage return of a CRLF ending. The end > start test keeps chars[end - 1]
        // within the current line when that line is empty.
        std::size_t content_end = (end > start && newline != chars.end() && chars[end - 1] == U'\r') ? end - 1 : end;
        std::vector<char32_t> line(chars.begin() + static_cast<std::ptrdiff_t>(start),
                                   chars.begin() + static_cast<std::ptrdiff_t>(content_end));
        // Puts the line break back between lines, so the last word of one and the first of the
        // next do not run together.
        if (!first_line) text.push_back(U'\n');
        first_line = false;
        auto cleaned = drop_paths(line);
        text.insert(text.end(), cleaned.begin(), cleaned.end());
        // Skips the newline. On the last line `end` is chars.size(), so this passes the size and
        // ends the loop.
        start = end + 1;
    }

    std::vector<std::string> kept;
    std::string piece;
    // Tests the identifier against the whole piece before any trimming; a piece containing it is
    // dropped entirely, not just the matching part.
    auto finish_piece = [&] {
        if (!piece.empty()) {
            if (!(id && ascii_lower(piece).find(*id) != std::string::npos)) {
                if (auto word = keep_known_word(piece)) kept.push_back(std::move(*word));
            }
        }
        piece.clear();
    };
    for (char32_t c : text) {
        if (splits_words(c)) {
            finish_piece();
        } else {
            append_utf8(piece, c);
        }
    }
    // The text need not end with a separator, so the last word is still waiting in `piece`.
    finish_piece();

    std::string joined;
    for (const auto& word : kept) {
        if (!joined.empty()) joined.push_back(' ');
        joined += word;
    }
    // Kept words are ASCII, so characters are bytes here.
    if (joined.size() > 500) joined.erase(0, joined.size() - 500);
    // Cutting to the last 500 bytes can leave a separating space in front, which is removed here.
    std::string_view trimmed = trim_unicode_space(joined);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

} // namespace quindal::history

namespace quindal::history {
namespace {

constexpr std::array<std::string_view, 4> run_outcomes = {"ok", "failed", "stopped", "skipped"};
constexpr std::array<std::string_view, 4> stop_codes = {"crashed", "app_closed", "user_stopped", "queue_halted"};
constexpr std::array<std::string_view, 3> stop_phases = {"installing", "downloading", "before_download"};
constexpr std::array<std::string_view, 6> item_statuses = {"failed",    "skipped",     "installed",
                                                           "cancelled", "unavailable", "account_skipped"};

// Compared in place: the load checks millions of these short texts, and a call to memcmp for each
// costs more than the comparison.
bool same_text(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& set, std::string_view value)
{
    return std::any_of(set.begin(), set.end(), [&](std::string_view one) { return same_text(one, value); });
}

// 64 lower-case hexadecimal digits; without a branch per character and in bytes over a fixed
// count, so the loop runs in vectors.
bool is_icon_hash(std::string_view text)
{
    // Each byte is tested by unsigned subtraction, where values below the range wrap to large
    // ones. "b" gives 50 and 1, so only the first test fails and it passes; "A" gives 17 and,
    // wrapped, 224, so both fail and `bad` becomes 1 for good.
    constexpr std::size_t digits = 64;
    if (text.size() != digits) return false;
    std::uint8_t bad = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        const auto c = static_cast<std::uint8_t>(text[i]);
        bad |= static_cast<std::uint8_t>(static_cast<std::uint8_t>(c - '0') >= 10) &
               static_cast<std::uint8_t>(static_cast<std::uint8_t>(c - 'a') >= 6);
    }
    return bad == 0;
}

bool is_model_char(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == ',';
}

bool is_detail_char(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'z') || c == '_';
}

CommandError invalid_run()
{
    return CommandError::make("history", "Некорректная запись истории.");
}

CommandError invalid_item()
{
    return CommandError::make("history", "Некорректное приложение в записи истории.");
}

} // namespace

// Trims first, so that leading white space does not use up the limit.
std::string clip_trimmed(std::string_view text, std::size_t limit)
{
    return clip_text(trim_unicode_space(text), limit);
}

// Two to 48 characters, starting with a lower-case letter: "usb_lost" passes, "9_lost" and "Usb"
// do not. The size test must come first, as text[0] is read right after it.
bool is_stop_detail(std::string_view text)
{
    return text.size() >= 2 && text.size() <= 48 && text[0] >= 'a' && text[0] <= 'z' &&
           std::all_of(text.begin(), text.end(), is_detail_char);
}

bool valid_run_outcome(std::string_view outcome)
{
    return is_one_of(run_outcomes, outcome);
}

// An empty model is accepted, since all_of holds for no characters; a space is not, so
// "iPhone15,2" passes and "iPhone 15" fails.
bool valid_run_model(std::string_view model)
{
    return model.size() <= 40 && std::all_of(model.begin(), model.end(), is_model_char);
}

// The code is required; detail and phase may be absent, but one that is present must be valid.
// Like the other valid_run_* checks it takes views, so values can be checked without building a
// records::Run.
bool valid_run_stop(std::string_view code, std::optional<std::string_view> detail, std::optional<std::string_view> phase)
{
    return is_one_of(stop_codes, code) && (!detail || is_stop_detail(*detail)) && (!phase || is_one_of(stop_phases, *phase));
}

// A name of nothing but white space is refused. The store id and icon are optional, but a bad one
// fails the whole item.
bool valid_run_item(std::string_view bundle_id, std::string_view name, std::string_view status,
                    std::optional<std::string_view> app_store_id, std::optional<std::string_view> icon)
{
    if (!is_bundle_id(bundle_id) || trim_unicode_space(name).empty() || !is_one_of(item_statuses, status)) return false;
    if (app_store_id && !is_app_store_id(*app_store_id)) return false;
    return !icon || is_icon_hash(*icon);
}

// Stops at the first fault, and one bad item refuses the whole run. There must be between 1 and
// max_run_items items, and equal start and finish times are allowed. Repeated bundle ids are not
// looked for here; accept_item_inputs drops them from page input.
std::expected<void, CommandError> validate_run(const records::Run& run)
{
    if (!valid_run_outcome(run.outcome)) return std::unexpected(invalid_run());
    if (run.items.empty() || run.items.size() > max_run_items) return std::unexpected(invalid_run());
    if (run.startedAt > run.finishedAt) return std::unexpected(invalid_run());
    if (!valid_run_model(run.device.model)) return std::unexpected(invalid_run());
    if (run.stop && !valid_run_stop(run.stop->code, run.stop->detail, run.stop->phase)) return std::unexpected(invalid_run());
    for (const auto& item : run.items)
        if (!valid_run_item(item.bundleId, item.name, item.status, item.appStoreId, item.icon))
            return std::unexpected(invalid_item());
    return {};
}

} // namespace quindal::history

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <wctype.h>
#include <set>

#include "devices/accounts.hpp"
#include "platform/folders.hpp"

namespace quindal::history {
namespace {

constexpr std::array<std::string_view, 7> stage_names = {"file",       "check",      "verify",         "install",
                                                         "download",   "permission", "download_pinned"};

// The C library's Unicode character classes, whatever locale the process runs in.
locale_t unicode_ctype()
{
    // Created on the first call, which a static local makes safe across threads, and kept for the
    // life of the process. newlocale returns null when the system lacks this locale, so callers
    // must test for it.
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

// Unicode alphabetic or numeric. Without the C.UTF-8 classes, any character beyond ASCII that is
// not white space counts, so a name in another script is never cut.
bool is_account_char(char32_t c)
{
    if (c == U'@' || c == U'.' || c == U'_' || c == U'-' || c == U'+') return true;
    if (c < 0x80) return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
    if (locale_t locale = unicode_ctype(); locale != static_cast<locale_t>(nullptr))
        return iswalnum_l(static_cast<wint_t>(c), locale) != 0;
    return !is_unicode_space(c) && !(c >= 0x7F && c <= 0x9F);
}

// Dashes are allowed but not counted: 8 digits, a dash and 16 digits reach exactly 24 and match,
// as does a 32-digit UUID. Empty text counts 0 and does not match.
bool has_24_hex_and_only_hex_or_dash(std::string_view core)
{
    std::size_t hex = 0;
    for (char c : core) {
        if (is_hex(c))
            ++hex;
        else if (c != '-')
            return false;
    }
    return hex >= 24;
}

// Splits at the plain space only and keeps empty pieces, so join_spaces restores the spacing
// exactly: "a  b" gives "a", "" and "b". The pieces are views into `text` and must not outlive it.
std::vector<std::string_view> split_spaces(std::string_view text)
{
    std::vector<std::string_view> pieces;
    for (;;) {
        std::size_t space = text.find(' ');
        pieces.push_back(text.substr(0, space));
        if (space == std::string_view::npos) break;
        text.remove_prefix(space + 1);
    }
    return pieces;
}

std::string join_spaces(const std::vector<std::string>& pieces)
{
    std::string out;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) out.push_back(' ');
        out += pieces[i];
    }
    return out;
}

} // namespace

// An unknown code loses the whole stop, a bad detail only the detail. The phase is taken as given,
// so the caller must pass one of stop_phases or nothing; validate_run refuses a run with any
// other.
std::optional<records::Stop> normalize_stop(const records::StopInput& input, std::optional<std::string> phase)
{
    if (!is_one_of(stop_codes, input.code)) return std::nullopt;
    records::Stop stop;
    stop.code = input.code;
    stop.at = input.at;
    stop.phase = std::move(phase);
    if (input.detail && is_stop_detail(*input.detail)) stop.detail = input.detail;
    return stop;
}

// Stricter than normalize_stop: a bad detail or phase discards the whole stop rather than just
// that field.
std::optional<records::Stop> normalize_server_stop(std::optional<records::Stop> stop)
{
    if (!stop) return std::nullopt;
    if (!is_one_of(stop_codes, stop->code)) return std::nullopt;
    if (stop->detail && !is_stop_detail(*stop->detail)) return std::nullopt;
    if (stop->phase && !is_one_of(stop_phases, *stop->phase)) return std::nullopt;
    return stop;
}

// Keeps the first acceptable item of each bundle id, in input order. The result points into
// `inputs`, which must outlive it and not be changed meanwhile.
std::vector<const records::ItemInput*> accept_item_inputs(const std::vector<records::ItemInput>& inputs)
{
    std::vector<const records::ItemInput*> out;
    std::set<std::string_view> seen;
    for (const auto& input : inputs) {
        if (!is_bundle_id(input.bundleId) || !is_one_of(item_statuses, input.status)) continue;
        // Reached only by items that passed the checks above, so a refused one does not block a
        // later good one: "pending" and then "failed" for one id keeps the second.
        if (!seen.insert(input.bundleId).second) continue;
        out.push_back(&input);
    }
    return out;
}

bool is_stage_name(std::string_view name)
{
    return is_one_of(stage_names, name);
}

bool is_stage_name(const records::Step& step)
{
    return is_stage_name(step.step);
}

std::string_view sanitize_account_text(std::string_view text)
{
    std::size_t first = 0;
    while (first < text.size()) {
        std::size_t next = first;
        if (is_account_char(next_utf8_scalar(text, next))) break;
        first = next;
    }
    std::size_t last = text.size();
    while (last > first) {
        // Step back to the start of the last scalar.
        std::size_t start = last - 1;
        while (start > first && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && last - start < 4) --start;
        std::size_t probe = start;
        char32_t c = next_utf8_scalar(text, probe);
        if (probe != last) {
            // Not one whole scalar: treat the last byte alone.
            start = last - 1;
            probe = start;
            c = next_utf8_scalar(text, probe);
        }
        if (is_account_char(c)) break;
        last = start;
    }
    return text.substr(first, last - first);
}

std::optional<std::string> mask_text(std::string_view text)
{
    std::string_view trimmed = trim_unicode_space(text);
    std::size_t at = trimmed.find('@');
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view local = trimmed.substr(0, at);
    std::size_t stars = local.find("***");
    if (stars == std::string_view::npos) return mask_email(trimmed);
    std::string_view head = local.substr(0, stars);
    std::string_view tail = local.substr(stars + 3);
    if (head.empty() || utf8_length(head) > 3 || head.find('*') != std::string_view::npos) return std::nullopt;
    if (utf8_length(tail) > 2 || tail.find('*') != std::string_view::npos) return std::nullopt;
    if (at + 1 == trimmed.size() || trimmed.size() > 120) return std::nullopt;
    return std::string(trimmed);
}

std::string replace_all(std::string_view text, std::string_view pattern, std::string_view replacement)
{
    // An empty pattern is found at position 0 every time without shortening the text, so the loop
    // below would never end.
    if (pattern.empty()) return std::string(text);
    std::string out;
    for (;;) {
        std::size_t found = text.find(pattern);
        if (found == std::string_view::npos) break;
        out.append(text.substr(0, found));
        out.append(replacement);
        // Moves past the match in the source, so the replacement is never searched and may itself
        // contain the pattern.
        text.remove_prefix(found + pattern.size());
    }
    out.append(text);
    return out;
}

// Words are masked first, then the device name and profile path are replaced in the joined text
// because they may contain spaces. Clipping comes last: a name or path cut in half would no longer
// match and part of it would stay.
std::string scrub_text(std::string_view text, std::string_view device_name)
{
    std::vector<std::string> pieces;
    for (std::string_view piece : split_spaces(text)) {
        std::string_view core = sanitize_account_text(piece);
        if (core.find('@') != std::string_view::npos) {
            auto masked = mask_text(core);
            // Only the core is replaced, so punctuation around an address survives; an address
            // that mask_text turns down takes the whole word with it.
            pieces.push_back(masked ? replace_all(piece, core, *masked) : std::string("***"));
        } else if (has_24_hex_and_only_hex_or_dash(core)) {
            pieces.push_back(replace_all(piece, core, "***"));
        } else {
            pieces.emplace_back(piece);
        }
    }
    std::string out = join_spaces(pieces);
    std::string_view name = trim_unicode_space(device_name);
    // A one-character name is left alone, since replacing it would rewrite that character
    // throughout the text.
    if (utf8_length(name) > 1) out = replace_all(out, name, "iPhone");
    if (auto profile = platform::profile_folder()) {
        std::string path = profile->string();
        if (!path.empty() && is_valid_utf8(path)) out = replace_all(out, path, "~");
    }
    return clip_text(trim_unicode_space(out), 200);
}

std::string replace_email_words(std::string_view text)
{
    std::vector<std::string> pieces;
    for (std::string_view piece : split_spaces(text))
        pieces.emplace_back(piece.find('@') != std::string_view::npos ? std::string_view("Apple ID") : piece);
    return join_spaces(pieces);
}

} // namespace quindal::history
