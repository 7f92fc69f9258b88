/*
 * Runs one read from a phone, writes the answer to standard output and returns the outcome as a
 * status: 0 for success, 1 for a failed read, 2 for bad arguments, 3 for output that could not be
 * written.
 */
#include "main/child_modes.hpp"

#include <cerrno>
#include <csignal>
#include <string>
#include <unistd.h>

#include "devices/app_icons.hpp"
#include "devices/apps.hpp"

namespace quindal {
namespace {

// A parent that stops reading must give the child status 3, not kill it.
void ignore_broken_pipe()
{
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace

bool write_standard_output(std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t written = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        // Zero counts as failure too, or the loop could repeat without progress.
        if (written <= 0) return false;
        // A pipe may take only part of the bytes; the rest goes in the next round.
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

int read_apps_child(std::span<const std::string_view> args)
{
    ignore_broken_pipe();
    if (args.size() != 1) return 2;
    auto answer = read_apps_from_phone(args[0]);
    if (!answer) return answer.error() == ReadAppsFailure::BadArguments ? 2 : 1;
    return write_standard_output(*answer) ? 0 : 3;
}

int read_icons_child(std::span<const std::string_view> args)
{
    ignore_broken_pipe();
    auto answer = read_icons_from_phone(args);
    if (!answer) return answer.error() == ReadIconsFailure::BadArguments ? 2 : 1;
    return write_standard_output(*answer) ? 0 : 3;
}

} // namespace quindal
