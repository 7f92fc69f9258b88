/*
 * Answers two questions about usbmuxd: does something accept a connection at its address, and is
 * its program on disk. The address comes from the environment setting, with the default Unix
 * socket standing in for a missing or unusable one. The probe then makes one connection attempt
 * for a Unix socket, or one per resolved address for TCP until one succeeds or time runs out. The
 * disk check is independent of the probe and only looks through the given folders.
 */
#include "devices/usbmux_probe.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "platform/files.hpp"

namespace quindal {
namespace {

struct AddrInfoFree {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using AddrInfoList = std::unique_ptr<addrinfo, AddrInfoFree>;

// Owns one descriptor and closes it on every return path; a copy would close the same number
// twice. A negative value stands for a failed socket call and is not closed.
class Socket {
public:
    explicit Socket(int fd) : m_fd(fd) {}
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

bool is_port(std::string_view text)
{
    // Five digits at most keep the value within an int for atoi; "0" and "65536" pass this test
    // but fail the range check.
    if (text.empty() || text.size() > 5) return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    int value = std::atoi(std::string(text).c_str());
    return value >= 1 && value <= 65535;
}

DeviceServiceAddress default_address()
{
    return DeviceServiceAddress{DeviceServiceAddress::Kind::Unix, std::string(DEFAULT_DEVICE_SERVICE_SOCKET), {}, {}};
}

// The kernel bounds a blocking connect by the send time-out, for Unix and TCP sockets alike.
bool connect_within(int family, const sockaddr* address, socklen_t length, std::chrono::milliseconds limit)
{
    Socket socket(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket.get() < 0) return false;
    // Splits the limit into seconds and microseconds: 500 ms becomes 0 and 500,000, 1500 ms
    // becomes 1 and 500,000. An all-zero timeval means no time-out at all, so the limit has to be
    // at least 1 ms.
    timeval timeout{};
    timeout.tv_sec = static_cast<time_t>(limit.count() / 1000);
    timeout.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0) return false;
    return ::connect(socket.get(), address, length) == 0;
}

} // namespace

DeviceServiceAddress device_service_address(const char* setting)
{
    if (setting == nullptr) return default_address();
    std::string_view text(setting);
    if (text.starts_with("UNIX:")) {
        std::string_view path = text.substr(5);
        // The path must leave room for its terminating NUL in sun_path, hence a length equal to
        // the array size is already refused.
        if (path.empty() || path.size() >= sizeof(sockaddr_un{}.sun_path)) return default_address();
        return DeviceServiceAddress{DeviceServiceAddress::Kind::Unix, std::string(path), {}, {}};
    }
    // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:8080" gives "[::1]" and "8080",
    // and the brackets are removed below.
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return default_address();
    std::string_view host = text.substr(0, colon);
    std::string_view port = text.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // A slash in the host means the text was really a path, such as "/run/mux:1", so the default
    // is used.
    if (!is_port(port) || host.find('/') != std::string_view::npos) return default_address();
    return DeviceServiceAddress{DeviceServiceAddress::Kind::Tcp, {}, std::string(host), std::string(port)};
}

DeviceServiceAddress device_service_address()
{
    return device_service_address(std::getenv("USBMUXD_SOCKET_ADDRESS"));
}

bool device_service_reachable(std::chrono::milliseconds limit)
{
    DeviceServiceAddress address = device_service_address();
    if (address.kind == DeviceServiceAddress::Kind::Unix) {
        sockaddr_un target{};
        target.sun_family = AF_UNIX;
        if (address.path.size() >= sizeof target.sun_path) return false;
        // The extra byte copies the terminating NUL, for which the check above guarantees room.
        std::memcpy(target.sun_path, address.path.c_str(), address.path.size() + 1);
        return connect_within(AF_UNIX, reinterpret_cast<const sockaddr*>(&target), sizeof target, limit);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (::getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found) != 0) return false;
    AddrInfoList list(found);
    // Several addresses for one host share the one limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (const addrinfo* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
        // Each attempt gets only what is left: after 300 of 500 ms, the next address has 200. The
        // cast cuts a remainder under 1 ms to zero, and stopping there keeps a zero time-out from
        // reaching the socket.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        if (connect_within(entry->ai_family, entry->ai_addr, entry->ai_addrlen, left)) return true;
    }
    return false;
}

std::vector<std::filesystem::path> device_service_folders()
{
    return {"/usr/sbin", "/sbin", "/usr/local/sbin"};
}

bool device_service_installed(std::span<const std::filesystem::path> folders)
{
    for (const auto& folder : folders)
        if (platform::is_executable_file(folder / "usbmuxd")) return true;
    return false;
}

} // namespace quindal
