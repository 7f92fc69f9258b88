#pragma once
// Reading the installer's two output streams: the first 64 KiB of each kept for the failure
// analysis, and its progress lines turned into "installation-progress" events whenever the
// recognised state changes. One reader per stream; a reader is used by one thread at a time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/app_handle.hpp"

namespace quindal::install {

inline constexpr std::size_t install_output_keep = 65536;
inline constexpr std::size_t install_line_limit = 4096;

struct InstallState {
    std::string phase; // "verify", "transfer", "install" or "confirm"
    std::optional<std::uint8_t> percent;

    bool operator==(const InstallState&) const = default;
};

// An optional "+" then one or more ASCII digits, at most 255; anything else is nothing.
std::optional<std::uint8_t> parse_small_decimal(std::string_view text);

// The progress state a trimmed line of the installer reports, or nothing.
std::optional<InstallState> classify_install_line(std::string_view line);

// Sends "installation-progress"; a failed emission is ignored. Safe from any thread.
void emit_install_progress(AppHandle& app, const std::string& bundle_id, std::string_view phase,
                           std::optional<std::uint8_t> percent);

class InstallOutputReader {
public:
    InstallOutputReader(AppHandle& app, std::string bundle_id) : m_app(app), m_bundle_id(std::move(bundle_id)) {}

    // One read's bytes, as they arrived.
    void feed(std::string_view chunk);
    // The end of the stream: the unfinished line is judged and sent even when it repeats the last
    // state. Answers the kept bytes.
    std::string finish();

private:
    void end_line();
    void send(const InstallState& state);

    AppHandle& m_app;
    std::string m_bundle_id;
    std::string m_kept;
    std::string m_line;
    std::optional<InstallState> m_last;
};

} // namespace quindal::install
