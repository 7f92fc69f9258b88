/*
 * Reads runs back from their lines on demand and keeps them beside their heads. Indexing goes
 * through build, which fills an empty slot from the file or, failing that, from the head;
 * build_all does the same for all empty slots at once. m_heads and m_runs run in parallel, so a
 * position must mean the same run in both.
 */
#include "journal/run_list.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include <unistd.h>

namespace quindal::history {

// Reads by explicit offset, so readers in parallel share no file position. A short read continues
// where it stopped; an error or an early end gives an empty string, never part of a line.
std::string RunsFile::read(std::uint64_t offset, std::uint32_t length) const
{
    std::string bytes(length, '\0');
    std::size_t got = 0;
    while (got < length) {
        ssize_t n = ::pread(m_fd.get(), bytes.data() + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        got += static_cast<std::size_t>(n);
    }
    return bytes;
}

RunHead RunHead::of(const records::Run& run, DeviceKeys& devices)
{
    RunHead head;
    head.id = run.id;
    head.startedAt = run.startedAt;
    head.finishedAt = run.finishedAt;
    head.device = devices.intern(run.phoneKey ? *run.phoneKey : "m:" + run.device.model + ":" + run.device.name);
    return head;
}

// One counter serves all lists, so two lists do not draw the same version.
std::uint64_t RunList::next_version()
{
    static std::atomic<std::uint64_t> last{0};
    return ++last;
}

RunList::RunList(std::shared_ptr<const RunsFile> file, std::vector<RunHead> heads, DeviceKeys devices)
    : m_file(std::move(file)), m_heads(std::move(heads)), m_devices(std::move(devices)), m_runs(m_heads.size())
{
}

// Copies the runs already built and leaves the others unread. The copy draws a version of its own.
RunList::RunList(const RunList& other) : m_file(other.m_file), m_heads(other.m_heads), m_devices(other.m_devices)
{
    m_runs.reserve(other.m_runs.size());
    for (const auto& run : other.m_runs) m_runs.push_back(run ? std::make_unique<records::Run>(*run) : nullptr);
}

// The copy is complete before the move, so a failure while copying leaves this list as it was.
RunList& RunList::operator=(const RunList& other)
{
    if (this != &other) *this = RunList(other);
    return *this;
}

void RunList::build(std::size_t at) const
{
    if (m_runs[at]) return;
    const RunHead& head = m_heads[at];
    std::optional<records::Run> run;
    if (m_file) {
        auto line = m_file->read(head.offset, head.length);
        run = records::Run::read_line(line);
    }
    // The line was read and checked at the load; it reads otherwise only when another program
    // has rewritten the file since, and the run is then shown by what the load kept of it.
    if (!run || run->id != head.id) {
        run.emplace();
        run->id = head.id;
        run->startedAt = head.startedAt;
        run->finishedAt = head.finishedAt;
        run->outcome = "failed";
        const std::string_view device = m_devices.text(head.device);
        // Takes the made key apart at the first colon after the prefix: "m:A:B:C" gives model "A"
        // and name "B:C".
        if (device.starts_with("m:")) {
            auto rest = device.substr(2);
            auto colon = rest.find(':');
            run->device.model = std::string(rest.substr(0, colon));
            if (colon != std::string_view::npos) run->device.name = std::string(rest.substr(colon + 1));
        } else {
            run->phoneKey = std::string(device);
        }
    }
    m_runs[at] = std::make_unique<records::Run>(std::move(*run));
}

const records::Run& RunList::operator[](std::size_t at) const
{
    build(at);
    return *m_runs[at];
}

void RunList::build_all() const
{
    std::vector<std::size_t> missing;
    for (std::size_t k = 0; k < m_runs.size(); ++k)
        if (!m_runs[k]) missing.push_back(k);
    if (missing.empty()) return;
    // Each reader builds runs of its own, so no two touch one entry.
    std::size_t readers = std::clamp<std::size_t>(missing.size() / 256, 1, std::max(1u, std::thread::hardware_concurrency()));
    // Splits the missing runs into adjoining ranges. 1000 missing runs and 3 readers give 0 to
    // 333, 333 to 666 and 666 to 1000, each end excluded.
    const auto work = [&](std::size_t k) {
        for (std::size_t i = missing.size() * k / readers; i < missing.size() * (k + 1) / readers; ++i)
            build(missing[i]);
    };
    // This thread takes share 0. The jthreads join when the vector is destroyed, before `missing`
    // and `work` go.
    std::vector<std::jthread> threads;
    for (std::size_t k = 1; k < readers; ++k) threads.emplace_back(work, k);
    work(0);
}

void RunList::insert(records::Run run)
{
    // The head must be taken before the run is moved from.
    auto head = RunHead::of(run, m_devices);
    auto at = std::lower_bound(m_heads.begin(), m_heads.end(), head, head_order) - m_heads.begin();
    m_heads.insert(m_heads.begin() + at, head);
    m_runs.insert(m_runs.begin() + at, std::make_unique<records::Run>(std::move(run)));
    m_version = next_version();
}

RunList::operator std::vector<records::Run>() const
{
    // The loop below follows every pointer unchecked, so no slot may be empty.
    build_all();
    std::vector<records::Run> out;
    out.reserve(m_runs.size());
    for (const auto& run : m_runs) out.push_back(*run);
    return out;
}

// Compares whole runs, so it may read lines of both lists.
bool operator==(const RunList& a, const RunList& b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (a[k] != b[k]) return false;
    return true;
}

} // namespace quindal::history
