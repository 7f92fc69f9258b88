/*
 * Finds each per-user folder by taking an absolute environment value first and otherwise joining a
 * fixed relative path to the home folder, which itself falls back from HOME to the password
 * database. The application folders add the identifier to those results, so an error from the home
 * look-up passes through each layer unchanged. The executable's folder is independent of all this:
 * it comes from the process's own link in /proc.
 */
#include "platform/folders.hpp"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace quindal::platform {
namespace {

namespace fs = std::filesystem;

// XDG says relative values are invalid and must be ignored.
std::optional<fs::path> absolute_env(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0' || value[0] != '/') return std::nullopt;
    return fs::path(value);
}

std::expected<fs::path, PlatformError> under_home(const char* variable, const fs::path& fallback)
{
    if (auto set = absolute_env(variable)) return *set;
    auto home = profile_folder();
    if (!home) return home;
    return *home / fallback;
}

} // namespace

std::expected<fs::path, PlatformError> profile_folder()
{
    if (auto home = absolute_env("HOME")) return *home;
    // sysconf answers -1 when it knows no limit, and the buffer then gets 16384 bytes.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int rc = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    // getpwuid_r returns its error rather than setting errno, and returns 0 with a null entry for
    // an unknown user, which becomes ENOENT here.
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/')
        return std::unexpected(PlatformError{"getpwuid_r", rc != 0 ? rc : ENOENT});
    // The entry's strings lie in the local buffer, so the path has to copy them before it goes.
    return fs::path(found->pw_dir);
}

std::expected<fs::path, PlatformError> roaming_data_folder()
{
    return under_home("XDG_DATA_HOME", ".local/share");
}

std::expected<fs::path, PlatformError> local_data_folder()
{
    return under_home("XDG_STATE_HOME", ".local/state");
}

std::expected<fs::path, PlatformError> downloads_folder()
{
    return under_home("XDG_DOWNLOAD_DIR", "Downloads");
}

std::expected<fs::path, PlatformError> app_data_folder()
{
    auto base = roaming_data_folder();
    if (!base) return base;
    return *base / app_identifier;
}

std::expected<fs::path, PlatformError> app_local_data_folder()
{
    auto base = local_data_folder();
    if (!base) return base;
    return *base / app_identifier;
}

std::expected<fs::path, PlatformError> executable_folder()
{
    std::error_code error;
    fs::path exe = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected(PlatformError{"readlink /proc/self/exe", error.value()});
    if (!exe.has_parent_path()) return std::unexpected(PlatformError{"readlink /proc/self/exe", ENOENT});
    return exe.parent_path();
}

} // namespace quindal::platform
