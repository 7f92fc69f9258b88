#include "main/keyboard.hpp"

#include <memory>
#include <utility>

#include "common/text.hpp"
#include "platform/keyboard.hpp"

namespace quindal::keyboard {
namespace {

// The call's answer while the main thread has not asked yet; gone unsent, as with a task the loop
// refused or dropped unrun, it answers null.
class PendingLayout {
public:
    explicit PendingLayout(Respond respond) : m_respond(std::move(respond)) {}
    ~PendingLayout()
    {
        if (m_respond) m_respond(json::Json(nullptr));
    }
    PendingLayout(const PendingLayout&) = delete;
    PendingLayout& operator=(const PendingLayout&) = delete;

    void send(const std::optional<std::string>& name)
    {
        std::exchange(m_respond, nullptr)(name ? json::Json(*name) : json::Json(nullptr));
    }

private:
    Respond m_respond;
};

} // namespace

std::optional<std::string> foreground_keyboard_layout()
{
    auto name = platform::active_keyboard_group_name();
    // The page shows the name as text: a name that is not UTF-8 is no name.
    if (!name || !is_valid_utf8(*name)) return std::nullopt;
    return platform::localized_layout_name(*name);
}

void keyboard_layout(AppHandle& app, Respond respond)
{
    // Answered on the main thread, where the page's request is finished anyway: waiting on a
    // worker for it would cost a wake-up there and another hop back.
    auto pending = std::make_shared<PendingLayout>(std::move(respond));
    app.run_on_main([pending = std::move(pending)] { pending->send(foreground_keyboard_layout()); });
}

} // namespace quindal::keyboard
