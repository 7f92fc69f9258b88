/*
 * Runs the ipatool program for short commands and turns process failures into errors with a code
 * and a Russian message for the user. run_ipatool looks the program up afresh on each call, puts
 * the global flags before the caller's arguments and merges both output streams into one text.
 * unsuitable_refusal then takes such a result and decides whether a refused command line means the
 * wrong tool is installed.
 */
#include "appstore/ipatool.hpp"

#include "common/tools.hpp"
#include "platform/process.hpp"
#include "signin/ipatool_dialect.hpp"

namespace quindal::ipatool {

std::expected<std::filesystem::path, CommandError> find_ipatool()
{
    auto path = find_tool("ipatool");
    if (!path) return std::unexpected(missing_ipatool("Скачивание недоступно"));
    return *path;
}

std::expected<ToolOutput, CommandError> run_ipatool(std::span<const std::string> args, std::chrono::milliseconds timeout,
                                                    std::stop_token stop)
{
    auto program = find_ipatool();
    if (!program) return std::unexpected(program.error());

    platform::ProcessSpec spec;
    spec.program = *program;
    spec.args = {"--format", "json", "--non-interactive"};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    // A broken pipe ends only that stream's reading; the exit still decides.
    spec.out = {platform::Capture::KeepFirst, stream_keep, {}, platform::ReadErrors::EndStream};
    spec.err = {platform::Capture::KeepFirst, stream_keep, {}, platform::ReadErrors::EndStream};
    spec.timeout = timeout;
    spec.stop = std::move(stop);

    auto run = platform::run_process(spec);
    if (!run) {
        switch (run.error().kind) {
        case platform::ProcessFailure::NotFound:
        case platform::ProcessFailure::LaunchFailed:
            return std::unexpected(CommandError::make("launch_failed", "Не удалось начать скачивание."));
        case platform::ProcessFailure::TimedOut:
            return std::unexpected(
                CommandError::make("timeout", "Apple не ответила за 30 секунд. Попробуйте позже."));
        // These kinds share the general "tool_failed" answer below.
        case platform::ProcessFailure::Cancelled:
        case platform::ProcessFailure::ReadFailed:
        case platform::ProcessFailure::CapPassed:
        case platform::ProcessFailure::MemoryPassed:
            break;
        }
        return std::unexpected(CommandError::make("tool_failed", "Не удалось получить ответ сервиса скачивания."));
    }
    ToolOutput out;
    // A process ended by a signal counts as failed whatever its exit code field holds.
    out.success = !run->signalled && run->exit_code == 0;
    out.output.reserve(run->out.size() + 1 + run->err.size());
    // The line feed keeps the last line of standard output apart from the first of standard error,
    // so a reader that works line by line does not see them fused.
    out.output.append(run->out).append("\n").append(run->err);
    return out;
}

std::optional<CommandError> unsuitable_refusal(const ToolOutput& run, std::string_view refused)
{
    if (run.success || !signin::is_refused_command_line(run.output)) return std::nullopt;
    auto tool = find_tool("ipatool");
    if (!tool) return std::nullopt;
    signin::Dialect dialect = signin::known_dialect(*tool);
    // A tool already known to be of neither dialect is not asked again. For the others the refusal
    // may mean that the remembered dialect is out of date, so it is learned anew before deciding.
    if (dialect != signin::Dialect::Neither) dialect = signin::learn_after_refusal(*tool);
    if (dialect == signin::Dialect::Public) return std::nullopt;
    return unsuitable_ipatool(refused);
}

} // namespace quindal::ipatool
