// The package reader: the only place that talks to libzip.
#include "appstore/package_verify.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <zip.h>

#include "common/apple_id.hpp"
#include "common/plist.hpp"
#include "common/text.hpp"
#include "appstore/package_directory.hpp"
#include "platform/folder_handle.hpp"
#include "platform/unique_fd.hpp"

namespace quindal::downloads {

namespace {

namespace fs = std::filesystem;

constexpr const char* text_not_found = "Пакет не найден.";
constexpr const char* text_not_zip = "Apple вернула некорректный IPA.";
constexpr const char* text_too_many = "Слишком много файлов в IPA.";
constexpr const char* text_ambiguous = "Неоднозначный пакет IPA.";
constexpr const char* text_corrupt = "Повреждён архив IPA.";
constexpr const char* text_too_big = "Слишком большой пакет.";
constexpr const char* text_bad_metadata = "Некорректные метаданные IPA.";
constexpr const char* text_integrity = "Нарушена целостность IPA.";
constexpr const char* text_unreadable_metadata = "Не удалось прочитать метаданные IPA.";
constexpr const char* text_id_mismatch = "ID скачанного пакета не совпадает с выбранным приложением.";
constexpr const char* text_other_version =
    "Apple выдала другую версию приложения, не ту, что была на iPhone. Файл не сохранён.";

constexpr std::size_t read_step = 65536;
// Below this much compressed data one thread is quicker than starting more.
constexpr std::uint64_t parallel_threshold = 32ULL << 20;
constexpr unsigned thread_limit = 8;

using Fd = platform::UniqueFd;

struct ArchiveDiscard {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveDiscard>;

struct EntryClose {
    void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using Entry = std::unique_ptr<zip_file_t, EntryClose>;

using Plist = std::optional<plist::Document>;

// A regular file opened for reading, or nothing.
std::optional<Fd> open_package(const fs::path& path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    struct stat info{};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return fd;
}

// A libzip handle of its own on the very file `fd` is open on (not whatever the path names now),
// so each thread reads through its own file position.
Archive open_archive(int fd)
{
    std::string same_file = "/proc/self/fd/" + std::to_string(fd);
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_file_create(same_file.c_str(), 0, -1, &error);
    zip_error_fini(&error);
    if (source == nullptr) return nullptr;
    zip_error_init(&error);
    Archive archive(zip_open_from_source(source, ZIP_RDONLY, &error));
    zip_error_fini(&error);
    if (!archive) zip_source_free(source);
    return archive;
}

// Payload/<name>.app/Info.plist with exactly two "/".
bool is_info_plist_name(std::string_view name)
{
    return name.starts_with("Payload/") && name.ends_with(".app/Info.plist") &&
           std::count(name.begin(), name.end(), '/') == 2;
}

enum class Read { Ok, Failed };

// Reads the entry to its end, so the reader checks its CRC-32; `keep` collects the bytes. The
// archive reader checks the CRC only at the end and never the size, and a small entry can inflate
// a thousandfold: the bytes are counted as they come and the read fails one byte past the size the
// archive declares, or at the end when fewer came.
Read read_through(zip_file_t* entry, std::uint64_t declared, std::string* keep, char* buffer)
{
    std::uint64_t total = 0;
    while (true) {
        // Never more than one byte past the declared size: enough to see the overflow.
        std::uint64_t room = declared - total;
        std::uint64_t step = room < read_step ? room + 1 : read_step;
        zip_int64_t got = zip_fread(entry, buffer, step);
        if (got < 0) return Read::Failed;
        if (got == 0) return total == declared ? Read::Ok : Read::Failed;
        total += static_cast<std::uint64_t>(got);
        if (total > declared) return Read::Failed;
        if (keep) keep->append(buffer, static_cast<std::size_t>(got));
    }
}

Plist parse_plist(const std::string& bytes)
{
    if (bytes.size() < 8) return std::nullopt;
    auto document = plist::read(bytes);
    if (!document) return std::nullopt;
    return std::move(*document);
}

// The dictionary at the top of a list read, or an empty value.
plist::Value top_dict(const Plist& list)
{
    if (!list) return {};
    plist::Value root = list->root();
    return root.is(plist::Kind::Dict) ? root : plist::Value{};
}

std::optional<std::string> string_value(const plist::Value& dict, const char* key)
{
    return plist::text_of(dict[key]);
}

// An integer in decimal, or a string as it is.
std::optional<std::string> decimal_or_string(const plist::Value& dict, const char* key)
{
    const plist::Value value = dict[key];
    if (value.is(plist::Kind::Integer)) {
        auto number = value.integer();
        if (!number) return std::nullopt;
        return std::to_string(*number);
    }
    return plist::text_of(value);
}

std::string without_leading_zeros(std::string_view digits)
{
    auto first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string() : std::string(digits.substr(first));
}

// 1 to 20 ASCII digits, not all "0", leading zeros removed.
std::optional<std::string> plist_value_text(const plist::Value& dict, const char* key)
{
    auto text = decimal_or_string(dict, key);
    if (!text || text->empty() || text->size() > 20) return std::nullopt;
    if (!std::all_of(text->begin(), text->end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::string kept = without_leading_zeros(*text);
    if (kept.empty()) return std::nullopt;
    return kept;
}

// What the walk knows of one entry before it opens it.
struct EntryInfo {
    std::uint64_t size = 0;
    std::uint64_t compressed = 0;
    bool stat_failed = false;
    bool name_ok = false; // the name is text
    bool info_plist = false;
    bool metadata = false;
};

// The walk over all entries, by one thread or several. Every entry's checks run in the order of
// the sequential walk, and the failure of the lowest entry index is the answer, so the outcome is
// the same whatever the number of threads.
class Walk {
public:
    Walk(int fd, zip_t* first, std::uint64_t count) : m_fd(fd), m_first(first), m_entries(count) {}

    std::optional<std::string> run(unsigned threads)
    {
        std::uint64_t sum = 0;
        std::uint64_t compressed = 0;
        bool seen_info = false;
        for (std::uint64_t i = 0; i < m_entries.size(); ++i) {
            EntryInfo& info = m_entries[i];
            zip_stat_t stat;
            zip_stat_init(&stat);
            const char* raw = zip_get_name(m_first, i, ZIP_FL_ENC_RAW);
            if (zip_stat_index(m_first, i, ZIP_FL_ENC_RAW, &stat) != 0 || raw == nullptr ||
                !(stat.valid & ZIP_STAT_SIZE)) {
                info.stat_failed = true;
                continue;
            }
            info.size = stat.size;
            if (stat.valid & ZIP_STAT_COMP_SIZE) {
                info.compressed = stat.comp_size;
                compressed += stat.comp_size;
            }
            if (m_too_big_at == npos && (__builtin_add_overflow(sum, stat.size, &sum) || sum > package_size_limit))
                m_too_big_at = i;
            std::string_view name(raw);
            info.name_ok = is_valid_utf8(name);
            info.metadata = info.name_ok && name == "iTunesMetadata.plist";
            info.info_plist = info.name_ok && is_info_plist_name(name);
            if (info.info_plist) {
                if (!seen_info)
                    m_info_at = i;
                else if (m_second_info_at == npos)
                    m_second_info_at = i;
                seen_info = true;
            }
            if (info.metadata && m_metadata_at == npos) m_metadata_at = i;
        }

        if (threads == 0)
            threads = compressed < parallel_threshold ? 1
                                                      : std::clamp(std::thread::hardware_concurrency(), 1u, thread_limit);
        threads = static_cast<unsigned>(std::min<std::uint64_t>(threads, std::max<std::size_t>(1, m_entries.size())));
        m_order.resize(m_entries.size());
        for (std::uint64_t i = 0; i < m_order.size(); ++i) m_order[i] = i;
        // Several threads take the largest entries first, so that one big entry (the app's binary,
        // often last) does not run on alone at the end. Alone, archive order stops soonest.
        if (threads > 1)
            std::stable_sort(m_order.begin(), m_order.end(), [this](std::uint64_t a, std::uint64_t b) {
                return m_entries[a].compressed > m_entries[b].compressed;
            });
        std::vector<std::jthread> helpers;
        for (unsigned t = 1; t < threads; ++t)
            helpers.emplace_back([this] {
                // A helper that cannot open its own handle leaves the work to the others.
                if (Archive own = open_archive(m_fd)) work(own.get());
            });
        work(m_first);
        helpers.clear();
        return m_failure;
    }

    plist::Value info_plist() const { return top_dict(m_info); }
    plist::Value metadata_plist() const { return top_dict(m_metadata); }

private:
    static constexpr std::uint64_t npos = ~std::uint64_t{0};

    void work(zip_t* archive)
    {
        std::unique_ptr<char[]> buffer(new char[read_step]);
        while (true) {
            std::uint64_t next = m_next.fetch_add(1);
            if (next >= m_order.size()) return;
            std::uint64_t i = m_order[next];
            // Entries past a known failure cannot change the answer; every entry before it is
            // still checked, whichever thread takes it.
            if (i > m_failed_at.load()) continue;
            if (auto failure = check(archive, i, buffer.get())) record(i, failure);
        }
    }

    void record(std::uint64_t i, const char* failure)
    {
        std::lock_guard lock(m_lock);
        if (i < m_failed_at.load()) {
            m_failed_at.store(i);
            m_failure = failure;
        }
    }

    const char* check(zip_t* archive, std::uint64_t i, char* buffer)
    {
        const EntryInfo& info = m_entries[i];
        if (info.stat_failed) return text_corrupt;
        Entry entry(zip_fopen_index(archive, i, 0));
        if (!entry) return text_corrupt;
        if (i == m_too_big_at) return text_too_big;
        if (!info.name_ok) return text_corrupt;
        if (info.info_plist || info.metadata) {
            if (info.size > package_plist_limit) return text_bad_metadata;
            std::string bytes;
            bytes.reserve(static_cast<std::size_t>(info.size));
            if (read_through(entry.get(), info.size, &bytes, buffer) == Read::Failed) return text_integrity;
            Plist parsed = parse_plist(bytes);
            if (!parsed) return text_unreadable_metadata;
            if (i == m_second_info_at) return text_ambiguous;
            if (i == m_info_at) m_info = std::move(parsed);
            if (i == m_metadata_at) m_metadata = std::move(parsed);
            return nullptr;
        }
        return read_through(entry.get(), info.size, nullptr, buffer) == Read::Failed ? text_integrity : nullptr;
    }

    int m_fd;
    zip_t* m_first;
    std::vector<EntryInfo> m_entries;
    std::vector<std::uint64_t> m_order;
    std::uint64_t m_too_big_at = npos;
    std::uint64_t m_info_at = npos;
    std::uint64_t m_second_info_at = npos;
    std::uint64_t m_metadata_at = npos;
    std::atomic<std::uint64_t> m_next{0};
    std::atomic<std::uint64_t> m_failed_at{npos};
    std::mutex m_lock;
    std::optional<std::string> m_failure;
    // Each written by the one thread that checked its entry, read after all threads ended.
    Plist m_info;
    Plist m_metadata;
};

// The first entry (in archive order) that `wanted` accepts, read and parsed when its size allows.
template <class Wanted>
Plist read_first_plist(const fs::path& path, Wanted wanted)
{
    auto fd = open_package(path);
    if (!fd) return std::nullopt;
    Archive archive = open_archive(fd->get());
    if (!archive) return std::nullopt;
    zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &stat) != 0 ||
            stat.name == nullptr || !(stat.valid & ZIP_STAT_SIZE))
            continue;
        if (!wanted(std::string_view(stat.name), stat.size)) continue;
        Entry entry(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0));
        if (!entry) return std::nullopt;
        std::string bytes;
        std::unique_ptr<char[]> buffer(new char[read_step]);
        if (read_through(entry.get(), stat.size, &bytes, buffer.get()) == Read::Failed) return std::nullopt;
        return parse_plist(bytes);
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> verify_ipa_metadata(const fs::path& package, const records::DownloadRequest& request,
                                               VerifyOptions options)
{
    auto fd = open_package(package);
    if (!fd) return text_not_found;
    Archive archive = open_archive(fd->get());
    if (!archive) return text_not_zip;
    zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count < 0) return text_not_zip;
    if (static_cast<std::uint64_t>(count) > package_entry_limit) return text_too_many;
    // libzip takes a repeated name or entries sharing their bytes without a word.
    DirectoryScan scan = scan_central_directory(fd->get());
    if (scan.fault || scan.entries != static_cast<std::uint64_t>(count)) return text_ambiguous;

