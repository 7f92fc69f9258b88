#pragma once
// How the process's allocator treats large blocks. Call once at start-up, before other threads
// exist.
namespace quindal::platform {

// Keeps freed blocks of up to tens of megabytes in the process for the next allocation instead
// of handing them back to the system: the library commands write and pass on texts of tens of
// megabytes on every change, and on a virtual machine every page the system hands out anew costs
// a fault of its own, tens of microseconds each. The process's resident size may then stay up to
// that much above what it uses.
void keep_large_blocks_for_reuse();

} // namespace quindal::platform
