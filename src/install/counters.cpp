/*
 * Keeps a table of install totals in a JSON file and changes it by loading the whole table,
 * raising one number in memory and writing the whole table back. The two entry points that use the
 * file take the in-process mutex first and the lock file second, and hold both until they return,
 * so a load and the save after it run as one step. Key checking, loading and formatting take no
 * lock themselves, so a direct caller of the loader gets no protection from a change made in
 * between.
 */
#include "install/counters.hpp"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/json.hpp"
#include "platform/files.hpp"
#include "platform/lock.hpp"

namespace quindal::install {
namespace {

namespace fs = std::filesystem;

constexpr const char* bad_key_text = "Некорректный App Store ID для счётчика установок";
constexpr const char* busy_text = "Счётчики установок заняты";
constexpr const char* read_failed_text = "Не удалось прочитать счётчики установок: ";
constexpr const char* save_failed_text = "Не удалось сохранить счётчики установок: ";
constexpr const char* lock_name = "installation-counts.lock";

// A function-local static is built on first use, and the language makes that thread-safe, so the
// mutex is ready whichever thread arrives first.
std::mutex& counts_mutex()
{
    static std::mutex lock;
    return lock;
}

// Create suits the writer, which has just made the folder, so a missing one is a real failure
// there. Existing suits the reader, for which it only means that nothing was counted yet.
enum class LockFolder { Create, Existing };

// The other program's hold on the counters. With LockFolder::Existing a missing folder needs no
// lock (there is no file to read yet) and answers an empty optional.
std::expected<std::optional<platform::FileLock>, std::string> hold_file_lock(const fs::path& counts_file,
                                                                             LockFolder folder,
                                                                             std::chrono::milliseconds wait)
{
    const fs::path lock_path = counts_file.parent_path() / lock_name;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The lock is tried before the clock is read, so a wait of zero still gets one attempt. With a
    // wait of 5000 ms and sleeps of 50 ms there are roughly 100 attempts before the busy text.
    for (;;) {
        auto lock = platform::FileLock::try_acquire(lock_path);
        if (lock) return std::optional<platform::FileLock>(std::move(*lock));
        // Only this kind ends the loop early; another kind of failure is taken as somebody else's
        // hold and tried again.
        if (lock.error().kind == platform::FileLock::Failure::Error) {
            if (folder == LockFolder::Existing && lock.error().error.code == ENOENT)
                return std::optional<platform::FileLock>{};
            return std::unexpected(std::string(std::strerror(lock.error().error.code)));
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(std::string(busy_text));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

} // namespace

bool is_counter_key(std::string_view text)
{
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    std::uint64_t value = 0;
    // A value past 64 bits comes back as an error: 18446744073709551615 is accepted,
    // 18446744073709551616 is not.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return false;
    // Writing the number back must give the same text. "007" reads as 7 and comes back as "7", so
    // it is refused and one app cannot end up under two keys.
    return value != 0 && std::to_string(value) == text;
}

std::expected<fs::path, std::string> counts_path(AppHandle& app)
{
    auto folder = app.app_data_folder();
    if (!folder) return std::unexpected(folder.error().text());
    return *folder / "installation-counts.json";
}

std::expected<InstallCounts, std::string> load_installation_counts(const fs::path& path)
{
    auto text = platform::read_file(path);
    if (!text) {
        // Only a missing file counts as an empty table. If another read error did too, the next
        // bump would replace all stored totals with a single entry.
        if (text.error().code == ENOENT) return InstallCounts{};
        return std::unexpected(read_failed_text + std::string(std::strerror(text.error().code)));
    }
    auto parsed = json::parse(*text, json::Duplicates::Refuse);
    if (!parsed) return std::unexpected(read_failed_text + parsed.error().text());
    if (!parsed->is_object()) return std::unexpected(read_failed_text + std::string("expected an object"));
    InstallCounts counts;
    for (const auto& [key, value] : parsed->items()) {
        auto count = json::read_unsigned(value, UINT64_MAX);
        if (!count) return std::unexpected(read_failed_text + count.error().inside(key).text());
        counts[key] = *count;
    }
    for (const auto& [key, count] : counts)
        if (!is_counter_key(key)) return std::unexpected(std::string(bad_key_text));
    return counts;
}

std::string format_installation_counts(const InstallCounts& counts)
{
    if (counts.empty()) return "{}";
    std::string text = "{\n";
    std::size_t left = counts.size();
    for (const auto& [key, count] : counts) {
        text += "  \"" + key + "\": " + std::to_string(count);
        // The counter drops before the test, so the last entry gets no comma: with two entries it
        // goes from 2 to 1 and writes ",", then from 1 to 0 and writes only the line end.
        text += --left > 0 ? ",\n" : "\n";
    }
    text += "}";
    return text;
}

std::expected<void, std::string> bump_installation_count(AppHandle& app, std::string_view app_store_id,
                                                         std::chrono::milliseconds lock_wait)
{
    auto path = counts_path(app);
    if (!path) return std::unexpected(path.error());
    if (!is_counter_key(app_store_id)) return std::unexpected(std::string(bad_key_text));
    if (!path->has_parent_path()) return std::unexpected(std::string("Некорректный путь счётчиков установок"));

    // Threads of this process queue here, so only one of them at a time polls the lock file. The
    // time spent waiting for this mutex is not covered by lock_wait.
    std::lock_guard process_hold(counts_mutex());
    // The folder is made before the other program's lock can be taken in it.
    std::error_code made;
    fs::create_directories(path->parent_path(), made);
    if (made) return std::unexpected(made.message());
    auto file_hold = hold_file_lock(*path, LockFolder::Create, lock_wait);
    if (!file_hold) return std::unexpected(file_hold.error());

    auto counts = load_installation_counts(*path);
    if (!counts) return std::unexpected(counts.error());
    // A key not yet in the table is added with 0, so the first installation is stored as 1.
    std::uint64_t& count = (*counts)[std::string(app_store_id)];
    // Tested before the increment because an unsigned value would wrap round to 0 and lose the
    // total.
    if (count == UINT64_MAX) return std::unexpected(std::string("Переполнение счётчика установок"));
    ++count;

    auto saved = platform::replace_file_atomically(*path, format_installation_counts(*counts));
    if (!saved) return std::unexpected(save_failed_text + std::string(std::strerror(saved.error().code)));
    return {};
}

std::expected<InstallCounts, std::string> installation_counts(AppHandle& app, std::chrono::milliseconds lock_wait)
{
    std::lock_guard process_hold(counts_mutex());
    auto path = counts_path(app);
    if (!path) return std::unexpected(path.error());
    // With no folder the hold is an empty optional, which still counts as success here; the load
    // below then finds no file and gives an empty table.
    auto file_hold = hold_file_lock(*path, LockFolder::Existing, lock_wait);
    if (!file_hold) return std::unexpected(file_hold.error());
    return load_installation_counts(*path);
}

} // namespace quindal::install
