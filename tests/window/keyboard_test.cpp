// The keyboard layout's name as the virtual display's server holds it, asked over this test's own
// connection: the test renames the core keyboard's group and moves the input focus, as a person
// switching layouts or windows would change what the server answers.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/keyboard.hpp"
#include "support/eventually.hpp"

// After gtest and our headers: Xlib defines macros (None, Success) that they use as names.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace quindal::platform {
namespace {

using namespace std::chrono_literals;

// A virtual server busy with the other tests' load can turn a connection away for a moment.
Display* open_display()
{
    Display* display = nullptr;
    test::eventually([&] { return (display = XOpenDisplay(nullptr)) != nullptr; });
    return display;
}

struct CloseDisplay {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
struct FreeKeyboard {
    void operator()(XkbDescPtr desc) const { XkbFreeKeyboard(desc, 0, True); }
};

// Names the first group as loading a layout would; the server tells every client at once.
void name_first_group(Display* display, const char* name)
{
    std::unique_ptr<XkbDescRec, FreeKeyboard> desc(XkbAllocKeyboard());
    ASSERT_TRUE(desc);
    desc->device_spec = XkbUseCoreKbd;
    ASSERT_EQ(XkbGetNames(display, XkbGroupNamesMask, desc.get()), Success);
    desc->names->groups[0] = XInternAtom(display, name, False);
    ASSERT_TRUE(XkbSetNames(display, XkbGroupNamesMask, 0, 0, desc.get()));
    XSync(display, False);
}

std::string first_group_name(Display* display)
{
    std::unique_ptr<XkbDescRec, FreeKeyboard> desc(XkbAllocKeyboard());
    desc->device_spec = XkbUseCoreKbd;
    if (!desc || XkbGetNames(display, XkbGroupNamesMask, desc.get()) != Success || desc->names == nullptr ||
        desc->names->groups[0] == None)
        return {};
    char* name = XGetAtomName(display, desc->names->groups[0]);
    std::string text = name != nullptr ? name : "";
    XFree(name);
    return text;
}

TEST(KeyboardGroupName, follows_the_servers_group_name_and_the_input_focus)
{
    std::unique_ptr<Display, CloseDisplay> display(open_display());
    ASSERT_TRUE(display) << "no X display";
    Display* x = display.get();
    const std::string first_name = first_group_name(x);
    set_keyboard_display(x);

    struct Case {
        const char* why;
        std::function<void()> change;
        std::optional<std::string> answer;
    };
    const Case cases[] = {
        {"the group's name as a layout gives it", [&] { name_first_group(x, "English (US)"); }, "English (US)"},
        {"a switch to another name is seen at once, although the first name is kept",
         [&] { name_first_group(x, "Russian"); }, "Russian"},
        {"an empty name is no name", [&] { name_first_group(x, ""); }, std::nullopt},
        {"the name again after the empty one", [&] { name_first_group(x, "Russian"); }, "Russian"},
        {"keys typed with the focus on no window go nowhere",
         [&] {
             XSetInputFocus(x, None, RevertToNone, CurrentTime);
             XSync(x, False);
         },
         std::nullopt},
        {"the focus back on the screen",
         [&] {
             XSetInputFocus(x, PointerRoot, RevertToPointerRoot, CurrentTime);
             XSync(x, False);
         },
         "Russian"},
    };
    for (const auto& c : cases) {
        c.change();
        if (HasFatalFailure()) break;
        EXPECT_EQ(active_keyboard_group_name(), c.answer) << c.why;
    }

    // The other window tests share this server, which starts with the focus following the pointer.
    set_keyboard_display(nullptr);
    if (!first_name.empty()) name_first_group(x, first_name.c_str());
    XSetInputFocus(x, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(x, False);
}

} // namespace
} // namespace quindal::platform
