/*
 * Starts a program on a new pseudo-terminal with echo off and hands back the master end together
 * with a shared handle for killing and reaping the child. The child leads its own session, so its
 * pid is also the id of the group that gets signalled. wait() blocks without reaping, then takes
 * the lock that kill() also takes, and kills the group and reaps under it. The remaining functions
 * work on plain descriptors: a pipe, a duplicate, a complete write and a renewed check that echo
 * is off.
 */
#include "platform/pty.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "platform/process.hpp"

extern char** environ;

namespace quindal::platform {

// Both ends are close-on-exec, so a program gets one only by an explicit dup2 onto another number,
// which clears the flag on the copy.
std::expected<InputPipe, PlatformError> make_input_pipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(PlatformError{"pipe2", errno});
    return InputPipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

PtyChild::PtyChild(int pid, int pidfd) : m_pid(pid), m_pidfd(pidfd) {}

// Neither kills nor reaps: a child nobody has waited for stays behind, as a zombie once it exits.
PtyChild::~PtyChild()
{
    if (m_pidfd >= 0) ::close(m_pidfd);
}

void PtyChild::kill()
{
    std::lock_guard lock(m_lock);
    if (m_reaped) return;
    // The pidfd reaches the child alone; the group signal below also reaches what it started.
    if (m_pidfd >= 0) ::syscall(SYS_pidfd_send_signal, m_pidfd, SIGKILL, nullptr, 0);
    // The child leads its own session and group; until it is reaped its id cannot name anyone else.
    ::kill(-m_pid, SIGKILL);
}

// Call it once, as the group kill relies on the child still being unreaped. Both branches see the
// exit but leave a zombie, which keeps the id reserved.
int PtyChild::wait()
{
    if (m_pidfd >= 0) {
        pollfd watched{m_pidfd, POLLIN, 0};
        while (::poll(&watched, 1, -1) < 0 && errno == EINTR) {
        }
    } else {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
    }
    // Taken only after the exit: held during the wait above, it would block kill() for as long as
    // the child runs.
    std::lock_guard lock(m_lock);
    // Whatever it started goes with it, while its group id is still reserved by the zombie.
    ::kill(-m_pid, SIGKILL);
    forget_process_group(m_pid);
    int status = 0;
    pid_t got;
    while ((got = ::waitpid(m_pid, &status, 0)) < 0 && errno == EINTR) {
    }
    m_reaped = true;
    // An exit with 3 gives 3; a child ended by a signal, kill() included, gives -1.
    if (got != m_pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

namespace {

// The pointers borrow the strings' buffers, so `texts` must stay alive and unchanged until the
// spawn.
std::vector<char*> argv_pointers(std::vector<std::string>& texts)
{
    std::vector<char*> out;
    for (auto& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// ECHONL is listed because it echoes newlines even with ECHO off.
constexpr tcflag_t echo_flags = ECHO | ECHOE | ECHOK | ECHONL;

} // namespace

std::expected<PtySession, PtyStartError> start_in_pty(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      const std::vector<std::pair<std::string, std::string>>& extra_env,
                                                      unsigned short rows, unsigned short columns)
{
    auto terminal_error = [](const char* call) {
        return std::unexpected(PtyStartError{PtyStartError::Stage::Terminal, {call, errno}});
    };
    int master_fd = -1;
    int slave_fd = -1;
    winsize size{};
    size.ws_row = rows;
    size.ws_col = columns;
    if (::openpty(&master_fd, &slave_fd, nullptr, nullptr, &size) != 0) return terminal_error("openpty");
    UniqueFd master(master_fd);
    UniqueFd slave(slave_fd);
    ::fcntl(master.get(), F_SETFD, FD_CLOEXEC);
    ::fcntl(slave.get(), F_SETFD, FD_CLOEXEC);
    termios mode{};
    if (::tcgetattr(slave.get(), &mode) != 0) return terminal_error("tcgetattr");
    // Cleared before the spawn, so even input written at once does not come back as output.
    mode.c_lflag &= ~echo_flags;
    if (::tcsetattr(slave.get(), TCSANOW, &mode) != 0) return terminal_error("tcsetattr");
    char name[128];
    if (::ptsname_r(master.get(), name, sizeof name) != 0) return terminal_error("ptsname_r");

    // The posix_spawn family returns its error code, so it is passed in rather than read from
    // errno.
    auto start_error = [](std::string call, int code) {
        return std::unexpected(PtyStartError{PtyStartError::Stage::Start, {std::move(call), code}});
    };
    posix_spawn_file_actions_t actions;
    if (int failed = posix_spawn_file_actions_init(&actions); failed != 0)
        return start_error("posix_spawn_file_actions_init", failed);
    // Opened after the new session is made, so the terminal becomes the controlling one.
    int failed = posix_spawn_file_actions_addopen(&actions, 0, name, O_RDWR, 0);
    if (failed == 0) failed = posix_spawn_file_actions_adddup2(&actions, 0, 1);
    if (failed == 0) failed = posix_spawn_file_actions_adddup2(&actions, 0, 2);
    if (failed == 0) failed = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    if (failed == 0) failed = posix_spawnattr_init(&attributes);
    // The attributes are not initialised on this path, so only the file actions are destroyed.
    if (failed != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return start_error("posix_spawn setup", failed);
    }
    sigset_t no_signals;
    sigset_t all_signals;
    sigemptyset(&no_signals);
    sigfillset(&all_signals);
    // From here a failure skips the remaining steps and the spawn but still passes both destroy
    // calls. Blocked and ignored signals would otherwise carry over into the program.
    failed = posix_spawnattr_setsigmask(&attributes, &no_signals);
    if (failed == 0) failed = posix_spawnattr_setsigdefault(&attributes, &all_signals);
    if (failed == 0)
        failed = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK |
                                                           POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv_texts{program.string()};
    argv_texts.insert(argv_texts.end(), args.begin(), args.end());
    std::vector<std::string> env_texts;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view line(*entry);
        bool replaced = false;
        // With key PATH, "PATH=/bin" is replaced, while "PATH_X=1" stays because the character at
        // index 4 is not '='.
        for (const auto& [key, value] : extra_env)
            if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') replaced = true;
        if (!replaced) env_texts.emplace_back(line);
    }
    for (const auto& [key, value] : extra_env) env_texts.push_back(key + "=" + value);
    auto argv = argv_pointers(argv_texts);
    auto envp = argv_pointers(env_texts);

    pid_t pid = -1;
    if (failed == 0) failed = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (failed != 0) return start_error("posix_spawn " + program.string(), failed);

    // Only the child keeps the slave open now, so its end (and its group's) ends the output.
    slave.reset();
    // On failure this is -1, and PtyChild then falls back to waitid and the group signal.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    auto child = std::make_shared<PtyChild>(pid, pidfd);
    // Listed for the exit kill like every tool; past the exit it must not run on.
    if (!enlist_process_group(pid)) child->kill();
    // A child refused by the list is returned too, already killed, so the caller still has to wait
    // for it.
    return PtySession{std::move(master), std::move(child)};
}

// The flag is set in the same call, leaving no moment in which a spawn on another thread could
// inherit the copy.
std::expected<UniqueFd, PlatformError> duplicate(int fd)
{
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return std::unexpected(PlatformError{"fcntl F_DUPFD_CLOEXEC", errno});
    return UniqueFd(copy);
}

// True means echo had been turned back on and was cleared again, false that it was already off.
// The program may turn it on again right after.
std::expected<bool, PlatformError> ensure_no_echo(int master)
{
    termios mode{};
    if (::tcgetattr(master, &mode) != 0) return std::unexpected(PlatformError{"tcgetattr", errno});
    if ((mode.c_lflag & echo_flags) == 0) return false;
    mode.c_lflag &= ~echo_flags;
    if (::tcsetattr(master, TCSANOW, &mode) != 0) return std::unexpected(PlatformError{"tcsetattr", errno});
    return true;
}

// Continues after short writes: if 4 of 10 bytes are taken, the next call offers the other 6. An
// error may come after part was written, and does not say how much.
std::expected<void, PlatformError> write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t put = ::write(fd, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(PlatformError{"write", errno});
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
}

} // namespace quindal::platform
