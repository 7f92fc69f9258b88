#pragma once
// A TempHome whose tools folder holds the stand-in device tools, driven by a scenario file.
#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "common/json.hpp"
#include "support/temp_home.hpp"

namespace quindal::test {

// A Unix socket that listens, set as the device service address for the life of the object. It
// accepts each connection and closes it at once, as the probe does: one that only listened would
// fill its backlog after a few probes, and every probe after them would find it unreachable.
class ListeningService {
public:
    explicit ListeningService(const std::filesystem::path& path) : m_path(path)
    {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::string text = path.string();
        text.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(m_fd, 16), 0);
        EXPECT_EQ(::pipe2(m_stop, O_CLOEXEC), 0);
        m_acceptor = std::thread([this] { accept_until_stopped(); });
        ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + text).c_str(), 1);
    }
    ListeningService(const ListeningService&) = delete;
    ListeningService& operator=(const ListeningService&) = delete;
    ~ListeningService()
    {
        ::unsetenv("USBMUXD_SOCKET_ADDRESS");
        const char stop = 0;
        EXPECT_EQ(::write(m_stop[1], &stop, 1), 1);
        m_acceptor.join();
        ::close(m_stop[0]);
        ::close(m_stop[1]);
        ::close(m_fd);
        std::filesystem::remove(m_path);
    }

private:
    void accept_until_stopped()
    {
        for (;;) {
            pollfd watched[2] = {{m_fd, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
            if (::poll(watched, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (watched[1].revents != 0) return;
            const int connection = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) ::close(connection);
        }
    }

    std::filesystem::path m_path;
    int m_fd = -1;
    int m_stop[2] = {-1, -1}; // written to end the acceptor
    std::thread m_acceptor;
};

class DeviceFakes : public TempHome {
protected:
    void SetUp() override
    {
        TempHome::SetUp();
        ::setenv("TEZMAR_FAKE_SCENARIO", scenario_path().c_str(), 1);
        scenario(json::Json::object());
    }
    void TearDown() override
    {
        ::unsetenv("TEZMAR_FAKE_SCENARIO");
        ::unsetenv("USBMUXD_SOCKET_ADDRESS");
        TempHome::TearDown();
    }

    std::filesystem::path scenario_path() const { return root() / "scenario.json"; }
    std::filesystem::path log_path() const { return root() / "calls.jsonl"; }

    // Replaces the scenario; the call log is kept.
    void scenario(json::Json value)
    {
        value["log"] = log_path().string();
        write_text(scenario_path(), json::dump(value));
    }

    void tools(std::initializer_list<std::string_view> names)
    {
        for (auto name : names) link_fake(name, tools_bin() / std::string(name));
    }

    // Every logged call, in order: {"tool": ..., "args": [...]}.
    std::vector<json::Json> calls() const
    {
        std::vector<json::Json> out;
        std::string text = read_text(log_path());
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            auto line = json::parse(std::string_view(text).substr(start, end - start), json::Duplicates::Refuse);
            if (line) out.push_back(*line);
            start = end + 1;
        }
        return out;
    }
};

} // namespace quindal::test
