/*
 * Puts one downloaded package onto a phone with ideviceinstaller and confirms the result by asking
 * the phone for its apps, because a clean exit of the installer is not taken as proof. install_app
 * checks the request and the account and picks the package; install_app_flow then claims the
 * installation slot, verifies the package, skips an app that is already there, and runs the
 * installer on a worker thread while it polls for a stop or the time limit. Refusals and checks
 * that could not be made come back as CommandError, while skipped, cancelled, failed and confirmed
 * installations come back as InstallResult.
 */
#include "install/install_flow.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "appstore/apple_account.hpp"
#include "appstore/package_verify.hpp"
#include "common/apple_id.hpp"
#include "common/plist.hpp"
#include "common/text.hpp"
#include "common/tools.hpp"
#include "devices/apps.hpp"
#include "devices/device_tools.hpp"
#include "devices/installer_syntax.hpp"
#include "install/counters.hpp"
#include "install/install_output.hpp"
#include "install/saved_packages.hpp"
#include "journal/history_check.hpp"
#include "platform/process.hpp"
#include "update/app_update.hpp"

namespace quindal::install {
namespace {

namespace fs = std::filesystem;
using records::InstallResult;

// Guards current_timing, which is handed out only as a copy. install_app_flow takes one copy near
// its start, so a later change does not alter its own waits, but failed_result takes a fresh copy
// for the phone check.
std::mutex timing_lock;
Timing current_timing;

constexpr const char* stopped_message =
    "Ожидание установки остановлено. Операция на iPhone могла продолжиться; проверьте телефон перед повтором.";

// A value that holds no boolean counts as false, so an app entry without the placeholder or
// demoted flag is not ruled out by it.
bool is_true(const plist::Value& value)
{
    return value.boolean().value_or(false);
}

// The legacy form names no bundle and returns a whole listing, which is why
// parse_installed_entries compares the identifier itself in both cases.
std::vector<std::string> installed_query_args(InstallerSyntax syntax, std::string_view udid, std::string_view bundle_id)
{
    if (syntax == InstallerSyntax::Legacy)
        return {"-u", std::string(udid), "-l", "-o", "list_user", "-o", "xml"};
    // These five attributes are the ones parse_installed_entries reads. If it starts to read
    // another, that one has to be requested here as well.
    return {"-u",         std::string(udid),   "list", "--user",  "--xml",        "-b",
            std::string(bundle_id), "-a",      "CFBundleIdentifier", "-a",        "Path",
            "-a",         "IsPlaceholder",     "-a",   "IsDemotedApp", "-a",      "ApplicationType"};
}

std::vector<std::string> install_args(InstallerSyntax syntax, std::string_view udid, const fs::path& package)
{
    if (syntax == InstallerSyntax::Legacy) return {"-u", std::string(udid), "-i", package.string()};
    return {"-u", std::string(udid), "install", package.string()};
}

// The older installer exits 0 after an upload that broke off or a phone that went away, so an
// unconfirmed installation whose output says so is analysed as a failure.
bool output_tells_of_failure(std::string_view text)
{
    // Both carriage returns and line feeds end a line, so an error printed after a progress line
    // that was being rewritten is still found. In "Copy\rERROR: x" the first line ends at 4 and
    // the next starts at 5 with "ERROR". Elsewhere in a line that word does not count.
    std::size_t at = 0;
    // After a trailing line break the position equals the size. substr allows that and gives an
    // empty line, and the search finds no further break, which ends the loop.
    while (at <= text.size()) {
        std::size_t end = text.find_first_of("\r\n", at);
        std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        if (line.starts_with("ERROR")) return true;
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return text.find("AFC Write error") != std::string_view::npos || text.find("wrote only") != std::string_view::npos ||
           text.find("Device removed") != std::string_view::npos;
}

// Only a personal package is to be deleted. Without the data folder it is therefore reported as
// left behind, while a package that is kept anyway counts as success.
std::expected<void, CommandError> remove_temp(AppHandle& app, const fs::path& package, bool personal)
{
    auto folder = app.app_data_folder();
    if (!folder) return personal ? std::expected<void, CommandError>(std::unexpected(cleanup_left_error()))
                                 : std::expected<void, CommandError>{};
    return downloads::remove_install_temp(package, personal ? downloads::TempPackage::Remove : downloads::TempPackage::Keep,
                               *folder / "PersonalDownloads");
}

InstallResult with_code(std::string status, std::string code, std::string message)
{
    InstallResult result = make_install_outcome(std::move(status), std::move(message));
    result.code = std::move(code);
    return result;
}

// Blocks while the phone is checked, since the classification needs that state. The detail starts
// with a word for the state unless the phone is connected, as in "PhoneNotInUsbList ERROR: ...",
// so the journal shows both what the installer said and what the check found.
InstallResult failed_result(std::string_view udid, const std::string& output)
{
    const std::string text = to_valid_utf8(output);
    const PhoneState phone = check_phone_after_failure(udid, timing().phone);
    InstallFailure failure = classify_install_error(text, phone);
    std::string detail;
    switch (phone.kind) {
    case PhoneState::Kind::Connected:
        detail = text;
        break;
    case PhoneState::Kind::Gone:
        detail = "PhoneNotInUsbList " + text;
        break;
    case PhoneState::Kind::Undetermined:
        detail = phone.reason + " " + text;
        break;
    }
    InstallResult result = with_code("error", std::move(failure.code), std::move(failure.message));
    result.detail = history::clean_journal_text(detail, udid);
    return result;
}

// Shared by the flow and its worker thread. The outcome is stored before done is set, so whoever
// sees done as true finds an outcome there.
struct InstallerRun {
    std::mutex lock;
    std::optional<std::expected<platform::ProcessResult, platform::ProcessError>> outcome;
    std::atomic<bool> done{false};
};

} // namespace

// Scales the default values, not the ones set by set_timing, so repeated calls do not add up.
// Fractions of a millisecond are cut off: 500 ms at a scale of 0.001 becomes 0.5 and is stored as
// 0.
Timing scaled_timing(double scale)
{
    auto scaled = [scale](std::chrono::milliseconds value) {
        return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(value.count()) * scale));
    };
    Timing values;
    values.poll = scaled(values.poll);
    values.limit = scaled(values.limit);
    values.recheck = scaled(values.recheck);
    values.phone.probe = scaled(values.phone.probe);
    values.phone.pause = scaled(values.phone.pause);
    return values;
}

