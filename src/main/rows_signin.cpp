/*
 * Connects the sign-in commands to the login and login preparation modules. The handlers hold no
 * state of their own: the auth, prepare and downloads states come from the call, and beginning or
 * cancelling a login is given both auth and downloads. A login is addressed by a session id, which
 * the input and cancel commands must supply.
 */
#include "main/commands.hpp"

#include "signin/auth.hpp"
#include "signin/login_prepare.hpp"

namespace quindal {

std::vector<CommandRow> signin_command_rows()
{
    return {
        {"login_prepare_status", CommandKind::Sync,
         [](Call& call) -> Answer {
             return json::write_value(login_prepare::login_prepare_status(call.states.prepare));
         }},
        {"login_prepare_retry", CommandKind::Sync,
         [](Call& call) -> Answer { return answer(login_prepare::login_prepare_retry(call.states.prepare)); }},
        {"apple_login_begin", CommandKind::Sync,
         [](Call& call) -> Answer { return answer(auth::apple_login_begin(call.states.auth, call.states.downloads)); }},
        {"apple_login_input", CommandKind::Sync,
         [](Call& call) -> Answer {
             // The id is read before the value, so when both are bad the page hears about the id.
             auto session_id = call.arg<std::uint64_t>("sessionId");
             if (!session_id) return std::unexpected(session_id.error());
             auto value = call.arg<std::string>("value");
             if (!value) return std::unexpected(value.error());
             return answer(auth::apple_login_input(call.states.auth, *session_id, *value, call.states.prepare));
         }},
        {"apple_login_status", CommandKind::Sync,
         [](Call& call) -> Answer { return json::write_value(auth::apple_login_status(call.states.auth)); }},
        {"apple_login_cancel", CommandKind::Async,
         [](Call& call) -> Answer {
             // Cancelling is the one command in this table that is registered as Async; the others
             // are Sync.
             auto session_id = call.arg<std::uint64_t>("sessionId");
             if (!session_id) return std::unexpected(session_id.error());
             return answer(auth::apple_login_cancel(call.states.auth, call.states.downloads, *session_id));
         }},
        {"apple_login_diagnostics", CommandKind::Sync,
         [](Call& call) -> Answer { return json::Json(auth::apple_login_diagnostics(call.states.auth)); }},
    };
}

} // namespace quindal
