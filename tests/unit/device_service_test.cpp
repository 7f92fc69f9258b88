#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>

#include "common/tools.hpp"
#include "device_fixture.hpp"
#include "devices/listing.hpp"
#include "devices/usbmux_probe.hpp"
#include "support/eventually.hpp"

// POSIX leaves it to the program to declare this variable; posix_spawn below needs it to hand the
// environment on to usbmuxd.
extern char** environ;

namespace quindal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = DeviceServiceAddress::Kind;

TEST(DeviceServiceAddressSetting, takes_libusbmuxd_forms_and_ignores_the_rest)
{
    struct Case {
        const char* setting;
        Kind kind;
        std::string where; // path, or host and port joined by a space
        const char* why;
    };
    // A setting that cannot be used is not an error but falls back to the default socket. For the
    // IPv6 form the brackets are removed from the host, and 70000 is refused because ports end at
    // 65535.
    const Case cases[] = {
        {nullptr, Kind::Unix, "/var/run/usbmuxd", "not set: the default socket"},
        {"UNIX:/tmp/mux.sock", Kind::Unix, "/tmp/mux.sock", "a Unix socket"},
        {"127.0.0.1:27015", Kind::Tcp, "127.0.0.1 27015", "a TCP address"},
        {"localhost:5000", Kind::Tcp, "localhost 5000", "a host name"},
        {"[::1]:27015", Kind::Tcp, "::1 27015", "an IPv6 address in brackets"},
        {"/tmp/mux.sock", Kind::Unix, "/var/run/usbmuxd", "a bare path is ignored, as libusbmuxd does"},
        {"UNIX:", Kind::Unix, "/var/run/usbmuxd", "an empty path"},
        {"127.0.0.1:", Kind::Unix, "/var/run/usbmuxd", "no port"},
        {"127.0.0.1:70000", Kind::Unix, "/var/run/usbmuxd", "a port out of range"},
        {":27015", Kind::Unix, "/var/run/usbmuxd", "no host"},
    };
    for (const auto& c : cases) {
        DeviceServiceAddress address = device_service_address(c.setting);
        EXPECT_EQ(address.kind, c.kind) << c.why;
        // Folds both kinds of address into one string, so the table needs a single column: a path
        // for Unix, host and port for TCP.
        EXPECT_EQ(address.kind == Kind::Unix ? address.path : address.host + " " + address.port, c.where) << c.why;
    }
}

class DeviceServiceProbe : public test::TempHome {
protected:
    void TearDown() override
    {
        ::unsetenv("USBMUXD_SOCKET_ADDRESS");
        TempHome::TearDown();
    }
};

TEST_F(DeviceServiceProbe, reaches_a_listening_unix_socket_and_not_a_dead_one)
{
    {
        // The inner block ends the service before the next probe, so the same path is tried once
        // alive and once dead.
        test::ListeningService service(root() / "mux");
        EXPECT_TRUE(device_service_reachable());
    }
    // The socket file is gone with the service; a socket file nobody listens on refuses too.
    ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (root() / "mux").string()).c_str(), 1);
    EXPECT_FALSE(device_service_reachable());
    // An ordinary file at the path: it exists, but connecting to it fails, so the probe cannot
    // rest on existence alone.
    test::write_text(root() / "plain", "");
    ::setenv("USBMUXD_SOCKET_ADDRESS", ("UNIX:" + (root() / "plain").string()).c_str(), 1);
    EXPECT_FALSE(device_service_reachable());
}

TEST_F(DeviceServiceProbe, reaches_the_stand_in_service_however_often_it_is_probed)
{
    // Guards against the stand-in service only listening: once its backlog of 16 was full, every
    // later probe (a test that lists the phones often) found it unreachable.
    test::ListeningService service(root() / "mux");
    for (int probe = 0; probe < 40; ++probe) ASSERT_TRUE(device_service_reachable()) << "probe " << probe;
}

TEST_F(DeviceServiceProbe, reaches_a_listening_tcp_port_and_not_a_closed_one)
{
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so the system picks a free one; getsockname reads
    // it back below. A fixed port could clash with another program.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Nothing here calls accept: the system completes a connection to a listening socket by
    // itself, which is enough for the probe.
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    std::string port = std::to_string(ntohs(address.sin_port));

    ::setenv("USBMUXD_SOCKET_ADDRESS", ("127.0.0.1:" + port).c_str(), 1);
    EXPECT_TRUE(device_service_reachable());
    ::close(listener);
    EXPECT_FALSE(device_service_reachable());
}

// ---- Debian's real tools, no phone --------------------------------------------------------------