Timing timing()
{
    std::lock_guard lock(timing_lock);
    return current_timing;
}

void set_timing(const Timing& values)
{
    std::lock_guard lock(timing_lock);
    current_timing = values;
}

// True at the first entry that is a real, present app. Output that cannot be read is an error and
// not false, so that "could not tell" is not mistaken for "not installed"; an empty array is a
// plain false.
std::expected<bool, CommandError> parse_installed_entries(std::string_view output, std::string_view bundle_id)
{
    auto document = plist::read(output);
    if (!document)
        return std::unexpected(
            CommandError::make("invalid_response", "Не удалось проверить наличие приложения на iPhone."));
    const plist::Value root = document->root();
    if (!root.is(plist::Kind::Array))
        return std::unexpected(CommandError::make("invalid_response", "Некорректный ответ проверки приложения."));
    for (std::size_t i = 0; i < root.size(); ++i) {
        const plist::Value app = root.element(i);
        if (!app.is(plist::Kind::Dict)) continue;
        auto id = app["CFBundleIdentifier"].text();
        if (!id || *id != bundle_id) continue;
        // An entry can carry the right identifier and still be only a placeholder or a demoted
        // app. Counting it as installed would make the flow skip an installation or confirm one
        // too early.
        if (is_placeholder_type(app["ApplicationType"].text())) continue;
        if (is_true(app["IsPlaceholder"]) || is_true(app["IsDemotedApp"])) continue;
        auto path = app["Path"].text();
        // An entry without a path is passed over too, and the search goes on with the next one.
        if (!path || path->empty()) continue;
        return true;
    }
    return false;
}

