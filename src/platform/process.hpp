#pragma once
// Runs one external program to completion: an explicit argument vector (never a shell), standard
// input from /dev/null unless the caller hands in a descriptor, standard output and standard error read concurrently, each under its own
// capture policy, a time-out and cancellation from another thread. The child leads its own process
// group, and that whole group is killed on time-out, cancel, a cap passed (output or resident
// memory), a read failure, and also once the child itself has exited, so nothing it started
// outlives the call; the child is always reaped. A program that has exited answers with its own status even when something it
// started outside its group still holds the pipes: those are read for a short grace, then closed.
// run_process blocks its calling thread and is safe to call from any thread.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <sys/types.h>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace quindal::platform {

enum class Capture {
    // Stop the program as soon as the stream passes its cap.
    FailPastCap,
    // Keep the first `cap` bytes; read and drop the rest so the program never blocks on a full pipe.
    KeepFirst,
    // Keep the last `cap` bytes.
    KeepLast,
};

// What a failed read of a stream does.
enum class ReadErrors {
    // Stop the program and report ReadFailed.
    StopProgram,
    // End that stream's reading with what was kept; the program runs on and its exit decides.
    EndStream,
};

struct StreamCapture {
    Capture mode = Capture::KeepFirst;
    std::size_t cap = 65536;
    // Called on the running thread with every chunk as it arrives, before any capping.
    std::function<void(std::string_view)> on_chunk;
    ReadErrors read_errors = ReadErrors::StopProgram;
};

enum class Stream { Out, Err };

struct ProcessSpec {
    std::filesystem::path program;
    std::vector<std::string> args; // without the program itself
    // Set for the child only, over the parent's environment.
    std::vector<std::pair<std::string, std::string>> extra_env;
    StreamCapture out;
    StreamCapture err;
    std::chrono::milliseconds timeout{30000};
    std::stop_token stop;
    // When set, the child's standard input: typically the read end of a pipe whose write end the
    // caller keeps open for the run and closes when it likes. The caller still owns the descriptor.
    int stdin_fd = -1;
    // Called on the running thread once the program has been started (its launch succeeded),
    // before any of its output is read; never when it could not be started.
    std::function<void()> on_started;
    // When set, the program is stopped (MemoryPassed) once its own resident memory (its process
    // alone, not what it starts) passes this many bytes. A resident size rather than an address-space limit, so that a program built with
    // AddressSanitizer, which reserves terabytes it never touches, is held to the same bound. It is
    // looked at every few milliseconds: the program may pass it by what it touches meanwhile.
    std::size_t resident_cap = 0;
};

struct ProcessResult {
    // The exit code, or, when a signal ended the program, the signal number with `signalled` set.
    int exit_code = 0;
    bool signalled = false;
    std::string out;
    std::string err;
};

enum class ProcessFailure { NotFound, LaunchFailed, TimedOut, Cancelled, ReadFailed, CapPassed, MemoryPassed };

struct ProcessError {
    ProcessFailure kind;
    // The system call behind NotFound, LaunchFailed and ReadFailed.
    PlatformError cause;
    // The stream that passed its cap or failed to read.
    Stream stream = Stream::Out;
    // What had been captured when the run stopped.
    std::string out;
    std::string err;
};

std::expected<ProcessResult, ProcessError> run_process(const ProcessSpec& spec);

// For the exit path: kills the process group of every program run_process (or another launcher
// that enlists its children, like the pseudo-terminal's) is running, on any thread, and refuses to
// start any more (those calls answer Cancelled). Programs started by spawn_detached are not ours to
// end and are left alone. Safe from any thread.
void kill_all_process_groups();

// For launchers of their own: lists a started child's process group for the exit kill. False once
// the exit path has run: the caller must then kill the child at once. Forget the group just before
// reaping its leader, so a reused id is never killed.
bool enlist_process_group(pid_t group);
void forget_process_group(pid_t group);

} // namespace quindal::platform
