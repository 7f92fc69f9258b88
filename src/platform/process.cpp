#include "platform/process.hpp"
#include "platform/unique_fd.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quindal::platform {
namespace {

using Clock = std::chrono::steady_clock;

using Fd = UniqueFd;

struct Pipe {
    Fd read;
    Fd write;
};

std::optional<Pipe> make_pipe()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// The process groups of children not yet reaped, so the exit path can end them: a command thread
// still running a tool when the program ends would otherwise leave the tool behind. A group stays
// listed until just before its leader is reaped, so its id cannot have been reused meanwhile.
struct LiveGroups {
    std::mutex lock;
    std::set<pid_t> groups;
    bool closed = false;
};

LiveGroups& live_groups()
{
    // Never destroyed: detached threads may still start or end tools while the process exits.
    static auto* groups = new LiveGroups;
    return *groups;
}

// After a tool has exited, what is still holding its pipes gets this long to finish writing.
constexpr std::chrono::milliseconds exit_grace{200};
// Without a pidfd the exit is found by asking this often.
constexpr std::chrono::milliseconds exit_poll{10};
// A program under a resident cap has its memory looked at this often.
constexpr std::chrono::milliseconds resident_poll{10};

// Spawn settings destroyed only once they were initialised.
struct SpawnActions {
    posix_spawn_file_actions_t value;
    bool ready = false;
    int init()
    {
        int rc = posix_spawn_file_actions_init(&value);
        ready = rc == 0;
        return rc;
    }
    ~SpawnActions()
    {
        if (ready) posix_spawn_file_actions_destroy(&value);
    }
};

struct SpawnAttributes {
    posix_spawnattr_t value;
    bool ready = false;
    int init()
    {
        int rc = posix_spawnattr_init(&value);
        ready = rc == 0;
        return rc;
    }
    ~SpawnAttributes()
    {
        if (ready) posix_spawnattr_destroy(&value);
    }
};

// Owns the running child: whatever path leaves run_process, the group dies and the child is reaped.
class Child {
public:
    explicit Child(pid_t pid) : m_pid(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // False when the exit path has already ended every tool: the child is then killed at once.
    bool enlist() { return enlist_process_group(m_pid); }

    ~Child()
    {
        if (!m_reaped) {
            kill_group();
            reap();
        }
    }

    pid_t pid() const { return m_pid; }

    // Only valid while the child is not yet reaped: until then its pid, and so its group id,
    // cannot be reused by an unrelated process.
    void kill_group()
    {
        if (!m_reaped) ::kill(-m_pid, SIGKILL);
    }

    // Whether the child has exited, without reaping it: until it is reaped its group may be killed.
    bool exited() const
    {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return errno != EINTR; // ECHILD: nothing left to wait for
        return info.si_pid == m_pid;
    }

    int reap()
    {
        forget_process_group(m_pid);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_reaped = true;
        return status;
    }

private:
    pid_t m_pid;
    bool m_reaped = false;
};

// The resident memory of one process in bytes, from /proc; 0 once it is gone or a zombie.
std::size_t resident_bytes(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/statm";
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return 0;
    char text[128];
    ssize_t got;
    while ((got = ::read(file.get(), text, sizeof text - 1)) < 0 && errno == EINTR) {
    }
    if (got <= 0) return 0;
    text[got] = '\0';
    // "size resident shared ...", in pages.
    unsigned long long size = 0;
    unsigned long long resident = 0;
    if (std::sscanf(text, "%llu %llu", &size, &resident) != 2) return 0;
    static const auto page = static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE));
    return static_cast<std::size_t>(resident * page);
}

struct Reading {
    const StreamCapture* policy;
    std::string captured;
    Fd fd;
    bool open = true;
};

std::vector<std::string> child_environment(const ProcessSpec& spec)
{
    std::vector<std::string> env;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view line(*entry);
        bool replaced = false;
        for (const auto& [name, value] : spec.extra_env) {
            if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == '=') {
                replaced = true;
                break;
            }
        }
        if (!replaced) env.emplace_back(line);
    }
    for (const auto& [name, value] : spec.extra_env) env.push_back(name + "=" + value);
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

enum class Take { Ok, CapPassed };

