/*
 * Opens and closes the single download session a DownloadControl can hold, and shows its folder.
 * prepare_downloads settles the account, waits for the sign-in files, and only then takes
 * state_lock to make a fresh folder and store it with the context and the active flag.
 * end_transfer undoes that under the same lock and refuses while a download or an installation
 * runs. Until it succeeds, a further prepare_downloads answers "busy".
 */
#include "appstore/transfer.hpp"

#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "appstore/apple_account.hpp"
#include "appstore/download_engine.hpp"
#include "common/apple_id.hpp"
#include "common/text.hpp"
#include "common/uuid.hpp"
#include "devices/accounts.hpp"
#include "platform/detached.hpp"

namespace quindal::downloads {
namespace {

CommandError transfer_busy()
{
    return CommandError::make("busy", "Перенос уже выполняется.");
}

bool transfer_blocked(const DownloadControl& control)
{
    return control.operation_running->load() || control.installation_running.load() ||
           control.transfer_active.load();
}

// Waits while the sign-in files keep arriving; gives up after the set number of steps without
// growth, or at once on a stop or a missing tool.
std::expected<void, CommandError> wait_for_signin_files(DownloadControl& control,
                                                        login_prepare::PrepareShared& prepare)
{
    const PrepareWait wait = prepare_wait();
    control.cancel_requested = false;
    auto status = prepare.copy_status();
    std::uint64_t done = status.done;
    unsigned still = 0;
    for (;;) {
        // With the default 180 passes of 1000 ms the wait gives up after about 180 seconds without
        // growth; growth on pass 100 sets the count back to 0 and allows 180 more. Readiness is
        // tested once more here, so files completed during the last sleep still count.
        if (still >= wait.passes) {
            if (prepare.is_ready()) return {};
            break;
        }
        if (prepare.is_ready()) return {};
        if (control.cancel_requested.load()) break;
        if (login_prepare::tool_failure(status, "")) break;
        std::this_thread::sleep_for(wait.step);
        status = prepare.copy_status();
        if (status.done > done) {
            done = status.done;
            still = 0;
        } else {
            ++still;
        }
    }
    if (control.cancel_requested.load()) return std::unexpected(CommandError::make("cancelled", "Очередь остановлена."));
    // The status is copied afresh and sign_in_refused goes along this time, so the caller gets the
    // specific reason if there is one and the general message below otherwise.
    if (auto failure = login_prepare::tool_failure(prepare.copy_status(), login_prepare::sign_in_refused))
        return std::unexpected(*failure);
    return std::unexpected(CommandError::make(
        "login_prepare", "Программа ещё готовит файлы для связи с Apple. Проверьте интернет и повторите."));
}

bool is_real_directory(const std::filesystem::path& path)
{
    // lstat does not follow a symbolic link, so a link to a directory is turned down just like a
    // missing path.
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

} // namespace

PrepareWait& prepare_wait()
{
    static PrepareWait wait;
    return wait;
}

std::expected<std::optional<std::string>, CommandError> choose_saved_account(bool use_saved,
                                                                              const std::optional<std::string>& saved)
{
    std::optional<std::string> kept;
    if (saved) {
        std::string lowered = unicode_lower(trim_unicode_space(*saved));
        if (normalize_apple_id(lowered)) kept = std::move(lowered);
    }
    // The flag and the cleaned ID must agree. True with a valid ID returns it and false with none
    // returns nothing; true with none, or false with a valid ID, is an error. A saved ID that
    // fails normalize_apple_id counts as none, so together with false it passes.
    if (use_saved == kept.has_value()) return kept;
    return std::unexpected(CommandError::make("saved_account", "Выберите, под каким Apple ID сохранены файлы."));
}

std::expected<std::string, CommandError> prepare_downloads(AppHandle& app, DownloadControl& control,
                                                           login_prepare::PrepareShared& prepare,
                                                           const PrepareArgs& args)
{
    auto saved = choose_saved_account(args.use_saved, args.saved_account);
    if (!saved) return std::unexpected(saved.error());
    std::optional<std::string> saved_hash;
    if (*saved) saved_hash = normalize_apple_id(**saved);

    auto expected = require_account_snapshot(args.expected_account, std::nullopt);
    if (!expected) return std::unexpected(expected.error());
    auto signed_in = account::read_apple_account();
    if (!signed_in) return std::unexpected(signed_in.error());
    // Saved files skip these sign-in checks and the wait further down. Otherwise a given expected
    // account must match the current sign-in, and without one an available sign-in is enough.
    if (!args.use_saved) {
        if (*expected) {
            if (!account_matches(**expected, *signed_in))
                return std::unexpected(CommandError::make(
                    "account_mismatch", "Войдите в аккаунт прежней покупки. Текущий вход не подтверждает нужный аккаунт."));
        } else if (!signed_in->available) {
            return std::unexpected(CommandError::make("account", "Войдите в аккаунт перед скачиванием."));
        }
    }
    if (transfer_blocked(control)) return std::unexpected(transfer_busy());
    if (!args.use_saved)
        if (auto waited = wait_for_signin_files(control, prepare); !waited) return std::unexpected(waited.error());

    // Taken only after the wait, so end_transfer is not held up for minutes. Another call may have
    // opened a transfer in that time, hence the second test under the lock.
    std::lock_guard lock(control.state_lock);
    if (transfer_blocked(control)) return std::unexpected(transfer_busy());
    const bool personal = control.personal_mode.load();
    if (args.mode && *args.mode != (personal ? "personal" : "service"))
        return std::unexpected(CommandError::make("mode", "Проверьте режим аккаунта."));
    auto data = app.app_data_folder();
    if (!data) return std::unexpected(CommandError::make("folder", "Не удалось определить папку приложения."));
    auto id = Uuid::make_v4();
    std::error_code made;
    std::filesystem::path folder;
    if (id) {
        folder = *data / (personal ? "PersonalDownloads" : "Downloads") / id->text();
        std::filesystem::create_directories(folder, made);
    }
    // Both failures meet here. Without an ID no folder was made and the error code is still clear,
    // so the code alone would not show it.
    if (!id || made) return std::unexpected(CommandError::make("folder", "Не удалось подготовить папку скачивания."));

    control.transfer_folder.set(folder);
    TransferContext context;
    if (signed_in->available) context.account_email = signed_in->email;
    context.saved_account_hash = saved_hash;
    context.expected_account = *expected;
    context.use_saved = args.use_saved;
    control.transfer_context.set(std::move(context));
    control.cancel_requested = false;
    // Set last, so whoever sees the flag finds the folder and the context already stored.
    control.transfer_active = true;
    return to_valid_utf8(folder.string());
}

std::expected<void, CommandError> end_transfer(DownloadControl& control)
{
    std::lock_guard lock(control.state_lock);
    if (control.operation_running->load() || control.installation_running.load())
        return std::unexpected(CommandError::make("busy", "Дождитесь завершения скачивания и установки."));
    control.transfer_active = false;
    control.transfer_context.set(std::nullopt);
    // Takes the folder out and clears it in one step, so a second end_transfer finds none to
    // remove.
    auto folder = control.transfer_folder.with([](auto& value) { return std::exchange(value, std::nullopt); });
    // Only an empty folder goes: one holding packages stays for the installation and the library.
    if (folder) ::rmdir(folder->c_str());
    return {};
}

std::filesystem::path& folder_opener()
{
    static std::filesystem::path opener = "/usr/bin/xdg-open";
    return opener;
}

std::expected<void, CommandError> open_download_folder(AppHandle& app, DownloadControl& control)
{
    const CommandError not_made = CommandError::make("folder", "Папка скачивания ещё не создана.");
    std::optional<std::filesystem::path> folder;
    // Without an open transfer the common Downloads folder is shown instead. An unknown data
    // folder and a path that is not a real directory both end in the same error.
    bool present = control.transfer_folder.with([&](const auto& value) {
        if (value) {
            folder = *value;
        } else {
            auto data = app.app_data_folder();
            if (!data) return false;
            folder = *data / "Downloads";
        }
        return is_real_directory(*folder);
    });
    if (!present) return std::unexpected(not_made);
    if (!platform::spawn_detached_reaped(folder_opener(), {folder->string()}))
        return std::unexpected(CommandError::make("folder", "Не удалось открыть папку."));
    return {};
}

} // namespace quindal::downloads
