/*
 * Gets the app list by one of two routes and feeds either answer to the same parser. The child is
 * tried first; ideviceinstaller is looked up only after the child fails, with arguments shaped by
 * the syntax that installer_syntax reports for it. The parsed records then pass through the
 * account snapshot before they are returned.
 */
#include "devices/apps.hpp"

#include "devices/accounts.hpp"
#include "common/tools.hpp"
#include "devices/device_library.hpp"
#include "devices/device_tools.hpp"
#include "devices/installer_syntax.hpp"

namespace quindal {
namespace {

std::vector<std::string> installer_list_args(InstallerSyntax syntax, std::string_view udid)
{
    if (syntax == InstallerSyntax::Legacy) {
        // 1.1.1 cannot name the attributes (parse_app_list reads only those ten anyway) nor ask
        // for offloaded placeholders, which are then missing from the list.
        return {"-u", std::string(udid), "-l", "-o", "list_user", "-o", "xml"};
    }
    std::vector<std::string> args{"-u", std::string(udid), "list", "--user", "--xml"};
    // Each attribute needs its own "-a", so the ten names add twenty arguments.
    for (auto attribute : app_return_attributes) {
        args.emplace_back("-a");
        args.emplace_back(attribute);
    }
    return args;
}

} // namespace

std::expected<std::vector<records::DeviceApp>, CommandError> list_apps(std::string_view udid)
{
    if (!is_udid_text(udid))
        return std::unexpected(CommandError::make("invalid_device", "Некорректный идентификатор iPhone."));
    auto program = device_library::child_program();
    if (!program)
        return std::unexpected(CommandError::make("scan_unavailable", "Не удалось запустить чтение приложений."));

    DeviceToolLimits limits;
    limits.out_cap = app_list_cap;
    auto answer = run_device_tool(*program, {"--read-apps", std::string(udid)}, limits);
    // The child's own error is dropped here; if the tool fails too, the caller sees the tool's
    // error.
    if (!answer) {
        auto tool = find_tool("ideviceinstaller");
        if (!tool)
            return std::unexpected(CommandError::make("scan_unavailable", "Не найден инструмент чтения приложений."));
        // The same limits object is reused with only the output cap raised, because this listing
        // can be larger than the child's answer.
        limits.out_cap = installer_list_cap;
        answer = run_device_tool(*tool, installer_list_args(installer_syntax(*tool), udid), limits);
        if (!answer) return std::unexpected(answer.error());
    }
    auto apps = parse_app_list(*answer);
    if (!apps) return std::unexpected(apps.error());
    // Works on the parsed records in place, so it must follow the error check above.
    build_account_snapshot(*apps);
    return apps;
}

} // namespace quindal
