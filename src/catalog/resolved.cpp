/*
 * Derives the key that ties remembered entries to an account, and drops those entries under the
 * lock that lookups take.
 */
#include "catalog/resolved.hpp"

namespace quindal::catalog {

std::optional<std::string> account_key(const records::AccountStatus& status)
{
    if (!status.available) return std::nullopt;
    if (status.dsid) return status.dsid;
    return status.email_hash;
}

void forget_resolved_catalog()
{
    std::lock_guard lock(RESOLVED_CATALOG.lock);
    RESOLVED_CATALOG.memory.reset();
}

} // namespace quindal::catalog
