#pragma once
// The downloads state: one per application, lent to every command that downloads, installs,
// prepares or ends a transfer, and to the busy guard. Flags are atomics so the download engine and
// the installation flow can claim them without the state lock.
//
// Lock discipline: `state_lock` serialises every check-and-set of the flags that must agree. The
// folder and context locks are taken only while `state_lock` is held (or alone, to copy), one at a
// time, never nested with each other. The progress lock is held only to copy or update the record,
// never across a wait. Every member is safe from any thread.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/busy.hpp"
#include "records/download.hpp"
#include "records/download_progress.hpp"

namespace quindal::downloads {

// A value under its own lock.
template <class T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : m_value(std::move(value)) {}

    T copy() const
    {
        std::lock_guard lock(m_lock);
        return m_value;
    }
    void set(T value)
    {
        std::lock_guard lock(m_lock);
        m_value = std::move(value);
    }
    // Runs `change` on the value with the lock held; keep it short and never wait inside.
    template <class F>
    decltype(auto) with(F&& change)
    {
        std::lock_guard lock(m_lock);
        return std::forward<F>(change)(m_value);
    }

private:
    mutable std::mutex m_lock;
    T m_value{};
};

// The progress of the running download, shared by reference counting between the engine, its
// output reader and the `download_progress` command.
using SharedProgress = std::shared_ptr<Guarded<records::DownloadProgress>>;

// The account context of one transfer, recorded by the download preparation.
struct TransferContext {
    // The signed-in account's e-mail, present only when an account was signed in at preparation.
    std::optional<std::string> account_email;
    // Lower-case hexadecimal SHA-256 of the normalised saved Apple ID; only when saved files are used.
    std::optional<std::string> saved_account_hash;
    // The purchase account on record for the transfer's apps (its binding token is never set).
    std::optional<records::ExpectedAccount> expected_account;
    // This part of the transfer installs saved packages instead of downloading.
    bool use_saved = false;

    bool operator==(const TransferContext&) const = default;
};

struct DownloadControl : BusyFlags {
    // A stop of the download queue was asked for.
    std::atomic<bool> cancel_requested{false};
    // The account mode is "personal" (downloads go to "PersonalDownloads"); clear means "service".
    std::atomic<bool> personal_mode{false};
    // Keeps its last values after a download ends; reset at the start of each download.
    SharedProgress progress = std::make_shared<Guarded<records::DownloadProgress>>();
    // The download folder of the current transfer.
    Guarded<std::optional<std::filesystem::path>> transfer_folder;
    // The account context of the current transfer.
    Guarded<std::optional<TransferContext>> transfer_context;

    // A copy of the progress record, taken under its lock.
    records::DownloadProgress progress_snapshot() const { return progress->copy(); }

    // Claims the exclusive operation (compare-and-set from clear); false when another one runs.
    bool claim_operation() { return claim_flag(*operation_running); }
    // Claims the installation slot; false when an installation runs.
    bool claim_installation() { return claim_flag(installation_running); }
};

} // namespace quindal::downloads
