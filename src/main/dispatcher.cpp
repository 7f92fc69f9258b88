#include "main/dispatcher.hpp"

#include <exception>
#include <memory>
#include <string>
#include <thread>

namespace quindal {
namespace {

// Arguments the page sent that are not JSON at all: every argument read fails, while commands
// without arguments still run.
json::Value parse_arguments(std::string_view body)
{
    auto parsed = json::parse(body, json::Duplicates::KeepLast);
    if (!parsed) return json::Value(json::Value::value_t::discarded);
    return std::move(*parsed);
}

json::Json internal_error(std::string_view name)
{
    return "command `" + std::string(name) + "` failed inside the program";
}

// The only catch-all on the command path: a body that throws still answers its call.
Answer run_row(const CommandRow& row, const json::Value& args, AppHandle& app, AppStates& states)
{
    try {
        Call call(row.name, args, app, states);
        return row.run(call);
    } catch (...) {
        return std::unexpected(internal_error(row.name));
    }
}

} // namespace

json::Json not_found_error(std::string_view name)
{
    return "command `" + std::string(name) + "` not found";
}

Dispatcher::Dispatcher(AppHandle& app, AppStates& states, std::span<const CommandRow> extra_rows)
    : m_app(app), m_states(states), m_extra_rows(extra_rows)
{
}

const CommandRow* Dispatcher::find(std::string_view name) const
{
    if (const CommandRow* row = find_command(name)) return row;
    for (const auto& row : m_extra_rows)
        if (row.name == name) return &row;
    return nullptr;
}

bool Dispatcher::invoke(std::string_view name, std::string_view body, Respond respond)
{
    const CommandRow* row = find(name);
    if (row == nullptr) return false;

    if (row->kind == CommandKind::Sync) {
        json::Value args = parse_arguments(body);
        respond(run_row(*row, args, m_app, m_states));
        return true;
    }

    // The task owns its copy of everything it reads; nothing waits for it and nothing cancels it.
    auto task = [row, text = std::string(body), respond, &app = m_app, &states = m_states]() {
        json::Value args = parse_arguments(text);
        respond(run_row(*row, args, app, states));
    };
    try {
        std::thread(std::move(task)).detach();
    } catch (const std::exception&) {
        respond(std::unexpected(internal_error(row->name)));
    }
    return true;
}

} // namespace quindal