std::expected<bool, CommandError> find_installed_app(std::string_view udid, std::string_view bundle_id)
{
    // The bundle identifier becomes an argument of its own on the command line, where a leading
    // dash could be read as an option.
    if (!is_udid_text(udid) || bundle_id.empty() || bundle_id.starts_with('-'))
        return std::unexpected(CommandError::make("invalid_device", "Некорректное устройство или приложение."));
    auto tool = find_tool("ideviceinstaller");
    if (!tool) return std::unexpected(missing_tool_error());
    const InstallerSyntax syntax = installer_syntax(*tool);
    DeviceToolLimits limits;
    // 1.1.1 answers with the phone's whole listing, every attribute of every app.
    if (syntax == InstallerSyntax::Legacy) limits.out_cap = installer_list_cap;
    auto output = run_device_tool(*tool, installed_query_args(syntax, udid, bundle_id), limits);
    if (!output) return std::unexpected(output.error());
    return parse_installed_entries(*output, bundle_id);
}

bool valid_install_target(std::string_view udid, std::string_view app_store_id)
{
    if (!is_udid_text(udid)) return false;
    // Twenty is the number of digits in the largest 64-bit value, 18446744073709551615. Since only
    // digits pass the next test, the ID can become a file name without bringing in a slash or a
    // dot.
    if (app_store_id.empty() || app_store_id.size() > 20 || app_store_id == "0") return false;
    return std::all_of(app_store_id.begin(), app_store_id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::expected<fs::path, CommandError> install_package_path(AppHandle& app, const records::DownloadRequest& request,
                                                          downloads::DownloadControl& control)
{
    // The same answer serves each refusal in this function, so a caller cannot tell a missing
    // folder from a package that does not match.
    const CommandError not_found = CommandError::make("verify", "Пакет не найден.");
    auto data = app.app_data_folder();
    if (!data) return std::unexpected(not_found);
    const auto context = control.transfer_context.copy();
    // A saved copy is searched for among the scanned packages, and the first match in scan order
    // is used. It does not fall through to the transfer folder: without a match the answer is "not
    // found".
    if (context && context->use_saved) {
        if (!context->saved_account_hash) return std::unexpected(not_found);
        for (const SavedPackage& saved : scan_install_packages(*data / "Downloads", std::nullopt)) {
            const records::InstallPackage& p = saved.package;
            // A package with no account email is passed over, because there is nothing to compare
            // with the account.
            if (p.bundleId != request.bundleId || p.appStoreId != request.appStoreId || !p.accountEmail) continue;
            if (normalize_apple_id(*p.accountEmail) != context->saved_account_hash) continue;
            // The version is compared only when the request names one; otherwise a saved package
            // of any version will do.
            if (request.externalVersionId && p.externalVersionId != request.externalVersionId) continue;
            return saved.path;
        }
        return std::unexpected(not_found);
    }
    const auto folder = control.transfer_folder.copy();
    if (!folder) return std::unexpected(not_found);
    const fs::path parent = folder->parent_path();
    // The folder must lie directly inside one of these two. A folder one level deeper has a
    // different parent path and is refused.
    if (parent != *data / "Downloads" && parent != *data / "PersonalDownloads") return std::unexpected(not_found);
    fs::path package = *folder / (request.appStoreId + ".ipa");
    struct stat info {};
    // lstat does not follow a symbolic link, so a link under the package's name is refused just
    // like a directory; only a regular file passes.
    if (::lstat(package.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::unexpected(not_found);
    return package;
}

std::expected<InstallResult, CommandError> install_app_flow(AppHandle& app, const fs::path& package,
                                                            const records::DownloadRequest& request,
                                                            const std::string& udid,
                                                            downloads::DownloadControl& control,
                                                            history::HistoryControl& journal,
                                                            const std::atomic<bool>& stop, bool& started)
{
    // Repeats install_app's check so that the flow also holds when it is called directly.
    if (!valid_install_target(udid, request.appStoreId))
        return std::unexpected(CommandError::make("invalid", "Некорректное устройство или пакет."));
    if (!control.claim_installation())
        return std::unexpected(CommandError::make("busy", "Дождитесь завершения другой операции."));
    // Frees the slot on every way out, exceptions included. It is declared only after the claim
    // succeeded, since a refused call would otherwise clear the slot of the operation that holds
    // it.
    struct Release {
        std::atomic<bool>& slot;
        ~Release() { slot.store(false); }
    } release{control.installation_running};

    const Timing waits = timing();
    if (stop.load()) return make_install_outcome("cancelled", "Очередь остановлена.");
    emit_install_progress(app, request.bundleId, "verify", std::nullopt);
    const std::string app_store_id = request.appStoreId;
    const std::string bundle_id = request.bundleId;
    // Read once, so a change of mode during the installation cannot alter whether this package is
    // deleted at the end.
    const bool personal = control.personal_mode.load();

    std::optional<std::string> mismatch;
    // An exception from the verification becomes an ordinary error here. An empty mismatch means
    // the package fits the request; otherwise it holds the text shown to the user.
    try {
        mismatch = downloads::verify_ipa_metadata(package, request);
    } catch (const std::exception&) {
        return std::unexpected(CommandError::make("verify", "Проверка пакета прервана."));
    }
    if (mismatch) return std::unexpected(CommandError::make("verify", *mismatch));

    auto installed = find_installed_app(udid, bundle_id);
    if (!installed) return std::unexpected(installed.error());
    // One sighting is not enough to skip. The phone is asked again after a pause, and if the app
    // is gone by then the installation goes ahead. A failure of either query ends the flow,
    // because installing without knowing could replace the version on the phone.
    if (*installed) {
        std::this_thread::sleep_for(waits.recheck);
        installed = find_installed_app(udid, bundle_id);
        if (!installed) return std::unexpected(installed.error());
        if (*installed) {
            // A failed cleanup changes only the message; the status stays "skipped".
            bool removed = remove_temp(app, package, personal).has_value();
            return make_install_outcome(
                "skipped", removed ? "Установка не выполнялась: приложение дважды найдено на этом iPhone. Оставили "
                                     "текущую версию."
                                   : "Приложение уже есть на iPhone. Временный файл не удалён; завершите очистку перед "
                                     "выходом.");
        }
    }
    // The checks above can take a while, so the stop is looked at again. Nothing has been launched
    // yet, so started stays false.
    if (stop.load()) return make_install_outcome("cancelled", "Очередь остановлена.");
    auto tool = find_tool("ideviceinstaller");
    if (!tool) return std::unexpected(CommandError::make("tool", "Не найден ideviceinstaller."));
    // install_app asks this as well; it is asked again here because time has passed and this is
    // the last point before the installer is launched.
    if (auto required = app_update::update_required_error()) return std::unexpected(*required);

    // Each stream has its own reader, so pieces of lines from one do not get mixed into the other.
    // The callbacks below hold references to them, so both must outlive the worker.
    InstallOutputReader out_reader(app, bundle_id);
    InstallOutputReader err_reader(app, bundle_id);
    platform::ProcessSpec spec;
    spec.program = *tool;
    spec.args = install_args(installer_syntax(*tool), udid, package);
    spec.out = {platform::Capture::KeepFirst, install_output_keep, [&](std::string_view chunk) { out_reader.feed(chunk); },
                platform::ReadErrors::EndStream};
    spec.err = {platform::Capture::KeepFirst, install_output_keep, [&](std::string_view chunk) { err_reader.feed(chunk); },
                platform::ReadErrors::EndStream};
    // The limit and the stop act through the stop token; the runner's own limit only backs them up.
    spec.timeout = waits.limit + std::chrono::minutes(5);
    spec.resident_cap = device_tool_resident_cap();
    // Connects the polling loop to the runner: the token goes into the spec, and request_stop
    // below is what reaches the running process.
    std::stop_source stopper;
    spec.stop = stopper.get_token();
    // Marked once the installer runs: one that cannot start must not leave the app "installing",
    // which recovery would later read as an installation cut off by the program's end.
    spec.on_started = [&journal, &bundle_id] { history::record_item_status(journal, bundle_id, "installing"); };

    InstallerRun run;
    const auto start = std::chrono::steady_clock::now();
    // run_process blocks until the installer ends, so it gets its own thread and this one stays
    // free to watch the stop flag and the clock. The thread uses local variables by reference,
    // which holds because it is joined before the function can return.
    std::thread worker([&] {
        auto outcome = platform::run_process(spec);
        std::lock_guard lock(run.lock);
        run.outcome = std::move(outcome);
        run.done.store(true);
    });

    bool stopping = false;
    for (;;) {
        // Tested before done, so a stop that is set just as the installer finishes still ends as
        // cancelled and not as installed.
        if (stop.load() || std::chrono::steady_clock::now() - start > waits.limit) {
            stopping = true;
            break;
        }
        if (run.done.load()) break;
        std::this_thread::sleep_for(waits.poll);
    }
    if (stopping) stopper.request_stop();
    // The stop request has to come first, or this would wait for the installer to end by itself.
    // After the join no callback can run any more, so the readers can be finished.
    worker.join();
    // Normal output comes first and error output after it, whatever the order in which they were
    // printed.
    std::string output = out_reader.finish();
    output += err_reader.finish();

    // The worker stores an outcome before it ends, so after the join the optional is filled and
    // needs no lock.
    auto& outcome = *run.outcome;
    // In these two cases the installer never ran. They are handled before started is set and
    // before the stop, so even a stopped run reports that it could not start.
    if (!outcome && (outcome.error().kind == platform::ProcessFailure::NotFound ||
                     outcome.error().kind == platform::ProcessFailure::LaunchFailed))
        return std::unexpected(install_error());
    // From here on the phone may have been changed, so this is set ahead of the cancelled and
    // failed endings too.
    started = true;
    if (stopping) {
        // A stop and the time limit share one message but not one status: the limit gives an error
        // with the code "not_confirmed". If both apply, the stop wins.
        if (stop.load()) return make_install_outcome("cancelled", stopped_message);
        return with_code("error", "not_confirmed", stopped_message);
    }
    if (!outcome)
        return std::unexpected(
            CommandError::make("install", "Не удалось получить результат установки. Проверьте iPhone."));

    // A process ended by a signal did not finish by itself, so its exit code is not relied on.
    // After a failure the package stays on disk, as only the skipped and installed endings call
    // remove_temp.
    const bool clean_exit = !outcome->signalled && outcome->exit_code == 0;
    if (!clean_exit) return failed_result(udid, output);

    emit_install_progress(app, bundle_id, "confirm", std::nullopt);
    // Up to four queries with three pauses between them, since a new app may not be listed at
    // once. A query that fails is treated like one that did not find the app and is simply
    // followed by the next.
    for (int attempt = 1; attempt <= 4; ++attempt) {
        auto found = find_installed_app(udid, bundle_id);
        // The count is raised only here, after the phone has listed the app. Its result is dropped
        // on purpose, because a counter that cannot be saved does not undo the installation.
        if (found && *found) {
            (void)bump_installation_count(app, app_store_id);
            bool removed = remove_temp(app, package, personal).has_value();
            return make_install_outcome("installed", removed ? "Установлено: приложение подтверждено на выбранном iPhone."
                                                             : "Установлено: приложение подтверждено на iPhone. "
                                                               "Временный файл не удалён; завершите очистку перед "
                                                               "выходом.");
        }
        // Tested after the query, so an app that was found is reported as installed even if a stop
        // was asked for meanwhile.
        if (stop.load()) return make_install_outcome("cancelled", "Проверка результата остановлена. Проверьте iPhone.");
        if (attempt < 4) std::this_thread::sleep_for(waits.recheck);
    }
    // Consulted only once all four queries have failed, so an alarming line in the output cannot
    // overrule an app that is present.
    if (output_tells_of_failure(output)) return failed_result(udid, output);
    return with_code("error", "install_not_verified",
                     "Установку не подтвердили: приложения нет в актуальном списке iPhone. Повторите попытку или "
                     "проверьте телефон.");
}

std::expected<InstallResult, CommandError> install_app(AppHandle& app, const records::DownloadRequest& request,
                                                       const std::string& udid, downloads::DownloadControl& control,
                                                       InstallControl& state, history::HistoryControl& journal)
{
    if (auto required = app_update::update_required_error()) return std::unexpected(*required);
    // Checked before anything else: the App Store ID names the package file below.
    if (!valid_install_target(udid, request.appStoreId))
        return std::unexpected(CommandError::make("invalid", "Некорректное устройство или пакет."));
    // Comes before the package is looked up, so a changed account ends the request without
    // touching any file.
    auto account = account::check_account_unchanged(control);
    if (!account) return std::unexpected(account.error());
    auto package = install_package_path(app, request, control);
    if (!package) return std::unexpected(package.error());
    bool started = false;
    auto result = install_app_flow(app, *package, request, udid, control, journal, state.stop_requested, started);
    if (!result) return std::unexpected(result.error());
    // Only an InstallResult carries this flag to the caller; with a CommandError it is dropped on
    // the line above.
    result->started = started;
    return result;
}

} // namespace quindal::install
