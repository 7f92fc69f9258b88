#pragma once
// A thread with a stack size of our choosing, run to its end. Safe from any thread.
#include <cstddef>
#include <expected>
#include <functional>

#include "platform/error.hpp"

namespace quindal::platform {

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it to finish.
std::expected<void, PlatformError> run_on_sized_thread(std::size_t stack_bytes, std::function<void()> work);

} // namespace quindal::platform
