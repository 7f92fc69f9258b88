#include "library/library.hpp"

#include <algorithm>
#include <array>
#include <ctime>
#include <system_error>
#include <unordered_map>

#include "common/apple_id.hpp"
#include "common/text.hpp"
#include "platform/files.hpp"
#include "platform/random.hpp"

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

std::filesystem::path lock_path_of(const std::filesystem::path& file)
{
    return file.parent_path() / (file.stem().string() + ".lock");
}

std::uint64_t new_mark()
{
    std::uint64_t mark = 0;
    std::array<std::uint8_t, 8> bytes{};
    if (platform::random_bytes(bytes)) {
        for (std::uint8_t byte : bytes) mark = mark << 8 | byte;
    } else {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        mark = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
    }
    return mark == 0 ? 1 : mark;
}

struct ReadLibrary {
    LibraryData data;
    std::optional<platform::FileStamp> stamp;
};

// `buffer` holds the file's bytes afterwards (nothing when there is no file). Read with the
// buffers `parser` keeps, when given.
LibraryResult<ReadLibrary> read_library(const std::filesystem::path& path, std::string& buffer,
                                        records::LibraryParser* parser = nullptr)
{
    ReadLibrary out;
    // Room past the bytes lets the file be parsed where it lies: a copy of a large library is tens
    // of megabytes of fresh pages. The room the next save claims for its text (at most about two
    // and a half times the file's size) is taken now as well, so that the save writes into the
    // pages this read has already touched instead of into a fresh block; what is never written
    // costs no memory.
    if (auto size = platform::file_stamp(path); size && size->size > 0) {
        const auto bytes = static_cast<std::size_t>(size->size);
        buffer.reserve(bytes + bytes * 3 / 2 + 1 + records::library_read_room);
    }
    auto stamp = platform::read_stamped_file_into(path, buffer);
    if (!stamp) {
        buffer.clear();
        if (stamp.error().code != ENOENT)
            return std::unexpected("Не удалось прочитать библиотеку: " + system_text(stamp.error().code));
    } else {
        auto read = LibraryData::deserialize_kept(buffer, parser);
        if (!read)
            return std::unexpected("Библиотека повреждена. Файл сохранён без изменений: " + path.string() + " (" +
                                   read.error().text() + ")");
        out.data = std::move(*read);
        out.stamp = *stamp;
        if (out.data.schemaVersion != 1)
            return std::unexpected(std::string("Неподдерживаемая версия библиотеки; файл не изменён"));
    }
    out.data.path = path.string();
    return out;
}

// Makes control.loaded the file's current version, reading the file only when it is not the
// version held. The mark is read first: a saver renames its file before it writes its mark, so a
// new mark always comes with the new file, and an old mark read beside a new file only costs one
// more read next time.
LibraryResult<void> refresh(LibraryControl& control, const std::filesystem::path& path)
{
    const std::uint64_t mark = platform::read_lock_mark(lock_path_of(path));
    std::optional<platform::FileStamp> stamp;
    bool known = true;
    if (auto now = platform::file_stamp(path))
        stamp = *now;
    else if (now.error().code != ENOENT)
        known = false; // the read below answers the failure
    const auto& held = control.loaded;
    if (known && held && held->file == path && held->stamp == stamp && held->mark == mark) return {};

    // The text buffer of the version dropped serves the new one, unless an answer still holds it.
    std::string text;
    if (held && held.use_count() == 1) text = std::move(control.loaded->text);
    control.loaded.reset();
    auto read = read_library(path, control.file_text, &control.parser);
    if (!read) return std::unexpected(read.error());
    auto fresh = std::make_shared<LoadedLibrary>();
    fresh->text = std::move(text);
    fresh->file = path;
    fresh->data = std::move(read->data);
    fresh->stamp = read->stamp;
    fresh->mark = mark;
    control.loaded = std::move(fresh);
    return {};
}

