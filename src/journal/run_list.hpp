#pragma once
// The finished runs as the journal holds them in memory: for each run a small head (what the
// order and the grouping into transfers need, and where its line lies in "runs.jsonl"), and the
// whole run only once something asks for it. A journal of a hundred thousand runs is loaded for
// its first page; reading every run in full would take several times the parse and about twice
// the file in memory.
//
// Not safe from several threads at once, reads included: a read may build the run it answers.
// The journal keeps its list under `run_cache`.
#include <algorithm>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/unique_fd.hpp"
#include "records/journal.hpp"

namespace quindal::history {

// The file the runs were read from, kept open so that a run is read again from its own line.
// The journal only ever grows at its end, so the lines stay where they were found.
class RunsFile {
public:
    explicit RunsFile(platform::UniqueFd fd) : m_fd(std::move(fd)) {}

    // The line's bytes; empty when they can no longer be read.
    std::string read(std::uint64_t offset, std::uint32_t length) const;

private:
    platform::UniqueFd m_fd;
};

// The phones' grouping keys, each held once: a hundred thousand runs come from a few thousand
// phones, and a head names its phone by a number rather than carrying a 64-character text that
// the merge would move and the grouping would hash again.
class DeviceKeys {
public:
    DeviceKeys() = default;
    DeviceKeys(const DeviceKeys& other) : m_keys(other.m_keys) { reindex(); }
    DeviceKeys& operator=(const DeviceKeys& other)
    {
        if (this != &other) {
            m_keys = other.m_keys;
            reindex();
        }
        return *this;
    }
    DeviceKeys(DeviceKeys&&) noexcept = default;
    DeviceKeys& operator=(DeviceKeys&&) noexcept = default;

    // The key's number, given it the first time.
    std::uint32_t intern(std::string_view key)
    {
        if (auto at = m_numbers.find(key); at != m_numbers.end()) return at->second;
        auto number = static_cast<std::uint32_t>(m_keys.size());
        // The map's key views the kept copy, not the caller's text.
        m_numbers.emplace(m_keys.emplace_back(key), number);
        return number;
    }
    // The key's number when it has one.
    std::optional<std::uint32_t> find(std::string_view key) const
    {
        auto at = m_numbers.find(key);
        if (at == m_numbers.end()) return std::nullopt;
        return at->second;
    }
    std::string_view text(std::uint32_t number) const { return m_keys[number]; }
    std::size_t size() const { return m_keys.size(); }

private:
    void reindex()
    {
        m_numbers.clear();
        for (std::size_t k = 0; k < m_keys.size(); ++k) m_numbers.emplace(m_keys[k], static_cast<std::uint32_t>(k));
    }

    // A deque, so a kept text (held inside its string when short) never moves.
    std::deque<std::string> m_keys;
    std::unordered_map<std::string_view, std::uint32_t> m_numbers;
};

struct RunHead {
    Uuid id;
    std::uint64_t startedAt = 0;
    std::uint64_t finishedAt = 0;
    // The phone the run's transfer is grouped by, its number in the list's DeviceKeys: the text
    // is its `phoneKey`, or "m:<model>:<name>".
    std::uint32_t device = 0;
    std::uint32_t length = 0;
    // The run's line in the file; a run added after the load has none and is held whole.
    std::uint64_t offset = 0;

    static RunHead of(const records::Run& run, DeviceKeys& devices);
};

// The head of the run a line of "runs.jsonl" holds, when Run::read_line reads it and validate_run
// takes it; nothing otherwise. Its phone's key is added to `devices`. `padded`:
// `run_head_padding` bytes after the line may be read.
std::optional<RunHead> read_run_head(std::string_view line, bool padded, DeviceKeys& devices);
inline constexpr std::size_t run_head_padding = 64;

// The ids of the runs, for the many "is it there" questions: a sorted list, which is made in one
// sort at the load where a tree takes an allocation and a rebalance per run.
class IdSet {
public:
    IdSet() = default;
    // `sorted` ascending without repeats.
    explicit IdSet(std::vector<Uuid> sorted) : m_ids(std::move(sorted)) {}

