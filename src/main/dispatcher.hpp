#pragma once
// Routes each command call of the page to its row in the command table.
//
// Ownership: the dispatcher borrows the application handle and the managed states; both must
// outlive every command it starts, asynchronous ones included (the application keeps them for the
// life of the process). Thread-safety: invoke() may be called from any thread, several at a time.
#include <functional>
#include <span>
#include <string_view>

#include "common/app_handle.hpp"
#include "common/json.hpp"
#include "main/app_states.hpp"
#include "main/commands.hpp"

namespace quindal {

// Takes the one answer of a call. A synchronous command answers on the thread that called
// invoke(), before invoke() returns; an asynchronous one answers later from its own thread.
using Respond = std::function<void(Answer)>;

class Dispatcher {
public:
    // `extra_rows` are looked up after the command table; only a test build passes any.
    Dispatcher(AppHandle& app, AppStates& states, std::span<const CommandRow> extra_rows = {});

    // `body` is the request's bytes: the JSON object of named arguments. Answers false, running
    // nothing and dropping `respond` unanswered, when `name` is no command; the caller then
    // answers its own not-found error (not_found_error). Otherwise the command answers through
    // `respond` exactly once.
    bool invoke(std::string_view name, std::string_view body, Respond respond);

private:
    const CommandRow* find(std::string_view name) const;

    AppHandle& m_app;
    AppStates& m_states;
    std::span<const CommandRow> m_extra_rows;
};

// The shell's answer to a name that is no command: a JSON string naming it.
json::Json not_found_error(std::string_view name);

} // namespace quindal
