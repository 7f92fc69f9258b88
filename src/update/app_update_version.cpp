/*
 * Turns version text into a Version and puts two of them in order. Parsing cuts the text from the
 * right, first the build metadata, then the pre-release, then the three numbers, and yields
 * nothing if a piece is malformed. Comparison runs the other way, from major to build, and the
 * first difference decides.
 */
#include "update/app_update_version.hpp"

#include <cstdlib>

namespace quindal::app_update {
namespace {

bool is_digits(std::string_view text)
{
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_identifier(std::string_view text)
{
    if (text.empty()) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) return false;
    return true;
}

std::optional<std::uint64_t> parse_number(std::string_view text)
{
    // SemVer numbers have no leading zeros.
    if (!is_digits(text) || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since the result would wrap silently: after
        // 1844674407370955161 a final 5 still fits and gives the largest 64-bit value, while a 6
        // is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<std::vector<std::string>> split_identifiers(std::string_view text, bool numbers_without_leading_zero)
{
    std::vector<std::string> parts;
    while (true) {
        auto dot = text.find('.');
        std::string_view part = text.substr(0, dot);
        // An empty part fails here, so "1.2.3-", "1.2.3-a..b" and "1.2.3-a." are all refused.
        if (!is_identifier(part)) return std::nullopt;
        if (numbers_without_leading_zero && is_digits(part) && part.size() > 1 && part.front() == '0')
            return std::nullopt;
        parts.emplace_back(part);
        if (dot == std::string_view::npos) return parts;
        text.remove_prefix(dot + 1);
    }
}

// Numbers below words, numbers by value (then by length, for the leading zeros of build
// identifiers), words by their bytes.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b)
{
    bool a_number = is_digits(a);
    bool b_number = is_digits(b);
    if (a_number && b_number) {
        std::string_view x = a, y = b;
        while (x.size() > 1 && x.front() == '0') x.remove_prefix(1);
        while (y.size() > 1 && y.front() == '0') y.remove_prefix(1);
        // Without leading zeros the longer number is the larger, and equal lengths compare
        // correctly as text, so no conversion can overflow. "007" and "7" tie until the last step,
        // which ranks "007" higher.
        if (x.size() != y.size()) return x.size() <=> y.size();
        if (auto c = x.compare(y); c != 0) return c <=> 0;
        return a.size() <=> b.size();
    }
    if (a_number != b_number) return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
    // When one list is the start of the other, the shorter ranks lower: "rc" comes before "rc.1".
    return a.size() <=> b.size();
}

} // namespace

std::optional<Version> Version::parse(std::string_view text)
{
    Version version;
    // The build is cut off first because it may contain hyphens: in "1.2.3+a-b" the hyphen must
    // not start a pre-release.
    if (auto plus = text.find('+'); plus != std::string_view::npos) {
        auto build = split_identifiers(text.substr(plus + 1), false);
        if (!build) return std::nullopt;
        version.build = std::move(*build);
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != std::string_view::npos) {
        auto pre = split_identifiers(text.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        version.pre_release = std::move(*pre);
        text = text.substr(0, dash);
    }
    auto first = text.find('.');
    auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    auto major = parse_number(text.substr(0, first));
    auto minor = parse_number(text.substr(first + 1, second - first - 1));
    auto patch = parse_number(text.substr(second + 1));
    if (!major || !minor || !patch) return std::nullopt;
    version.major = *major;
    version.minor = *minor;
    version.patch = *patch;
    return version;
}

std::strong_ordering Version::operator<=>(const Version& other) const
{
    if (auto c = major <=> other.major; c != 0) return c;
    if (auto c = minor <=> other.minor; c != 0) return c;
    if (auto c = patch <=> other.patch; c != 0) return c;
    // Must precede the list comparison, which would rank an empty list lower: "1.0.0" belongs
    // above "1.0.0-rc.1".
    if (pre_release.empty() != other.pre_release.empty())
        return pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = compare_lists(pre_release, other.pre_release); c != 0) return c;
    return compare_lists(build, other.build);
}

const Version& package_version()
{
    // Parsed once, on first use. The build's version text must be a complete version, because the
    // result is dereferenced directly.
    static const Version version = *Version::parse(PACKAGE_VERSION);
    return version;
}

} // namespace quindal::app_update
