#include "common/busy.hpp"

namespace quindal {

std::expected<ExclusiveGuard, CommandError> ensure_idle(BusyFlags& flags)
{
    std::lock_guard lock(flags.state_lock);
    if (flags.operation_running->load() || flags.installation_running.load() || flags.transfer_active.load())
        return std::unexpected(CommandError::make("busy", busy_message));
    flags.operation_running->store(true);
    return ExclusiveGuard(flags.operation_running);
}

} // namespace quindal
