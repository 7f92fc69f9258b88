// XML property lists, read as libplist 2.2 reads them, so every list that read before reads the
// same: the same tags, the same leniency (attributes, an unclosed <plist>, what follows the top
// value ignored) and the same refusals, with each value's text taken the same way (comments cut a
// text into parts whose entities are decoded part by part, CDATA taken as it stands, integers read
// as strtoull reads them, data decoded skipping what is no base64). Unlike libplist, entities are
// decoded in one pass and values are added to their container once, so a list costs time linear
// in its size.
#include <cstdlib>
#include <span>
#include <ctime>
#include <locale.h>
#include <optional>
#include <string>
#include <vector>

#include "common/plist_store.hpp"
#include "common/text.hpp"

namespace quindal::plist {
namespace {

using detail::Builder;

bool is_c_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

int digit_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// What strtoull(text, &end, base) gives, with how many bytes it took (0 when it converted
// nothing): leading C spaces and one sign skipped, "0x" taken in bases 0 and 16, the base chosen
// by the prefix in base 0, a value past 64 bits saturated, a negative one wrapped.
std::uint64_t c_strtoull(std::string_view text, int base, std::size_t& taken)
{
    std::size_t at = 0;
    while (at < text.size() && is_c_space(text[at])) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
    auto char_at = [&](std::size_t i) { return i < text.size() ? text[i] : '\0'; };
    if ((base == 0 || base == 16) && char_at(at) == '0' && (char_at(at + 1) == 'x' || char_at(at + 1) == 'X') &&
        digit_value(char_at(at + 2)) < 16) {
        base = 16;
        at += 2;
    } else if (base == 0) {
        base = char_at(at) == '0' ? 8 : 10;
    }
    const std::size_t first = at;
    std::uint64_t value = 0;
    bool overflow = false;
    for (; at < text.size() && digit_value(text[at]) < base; ++at) {
        const auto digit = static_cast<std::uint64_t>(digit_value(text[at]));
        if (value > (UINT64_MAX - digit) / static_cast<std::uint64_t>(base)) overflow = true;
        value = value * static_cast<std::uint64_t>(base) + digit;
    }
    if (at == first) {
        taken = 0;
        return 0;
    }
    taken = at;
    if (overflow) return UINT64_MAX;
    return negative ? 0 - value : value;
}

// One part of a text with its entities decoded, appended to `out`; false for an entity libplist
// refuses. As libplist: an entity is known by how its name starts, a numeric one is 1 to 6 digits
// (or "x" and hex digits) naming U+0001 to U+10FFFF, and the part's last byte is never read as one.
bool append_unescaped(std::string& out, std::string_view part)
{
    std::size_t at = 0;
    while (at + 1 < part.size()) {
        if (part[at] != '&') {
            std::size_t next = part.find('&', at);
            if (next == std::string_view::npos || next + 1 >= part.size()) break;
            out.append(part.substr(at, next - at));
            at = next;
        }
        const std::size_t name_at = at + 1;
        const std::size_t end = part.find(';', name_at);
        if (end == std::string_view::npos || end == name_at) return false;
        const std::string_view name = part.substr(name_at, end - name_at);
        if (name.starts_with("amp")) {
            out.push_back('&');
        } else if (name.starts_with("apos")) {
            out.push_back('\'');
        } else if (name.starts_with("quot")) {
            out.push_back('"');
        } else if (name.starts_with("lt")) {
            out.push_back('<');
        } else if (name.starts_with("gt")) {
            out.push_back('>');
        } else if (name[0] == '#') {
            if (name.size() > 8) return false;
            const bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
            if (name.size() < (hex ? 3u : 2u)) return false;
            const std::size_t digits_at = hex ? 2 : 1;
            std::size_t taken = 0;
            const std::uint64_t value = c_strtoull(name.substr(digits_at), hex ? 16 : 10, taken);
            if (value == 0 || value > 0x10FFFF || digits_at + taken != name.size()) return false;
            append_utf8(out, static_cast<char32_t>(value));
        } else {
            return false;
        }
        at = end + 1;
    }
    out.append(part.substr(at));
    return true;
}

constexpr signed char base64_values[128] = {
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 62,
    -1, -1, -1, 63, 52, 53, 54, 55, 56, 57, 58, 59, 60, 61, -1, -1, -1, -2, -1, -1, -1, 0,
    1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
    23, 24, 25, -1, -1, -1, -1, -1, -1, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38,
    39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, -1, -1, -1, -1, -1};

// Base64 as libplist decodes it: what is no base64 is passed over, "=" ends a group's bytes, a
// NUL ends the text, and a group cut short at the end gives nothing.
void append_base64(std::string& out, std::string_view text)
{
    int group[4];
    int count = 0;
    for (char c : text) {
        if (c == '\0') break;
        const auto byte = static_cast<unsigned char>(c);
        const int value = byte < 128 ? base64_values[byte] : -1;
        if (value == -1) continue;
        group[count++] = value;
        if (count < 4) continue;
        count = 0;
        if (group[0] >= 0 && group[1] >= 0) out.push_back(static_cast<char>(((group[0] << 2) + (group[1] >> 4)) & 0xFF));
        if (group[1] >= 0 && group[2] >= 0) out.push_back(static_cast<char>(((group[1] << 4) + (group[2] >> 2)) & 0xFF));
        if (group[2] >= 0 && group[3] >= 0) out.push_back(static_cast<char>(((group[2] << 6) + group[3]) & 0xFF));
    }
}

locale_t c_locale()
{
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

enum class Path : char { Plist, Dict, Array };

class XmlReader {
public:
    explicit XmlReader(std::string_view text) : m_text(text), m_end(text.size()) {}

    std::expected<Document, Fault> read()
    {
        if (m_text.empty() || m_text.size() > UINT32_MAX) return std::unexpected(Fault::Malformed);
        // Decoded texts are never longer than their markup; real lists make a value for every
        // 20 to 40 bytes.
        m_build.reserve(m_text.size(), m_text.size() / 24);
        auto root = parse();
        if (!root) return std::unexpected(root.error());
        return m_build.finish(*root);
    }

private:
    struct Part {
        std::size_t begin;
        std::size_t length;
        bool cdata;
    };
    struct Open {
        bool dict;
        std::size_t children; // where its children (a dictionary's keys and values in turn) start
    };

    char at(std::size_t i) const { return m_text[i]; }
    bool looking_at(std::size_t i, std::string_view what) const { return m_text.substr(i, what.size()) == what; }

    void skip_space()
    {
        while (m_pos < m_end && (at(m_pos) == ' ' || at(m_pos) == '\t' || at(m_pos) == '\r' || at(m_pos) == '\n')) ++m_pos;
    }

    // Past a quoted run whose opening quote is at m_pos: false when it is not closed.
    bool skip_quoted()
    {
        ++m_pos;
        find_char('"');
        return m_pos < m_end && at(m_pos) == '"';
    }

    void find_char(char c)
    {
        const std::size_t found = m_text.find(c, m_pos);
        m_pos = found == std::string_view::npos ? std::max(m_pos, m_end) : found;
    }

    void find_str(std::string_view what, bool skip_quotes)
    {
        if (!skip_quotes) {
            const std::size_t found = m_text.find(what, m_pos);
            m_pos = found == std::string_view::npos ? std::max(m_pos, m_end - std::min(m_end, what.size())) : found;
            return;
        }
        while (m_pos + what.size() < m_end) {
            if (looking_at(m_pos, what)) break;
            if (at(m_pos) == '"' && !skip_quoted()) return;
            ++m_pos;
        }
    }

    void find_next(std::string_view chars, bool skip_quotes)
    {
        while (m_pos < m_end) {
            if (skip_quotes && at(m_pos) == '"' && !skip_quoted()) return;
            if (chars.find(at(m_pos)) != std::string_view::npos) return;
            ++m_pos;
        }
    }

    // The text up to the closing tag of `tag`, as parts (when `parts` is given), and m_pos past
    // that tag; false for anything else inside, or no such closing tag.
    bool text_parts(std::string_view tag, bool skip_leading_space, std::vector<Part>* parts)
    {
        if (parts != nullptr) parts->clear();
        auto add = [&](std::size_t begin, std::size_t length, bool cdata) {
            if (parts != nullptr) parts->push_back(Part{begin, length, cdata});
        };
        if (skip_leading_space) skip_space();
        std::size_t p;
        std::size_t q;
        for (;;) {
            p = m_pos;
            find_char('<');
            if (m_pos >= m_end) return false;
            q = m_pos;
            ++m_pos;
            if (m_pos >= m_end) return false;
            if (at(m_pos) == '/') break;
            if (at(m_pos) != '!') return false;
            ++m_pos;
            if (m_pos + 1 >= m_end) return false;
            if (at(m_pos) == '-' && at(m_pos + 1) == '-') {
                add(p, q - p, false);
                m_pos += 2;
                find_str("-->", false);
                if (m_pos + 3 > m_end || !looking_at(m_pos, "-->")) return false;
                m_pos += 3;
            } else if (at(m_pos) == '[') {
                ++m_pos;
                if (m_pos + 8 >= m_end || !looking_at(m_pos, "CDATA[")) return false;
                if (q > p) add(p, q - p, false);
                m_pos += 6;
                p = m_pos;
                find_str("]]>", false);
                if (m_pos + 3 > m_end || !looking_at(m_pos, "]]>")) return false;
                add(p, m_pos - p, true);
                m_pos += 3;
            } else {
                return false;
            }
        }
        ++m_pos;
        if (m_pos + tag.size() >= m_end || !looking_at(m_pos, tag)) return false;
        m_pos += tag.size();
        skip_space();
        if (m_pos >= m_end || at(m_pos) != '>') return false;
        ++m_pos;
        if (q > p) add(p, q - p, false);
        return true;
    }

    // A part as libplist copies it: with strncpy, so that past a NUL inside only NULs follow.
    std::string_view part_bytes(const Part& part, std::string& scratch) const
    {
        const std::string_view bytes = m_text.substr(part.begin, part.length);
        const std::size_t nul = bytes.find('\0');
        if (nul == std::string_view::npos) return bytes;
        scratch.assign(bytes.substr(0, nul));
        scratch.append(bytes.size() - nul, '\0');
        return scratch;
    }

    // The parts joined, entities decoded outside CDATA when asked; appended to `out`.
    bool append_content(std::string& out, bool unescape)
    {
        std::string scratch;
        for (const Part& part : m_parts) {
            const std::string_view bytes = part_bytes(part, scratch);
            if (!part.cdata && unescape) {
                if (!append_unescaped(out, bytes)) return false;
            } else {
                out.append(bytes);
            }
        }
        return true;
    }

    std::string content()
    {
        std::string out;
        append_content(out, false);
        return out;
    }

    // The value of a scalar tag whose opening tag ended at m_pos, or nothing after an error.
    std::optional<std::uint32_t> scalar(std::string_view tag, bool empty)
    {
        if (tag == "integer") {
            std::int64_t value = 0;
            bool fits = true;
            if (!empty) {
                if (!text_parts(tag, true, &m_parts)) return std::nullopt;
                if (!m_parts.empty()) {
                    const std::string text = content();
                    const bool negative = !text.empty() && text[0] == '-';
                    const std::size_t digits_at = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
                    std::size_t taken = 0;
                    const std::uint64_t magnitude = c_strtoull(std::string_view(text).substr(digits_at), 0, taken);
                    if (negative) {
                        value = static_cast<std::int64_t>(0 - magnitude);
                        fits = magnitude <= (std::uint64_t{1} << 63);
                    } else {
                        value = static_cast<std::int64_t>(magnitude);
                        fits = magnitude <= static_cast<std::uint64_t>(INT64_MAX);
                    }
                }
            }
            return m_build.add_integer(value, fits);
        }
        if (tag == "real") {
            double value = 0;
            if (!empty) {
                if (!text_parts(tag, true, &m_parts)) return std::nullopt;
                if (!m_parts.empty()) value = ::strtod_l(content().c_str(), nullptr, c_locale());
            }
            return m_build.add_real(Kind::Real, value);
        }
        if (tag == "true" || tag == "false") {
            if (!empty && !text_parts(tag, true, nullptr)) return std::nullopt;
            return m_build.add_boolean(tag == "true");
        }
        if (tag == "string" || tag == "key") {
            const std::uint32_t node = m_build.start_text();
            if (!empty) {
                if (!text_parts(tag, false, &m_parts) || !append_content(m_build.pool(), true)) return std::nullopt;
            }
            m_build.finish_text(node);
            return node;
        }
        if (tag == "data") {
            const std::uint32_t node = m_build.start_data();
            if (!empty) {
                if (!text_parts(tag, true, &m_parts)) return std::nullopt;
                // libplist decodes as many bytes of the joined text as its first part holds.
                if (!m_parts.empty() && m_parts.front().length > 0) {
                    const std::string text = content();
                    append_base64(m_build.pool(), std::string_view(text).substr(0, m_parts.front().length));
                }
            }
            m_build.finish_data(node);
            return node;
        }
        if (tag == "date") {
            double value = 0;
            if (!empty) {
                if (!text_parts(tag, true, &m_parts)) return std::nullopt;
                if (!m_parts.empty()) {
                    const std::string text = content();
                    std::time_t when = 0;
                    if (text.size() >= 11 && text.size() < 32) {
                        const std::string first = text.substr(0, m_parts.front().length);
                        std::tm parts{};
                        ::strptime(first.c_str(), "%Y-%m-%dT%H:%M:%SZ", &parts);
                        when = ::timegm(&parts);
                    }
                    value = static_cast<double>(when - 978307200);
                }
            }
            return m_build.add_real(Kind::Date, value);
        }
        return std::nullopt;
    }

    // Adds a made value to the container it stands in; false when a dictionary has no key for it.
    bool place(std::uint32_t node)
    {
        Open& parent = m_open.back();
        if (parent.dict) {
            if (!m_pending_key) return false;
            m_children.push_back(*m_pending_key);
        }
        m_children.push_back(node);
        return true;
    }

    std::uint32_t close(const Open& open)
    {
        const std::span<const std::uint32_t> children(m_children.data() + open.children, m_children.size() - open.children);
        std::uint32_t node;
        if (open.dict) {
            std::vector<std::uint32_t> keys;
            std::vector<std::uint32_t> values;
            keys.reserve(children.size() / 2);
            values.reserve(children.size() / 2);
            for (std::size_t i = 0; i + 1 < children.size(); i += 2) {
                keys.push_back(children[i]);
                values.push_back(children[i + 1]);
            }
            node = m_build.add_dict(keys, values);
        } else {
            node = m_build.add_array(children);
        }
        m_children.resize(open.children);
        return node;
    }

    // The top value, once the text has been read as far as libplist reads it.
    std::expected<std::uint32_t, Fault> parse()
    {
        bool have_root = false;
        bool has_content = false;
        while (m_pos < m_end) {
            skip_space();
            if (m_pos >= m_end) break;
            if (at(m_pos) != '<') return std::unexpected(Fault::Malformed);
            ++m_pos;
            if (m_pos >= m_end) return std::unexpected(Fault::Malformed);
            if (at(m_pos) == '?') {
                find_str("?>", true);
                if (m_pos + 2 > m_end || !looking_at(m_pos, "?>")) return std::unexpected(Fault::Malformed);
                m_pos += 2;
                continue;
            }
            if (at(m_pos) == '!') {
                if (m_end - m_pos > 3 && looking_at(m_pos, "!--")) {
                    m_pos += 3;
                    find_str("-->", false);
                    if (m_pos + 3 > m_end || !looking_at(m_pos, "-->")) return std::unexpected(Fault::Malformed);
                    m_pos += 3;
                } else if (m_end - m_pos > 8 && looking_at(m_pos, "!DOCTYPE")) {
                    m_pos += 8;
                    bool embedded = false;
                    while (m_pos < m_end) {
                        find_next(" \t\r\n[>", true);
                        if (m_pos >= m_end) return std::unexpected(Fault::Malformed);
                        if (at(m_pos) == '[') {
                            embedded = true;
                            break;
                        }
                        if (at(m_pos) == '>') {
                            ++m_pos;
                            break;
                        }
                        skip_space();
                    }
                    if (embedded) {
                        find_str("]>", true);
                        if (m_pos + 2 > m_end || !looking_at(m_pos, "]>")) return std::unexpected(Fault::Malformed);
                        m_pos += 2;
                    }
                } else {
                    return std::unexpected(Fault::Malformed);
                }
                continue;
            }

            const std::size_t name_at = m_pos;
            find_next(" \r\n\t<>", false);
            if (m_pos >= m_end) return std::unexpected(Fault::Malformed);
            std::string_view tag = m_text.substr(name_at, m_pos - name_at);
            if (at(m_pos) != '>') find_next("<>", true);
            if (m_pos >= m_end || at(m_pos) != '>') return std::unexpected(Fault::Malformed);
            bool empty = false;
            if (at(m_pos - 1) == '/') {
                const std::size_t cut = m_pos - name_at - 1;
                if (cut < tag.size()) tag = tag.substr(0, cut);
                empty = true;
            }
            ++m_pos;
            // libplist compares tag names as C strings.
            if (const std::size_t nul = tag.find('\0'); nul != std::string_view::npos) tag = tag.substr(0, nul);

            if (tag == "plist") {
                has_content = false;
                if (m_path.empty() && have_root) break;
                if (empty) return std::unexpected(Fault::Malformed);
                if (m_path.size() >= path_limit) return std::unexpected(Fault::TooDeep);
                m_path.push_back(Path::Plist);
                continue;
            }
            if (tag == "/plist") {
                if (!has_content || m_path.empty() || m_path.back() != Path::Plist) return std::unexpected(Fault::Malformed);
                m_path.pop_back();
                continue;
            }
            has_content = true;

            if (tag == "dict" || tag == "array") {
                const bool dict = tag == "dict";
                if (!have_root) {
                    // The top container; an empty one still takes what follows, as libplist's does,
                    // until the text ends.
                    have_root = true;
                    m_open.push_back(Open{dict, m_children.size()});
                    if (empty)
                        m_top_is_open = true;
                    else
                        m_path.push_back(dict ? Path::Dict : Path::Array);
                } else if (empty) {
                    if (!place(dict ? m_build.add_dict({}, {}) : m_build.add_array({})))
                        return std::unexpected(Fault::Malformed);
                } else {
                    if (m_open.size() >= depth_limit || m_path.size() >= path_limit) return std::unexpected(Fault::TooDeep);
                    // Its slot among its container's children is filled when it closes.
                    if (!place(UINT32_MAX)) return std::unexpected(Fault::Malformed);
                    m_open.push_back(Open{dict, m_children.size()});
                    m_path.push_back(dict ? Path::Dict : Path::Array);
                }
                m_pending_key.reset();
                continue;
            }

            if (!tag.empty() && tag[0] == '/') {
                const std::string_view name = tag.substr(1);
                if (m_path.empty()) return std::unexpected(Fault::Malformed);
                const Path top = m_path.back();
                const std::string_view open_name = top == Path::Dict ? "dict" : top == Path::Array ? "array" : "plist";
                if (name != open_name) return std::unexpected(Fault::Malformed);
                m_path.pop_back();
                const std::uint32_t node = close(m_open.back());
                m_open.pop_back();
                m_pending_key.reset();
                if (m_open.empty()) return node;
                m_children.back() = node;
                continue;
            }

            const bool key_awaited = tag == "key" && !empty && !m_pending_key && !m_open.empty() && m_open.back().dict;
            auto node = scalar(tag, empty);
            if (!node) return std::unexpected(Fault::Malformed);
            if (key_awaited) {
                m_pending_key = *node;
                continue;
            }
            if (!have_root) return *node;
            if (!place(*node)) return std::unexpected(Fault::Malformed);
            m_pending_key.reset();
        }
        if (!m_path.empty()) return std::unexpected(Fault::Malformed);
        if (m_top_is_open) return close(m_open.front());
        return std::unexpected(Fault::Malformed);
    }

    std::string_view m_text;
    std::size_t m_end;
    std::size_t m_pos = 0;
    Builder m_build;
    std::vector<Part> m_parts;
    std::vector<Path> m_path;
    std::vector<Open> m_open;
    std::vector<std::uint32_t> m_children; // of the open containers, in order
    std::optional<std::uint32_t> m_pending_key;
    bool m_top_is_open = false;
    // <plist> tags may nest too, not without end.
    static constexpr std::size_t path_limit = 4 * depth_limit;
};

} // namespace

std::expected<Document, Fault> read_xml(std::string_view bytes)
{
    return XmlReader(bytes).read();
}

} // namespace quindal::plist
