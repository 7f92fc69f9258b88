#pragma once
// The process's peak resident memory so far: a test that gives a reader input meant to make it
// take gigabytes checks that the peak grew by little.
#include <cstdint>

#include <sys/resource.h>

namespace quindal::test {

inline std::uint64_t peak_resident_bytes()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

} // namespace quindal::test
