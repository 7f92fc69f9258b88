/*
 * Downloads one app package into a partial file with the App Store tool, verifies it and publishes
 * it under its final name with a JSON description beside it. download_ipa claims the single
 * operation slot and settles folder, accounts and tool; run_tool then runs the process on a worker
 * thread while the calling thread samples the file size and watches for a stop. The output reader
 * and Monitor share one progress record. Set-up and saving failures are errors, while a cancelled,
 * refused or mismatching download is a DownloadResult with its own status. Once the tool has run,
 * each failure up to the rename removes the partial file.
 */
#include "appstore/download_engine.hpp"

#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <future>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "appstore/apple_account.hpp"
#include "appstore/download_progress.hpp"
#include "appstore/ipatool.hpp"
#include "appstore/package_verify.hpp"
#include "appstore/request_checks.hpp"
#include "common/text.hpp"
#include "devices/accounts.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "signin/ipatool_dialect.hpp"
#include "update/app_update.hpp"

namespace quindal::downloads {
namespace {

using Clock = std::chrono::steady_clock;
using records::DownloadResult;

constexpr const char* stopped_message = "Скачивание остановлено. Неполный пакет удалён.";

DownloadResult decided(std::string status, std::string message)
{
    DownloadResult result;
    result.status = std::move(status);
    result.message = std::move(message);
    return result;
}

// A missing file gives nothing, which callers can tell apart from an existing file of 0 bytes.
std::optional<std::uint64_t> size_of(const std::filesystem::path& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

// The partial file and the public tool's resume file go together: a resume file left behind would
// be continued by the next run into the same name, whatever version that run asks for.
void remove_partial(const std::filesystem::path& partial)
{
    // The error_code overloads make clean-up best effort: a file that is missing or cannot be
    // removed does not throw and hide the result being returned.
    std::error_code ignored;
    std::filesystem::remove(partial, ignored);
    std::filesystem::remove(resume_file(partial), ignored);
}

// fsync flushes the file's data whichever descriptor wrote it, so a read-only one opened after the
// tool has ended is enough.
bool sync_file(const std::filesystem::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// The download's bytes on disk: the public tool writes the resume file and renames it at the end.
std::optional<std::uint64_t> bytes_on_disk(const std::filesystem::path& partial)
{
    auto direct = size_of(partial);
    auto resumed = size_of(resume_file(partial));
    // With both files present the larger counts: 0 bytes in the partial file and 5000 in the
    // resume file give 5000. With neither, the result is empty and the monitor keeps its last
    // count.
    if (direct && resumed) return std::max(*direct, *resumed);
    return direct ? direct : resumed;
}

// Exited says only that the process ended without a stop from us, whatever its exit code. Failed
// is a runner error after the launch with no stop decided.
enum class RunEnd { Exited, Cancelled, TimeLimit, LaunchFailed, Failed };

// `success` and `output` are filled only when `end` is Exited; for the other ends they keep their
// defaults.
struct ToolRun {
    RunEnd end = RunEnd::Failed;
    bool success = false;
    std::string output; // standard output followed directly by standard error
};

// Speed, elapsed and stalled seconds from the file's size, as the monitor samples them.
class Monitor {
public:
    // Sample and growth times begin at the start of the run, so a download that never grows counts
    // its stalled seconds from there.
    Monitor(SharedProgress progress, std::filesystem::path partial, Clock::time_point start)
        : m_progress(std::move(progress)), m_partial(std::move(partial)), m_start(start), m_sample_at(start),
          m_growth_at(start)
    {
    }

    // The disk is queried before the progress lock is taken, so a slow file system does not hold
    // up readers of the record.
    void pass(Clock::time_point now)
    {
        auto on_disk = bytes_on_disk(m_partial);
        m_progress->with([&](records::DownloadProgress& p) {
            // The count only rises here: a file that briefly disappears during the tool's rename
            // does not set the progress back.
            if (on_disk && *on_disk > p.bytes) p.bytes = *on_disk;
            keep_total_at_least_bytes(p);
            std::chrono::duration<double> since_sample = now - m_sample_at;
            // Passes come more often than samples. With a 400 ms poll the window closes at about
            // 1.2 s; growth of 1,200,000 bytes in that time gives 1,000,000 bytes per second.
            // Between samples the last speed stays.
            if (since_sample.count() >= 1.0) {
                // The subtraction is unsigned and would wrap to a huge number if the count were
                // below the last sample, so that case yields speed 0.
                double grown = p.bytes > m_sample_bytes ? static_cast<double>(p.bytes - m_sample_bytes) : 0.0;
                p.speed_bytes_per_second = grown / since_sample.count();
                // Growth is noticed only when a sample closes, so the stalled time can rise by a
                // second or so even while bytes arrive.
                if (p.bytes > m_sample_bytes) m_growth_at = now;
                m_sample_bytes = p.bytes;
                m_sample_at = now;
            }
            p.elapsed_seconds = whole_seconds(now - m_start);
            p.seconds_since_progress = whole_seconds(now - m_growth_at);
        });
    }

private:
    static std::uint64_t whole_seconds(Clock::duration d)
    {
        // The cast truncates, so 1.9 s gives 1. A negative duration is clamped to 0 before it
        // could become a huge unsigned value.
        auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
        return s > 0 ? static_cast<std::uint64_t>(s) : 0;
    }

    SharedProgress m_progress;
    std::filesystem::path m_partial;
    Clock::time_point m_start;
    Clock::time_point m_sample_at;
    Clock::time_point m_growth_at;
    std::uint64_t m_sample_bytes = 0;
};

// Runs the tool on a worker thread and watches it from this one: one pass at once, then every
// poll interval or as soon as the tool ends.
ToolRun run_tool(const std::filesystem::path& tool, std::vector<std::string> args,
                 const std::filesystem::path& partial, DownloadControl& control, ProgressUnits units, bool& started,
                 const std::function<void()>& on_start)
{
    // A copy, so one run keeps the same poll interval and limit throughout.
    const EngineTiming timing = engine_timing();
    ProgressOutputReader reader(control.progress, units);

    platform::ProcessSpec spec;
    spec.program = tool;
    spec.args = std::move(args);
    // The callback holds `reader` by reference and is called while the process runs, so the reader
    // must outlive the worker.
    spec.out = {platform::Capture::KeepLast, progress_output_keep, [&reader](std::string_view chunk) { reader.feed(chunk); },
                platform::ReadErrors::EndStream};
    spec.err = {platform::Capture::KeepFirst, ipatool::stream_keep, {}, platform::ReadErrors::EndStream};
    // The monitor enforces the time limit through the stop token; this is only a backstop.
    spec.timeout = timing.limit + std::chrono::minutes(1);
    // Separate from the jthread's own stop source: the process runner watches this one through
    // spec.stop.
    std::stop_source stop;
    spec.stop = stop.get_token();
    // Only a tool that runs marks the app "downloading" in the journal.
    spec.on_started = on_start;

    std::mutex lock;
    std::condition_variable ended;
    bool done = false;
    std::optional<std::expected<platform::ProcessResult, platform::ProcessError>> outcome;
    // Declared after everything it captures by reference, so it is joined before those objects are
    // destroyed, even if this function is left by an exception.
    std::jthread worker([&] {
        auto run = platform::run_process(spec);
        // Result and flag change under one lock, so the watching loop cannot see `done` without an
        // outcome.
        std::lock_guard guard(lock);
        outcome.emplace(std::move(run));
        done = true;
        ended.notify_all();
    });

    const auto start = Clock::now();
    Monitor monitor(control.progress, partial, start);
    std::optional<RunEnd> stopped;
    {
        std::unique_lock guard(lock);
        while (!done) {
            // The lock is released during the file check, so the worker can hand over its result
            // without waiting for the disk.
            guard.unlock();
            auto now = Clock::now();
            // Cancellation is tested first and wins when the time limit has passed as well.
            if (control.cancel_requested.load()) stopped = RunEnd::Cancelled;
            else if (now - start > timing.limit) stopped = RunEnd::TimeLimit;
            if (!stopped) monitor.pass(now);
            guard.lock();
            if (stopped) break;
            // The predicate covers spurious wake-ups and a tool that ended before the wait began.
            // Otherwise the loop turns once per poll, so a cancel is noticed within about 400 ms
            // by default.
            ended.wait_for(guard, timing.poll, [&] { return done; });
        }
    }
    // The stop must be requested before the join, which would otherwise last until the tool ended
    // by itself.
    if (stopped) stop.request_stop();
    worker.join();
    // Only after the join can no further chunk arrive, so the reader can be finished here;
    // `outcome` can also be read without the lock from now on.
    reader.finish();

    ToolRun run;
    auto& result = *outcome;
    if (!result) {
        auto kind = result.error().kind;
        // A tool that never ran is reported as such even if a stop was decided meanwhile, and
        // `started` is left untouched.
        if (kind == platform::ProcessFailure::NotFound || kind == platform::ProcessFailure::LaunchFailed) {
            run.end = RunEnd::LaunchFailed;
            return run;
        }
        started = true;
        // After a requested stop, a runner error is taken as the consequence of that stop, not as
        // a failed download.
        run.end = stopped ? *stopped : RunEnd::Failed;
        return run;
    }
    started = true;
    if (stopped) {
        // The tool ended on its own while we were deciding to stop it: the stop still holds.
        run.end = *stopped;
        return run;
    }
    run.end = RunEnd::Exited;
    // A process ended by a signal counts as failed whatever its exit code field holds.
    run.success = !result->signalled && result->exit_code == 0;
    run.output = result->out + result->err;
    return run;
}

// Unknown values are left out instead of written as null. "verified" is a constant because the
// caller gets here only after verify_ipa_metadata found no mismatch.
json::Json package_description(const std::optional<std::string>& email, const records::DownloadRequest& request,
                               std::uint64_t bytes, const std::optional<std::string>& external_version,
                               const std::string& name, const std::string& version)
{
    json::Json out = json::Json::object();
    if (email) out["accountEmail"] = *email;
    out["appStoreId"] = request.appStoreId;
    out["bundleId"] = request.bundleId;
    out["bytes"] = bytes;
    if (external_version) out["externalVersionId"] = *external_version;
    out["name"] = name;
    out["verified"] = true;
    out["version"] = version;
    return out;
}

CommandError account_mismatch()
{
    return CommandError::make("account_mismatch",
                              "Для этого приложения нужен другой Apple Account. Скачивание не началось.");
}

} // namespace

EngineTiming& engine_timing()
{
    static EngineTiming timing;
    return timing;
}

// When both sides have a dsid it decides alone, so different dsids fail even with equal e-mail
// hashes. A signed-in account without a dsid is compared by hash, and a candidate with neither
// value matches nobody.
bool account_matches(const records::ExpectedAccount& candidate, const records::AccountStatus& signed_in)
{
    if (!signed_in.available) return false;
    if (candidate.dsid && signed_in.dsid) return *candidate.dsid == *signed_in.dsid;
    return candidate.emailHash && signed_in.email_hash && *candidate.emailHash == *signed_in.email_hash;
}

// For app 123 and version 456 this gives: --format json download --app-id 123 --platform iphone
// --output, the partial path, --external-version-id 456.
std::vector<std::string> download_arguments(const records::DownloadRequest& request,
                                            const std::filesystem::path& partial, bool with_platform)
{
    std::vector<std::string> args = {"--format", "json", "download", "--app-id", request.appStoreId};
    if (with_platform) {
        args.emplace_back("--platform");
        args.emplace_back("iphone");
    }
    args.emplace_back("--output");
    args.push_back(partial.string());
    // An empty version id counts as none, the same rule download_ipa applies when it classifies a
    // failure and fills the description.
    if (request.externalVersionId && !request.externalVersionId->empty()) {
        args.emplace_back("--external-version-id");
        args.push_back(*request.externalVersionId);
    }
    return args;
}

// The suffix is appended, not swapped for the extension: "123.partial.ipa" becomes
// "123.partial.ipa.tmp".
std::filesystem::path resume_file(const std::filesystem::path& partial)
{
    return std::filesystem::path(partial.string() + ".tmp");
}

std::expected<DownloadResult, CommandError>
download_ipa(const records::DownloadRequest& request, const std::optional<records::ExpectedAccount>& purchase_account,
             DownloadControl& control, history::HistoryControl& journal, bool& started)
{
    // Checked before anything is claimed, since the App Store ID later becomes part of file names
    // and of the command line.
    if (!validate_download_request(request))
        return std::unexpected(
            CommandError::make("invalid_app", "Некорректный App Store ID или идентификатор приложения."));
    if (!control.claim_operation())
        return std::unexpected(CommandError::make("busy", "Уже выполняется другая операция."));
    // Takes over the flag claim_operation has just set; keep the two together, so that no return
    // in between leaves the slot claimed.
    ExclusiveGuard claim(control.operation_running);

    if (control.cancel_requested.load()) return decided("cancelled", "Очередь остановлена.");
    // Copied once, so all paths of this download stay in one folder even if the transfer's folder
    // is changed meanwhile.
    auto folder = control.transfer_folder.copy();
    if (!folder) return std::unexpected(CommandError::make("folder", "Сначала подготовьте папку скачивания."));
    auto context = account::check_account_unchanged(control);
    if (!context) return std::unexpected(context.error());
    if (context->use_saved)
        return std::unexpected(CommandError::make(
            "saved_only", "Эта часть ставится из сохранённых файлов, скачивание не выполняется."));
    const SnapshotApp app{request.bundleId, request.appStoreId};
    auto snapshot = require_account_snapshot(request.expectedAccount, app);
    if (!snapshot) return std::unexpected(snapshot.error());
    // This status is used twice: for the comparison below and, after a failed run, to classify a
    // purchase refusal.
    auto signed_in = account::read_apple_account();
    if (!signed_in) return std::unexpected(signed_in.error());
    // Both the transfer's account and the request's snapshot must match the signed-in one; an
    // absent candidate sets no condition.
    for (const auto* candidate : {&context->expected_account, &*snapshot})
        if (*candidate && !account_matches(**candidate, *signed_in)) return std::unexpected(account_mismatch());

    std::optional<std::string> email;
    if (!control.personal_mode.load()) email = context->account_email;
    // Partial and final file share a folder, so publishing is a rename within one directory and no
    // copy.
    const auto partial = *folder / (request.appStoreId + ".partial.ipa");
    const auto final_path = *folder / (request.appStoreId + ".ipa");

    // Kept as a template: the whole record is replaced now, and again before a second run.
    records::DownloadProgress fresh;
    fresh.app_store_id = request.appStoreId;
    fresh.phase = "requesting";
    control.progress->set(fresh);

    if (auto required = app_update::update_required_error()) return std::unexpected(*required);
    auto tool = ipatool::find_ipatool();
    if (!tool) return std::unexpected(tool.error());

    // A second run after the tool refused our command line is the same download for the journal.
    bool recorded = false;
    // exchange returns the old value, so the first call writes to the journal and a later one
    // returns at once.
    auto record_downloading = [&] {
        if (std::exchange(recorded, true)) return;
        history::record_item_status(journal, request.bundleId, "downloading");
    };
    signin::Dialect dialect = signin::known_dialect(*tool);
    ToolRun run;
    // At most two runs: the second happens only after the dialect became Public, and a Public run
    // always leaves the loop.
    for (;;) {
        remove_partial(partial);
        const bool public_tool = dialect == signin::Dialect::Public;
        // Arguments and progress units both follow the dialect, so they are chosen anew for each
        // run.
        run = run_tool(*tool, download_arguments(request, partial, !public_tool), partial, control,
                       public_tool ? ProgressUnits::Binary : ProgressUnits::Decimal, started, record_downloading);
        if (run.end != RunEnd::Exited || run.success || dialect == signin::Dialect::Public) break;
        if (!signin::is_refused_command_line(run.output)) break;
        dialect = signin::learn_after_refusal(*tool);
        if (dialect != signin::Dialect::Public) {
            remove_partial(partial);
            return std::unexpected(
                CommandError::make("missing_tool", "Скачивание недоступно. Переустановите приложение."));
        }
        // Drops whatever the refused run left in the progress record before the tool starts again.
        control.progress->set(fresh);
    }

    switch (run.end) {
    case RunEnd::LaunchFailed:
        remove_partial(partial);
        return std::unexpected(CommandError::make("launch_failed", "Не удалось запустить скачивание."));
    case RunEnd::Failed:
        remove_partial(partial);
        return std::unexpected(CommandError::make("download_failed", "Не удалось получить результат скачивания."));
    case RunEnd::Cancelled:
        remove_partial(partial);
        return decided("cancelled", stopped_message);
    // The time limit is a normal result with status "stop", distinct from the user's "cancelled",
    // though both show the same message.
    case RunEnd::TimeLimit:
        remove_partial(partial);
        return decided("stop", stopped_message);
    case RunEnd::Exited:
        break;
    }

    if (!run.success) {
        remove_partial(partial);
        // The account named by the request takes precedence; the caller's purchase_account is only
        // the fallback.
        auto purchase = snapshot_expected_account(request.expectedAccount, app);
        if (!purchase) purchase = snapshot_expected_account(purchase_account, app);
        // The captured output is raw bytes and may have been cut inside a multi-byte character, so
        // it is made valid UTF-8 before it is classified.
        auto result = ipatool::classify_download_failure(to_valid_utf8(run.output));
        result = ipatool::classify_purchase_refusal(std::move(result), purchase, *signed_in);
        const bool versioned = request.externalVersionId && !request.externalVersionId->empty();
        result.version_retry = is_unavailability_code(result, versioned);
        return result;
    }

    const std::string name = clip_text(request.name, 200);
    std::optional<std::string> external_version;
    if (request.externalVersionId && !request.externalVersionId->empty()) external_version = request.externalVersionId;
    auto downloaded = size_of(partial);
    // Here the exact file size replaces the count, even downwards, unlike in the monitor. The
    // speed is cleared because no monitor runs during verification.
    control.progress->with([&](records::DownloadProgress& p) {
        p.phase = "verifying";
        if (downloaded) p.bytes = *downloaded;
        keep_total_at_least_bytes(p);
        p.speed_bytes_per_second = 0;
    });

    std::optional<std::string> mismatch;
    try {
        // get() waits for the task, so capturing by reference is fine, and it rethrows what the
        // verification threw; the catch below turns that into an error after clean-up.
        auto task = std::async(std::launch::async, [&] { return verify_ipa_metadata(partial, request); });
        mismatch = task.get();
    } catch (...) {
        remove_partial(partial);
        return std::unexpected(CommandError::make("verification", "Не удалось проверить IPA."));
    }
    if (mismatch) {
        remove_partial(partial);
        return decided("error", *mismatch);
    }
    // Verification is not interrupted by a stop, so the flag is read once more before publishing.
    // A stop asked for after this point no longer affects this package.
    if (control.cancel_requested.load()) {
        remove_partial(partial);
        return decided("cancelled", "Скачивание остановлено.");
    }
    // A package answered "ready" must survive a power cut: its bytes reach the disk before its name.
    std::error_code renamed;
    // If the flush fails the rename is not tried, and an existing file under the final name stays
    // as it was; both failures then share the branch below.
    if (sync_file(partial)) std::filesystem::rename(partial, final_path, renamed);
    else renamed = std::make_error_code(std::errc::io_error);
    if (renamed) {
        remove_partial(partial);
        return std::unexpected(CommandError::make("save", "Не удалось сохранить проверенный IPA."));
    }

    // Size and version are informative by now: if either cannot be read, 0 or an empty text is
    // reported and the package still counts as ready.
    const std::uint64_t size = size_of(final_path).value_or(0);
    const std::string version = read_ipa_info(final_path).value_or("");
    // The version id that was asked for is kept; the one inside the package is read only when the
    // request named none.
    if (!external_version) external_version = read_ipa_external_version(final_path);
    auto description = package_description(email, request, size, external_version, name, version);
    auto json_path = final_path;
    json_path.replace_extension("json");
    // The package is kept only together with its description, "123.json" beside "123.ipa". If that
    // cannot be written, the package already renamed is removed again.
    if (!platform::replace_file_atomically(json_path, json::dump_pretty(description))) {
        std::error_code ignored;
        std::filesystem::remove(final_path, ignored);
        return std::unexpected(CommandError::make(
            "save", "Не удалось сохранить сведения установочного файла. Повторите скачивание."));
    }

    DownloadResult ready = decided("ready", "Пакет скачан. App Store ID, bundle ID и целостность проверены.");
    ready.bytes = size;
    ready.version = version;
    ready.external_version_id = external_version;
    return ready;
}

std::expected<DownloadResult, CommandError>
download_app(const records::DownloadRequest& request, const std::optional<records::ExpectedAccount>& purchase_account,
             DownloadControl& control, history::HistoryControl& journal)
{
    if (auto required = app_update::update_required_error()) return std::unexpected(*required);
    bool started = false;
    auto result = download_ipa(request, purchase_account, control, journal, started);
    // `started` travels only inside a result; an error is passed on without it.
    if (!result) return result;
    result->started = started;
    return result;
}

} // namespace quindal::downloads
