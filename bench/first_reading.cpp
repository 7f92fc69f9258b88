// The first reading of an app list in a fresh process, as the program meets it: one call, timed
// alone, with nothing read before it, so that what a warm loop hides (the heap's first growth, page
// faults on fresh memory, cold code and caches) is counted. bench/first_reading.sh runs it many
// times, one process a figure.
//     first_reading write <folder> <apps>...
//         writes the lists of each count: ten-<apps>.xml/.bin (the ten attributes the program asks
//         for), full_data-<apps>.xml/.bin and full_dict-<apps>.xml/.bin (all an app's attributes)
//     first_reading program|reader|libplist <list file>
//         reads the file, then times one call of parse_app_list, plist::read_in_place, or
//         plist_from_xml/plist_from_bin (by the file's first bytes), and prints one line:
//         call_ms (wall), cpu_ms (the thread's), total_ms (with the result freed), peak_kib (how far
//         the peak resident size rose above what the process held before the call), minflt (page
//         faults of the call) and items (apps read, or the top dictionary's entries).
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <plist/plist.h>

#include "app_lists.hpp"
#include "common/plist.hpp"
#include "devices/apps.hpp"

namespace {

using quindal::bench::AppListShape;

struct ListKind {
    const char* name;
    AppListShape shape;
    int xml_pairs;
    int binary_pairs;
};

// The pairs app_list_bench gives each shape, so both benches read the same lists.
constexpr ListKind list_kinds[] = {
    {"ten", AppListShape::Ten, 0, 0},
    {"full_data", AppListShape::FullData, 110, 290},
    {"full_dict", AppListShape::FullDict, 35, 290},
};

bool write_file(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out.flush());
}

int write_lists(const std::filesystem::path& folder, int argc, char** argv)
{
    std::filesystem::create_directories(folder);
    for (int a = 0; a < argc; ++a) {
        const int apps = std::stoi(argv[a]);
        for (const ListKind& kind : list_kinds) {
            const std::string stem = std::string(kind.name) + "-" + std::to_string(apps);
            const std::string xml = quindal::bench::app_list_xml(kind.shape, apps, kind.xml_pairs);
            // The full binary lists hold more metadata than the XML ones (see app_lists.hpp).
            const std::string binary = quindal::bench::binary_of_xml(
                kind.binary_pairs == kind.xml_pairs ? xml : quindal::bench::app_list_xml(kind.shape, apps, kind.binary_pairs));
            if (!write_file(folder / (stem + ".xml"), xml) || !write_file(folder / (stem + ".bin"), binary)) {
                std::fprintf(stderr, "cannot write %s\n", stem.c_str());
                return 1;
            }
        }
    }
    return 0;
}

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(std::string_view field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

double now_ms(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

long minor_faults()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

struct Figures {
    double call_ms = 0, cpu_ms = 0, total_ms = 0;
    long peak_kib = 0, minflt = 0;
    long items = -1;
};

// Times `call` (which returns what it read) and the freeing of its result apart: the program frees
// its reader's document inside parse_app_list, the reader and libplist leave it to their caller.
template <class Call>
Figures measure(Call call)
{
    // Memory freed while reading the file goes back, so the call's peak is its own; the peak mark
    // then starts from the present size.
    malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long rss_before = status_kib("VmRSS");
    const long faults_before = minor_faults();

    Figures f;
    const double wall0 = now_ms(CLOCK_MONOTONIC);
    const double cpu0 = now_ms(CLOCK_THREAD_CPUTIME_ID);
    {
        auto result = call();
        f.call_ms = now_ms(CLOCK_MONOTONIC) - wall0;
        f.cpu_ms = now_ms(CLOCK_THREAD_CPUTIME_ID) - cpu0;
        f.minflt = minor_faults() - faults_before;
        f.peak_kib = status_kib("VmHWM") - rss_before;
        f.items = result.second;
    }
    f.total_ms = now_ms(CLOCK_MONOTONIC) - wall0;
    return f;
}

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistNode = std::unique_ptr<void, PlistFree>;

int read_once(std::string_view what, const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        return 1;
    }
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    in.close();
    const std::string_view input = bytes;

    Figures f;
    if (what == "program") {
        f = measure([&] {
            auto apps = quindal::parse_app_list(input);
            const long items = apps ? static_cast<long>(apps->size()) : -1;
            return std::pair{std::move(apps), items};
        });
    } else if (what == "reader") {
        f = measure([&] {
            auto document = quindal::plist::read_in_place(input);
            const long items = document ? static_cast<long>(document->root().size()) : -1;
            return std::pair{std::move(document), items};
        });
    } else if (what == "libplist") {
        f = measure([&] {
            plist_t node = nullptr;
            const auto length = static_cast<uint32_t>(input.size());
            if (input.starts_with("bplist00")) plist_from_bin(input.data(), length, &node);
            else plist_from_xml(input.data(), length, &node);
            const long items = node != nullptr && plist_get_node_type(node) == PLIST_DICT
                                   ? static_cast<long>(plist_dict_get_size(node)) : -1;
            return std::pair{PlistNode(node), items};
        });
    } else {
        std::fprintf(stderr, "unknown measurement %.*s\n", static_cast<int>(what.size()), what.data());
        return 2;
    }
    std::printf("call_ms=%.3f cpu_ms=%.3f total_ms=%.3f peak_kib=%ld minflt=%ld items=%ld bytes=%zu\n", f.call_ms,
                f.cpu_ms, f.total_ms, f.peak_kib, f.minflt, f.items, bytes.size());
    return f.items < 0 ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 4 && std::string_view(argv[1]) == "write") return write_lists(argv[2], argc - 3, argv + 3);
    if (argc == 3) return read_once(argv[1], argv[2]);
    std::fprintf(stderr, "usage: %s write <folder> <apps>...\n       %s program|reader|libplist <list file>\n", argv[0],
                 argv[0]);
    return 2;
}
