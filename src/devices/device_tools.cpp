/*
 * Runs an external program and turns the outcome into either its standard output or one
 * CommandError. A run by name looks the tool up, takes the time spent off the limit and hands over
 * to the run by path, which fills a process spec, blocks in platform::run_process and translates
 * the result. Failures of the run itself go through classify, while a program that ended badly
 * gives the device-unavailable error. Arguments are passed on unchecked, so identifiers have to go
 * through is_udid_text beforehand.
 */
#include "devices/device_tools.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/tools.hpp"
#include "platform/process.hpp"

namespace quindal {
namespace {

using Clock = std::chrono::steady_clock;

// Maps the runner's failures to fewer error codes: both caps share one answer, as do running out
// of time and being cancelled.
CommandError classify(const platform::ProcessError& error)
{
    using platform::ProcessFailure;
    switch (error.kind) {
    case ProcessFailure::NotFound:
    case ProcessFailure::LaunchFailed:
        return CommandError::make("launch_failed", "Не удалось запустить инструмент подключения.");
    case ProcessFailure::ReadFailed:
        return CommandError::make("read_failed", "Ошибка чтения ответа устройства.");
    case ProcessFailure::CapPassed:
    case ProcessFailure::MemoryPassed:
        return CommandError::make("response_too_large", "Устройство вернуло слишком большой ответ.");
    case ProcessFailure::TimedOut:
    case ProcessFailure::Cancelled:
        return CommandError::make("timeout",
                                  "iPhone не ответил за 30 секунд. Проверьте подключение и попробуйте снова.");
    }
    // Reached only for a kind that the switch does not list, so a newly added one still gives an
    // error.
    return CommandError::make("read_failed", "Не удалось получить результат команды.");
}

} // namespace

std::size_t device_tool_resident_cap()
{
#ifdef TEZMAR_TESTS
    if (const char* text = std::getenv("TEZMAR_TEST_RESIDENT_CAP"); text != nullptr) {
        std::size_t cap = 0;
        const char* end = text + std::strlen(text);
        auto [stop, error] = std::from_chars(text, end, cap);
        // The whole text must be a positive number that fits: "4096" is taken, while "", "0" and
        // "4096k" fall through to the normal cap. min keeps the override from raising the cap.
        if (error == std::errc() && stop == end && cap > 0) return std::min(cap, DEVICE_TOOL_RESIDENT_CAP);
    }
#endif
    return DEVICE_TOOL_RESIDENT_CAP;
}

std::chrono::milliseconds device_tool_timeout()
{
#ifdef TEZMAR_TESTS
    if (const char* text = std::getenv("TEZMAR_TEST_DEVICE_TOOL_TIMEOUT"); text != nullptr) {
        std::int64_t ms = 0;
        const char* end = text + std::strlen(text);
        auto [stop, error] = std::from_chars(text, end, ms);
        // max lets the override only lengthen the limit: 5000 still gives 30,000 ms, 60000 gives
        // 60,000 ms. Negative text parses, since the type is signed, and is then turned down by ms
        // > 0.
        if (error == std::errc() && stop == end && ms > 0)
            return std::max(std::chrono::milliseconds(ms), DEVICE_TOOL_TIMEOUT);
    }
#endif
    return DEVICE_TOOL_TIMEOUT;
}

CommandError missing_tool_error()
{
    return CommandError::make("missing_tool", "Не найден инструмент подключения. Проверьте зависимости в настройках.");
}

CommandError device_unavailable_error()
{
    return CommandError::make("device_unavailable",
                              "Нет доступа к iPhone. Проверьте кабель, разблокируйте телефон и подтвердите "
                              "«Доверять». Служба usbmuxd должна быть запущена.");
}

std::expected<std::string, CommandError> run_device_tool(const std::filesystem::path& program,
                                                         const std::vector<std::string>& args,
                                                         const DeviceToolLimits& limits)
{
    platform::ProcessSpec spec;
    spec.program = program;
    spec.args = args;
    // Capping at once rather than reading on: a tool flooding its output has nothing to tell us.
    spec.out = platform::StreamCapture{platform::Capture::FailPastCap, limits.out_cap, {}};
    // Standard error has its own cap, so a tool too talkative there fails even when its standard
    // output is small.
    spec.err = platform::StreamCapture{platform::Capture::FailPastCap, DEVICE_TOOL_ERR_CAP, {}};
    // Keeps the limit between zero and the common maximum: 45,000 ms becomes 30,000 in a normal
    // build, and a negative remainder from run_device_tool_by_name becomes 0.
    spec.timeout = std::clamp(limits.timeout, std::chrono::milliseconds(0), device_tool_timeout());
    spec.stop = limits.stop;
    spec.resident_cap = device_tool_resident_cap();

    auto result = platform::run_process(spec);
    if (!result) return std::unexpected(classify(result.error()));
    // Whatever the tool printed before a signal or a non-zero status is dropped, so callers do not
    // get a partial answer as a success.
    if (result->signalled || result->exit_code != 0) return std::unexpected(device_unavailable_error());
    return std::move(result->out);
}

std::expected<std::string, CommandError> run_device_tool_by_name(std::string_view key,
                                                                 const std::vector<std::string>& args,
                                                                 const DeviceToolLimits& limits)
{
    // Taken before the lookup so that the search counts. The clock is steady, so a change of the
    // system time cannot stretch or shrink the limit.
    const auto started = Clock::now();
    auto program = find_tool(key);
    if (!program) return std::unexpected(missing_tool_error());
    DeviceToolLimits left = limits;
    // With 30,000 ms allowed and 200 ms spent looking, 29,800 remain. The stop token and output
    // cap carry over unchanged in the copy.
    left.timeout = limits.timeout - std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    return run_device_tool(*program, args, left);
}

bool is_udid_text(std::string_view text)
{
    // The length test also turns away empty text, for which all_of would answer true.
    if (text.size() != 25 && text.size() != 40) return false;
    // Plain range comparisons do not depend on the locale, and characters such as '/', '.' and NUL
    // fall outside them.
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-';
    });
}

} // namespace quindal
