#include "main/keyboard.hpp"

#include <chrono>
#include <future>
#include <memory>

#include "common/text.hpp"
#include "platform/keyboard.hpp"

namespace quindal::keyboard {
namespace {

// A main thread busy elsewhere answers null rather than holding the command's thread.
constexpr std::chrono::seconds main_thread_wait{5};

} // namespace

std::optional<std::string> foreground_keyboard_layout()
{
    auto name = platform::active_keyboard_group_name();
    // The page shows the name as text: a name that is not UTF-8 is no name.
    if (!name || !is_valid_utf8(*name)) return std::nullopt;
    return platform::localized_layout_name(*name);
}

json::Json keyboard_layout(AppHandle& app)
{
    using Answer = std::optional<std::string>;
    auto sender = std::make_shared<std::promise<Answer>>();
    std::future<Answer> receiver = sender->get_future();
    // Only the task holds the sending end: dropped unrun, it breaks the promise and the wait ends.
    bool accepted = app.run_on_main([sender = std::move(sender)] {
        try {
            sender->set_value(foreground_keyboard_layout());
        } catch (const std::future_error&) {
            // The command has gone away already; the answer is dropped.
        }
    });
    if (!accepted) return nullptr;
    if (receiver.wait_for(main_thread_wait) != std::future_status::ready) return nullptr;
    try {
        Answer name = receiver.get();
        return name ? json::Json(*name) : json::Json(nullptr);
    } catch (const std::future_error&) {
        return nullptr;
    }
}

} // namespace quindal::keyboard
