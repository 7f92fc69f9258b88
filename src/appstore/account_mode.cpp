/*
 * Switches transfers between the service account and a personal one, and winds a personal session
 * up again. An open session is recorded by a marker file inside "PersonalDownloads", so it can
 * still be found after the program was closed; the marker's text holds the logout choice.
 * set_account_mode writes the marker on entry and calls remove_personal_downloads on leaving, and
 * save_logout_preference rewrites it in between. Mode change, clean-up and logout first obtain an
 * exclusive guard and hold it until they return.
 */
#include "appstore/account_mode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "appstore/apple_account.hpp"
#include "appstore/ipatool.hpp"
#include "catalog/resolved.hpp"
#include "common/busy.hpp"
#include "install/saved_packages.hpp"
#include "platform/files.hpp"
#include "signin/login_prepare.hpp"

namespace quindal::downloads {
namespace {

CommandError no_app_folder()
{
    return CommandError::make("folder", "Не удалось определить папку приложения.");
}

// lstat looks at the entry itself, so a link whose target is gone still counts as present. Any
// error, such as a missing parent folder, counts as absent.
bool exists_no_follow(const std::filesystem::path& path)
{
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Writes the whole text to a new or truncated file and flushes it to disk.
bool write_synced(const std::filesystem::path& path, std::string_view text)
{
    // O_NOFOLLOW makes the open fail when the last part of the path is a link. The 0600 mode
    // applies only when the file is created; an existing file keeps its own.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = true;
    // write may take only part of the text, so the loop goes on from the bytes already accepted.
    // An interrupted call is repeated; any other error, or a result of 0, ends the loop as a
    // failure.
    for (std::size_t at = 0; ok && at < text.size();) {
        ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) at += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    // close stands first in the condition so that the descriptor is released even after a failed
    // write.
    return ::close(fd) == 0 && ok;
}

// The range from tab to carriage return also covers line feed, vertical tab and form feed. Bytes
// of multi-byte characters never match.
bool is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

} // namespace

std::expected<std::filesystem::path, CommandError> personal_downloads_dir(AppHandle& app)
{
    auto data = app.app_data_folder();
    if (!data) return std::unexpected(no_app_folder());
    return *data / "PersonalDownloads";
}

std::expected<std::filesystem::path, CommandError> personal_session_marker(AppHandle& app)
{
    auto folder = personal_downloads_dir(app);
    if (!folder) return std::unexpected(folder.error());
    // Lying inside the folder, the marker goes when remove_personal_downloads deletes it.
    return *folder / "personal-session.pending";
}

bool eq_trimmed_ignore_case(std::string_view a, std::string_view b)
{
    a = trim(a);
    b = trim(b);
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
        if (x != y) return false;
    }
    return true;
}

// Signs out first and deletes afterwards. A failure during the sign-out returns with the folder,
// the marker and personal_mode untouched, so a repeated call still finds the session open. It
// takes no guard itself; the callers here hold one.
std::expected<void, CommandError> remove_personal_downloads(AppHandle& app, DownloadControl& control)
{
    // With the mode off in memory the marker decides: without one there is nothing to end and the
    // call succeeds, with one a session from an earlier start is cleaned up.
    if (!control.personal_mode.load()) {
        auto marker = personal_session_marker(app);
        if (!marker) return std::unexpected(marker.error());
        if (!exists_no_follow(*marker)) return {};
    }
    control.cancel_requested = true;
    auto marker = personal_session_marker(app);
    if (!marker) return std::unexpected(marker.error());
    auto choice = platform::read_file(*marker);
    // A marker that can't be read counts as no wish to stay signed in, so the sign-out is carried
    // out.
    if (!choice || *choice != keep_login_choice) {
        static const std::vector<std::string> info = {"auth", "info"};
        static const std::vector<std::string> revoke = {"auth", "revoke"};
        auto signed_in = ipatool::run_ipatool(info);
        if (!signed_in) return std::unexpected(signed_in.error());
        if (signed_in->success) {
            // Forgotten before the revoke, so the resolved catalog is dropped even when the
            // sign-out then fails.
            catalog::forget_resolved_catalog();
            auto out = ipatool::run_ipatool(revoke);
            if (!out) return std::unexpected(out.error());
            // Checked before the plain failure so that its more specific error is the one
            // returned.
            if (auto unsuitable = ipatool::unsuitable_refusal(*out, login_prepare::sign_in_refused))
                return std::unexpected(*unsuitable);
            if (!out->success)
                return std::unexpected(
                    CommandError::make("cleanup", "Не удалось выйти из личного аккаунта. Повторите очистку."));
        } else if (!account::is_signed_out_output(signed_in->output)) {
            // The tool failed without the known signed-out answer, so it is unclear whether
            // somebody is still signed in; the clean-up stops here and keeps the marker.
            if (auto unsuitable = ipatool::unsuitable_refusal(*signed_in, login_prepare::sign_in_refused))
                return std::unexpected(*unsuitable);
            return std::unexpected(CommandError::make(
                "cleanup", "Не удалось проверить выход из личного аккаунта. Разрешите доступ к связке ключей и "
                           "повторите очистку."));
        }
    }
    auto folder = personal_downloads_dir(app);
    if (!folder) return std::unexpected(folder.error());
    // remove_all takes a link inside as the link itself and never walks out through it.
    std::error_code removed;
    // A folder that doesn't exist is no error for remove_all, so a session without one still ends
    // normally.
    std::filesystem::remove_all(*folder, removed);
    if (removed)
        return std::unexpected(CommandError::make("cleanup", "Не удалось удалить временные приложения. Повторите очистку."));
    auto again = personal_session_marker(app);
    if (!again) return std::unexpected(again.error());
    if (exists_no_follow(*again)) {
        std::error_code gone;
        if (!std::filesystem::remove(*again, gone) || gone)
            return std::unexpected(CommandError::make("cleanup", "Не удалось завершить очистку личного аккаунта."));
    }
    // The state in memory is cleared last, once the files are gone.
    control.transfer_folder.set(std::nullopt);
    control.personal_mode = false;
    return {};
}

std::expected<void, CommandError> set_account_mode(AppHandle& app, DownloadControl& control, const std::string& mode,
                                                   bool keep_login)
{
    if (mode != "service" && mode != "personal")
        return std::unexpected(CommandError::make("mode", "Неизвестный тип аккаунта."));
    // The guard lives until the function returns and so covers both branches, including the
    // removal.
    auto guard = ensure_idle(control);
    if (!guard) return std::unexpected(guard.error());
    const bool personal = mode == "personal";
    if (!personal) {
        // Choosing "service" with no session open succeeds without starting the tool, as the
        // removal returns early.
        if (auto cleaned = remove_personal_downloads(app, control); !cleaned) return cleaned;
    } else {
        auto marker = personal_session_marker(app);
        if (!marker) return std::unexpected(marker.error());
        std::error_code made;
        std::filesystem::create_directories(marker->parent_path(), made);
        // The marker is on disk before personal_mode is set, so a program that ends in between
        // leaves a trace for the next clean-up. Any text other than keep_login_choice means
        // signing out at the end.
        if (made || !write_synced(*marker, keep_login ? keep_login_choice : "personal"))
            return std::unexpected(CommandError::make("folder", "Не удалось подготовить личный сеанс."));
    }
    // exchange returns the former mode, so the folder is forgotten only on a real switch; choosing
    // "personal" twice keeps it. On the way to "service" the removal has already cleared both.
    if (control.personal_mode.exchange(personal) != personal) control.transfer_folder.set(std::nullopt);
    return {};
}

std::expected<void, CommandError> cleanup_personal_downloads(AppHandle& app, DownloadControl& control)
{
    auto guard = ensure_idle(control);
    if (!guard) return std::unexpected(guard.error());
    return remove_personal_downloads(app, control);
}

std::expected<void, CommandError> apple_logout(AppHandle& app, DownloadControl& control, bool delete_packages)
{
    // Declared outside the block so that the claim outlasts state_lock and holds through the tool
    // runs.
    std::optional<ExclusiveGuard> guard;
    {
        std::lock_guard lock(control.state_lock);
        // The checks and the claim happen under one hold of state_lock, the same lock under which
        // save_logout_preference tests these flags.
        if (control.operation_running->load() || control.installation_running.load() || control.transfer_active.load())
            return std::unexpected(CommandError::make("busy", "Дождитесь завершения переноса."));
        if (!control.claim_operation())
            return std::unexpected(CommandError::make("busy", "Сначала остановите скачивание."));
        guard.emplace(control.operation_running);
    }
    // The packages go before the revoke, because the e-mail that selects them can only be read
    // while the account is signed in. A failed removal returns early and leaves the sign-in in
    // place.
    if (delete_packages) {
        auto account = account::read_apple_account();
        if (!account) return std::unexpected(account.error());
        if (!account->available || !account->email)
            return std::unexpected(CommandError::make("account", "Вход уже не действует. Файлы не удалены."));
        auto data = app.app_data_folder();
        if (!data) return std::unexpected(CommandError::make("folder", "Не удалось найти пакеты."));
        // The command already runs on a worker of its own, so the removal blocks nobody.
        auto removed = install::remove_account_packages(*data / "Downloads", *account->email);
        if (!removed) return std::unexpected(removed.error());
    }
    catalog::forget_resolved_catalog();
    static const std::vector<std::string> revoke = {"auth", "revoke"};
    auto out = ipatool::run_ipatool(revoke);
    if (!out) return std::unexpected(out.error());
    if (auto unsuitable = ipatool::unsuitable_refusal(*out, login_prepare::sign_in_refused))
        return std::unexpected(*unsuitable);
    if (!out->success)
        return std::unexpected(CommandError::make("logout", "Не удалось удалить сохранённый вход. Попробуйте ещё раз."));
    return {};
}

std::expected<void, CommandError> save_logout_preference(AppHandle& app, DownloadControl& control, bool keep_login,
                                                         bool signing_in)
{
    std::lock_guard lock(control.state_lock);
    // signing_in excuses only operation_running, which the sign-in itself has set; a running
    // installation or transfer still refuses the change.
    if (control.installation_running.load() || control.transfer_active.load() ||
        (control.operation_running->load() && !signing_in))
        return std::unexpected(
            CommandError::make("busy", "Выбор выхода можно изменить после завершения операции."));
    auto marker = personal_session_marker(app);
    if (!marker) return std::unexpected(marker.error());
    // Without an open session there is nothing to change: the call succeeds and creates no marker.
    if (!exists_no_follow(*marker)) return {};
    auto temporary = *marker;
    // Gives "personal-session.preference.tmp" in the same folder. The rename then replaces the
    // marker in one step, so a reader finds the old choice or the new one, never half a text.
    temporary.replace_extension("preference.tmp");
    std::error_code renamed;
    if (write_synced(temporary, keep_login ? keep_login_choice : "personal"))
        std::filesystem::rename(temporary, *marker, renamed);
    else
        renamed = std::make_error_code(std::errc::io_error);
    // A failed write and a failed rename both end here. The old marker still holds the former
    // choice, and only the temporary file is removed.
    if (renamed) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return std::unexpected(
            CommandError::make("preference", "Не удалось сохранить выбор выхода. Попробуйте ещё раз."));
    }
    return {};
}

std::expected<void, CommandError> set_logout_preference(AppHandle& app, auth::AuthControl& auth,
                                                        DownloadControl& control, bool keep_login)
{
    auto& shared = *auth.shared();
    // Held across the save so that the phase can't change between reading it and acting on it.
    // Code that needs both locks must keep this order, or two threads could block each other.
    std::lock_guard lock(shared.lock);
    return save_logout_preference(app, control, keep_login, auth::is_active_phase(shared.record.phase));
}

} // namespace quindal::downloads
