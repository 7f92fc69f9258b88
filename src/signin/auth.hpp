#pragma once
// The Apple ID sign-in: the App Store tool's interactive "auth login" on a pseudo-terminal of its
// own, its prompts turned into phases the page polls, the user's answers typed into it, stalled
// sessions ended, and the outcome recorded with a redacted diagnostics text.
//
// Threads and locks: the record lives in one shared allocation held by the managed AuthControl and
// by each session's three detached threads (exit waiter, terminal reader, watchdog), which re-check
// the session id under the sign-in lock before they change anything. The sign-in lock may be held
// while DownloadControl's state lock or the preparation's status lock is taken, never the other
// way round. Only begin holds it across a start of the tool. Every function is safe from any thread.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "appstore/download_control.hpp"
#include "common/command_error.hpp"
#include "platform/pty.hpp"
#include "records/account.hpp"
#include "signin/ipatool_dialect.hpp"
#include "signin/login_prepare.hpp"

namespace quindal::auth {

struct SessionRecord {
    std::string message;
    std::string phase = "idle";
    std::uint64_t session_id = 0;
    std::optional<std::string> reason;
    std::string diagnostics;
    // The input side of the session's terminal.
    std::optional<platform::UniqueFd> input;
    // Ends the session's tool.
    std::shared_ptr<platform::PtyChild> killer;
    bool code_submitted = false;

    // The public tool takes the Apple ID on its command line: until it is typed the session has
    // no tool and no reader, so the record itself holds the claim of the exclusive operation.
    signin::Dialect dialect = signin::Dialect::Ours;
    std::filesystem::path tool;
    std::shared_ptr<std::atomic<bool>> waiting_claim;
};

struct AuthShared {
    std::mutex lock;
    SessionRecord record;
};

class AuthControl {
public:
    AuthControl() : m_shared(std::make_shared<AuthShared>()) {}
    const std::shared_ptr<AuthShared>& shared() const { return m_shared; }

private:
    std::shared_ptr<AuthShared> m_shared;
};

// "starting", "email", "password", "code" and "waiting".
bool is_active_phase(std::string_view phase);

std::expected<records::LoginStatus, CommandError> apple_login_begin(AuthControl& control,
                                                                    downloads::DownloadControl& downloads);
// The value is wiped once it is written (or refused).
std::expected<void, CommandError> apple_login_input(AuthControl& control, std::uint64_t session_id, std::string& value,
                                                    login_prepare::PrepareControl& prepare);
records::LoginStatus apple_login_status(AuthControl& control);
std::string apple_login_diagnostics(AuthControl& control);
// Blocks for at most the cancel wait (about 3 s).
std::expected<void, CommandError> apple_login_cancel(AuthControl& control, downloads::DownloadControl& downloads,
                                                     std::uint64_t session_id);

} // namespace quindal::auth
