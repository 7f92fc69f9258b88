#pragma once
// Self-update: the process-wide update status, the managed state `UpdateControl`, the service's
// update policy and the file "UpdateAttempt".
//
// What the rest of the program uses:
// - the shell registers `UpdateControl` (AppStates), gives it the sign-in preparation
//   (set_preparation), calls start_update_checks from the set-up callback
//   (app_update_schedule.hpp) and install_update_on_exit from the exit event (app_update_apply.hpp);
// - the service client calls apply_update_policy with the headers of every answer and sends
//   update_report_status() in the header UPDATE_STATUS_HEADER of every JSON request;
// - the download and installation flows refuse with update_required_error() when it has a value.
//
// Thread-safety: everything here is safe from any thread. Single values are sequentially
// consistent atomics; the found version, the last downloaded version and the pending installer
// each have their own short lock, taken in the order pending before found, and only the snapshot
// holds two.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "update/app_update_version.hpp"
#include "common/app_handle.hpp"
#include "common/command_error.hpp"
#include "common/json.hpp"
#include "common/signal.hpp"
#include "platform/detached.hpp"
#include "platform/error.hpp"
#include "platform/http.hpp"
#include "records/update_state.hpp"
#include "update/update_config.hpp"

namespace quindal::app_update {

// The error code the download and installation flows refuse with while a newer version is required.
inline constexpr std::string_view UPDATE_REQUIRED = "update_required";
inline constexpr std::string_view UPDATE_REQUIRED_MESSAGE =
    "Нужна новая версия программы. Обновите её и повторите перенос.";
// The request header that carries update_report_status() to the service.
inline constexpr std::string_view UPDATE_STATUS_HEADER = "X-Tezmar-Update";
// The service's answer headers that carry its policy.
inline constexpr std::string_view MINIMUM_HEADER = "x-tezmar-minimum";
inline constexpr std::string_view LATEST_HEADER = "x-tezmar-latest";

// What the update server offered: the manifest's version text as it came, and what downloading
// and checking the installer needs.
struct Release {
    std::string version;
    std::string url;
    // The base64 of the whole minisign signature file.
    std::string signature;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
};

// Installers are downloaded into private folders <UPDATE_FOLDER_PREFIX>XXXXXX under the local
// application data folder (update_folders_parent), as the file INSTALLER_FILE_NAME, and started
// from there: not under /tmp, which may be mounted without the right to execute.
inline constexpr std::string_view UPDATE_FOLDER_PREFIX = "update-";
inline constexpr std::string_view INSTALLER_FILE_NAME = "tezmar-installer";
std::expected<std::filesystem::path, platform::PlatformError> update_folders_parent();

// A downloaded, verified installer that waits to be started. The folder goes with it unless an
// installer was started from it.
struct PendingInstall {
    Release release;
    platform::PrivateFolder folder;

    std::filesystem::path installer_path() const { return folder.path() / INSTALLER_FILE_NAME; }
};

// The status reported to the service.
enum class ReportStatus : std::uint8_t { On = 0, CheckFailed = 1, DownloadFailed = 2, InstallFailed = 3 };

// The process-wide update status: one per process (update_status()); tests make their own.
class UpdateStatus {
public:
    std::atomic<bool> required_flag{false};
    std::atomic<std::uint64_t> downloaded_bytes{0};
    // 0: not announced.
    std::atomic<std::uint64_t> total_bytes{0};
    std::atomic<bool> failed_flag{false};
    std::atomic<bool> no_release_flag{false};
    std::atomic<std::uint8_t> report_status{0};
    std::atomic<bool> ready_flag{false};
    // Wakes the check task while it rests after a successful pass.
    Notify check_wake;
    // Wakes the check task while it waits after a failed pass.
    Notify check_retry;

    std::optional<std::string> found_version() const;
    // Stores the found version and answers the one it replaced.
    std::optional<std::string> exchange_found_version(std::optional<std::string> version);

    std::optional<Version> latest_downloaded() const;
    void set_latest_downloaded(Version version);

