/*
 * Runs the driver to its end: a feeder thread writes the script while the calling thread waits for
 * the process, and the collected output is then split into lines.
 */
#include "support/invoke_session.hpp"

#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/process.hpp"
#include "platform/pty.hpp"

namespace quindal::test {

SessionRun run_invoke_session(const std::vector<std::string>& args, const std::string& script)
{
    SessionRun out;
    auto input = platform::make_input_pipe();
    if (!input) return out;
    // Written from another thread: a long script must not fill the pipe before the driver reads.
    std::thread feed([&] {
        (void)platform::write_all(input->write.get(), script);
        // Closing the write end gives the driver its end of input.
        input->write.reset();
    });
    platform::ProcessSpec spec;
    spec.program = std::filesystem::path(TEZMAR_BUILD_DIR) / "tezmar-invoke";
    spec.args = args;
    spec.stdin_fd = input->read.get();
    spec.timeout = std::chrono::seconds(120);
    auto run = platform::run_process(spec);
    feed.join();
    if (!run) {
        out.err = run.error().out + run.error().err;
        return out;
    }
    out.ran = true;
    out.err = run->err;
    out.status = run->exit_code;
    for (std::size_t at = 0; at < run->out.size();) {
        auto end = run->out.find('\n', at);
        // Without a final newline `end` is npos and substr takes the rest: "a\nb" gives "a" and
        // "b", "a\n" only "a".
        out.lines.push_back(run->out.substr(at, end - at));
        at = end == std::string::npos ? run->out.size() : end + 1;
    }
    return out;
}

} // namespace quindal::test
