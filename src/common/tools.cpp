/*
 * Resolves the names of external tools to files on disk and reports which are present. Lookups
 * start from tools_base, which answers the override when one is set and the executable's folder
 * otherwise; find_tool searches under it and, for one key, goes on to PATH. The presence functions
 * reduce these lookups to flags and write them as JSON. The override is the only shared state, and
 * a mutex guards it.
 */
#include "common/tools.hpp"

#include <cstdlib>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/folders.hpp"

namespace quindal {
namespace {

std::mutex base_lock;
std::optional<std::filesystem::path> base_override;

} // namespace

std::optional<std::filesystem::path> tools_base()
{
    {
        // Held only while the override is copied out, not during the executable lookup below.
        std::lock_guard lock(base_lock);
        if (base_override) return base_override;
    }
    auto folder = platform::executable_folder();
    if (!folder) return std::nullopt;
    return *folder;
}

void set_tools_base(std::filesystem::path base)
{
    std::lock_guard lock(base_lock);
    // Even an empty path counts as an override, since tools_base asks only whether a value is
    // present.
    base_override = std::move(base);
}

std::optional<std::filesystem::path> tools_arch_dir()
{
    auto base = tools_base();
    if (!base) return std::nullopt;
    return *base / "tools" / "x86_64" / "bin";
}

std::optional<std::filesystem::path> first_existing_file(std::span<const std::filesystem::path> folders,
                                                         std::string_view name)
{
    for (const auto& folder : folders) {
        // `name` has to be relative: joining an absolute path would discard the folder.
        std::filesystem::path candidate = folder / name;
        struct stat info{};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> find_on_path(std::string_view name)
{
    const char* path = std::getenv("PATH");
    if (path == nullptr) return std::nullopt;
    std::string_view rest(path);
    while (true) {
        const auto colon = rest.find(':');
        // Without a further colon the count is npos and the whole rest is taken, so the last entry
        // is tried before the loop gives up. "/usr/bin::bin:/opt/x" tries /usr/bin and /opt/x.
        const std::string_view entry = rest.substr(0, colon);
        if (!entry.empty() && entry.front() == '/') {
            std::filesystem::path candidate = std::filesystem::path(entry) / name;
            struct stat info{};
            if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(colon + 1);
    }
}

std::optional<std::filesystem::path> find_tool(std::string_view key)
{
    if (auto base = tools_base()) {
        const std::filesystem::path folders[] = {*base / "tools" / "x86_64" / "bin", *base / "tools"};
        if (auto found = first_existing_file(folders, key)) return found;
    }
    // Not packaged for Debian: a person installs the App Store tool where their PATH leads.
    if (key == "ipatool") return find_on_path(key);
    return std::nullopt;
}

json::Json to_json(const ToolState& state)
{
    return json::ObjectWriter().put("name", state.name).put("available", state.available).take();
}

std::vector<ToolState> tool_presence(std::span<const std::string_view> keys)
{
    std::vector<ToolState> states;
    states.reserve(keys.size());
    // For a tool found under the base folder, available means that a regular file exists; execute
    // permission is tested only on PATH.
    for (auto key : keys) states.push_back(ToolState{std::string(key), find_tool(key).has_value()});
    return states;
}

json::Json inspect_environment()
{
    static constexpr std::string_view keys[] = {"idevice_id", "ideviceinfo", "ideviceinstaller", "ipatool"};
    return json::write_value(tool_presence(keys));
}

} // namespace quindal
