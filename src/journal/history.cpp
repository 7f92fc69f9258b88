#include "journal/history.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "journal/history_check.hpp"
#include "platform/files.hpp"

namespace quindal::history {
namespace {

constexpr const char* history_code = "history";

CommandError history_error(const char* message)
{
    return CommandError::make(history_code, message);
}

PathOutcome ensure_folder(std::filesystem::path folder)
{
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error || !std::filesystem::is_directory(folder, error))
        return std::unexpected(history_error("Не удалось создать папку истории."));
    return folder;
}

CommandError read_failed()
{
    return history_error("Не удалось прочитать историю.");
}

CommandError save_failed()
{
    return history_error("Не удалось сохранить историю.");
}

class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

bool is_blank_line(std::string_view line)
{
    return std::all_of(line.begin(), line.end(),
                       [](char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; });
}

bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool sync_folder(const std::filesystem::path& folder)
{
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir.get() >= 0 && ::fsync(dir.get()) == 0;
}

// Reads the whole file; a missing file reads as nothing at all.
std::expected<std::optional<std::string>, CommandError> read_whole(const std::filesystem::path& path)
{
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::optional<std::string>{};
        return std::unexpected(read_failed());
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(read_failed());
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[1 << 16];
    for (;;) {
        ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(read_failed());
        }
        if (got == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return std::optional<std::string>(std::move(bytes));
}

} // namespace

bool run_order(const records::Run& a, const records::Run& b)
{
    if (a.finishedAt != b.finishedAt) return a.finishedAt > b.finishedAt;
    return a.id > b.id;
}

std::expected<RunsCache, CommandError> read_runs(const std::filesystem::path& path)
{
    auto bytes = read_whole(path);
    if (!bytes) return std::unexpected(bytes.error());
    RunsCache cache;
    if (!*bytes) return cache;
    std::string_view rest = **bytes;
    for (;;) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        if (!is_blank_line(line)) {
            auto run = records::Run::deserialize(line);
            if (!run || !validate_run(*run)) {
                ++cache.unreadable;
            } else if (cache.ids.insert(run->id).second) {
                cache.runs.push_back(std::move(*run));
            }
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    // One sort after loading: inserting each line in place would shift the list once per line.
    std::sort(cache.runs.begin(), cache.runs.end(), run_order);
    return cache;
}

Outcome append_runs(const std::filesystem::path& path, const std::vector<records::Run>& runs)
{
    std::string lines;
    try {
        for (const auto& run : runs) {
            lines += run.serialize_file();
            lines.push_back('\n');
        }
    } catch (const std::exception&) {
        return std::unexpected(save_failed());
    }
    bool created = false;
    // Read and append: pread of the last byte needs a readable descriptor.
    int raw = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
    if (raw < 0 && errno == ENOENT) {
        raw = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        created = raw >= 0;
    }
    Descriptor fd(raw);
    if (fd.get() < 0) return std::unexpected(save_failed());
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return std::unexpected(save_failed());
    std::string output;
    if (info.st_size > 0) {
        char last = 0;
        ssize_t got = 0;
        do {
            got = ::pread(fd.get(), &last, 1, info.st_size - 1);
        } while (got < 0 && errno == EINTR);
        if (got != 1) return std::unexpected(save_failed());
        if (last != '\n') output.push_back('\n');
    }
    output += lines;
    if (!output.empty() && !write_all(fd.get(), output)) return std::unexpected(save_failed());
    if (::fsync(fd.get()) != 0) return std::unexpected(save_failed());
    if (created && !sync_folder(path.parent_path())) return std::unexpected(save_failed());
    return {};
}

void cache_insert_run(RunsCache& cache, records::Run run)
{
    if (!cache.ids.insert(run.id).second) return;
    auto at = std::lower_bound(cache.runs.begin(), cache.runs.end(), run, run_order);
    cache.runs.insert(at, std::move(run));
}

Outcome append_run(AppHandle& app, HistoryControl& control, records::Run run)
{
    auto path = runs_path(app);
    if (!path) return std::unexpected(path.error());
    auto cache = control.run_cache.lock();
    if (!*cache) {
        auto loaded = read_runs(*path);
        if (!loaded) return std::unexpected(loaded.error());
        *cache = std::move(*loaded);
    }
    if ((*cache)->ids.contains(run.id)) return {};
    std::vector<records::Run> one;
    one.push_back(std::move(run));
    if (auto written = append_runs(*path, one); !written) return written;
    cache_insert_run(**cache, std::move(one.front()));
    return {};
}

Numbers load_numbers(AppHandle& app, HistoryControl& control)
{
    auto numbers = control.number_cache.lock();
    if (!*numbers) {
        *numbers = Numbers{};
        auto read = [&]() -> std::optional<Numbers> {
            auto path = numbers_path(app);
            if (!path) return std::nullopt;
            auto bytes = read_whole(*path);
            if (!bytes || !*bytes) return std::nullopt;
            auto value = json::parse(**bytes, json::Duplicates::Refuse);
            if (!value || !value->is_object()) return std::nullopt;
            Numbers out;
            for (const auto& [key, number] : value->items()) {
                auto id = Uuid::parse(key);
                auto n = json::read_unsigned(number, UINT64_MAX);
                if (!id || !n) return std::nullopt;
                out[*id] = *n;
            }
            return out;
        };
        if (auto read_numbers = read()) *numbers = std::move(*read_numbers);
    }
    return **numbers;
}

PathOutcome history_dir(AppHandle& app)
{
    auto data = app.app_data_folder();
    if (!data || data->empty()) return std::unexpected(history_error("Не найдена папка истории."));
    return ensure_folder(*data / "History");
}

PathOutcome live_dir(AppHandle& app)
{
    auto dir = history_dir(app);
    if (!dir) return dir;
    return ensure_folder(*dir / "live");
}

PathOutcome runs_path(AppHandle& app)
{
    auto dir = history_dir(app);
    if (!dir) return dir;
    return *dir / "runs.jsonl";
}

PathOutcome numbers_path(AppHandle& app)
{
    auto dir = history_dir(app);
    if (!dir) return dir;
    return *dir / "numbers.json";
}

void write_live(AppHandle& app, const records::Live& live)
{
    auto dir = live_dir(app);
    if (!dir) return;
    // replace_file_atomically writes "<id>.json.tmp", flushes it and renames it over the target.
    (void)platform::replace_file_atomically(*dir / (live.id.text() + ".json"), live.serialize());
}

void remove_live(AppHandle& app, const Uuid& id)
{
    auto dir = live_dir(app);
    if (!dir) return;
    std::error_code ignored;
    std::filesystem::remove(*dir / (id.text() + ".json"), ignored);
}

std::uint64_t now_ms()
{
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

} // namespace quindal::history
