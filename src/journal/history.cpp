#include "journal/history.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "journal/history_check.hpp"
#include "platform/files.hpp"
#include "platform/unique_fd.hpp"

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

using Descriptor = platform::UniqueFd;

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

// What one reader found, over the pieces of the file it took: the heads of the runs the lines
// hold, in the journal's order once read, their ids with their lines' places, and the phones.
// A line's id as two numbers, in the order of the id's bytes, and the line's place: the ids of a
// hundred thousand lines are sorted and merged, where comparing bytes costs a call each time.
struct LineId {
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::uint64_t offset = 0;

    static LineId of(const RunHead& head)
    {
        std::uint64_t halves[2];
        std::memcpy(halves, head.id.bytes.data(), sizeof halves);
        if constexpr (std::endian::native == std::endian::little) {
            halves[0] = std::byteswap(halves[0]);
            halves[1] = std::byteswap(halves[1]);
        }
        return {halves[0], halves[1], head.offset};
    }
    Uuid id() const
    {
        std::uint64_t halves[2] = {high, low};
        if constexpr (std::endian::native == std::endian::little) {
            halves[0] = std::byteswap(halves[0]);
            halves[1] = std::byteswap(halves[1]);
        }
        Uuid out;
        std::memcpy(out.bytes.data(), halves, sizeof halves);
        return out;
    }
    bool same_id(const LineId& other) const { return high == other.high && low == other.low; }
    friend auto operator<=>(const LineId&, const LineId&) = default;
};

