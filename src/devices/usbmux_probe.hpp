#pragma once
// Whether the local device service (usbmuxd) is there to be used: the same address the device
// tools and libimobiledevice will connect to. Safe from any thread; blocks for at most `limit`
// (plus a host-name look-up when the address names a host rather than a numeric address).
#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quindal {

struct DeviceServiceAddress {
    enum class Kind { Unix, Tcp };
    Kind kind = Kind::Unix;
    std::string path; // Unix
    std::string host; // Tcp, without brackets
    std::string port; // Tcp, decimal
};

inline constexpr std::string_view DEFAULT_DEVICE_SERVICE_SOCKET = "/var/run/usbmuxd";

// USBMUXD_SOCKET_ADDRESS in the forms libusbmuxd takes ("UNIX:<path>", "<host>:<port>",
// "[<ipv6>]:<port>"); anything else, a bare path included, is ignored as libusbmuxd ignores it,
// and the default socket is used.
DeviceServiceAddress device_service_address(const char* setting);
DeviceServiceAddress device_service_address(); // from the environment

// Connects and closes at once, sending nothing. False when the connection is refused, does not
// complete within `limit`, or the address cannot be used.
bool device_service_reachable(std::chrono::milliseconds limit = std::chrono::milliseconds(500));

// Where the service's program is looked for: Debian's package puts it in /usr/sbin (/sbin on a
// system whose /usr is not merged), a build of one's own in /usr/local/sbin.
std::vector<std::filesystem::path> device_service_folders();

// Whether one of `folders` holds the service's program (usbmuxd, an executable file): a service
// that does not answer is then only not running. Safe from any thread.
bool device_service_installed(std::span<const std::filesystem::path> folders);

} // namespace quindal
