/*
 * Finds out which option syntax an ideviceinstaller file takes by running it with "--version" and
 * parsing the answer, and remembers the result for the life of the process. A lookup keys the file
 * by its stat data, tries the shared map, and on a miss runs the tool and hands its output to the
 * parser. The map is touched only under its lock.
 */
#include "devices/installer_syntax.hpp"

#include <charconv>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>

#include "devices/device_tools.hpp"

namespace quindal {
namespace {

// Inode, change time and size are part of the key, so a file replaced under the same path misses
// the map and is asked again.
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

} // namespace

InstallerSyntax syntax_of_version(std::string_view text)
{
    constexpr std::string_view name = "ideviceinstaller ";
    std::size_t at = text.find(name);
    if (at == std::string_view::npos) return InstallerSyntax::Legacy;
    std::string_view rest = text.substr(at + name.size());
    int major = 0;
    int minor = 0;
    auto [after_major, major_error] = std::from_chars(rest.data(), rest.data() + rest.size(), major);
    // The major number needs a dot right after it: "2" alone gives Legacy, while "1.2.0" parses as
    // 1 and 2 and the rest is ignored.
    if (major_error != std::errc() || after_major == rest.data() + rest.size() || *after_major != '.')
        return InstallerSyntax::Legacy;
    auto [after_minor, minor_error] = std::from_chars(after_major + 1, rest.data() + rest.size(), minor);
    if (minor_error != std::errc()) return InstallerSyntax::Legacy;
    // Compared as numbers, so 1.10 counts as later than 1.2.
    return (major > 1 || (major == 1 && minor >= 2)) ? InstallerSyntax::Current : InstallerSyntax::Legacy;
}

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
    // Runs without the lock, so a slow tool does not hold up lookups of other tools; two threads
    // may both ask, and each stores its answer.
    auto version = run_device_tool(tool, {"--version"});
    InstallerSyntax syntax = version ? syntax_of_version(*version) : InstallerSyntax::Legacy;
    if (identity && version) {
        std::lock_guard lock(syntax_lock);
        known_syntaxes[*identity] = syntax;
    }
    return syntax;
}

} // namespace quindal
