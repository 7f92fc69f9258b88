#pragma once
// How one command row reads its arguments and answers.
//
// A row's `run` reads its arguments in the table's order through Call and stops at the first that
// cannot be read, answering the shell's error text (which names the command and the key); then it
// calls the body and turns its outcome into the answer:
//
//     {"app_update_busy", CommandKind::Sync, [](Call& call) -> Answer {
//          auto busy = call.arg<bool>("busy");
//          if (!busy) return std::unexpected(busy.error());
//          call.states.update.busy.store(*busy);
//          return nullptr;
//      }},
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_handle.hpp"
#include "common/command_error.hpp"
#include "common/json.hpp"
#include "main/app_states.hpp"

namespace quindal {

// The value of a command, or its error value: a CommandError object, a message text (a JSON
// string), or the shell's own error text for an argument that cannot be read.
using Answer = std::expected<json::Json, json::Json>;

// Sync runs on the thread that called Dispatcher::invoke(); Async on a pooled worker, calls
// overlapping and answering in any order; Queued on a pooled worker too, but one call at a time in
// the order they came, each ended before the next starts: a family of commands whose answers the
// page takes in the order it asked, and whose work is too long for the window's thread.
enum class CommandKind { Sync, Async, Queued };

class Call {
public:
    // `args` is the parsed argument object; anything else (raw bytes, an array) fails every read.
    Call(std::string_view command, const json::Value& args, AppHandle& app, AppStates& states)
        : app(app), states(states), m_command(command), m_args(args)
    {
    }
    // The call keeps a reference: a written value would be converted into a temporary.
    Call(std::string_view, const json::Json&, AppHandle&, AppStates&) = delete;
    Call(std::string_view, json::Value&&, AppHandle&, AppStates&) = delete;

    // A required argument: missing or null fails, as does a value its kind refuses.
    template <class T>
    std::expected<T, json::Json> arg(std::string_view key) const
    {
        if (!m_args.is_object()) return std::unexpected(shell_error(key, "the arguments are not a JSON object"));
        const json::Value* value = find(key);
        if (value == nullptr) return std::unexpected(shell_error(key, "the argument is missing"));
        if (value->is_null()) return std::unexpected(shell_error(key, "the argument must not be null"));
        T out{};
        if (auto ok = json::read_value(*value, out); !ok) return std::unexpected(shell_error(key, ok.error().text()));
        return out;
    }

    // An optional argument: missing and null both read as absent.
    template <class T>
    std::expected<std::optional<T>, json::Json> optional_arg(std::string_view key) const
    {
        if (!m_args.is_object()) return std::unexpected(shell_error(key, "the arguments are not a JSON object"));
        const json::Value* value = find(key);
        if (value == nullptr || value->is_null()) return std::optional<T>{};
        T out{};
        if (auto ok = json::read_value(*value, out); !ok) return std::unexpected(shell_error(key, ok.error().text()));
        return std::optional<T>(std::move(out));
    }

    std::string_view command() const { return m_command; }

    AppHandle& app;
    AppStates& states;

private:
    const json::Value* find(std::string_view key) const
    {
        if (!m_args.is_object()) return nullptr;
        auto found = m_args.find(key);
        return found == m_args.end() ? nullptr : &*found;
    }

    json::Json shell_error(std::string_view key, const std::string& fault) const
    {
        return "invalid args `" + std::string(key) + "` for command `" + std::string(m_command) + "`: " + fault;
    }

    std::string_view m_command;
    const json::Value& m_args;
};

// Turns a body's outcome into the answer.
template <class T>
Answer answer(const std::expected<T, CommandError>& outcome)
{
    if (!outcome) return std::unexpected(to_json(outcome.error()));
    if constexpr (std::is_void_v<T>)
        return nullptr;
    else
        return json::write_value(*outcome);
}

template <class T>
Answer answer_text(const std::expected<T, std::string>& outcome)
{
    if (!outcome) return std::unexpected(json::Json(outcome.error()));
    if constexpr (std::is_void_v<T>)
        return nullptr;
    else
        return json::write_value(*outcome);
}

// Takes the one answer of a call. A synchronous command answers on the thread that called
// Dispatcher::invoke(), before it returns; an asynchronous or queued one answers later, from a
// worker thread or, for a row that starts its work elsewhere, from the thread where that work ends.
using Respond = std::function<void(Answer)>;

struct CommandRow {
    std::string_view name;
    CommandKind kind;
    Answer (*run)(Call& call);
    // Instead of `run`, for an asynchronous command whose work ends on another thread (a question
    // only the main thread may ask): starts that work and answers from where it ends, exactly once,
    // so that no worker sits waiting for it and the answer needs no hop back through one. The Call
    // lasts only until `start` returns.
    void (*start)(Call& call, Respond respond) = nullptr;
};

// Each command family keeps its rows in its own file under src/main/.
std::vector<CommandRow> shell_command_rows();
std::vector<CommandRow> update_command_rows();
std::vector<CommandRow> device_command_rows();
std::vector<CommandRow> account_command_rows();
std::vector<CommandRow> catalog_command_rows();
std::vector<CommandRow> journal_command_rows();
std::vector<CommandRow> signin_command_rows();
std::vector<CommandRow> library_command_rows();

// Every command, in the order of the families above.
std::span<const CommandRow> command_table();
const CommandRow* find_command(std::string_view name);

} // namespace quindal
