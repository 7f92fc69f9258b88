/*
 * Works through catalog keys and finds out which apps still have versions for the signed-in Apple
 * ID. catalog_check holds the busy guard, resolves the keys chunk by chunk and hands each resolved
 * app to check_app_versions, which runs the tool on a worker thread while the caller watches for
 * an answer, a stop or the deadline. Each status goes out as an event and updates
 * RESOLVED_CATALOG, whose entries belong to one account. A stop ends the whole run, but does not
 * take back what was stored before it.
 */
#include "catalog/check.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "appstore/apple_account.hpp"
#include "catalog/catalog.hpp"
#include "catalog/resolved.hpp"
#include "common/busy.hpp"
#include "common/signal.hpp"
#include "common/text.hpp"
#include "records/payloads.hpp"
#include "signin/ipatool_dialect.hpp"
#include "signin/login_prepare.hpp"
#include "update/app_update_schedule.hpp"

namespace quindal::catalog {
namespace {

using ipatool::CheckAnswer;

CheckAnswer cancelled()
{
    return CheckAnswer::stopped("cancelled", "Проверка остановлена.");
}

CheckAnswer tool_stop(std::string_view code = "")
{
    return ipatool::tool_check_stop(code);
}

CheckAnswer late()
{
    return CheckAnswer::stopped("network", "Apple не ответила вовремя. Проверенное сохранено, продолжите позже.");
}

ScheduleClock& clock_of(const CheckTiming& timing)
{
    return timing.clock != nullptr ? *timing.clock : app_update::real_schedule_clock();
}

// "list-versions" in the tool's dialect: ours takes "--platform iphone"; the public tool has no
// such flag, so after it refuses the line it is asked again without it. A tool that refuses our
// line and is not the public one either cannot check anything.
CheckAnswer ask_versions(const std::string& app_store_id, std::chrono::milliseconds limit, std::stop_token stop)
{
    auto tool = ipatool::find_ipatool();
    if (!tool) return tool_stop(tool.error().code);
    bool with_platform = signin::known_dialect(*tool) != signin::Dialect::Public;
    // At most two runs: going round again needs with_platform to be true, and it is cleared first.
    // Each run gets the full limit, so what bounds both together is the deadline in
    // check_app_versions.
    for (;;) {
        std::vector<std::string> line = {"list-versions", "--app-id", app_store_id};
        if (with_platform) line.insert(line.end(), {"--platform", "iphone"});
        auto run = ipatool::run_ipatool(line, limit, stop);
        if (!run) return run.error().code == "timeout" ? late() : tool_stop(run.error().code);
        if (!run->success && signin::is_refused_command_line(run->output) &&
            signin::known_dialect(*tool) != signin::Dialect::Public) {
            if (stop.stop_requested()) return tool_stop(); // dropped meanwhile: nobody reads this
            if (signin::learn_after_refusal(*tool) != signin::Dialect::Public) return tool_stop("unsuitable_tool");
            if (with_platform) {
                with_platform = false;
                continue;
            }
        }
        return ipatool::parse_version_list(run->success, run->output);
    }
}

std::string status_of(const CheckAnswer& answer)
{
    switch (answer.kind) {
    case CheckAnswer::Kind::Available: return "available";
    case CheckAnswer::Kind::Unavailable: return "unavailable";
    case CheckAnswer::Kind::Unknown:
    case CheckAnswer::Kind::Stop: break;
    }
    return "unknown";
}

records::CatalogCheckResult stopped_with(records::CheckStop stop)
{
    return records::CatalogCheckResult{std::move(stop)};
}

} // namespace

CheckAnswer check_app_versions(const std::string& app_store_id, const CheckTiming& timing)
{
    // An ID of the wrong form is reported as unknown without running the tool, so one bad entry
    // does not stop the rest of the check.
    if (!is_app_store_id(app_store_id)) return CheckAnswer::unknown();
    if (auto prepare = login_prepare::prepare_handle(); prepare && !prepare->is_ready()) {
        // Sign-in files that can never come, because the tool is missing, are not worth waiting for.
        if (auto failure = login_prepare::tool_failure(prepare->copy_status(), "")) return tool_stop(failure->code);
        return CheckAnswer::stopped("network", "Программа ещё готовит файлы для связи с Apple. Повторите немного позже.");
    }

    ScheduleClock& clock = clock_of(timing);
    const auto deadline = clock.now() + timing.limit;
    // Rounded up, since the runner takes whole milliseconds: a limit of 1.5 ms becomes 2 ms, so
    // the tool is not cut off before the deadline.
    const auto runner_limit = std::chrono::ceil<std::chrono::milliseconds>(timing.limit);

    // Outlives the worker, which the jthread's destructor stops and joins on every way out.
    std::mutex lock;
    std::optional<CheckAnswer> finished;
    Notify done;
    std::jthread worker([&](std::stop_token stop) {
        CheckAnswer answer = ask_versions(app_store_id, runner_limit, stop);
        {
            std::lock_guard held(lock);
            finished = std::move(answer);
        }
        done.notify();
    });

    for (;;) {
        // A stop asked for wins over an answer that came in meanwhile.
        if (CATALOG_CHECK_STOP.load()) return cancelled();
        {
            std::lock_guard held(lock);
            if (finished) return *finished;
        }
        const auto now = clock.now();
        // Tested after the answer, so one that is already there at the deadline still counts.
        if (now >= deadline) return late();
        // Waits until the next poll or the deadline, whichever is sooner. With the default times,
        // a wait that starts at 29.9 s runs to 30 s and not to 30.1 s.
        clock.wait(done, std::min(now + timing.poll, deadline), {});
    }
}

std::expected<records::CatalogCheckResult, CommandError> catalog_check(
    AppHandle& app, downloads::DownloadControl& control, service::ServiceClient& client,
    std::span<const std::string> keys, const CheckTiming& timing, const RandomSource& random)
{
    if (auto valid = validate_catalog_keys(keys, CHECK_KEY_LIMIT); !valid) return std::unexpected(valid.error());
    auto guard = ensure_idle(control);
    if (!guard) return std::unexpected(guard.error());
    // Cleared only once the guard is held. Done earlier, a call refused as busy would wipe out a
    // stop meant for the check that is running.
    CATALOG_CHECK_STOP.store(false);
    ScheduleClock& clock = clock_of(timing);
    const records::CheckStop cancel_stop = cancelled().stop;

    for (std::size_t at = 0; at < keys.size(); at += RESOLVE_CHUNK) {
        std::span<const std::string> chunk = keys.subspan(at, std::min(RESOLVE_CHUNK, keys.size() - at));

        // Read anew for every chunk, so a sign-out or a change of account during a long run is
        // noticed before the next keys are resolved.
        auto account = account::read_apple_account();
        if (!account) return std::unexpected(account.error());
        const std::optional<std::string> current = account_key(*account);
        if (!current) return stopped_with({"apple_login", "Войдите в Apple ID, чтобы проверить доступность."});
        {
            std::lock_guard held(RESOLVED_CATALOG.lock);
            auto& memory = RESOLVED_CATALOG.memory;
            // Entries found for one account say nothing about another, so a different account
            // starts with an empty memory.
            if (!memory || memory->account != current) memory = ResolvedMemory{current, {}};
        }
        if (CATALOG_CHECK_STOP.load()) return stopped_with(cancel_stop);

        auto resolved = resolve_catalog_keys(client, chunk, random);
        if (!resolved) return std::unexpected(resolved.error());
        // Keys the service did not resolve are reported as gone at once, without running the tool
        // for them.
        std::set<std::string> found;
        for (const auto& entry : *resolved) found.insert(entry.key);
        for (const auto& key : chunk)
            if (!found.contains(key)) (void)app.emit("catalog-check", records::to_json(records::CatalogCheckEvent{key, "gone"}));

        for (const auto& entry : *resolved) {
            if (CATALOG_CHECK_STOP.load()) return stopped_with(cancel_stop);
            CheckAnswer outcome = check_app_versions(entry.appStoreId, timing);
            // A stop concerns the run and not this app, so no event goes out for the app and the
            // remaining ones are left unchecked.
            if (outcome.kind == CheckAnswer::Kind::Stop) return stopped_with(outcome.stop);
            const std::string status = status_of(outcome);
            {
                std::lock_guard held(RESOLVED_CATALOG.lock);
                auto& memory = RESOLVED_CATALOG.memory;
                // A sign-out or another account meanwhile forgot the memory; nothing goes back in.
                if (memory && memory->account == current) {
                    // Every other status, "unknown" included, removes an earlier entry, so an app
                    // stays in memory only while its latest check found versions.
                    if (status == "available")
                        memory->entries[entry.key] = {entry.bundleId, entry.appStoreId};
                    else
                        memory->entries.erase(entry.key);
                }
            }
            (void)app.emit("catalog-check", records::to_json(records::CatalogCheckEvent{entry.key, status}));
            // The stop flag is not looked at during this pause; a stop asked for meanwhile is seen
            // before the next app or chunk.
            clock.sleep_until(clock.now() + timing.pause, {});
        }
    }
    return records::CatalogCheckResult{};
}

} // namespace quindal::catalog
