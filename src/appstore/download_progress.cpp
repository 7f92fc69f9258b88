/*
 * Turns the raw output of a download tool into percent, byte counts and a phase in a shared
 * progress record. read_download_progress pulls chunks from a pipe and feeds them to
 * ProgressOutputReader, which cuts them into lines and runs parse_download_progress on each
 * non-empty one inside the record's `with`. Alongside, the reader keeps the tail of the raw
 * output, which finish hands back once the last line is parsed. A figure that fails its checks is
 * not stored, so the record keeps the earlier one.
 */
#include "appstore/download_progress.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <unistd.h>

#include "common/text.hpp"
#include "common/apple_id.hpp"

namespace quindal::downloads {

namespace {

// Sizes at or past this are not believed.
constexpr double size_ceiling = 32'000'000'000.0;

// Drops terminal escape sequences and control characters.
std::string clean_line(std::string_view raw)
{
    std::string valid = to_valid_utf8(raw);
    std::string_view text(valid);
    std::string out;
    out.reserve(text.size());
    bool in_escape = false;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t start = at;
        char32_t c = next_utf8_scalar(text, at);
        if (in_escape) {
            // In ESC [ 2 K the sequence runs to a final byte between 0x40 and 0x7E, here K. '['
            // lies in that range too but only introduces the parameters; if it ended the skipping,
            // "2K" would leak into the text.
            if (c != U'[' && c >= 0x40 && c <= 0x7E) in_escape = false;
            continue;
        }
        if (c == 0x1B) {
            in_escape = true;
            continue;
        }
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
        out.append(text.substr(start, at - start));
    }
    return out;
}

bool is_number_char(char c)
{
    return (c >= '0' && c <= '9') || c == '.';
}

// A run of digits and at most one dot, with at least one digit.
std::optional<double> read_decimal(std::string_view digits)
{
    // A lone "." passes is_number_char but holds no digit, so it is refused here.
    if (digits.empty() || digits.find_first_of("0123456789") == std::string_view::npos) return std::nullopt;
    if (digits.find('.') != digits.rfind('.')) return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::string_view strip_closing(std::string_view text)
{
    while (!text.empty() && text.back() == ')') text.remove_suffix(1);
    return text;
}

std::uint64_t round_bytes(double value)
{
    double rounded = std::round(value); // halves away from zero
    // The negated comparison also sends NaN to 0.
    if (!(rounded > 0)) return 0;
    // As a double this literal is 2^64, and converting a value that large to a 64-bit integer is
    // undefined, so it is clamped before the cast.
    if (rounded >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rounded);
}

// Matching is exact and case-sensitive: "kB" and "KB" both mean 1000, "KiB" means 1024, and "mb"
// is unknown.
std::optional<double> unit_multiplier(std::string_view unit)
{
    struct Unit {
        std::string_view name;
        double multiplier;
    };
    static constexpr Unit units[] = {{"B", 1},           {"kB", 1e3},         {"KB", 1e3},
                                     {"MB", 1e6},        {"GB", 1e9},         {"KiB", 1024.0},
                                     {"MiB", 1048576.0}, {"GiB", 1073741824.0}};
    for (const auto& known : units)
        if (known.name == unit) return known.multiplier;
    return std::nullopt;
}

} // namespace

std::optional<TransferSize> parse_transfer_size(std::string_view text, bool unit_optional, double fallback)
{
    // "12.5 MB)" becomes "12.5 MB", which splits into 12.5 and "MB" and yields 12,500,000 bytes
    // with multiplier 1e6.
    text = trim_unicode_space(strip_closing(trim_unicode_space(text)));
    std::size_t digits = 0;
    while (digits < text.size() && is_number_char(text[digits])) ++digits;
    auto number = read_decimal(text.substr(0, digits));
    if (!number) return std::nullopt;
    std::string_view unit = strip_closing(trim_unicode_space(text.substr(digits)));
    std::optional<double> multiplier;
    if (unit.empty()) {
        if (unit_optional) multiplier = fallback;
    } else {
        multiplier = unit_multiplier(unit);
    }
    if (!multiplier) return std::nullopt;
    double value = *number * *multiplier;
    if (!std::isfinite(value) || value < 0 || value >= size_ceiling) return std::nullopt;
    return TransferSize{value, *multiplier};
}

namespace {

// The public tool's progress bar writes "kB", "MB" and "GB" for powers of 1024.
double as_binary(const TransferSize& size)
{
    // 19 "MB" arrives as 19,000,000 and leaves as 19,922,944. The exact comparison works because
    // the multipliers are the same literals as in the unit table; units such as "MiB" already
    // count in 1024 and pass through.
    if (size.multiplier == 1e3) return size.bytes / 1e3 * 1024.0;
    if (size.multiplier == 1e6) return size.bytes / 1e6 * 1048576.0;
    if (size.multiplier == 1e9) return size.bytes / 1e9 * 1073741824.0;
    return size.bytes;
}

} // namespace

void parse_download_progress(std::string_view line, records::DownloadProgress& progress, ProgressUnits units)
{
    // Cleaning comes before any search, since a colour code in the middle of a word or number
    // would hide it.
    std::string cleaned = clean_line(line);
    std::string_view text(cleaned);
    if (text.find("downloading") == std::string_view::npos) return;

    if (auto sign = text.find('%'); sign != std::string_view::npos) {
        // The number is found by walking back from the first percent sign. A value above 100 is
        // ignored.
        std::size_t start = sign;
        while (start > 0 && is_number_char(text[start - 1])) --start;
        auto percent = read_decimal(text.substr(start, sign - start));
        if (percent && std::isfinite(*percent) && *percent >= 0 && *percent <= 100) progress.percent = *percent;
    }

    if (auto open = text.find('('); open != std::string_view::npos) {
        // From "(9/19 MB, 3 MB/s)" these cuts leave "9/19 MB". With the speed still attached, the
        // text after the slash would have no known unit and the total would be lost.
        std::string_view group = text.substr(open + 1);
        group = group.substr(0, group.find('('));
        group = group.substr(0, group.find(','));
        if (auto slash = group.find('/'); slash != std::string_view::npos) {
            // The total is read first because the "9" in "9/19 MB" has no unit and borrows the
            // total's multiplier, giving 9,000,000.
            auto total = parse_transfer_size(group.substr(slash + 1), false, 1);
            if (total && total->bytes > 0) {
                auto done = parse_transfer_size(group.substr(0, slash), true, total->multiplier);
                if (units == ProgressUnits::Binary) {
                    total->bytes = as_binary(*total);
                    if (done) done->bytes = as_binary(*done);
                }
                progress.total_bytes = round_bytes(total->bytes);
                // Both figures are on the same scale by now. A count above the total is not
                // stored.
                if (done && done->bytes <= total->bytes) progress.bytes = round_bytes(done->bytes);
            }
        }
    }

    // Bytes stored from an earlier line can exceed the total just read.
    keep_total_at_least_bytes(progress);
    // Until a percent or a byte count is known, the phase stays as the caller set it.
    if (progress.percent || progress.bytes != 0)
        progress.phase = progress.percent && *progress.percent == 100.0 ? "processing" : "downloading";
}

void keep_total_at_least_bytes(records::DownloadProgress& progress)
{
    if (progress.total_bytes && *progress.total_bytes < progress.bytes) progress.total_bytes = progress.bytes;
}

void ProgressOutputReader::feed(std::string_view chunk)
{
    m_kept.append(chunk);
    // Trimming only past twice the limit keeps the copying linear in the output's length.
    if (m_kept.size() > 2 * progress_output_keep) m_kept.erase(0, m_kept.size() - progress_output_keep);
    for (char byte : chunk) {
        if (byte == '\n' || byte == '\r') {
            end_line();
        } else if (m_line.size() < progress_line_limit) {
            m_line.push_back(byte);
        }
    }
}

std::string ProgressOutputReader::finish()
{
    end_line();
    if (m_kept.size() > progress_output_keep) m_kept.erase(0, m_kept.size() - progress_output_keep);
    // The kept output is moved out, so this is the last call to make on a reader.
    return std::move(m_kept);
}

void ProgressOutputReader::end_line()
{
    // CR LF ends a line twice; the second time nothing is held, and the lock is not taken.
    if (m_line.empty()) return;
    m_progress->with([&](records::DownloadProgress& record) { parse_download_progress(m_line, record, m_units); });
    m_line.clear();
}

std::string read_download_progress(int fd, SharedProgress progress)
{
    ProgressOutputReader reader(std::move(progress));
    char chunk[8192];
    while (true) {
        ssize_t got = ::read(fd, chunk, sizeof chunk);
        // A signal can interrupt a read before any byte arrives. That is not the end of the pipe,
        // so the read is repeated.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        reader.feed(std::string_view(chunk, static_cast<std::size_t>(got)));
    }
    return reader.finish();
}

} // namespace quindal::downloads