struct ReadPart {
    std::vector<RunHead> heads;
    std::vector<LineId> ids; // ascending
    DeviceKeys devices;
    std::uint64_t unreadable = 0;
    bool failed = false;
    // The block the reader reads into, kept from piece to piece.
    std::vector<char> buffer;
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

constexpr std::size_t read_block = 1 << 20;

// Calls `line(text, offset, padded)` with each line starting in [begin, end), in order, block by
// block into `buffer`, so the text is never held whole; the text after the last line break is a
// line too. A line inside a block has `run_head_padding` readable bytes after it.
template <class Line>
bool each_line(int fd, off_t begin, off_t end, std::vector<char>& buffer, Line line)
{
    std::string carry;
    off_t carry_at = 0;
    buffer.resize(read_block + run_head_padding);
    off_t at = begin;
    while (at < end) {
        std::size_t want = static_cast<std::size_t>(std::min<off_t>(static_cast<off_t>(read_block), end - at));
        std::size_t got = 0;
        if (!pread_all(fd, buffer.data(), want, at, got)) return false;
        if (got == 0) break;
        const off_t chunk_at = at;
        at += static_cast<off_t>(got);
        std::string_view chunk(buffer.data(), got);
        while (!chunk.empty()) {
            const off_t here = chunk_at + static_cast<off_t>(got - chunk.size());
            std::size_t newline = chunk.find('\n');
            if (newline == std::string_view::npos) {
                if (carry.empty()) carry_at = here;
                carry.append(chunk);
                break;
            }
            if (carry.empty()) {
                line(chunk.substr(0, newline), here, true);
            } else {
                carry.append(chunk.substr(0, newline));
                line(std::string_view(carry), carry_at, false);
                carry.clear();
            }
            chunk.remove_prefix(newline + 1);
        }
    }
    if (!carry.empty()) line(std::string_view(carry), carry_at, false);
    return true;
}

// Every line is checked in full under the record rules and validate_run; only the head of its
// run is kept, and the run is read from the line when it is asked for.
void read_piece(int fd, off_t begin, off_t end, ReadPart& part)
{
    bool read = each_line(fd, begin, end, part.buffer, [&](std::string_view line, off_t at, bool padded) {
        if (is_blank_line(line)) return;
        auto head = line.size() > UINT32_MAX ? std::nullopt : read_run_head(line, padded, part.devices);
        if (!head) {
            ++part.unreadable;
            return;
        }
        head->offset = static_cast<std::uint64_t>(at);
        head->length = static_cast<std::uint32_t>(line.size());
        part.heads.push_back(*head);
    });
    if (!read) part.failed = true;
}

// Each reader orders what it found; the parts are then merged.
void order_part(ReadPart& part)
{
    part.ids.reserve(part.heads.size());
    for (const auto& head : part.heads) part.ids.push_back(LineId::of(head));
    std::sort(part.ids.begin(), part.ids.end());
    std::sort(part.heads.begin(), part.heads.end(), head_order);
}

// Merges the parts' sorted lists into `out`, on a thread for each part: the output is cut into
// ranges at values taken from the longest list, and each range is merged on its own.
// `place(k, from, to)` puts an element of part k into its place; `before` is the lists' order.
template <class T, class Before, class Place>
void merge_parts(std::vector<ReadPart>& parts, std::vector<T> ReadPart::*list, Before before, std::vector<T>& out,
                 Place place)
{
    const std::size_t n = parts.size();
    std::size_t total = 0;
    std::size_t longest = 0;
    for (std::size_t k = 0; k < n; ++k) {
        total += (parts[k].*list).size();
        if ((parts[k].*list).size() > (parts[longest].*list).size()) longest = k;
    }
    out.resize(total);
    if (total == 0) return;
    // bounds[r][k]: where range r begins in part k.
    const std::size_t ranges = n;
    std::vector<std::vector<std::size_t>> bounds(ranges + 1, std::vector<std::size_t>(n, 0));
    const auto& cut_from = parts[longest].*list;
    for (std::size_t r = 1; r < ranges; ++r) {
        const T& at = cut_from[cut_from.size() * r / ranges];
        for (std::size_t k = 0; k < n; ++k) {
            const auto& one = parts[k].*list;
            bounds[r][k] = static_cast<std::size_t>(std::lower_bound(one.begin(), one.end(), at, before) - one.begin());
        }
    }
    for (std::size_t k = 0; k < n; ++k) bounds[ranges][k] = (parts[k].*list).size();
    const auto merge_range = [&](std::size_t r) {
        std::vector<std::size_t> next = bounds[r];
        const std::vector<std::size_t>& end = bounds[r + 1];
        std::size_t to = 0;
        for (std::size_t k = 0; k < n; ++k) to += next[k];
        for (;;) {
            std::size_t best = n;
            for (std::size_t k = 0; k < n; ++k) {
                if (next[k] == end[k]) continue;
                if (best == n || before((parts[k].*list)[next[k]], (parts[best].*list)[next[best]])) best = k;
            }
            if (best == n) return;
            place(best, (parts[best].*list)[next[best]++], out[to++]);
        }
    };
    std::vector<std::jthread> threads;
    for (std::size_t r = 1; r < ranges; ++r) threads.emplace_back(merge_range, r);
    merge_range(0);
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
    // Only what the file held now is read: appends from here on are this process's own, and
    // reach the list as runs.
    off_t size = info.st_size;

    // A large journal is read on every core: the file is cut at line starts into pieces of about
    // `part_bytes`, several for each reader, and each reader takes the next piece left until none
    // is. A reader slowed by the rest of the machine then holds up the others for one piece at
    // most, not for a whole share.
    const off_t piece_bytes = static_cast<off_t>(std::max<std::size_t>(1, part_bytes));
    const std::size_t fitting = static_cast<std::size_t>(size / piece_bytes) + 1;
    const std::size_t readers = std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), fitting);
    const std::size_t pieces = std::min(fitting, readers * 16);
    std::vector<off_t> starts;
    for (std::size_t k = 0; k <= pieces; ++k) {
        auto start = line_start_after(fd.get(), static_cast<off_t>(size * static_cast<long double>(k) / pieces), size);
        if (!start) return std::unexpected(read_failed());
        starts.push_back(k == pieces ? size : *start);
    }
    std::vector<ReadPart> parts(readers);
    {
        std::atomic<std::size_t> next_piece{0};
        const auto reader = [&](ReadPart& part) {
            for (std::size_t k; (k = next_piece.fetch_add(1, std::memory_order_relaxed)) < pieces;)
                read_piece(fd.get(), starts[k], starts[k + 1], part);
            order_part(part);
        };
        std::vector<std::jthread> threads;
        for (std::size_t k = 1; k < readers; ++k) threads.emplace_back(reader, std::ref(parts[k]));
        reader(parts[0]);
    }
    for (const auto& part : parts) {
        if (part.failed) return std::unexpected(read_failed());
        cache.unreadable += part.unreadable;
    }
    // Each reader numbered the phones it met; the list numbers them once for all.
    DeviceKeys devices;
    std::vector<std::vector<std::uint32_t>> renumber(parts.size());
    for (std::size_t k = 0; k < parts.size(); ++k) {
        renumber[k].reserve(parts[k].devices.size());
        for (std::uint32_t d = 0; d < parts[k].devices.size(); ++d)
            renumber[k].push_back(devices.intern(parts[k].devices.text(d)));
    }
    std::vector<LineId> line_ids;
    merge_parts(parts, &ReadPart::ids, std::less<>{}, line_ids,
                [](std::size_t, const LineId& from, LineId& to) { to = from; });
    std::vector<RunHead> heads;
    merge_parts(parts, &ReadPart::heads, head_order, heads, [&](std::size_t k, const RunHead& from, RunHead& to) {
        to = from;
        to.device = renumber[k][from.device];
    });
    // Of several lines with one id the first counts: the ids are in order, each with its lines'
    // places in order, so the first of a run of equal ids is the one kept.
    std::vector<Uuid> ids;
    ids.reserve(line_ids.size());
    std::vector<std::uint64_t> dropped; // places of the later lines of an id
    for (std::size_t k = 0; k < line_ids.size(); ++k) {
        if (k > 0 && line_ids[k].same_id(line_ids[k - 1]))
            dropped.push_back(line_ids[k].offset);
        else
            ids.push_back(line_ids[k].id());
    }
    if (!dropped.empty()) {
        std::sort(dropped.begin(), dropped.end());
        std::erase_if(heads, [&](const RunHead& head) { return std::binary_search(dropped.begin(), dropped.end(), head.offset); });
    }
    parts = {};
    cache.ids = IdSet(std::move(ids));
    cache.runs = RunList(std::make_shared<const RunsFile>(std::move(fd)), std::move(heads), std::move(devices));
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
    cache.index.reset();
    cache.runs.insert(std::move(run));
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
