#pragma once
// Turning a failed installation into a machine code and a Russian message: whether the phone is
// still there, and what the installer's text says. Also the small builders of the flow's answers.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "common/command_error.hpp"
#include "records/installation.hpp"

namespace quindal::install {

struct PhoneState {
    enum class Kind { Connected, Gone, Undetermined };
    Kind kind = Kind::Undetermined;
    // For Undetermined: "UsbListNotRead" or "PhoneListedNoLockdown".
    std::string reason;

    bool operator==(const PhoneState&) const = default;
};

struct PhoneCheckTiming {
    std::chrono::milliseconds probe{500};
    std::chrono::milliseconds pause{1000};
};

// At most two looks (the device service, then idevice_id, then ideviceinfo), a pause between
// them; ends at the first ideviceinfo answer. Never fails. Blocking; safe from any thread.
PhoneState check_phone_after_failure(std::string_view udid, const PhoneCheckTiming& timing = {});

struct InstallFailure {
    std::string code;
    std::string message;

    bool operator==(const InstallFailure&) const = default;
};

// Pure: the first matching group of words in the text decides, then the phone state.
InstallFailure classify_install_error(std::string_view text, const PhoneState& phone);

// True when the text holds a connection word ("connection", "usbmux", "no device", "broken pipe",
// "afc"), compared in lower case.
bool has_connection_word(std::string_view text);

records::InstallResult make_install_outcome(std::string status, std::string message);

// The installer could not be started; the system's reason is not shown.
CommandError install_error();

} // namespace quindal::install
