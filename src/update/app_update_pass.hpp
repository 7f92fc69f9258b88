#pragma once
// One update pass: ask the update server whether a newer release is offered, download its
// installer with progress, check its signature and keep it in UpdateControl, telling the page
// through the "app-update-*" events. Only the check task runs passes, one at a time.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "update/app_update.hpp"

namespace quindal::app_update {

// The updater as the pass uses it: built from the settings, it fetches the manifest and downloads
// and checks installers. Its failures are English texts for the diagnostic stream.
struct UpdaterError {
    enum class Cause { Failed, TimedOut, Stopped };
    std::string text;
    Cause cause = Cause::Failed;
};

class Updater {
public:
    static std::expected<Updater, std::string> create(const UpdaterSettings& settings);

    // The manifest's offer: a release newer than the running version, or none (status 204 or a
    // version that is not newer). Answers outside 200..299 and unreadable manifests fail.
    std::expected<std::optional<Release>, UpdaterError> check(std::chrono::steady_clock::time_point deadline,
                                                            std::stop_token stop) const;

    // The installer, written as it arrives into a new private folder (update_folders_parent) and
    // its signature checked from the written file; nothing of it is held in memory. `on_chunk`
    // sees every chunk's length and the announced size once the chunk is written. On failure the
    // folder is removed.
    using Progress = std::function<void(std::uint64_t length, std::optional<std::uint64_t> announced)>;
    std::expected<PendingInstall, UpdaterError> download(const Release& release, const Progress& on_chunk,
                                                         std::chrono::steady_clock::time_point deadline,
                                                         std::stop_token stop) const;

    // The signature check of an installer's bytes (a mapped file), run after the download and
    // again before an installer starts.
    std::expected<void, std::string> verify(const Release& release, std::string_view installer) const;

    const std::string& endpoint() const { return m_endpoint; }

private:
    UpdaterSettings m_settings;
    std::string m_endpoint;
};

// The endpoint with its placeholders filled in, plain and percent-encoded.
std::string fill_endpoint(std::string_view endpoint);

// Reads a manifest answer's body: the release when its version is newer than `running`, none
// when it is not (then no platform entry is needed); fails on anything the updater cannot use.
std::expected<std::optional<Release>, std::string> read_manifest(std::string_view body, const Version& running);

// "YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)" with valid fields.
bool is_rfc3339(std::string_view text);

enum class PassEnd {
    Success,
    Failure,
    // The pass's time limit ran out; it stopped where it was, without its own failure events.
    TimedOut,
    // The check task is stopping.
    Stopped,
};

struct PassOutcome {
    PassEnd end = PassEnd::Success;
    std::string failure; // with Failure and TimedOut
};

// One pass, ending by `deadline` at the latest.
PassOutcome run_update_check(AppHandle& app, UpdateControl& control, std::chrono::steady_clock::time_point deadline,
                             std::stop_token stop = {});

} // namespace quindal::app_update
