#include "update/app_update_apply.hpp"

#include <chrono>
#include <iostream>
#include <system_error>
#include <thread>

#include "update/app_update_pass.hpp"
#include "platform/detached.hpp"

namespace quindal::app_update {
namespace {

constexpr std::string_view elf_magic = "\x7f" "ELF";

void restart_preparation(const std::shared_ptr<SignInPreparation>& preparation)
{
    if (!preparation) return;
    preparation->clear_stop_flag();
    if (!preparation->is_ready()) preparation->start();
}

} // namespace

std::expected<void, StartFailure> start_installer(UpdateControl& control, PendingInstall install)
{
    auto fail = [&](std::string text) { return std::unexpected(StartFailure{std::move(text), std::move(install)}); };
    auto updater = Updater::create(control.settings());
    if (!updater) return fail(updater.error());
    const std::filesystem::path path = install.installer_path();
    {
        // What runs is what is on disk now, so that is what the signature must match.
        auto file = platform::MappedFile::open(path);
        if (!file) return fail(file.error().text());
        if (auto ok = updater->verify(install.release, file->bytes()); !ok)
            return fail("the installer does not verify: " + ok.error());
        if (!file->bytes().starts_with(elf_magic)) return fail("the installer is not an executable of this platform");
        if (auto ok = file->make_executable(); !ok) return fail(ok.error().text());
    }
    // The next start's clean-up keeps the newest folder: this installer may still run from it.
    (void)install.folder.touch();
    if (auto ok = platform::spawn_detached(path, {"--" + control.settings().install_mode}); !ok)
        return fail(ok.error().text());
    install.folder.keep();
    control.end_process();
    return {};
}

std::expected<void, std::string> app_update_now(AppHandle& app, UpdateControl& control)
{
    if (control.busy.load()) return std::unexpected(std::string(WAIT_FOR_TRANSFER));
    if (control.applying.exchange(true)) return std::unexpected(std::string(ALREADY_INSTALLING));
    auto install = control.take_pending();
    if (!install) {
        control.applying.store(false);
        return std::unexpected(std::string(STILL_DOWNLOADING));
    }
    app.save_window_state();
    record_update_attempt(app, install->release.version);
    auto preparation = control.preparation();
    // The installer replaces the program's files; no preparation process may hold them.
    if (preparation) preparation->stop();

    // None: the blocking task ended without an outcome.
    std::optional<std::expected<void, StartFailure>> outcome;
    try {
        std::thread worker([&] {
            try {
                outcome = start_installer(control, std::move(*install));
            } catch (...) {
                outcome.reset();
            }
        });
        worker.join();
    } catch (const std::system_error& error) {
        // No thread: the installer never left our hands, so this is a failed start.
        outcome = std::unexpected(StartFailure{std::string("no thread to start the installer: ") + error.what(),
                                               std::move(*install)});
    }
    control.applying.store(false);

    UpdateStatus& status = control.status();
    if (!outcome) {
        status.ready_flag.store(false);
        status.set_report(ReportStatus::InstallFailed);
        std::cerr << "Update install failed: the installer start was aborted\n";
        restart_preparation(preparation);
        return std::unexpected(std::string(INSTALL_FAILED));
    }
    if (*outcome) return {};

    StartFailure& failure = outcome->error();
    restart_preparation(preparation);
    control.restore_pending(std::move(failure.install));
    status.set_report(ReportStatus::InstallFailed);
    std::cerr << "Update install failed: " << failure.text << "\n";
    return std::unexpected(std::string(INSTALL_FAILED));
}

void install_update_on_exit(AppHandle& app, UpdateControl& control)
{
    if (control.applying.exchange(true)) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (control.applying.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return;
    }
    if (control.busy.load()) return;
    auto install = control.take_pending();
    if (!install) return;
    record_update_attempt(app, install->release.version);
    auto started = start_installer(control, std::move(*install));
    if (!started) std::cerr << "Update install on quit failed: " << started.error().text << "\n";
}

} // namespace quindal::app_update