    bool contains(const Uuid& id) const { return std::binary_search(m_ids.begin(), m_ids.end(), id); }
    // Adds the id; `.second` is false when it was there already.
    std::pair<std::vector<Uuid>::const_iterator, bool> insert(const Uuid& id)
    {
        auto at = std::lower_bound(m_ids.begin(), m_ids.end(), id);
        if (at != m_ids.end() && *at == id) return {at, false};
        return {m_ids.insert(at, id), true};
    }
    std::size_t size() const { return m_ids.size(); }

private:
    std::vector<Uuid> m_ids;
};

// True when `a` comes before `b` in the journal's order: newest `finishedAt` first, equal times
// by larger id first.
inline bool head_order(const RunHead& a, const RunHead& b)
{
    if (a.finishedAt != b.finishedAt) return a.finishedAt > b.finishedAt;
    return a.id > b.id;
}

class RunList {
public:
    class const_iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = records::Run;
        using difference_type = std::ptrdiff_t;
        using pointer = const records::Run*;
        using reference = const records::Run&;

        const_iterator() = default;
        const_iterator(const RunList* list, std::size_t at) : m_list(list), m_at(at) {}

        reference operator*() const { return (*m_list)[m_at]; }
        pointer operator->() const { return &(*m_list)[m_at]; }
        reference operator[](difference_type n) const { return (*m_list)[m_at + static_cast<std::size_t>(n)]; }
        const_iterator& operator++() { ++m_at; return *this; }
        const_iterator operator++(int) { auto was = *this; ++m_at; return was; }
        const_iterator& operator--() { --m_at; return *this; }
        const_iterator operator--(int) { auto was = *this; --m_at; return was; }
        const_iterator& operator+=(difference_type n) { m_at += static_cast<std::size_t>(n); return *this; }
        const_iterator& operator-=(difference_type n) { m_at -= static_cast<std::size_t>(n); return *this; }
        friend const_iterator operator+(const_iterator i, difference_type n) { return i += n; }
        friend const_iterator operator+(difference_type n, const_iterator i) { return i += n; }
        friend const_iterator operator-(const_iterator i, difference_type n) { return i -= n; }
        friend difference_type operator-(const const_iterator& a, const const_iterator& b)
        {
            return static_cast<difference_type>(a.m_at) - static_cast<difference_type>(b.m_at);
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.m_at == b.m_at; }
        friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.m_at <=> b.m_at; }

    private:
        const RunList* m_list = nullptr;
        std::size_t m_at = 0;
    };
    using iterator = const_iterator;
    using value_type = records::Run;
    using size_type = std::size_t;
    using reference = const records::Run&;
    using const_reference = const records::Run&;

    RunList() = default;
    // The heads in the journal's order, their lines in `file`, their phones in `devices`.
    RunList(std::shared_ptr<const RunsFile> file, std::vector<RunHead> heads, DeviceKeys devices);
    RunList(const RunList& other);
    RunList& operator=(const RunList& other);
    RunList(RunList&&) noexcept = default;
    RunList& operator=(RunList&&) noexcept = default;

    std::size_t size() const { return m_heads.size(); }
    bool empty() const { return m_heads.empty(); }
    const RunHead& head(std::size_t at) const { return m_heads[at]; }
    // The phones the heads name.
    const DeviceKeys& devices() const { return m_devices; }
    // The whole run, read from its line the first time and kept.
    const records::Run& operator[](std::size_t at) const;
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }
    // True when the run at `at` is held whole.
    bool built(std::size_t at) const { return m_runs[at] != nullptr; }
    // Reads every run not held whole yet, on several cores: for the queries that look at them all.
    void build_all() const;
    // Adds the run in its place in the order.
    void insert(records::Run run);
    // Changes whenever the list does, for what is derived from it.
    std::uint64_t version() const { return m_version; }

    // Every run, whole: for the callers that keep a list of their own.
    operator std::vector<records::Run>() const;
    friend bool operator==(const RunList& a, const RunList& b);

private:
    void build(std::size_t at) const;

    std::shared_ptr<const RunsFile> m_file;
    std::vector<RunHead> m_heads;
    DeviceKeys m_devices;
    // The runs read whole so far, by position; empty for the others.
    mutable std::vector<std::unique_ptr<records::Run>> m_runs;
    std::uint64_t m_version = next_version();

    static std::uint64_t next_version();
};

} // namespace quindal::history
