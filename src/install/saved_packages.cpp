/*
 * Finds saved packages by walking the downloads folder, and lists or deletes what it finds. A scan
 * collects the subfolders, sorts them and hands each JSON name to read_package, which accepts a
 * package only when its description and the file beside it agree. Both deletions go through
 * remove_matching, which scans again and removes the pairs its predicate picks. No state is kept
 * between calls, so the disk alone decides each answer. The two command bodies turn exceptions
 * into a CommandError.
 */
#include "install/saved_packages.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <utility>
#include <sys/stat.h>
#include <unistd.h>

#include "common/apple_id.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "platform/unique_fd.hpp"

namespace quindal::install {
namespace {

namespace fs = std::filesystem;

using Fd = platform::UniqueFd;

struct DirClose {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirClose>;

// O_NOFOLLOW makes the open fail when the name itself is a link, and O_DIRECTORY when it is
// something other than a folder. Callers get an empty descriptor in both cases.
Fd open_folder_at(int parent, const char* name)
{
    return Fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names of the first `limit` readable entries of an open folder, in the system's order
// ("." and ".." are not entries).
std::vector<std::string> list_names(const Fd& folder, std::size_t limit)
{
    std::vector<std::string> names;
    // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a
    // duplicate and the caller's folder stays open for the openat and fstatat calls that follow.
    // The duplicate shares its read position with the original, so a second listing of the same
    // descriptor would not start at the beginning.
    int copy = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return names;
    Dir dir(::fdopendir(copy));
    if (!dir) {
        ::close(copy);
        return names;
    }
    while (names.size() < limit) {
        errno = 0;
        dirent* entry = ::readdir(dir.get());
        // The end of the folder and a read error both arrive here as null; either way the names
        // gathered so far are the answer.
        if (entry == nullptr) break;
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    return names;
}

// Twenty digits is the length of the largest 64-bit number, but the value itself is not
// range-checked. Just the exact text "0" is refused here: "00" passes, while
// is_external_version_id refuses it.
bool is_app_store_id(std::string_view text)
{
    if (text.empty() || text.size() > 20 || text == "0") return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_external_version_id(std::string_view text)
{
    return is_app_store_id(text) && text.find_first_not_of('0') != std::string_view::npos;
}

// The part after the last "."; a name whose only "." is its first character has none.
bool has_json_extension(std::string_view name)
{
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") return false;
    return name.substr(dot + 1) == "json";
}

// Strictly newer: equal times give false in both directions, which the sorts need from their
// comparison.
bool newer(const timespec& a, const timespec& b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// A package file that is a regular file (not a link) whose size the description's `bytes` names.
bool json_number_field_is(const json::Json& description, const struct stat& package)
{
    if (!S_ISREG(package.st_mode)) return false;
    auto bytes = description.find("bytes");
    if (bytes == description.end()) return false;
    std::uint64_t value = 0;
    // A non-negative integer counts whether the parser stored it as unsigned or signed. A negative
    // number, a fraction or a text refuses the package.
    if (bytes->is_number_unsigned())
        value = bytes->get<std::uint64_t>();
    else if (bytes->is_number_integer() && bytes->get<std::int64_t>() >= 0)
        value = static_cast<std::uint64_t>(bytes->get<std::int64_t>());
    else
        return false;
    return value == static_cast<std::uint64_t>(package.st_size);
}

// The description's bytes, judged on the open file; nothing when it is not a regular file of at
// most the limit.
std::optional<std::string> read_description(const Fd& folder, const std::string& name, timespec& changed)
{
    // O_NONBLOCK keeps the open from hanging if the name has become a pipe since it was listed;
    // the fstat below then refuses it.
    Fd file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file) return std::nullopt;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(info.st_size) > description_size_limit) return std::nullopt;
    // Taken from the open descriptor, so the time belongs to the same file as the bytes read
    // below, even if the name is replaced meanwhile.
    changed = info.st_mtim;
    std::string bytes;
    char buffer[4096];
    // One byte past the limit is read so a file that grew after the check is still refused.
    while (bytes.size() <= description_size_limit) {
        // With 16384 bytes gathered this asks for one more; getting it makes 16385 and the file is
        // refused. The loop condition keeps the subtraction from going below 1.
        ssize_t got = ::read(file.get(), buffer,
                             std::min(sizeof buffer, description_size_limit + 1 - bytes.size()));
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    if (bytes.size() > description_size_limit) return std::nullopt;
    return bytes;
}

// Checks one description and the package beside it, cheapest tests first. A failed required check
// answers nothing, which the scan treats as "not a package"; optional fields that are missing or
// of the wrong type do not reject it.
std::optional<SavedPackage> read_package(const fs::path& downloads, const Fd& folder, const std::string& folder_name,
                                         const std::string& name)
{
    if (!has_json_extension(name)) return std::nullopt;
    struct stat listed {};
    // Looks at the name without opening it, so links, folders and oversized files are dropped
    // early. read_description repeats the test on the open file because the name may change in
    // between.
    if (::fstatat(folder.get(), name.c_str(), &listed, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (!S_ISREG(listed.st_mode) || static_cast<std::uint64_t>(listed.st_size) > description_size_limit)
        return std::nullopt;

    SavedPackage saved;
    auto bytes = read_description(folder, name, saved.description_time);
    if (!bytes) return std::nullopt;
    auto parsed = json::parse(*bytes, json::Duplicates::KeepLast);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json::Json& d = *parsed;

    auto text_at = [&](const char* key) -> const std::string* {
        auto found = d.find(key);
        return found != d.end() && found->is_string() ? found->get_ptr<const std::string*>() : nullptr;
    };
    const std::string* app_store_id = text_at("appStoreId");
    const std::string* bundle_id = text_at("bundleId");
    auto verified = d.find("verified");
    // Only the JSON boolean true counts as verified; the text "true" or the number 1 leaves the
    // package out.
    if (app_store_id == nullptr || bundle_id == nullptr || verified == d.end() || !verified->is_boolean() ||
        !verified->get<bool>())
        return std::nullopt;
    // has_json_extension has guaranteed the five characters ".json", so "123.json" gives "123".
    const std::string stem = name.substr(0, name.size() - 5);
    // The file name and the ID inside must be the same digits. remove_matching rebuilds both file
    // names from appStoreId, so this equality makes it delete the very pair that was checked, and
    // digits alone cannot form a path.
    if (!is_app_store_id(*app_store_id) || stem != *app_store_id) return std::nullopt;
    if (bundle_id->empty() || bundle_id->size() > 255 || !is_valid_utf8(*bundle_id)) return std::nullopt;

    const std::string package_name = stem + ".ipa";
    struct stat package {};
    if (::fstatat(folder.get(), package_name.c_str(), &package, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    // A package cut short or replaced by one of another length fails here. Only the size is
    // compared; the contents are not read.
    if (!json_number_field_is(d, package)) return std::nullopt;

    records::InstallPackage& p = saved.package;
    const std::string* name_text = text_at("name");
    p.name = clip_text(name_text ? *name_text : *bundle_id, 200);
    p.bundleId = *bundle_id;
    p.appStoreId = *app_store_id;
    if (const std::string* version = text_at("version")) p.version = to_valid_utf8(*version);
    // An unusable version ID leaves the field unset and the package is still listed.
    if (const std::string* external = text_at("externalVersionId"); external && is_external_version_id(*external))
        p.externalVersionId = *external;
    if (const std::string* email = text_at("accountEmail")) p.accountEmail = to_valid_utf8(*email);
    p.bytes = static_cast<std::uint64_t>(package.st_size);
    saved.folder_name = folder_name;
    saved.path = downloads / folder_name / package_name;
    return saved;
}

// Scans first, then deletes match by match, and stops at the first failure with the caller's
// error. A downloads folder that cannot be opened, for instance because nothing was ever saved,
// counts as zero removed.
std::expected<std::size_t, CommandError> remove_matching(const fs::path& downloads,
                                                         const std::function<bool(const records::InstallPackage&)>& matches,
                                                         const CommandError& failure)
{
    std::size_t removed = 0;
    Fd root(::open(downloads.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) return removed;
    // No subfolder limit here: packages too old to appear in the limited listing are deleted as
    // well.
    for (const SavedPackage& saved : scan_install_packages(downloads, std::nullopt)) {
        if (!matches(saved.package)) continue;
        Fd folder = open_folder_at(root.get(), saved.folder_name.c_str());
        if (!folder) return std::unexpected(failure);
        const std::string stem = saved.package.appStoreId;
        // The package goes before its description. If this fails, the pair is still whole, so a
        // later scan finds it and the removal can be repeated; a package left without its
        // description would no longer be found. A leftover description does no such harm, as
        // read_package requires the package, so the next two results are ignored.
        if (::unlinkat(folder.get(), (stem + ".ipa").c_str(), 0) != 0) return std::unexpected(failure);
        ::unlinkat(folder.get(), (stem + ".json").c_str(), 0);
        // Succeeds only once the subfolder is empty.
        ::unlinkat(root.get(), saved.folder_name.c_str(), AT_REMOVEDIR);
        ++removed;
    }
    return removed;
}

bool is_control(char32_t c)
{
    // The ASCII control characters, DEL (127) and the C1 range 128 to 159.
    return c < 32 || (c >= 127 && c <= 159);
}

bool valid_delete_arguments(std::string_view bundle_id, std::string_view app_store_id)
{
    if (!is_app_store_id(app_store_id)) return false;
    if (bundle_id.empty() || bundle_id.size() > 255 || bundle_id.find('/') != std::string_view::npos) return false;
    for (char32_t c : decode_utf8(bundle_id))
        if (is_control(c)) return false;
    return true;
}

std::expected<fs::path, CommandError> downloads_folder_of(AppHandle& app)
{
    auto folder = app.app_data_folder();
    if (!folder) return std::unexpected(CommandError::make("folder", "Не удалось найти пакеты."));
    return *folder / "Downloads";
}

// Drops the folder name, path and description time, which stay in the back end.
std::vector<records::InstallPackage> without_paths(const std::vector<SavedPackage>& saved)
{
    std::vector<records::InstallPackage> packages;
    packages.reserve(saved.size());
    for (const auto& s : saved) packages.push_back(s.package);
    return packages;
}

} // namespace

std::vector<SavedPackage> scan_install_packages(const fs::path& downloads, std::optional<std::size_t> subfolder_limit)
{
    std::vector<SavedPackage> found;
    Fd root(::open(downloads.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) return found;

    struct Subfolder {
        std::string name;
        timespec changed;
    };
    std::vector<Subfolder> subfolders;
    // The entry limit counts stray files and links too, and applies before the sort.
    for (std::string& name : list_names(root, scan_entry_limit)) {
        struct stat info {};
        // Without following links, a link to a folder is reported as a link and skipped.
        if (::fstatat(root.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode)) continue;
        subfolders.push_back({std::move(name), info.st_mtim});
    }
    // Names within one folder are unique, so the name settles equal times and the order is the
    // same on every run over the same names and times.
    std::sort(subfolders.begin(), subfolders.end(), [](const Subfolder& a, const Subfolder& b) {
        if (newer(a.changed, b.changed)) return true;
        if (newer(b.changed, a.changed)) return false;
        return a.name > b.name;
    });
    // Cutting after the sort drops the oldest: of 130 subfolders with a limit of 100, the last 30
    // are not opened. The limit counts subfolders, not packages.
    if (subfolder_limit && subfolders.size() > *subfolder_limit) subfolders.resize(*subfolder_limit);

    for (const Subfolder& subfolder : subfolders) {
        Fd folder = open_folder_at(root.get(), subfolder.name.c_str());
        if (!folder) continue;
        for (const std::string& name : list_names(folder, scan_subfolder_entry_limit))
            if (auto saved = read_package(downloads, folder, subfolder.name, name)) found.push_back(std::move(*saved));
    }
    return found;
}

// Lengths are compared in bytes after trimming, so " AB " equals "ab". Letters outside ASCII must
// match byte for byte.
bool same_account_email(std::string_view left, std::string_view right)
{
    left = trim_unicode_space(left);
    right = trim_unicode_space(right);
    if (left.size() != right.size()) return false;
    for (std::size_t i = 0; i < left.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(left[i]) != lower(right[i])) return false;
    }
    return true;
}

CommandError cleanup_error()
{
    return CommandError::make("cleanup", "Не удалось удалить файл приложения. Повторите.");
}

// Carries the same code as cleanup_error, so only the message tells that the installation itself
// succeeded.
CommandError cleanup_left_error()
{
    return CommandError::make("cleanup", "Приложение установлено, но временный файл не удалён. Повторите очистку.");
}

std::expected<std::size_t, CommandError> remove_install_package(const fs::path& downloads, std::string_view bundle_id,
                                                                std::string_view app_store_id,
                                                                const std::optional<std::string>& account)
{
    return remove_matching(
        downloads,
        [&](const records::InstallPackage& p) {
            if (p.bundleId != bundle_id || p.appStoreId != app_store_id) return false;
            // Without an account both IDs decide alone. With one, a package that records no
            // account email is kept, since its owner is unknown.
            if (!account) return true;
            return p.accountEmail && same_account_email(*p.accountEmail, *account);
        },
        cleanup_error());
}

std::expected<std::size_t, CommandError> remove_account_packages(const fs::path& downloads, std::string_view account)
{
    return remove_matching(
        downloads,
        [&](const records::InstallPackage& p) { return p.accountEmail && same_account_email(*p.accountEmail, account); },
        CommandError::make("cleanup", "Не удалось удалить файлы этого Apple ID. Повторите или снимите галочку."));
}

std::expected<std::vector<records::InstallPackage>, CommandError> list_install_packages(AppHandle& app)
{
    auto downloads = downloads_folder_of(app);
    if (!downloads) return std::unexpected(downloads.error());
    try {
        auto saved = scan_install_packages(*downloads, listing_subfolder_limit);
        // The scan orders by subfolder time, so the packages are sorted again by when their
        // descriptions changed. The stable sort keeps the scan's order for equal times.
        std::stable_sort(saved.begin(), saved.end(), [](const SavedPackage& a, const SavedPackage& b) {
            return newer(a.description_time, b.description_time);
        });
        return without_paths(saved);
    } catch (const std::exception&) {
        return std::unexpected(CommandError::make("folder", "Не удалось прочитать пакеты."));
    }
}

std::expected<std::vector<records::InstallPackage>, CommandError>
delete_install_packages(AppHandle& app, BusyFlags& busy, const std::string& bundle_id, const std::string& app_store_id,
                        const std::optional<std::string>& account)
{
    if (!valid_delete_arguments(bundle_id, app_store_id))
        return std::unexpected(CommandError::make("invalid", "Неверный идентификатор приложения."));
    auto downloads = downloads_folder_of(app);
    if (!downloads) return std::unexpected(downloads.error());
    // The claim comes after the checks that can fail cheaply and stays in scope until the return,
    // spanning both the removal and the new scan.
    auto claim = ensure_idle(busy);
    if (!claim) return std::unexpected(claim.error());
    try {
        auto removed = remove_install_package(*downloads, bundle_id, app_store_id, account);
        if (!removed) return std::unexpected(removed.error());
        // Scanned again after the removal, so the answer shows what is on disk now, including
        // packages of the same app kept for another account.
        return without_paths(scan_install_packages(*downloads, listing_subfolder_limit));
    } catch (const std::exception&) {
        return std::unexpected(CommandError::make("cleanup", "Удаление файлов прервано."));
    }
}

} // namespace quindal::install
