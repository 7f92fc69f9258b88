#pragma once
// What the catalog check learnt the signed-in account can still download, kept for the life of
// the process and forgotten whenever the signed-in account may have changed. One process-wide
// value behind one lock, held only for a lookup or an update. Safe from any thread.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "records/account.hpp"

namespace quindal::catalog {

struct ResolvedEntry {
    std::string bundle_id;
    std::string app_store_id;

    bool operator==(const ResolvedEntry&) const = default;
};

struct ResolvedMemory {
    // The account the entries belong to; none for an account without a key.
    std::optional<std::string> account;
    // Catalog key to what it resolved to.
    std::map<std::string, ResolvedEntry> entries;
};

struct ResolvedCatalog {
    std::mutex lock;
    // Empty until the catalog check starts a chunk for an account.
    std::optional<ResolvedMemory> memory;
};

inline ResolvedCatalog RESOLVED_CATALOG;

// The signed-in account's key: its dsid (an empty one too), else its e-mail hash; none when it
// is not available or has neither.
std::optional<std::string> account_key(const records::AccountStatus& status);

// Empties the memory: after a sign-in, at logout, at the clean-up of personal downloads.
void forget_resolved_catalog();

} // namespace quindal::catalog