    Walk walk(fd->get(), archive.get(), static_cast<std::uint64_t>(count));
    if (auto failure = walk.run(options.threads)) return failure;

    auto bundle_id = string_value(walk.info_plist(), "CFBundleIdentifier");
    auto item_id = decimal_or_string(walk.metadata_plist(), "itemId");
    if (!bundle_id || !item_id || *bundle_id != request.bundleId || *item_id != request.appStoreId)
        return text_id_mismatch;

    if (request.externalVersionId && !request.externalVersionId->empty()) {
        auto external = plist_value_text(walk.metadata_plist(), "softwareVersionExternalIdentifier");
        bool same = false;
        if (external) {
            same = *external == without_leading_zeros(*request.externalVersionId);
        } else {
            auto shown = string_value(walk.info_plist(), "CFBundleShortVersionString");
            if (shown && request.version) {
                std::string_view have = trim_unicode_space(*shown);
                std::string_view want = trim_unicode_space(*request.version);
                same = !have.empty() && have == want;
            }
        }
        if (!same) return text_other_version;
    }
    return std::nullopt;
}

std::optional<std::string> read_ipa_info(const fs::path& package)
{
    Plist info = read_first_plist(package, [](std::string_view name, std::uint64_t size) {
        return is_info_plist_name(name) && size <= package_plist_limit;
    });
    return string_value(top_dict(info), "CFBundleShortVersionString");
}

std::optional<std::string> read_ipa_external_version(const fs::path& package)
{
    bool first = true;
    Plist metadata = read_first_plist(package, [&first](std::string_view name, std::uint64_t size) {
        // Only the first entry of that name counts; a large one ends the search.
        if (name != "iTunesMetadata.plist" || !first) return false;
        first = false;
        return size <= package_plist_limit;
    });
    return plist_value_text(top_dict(metadata), "softwareVersionExternalIdentifier");
}

std::expected<void, CommandError> remove_install_temp(const fs::path& package, TempPackage remove,
                                                      const fs::path& personal_folder)
{
    if (remove == TempPackage::Keep) return {};
    const auto cleanup = [] {
        return std::unexpected(CommandError::make(
            "cleanup", "Приложение установлено, но временный файл не удалён. Повторите очистку."));
    };
    // Only inside our own personal folder, however the path is spelled: a folder that merely
    // carries the name elsewhere is not ours to clean. The folder is held open and every later name
    // is looked up inside it, never through a path again, so a transfer folder swapped for a link
    // after the check cannot lead the removal anywhere else.
    fs::path name = package.filename();
    if (name.empty() || name == "." || name == "..") return {};
    std::error_code error;
    fs::path personal_path = fs::weakly_canonical(personal_folder, error);
    if (error || personal_path.filename() != "PersonalDownloads") return {};
    auto personal = platform::FolderHandle::open(personal_path);
    if (!personal) return {};
    auto inside = personal->is(package.parent_path().parent_path());
    if (!inside || !*inside) return {};
    // A transfer folder that is a link (or no folder) leads out of ours: left alone.
    auto transfer = personal->open_child(package.parent_path().filename().string());
    if (!transfer) {
        int code = transfer.error().code;
        if (code == ENOENT || code == ELOOP || code == ENOTDIR || code == EINVAL) return {};
        return cleanup();
    }

    fs::path companion = name;
    companion.replace_extension("json");
    for (const fs::path& file : {name, companion}) {
        // A folder in a file's place is never removed, and counts as a removal that failed.
        auto removed = transfer->remove_file(file.string());
        if (!removed && removed.error().code != ENOENT) return cleanup();
    }
    return {};
}

std::vector<SidecarState> package_sidecar_state(std::span<const fs::path> packages)
{
    std::vector<SidecarState> states;
    states.reserve(packages.size());
    for (const auto& package : packages) {
        fs::path companion = package;
        companion.replace_extension("json");
        std::error_code error;
        SidecarState state;
        auto written = fs::last_write_time(companion, error);
        if (!error) {
            state.exists = true;
            state.written = written;
        }
        states.push_back(state);
    }
    return states;
}

} // namespace quindal::downloads
