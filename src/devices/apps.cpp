#include "devices/apps.hpp"

#include <charconv>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <tuple>

#include "devices/accounts.hpp"
#include "common/tools.hpp"
#include "devices/device_library.hpp"
#include "devices/device_tools.hpp"

namespace quindal {
namespace {

enum class InstallerSyntax {
    // -u UDID list --user --xml -a ATTRIBUTE...
    Current,
    // Debian's 1.1.1: -u UDID -l -o list_user -o xml ("-a" there archives an app).
    Legacy,
};

struct ToolIdentity {
    std::string path;
    dev_t device;
    ino_t inode;
    std::int64_t changed_s;
    std::int64_t changed_ns;
    std::int64_t size;
    auto operator<=>(const ToolIdentity&) const = default;
};

std::mutex syntax_lock;
std::map<ToolIdentity, InstallerSyntax> known_syntaxes;

// "ideviceinstaller 1.2.0" → the current syntax from 1.2 on. Anything that does not say so is
// spoken to in the older syntax, which can never archive or change an app by mistake.
InstallerSyntax syntax_of_version(std::string_view text)
{
    constexpr std::string_view name = "ideviceinstaller ";
    std::size_t at = text.find(name);
    if (at == std::string_view::npos) return InstallerSyntax::Legacy;
    std::string_view rest = text.substr(at + name.size());
    int major = 0;
    int minor = 0;
    auto [after_major, major_error] = std::from_chars(rest.data(), rest.data() + rest.size(), major);
    if (major_error != std::errc() || after_major == rest.data() + rest.size() || *after_major != '.')
        return InstallerSyntax::Legacy;
    auto [after_minor, minor_error] = std::from_chars(after_major + 1, rest.data() + rest.size(), minor);
    if (minor_error != std::errc()) return InstallerSyntax::Legacy;
    return (major > 1 || (major == 1 && minor >= 2)) ? InstallerSyntax::Current : InstallerSyntax::Legacy;
}

// Asked once per tool file (a tool replaced while the program runs is asked again).
InstallerSyntax installer_syntax(const std::filesystem::path& tool)
{
    struct stat info{};
    std::optional<ToolIdentity> identity;
    if (::stat(tool.c_str(), &info) == 0)
        identity = ToolIdentity{tool.string(),
                                info.st_dev,
                                info.st_ino,
                                static_cast<std::int64_t>(info.st_ctim.tv_sec),
                                static_cast<std::int64_t>(info.st_ctim.tv_nsec),
                                static_cast<std::int64_t>(info.st_size)};
    if (identity) {
        std::lock_guard lock(syntax_lock);
        if (auto found = known_syntaxes.find(*identity); found != known_syntaxes.end()) return found->second;
    }
    auto version = run_device_tool(tool, {"--version"});
    InstallerSyntax syntax = version ? syntax_of_version(*version) : InstallerSyntax::Legacy;
    if (identity && version) {
        std::lock_guard lock(syntax_lock);
        known_syntaxes[*identity] = syntax;
    }
    return syntax;
}

std::vector<std::string> installer_list_args(InstallerSyntax syntax, std::string_view udid)
{
    if (syntax == InstallerSyntax::Legacy) {
        // 1.1.1 cannot name the attributes (parse_app_list reads only those ten anyway) nor ask
        // for offloaded placeholders, which are then missing from the list.
        return {"-u", std::string(udid), "-l", "-o", "list_user", "-o", "xml"};
    }
    std::vector<std::string> args{"-u", std::string(udid), "list", "--user", "--xml"};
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

    auto answer = run_device_tool(*program, {"--read-apps", std::string(udid)});
    if (!answer) {
        auto tool = find_tool("ideviceinstaller");
        if (!tool)
            return std::unexpected(CommandError::make("scan_unavailable", "Не найден инструмент чтения приложений."));
        answer = run_device_tool(*tool, installer_list_args(installer_syntax(*tool), udid));
        if (!answer) return std::unexpected(answer.error());
    }
    auto apps = parse_app_list(*answer);
    if (!apps) return std::unexpected(apps.error());
    build_account_snapshot(*apps);
    return apps;
}

} // namespace quindal
