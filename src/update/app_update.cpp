#include "update/app_update.hpp"

#include <system_error>

#include "platform/detached.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace quindal::app_update {
namespace {

// A header's first value as a version: absent when the header is missing, an empty optional
// inside when it is there but unreadable.
std::optional<std::optional<Version>> header_version(const platform::HttpHeaders& headers, std::string_view name)
{
    auto value = platform::find_header(headers, name);
    if (!value) return std::nullopt;
    for (unsigned char c : *value)
        if (!((c >= 32 && c <= 126) || c == '\t')) return std::optional<Version>{};
    std::string_view text = *value;
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return Version::parse(text);
}

} // namespace

// ---- the update status -------------------------------------------------------------------------

std::optional<std::string> UpdateStatus::found_version() const
{
    std::lock_guard lock(m_found_lock);
    return m_found;
}

std::optional<std::string> UpdateStatus::exchange_found_version(std::optional<std::string> version)
{
    std::lock_guard lock(m_found_lock);
    std::swap(m_found, version);
    return version;
}

std::optional<Version> UpdateStatus::latest_downloaded() const
{
    std::lock_guard lock(m_latest_lock);
    return m_latest;
}

void UpdateStatus::set_latest_downloaded(Version version)
{
    std::lock_guard lock(m_latest_lock);
    m_latest = std::move(version);
}

void UpdateStatus::set_report_unless_install_failed(ReportStatus status)
{
    auto wanted = static_cast<std::uint8_t>(status);
    auto current = report_status.load();
    while (current != static_cast<std::uint8_t>(ReportStatus::InstallFailed) &&
           !report_status.compare_exchange_weak(current, wanted)) {
    }
}

bool UpdateStatus::set_app_handle(AppHandle* app)
{
    AppHandle* expected = nullptr;
    return m_app.compare_exchange_strong(expected, app);
}

void UpdateStatus::emit(std::string_view event, std::optional<json::Json> payload) const
{
    if (AppHandle* app = m_app.load()) app->emit(event, std::move(payload));
}

UpdateStatus& update_status()
{
    static UpdateStatus status;
    return status;
}

// ---- the managed state -------------------------------------------------------------------------

UpdateControl::UpdateControl(UpdateStatus& status, UpdaterSettings settings)
    : check_retry(status.check_retry), check_wake(status.check_wake), m_status(status), m_settings(std::move(settings))
{
}

UpdateControl::~UpdateControl()
{
    // The task reads this state; stop it before anything here goes away.
    if (m_task.joinable()) {
        m_task.request_stop();
        m_task.join();
    }
}

UpdateState UpdateControl::snapshot() const
{
    std::uint64_t total = m_status.total_bytes.load();
    std::lock_guard pending_lock(m_pending_lock);
    std::optional<std::string> version;
    if (m_pending) version = m_pending->release.version;
    UpdateState state;
    state.version = std::move(version);
    // Without an update address nothing is looked for: the page then tells how to update by hand.
    state.enabled = !m_settings.endpoint.empty();
    state.required = m_status.required_flag.load();
    state.found = m_status.found_version();
    state.downloaded = m_status.downloaded_bytes.load();
    if (total != 0) state.total = total;
    state.failed = m_status.failed_flag.load();
    state.no_release = m_status.no_release_flag.load();
    return state;
}

std::optional<std::string> UpdateControl::pending_version() const
{
    std::lock_guard lock(m_pending_lock);
    if (!m_pending) return std::nullopt;
    return m_pending->release.version;
}

std::optional<PendingInstall> UpdateControl::take_pending()
{
    std::lock_guard lock(m_pending_lock);
    std::optional<PendingInstall> taken;
    taken.swap(m_pending);
    return taken;
}

void UpdateControl::store_pending(PendingInstall install)
{
    std::optional<PendingInstall> replaced(std::move(install));
    std::lock_guard lock(m_pending_lock);
    // The replaced installer's folder is removed after the lock is released: that can take a while.
    m_pending.swap(replaced);
}

bool UpdateControl::restore_pending(PendingInstall install)
{
    std::lock_guard lock(m_pending_lock);
    if (m_pending) return false;
    m_pending = std::move(install);
    return true;
}

void UpdateControl::set_preparation(std::shared_ptr<SignInPreparation> preparation)
{
    std::lock_guard lock(m_hooks_lock);
    m_preparation = std::move(preparation);
}

std::shared_ptr<SignInPreparation> UpdateControl::preparation() const
{
    std::lock_guard lock(m_hooks_lock);
    return m_preparation;
}

void UpdateControl::set_process_end(std::function<void()> end)
{
    std::lock_guard lock(m_hooks_lock);
    m_process_end = std::move(end);
}

void UpdateControl::end_process() const
{
    std::function<void()> end;
    {
        std::lock_guard lock(m_hooks_lock);
        end = m_process_end;
    }
    if (!end) platform::end_process_now();
    end();
}

void UpdateControl::keep_task(std::jthread task)
{
    m_task = std::move(task);
}

bool UpdateControl::has_task() const
{
    return m_task.joinable();
}

// ---- policy ------------------------------------------------------------------------------------

void apply_update_policy(const platform::HttpHeaders& headers)
{
    apply_update_policy(update_status(), headers);
}

void apply_update_policy(UpdateStatus& status, const platform::HttpHeaders& headers)
{
    const Version& package = package_version();
    auto minimum = header_version(headers, MINIMUM_HEADER);
    auto latest = header_version(headers, LATEST_HEADER);
    if (!minimum && !latest) return;

    bool required = minimum && *minimum && package < **minimum;
    // The exchange itself tells a real change, so two answers at once send one event.
    if (status.required_flag.exchange(required) != required) {
        if (required) status.check_wake.notify();
        status.emit("app-update-policy", json::Json(required));
    }

    if (latest && *latest && **latest > package) {
        auto downloaded = status.latest_downloaded();
        if (!downloaded || *downloaded < **latest) status.check_wake.notify();
    }
}

std::optional<CommandError> update_required_error()
{
    return update_required_error(update_status());
}

std::optional<CommandError> update_required_error(const UpdateStatus& status)
{
    if (!status.required_flag.load()) return std::nullopt;
    return CommandError::make(std::string(UPDATE_REQUIRED), std::string(UPDATE_REQUIRED_MESSAGE));
}

std::string_view update_report_status()
{
    return update_report_status(update_status());
}

std::string_view update_report_status(const UpdateStatus& status)
{
    auto report = status.report();
    if (report == ReportStatus::InstallFailed) return "install_failed";
    if (status.ready_flag.load()) return "ready";
    if (report == ReportStatus::DownloadFailed) return "download_failed";
    if (report == ReportStatus::CheckFailed) return "check_failed";
    return "on";
}

std::expected<std::filesystem::path, platform::PlatformError> update_folders_parent()
{
    return platform::app_local_data_folder();
}

// ---- "UpdateAttempt" ---------------------------------------------------------------------------

std::expected<std::filesystem::path, platform::PlatformError> update_attempt_path(AppHandle& app)
{
    auto folder = app.app_data_folder();
    if (!folder) return std::unexpected(folder.error());
    return *folder / "UpdateAttempt";
}

void record_update_attempt(AppHandle& app, std::string_view version)
{
    auto path = update_attempt_path(app);
    if (!path) return;
    std::error_code ignored;
    std::filesystem::create_directories(path->parent_path(), ignored);
    (void)platform::replace_file_atomically(*path, version);
}

} // namespace quindal::app_update
