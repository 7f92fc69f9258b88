// "sync.json", the transfer numbers, and the batches of "runs.jsonl" the upload sends.
#include <algorithm>
#include <cerrno>
#include <iostream>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/crypto.hpp"
#include "journal/history_check.hpp"
#include "platform/files.hpp"
#include "sync/sync.hpp"

namespace quindal::sync {
namespace {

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

// Reads up to `size` bytes at `at`; false on a read error.
bool pread_fully(int fd, std::string& into, std::size_t size, off_t at)
{
    std::size_t start = into.size();
    into.resize(start + size);
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::pread(fd, into.data() + start + got, size - got, at + static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            into.resize(start);
            return false;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    into.resize(start + got);
    return true;
}

// One batch as it fills: a line is either consumed (taken or skipped) or left for the next batch.
class BatchFill {
public:
    BatchFill(std::size_t max_runs, std::size_t max_bytes) : m_max_runs(max_runs), m_max_bytes(max_bytes) {}

    // False when the line stays unconsumed and the batch is complete.
    bool offer(std::string_view line)
    {
        auto run = records::Run::deserialize(line);
        if (!run || !history::validate_run(*run) || run->restored) return true;
        if (!runs.empty() && (runs.size() >= m_max_runs || m_taken + line.size() > m_max_bytes)) return false;
        runs.push_back(std::move(*run));
        m_taken += line.size();
        return true;
    }

    std::vector<records::Run> runs;

private:
    std::size_t m_max_runs;
    std::size_t m_max_bytes;
    std::uint64_t m_taken = 0;
};

CommandError state_write_failed()
{
    return CommandError::make("history", "Не удалось сохранить состояние отправки истории.");
}

} // namespace

history::PathOutcome sync_path(AppHandle& app)
{
    auto dir = history::history_dir(app);
    if (!dir) return dir;
    return *dir / "sync.json";
}

std::expected<records::SyncState, std::string> read_sync_state(const std::filesystem::path& path)
{
    auto unreadable = [&](int error) -> std::expected<records::SyncState, std::string> {
        // Kept, not deleted: it holds the other services' progress. Moved aside, the next pass starts
        // afresh instead of failing on it for ever.
        std::filesystem::path aside = path;
        aside += ".unreadable";
        std::error_code moved;
        std::filesystem::rename(path, aside, moved);
        std::string why = std::generic_category().message(error);
        if (moved) {
            std::cerr << "History sync: " << path.string() << " cannot be read (" << why << ") nor moved aside ("
                      << moved.message() << ")\n";
            return std::unexpected("sync.json cannot be read: " + why);
        }
        std::cerr << "History sync: " << path.string() << " cannot be read (" << why << "); moved to "
                  << aside.string() << ", the upload starts afresh\n";
        return std::unexpected("sync.json cannot be read: " + why);
    };
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return records::SyncState{};
        return unreadable(errno);
    }
    std::string text;
    for (off_t at = 0;;) {
        std::size_t before = text.size();
        if (!pread_fully(fd.get(), text, 1 << 16, at)) return unreadable(errno);
        if (text.size() == before) break;
        at += static_cast<off_t>(text.size() - before);
    }
    auto state = records::SyncState::deserialize(text);
    if (!state) return records::SyncState{};
    return std::move(*state);
}

history::Outcome write_sync_state(const std::filesystem::path& path, const records::SyncState& state)
{
    std::string text;
    try {
        text = state.serialize();
    } catch (const std::exception&) {
        return std::unexpected(state_write_failed());
    }
    if (!platform::replace_file_atomically(path, text)) return std::unexpected(state_write_failed());
    return {};
}

records::SyncEntry& sync_entry(records::SyncState& state, std::string_view origin, const Uuid& computer)
{
    for (auto& entry : state.servers)
        if (entry.origin == origin && entry.computer == computer) return entry;
    records::SyncEntry entry;
    entry.origin = std::string(origin);
    entry.computer = computer;
    state.servers.push_back(std::move(entry));
    return state.servers.back();
}

std::string head_of(std::string_view first_bytes)
{
    return crypto::sha256_hex(first_bytes);
}

std::uint64_t resume_offset(const records::SyncEntry& entry, std::uint64_t length, std::string_view head_bytes)
{
    if (entry.sent < 1 || entry.sent > length) return 0;
    std::size_t hashed = static_cast<std::size_t>(std::min<std::uint64_t>(entry.sent, HEAD_BYTES));
    if (head_bytes.size() < hashed) return 0;
    return head_of(head_bytes.substr(0, hashed)) == entry.head ? entry.sent : 0;
}

Batch read_unsent_runs(std::string_view content, std::uint64_t from, std::size_t max_runs, std::size_t max_bytes)
{
    BatchFill fill(max_runs, max_bytes);
    std::size_t d = static_cast<std::size_t>(std::min<std::uint64_t>(from, content.size()));
    while (d < content.size()) {
        std::size_t feed = content.find('\n', d);
        if (feed == std::string_view::npos) break;
        if (!fill.offer(content.substr(d, feed - d))) break;
        d = feed + 1;
    }
    return Batch{std::move(fill.runs), d};
}

FileBatch read_file_batch(const std::filesystem::path& runs, const records::SyncEntry& entry)
{
    FileBatch out;
    Descriptor fd(::open(runs.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return out;
    const std::uint64_t length = static_cast<std::uint64_t>(info.st_size);
    if (!pread_fully(fd.get(), out.head_bytes, static_cast<std::size_t>(std::min<std::uint64_t>(length, HEAD_BYTES)), 0))
        return FileBatch{};
    out.length = length;
    const std::uint64_t from = resume_offset(entry, length, out.head_bytes);
    out.batch.next = from;
    if (from >= length) return out;

    // Only from the offset on, a block at a time; what the batch has consumed is dropped from the
    // buffer, so memory stays near one batch (and the line that ends it). Small blocks: what a
    // batch reads past its end is read again by the next one.
    constexpr std::size_t block = 32 << 10;
    BatchFill fill(BATCH_RUNS, BATCH_BYTES);
    std::string buffer;
    std::uint64_t buffer_at = from; // file offset of buffer[0]
    std::uint64_t read_to = from;
    std::size_t scan = 0;
    for (;;) {
        std::size_t feed = buffer.find('\n', scan);
        if (feed == std::string::npos) {
            if (read_to >= length) break;
            scan = buffer.size();
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block, length - read_to));
            std::size_t before = buffer.size();
            if (!pread_fully(fd.get(), buffer, want, static_cast<off_t>(read_to))) return FileBatch{};
            if (buffer.size() == before) break; // shortened meanwhile: what is there is all
            read_to += buffer.size() - before;
            continue;
        }
        if (!fill.offer(std::string_view(buffer).substr(0, feed))) break;
        buffer_at += feed + 1;
        buffer.erase(0, feed + 1);
        scan = 0;
    }
    out.batch = Batch{std::move(fill.runs), buffer_at};
    return out;
}

void merge_numbers(AppHandle& app, history::HistoryControl& control, const json::Value& answer)
{
    const json::Value* numbers = nullptr;
    if (answer.is_object())
        if (auto found = answer.find("numbers"); found != answer.end() && found->is_object()) numbers = &*found;
    (void)history::load_numbers(app, control);
    auto table = control.number_cache.lock();
    if (!*table) return; // load_numbers always leaves a table
    bool changed = false;
    if (numbers != nullptr) {
        for (const auto& [key, value] : numbers->items()) {
            auto id = Uuid::parse(key);
            auto number = json::read_unsigned(value, UINT64_MAX);
            if (!id || !number) continue;
            auto [at, added] = (*table)->try_emplace(*id, *number);
            if (added) {
                changed = true;
            } else if (at->second != *number) {
                at->second = *number;
                changed = true;
            }
        }
    }
    // A number the service changed is written too, and a table a failed write left behind is
    // written at the next merge: otherwise a restart would bring the old numbers back.
    if (!changed && !control.numbers_unsaved) return;
    auto path = history::numbers_path(app);
    bool saved = false;
    if (path) {
        nlohmann::json file = nlohmann::json::object();
        for (const auto& [id, number] : **table) file[id.text()] = number;
        saved = platform::replace_file_atomically(*path, file.dump()).has_value();
    }
    control.numbers_unsaved = !saved;
}

} // namespace quindal::sync