    ReportStatus report() const { return static_cast<ReportStatus>(report_status.load()); }
    void set_report(ReportStatus status) { report_status.store(static_cast<std::uint8_t>(status)); }
    // Sets the status unless it is InstallFailed, which only start-up, a check that finds no
    // release and an installer start may change.
    void set_report_unless_install_failed(ReportStatus status);

    // The handle events go to; set once, at start-up. Answers false when one was set already.
    bool set_app_handle(AppHandle* app);
    AppHandle* app_handle() const { return m_app.load(); }
    // Sends an event through the handle when one is set; a failure to send is ignored.
    void emit(std::string_view event, std::optional<json::Json> payload) const;

private:
    mutable std::mutex m_found_lock;
    std::optional<std::string> m_found;
    mutable std::mutex m_latest_lock;
    std::optional<Version> m_latest;
    std::atomic<AppHandle*> m_app{nullptr};
};

// The process's one update status.
UpdateStatus& update_status();

// What applying an update needs of the sign-in preparation. The sign-in module provides it over
// its PrepareControl; without one, applying an update leaves the preparation alone.
class SignInPreparation {
public:
    virtual ~SignInPreparation() = default;
    // stop_login_prepare: sets the stop flag, wakes the worker, ends a running preparation process.
    virtual void stop() = 0;
    // Clears the preparation's stop flag (an atomic store).
    virtual void clear_stop_flag() = 0;
    // PrepareControl::is_ready.
    virtual bool is_ready() = 0;
    // start_login_prepare.
    virtual void start() = 0;
};

// The self-update's managed state.
class UpdateControl {
public:
    explicit UpdateControl(UpdateStatus& status = update_status(), UpdaterSettings settings = updater_settings());
    // Stops the check task and waits for it.
    ~UpdateControl();
    UpdateControl(const UpdateControl&) = delete;
    UpdateControl& operator=(const UpdateControl&) = delete;

    // The front end's flag that a transfer runs: while set, no installer is started.
    std::atomic<bool> busy{false};
    // Set while an installer is being started; passes stand aside meanwhile.
    std::atomic<bool> applying{false};
    // The update status's notifications, under the names the command rows use.
    Notify& check_retry;
    Notify& check_wake;

    UpdateState snapshot() const;

    std::optional<std::string> pending_version() const;
    std::optional<PendingInstall> take_pending();
    // Stores an installer, discarding any that was there.
    void store_pending(PendingInstall install);
    // Puts an installer back unless another one arrived meanwhile; answers whether it did.
    bool restore_pending(PendingInstall install);

    UpdateStatus& status() const { return m_status; }
    const UpdaterSettings& settings() const { return m_settings; }

    void set_preparation(std::shared_ptr<SignInPreparation> preparation);
    std::shared_ptr<SignInPreparation> preparation() const;

    // How the process ends once an installer has started; `_exit(0)` unless a test replaces it.
    void set_process_end(std::function<void()> end);
    void end_process() const;

    // Keeps the check task; it is stopped and joined with this state.
    void keep_task(std::jthread task);
    bool has_task() const;

private:
    UpdateStatus& m_status;
    UpdaterSettings m_settings;
    mutable std::mutex m_pending_lock;
    std::optional<PendingInstall> m_pending;
    mutable std::mutex m_hooks_lock;
    std::shared_ptr<SignInPreparation> m_preparation;
    std::function<void()> m_process_end;
    std::jthread m_task;
};

// Reads the service's policy headers of one answer, whatever its status.
void apply_update_policy(const platform::HttpHeaders& headers);
void apply_update_policy(UpdateStatus& status, const platform::HttpHeaders& headers);

// The refusal of the download and installation flows while the service requires a newer version.
std::optional<CommandError> update_required_error();
std::optional<CommandError> update_required_error(const UpdateStatus& status);

// The text of the header UPDATE_STATUS_HEADER: "install_failed", "ready", "download_failed",
// "check_failed" or "on".
std::string_view update_report_status();
std::string_view update_report_status(const UpdateStatus& status);

// "UpdateAttempt" in the application data folder.
std::expected<std::filesystem::path, platform::PlatformError> update_attempt_path(AppHandle& app);
// Writes the version whose installer is about to start; failures are ignored.
void record_update_attempt(AppHandle& app, std::string_view version);

} // namespace quindal::app_update
