/*
 * Decides what to tell the user after an installation broke off. One half looks for the phone up
 * to twice and folds the looks into a PhoneState; the other matches the installer's text against
 * groups of words and falls back on that state when no specific group fits. The state is passed
 * in, so classifying runs no tools and the phone has to be checked first. Texts are lowered before
 * matching, so a search word containing a capital letter would not be found.
 */
#include "install/install_failure.hpp"

#include <thread>
#include <vector>

#include "common/text.hpp"
#include "devices/device_tools.hpp"
#include "devices/listing.hpp"
#include "devices/usbmux_probe.hpp"

namespace quindal::install {
namespace {

// Changes only the bytes A to Z, so the bytes of other UTF-8 characters stay intact and the locale
// has no influence.
std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool contains_any(const std::string& text, std::initializer_list<std::string_view> words)
{
    for (auto word : words)
        if (text.find(word) != std::string::npos) return true;
    return false;
}

// The result of a single look. Only NotListed speaks for a phone that is gone; UsbListNotRead and
// PhoneListedNoLockdown leave the question open.
enum class Look { Connected, NotListed, UsbListNotRead, PhoneListedNoLockdown };

Look look_for_phone(std::string_view udid, const PhoneCheckTiming& timing)
{
    // When the service or the listing tool fails, the absence of the phone proves nothing, so this
    // must stay apart from NotListed.
    if (!device_service_reachable(timing.probe)) return Look::UsbListNotRead;
    auto listed = run_device_tool_by_name("idevice_id", {"-l"});
    if (!listed) return Look::UsbListNotRead;
    auto ids = devices::pick_udid_tokens(to_valid_utf8(*listed));
    // At most 16 identifiers are compared; one after the sixteenth counts as not listed.
    if (ids.size() > 16) ids.resize(16);
    const std::string wanted = ascii_lower(udid);
    bool found = false;
    for (const auto& id : ids)
        if (ascii_lower(id) == wanted) found = true;
    if (!found) return Look::NotListed;
    // The value printed by the tool is not used, only whether the call succeeded: an answer shows
    // that the phone can still be talked to, which the list alone does not.
    if (run_device_tool_by_name("ideviceinfo", {"-u", std::string(udid), "-k", "DeviceClass"})) return Look::Connected;
    return Look::PhoneListedNoLockdown;
}

} // namespace

PhoneState check_phone_after_failure(std::string_view udid, const PhoneCheckTiming& timing)
{
    std::vector<Look> looks;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(timing.pause);
        Look look = look_for_phone(udid, timing);
        if (look == Look::Connected) return {PhoneState::Kind::Connected, ""};
        looks.push_back(look);
    }
    // Gone is left only when both looks were NotListed. NotListed followed by UsbListNotRead gives
    // Undetermined, and if the two looks have different open reasons the earlier one is reported.
    for (Look look : looks) {
        if (look == Look::UsbListNotRead) return {PhoneState::Kind::Undetermined, "UsbListNotRead"};
        if (look == Look::PhoneListedNoLockdown) return {PhoneState::Kind::Undetermined, "PhoneListedNoLockdown"};
    }
    return {PhoneState::Kind::Gone, ""};
}

bool has_connection_word(std::string_view text)
{
    return contains_any(ascii_lower(text), {"connection", "usbmux", "no device", "broken pipe", "afc"});
}

InstallFailure classify_install_error(std::string_view text, const PhoneState& phone)
{
    const std::string lower = ascii_lower(text);
    const bool connection = has_connection_word(text);
    // The groups that name a cause come before the phone state, so a rejected signature is
    // reported as such even if the cable was pulled afterwards. Their order matters too: a text
    // that fits two groups gets the answer of the earlier one.
    if (contains_any(lower, {"applicationverificationfailed", "0xe8008015", "0xe8008016"}))
        return {"signature_rejected", "iPhone не подтвердил подпись или право на эту копию. Скачайте её заново и "
                                      "повторите. Данные заглушки не удалялись."};
    if (contains_any(lower, {"mismatchedapplicationidentifier", "bundleidentifier", "applicationidentifier"}))
        return {"package_mismatch", "Идентификатор пакета не соответствует приложению на iPhone. Скачайте подходящую "
                                    "копию. Эта ошибка сама по себе не определяет аккаунт прежней покупки."};
    if (contains_any(lower, {"not enough", "nospace", "disk space", "storagefull"}))
        return {"device_storage_full",
                "На iPhone недостаточно свободного места для установки. Освободите место и повторите."};
    if (contains_any(lower, {"minimumosversion", "incompatible", "devicefamily"}))
        return {"incompatible_os", "Эта версия приложения несовместима с устройством или его версией iOS."};
    if (contains_any(lower, {"devicelocked", "passwordprotected"}))
        return {"device_locked", "iPhone заблокирован. Разблокируйте телефон и повторите установку."};
    // Stands before the connection test, so a missing phone is reported as disconnected even when
    // the text has no connection word.
    if (phone.kind == PhoneState::Kind::Gone)
        return {"device_disconnected",
                "Связь с iPhone потеряна. Проверьте кабель, доверие и наличие приложения на телефоне перед повтором."};
    if (!connection)
        return {"install_failed", "iPhone отклонил установку. Причину и аккаунт покупки определить не удалось. "
                                  "Проверьте доверие компьютеру, свободное место и доступность приложения для вашего "
                                  "Apple Account."};
    if (phone.kind == PhoneState::Kind::Connected)
        return {"install_interrupted",
                "Передача файла на iPhone оборвалась, хотя телефон остался подключён. Повторите установку."};
    // Reached only when the text has a connection word and the phone's state is Undetermined.
    return {"install_failed", "Установка оборвалась, а проверить связь с iPhone не удалось. Проверьте кабель и "
                              "доверие компьютеру и повторите."};
}

records::InstallResult make_install_outcome(std::string status, std::string message)
{
    // Filled by position, so a change to the order of InstallResult's fields must be followed
    // here. Callers that have a code or a detail set it afterwards.
    return records::InstallResult{std::move(status), std::move(message), std::nullopt, std::nullopt, false};
}

CommandError install_error()
{
    return CommandError::make("install", "Не удалось начать установку.");
}

} // namespace quindal::install
