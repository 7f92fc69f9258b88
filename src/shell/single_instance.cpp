#include "shell/single_instance.hpp"

#include <cstdio>

#include "shell/gtk_ptr.hpp"

namespace quindal::shell {

SingleInstance::Start SingleInstance::claim(const std::string& app_id)
{
    if (!g_application_id_is_valid(app_id.c_str())) return Start::First;
    auto application = adopt(gtk_application_new(app_id.c_str(), G_APPLICATION_DEFAULT_FLAGS));
    GApplication* gapp = G_APPLICATION(application.get());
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
