#include "common/busy.hpp"

namespace quindal {

std::expected<ExclusiveGuard, CommandError> ensure_idle(BusyFlags& flags)
{
    std::lock_guard lock(flags.state_lock);
    // The download engine claims the exclusive flag without the state lock, so only a
    // compare-and-set keeps the two claims apart.
    if (flags.installation_running.load() || flags.transfer_active.load() || !claim_flag(*flags.operation_running))
        return std::unexpected(CommandError::make("busy", busy_message));
    return ExclusiveGuard(flags.operation_running);
}

} // namespace quindal
