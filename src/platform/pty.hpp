#pragma once
// A program on a pseudo-terminal of its own: it leads a new session whose controlling terminal is
// the terminal's slave side, on its descriptors 0 to 2, with nothing else inherited and every
// signal back to its default. The terminal is made without echo, so what is typed into it (a
// password) never comes back on its output.
//
// Ownership: PtyMaster owns one descriptor of the master side; whoever reads from one closes it
// itself (never close a descriptor another thread reads). PtyChild is shared between the thread
// that waits for the exit and those that may kill; kill() is a no-op once the child is reaped, so
// a reused process id is never signalled. Everything is safe from any thread.
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/unique_fd.hpp"

namespace quindal::platform {

// A pipe whose read end a child gets as its standard input; the write end stays with its owner.
struct InputPipe {
    UniqueFd read;
    UniqueFd write;
};
std::expected<InputPipe, PlatformError> make_input_pipe();

// The running program; reaped exactly once, by wait().
class PtyChild {
public:
    PtyChild(int pid, int pidfd);
    ~PtyChild();
    PtyChild(const PtyChild&) = delete;
    PtyChild& operator=(const PtyChild&) = delete;

    int pid() const { return m_pid; }
    // Kills the program and everything in its process group, unless it was already reaped.
    void kill();
    // Waits without limit for the program to end, kills what it left in its group, reaps it and
    // answers the exit code (-1 when a signal ended it, or the wait failed).
    int wait();

private:
    int m_pid;
    int m_pidfd;
    std::mutex m_lock;
    bool m_reaped = false;
};

struct PtySession {
    // The master side; its reader owns it.
    UniqueFd master;
    std::shared_ptr<PtyChild> child;
};

// Opens a terminal of `rows` by `columns` (echo off) and starts `program` with `args` on it, the
// environment inherited plus `extra_env`. Errors name the call: "openpty"/"tcsetattr" for the
// terminal itself, anything else for the start.
struct PtyStartError {
    enum class Stage { Terminal, Start } stage;
    PlatformError error;
};
std::expected<PtySession, PtyStartError> start_in_pty(const std::filesystem::path& program,
                                                      const std::vector<std::string>& args,
                                                      const std::vector<std::pair<std::string, std::string>>& extra_env,
                                                      unsigned short rows, unsigned short columns);

// Another descriptor of the same master side (for the writer).
std::expected<UniqueFd, PlatformError> duplicate(int fd);

// Clears ECHO (and its companions) on the terminal behind the master, if the program turned it on.
// Answers whether it had to.
std::expected<bool, PlatformError> ensure_no_echo(int master);

// Writes all of `bytes` (retrying short writes and interrupted calls).
std::expected<void, PlatformError> write_all(int fd, std::string_view bytes);

} // namespace quindal::platform
