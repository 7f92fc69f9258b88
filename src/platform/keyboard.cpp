#include "platform/keyboard.hpp"

#include <bit>
#include <cstdlib>
#include <libintl.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <X11/Xlib-xcb.h>
#include <xcb/xcb.h>
// The XKB header names two fields after a C++ keyword; nothing here reads them.
#define explicit explicit_
#include <xcb/xkb.h>
#undef explicit

namespace quindal::platform {
namespace {

Display* keyboard_display = nullptr;
// The layout is asked every 400 ms while the sign-in waits, and each wait for the server is a round
// trip (some 25 µs on a local display): what cannot change while the display is open is asked
// once. The extension does not go away, and an atom names the same text until the server resets,
// which ends our connection too.
std::optional<bool> display_has_xkb;
std::unordered_map<xcb_atom_t, std::string> atom_names;
// XKB keeps at most four groups; a state naming another is the server's fault.
constexpr unsigned group_count = 4;

struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
};
template <typename Reply> using ReplyPtr = std::unique_ptr<Reply, FreeReply>;

// Waits for the reply to a request sent before; an error the server sent instead counts as no reply.
template <typename Reply, typename Cookie>
ReplyPtr<Reply> reply_to(Reply* (*take)(xcb_connection_t*, Cookie, xcb_generic_error_t**),
                         xcb_connection_t* connection, Cookie asked)
{
    xcb_generic_error_t* error = nullptr;
    ReplyPtr<Reply> reply(take(connection, asked, &error));
    std::free(error);
    return reply;
}

// xcb hands a request to an extension the server lacks by closing the whole connection, which is
// the window's too: nothing of XKB is sent before this has said yes.
bool has_xkb(xcb_connection_t* connection)
{
    const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_xkb_id);
    if (extension == nullptr || extension->present == 0) return false;
    auto used = reply_to(xcb_xkb_use_extension_reply, connection,
                         xcb_xkb_use_extension(connection, XCB_XKB_MAJOR_VERSION, XCB_XKB_MINOR_VERSION));
    return used && used->supported != 0;
}

// The group's name atom: the reply lists one atom per named group, in the order of the mask's bits.
std::optional<xcb_atom_t> group_name_atom(const xcb_xkb_get_names_reply_t& names, unsigned group)
{
    if ((names.which & XCB_XKB_NAME_DETAIL_GROUP_NAMES) == 0) return std::nullopt;
    if ((names.groupNames & (1u << group)) == 0) return std::nullopt;
    xcb_xkb_get_names_value_list_t values{};
    xcb_xkb_get_names_value_list_unpack(xcb_xkb_get_names_value_list(&names), names.nTypes, names.indicators,
                                        names.virtualMods, names.groupNames, names.nKeys, names.nKeyAliases,
                                        names.nRadioGroups, names.which, &values);
    if (values.groups == nullptr) return std::nullopt;
    unsigned named_before = std::popcount(static_cast<unsigned>(names.groupNames) & ((1u << group) - 1));
    return values.groups[named_before];
}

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
    xcb_connection_t* connection = XGetXCBConnection(display);
    if (connection == nullptr) return std::nullopt;

    if (!display_has_xkb) display_has_xkb = has_xkb(connection);
    if (!*display_has_xkb) return std::nullopt;

    // The three questions do not depend on each other: all are sent before the first reply is
    // awaited, so they cost one round trip together.
    xcb_get_input_focus_cookie_t focus_asked = xcb_get_input_focus(connection);
    xcb_xkb_get_state_cookie_t state_asked = xcb_xkb_get_state(connection, XCB_XKB_ID_USE_CORE_KBD);
    xcb_xkb_get_names_cookie_t names_asked =
        xcb_xkb_get_names(connection, XCB_XKB_ID_USE_CORE_KBD, XCB_XKB_NAME_DETAIL_GROUP_NAMES);

    // Every reply is collected, whichever fails, so that none is left queued on the connection.
    auto focus = reply_to(xcb_get_input_focus_reply, connection, focus_asked);
    auto state = reply_to(xcb_xkb_get_state_reply, connection, state_asked);
    auto names = reply_to(xcb_xkb_get_names_reply, connection, names_asked);
    if (!focus || !state || !names) return std::nullopt;

    // Keys typed now go nowhere: there is no input language to name.
    if (focus->focus == XCB_NONE) return std::nullopt;
    if (state->group >= group_count) return std::nullopt;
    std::optional<xcb_atom_t> atom = group_name_atom(*names, state->group);
    if (!atom || *atom == XCB_ATOM_NONE) return std::nullopt;

    auto known = atom_names.find(*atom);
    if (known == atom_names.end()) {
        auto name = reply_to(xcb_get_atom_name_reply, connection, xcb_get_atom_name(connection, *atom));
        if (!name) return std::nullopt;
        known = atom_names
                    .emplace(*atom, std::string(xcb_get_atom_name_name(name.get()),
                                                static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get()))))
                    .first;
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
