#include "shell/single_instance.hpp"

#include <cstdio>

#include <gdk/gdkx.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include "shell/gtk_ptr.hpp"

// GtkApplication's own start-up (session manager, inhibit portal, menus, resources) costs some
// 30 ms of synchronous bus calls before the window can start, for nothing this program uses: a
// plain GApplication holds the name, and this subclass carries the launcher's startup
// notification as GtkApplication does, the later start sending it and the first one taking it.
struct TezmarHandover {
    GApplication parent;
    const char* launch_id; // the later start's, owned by SingleInstance
};
struct TezmarHandoverClass {
    GApplicationClass parent_class;
};

G_DEFINE_TYPE(TezmarHandover, tezmar_handover, G_TYPE_APPLICATION)

namespace {

const char* launch_id_in(GVariant* platform_data)
{
    const char* id = nullptr;
    if (platform_data != nullptr) g_variant_lookup(platform_data, "desktop-startup-id", "&s", &id);
    return id != nullptr && *id != '\0' ? id : nullptr;
}

void send_launch_id(GApplication* application, GVariantBuilder* builder)
{
    G_APPLICATION_CLASS(tezmar_handover_parent_class)->add_platform_data(application, builder);
    const char* id = reinterpret_cast<TezmarHandover*>(application)->launch_id;
    if (id != nullptr && *id != '\0') g_variant_builder_add(builder, "{sv}", "desktop-startup-id", g_variant_new_string(id));
}

// The window presented next carries the launch's id, so the window manager lets it take the focus.
void take_launch_id(GApplication* application, GVariant* platform_data)
{
    G_APPLICATION_CLASS(tezmar_handover_parent_class)->before_emit(application, platform_data);
    GdkDisplay* display = gdk_display_get_default();
    const char* id = launch_id_in(platform_data);
    if (display == nullptr || id == nullptr) return;
    if (GDK_IS_X11_DISPLAY(display)) gdk_x11_display_set_startup_notification_id(display, id);
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display)) gdk_wayland_display_set_startup_notification_id(display, id);
#endif
}

// The launcher's busy cursor ends once the window has been presented.
void end_launch(GApplication* application, GVariant* platform_data)
{
    GdkDisplay* display = gdk_display_get_default();
    if (const char* id = launch_id_in(platform_data); display != nullptr && id != nullptr)
        gdk_display_notify_startup_complete(display, id);
    G_APPLICATION_CLASS(tezmar_handover_parent_class)->after_emit(application, platform_data);
}

} // namespace

static void tezmar_handover_init(TezmarHandover* self)
{
    self->launch_id = nullptr;
}

static void tezmar_handover_class_init(TezmarHandoverClass* klass)
{
    GApplicationClass* application = G_APPLICATION_CLASS(klass);
    application->add_platform_data = send_launch_id;
    application->before_emit = take_launch_id;
    application->after_emit = end_launch;
}

namespace quindal::shell {

SingleInstance::Start SingleInstance::claim(const std::string& app_id, std::string launch_id)
{
    if (!g_application_id_is_valid(app_id.c_str())) return Start::First;
    m_launch_id = std::move(launch_id);
    auto application = adopt(G_APPLICATION(g_object_new(tezmar_handover_get_type(), "application-id", app_id.c_str(),
                                                        "flags", G_APPLICATION_DEFAULT_FLAGS, nullptr)));
    GApplication* gapp = application.get();
    reinterpret_cast<TezmarHandover*>(gapp)->launch_id = m_launch_id.c_str();
    // Without a session bus GLib registers the application as the only copy, which is what we want.
    g_autoptr(GError) error = nullptr;
    if (!g_application_register(gapp, nullptr, &error)) {
        std::fprintf(stderr, "Not registered in the desktop session (%s); starting on its own\n",
                     error ? error->message : "no reason given");
        return Start::First;
    }
    if (g_application_get_is_remote(gapp)) {
        // Carries the launcher's startup notification, so the running copy may take the focus.
        g_application_activate(gapp);
        // The request is only queued on the connection: it must leave before this process ends.
        if (GDBusConnection* bus = g_application_get_dbus_connection(gapp))
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        return Start::HandedOver;
    }
    g_signal_connect(gapp, "activate", G_CALLBACK(&SingleInstance::on_activate), this);
    m_application = application.release();
    return Start::First;
}

void SingleInstance::on_activate(GApplication*, gpointer data)
{
    auto* self = static_cast<SingleInstance*>(data);
    if (self->m_present) self->m_present();
}

} // namespace quindal::shell
