#include "journal/history.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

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

namespace {

// What one reader made of its share of the file, in file order.
struct ReadPart {
    std::vector<records::Run> runs;
    std::uint64_t unreadable = 0;
    bool failed = false;
};

bool pread_all(int fd, char* into, std::size_t size, off_t at, std::size_t& got)
{
    got = 0;
    while (got < size) {
        ssize_t n = ::pread(fd, into + got, size - got, at + static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

void read_line_into(std::string_view line, ReadPart& part)
{
    if (is_blank_line(line)) return;
    auto run = records::Run::deserialize(line);
    if (!run || !validate_run(*run))
        ++part.unreadable;
    else
        part.runs.push_back(std::move(*run));
}

// Reads the lines starting in [begin, end) block by block, so the text is never held whole.
void read_part(int fd, off_t begin, off_t end, ReadPart& part)
{
    constexpr std::size_t block = 4 << 20;
    std::string carry;
    std::vector<char> buffer(block);
    off_t at = begin;
    while (at < end) {
        std::size_t want = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(block), end - at));
        std::size_t got = 0;
        if (!pread_all(fd, buffer.data(), want, at, got)) {
            part.failed = true;
            return;
        }
        if (got == 0) break;
        at += static_cast<off_t>(got);
        std::string_view chunk(buffer.data(), got);
        while (!chunk.empty()) {
            std::size_t newline = chunk.find('\n');
            if (newline == std::string_view::npos) {
                carry.append(chunk);
                break;
            }
            if (carry.empty()) {
                read_line_into(chunk.substr(0, newline), part);
            } else {
                carry.append(chunk.substr(0, newline));
                read_line_into(carry, part);
                carry.clear();
            }
            chunk.remove_prefix(newline + 1);
        }
    }
    // The text after the last line break is a line too.
    if (!carry.empty()) read_line_into(carry, part);
}

// The first line start at or after `at` (the file's size when there is none).
std::optional<off_t> line_start_after(int fd, off_t at, off_t size)
{
    if (at == 0) return 0;
    char window[4096];
    off_t probe = at - 1;
    while (probe < size) {
        std::size_t got = 0;
        if (!pread_all(fd, window, sizeof window, probe, got)) return std::nullopt;
        if (got == 0) break;
        std::string_view seen(window, got);
        if (auto newline = seen.find('\n'); newline != std::string_view::npos)
            return probe + static_cast<off_t>(newline) + 1;
        probe += static_cast<off_t>(got);
    }
    return size;
}

} // namespace

std::expected<RunsCache, CommandError> read_runs(const std::filesystem::path& path, std::size_t part_bytes)
{
    RunsCache cache;
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return cache;
        return std::unexpected(read_failed());
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::unexpected(read_failed());
    off_t size = info.st_size;

    // A large journal is read on every core: the file is cut at line starts and the parts are
    // parsed side by side, then taken in file order.
    off_t per_reader = static_cast<off_t>(std::max<std::size_t>(1, part_bytes));
    std::size_t readers = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    readers = std::min<std::size_t>(readers, static_cast<std::size_t>(size / per_reader) + 1);
    std::vector<off_t> starts;
    for (std::size_t k = 0; k <= readers; ++k) {
        auto start = line_start_after(fd.get(), static_cast<off_t>(size * static_cast<long double>(k) / readers), size);
        if (!start) return std::unexpected(read_failed());
        starts.push_back(k == readers ? size : *start);
    }
    std::vector<ReadPart> parts(readers);
    {
        std::vector<std::jthread> threads;
        for (std::size_t k = 1; k < readers; ++k)
            threads.emplace_back([&, k] { read_part(fd.get(), starts[k], starts[k + 1], parts[k]); });
        read_part(fd.get(), starts[0], starts[1], parts[0]);
    }
    std::size_t total = 0;
    for (const auto& part : parts) {
        if (part.failed) return std::unexpected(read_failed());
        total += part.runs.size();
        cache.unreadable += part.unreadable;
    }
    cache.runs.reserve(total);
    for (auto& part : parts) {
        for (auto& run : part.runs)
            if (cache.ids.insert(run.id).second) cache.runs.push_back(std::move(run));
        part.runs = {};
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
