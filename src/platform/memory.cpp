#include "platform/memory.hpp"

#include <malloc.h>

namespace quindal::platform {

void keep_large_blocks_for_reuse()
{
    // The allocator's own ceiling for blocks taken from its heap rather than mapped apart (32 MiB
    // on 64-bit systems); fixing it also stops the allocator from moving it on its own.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    // Free memory at the heap's top is returned only past this much: room for the few texts of a
    // large library's command.
    mallopt(M_TRIM_THRESHOLD, 128 * 1024 * 1024);
}

} // namespace quindal::platform
