#pragma once
// The check schedule: at start-up "UpdateAttempt" tells whether the last installer took effect;
// then one task runs update passes for the life of the process, each under a limit of 1800 s,
// resting 3600 s after a success (or until the policy wakes it, but never sooner than 600 s after
// the pass began) and backing off from 1800 s up to a day after failures (or until a retry).
#include <chrono>
#include <functional>
#include <stop_token>

#include "common/clock.hpp"
#include "update/app_update.hpp"
#include "update/app_update_pass.hpp"

namespace quindal::app_update {

inline constexpr std::chrono::seconds PASS_LIMIT{1800};
inline constexpr std::chrono::seconds REST{3600};
inline constexpr std::chrono::seconds WAKE_FLOOR{600};
inline constexpr std::chrono::seconds FIRST_BACKOFF{1800};
inline constexpr std::chrono::seconds LONGEST_BACKOFF{86400};

// The task's time and waits; the application uses real_schedule_clock(), tests their own.
using ScheduleClock = quindal::ScheduleClock;

// The monotonic clock. When the timer and the signal are both ready, either ends the wait, with
// equal chance. Safe from any thread.
ScheduleClock& real_schedule_clock();

// Runs one pass that must end by the deadline.
using PassRunner = std::function<PassOutcome(ScheduleClock::TimePoint deadline, std::stop_token stop)>;

// The check task's loop; it ends only when `stop` is requested.
void update_check_task(AppHandle& app, UpdateControl& control, ScheduleClock& clock, const PassRunner& run_pass,
                       std::stop_token stop);

// Start-up's reading of "UpdateAttempt": a version newer than the running one means the last
// installer did not take effect ("install_failed" is reported and the file stays); anything else
// deletes the file.
void check_update_attempt(AppHandle& app, UpdateStatus& status);

// Removes the update folders that earlier starts left (update_folders_parent): every folder
// list_private_folders finds there but the newest, which holds the last installer started and
// which that installer may still be running from. A folder in use by a running program (a
// download or a waiting installer) is never listed; links and other names are left alone.
// Failures only reach the diagnostic stream.
void remove_old_update_folders();

// Called once by the set-up callback on the main thread: keeps the handle for the policy's events,
// checks "UpdateAttempt" and, when the settings name an update address, starts the check task,
// which `control` owns from then on and which first removes old update folders. Without one no
// check ever runs. `app` must outlive `control`.
void start_update_checks(AppHandle& app, UpdateControl& control);

} // namespace quindal::app_update
