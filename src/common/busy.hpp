#pragma once
// The busy guard: keeps checks, clean-ups, package deletions and account-mode changes away from a
// running transfer, installation or sign-in. Safe from any thread.
#include <atomic>
#include <expected>
#include <memory>
#include <mutex>

#include "common/command_error.hpp"

namespace quindal {

// The flags the guard reads; the downloads state holds them.
struct BusyFlags {
    // Serialises every check-and-set of the flags below; guards no data and is never held across
    // a wait or any input or output.
    std::mutex state_lock;
    // An exclusive operation runs (a download, a sign-in, a guarded operation). It lives in its own
    // allocation so a claim on it can move to another thread.
    std::shared_ptr<std::atomic<bool>> operation_running = std::make_shared<std::atomic<bool>>(false);
    std::atomic<bool> installation_running{false};
    // The transfer permit: a transfer is open.
    std::atomic<bool> transfer_active{false};
};

// Sets a clear flag and answers true, or answers false when it was set, in one step. Every claim
// of a flag goes through here: a read followed by a store lets a claim land in between, and the
// first of the two holders to release would then clear the other's claim.
inline bool claim_flag(std::atomic<bool>& flag)
{
    bool expected = false;
    return flag.compare_exchange_strong(expected, true);
}

inline constexpr const char* busy_message = "Сначала завершите перенос или вход, затем повторите операцию.";

// Holds operation_running set until it is released or destroyed, on every path out.
class ExclusiveGuard {
public:
    explicit ExclusiveGuard(std::shared_ptr<std::atomic<bool>> flag) : m_flag(std::move(flag)) {}
    ExclusiveGuard(ExclusiveGuard&&) noexcept = default;
    ExclusiveGuard& operator=(ExclusiveGuard&& other) noexcept
    {
        if (this != &other) {
            release();
            m_flag = std::move(other.m_flag);
        }
        return *this;
    }
    ExclusiveGuard(const ExclusiveGuard&) = delete;
    ExclusiveGuard& operator=(const ExclusiveGuard&) = delete;
    ~ExclusiveGuard() { release(); }

    void release()
    {
        if (m_flag) m_flag->store(false);
        m_flag.reset();
    }

private:
    std::shared_ptr<std::atomic<bool>> m_flag;
};

// "busy" while an exclusive operation, an installation or a transfer runs; otherwise claims the
// exclusive flag and hands out its guard.
std::expected<ExclusiveGuard, CommandError> ensure_idle(BusyFlags& flags);

} // namespace quindal