class RealDeviceTools : public test::TempHome {
protected:
    void SetUp() override
    {
        TempHome::SetUp();
        // The tools folder the build lays out beside the executable, with links to Debian's tools.
        set_tools_base(TEZMAR_BUILD_DIR);
        // A failed assertion in SetUp makes googletest skip the test body, so the tests do not go
        // on without the real tools.
        ASSERT_TRUE(find_tool("idevice_id")) << "the build lays out a link to /usr/bin/idevice_id";
    }
    void TearDown() override
    {
        ::unsetenv("USBMUXD_SOCKET_ADDRESS");
        TempHome::TearDown();
    }
};

TEST_F(RealDeviceTools, without_the_device_service_ids_answer_apple_driver_and_the_list_fails_as_unavailable)
{
    ::setenv("USBMUXD_SOCKET_ADDRESS", "UNIX:/nonexistent", 1);
    auto ids = devices::connected_device_ids();
    ASSERT_FALSE(ids);
    // The expected error depends on whether this machine has usbmuxd installed, so the same lookup
    // as in the code under test selects it.
    EXPECT_EQ(ids.error(), devices::apple_driver_error(device_service_installed(device_service_folders())
                                                           ? devices::DeviceService::NotRunning
                                                           : devices::DeviceService::NotInstalled));
    // list_devices does not probe; the real idevice_id itself fails without the service.
    auto listed = devices::list_devices();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().code, "device_unavailable");
}

// Starts the real usbmuxd in the foreground at its fixed socket, and stops it again however the
// test ends; removes the socket and pid files it leaves behind.
class RealUsbmuxd {
public:
    explicit RealUsbmuxd(pid_t pid) : m_pid(pid) {}
    // The object owns the child process; a copy would stop the process and delete its files a
    // second time.
    RealUsbmuxd(const RealUsbmuxd&) = delete;
    RealUsbmuxd& operator=(const RealUsbmuxd&) = delete;
    ~RealUsbmuxd()
    {
        ::kill(m_pid, SIGTERM);
        // Gives usbmuxd up to 100 times 50 ms, 5 seconds, to end by itself before it is killed.
        for (int i = 0; i < 100 && !exited(); ++i) std::this_thread::sleep_for(50ms);
        if (!exited()) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        // The overloads with an error code do not throw, which matters in a destructor, and a file
        // that is already gone is no problem.
        std::error_code ignored;
        fs::remove("/var/run/usbmuxd", ignored);
        fs::remove("/var/run/usbmuxd.pid", ignored);
    }
    bool exited()
    {
        // A successful waitpid also removes the ended child, so a second one would fail and look
        // like a running process. The result is therefore remembered.
        if (m_exited) return true;
        m_exited = ::waitpid(m_pid, nullptr, WNOHANG) == m_pid;
        return m_exited;
    }

private:
    pid_t m_pid;
    bool m_exited = false;
};

TEST_F(RealDeviceTools, with_the_real_usbmuxd_and_no_phone_both_lists_are_empty)
{
    if (::geteuid() != 0) GTEST_SKIP() << "starting usbmuxd at /var/run needs root";
    ::unsetenv("USBMUXD_SOCKET_ADDRESS");
    if (device_service_reachable()) GTEST_SKIP() << "a usbmuxd already runs; this test starts its own";
    // The destructor of RealUsbmuxd deletes both files, so the test must not start while they
    // belong to another instance.
    if (fs::exists("/var/run/usbmuxd.pid") || fs::exists("/var/run/usbmuxd"))
        GTEST_SKIP() << "/var/run holds another usbmuxd's files";
    ASSERT_TRUE(fs::exists("/usr/sbin/usbmuxd"));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // argv takes pointers to writable characters, hence arrays instead of literals, and it has to
    // end with a null pointer.
    char program[] = "/usr/sbin/usbmuxd";
    char foreground[] = "-f";
    char* argv[] = {program, foreground, nullptr};
    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself. The check has to come before the guard object
    // is made: with pid still -1, its kill would signal every process it may reach.
    ASSERT_EQ(spawned, 0);
    RealUsbmuxd service(pid);

    bool up = false;
    // Also stops waiting when usbmuxd has exited, so a failed start is noticed early. As both
    // outcomes end the wait, up records which one it was.
    test::eventually([&] { return (up = device_service_reachable()) || service.exited(); });
    ASSERT_TRUE(up) << "usbmuxd did not open /var/run/usbmuxd";

    auto ids = devices::connected_device_ids();
    ASSERT_TRUE(ids) << ids.error().code;
    // With a running service and no phone, both calls succeed with an empty list, unlike the
    // errors they give without the service.
    EXPECT_TRUE(ids->empty());
    auto listed = devices::list_devices();
    ASSERT_TRUE(listed) << listed.error().code;
    EXPECT_TRUE(listed->empty());
}

} // namespace
} // namespace quindal
