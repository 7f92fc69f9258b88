#pragma once
// One program per desktop session: the first start takes the application's identifier on the
// session bus (GApplication's uniqueness); a later start asks that one to present its window,
// passing on the launcher's startup notification, and ends. Without a session bus every start runs on its own, as it always did.
//
// Main thread only, after the toolkit is initialised. The object must live as long as the process:
// the first start's toolkit application calls back into it.
#include <functional>
#include <string>

#include <gtk/gtk.h>

namespace quindal::shell {

class SingleInstance {
public:
    enum class Start { First, HandedOver };

    SingleInstance() = default;
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Registers `app_id`. HandedOver: a copy already runs in this session and has been asked to
    // present its window; nothing else has started here and the process should end. A start
    // without a session bus, or whose registration fails, is First. `launch_id` is the launcher's
    // startup notification id (DESKTOP_STARTUP_ID, which the toolkit clears from the environment
    // as it starts, so it is read before), or empty.
    Start claim(const std::string& app_id, std::string launch_id = {});

    // What the first start does when a later one hands over to it.
    void on_handed_over(std::function<void()> present) { m_present = std::move(present); }

private:
    static void on_activate(GApplication*, gpointer self);

    GApplication* m_application = nullptr; // kept for the life of the process
    std::string m_launch_id;
    std::function<void()> m_present;
};

} // namespace quindal::shell
