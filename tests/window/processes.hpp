#pragma once
// The processes a window test looks for, read from /proc: the programs it started by their
// executable, and the helpers WebKit starts under them.
#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace quindal::test {

inline std::vector<pid_t> all_processes()
{
    std::vector<pid_t> pids;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        pid_t pid = 0;
        auto [end, fault] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (fault == std::errc() && end == name.data() + name.size() && pid > 0) pids.push_back(pid);
    }
    return pids;
}

// Live processes running `program` (its links resolved, as the kernel records it).
inline std::vector<pid_t> processes_of(const std::filesystem::path& program)
{
    std::vector<pid_t> found;
    for (pid_t pid : all_processes()) {
        std::error_code error;
        auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
        if (!error && exe == program) found.push_back(pid);
    }
    return found;
}

// The arguments of `pid`, space-separated.
inline std::string command_line(pid_t pid)
{
    // Read with the system calls: the process may end meanwhile, and a stream would throw then.
    std::string text;
    int fd = ::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char chunk[4096];
    for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(got));
    ::close(fd);
    for (char& c : text)
        if (c == '\0') c = ' ';
    return text;
}

inline std::optional<pid_t> parent_of(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // "pid (comm) state ppid …": the name may hold spaces and parentheses, the last ')' ends it.
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) return std::nullopt;
    std::string_view rest = std::string_view(stat).substr(close + 4);
    pid_t parent = 0;
    if (std::from_chars(rest.data(), rest.data() + rest.size(), parent).ec != std::errc()) return std::nullopt;
    return parent;
}

// Running, not ended and waiting to be reaped.
inline bool alive(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return false;
    auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// Processes under `ancestor` whose executable's file name is `name`.
inline std::vector<pid_t> descendants_named(pid_t ancestor, std::string_view name)
{
    std::vector<pid_t> found;
    for (pid_t pid : all_processes()) {
        std::error_code error;
        auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
        if (error || exe.filename() != name) continue;
        for (auto up = parent_of(pid); up && *up > 1; up = parent_of(*up)) {
            if (*up == ancestor) {
                found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

} // namespace quindal::test
