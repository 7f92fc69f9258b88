#include "platform/keyboard.hpp"

#include <libintl.h>
#include <memory>
#include <mutex>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace quindal::platform {
namespace {

Display* keyboard_display = nullptr;

struct XFreeText {
    void operator()(char* text) const { XFree(text); }
};
struct XkbFree {
    void operator()(XkbDescPtr desc) const { XkbFreeKeyboard(desc, 0, True); }
};

} // namespace

void set_keyboard_display(void* x_display)
{
    keyboard_display = static_cast<Display*>(x_display);
}

std::optional<std::string> active_keyboard_group_name()
{
    Display* display = keyboard_display;
    if (display == nullptr) return std::nullopt;

    int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(display, &opcode, &event, &error, &major, &minor)) return std::nullopt;

    // Keys typed now go nowhere: there is no input language to name.
    Window focus = None;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus == None) return std::nullopt;

    XkbStateRec state{};
    if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) return std::nullopt;
    std::unique_ptr<XkbDescRec, XkbFree> desc(XkbAllocKeyboard());
    if (!desc) return std::nullopt;
    desc->device_spec = XkbUseCoreKbd;
    if (XkbGetNames(display, XkbGroupNamesMask, desc.get()) != Success || desc->names == nullptr) return std::nullopt;
    if (state.group >= XkbNumKbdGroups) return std::nullopt;
    Atom atom = desc->names->groups[state.group];
    if (atom == None) return std::nullopt;
    std::unique_ptr<char, XFreeText> name(XGetAtomName(display, atom));
    if (!name) return std::nullopt;
    std::string text(name.get());
    if (text.empty()) return std::nullopt;
    return text;
}

std::string localized_layout_name(std::string_view xkb_name)
{
    static constexpr const char* domain = "xkeyboard-config";
    static std::once_flag bound;
    std::call_once(bound, [] { bind_textdomain_codeset(domain, "UTF-8"); });
    std::string key(xkb_name);
    // dgettext answers its argument itself when the catalogue has no entry.
    return dgettext(domain, key.c_str());
}

} // namespace quindal::platform
