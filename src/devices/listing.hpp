#pragma once
// Which iPhones are connected: the quick identifier list behind a check of the local device
// service, and the full list with each phone's name, model, iOS version and activation date.
// The command bodies block their thread while the tools run (each run is bounded); they share no
// state, so they are safe from any thread and may overlap.
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/command_error.hpp"
#include "records/device.hpp"

namespace quindal::devices {

// The device identifiers in a tool's output, in order, duplicates kept: lines (LF or CRLF ends; a
// last line without an end counts), trimmed of Unicode white space, that are exactly 25 or 40
// characters of hexadecimal digits and '-'.
std::vector<std::string> pick_udid_tokens(std::string_view output);

// The device identifiers of the connected phones; first makes sure the local device service
// answers ("apple_driver" when it does not, and no tool is started). The service's program is
// looked for in `service_folders` (device_service_folders() without them) to tell a service to
// install from one to start.
std::expected<std::vector<std::string>, CommandError> connected_device_ids();
std::expected<std::vector<std::string>, CommandError>
connected_device_ids(std::span<const std::filesystem::path> service_folders);

// Every connected phone, asked one after another, each within 5 seconds. A phone that does not
// answer is listed as not accessible; only a failure to read the phone list fails the command.
std::expected<std::vector<records::DeviceInfo>, CommandError> list_devices();

// The record for a phone from ideviceinfo's XML property list; `answer` empty means the phone did
// not answer. Pure.
records::DeviceInfo device_info(std::string_view udid, const std::string* answer);

// What keeps the program from the phones when the local device service does not answer.
enum class DeviceService { NotInstalled, NotRunning };
CommandError apple_driver_error(DeviceService service);

} // namespace quindal::devices
