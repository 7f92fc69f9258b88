#include "devices/listing.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <ctime>
#include <memory>

#include "common/plist.hpp"
#include "common/text.hpp"
#include "devices/device_tools.hpp"
#include "devices/usbmux_probe.hpp"

namespace quindal::devices {
namespace {

using records::DeviceInfo;

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds PHONE_QUERY_LIMIT = 5s;
constexpr std::size_t FIELD_LIMIT = 200;
// Property-list dates count seconds from 2001-01-01T00:00:00Z.
constexpr long long PLIST_EPOCH = 978'307'200;

// Decodes one UTF-8 code point at `at` (advancing it); invalid bytes count as one U+FFFD each.
char32_t next_code_point(std::string_view text, std::size_t& at)
{
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(at);
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
    if (length == 0 || at + length > text.size()) {
        ++at;
        return 0xfffd;
    }
    char32_t value = length == 1 ? lead : lead & (0x7f >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xc0) != 0x80) {
            ++at;
            return 0xfffd;
        }
        value = (value << 6) | (byte(at + i) & 0x3f);
    }
    at += length;
    return value;
}

bool is_white_space(char32_t c)
{
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Trims Unicode white space at both ends of valid UTF-8 text.
std::string_view trim(std::string_view text)
{
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t at = start;
        if (!is_white_space(next_code_point(text, at))) break;
        start = at;
    }
    std::size_t end = start;
    for (std::size_t at = start; at < text.size();) {
        bool space = is_white_space(next_code_point(text, at));
        if (!space) end = at;
    }
    return text.substr(start, end - start);
}

// A string property, cleaned of control characters and cut to 200 characters.
std::optional<std::string> string_property(const plist::Value& dict, const char* key)
{
    // Cleaning drops a NUL inside like any control character.
    auto text = dict[key].text_bytes();
    if (!text) return std::nullopt;
    return clip_text(*text, FIELD_LIMIT);
}

// The date as RFC 3339 text in UTC, to the second at or before it, for every date a 64-bit time
// and the calendar's year hold; years past four digits or before year 0 keep all their digits and
// their sign.
std::optional<std::string> date_property(const plist::Value& dict, const char* key)
{
    auto seconds_since_2001 = dict[key].date();
    if (!seconds_since_2001) return std::nullopt;
    const double whole = std::floor(*seconds_since_2001);
    // Far past any year gmtime_r can give, and far inside what the sum with the epoch may hold;
    // also false for NaN.
    constexpr double beyond = 0x1p62;
    if (!(whole > -beyond && whole < beyond)) return std::nullopt;
    const std::time_t when = static_cast<std::time_t>(PLIST_EPOCH + static_cast<long long>(whole));
    std::tm parts{};
    if (::gmtime_r(&when, &parts) == nullptr) return std::nullopt;
    const long long year = parts.tm_year + 1900LL;
    char text[64];
    const int written = std::snprintf(text, sizeof text, "%s%04lld-%02d-%02dT%02d:%02d:%02dZ", year < 0 ? "-" : "",
                                      year < 0 ? -year : year, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour,
                                      parts.tm_min, parts.tm_sec);
    if (written <= 0 || static_cast<std::size_t>(written) >= sizeof text) return std::nullopt;
    return std::string(text, static_cast<std::size_t>(written));
}

std::expected<std::vector<std::string>, CommandError> read_phone_list()
{
    auto output = run_device_tool_by_name("idevice_id", {"-l"});
    if (!output) return std::unexpected(output.error());
    return pick_udid_tokens(to_valid_utf8(*output));
}

} // namespace

CommandError apple_driver_error(DeviceService service)
{
    // The code keeps its name from the platforms where the service comes with Apple's software; here
    // usbmuxd is that service, and a plugged-in phone starts it once its package is installed. An
    // installed one may still have been stopped: the person then starts it, which installing the
    // package again would not do.
    if (service == DeviceService::NotRunning)
        return CommandError::make("apple_driver",
                                  "Подключение к iPhone недоступно: служба usbmuxd установлена, но не запущена. "
                                  "Запустите её командой «sudo systemctl start usbmuxd» или подключите iPhone заново.");
    return CommandError::make("apple_driver", "Подключение к iPhone недоступно: не установлена служба usbmuxd. "
                                              "Установите пакет usbmuxd и подключите iPhone заново.");
}

std::vector<std::string> pick_udid_tokens(std::string_view output)
{
    std::vector<std::string> found;
    std::size_t start = 0;
    while (start < output.size()) {
        std::size_t end = output.find('\n', start);
        if (end == std::string_view::npos) end = output.size();
        std::string_view line = output.substr(start, end - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::string_view token = trim(line);
        if (is_udid_text(token)) found.emplace_back(token);
        start = end + 1;
    }
    return found;
}

std::expected<std::vector<std::string>, CommandError> connected_device_ids()
{
    return connected_device_ids(device_service_folders());
}

std::expected<std::vector<std::string>, CommandError>
connected_device_ids(std::span<const std::filesystem::path> service_folders)
{
    if (!device_service_reachable()) {
        bool installed = device_service_installed(service_folders);
        return std::unexpected(apple_driver_error(installed ? DeviceService::NotRunning : DeviceService::NotInstalled));
    }
    return read_phone_list();
}

DeviceInfo device_info(std::string_view udid, const std::string* answer)
{
    DeviceInfo info;
    info.udid = std::string(udid);
    if (answer == nullptr || answer->empty()) return info;
    auto document = plist::read(*answer);
    if (!document) return info;
    const plist::Value root = document->root();
    if (!root.is(plist::Kind::Dict)) return info;

    info.accessible = true;
    if (auto name = string_property(root, "DeviceName"); name && !name->empty()) info.name = *name;
    info.model = string_property(root, "ProductType").value_or("");
    info.iosVersion = string_property(root, "ProductVersion").value_or("");
    info.activationDate = date_property(root, "ActivationDate");
    return info;
}

std::expected<std::vector<DeviceInfo>, CommandError> list_devices()
{
    auto udids = read_phone_list();
    if (!udids) return std::unexpected(udids.error());
    std::vector<DeviceInfo> devices;
    devices.reserve(udids->size());
    // One phone at a time: a phone that hangs costs its 5 seconds and no more.
    for (const auto& udid : *udids) {
        auto answer = run_device_tool_by_name("ideviceinfo", {"-u", udid, "-x"}, DeviceToolLimits{PHONE_QUERY_LIMIT, {}});
        devices.push_back(device_info(udid, answer ? &*answer : nullptr));
    }
    return devices;
}

} // namespace quindal::devices
