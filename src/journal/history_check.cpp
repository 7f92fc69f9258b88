#include "journal/history_check.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "common/apple_id.hpp"
#include "common/text.hpp"

namespace quindal::history {
namespace {

constexpr std::array<std::string_view, 33> known_identifiers = {
    "ApplicationVerificationFailed", "MismatchedApplicationIdentifierEntitlement",
    "MismatchedApplicationIdentifier", "DeviceOSVersionTooLow", "DeviceFamilyNotSupported",
    "IncorrectArchitecture", "PackageInspectionFailed", "PackageExtractionFailed", "InstallProhibited",
    "APIInternalError", "APIFailed", "InsufficientStorage", "StorageFull", "NoSpace", "MinimumOSVersion",
    "DeviceLocked", "PasswordProtected", "InvalidHostID", "SessionInactive", "PairingDialogResponsePending",
    "UserDeniedPairing", "InvalidPairRecord", "MuxError", "SSLError", "ReceiveTimeout", "BrokenPipe",
    "ConnectionRefused", "ConnectionReset", "AFCError", "PhoneNotInUsbList", "UsbListNotRead",
    "PhoneListedNoLockdown", "Timeout"};

constexpr std::array<std::string_view, 16> common_words = {
    "got",     "not",     "afc",     "code",     "with",       "error",        "could",       "failed",
    "usbmux",  "failure", "install", "connect",  "lockdown",   "installing",   "installation", "verification"};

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

bool ends_path(char32_t c)
{
    return is_unicode_space(c) || c == U'"' || c == U'\'' || c == U')' || c == U',' || c == U'?' || c == U']';
}

bool splits_words(char32_t c)
{
    return is_unicode_space(c) || c == U'"' || c == U'\'' || c == U'(' || c == U')' || c == U',' || c == U'?' ||
           c == U'[' || c == U']';
}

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
        if (at > 0 && (line[at - 1] == U'"' || line[at - 1] == U'\'')) {
            auto quote = std::find(line.begin() + static_cast<std::ptrdiff_t>(at), line.end(), line[at - 1]);
            if (quote != line.end()) {
                end = static_cast<std::size_t>(quote - line.begin());
                quoted = true;
            }
        }
        if (!quoted) {
            end = last_slash;
            while (end < line.size() && !ends_path(line[end])) ++end;
        }
        out.push_back(U' ');
        at = end;
    }
    return out;
}

} // namespace

std::optional<std::string> keep_known_word(std::string_view word)
{
    if (word.find_first_of("/\\@") != std::string_view::npos) return std::nullopt;
    std::size_t first = 0;
    std::size_t last = word.size();
    while (first < last && !is_core_char(word[first])) ++first;
    while (last > first && !is_core_char(word[last - 1])) --last;
    std::string_view core = word.substr(first, last - first);
    if (core.empty()) return std::nullopt;
    // A non-ASCII byte cannot be a core character, so a trimmed core is ASCII unless one sits
    // inside it.
    if (std::any_of(core.begin(), core.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return std::nullopt;
    std::string lower = ascii_lower(core);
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

std::optional<std::string> clean_journal_text(std::string_view message, std::optional<std::string_view> identifier)
{
    std::optional<std::string> id;
    if (identifier && identifier->size() >= 8) id = ascii_lower(*identifier);

    std::vector<char32_t> text;
    std::vector<char32_t> chars = decode_utf8(message);
    std::size_t start = 0;
    bool first_line = true;
    while (start < chars.size()) {
        auto newline = std::find(chars.begin() + static_cast<std::ptrdiff_t>(start), chars.end(), U'\n');
        std::size_t end = static_cast<std::size_t>(newline - chars.begin());
        std::size_t content_end = (end > start && newline != chars.end() && chars[end - 1] == U'\r') ? end - 1 : end;
        std::vector<char32_t> line(chars.begin() + static_cast<std::ptrdiff_t>(start),
                                   chars.begin() + static_cast<std::ptrdiff_t>(content_end));
        if (!first_line) text.push_back(U'\n');
        first_line = false;
        auto cleaned = drop_paths(line);
        text.insert(text.end(), cleaned.begin(), cleaned.end());
        start = end + 1;
    }

    std::vector<std::string> kept;
    std::string piece;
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
    finish_piece();

    std::string joined;
    for (const auto& word : kept) {
        if (!joined.empty()) joined.push_back(' ');
        joined += word;
    }
    // Kept words are ASCII, so characters are bytes here.
    if (joined.size() > 500) joined.erase(0, joined.size() - 500);
    std::string_view trimmed = trim_unicode_space(joined);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

} // namespace quindal::history
