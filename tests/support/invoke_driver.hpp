#pragma once
// tezmar-invoke --session as a child whose input is fed line by line, whose output is read line by
// line, and which can be killed at any moment (the crash tests' harness). The child inherits this
// process's environment; its standard error goes to /dev/null.
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quindal::test {

// tezmar-invoke --session as a child whose input is fed line by line and which can be killed.
class Driver {
public:
    explicit Driver(const std::filesystem::path& tools)
    {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        std::string program = (std::filesystem::path(TEZMAR_BUILD_DIR) / "tezmar-invoke").string();
        std::string tools_text = tools.string();
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            int null = ::open("/dev/null", O_WRONLY);
            if (null >= 0) ::dup2(null, 2);
            const char* args[] = {program.c_str(), "--tools", tools_text.c_str(), "--session", nullptr};
            ::execv(program.c_str(), const_cast<char* const*>(args));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_in = in[1];
        m_out = out[0];
    }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;
    ~Driver()
    {
        kill();
        if (m_in >= 0) ::close(m_in);
        if (m_out >= 0) ::close(m_out);
    }

    bool started() const { return m_pid > 0; }

    // Writes the whole text; false once the child is gone.
    bool send(std::string_view text)
    {
        while (!text.empty()) {
            ssize_t written = ::write(m_in, text.data(), text.size());
            if (written < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            text.remove_prefix(static_cast<std::size_t>(written));
        }
        return true;
    }

    // The next output line; none at the end of the output.
    std::optional<std::string> line()
    {
        for (;;) {
            if (auto end = m_buffer.find('\n'); end != std::string::npos) {
                std::string out = m_buffer.substr(0, end);
                m_buffer.erase(0, end + 1);
                return out;
            }
            char chunk[4096];
            ssize_t got = ::read(m_out, chunk, sizeof chunk);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return std::nullopt;
            m_buffer.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // Closes the input and waits for the exit.
    int finish()
    {
        ::close(m_in);
        m_in = -1;
        while (line()) {
        }
        return reap();
    }

    void kill()
    {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        reap();
    }

private:
    int reap()
    {
        int status = 0;
        if (m_pid > 0) {
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
            m_pid = -1;
        }
        return status;
    }

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    std::string m_buffer;
};

} // namespace quindal::test
