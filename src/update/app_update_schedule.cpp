/*
 * Decides when update passes run and clears up after earlier installs. Start-up reads the attempt
 * file, then a separate thread removes old installer folders and enters the loop. The outcome of
 * each pass selects the signal the loop waits on and for how long, both signals being in the
 * UpdateStatus that control shares. The loop ends once a pass or a wait reports a stop.
 */
#include "update/app_update_schedule.hpp"

#include <algorithm>
#include <iostream>
#include <system_error>

#include "platform/detached.hpp"
#include "platform/files.hpp"

namespace quindal::app_update {
namespace {

std::string_view trim(std::string_view text)
{
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return text;
}

} // namespace

ScheduleClock& real_schedule_clock()
{
    // The qualified name is needed: unqualified, the call would find this very function and
    // recurse without end.
    return quindal::real_schedule_clock();
}

void update_check_task(AppHandle& app, UpdateControl& control, ScheduleClock& clock, const PassRunner& run_pass,
                       std::stop_token stop)
{
    UpdateStatus& status = control.status();
    std::chrono::seconds interval = FIRST_BACKOFF;
    while (!stop.stop_requested()) {
        const auto pass_start = clock.now();
        PassOutcome outcome = run_pass(pass_start + PASS_LIMIT, stop);
        // Tested before the outcome is used, so a pass cut short by a stop is not logged as a
        // failure.
        if (outcome.end == PassEnd::Stopped || stop.stop_requested()) return;

        if (outcome.end == PassEnd::Success) {
            interval = FIRST_BACKOFF;
            auto end = clock.wait(status.check_wake, clock.now() + REST, stop);
            if (end == ScheduleClock::WaitEnd::Stopped) return;
            // An early wake is delayed, not dropped: with a pass begun at 0 s and a signal at 100
            // s, the next pass starts at 600 s.
            if (end == ScheduleClock::WaitEnd::Signal && clock.now() < pass_start + WAKE_FLOOR &&
                !clock.sleep_until(pass_start + WAKE_FLOOR, stop))
                return;
            continue;
        }

        std::string text = outcome.failure;
        if (outcome.end == PassEnd::TimedOut) {
            text = "timed out";
            auto pending = control.pending_version();
            auto found = status.found_version();
            // A timed-out pass sends no failure events itself, so the page is told here, but only
            // if a release was found and its installer is not already the pending one.
            if (found && pending != found) {
                status.set_report_unless_install_failed(ReportStatus::DownloadFailed);
                status.failed_flag.store(true);
                app.emit("app-update-failed", json::Json(*found));
            }
        }
        std::cerr << "Update check failed: " << text << "\n";
        auto end = clock.wait(status.check_retry, clock.now() + interval, stop);
        if (end == ScheduleClock::WaitEnd::Stopped) return;
        // Only a wait that ran its full length doubles the interval: 1800, 3600, 7200 s and so on,
        // with 57600 s followed by 86400 s, not 115200 s. A retry signal leaves it unchanged.
        if (end == ScheduleClock::WaitEnd::Timer) interval = std::min(interval * 2, LONGEST_BACKOFF);
    }
}

void check_update_attempt(AppHandle& app, UpdateStatus& status)
{
    auto path = update_attempt_path(app);
    if (!path) return;
    auto text = platform::read_file(*path);
    if (!text) return;
    // The parser accepts no spaces, so a line end after the version must go first. Text that does
    // not parse leads to the file's removal below.
    auto version = Version::parse(trim(*text));
    if (version && *version > package_version()) {
        status.set_report(ReportStatus::InstallFailed);
        return;
    }
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
}

void remove_old_update_folders()
{
    auto parent = update_folders_parent();
    if (!parent) return;
    auto folders = platform::list_private_folders(*parent, UPDATE_FOLDER_PREFIX);
    if (!folders) {
        std::cerr << "Update folders not cleaned up: " << folders.error().text() << "\n";
        return;
    }
    // With no folders this is the end iterator and the loop does nothing; among equal times the
    // first listed is kept.
    auto newest = std::max_element(folders->begin(), folders->end(),
                                   [](const auto& a, const auto& b) { return a.modified < b.modified; });
    for (auto folder = folders->begin(); folder != folders->end(); ++folder) {
        if (folder == newest) continue;
        if (auto removed = platform::remove_private_folder(*parent, UPDATE_FOLDER_PREFIX, folder->name); !removed)
            std::cerr << "Update folder not removed: " << removed.error().text() << "\n";
    }
}

void start_update_checks(AppHandle& app, UpdateControl& control)
{
    UpdateStatus& status = control.status();
    status.set_app_handle(&app);
    check_update_attempt(app, status);
    // A build with no update address has nobody to ask: no task, and nothing is ever sent.
    if (control.settings().endpoint.empty()) return;
    control.keep_task(std::jthread([&app, &control](std::stop_token stop) {
        // Off the main thread: removing a few large files can take a while. Before the first pass,
        // so no folder of this start exists yet.
        remove_old_update_folders();
        PassRunner run_pass = [&](ScheduleClock::TimePoint deadline, std::stop_token pass_stop) {
            return run_update_check(app, control, deadline, pass_stop);
        };
        update_check_task(app, control, real_schedule_clock(), run_pass, stop);
    }));
}

} // namespace quindal::app_update
