#include "library/library.hpp"

#include <algorithm>
#include <ctime>
#include <system_error>
#include <unordered_map>

#include "common/apple_id.hpp"
#include "common/text.hpp"
#include "platform/files.hpp"

namespace quindal::library {
namespace {

const char* const GROUP_NOT_FOUND = "Группа не найдена";

std::string system_text(int code)
{
    return std::error_code(code, std::system_category()).message();
}

char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ascii_lowered(std::string_view text)
{
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::string trimmed(std::string_view text)
{
    return std::string(trim_unicode_space(text));
}

// 1 to 20 ASCII digits, not all zeros; answered without its leading zeros.
std::optional<std::string> clean_external_id(std::string_view id)
{
    if (id.empty() || id.size() > 20) return std::nullopt;
    if (!std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    auto first = id.find_first_not_of('0');
    if (first == std::string_view::npos) return std::nullopt;
    return std::string(id.substr(first));
}

// The decimal number an identifier spells, as its digits without leading zeros; anything that is
// not a plain decimal number counts as 0 (the empty text). Compared by length, then digit by digit,
// so identifiers past 64 bits still order by their value.
std::string_view numeric_key(std::string_view id)
{
    if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
    auto first = id.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view() : id.substr(first);
}

bool numerically_greater(std::string_view a, std::string_view b)
{
    auto x = numeric_key(a);
    auto y = numeric_key(b);
    if (x.size() != y.size()) return x.size() > y.size();
    return x > y;
}

std::vector<std::string> clean_accounts(const std::vector<std::string>& accounts)
{
    std::vector<std::string> kept;
    for (const auto& account : accounts) {
        std::string text = trimmed(account);
        if (text.empty()) continue;
        bool seen = std::any_of(kept.begin(), kept.end(),
                                [&](const std::string& other) { return equal_ignoring_ascii_case(other, text); });
        if (!seen) kept.push_back(std::move(text));
    }
    return kept;
}

bool group_exists(const LibraryData& library, const std::string& id)
{
    return std::any_of(library.groups.begin(), library.groups.end(),
                       [&](const records::LibraryGroup& group) { return group.id == id; });
}

bool text_is_blank(const std::optional<std::string>& text)
{
    return !text || text->empty();
}

// The stored app updated from the incoming one, field by field.
LibraryApp merged_app(const LibraryApp& stored, LibraryApp incoming)
{
    LibraryApp out;
    out.bundleId = std::move(incoming.bundleId);
    out.name = std::move(incoming.name);
    out.version = incoming.version.empty() ? stored.version : std::move(incoming.version);
    out.appStoreId = text_is_blank(incoming.appStoreId) ? stored.appStoreId : std::move(incoming.appStoreId);
    out.icon = text_is_blank(incoming.icon) ? stored.icon : std::move(incoming.icon);
    out.accounts = std::move(incoming.accounts);
    for (const auto& account : stored.accounts) {
        bool listed = std::any_of(out.accounts.begin(), out.accounts.end(),
                                  [&](const std::string& other) { return equal_ignoring_ascii_case(other, account); });
        if (!listed) out.accounts.push_back(account);
    }
    if (incoming.groupId)
        out.groupId = std::move(incoming.groupId);
    else if (incoming.source == records::LibrarySource::Installed)
        out.groupId = stored.groupId;
    out.savedAt = stored.savedAt;
    out.updatedAt = std::move(incoming.updatedAt);
    out.source = incoming.source;
    out.lastInstalledAt = incoming.lastInstalledAt ? std::move(incoming.lastInstalledAt) : stored.lastInstalledAt;
    out.versions = stored.versions;
    merge_library_versions(out.versions, incoming.versions);
    return out;
}

// "group-" and the wall clock in nanoseconds; a number already taken (a clock stepped back, two
// groups within one tick) is counted up to the next free one.
LibraryResult<std::string> new_group_id(const LibraryData& library)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    if (now.tv_sec < 0) return std::unexpected(std::string("Системные часы показывают неверное время"));
    std::uint64_t number = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
    for (;;) {
        std::string id = "group-" + std::to_string(number);
        if (!group_exists(library, id)) return id;
        ++number;
    }
}

enum class Save { Always, Never, IfChanged };

// The frame every command runs in: one command at a time, load, change, save, answer. `change`
// answers whether it changed anything, or the text that ends the command before anything is
// written.
template <class Change>
LibraryResult<LibraryData> run_command(AppHandle& app, LibraryControl& control, Save save, Change&& change)
{
    std::lock_guard held(control.lock);
    auto path = library_dir(app);
    if (!path) return std::unexpected(path.error());
    auto library = load_library(*path);
    if (!library) return std::unexpected(library.error());
    LibraryResult<bool> changed = change(*library);
    if (!changed) return std::unexpected(changed.error());
    if (save == Save::Always || (save == Save::IfChanged && *changed)) {
        if (auto saved = save_library(*path, *library); !saved) return std::unexpected(saved.error());
    }
    return library;
}

} // namespace

LibraryResult<std::filesystem::path> library_dir(AppHandle& app)
{
    auto folder = app.app_data_folder();
    if (!folder) return std::unexpected(folder.error().text());
    return *folder / "Library" / "library.json";
}

LibraryResult<LibraryData> load_library(const std::filesystem::path& path)
{
    LibraryData library;
    auto bytes = platform::read_file(path);
    if (!bytes) {
        if (bytes.error().code != ENOENT)
            return std::unexpected("Не удалось прочитать библиотеку: " + system_text(bytes.error().code));
    } else {
        auto read = LibraryData::deserialize(*bytes);
        if (!read)
            return std::unexpected("Библиотека повреждена. Файл сохранён без изменений: " + path.string() + " (" +
                                   read.error().text() + ")");
        library = std::move(*read);
        if (library.schemaVersion != 1)
            return std::unexpected(std::string("Неподдерживаемая версия библиотеки; файл не изменён"));
    }
    library.path = path.string();
    return library;
}

LibraryResult<void> save_library(const std::filesystem::path& path, const LibraryData& library)
{
    auto folder = path.parent_path();
    if (folder.empty() || !path.has_filename()) return std::unexpected(std::string("Некорректный путь библиотеки"));
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected("Не удалось создать папку библиотеки: " + error.message());
    auto written = platform::replace_file_atomically(path, library.serialize_file());
    if (!written) return std::unexpected("Не удалось сохранить библиотеку: " + system_text(written.error().code));
    return {};
}

bool merge_library_versions(std::vector<LibraryVersion>& list, const std::vector<LibraryVersion>& incoming)
{
    const std::vector<LibraryVersion> before = list;
    for (const auto& entry : incoming) {
        auto id = clean_external_id(entry.externalVersionId);
        if (!id) continue;
        std::string version = clip_text(trim_unicode_space(entry.version), 64);
        auto found = std::find_if(list.begin(), list.end(),
                                  [&](const LibraryVersion& known) { return known.externalVersionId == *id; });
        if (found == list.end()) {
            list.push_back({std::move(*id), std::move(version), entry.seenAt});
            continue;
        }
        if (!version.empty()) found->version = std::move(version);
        // Byte order, and a text that starts another counts as earlier: only sortable times compare right.
        if (entry.seenAt > found->seenAt) found->seenAt = entry.seenAt;
    }
    if (list.size() > 1)
        std::stable_sort(list.begin(), list.end(), [](const LibraryVersion& a, const LibraryVersion& b) {
            return numerically_greater(a.externalVersionId, b.externalVersionId);
        });
    if (list.size() > 50) list.resize(50);
    return list != before;
}

LibraryResult<LibraryData> library_read(AppHandle& app, LibraryControl& control)
{
    return run_command(app, control, Save::Never, [](LibraryData&) -> LibraryResult<bool> { return false; });
}

LibraryResult<LibraryData> library_save_apps(AppHandle& app, LibraryControl& control, std::vector<LibraryApp> apps)
{
    return run_command(app, control, Save::Always, [&](LibraryData& library) -> LibraryResult<bool> {
        for (const auto& app_in : apps) {
            if (trim_unicode_space(app_in.bundleId).empty() || trim_unicode_space(app_in.name).empty())
                return std::unexpected(std::string("У приложения должны быть идентификатор и название"));
            if (app_in.groupId && !group_exists(library, *app_in.groupId))
                return std::unexpected(std::string(GROUP_NOT_FOUND));
        }
        for (auto& incoming : apps) {
            incoming.bundleId = trimmed(incoming.bundleId);
            incoming.accounts = clean_accounts(incoming.accounts);
            auto stored = std::find_if(library.apps.begin(), library.apps.end(), [&](const LibraryApp& known) {
                return equal_ignoring_ascii_case(known.bundleId, incoming.bundleId);
            });
            if (stored == library.apps.end()) {
                std::vector<LibraryVersion> versions;
                merge_library_versions(versions, incoming.versions);
                incoming.versions = std::move(versions);
                library.apps.push_back(std::move(incoming));
            } else {
                *stored = merged_app(*stored, std::move(incoming));
            }
        }
        return true;
    });
}

LibraryResult<LibraryData> library_remove_apps(AppHandle& app, LibraryControl& control,
                                               const std::vector<std::string>& bundle_ids)
{
    return run_command(app, control, Save::Always, [&](LibraryData& library) -> LibraryResult<bool> {
        std::erase_if(library.apps, [&](const LibraryApp& known) {
            return std::any_of(bundle_ids.begin(), bundle_ids.end(),
                               [&](const std::string& id) { return equal_ignoring_ascii_case(known.bundleId, id); });
        });
        return true;
    });
}

LibraryResult<LibraryData> library_move_apps(AppHandle& app, LibraryControl& control,
                                             const std::vector<std::string>& bundle_ids,
                                             const std::optional<std::string>& group_id)
{
    return run_command(app, control, Save::Always, [&](LibraryData& library) -> LibraryResult<bool> {
        if (group_id && !group_exists(library, *group_id)) return std::unexpected(std::string(GROUP_NOT_FOUND));
        for (auto& known : library.apps) {
            bool named = std::any_of(bundle_ids.begin(), bundle_ids.end(),
                                     [&](const std::string& id) { return equal_ignoring_ascii_case(known.bundleId, id); });
            if (named) known.groupId = group_id;
        }
        return true;
    });
}

LibraryResult<LibraryData> library_create_group(AppHandle& app, LibraryControl& control, const std::string& name)
{
    return run_command(app, control, Save::Always, [&](LibraryData& library) -> LibraryResult<bool> {
        std::string clean = trimmed(name);
        if (clean.empty()) return std::unexpected(std::string("Введите название группы"));
        const std::string lowered = unicode_lower(clean);
        for (const auto& group : library.groups)
            if (unicode_lower(group.name) == lowered)
                return std::unexpected(std::string("Группа с таким названием уже существует"));
        auto id = new_group_id(library);
        if (!id) return std::unexpected(id.error());
        library.groups.push_back({std::move(*id), std::move(clean)});
        return true;
    });
}

LibraryResult<LibraryData> library_add_versions(AppHandle& app, LibraryControl& control,
                                                const std::vector<VersionSighting>& items, const std::string& now)
{
    return run_command(app, control, Save::IfChanged, [&](LibraryData& library) -> LibraryResult<bool> {
        if (now.size() > 40) return std::unexpected(std::string("Некорректное время"));
        if (items.size() > 1000) return false;
        // The sightings of each bundle identifier in their order, so each app looks only at its own.
        std::unordered_map<std::string, std::vector<const VersionSighting*>> by_bundle;
        for (const auto& item : items) by_bundle[ascii_lowered(item.bundleId)].push_back(&item);
        bool changed = false;
        for (auto& known : library.apps) {
            if (!known.appStoreId) continue;
            auto found = by_bundle.find(ascii_lowered(known.bundleId));
            if (found == by_bundle.end()) continue;
            std::vector<LibraryVersion> entries;
            for (const VersionSighting* item : found->second)
                if (item->appStoreId == *known.appStoreId) entries.push_back({item->externalVersionId, item->version, now});
            if (entries.empty()) continue;
            if (merge_library_versions(known.versions, entries)) changed = true;
        }
        return changed;
    });
}

} // namespace quindal::library
