#pragma once
// Lowers the resident cap every device tool run is held to (device_tool_resident_cap) for this
// process and the programs it starts, for the life of the object: a test's swelling tool or
// expanding answer then reaches the cap in a moment whatever the machine's load.
#include <cstddef>
#include <cstdlib>
#include <string>

namespace quindal::test {

class LoweredResidentCap {
public:
    explicit LoweredResidentCap(std::size_t bytes) : m_bytes(bytes)
    {
        ::setenv("TEZMAR_TEST_RESIDENT_CAP", std::to_string(bytes).c_str(), 1);
    }
    ~LoweredResidentCap() { ::unsetenv("TEZMAR_TEST_RESIDENT_CAP"); }
    LoweredResidentCap(const LoweredResidentCap&) = delete;
    LoweredResidentCap& operator=(const LoweredResidentCap&) = delete;

    std::size_t bytes() const { return m_bytes; }
    // A swelling far past the cap, in the stand-ins' "residentMiB".
    std::size_t swell_mib() const { return 4 * (m_bytes >> 20); }

private:
    std::size_t m_bytes;
};

} // namespace quindal::test
