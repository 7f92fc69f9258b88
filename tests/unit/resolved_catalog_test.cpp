/*
 * Checks which key an account gets from its status, and that forgetting the resolved catalog
 * empties the process-wide memory, which is read and written under its own lock.
 */
#include <gtest/gtest.h>

#include "catalog/resolved.hpp"

namespace quindal::catalog {
namespace {

TEST(ResolvedCatalog, the_account_key_is_the_dsid_else_the_e_mail_hash_and_only_for_an_available_account)
{
    const std::string hash(64, 'a');
    struct Case {
        records::AccountStatus status;
        std::optional<std::string> key;
        const char* why;
    };
    // Presence decides, not content: a dsid that is present but empty still wins over the hash. A
    // signed-out account gets no key even with both values filled.
    const Case cases[] = {
        {{true, "a@b.c", "42", hash, std::nullopt}, "42", "the dsid first"},
        {{true, "a@b.c", std::nullopt, hash, std::nullopt}, hash, "no dsid: the e-mail hash"},
        {{true, "a@b.c", "", hash, std::nullopt}, "", "an empty dsid is a key of its own"},
        {{true, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, std::nullopt, "neither"},
        {{false, "a@b.c", "42", hash, std::nullopt}, std::nullopt, "signed out"},
    };
    for (const auto& c : cases) EXPECT_EQ(account_key(c.status), c.key) << c.why;
}

TEST(ResolvedCatalog, forgetting_empties_the_memory)
{
    {
        // The inner block gives the lock back before forget_resolved_catalog runs, so that call
        // does not start with this thread holding it.
        std::lock_guard lock(RESOLVED_CATALOG.lock);
        RESOLVED_CATALOG.memory = ResolvedMemory{"42", {{"key", {"com.example.app", "123"}}}};
    }
    forget_resolved_catalog();
    std::lock_guard lock(RESOLVED_CATALOG.lock);
    EXPECT_FALSE(RESOLVED_CATALOG.memory.has_value());
}

} // namespace
} // namespace quindal::catalog