// The frame every command runs in: one command at a time in this process, and for a change one
// at a time across copies of the program; bring the library up to date, change, save, answer.
// `change` answers whether it changed anything, or the text that ends the command before anything
// is written.
template <class Change>
LibraryResult<LibraryAnswer> run_command(AppHandle& app, LibraryControl& control, Save save, Change&& change)
{
    std::lock_guard held(control.lock);
    auto path = library_dir(app);
    if (!path) return std::unexpected(path.error());
    // A read takes no lock: every save replaces the file by a rename, so a read sees a whole
    // version, old or new.
    std::optional<platform::FileLock> writing;
    if (save != Save::Never) {
        auto locked = lock_for_writing(*path, lock_wait_limit);
        if (!locked) return std::unexpected(locked.error());
        writing = std::move(*locked);
    }
    if (auto current = refresh(control, *path); !current) return std::unexpected(current.error());
    if (save == Save::Never) {
        LoadedLibrary& library = *control.loaded;
        if (!library.text_current) {
            records::library_data_to_json_into(library.data, library.text);
            library.text_current = true;
        }
        return LibraryAnswer(control.loaded);
    }

    // Changed in place unless an earlier answer still holds this version; its text then stays
    // with that answer, and the copy writes its own.
    if (control.loaded.use_count() > 1) {
        const LoadedLibrary& held = *control.loaded;
        auto copy = std::make_shared<LoadedLibrary>();
        copy->file = held.file;
        copy->data = held.data;
        copy->stamp = held.stamp;
        copy->mark = held.mark;
        control.loaded = std::move(copy);
    }
    LoadedLibrary& library = *control.loaded;
    LibraryResult<bool> changed = change(library.data);
    if (!changed) {
        // A change may have begun before its check failed: the copy is read again next time.
        control.loaded.reset();
        return std::unexpected(changed.error());
    }
    if (save == Save::Always || (save == Save::IfChanged && *changed)) {
        if (auto saved = save_library(*path, library.data, control.file_text); !saved) {
            control.loaded.reset();
            return std::unexpected(saved.error());
        }
        library.mark = new_mark();
        auto stamp = platform::file_stamp(*path);
        if (!writing->write_mark(library.mark) || !stamp) library.mark = 0; // never matches: read again next time
        if (stamp) library.stamp = *stamp;
        library.text_current = false;
    }
    // Made once per version: the reads that follow answer the same text.
    if (!library.text_current) {
        records::library_data_to_json_into(library.data, library.text);
        library.text_current = true;
    }
    LibraryAnswer answer(control.loaded);
    if (library.mark == 0) control.loaded.reset();
    return answer;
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
    std::string buffer;
    auto read = read_library(path, buffer);
    if (!read) return std::unexpected(read.error());
    return std::move(read->data);
}

LibraryResult<void> save_library(const std::filesystem::path& path, const LibraryData& library)
{
    std::string buffer;
    return save_library(path, library, buffer);
}

LibraryResult<void> save_library(const std::filesystem::path& path, const LibraryData& library, std::string& buffer)
{
    auto folder = path.parent_path();
    if (folder.empty() || !path.has_filename()) return std::unexpected(std::string("Некорректный путь библиотеки"));
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected("Не удалось создать папку библиотеки: " + error.message());
    library.serialize_file_into(buffer);
    auto written = platform::replace_file_through_own_temporary(path, buffer);
    if (!written) return std::unexpected("Не удалось сохранить библиотеку: " + system_text(written.error().code));
    return {};
}

LibraryResult<platform::FileLock> lock_for_writing(const std::filesystem::path& file, std::chrono::milliseconds limit)
{
    auto folder = file.parent_path();
    if (folder.empty() || !file.has_filename()) return std::unexpected(std::string("Некорректный путь библиотеки"));
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return std::unexpected("Не удалось создать папку библиотеки: " + error.message());
    const auto lock_path = lock_path_of(file);
    auto lock = platform::FileLock::acquire(lock_path, limit);
    if (!lock) {
        // Only another holder is a busy library; a lock file that cannot be opened or locked (a
        // folder or a link in its place, a folder this user cannot write) would stay "busy"
        // however long the user waited.
        if (lock.error().kind == platform::FileLock::Failure::Held) return std::unexpected(std::string("Библиотека занята"));
        return std::unexpected("Не удалось заблокировать библиотеку (" + lock_path.string() +
                               "): " + system_text(lock.error().error.code));
    }
    platform::remove_leftover_temporaries(file);
    return std::move(*lock);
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

LibraryResult<LibraryAnswer> library_read(AppHandle& app, LibraryControl& control)
{
    return run_command(app, control, Save::Never, [](LibraryData&) -> LibraryResult<bool> { return false; });
}

LibraryResult<LibraryAnswer> library_save_apps(AppHandle& app, LibraryControl& control, std::vector<LibraryApp> apps)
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

LibraryResult<LibraryAnswer> library_remove_apps(AppHandle& app, LibraryControl& control,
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

LibraryResult<LibraryAnswer> library_move_apps(AppHandle& app, LibraryControl& control,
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

LibraryResult<LibraryAnswer> library_create_group(AppHandle& app, LibraryControl& control, const std::string& name)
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

LibraryResult<LibraryAnswer> library_add_versions(AppHandle& app, LibraryControl& control,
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
