/*
 * Splits the installer's output into lines, sends progress events for the states those lines show
 * and keeps the start of the text for the caller. Chunks enter through feed, which may cut a line
 * anywhere; the rest waits in m_line for the next chunk. A finished line is classified and sent
 * only if its state differs from m_last. finish comes last, since it moves the kept bytes out.
 */
#include "install/install_output.hpp"

#include <algorithm>

#include "common/apple_id.hpp"
#include "common/text.hpp"
#include "records/installation.hpp"

namespace quindal::install {
// The range is tested after each digit, so value never exceeds 2559 and cannot overflow on a long
// text: "256" fails at its last digit, "+007" gives 7.
std::optional<std::uint8_t> parse_small_decimal(std::string_view text)
{
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

std::optional<InstallState> classify_install_line(std::string_view line)
{
    if (line.find("Copying '") != std::string_view::npos) return InstallState{"transfer", std::nullopt};
    if (line.size() >= 12 && line.starts_with("Installing '")) return InstallState{"install", std::nullopt};
    if (line.size() < 8) return std::nullopt;
    if (!line.starts_with("Install:")) return std::nullopt;
    if (line.find("Complete") != std::string_view::npos) return InstallState{"confirm", std::nullopt};
    auto open = line.find('(');
    if (open == std::string_view::npos || line.size() - open - 1 < 2 || !line.ends_with("%)"))
        return InstallState{"install", std::nullopt};
    // For "Install: X (45%)" the size is 16 and open is 11, so two characters from index 12 are
    // taken: "45". An empty "(%)" or "(101%)" still reports "install", without a percentage.
    auto percent = parse_small_decimal(line.substr(open + 1, line.size() - 2 - (open + 1)));
    if (!percent || *percent > 100) return InstallState{"install", std::nullopt};
    return InstallState{"install", percent};
}

void emit_install_progress(AppHandle& app, const std::string& bundle_id, std::string_view phase,
                           std::optional<std::uint8_t> percent)
{
    records::InstallProgress progress{bundle_id, std::string(phase), std::nullopt};
    if (percent) progress.percent = *percent;
    (void)app.emit("installation-progress", records::to_json(progress));
}

void InstallOutputReader::send(const InstallState& state)
{
    emit_install_progress(m_app, m_bundle_id, state.phase, state.percent);
    m_last = state;
}

void InstallOutputReader::end_line()
{
    // A line cut at install_line_limit can end inside a character, so it is made valid UTF-8
    // first. The empty line between "\r" and "\n" classifies as nothing and sends nothing.
    auto state = classify_install_line(trim_unicode_space(to_valid_utf8(m_line)));
    m_line.clear();
    if (state && state != m_last) send(*state);
}

void InstallOutputReader::feed(std::string_view chunk)
{
    if (m_kept.size() < install_output_keep)
        m_kept.append(chunk.substr(0, std::min(chunk.size(), install_output_keep - m_kept.size())));
    for (char c : chunk) {
        if (c == '\n' || c == '\r')
            end_line();
        else if (m_line.size() < install_line_limit)
            m_line.push_back(c);
    }
    // The tool prints "Copying '…' to device... " and finishes that line only when the upload is
    // done, so the upload is announced as soon as the unfinished line shows it.
    if (m_line.size() >= 9 && m_line.starts_with("Copying '")) {
        InstallState transfer{"transfer", std::nullopt};
        // When this line later ends, end_line finds the same state in m_last and stays silent.
        if (m_last != transfer) send(transfer);
    }
}

std::string InstallOutputReader::finish()
{
    auto state = classify_install_line(trim_unicode_space(to_valid_utf8(m_line)));
    m_line.clear();
    if (state) send(*state);
    return std::move(m_kept);
}

} // namespace quindal::install
