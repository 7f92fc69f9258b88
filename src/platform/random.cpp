/*
 * Fills the caller's span from the kernel, asking again for the rest after a short read or an
 * interrupting signal; an empty span succeeds without any call.
 */
#include "platform/random.hpp"

#include <cerrno>
#include <sys/random.h>

namespace quindal::platform {

std::expected<void, PlatformError> random_bytes(std::span<std::uint8_t> out)
{
    std::size_t filled = 0;
    while (filled < out.size()) {
        ssize_t got = getrandom(out.data() + filled, out.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            // The bytes before `filled` are already overwritten when this returns.
            return std::unexpected(PlatformError{"getrandom", errno});
        }
        filled += static_cast<std::size_t>(got);
    }
    return {};
}

} // namespace quindal::platform
