/*
 * Answers whether the signed-in Apple ID can still get an app, or one version of it, by running
 * one App Store tool command and turning its output into a small result record. Both commands take
 * the same path: the ids are checked as text, the busy guard is taken, the account is read, gate
 * may stop the check, ask runs the tool and to_result converts the answer. Bad ids, a refused
 * guard and a failed account read come back as errors; later obstacles become a result with status
 * "stop". The guard is a local, so it covers the account read and the tool runs.
 */
#include "appstore/checks.hpp"

#include <vector>

#include "appstore/apple_account.hpp"
#include "appstore/ipatool.hpp"
#include "common/busy.hpp"
#include "signin/ipatool_dialect.hpp"
#include "signin/login_prepare.hpp"

namespace quindal::downloads {
namespace {

using ipatool::CheckAnswer;

// Only ASCII digits pass, so "", "-1" and "12 " are refused before they reach a command line.
// Twenty characters fit the largest unsigned 64-bit number, but the value itself is not
// range-checked.
bool digits_only(const std::string& text)
{
    if (text.empty() || text.size() > 20) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// "000" gives true and "010" false. Empty text would also give true, so version_check calls
// digits_only first.
bool all_zeros(const std::string& text)
{
    return text.find_first_not_of('0') == std::string::npos;
}

// What keeps a check from asking Apple: no usable sign-in, or sign-in files that are not ready.
std::optional<CheckAnswer> gate(const records::AccountStatus& account, const char* login_message)
{
    // Either identifier is enough: an account without a dsid still passes on its e-mail hash.
    if (!account.available || (!account.dsid && !account.email_hash))
        return CheckAnswer::stopped("apple_login", login_message);
    // Without a handle the readiness test is skipped and the check goes ahead.
    if (auto prepare = login_prepare::prepare_handle(); prepare && !prepare->is_ready()) {
        // Waiting is in vain when the tool itself is missing or unsuitable.
        if (auto failure = login_prepare::tool_failure(prepare->copy_status(), ""))
            return ipatool::tool_check_stop(failure->code);
        return CheckAnswer::stopped("network", "Программа ещё готовит файлы для связи с Apple. Повторите немного позже.");
    }
    return std::nullopt;
}

// Runs one check's command line; `platform` adds "--platform iphone" for our tool, and the public
// tool, which has none, is asked again without it. Parses what came back with `parse`.
CheckAnswer ask(std::vector<std::string> args, bool platform, CheckAnswer (*parse)(bool, std::string_view))
{
    auto tool = ipatool::find_ipatool();
    if (!tool) return ipatool::tool_check_stop(tool.error().code);
    bool with_platform = platform && signin::known_dialect(*tool) != signin::Dialect::Public;
    for (;;) {
        // Each pass extends a fresh copy, so the options added for the first run are not in the
        // second.
        auto line = args;
        if (with_platform) line.insert(line.end(), {"--platform", "iphone"});
        auto run = ipatool::run_ipatool(line, check_timeout());
        if (!run) {
            if (run.error().code == "timeout")
                return CheckAnswer::stopped("network", "Apple не ответила вовремя. Проверенное сохранено, продолжите позже.");
            return ipatool::tool_check_stop(run.error().code);
        }
        // A refusal leads to at most one more run: with_platform is cleared before the repeat. If
        // the option was not sent, a repeat would be identical, so the output goes to the parser.
        if (!run->success && signin::is_refused_command_line(run->output) &&
            signin::known_dialect(*tool) != signin::Dialect::Public) {
            auto dialect = signin::learn_after_refusal(*tool);
            if (dialect != signin::Dialect::Public) return ipatool::tool_check_stop("unsuitable_tool");
            if (with_platform) {
                with_platform = false;
                continue;
            }
        }
        return parse(run->success, run->output);
    }
}

template <class Result>
Result to_result(const CheckAnswer& answer)
{
    Result result;
    switch (answer.kind) {
    case CheckAnswer::Kind::Available: result.status = "available"; break;
    case CheckAnswer::Kind::Unavailable: result.status = "unavailable"; break;
    case CheckAnswer::Kind::Unknown: result.status = "unknown"; break;
    case CheckAnswer::Kind::Stop:
        result.status = "stop";
        result.stop = answer.stop;
        break;
    }
    // Lets one template serve both records: the assignment is compiled only for a result type that
    // has a version member.
    if constexpr (requires { result.version; })
        if (answer.kind == CheckAnswer::Kind::Available) result.version = answer.version;
    return result;
}

} // namespace

std::chrono::milliseconds& check_timeout()
{
    // No lock protects this value, and ask reads it for each run, so change it only while no check
    // is running.
    static std::chrono::milliseconds timeout = ipatool::run_timeout;
    return timeout;
}

std::expected<records::VersionCheck, CommandError> version_check(DownloadControl& control,
                                                                  const std::string& app_store_id,
                                                                  const std::string& external_version_id)
{
    for (const auto* id : {&app_store_id, &external_version_id})
        if (!digits_only(*id) || all_zeros(*id))
            return std::unexpected(CommandError::make("invalid", "У версии нет данных App Store — проверить нельзя."));
    auto guard = ensure_idle(control);
    if (!guard) return std::unexpected(guard.error());
    auto account = account::read_apple_account();
    if (!account) return std::unexpected(account.error());
    if (auto stopped = gate(*account, "Войдите в Apple ID, чтобы проверить версии."))
        return to_result<records::VersionCheck>(*stopped);
    // With `platform` false the option is never sent, so a refused command line cannot cause a
    // second run here.
    return to_result<records::VersionCheck>(ask({"get-version-metadata", "--app-id", app_store_id,
                                                 "--external-version-id", external_version_id},
                                                false, ipatool::parse_version_metadata));
}

std::expected<records::PurchaseCheck, CommandError> purchase_check(DownloadControl& control,
                                                                    const std::string& app_store_id)
{
    if (!digits_only(app_store_id))
        return std::unexpected(CommandError::make("invalid", "У приложения нет данных App Store — проверить нельзя."));
    auto guard = ensure_idle(control);
    if (!guard) return std::unexpected(guard.error());
    auto account = account::read_apple_account();
    if (!account) return std::unexpected(account.error());
    if (auto stopped = gate(*account, "Войдите в Apple ID, чтобы проверить доступность."))
        return to_result<records::PurchaseCheck>(*stopped);
    return to_result<records::PurchaseCheck>(
        ask({"list-versions", "--app-id", app_store_id}, true, ipatool::parse_version_list));
}

} // namespace quindal::downloads
