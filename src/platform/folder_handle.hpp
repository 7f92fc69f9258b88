#pragma once
// A folder held open, so that the names given to it are looked up in that very folder and not in
// whatever its path leads to by the next call: a folder swapped for a link between a check and a
// removal cannot redirect the removal. One descriptor per object; safe from any thread.
#include <expected>
#include <filesystem>
#include <string>

#include "platform/error.hpp"

namespace quindal::platform {

class FolderHandle {
public:
    // The folder `path` names. A symbolic link as its last part is refused (ELOOP), as is anything
    // that is not a folder (ENOTDIR); links in the parts before it are followed.
    static std::expected<FolderHandle, PlatformError> open(const std::filesystem::path& path);

    // The folder `name` directly inside this one, on the same terms. `name` is one plain name:
    // empty, ".", ".." or a name holding "/" is EINVAL.
    std::expected<FolderHandle, PlatformError> open_child(const std::string& name) const;

    // Whether `path` (links followed) leads to this very folder now.
    std::expected<bool, PlatformError> is(const std::filesystem::path& path) const;

    // Removes the entry `name` of this folder, never a folder (EISDIR); a missing entry is ENOENT.
    // A symbolic link is removed itself, not what it leads to. `name` as for open_child.
    std::expected<void, PlatformError> remove_file(const std::string& name) const;

    FolderHandle(FolderHandle&& other) noexcept;
    FolderHandle& operator=(FolderHandle&& other) noexcept;
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;
    ~FolderHandle();

private:
    explicit FolderHandle(int fd) : m_fd(fd) {}
    int m_fd = -1;
};

} // namespace quindal::platform
