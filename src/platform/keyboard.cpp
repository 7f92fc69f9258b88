#include "platform/keyboard.hpp"

#include <libintl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace quindal::platform {
namespace {

Display* keyboard_display = nullptr;
// Each question to the server is a round trip of its own (some 25 µs on a local display), and the
// layout is asked every 400 ms while the sign-in waits: what cannot change while the display is
// open is asked once. The extension does not go away, and an atom names the same text until the
// server resets, which ends our connection too.
std::optional<bool> display_has_xkb;
std::unordered_map<Atom, std::string> atom_names;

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
    display_has_xkb.reset();
    atom_names.clear();
}

std::optional<std::string> active_keyboard_group_name()
{
    Display* display = keyboard_display;
    if (display == nullptr) return std::nullopt;

    if (!display_has_xkb) {
        int opcode = 0, event = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
        display_has_xkb = XkbQueryExtension(display, &opcode, &event, &error, &major, &minor) != False;
    }
    if (!*display_has_xkb) return std::nullopt;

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
    auto known = atom_names.find(atom);
    if (known == atom_names.end()) {
        std::unique_ptr<char, XFreeText> name(XGetAtomName(display, atom));
        if (!name) return std::nullopt;
        known = atom_names.emplace(atom, name.get()).first;
    }
    if (known->second.empty()) return std::nullopt;
    return known->second;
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
