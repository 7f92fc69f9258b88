#pragma once
// How much resident memory a reader takes. The process's own peak (`peak_resident_bytes`) only
// ever grows, so within a suite an earlier test's peak can hide a later one's; `run_in_child` runs
// the work in a child of its own and reports that child's growth alone.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "support/eventually.hpp"

namespace quindal::test {

inline std::uint64_t peak_resident_bytes()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

struct ChildRun {
    std::string outcome;          // what `work` answered
    std::uint64_t peak_growth = 0; // how far the child's peak rose above what it held when it began
};

// Runs `work` in a forked child and hands back its answer with the child's own peak growth; nothing
// when the child died, or was still running at the hang guard (then it is killed). A child starts
// with its parent's resident pages and a peak of their size, so what it adds is its own. `work`
// must not use the test framework's assertions: the child's failures are not the parent's.
inline std::optional<ChildRun> run_in_child(const std::function<std::string()>& work)
{
    int ends[2];
    if (::pipe(ends) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(ends[0]);
        ::close(ends[1]);
        return std::nullopt;
    }
    if (child == 0) {
        ::close(ends[0]);
        const std::uint64_t before = peak_resident_bytes();
        const std::string outcome = work();
        const std::uint64_t growth = peak_resident_bytes() - before;
        std::string message(reinterpret_cast<const char*>(&growth), sizeof growth);
        message += outcome;
        for (std::size_t sent = 0; sent < message.size();) {
            const ssize_t wrote = ::write(ends[1], message.data() + sent, message.size() - sent);
            if (wrote <= 0) ::_exit(2);
            sent += static_cast<std::size_t>(wrote);
        }
        ::_exit(0);
    }
    ::close(ends[1]);
    std::string message;
    const auto until = std::chrono::steady_clock::now() + HANG_GUARD;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < until) {
        pollfd ready{ends[0], POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0) continue;
        char buffer[4096];
        const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
        if (got > 0)
            message.append(buffer, static_cast<std::size_t>(got));
        else if (got == 0 || errno != EINTR)
            ended = true;
    }
    ::close(ends[0]);
    if (!ended) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ended || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || message.size() < sizeof(std::uint64_t))
        return std::nullopt;
    ChildRun run;
    std::memcpy(&run.peak_growth, message.data(), sizeof run.peak_growth);
    run.outcome = message.substr(sizeof run.peak_growth);
    return run;
}

} // namespace quindal::test
