// The hostile shapes of property lists a phone or a package can send, each through the reader that
// meets it: wall and CPU time and the peak memory it adds, each shape in a forked child of its own so that
// one shape's peak does not hide the next. Prints one table; run it from a Release build. An
// argument runs only the shapes whose names hold it.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include "support/peak_memory.hpp"
#include "support/plist_shapes.hpp"

namespace {

// The process's own CPU time: under a loaded machine's contention, wall time says more of the
// machine than of the reader.
double cpu_seconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string only = argc > 1 ? argv[1] : "";
    namespace fs = std::filesystem;
    const fs::path folder = fs::temp_directory_path() / ("plist_shapes." + std::to_string(::getpid()));
    fs::create_directories(folder);
    const auto shapes = quindal::test::hostile_shapes(folder);
    std::printf("%-52s %10s %9s %9s %10s  %s\n", "shape", "input KB", "seconds", "CPU s", "peak MB", "answer");
    int wrong = 0;
    for (const auto& shape : shapes) {
        if (shape.name.find(only) == std::string::npos) continue;
        // Memory the parent freed but still holds would be reused by the child unseen.
        ::malloc_trim(0);
        auto run = quindal::test::run_in_child([&] {
            const auto start = std::chrono::steady_clock::now();
            const double cpu_start = cpu_seconds();
            const std::string answer = shape.answer();
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            return std::to_string(seconds) + " " + std::to_string(cpu_seconds() - cpu_start) + " " + answer;
        });
        if (!run) {
            std::printf("%-52s %10zu  no answer\n", shape.name.c_str(), shape.input_bytes >> 10);
            ++wrong;
            continue;
        }
        const std::size_t space = run->outcome.find(' ');
        const std::size_t cpu_end = run->outcome.find(' ', space + 1);
        const std::string answer = run->outcome.substr(cpu_end + 1);
        const bool expected = answer == shape.expected;
        wrong += expected ? 0 : 1;
        std::printf("%-52s %10zu %9.3f %9.3f %10.1f  %s%s\n", shape.name.c_str(), shape.input_bytes >> 10,
                    std::stod(run->outcome.substr(0, space)), std::stod(run->outcome.substr(space + 1, cpu_end - space - 1)),
                    static_cast<double>(run->peak_growth) / (1 << 20),
                    answer.c_str(), expected ? "" : "  (not the expected answer)");
    }
    fs::remove_all(folder);
    return wrong == 0 ? 0 : 1;
}