Take take_chunk(Reading& reading, std::string_view chunk)
{
    const StreamCapture& policy = *reading.policy;
    if (policy.on_chunk) policy.on_chunk(chunk);
    switch (policy.mode) {
    case Capture::FailPastCap:
        if (reading.captured.size() + chunk.size() > policy.cap) {
            reading.captured.append(chunk.substr(0, policy.cap - reading.captured.size()));
            return Take::CapPassed;
        }
        reading.captured.append(chunk);
        return Take::Ok;
    case Capture::KeepFirst:
        if (reading.captured.size() < policy.cap)
            reading.captured.append(chunk.substr(0, policy.cap - reading.captured.size()));
        return Take::Ok;
    case Capture::KeepLast:
        reading.captured.append(chunk);
        // Trimming only past twice the cap keeps the copying linear in the output's length.
        if (reading.captured.size() > 2 * policy.cap + 65536)
            reading.captured.erase(0, reading.captured.size() - policy.cap);
        return Take::Ok;
    }
    return Take::Ok;
}

void finish_capture(Reading& reading)
{
    if (reading.policy->mode == Capture::KeepLast && reading.captured.size() > reading.policy->cap)
        reading.captured.erase(0, reading.captured.size() - reading.policy->cap);
}

} // namespace

std::expected<ProcessResult, ProcessError> run_process(const ProcessSpec& spec)
{
    auto refuse = [](ProcessFailure kind, PlatformError cause) {
        return std::unexpected(ProcessError{kind, std::move(cause), Stream::Out, {}, {}});
    };

    struct stat info{};
    if (::stat(spec.program.c_str(), &info) != 0)
        return refuse(errno == ENOENT || errno == ENOTDIR ? ProcessFailure::NotFound : ProcessFailure::LaunchFailed,
                      {"stat " + spec.program.string(), errno});
    if (!S_ISREG(info.st_mode)) return refuse(ProcessFailure::LaunchFailed, {"stat " + spec.program.string(), EACCES});

    auto out_pipe = make_pipe();
    auto err_pipe = make_pipe();
    if (!out_pipe || !err_pipe) return refuse(ProcessFailure::LaunchFailed, {"pipe2", errno});
    Fd cancel_event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (cancel_event.get() < 0) return refuse(ProcessFailure::LaunchFailed, {"eventfd", errno});

    SpawnActions actions;
    if (int rc = actions.init(); rc != 0) return refuse(ProcessFailure::LaunchFailed, {"posix_spawn_file_actions_init", rc});
    int rc = spec.stdin_fd >= 0 ? posix_spawn_file_actions_adddup2(&actions.value, spec.stdin_fd, 0)
                                : posix_spawn_file_actions_addopen(&actions.value, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions.value, out_pipe->write.get(), 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions.value, err_pipe->write.get(), 2);
    // Descriptors other threads opened without close-on-exec must not leak into the tool.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions.value, 3);
    if (rc != 0) return refuse(ProcessFailure::LaunchFailed, {"posix_spawn_file_actions", rc});

    SpawnAttributes attributes;
    if (rc = attributes.init(); rc != 0) return refuse(ProcessFailure::LaunchFailed, {"posix_spawnattr_init", rc});
    sigset_t no_signals;
    sigset_t all_signals;
    sigemptyset(&no_signals);
    sigfillset(&all_signals);
    rc = posix_spawnattr_setsigmask(&attributes.value, &no_signals);
    // We ignore SIGPIPE ourselves; the tool must get the default behaviour back.
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes.value, &all_signals);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attributes.value, 0);
    if (rc == 0)
        rc = posix_spawnattr_setflags(&attributes.value, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc != 0) return refuse(ProcessFailure::LaunchFailed, {"posix_spawnattr", rc});

    std::vector<std::string> argv_texts;
    argv_texts.push_back(spec.program.string());
    argv_texts.insert(argv_texts.end(), spec.args.begin(), spec.args.end());
    std::vector<std::string> env_texts = child_environment(spec);
    auto argv = pointers(argv_texts);
    auto envp = pointers(env_texts);

    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, spec.program.c_str(), &actions.value, &attributes.value, argv.data(), envp.data());
    if (spawned != 0)
        return refuse(spawned == ENOENT ? ProcessFailure::NotFound : ProcessFailure::LaunchFailed,
                      {"posix_spawn " + spec.program.string(), spawned});

    Child child(pid);
    out_pipe->write.reset();
    err_pipe->write.reset();
    if (!child.enlist()) return refuse(ProcessFailure::Cancelled, {});
    if (spec.on_started) spec.on_started();
    Fd exit_watch(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));

    std::array<Reading, 2> streams{Reading{&spec.out, {}, std::move(out_pipe->read)},
                                   Reading{&spec.err, {}, std::move(err_pipe->read)}};
    const int cancel_fd = cancel_event.get();
    std::stop_callback on_stop(spec.stop, [cancel_fd] {
        std::uint64_t one = 1;
        [[maybe_unused]] auto ignored = ::write(cancel_fd, &one, sizeof one);
    });

    auto stop_with = [&](ProcessFailure kind, PlatformError cause, Stream stream) {
        child.kill_group();
        child.reap();
        return std::unexpected(ProcessError{kind, std::move(cause), stream,
                                            std::move(streams[0].captured), std::move(streams[1].captured)});
    };

    const auto deadline = Clock::now() + spec.timeout;
    bool exited = false;
    // Once the program has exited: how long its pipes are still read.
    std::optional<Clock::time_point> grace_end;
    std::array<char, 65536> buffer;
    for (;;) {
        if (spec.stop.stop_requested()) return stop_with(ProcessFailure::Cancelled, {}, Stream::Out);
        const auto now = Clock::now();
        if (!exited && child.exited()) {
            // The program is done; whatever it left running in its group goes with it, so a
            // straggler holding our pipes cannot keep us waiting. One that left the group gets a
            // short grace to finish writing, then its pipes are closed on it: the program's own
            // status is the answer either way.
            exited = true;
            child.kill_group();
            grace_end = now + exit_grace;
        }
        if (exited && ((!streams[0].open && !streams[1].open) || now >= *grace_end)) break;
        if (!exited && now >= deadline) return stop_with(ProcessFailure::TimedOut, {}, Stream::Out);
        if (!exited && spec.resident_cap > 0 && resident_bytes(child.pid()) > spec.resident_cap)
            return stop_with(ProcessFailure::MemoryPassed, {}, Stream::Out);

        auto until = exited ? *grace_end : deadline;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + std::chrono::milliseconds(1);
        left = std::min(left, std::chrono::milliseconds(1000));
        // Without a pidfd nothing wakes us at the exit, so it is asked for often.
        if (!exited && exit_watch.get() < 0) left = std::min(left, exit_poll);
        if (!exited && spec.resident_cap > 0) left = std::min(left, resident_poll);

        std::array<pollfd, 4> watched{};
        nfds_t count = 0;
        int slot_of[2] = {-1, -1};
        for (int i = 0; i < 2; ++i) {
            if (!streams[i].open) continue;
            slot_of[i] = static_cast<int>(count);
            watched[count++] = pollfd{streams[i].fd.get(), POLLIN, 0};
        }
        if (!exited && exit_watch.get() >= 0) watched[count++] = pollfd{exit_watch.get(), POLLIN, 0};
        watched[count++] = pollfd{cancel_fd, POLLIN, 0};

        int ready = ::poll(watched.data(), count, static_cast<int>(left.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return stop_with(ProcessFailure::ReadFailed, {"poll", errno}, Stream::Out);
        }
        for (int i = 0; i < 2; ++i) {
            if (slot_of[i] < 0 || watched[slot_of[i]].revents == 0) continue;
            Reading& reading = streams[i];
            ssize_t got = ::read(reading.fd.get(), buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                if (reading.policy->read_errors == ReadErrors::EndStream) {
                    reading.open = false;
                    reading.fd.reset();
                    continue;
                }
                return stop_with(ProcessFailure::ReadFailed, {"read", errno}, i == 0 ? Stream::Out : Stream::Err);
            }
            if (got == 0) {
                reading.open = false;
                reading.fd.reset();
                continue;
            }
            if (take_chunk(reading, std::string_view(buffer.data(), static_cast<std::size_t>(got))) == Take::CapPassed)
                return stop_with(ProcessFailure::CapPassed, {}, i == 0 ? Stream::Out : Stream::Err);
        }
    }

    for (auto& reading : streams) reading.fd.reset();

    child.kill_group();
    int status = child.reap();
    for (auto& reading : streams) finish_capture(reading);
    ProcessResult result;
    if (WIFSIGNALED(status)) {
        result.signalled = true;
        result.exit_code = WTERMSIG(status);
    } else {
        result.exit_code = WEXITSTATUS(status);
    }
    result.out = std::move(streams[0].captured);
    result.err = std::move(streams[1].captured);
    return result;
}

bool enlist_process_group(pid_t group)
{
    LiveGroups& live = live_groups();
    std::lock_guard lock(live.lock);
    if (live.closed) return false;
    live.groups.insert(group);
    return true;
}

void forget_process_group(pid_t group)
{
    LiveGroups& live = live_groups();
    std::lock_guard lock(live.lock);
    live.groups.erase(group);
}

void kill_all_process_groups()
{
    LiveGroups& live = live_groups();
    std::lock_guard lock(live.lock);
    live.closed = true;
    for (pid_t group : live.groups) ::kill(-group, SIGKILL);
}

} // namespace quindal::platform
