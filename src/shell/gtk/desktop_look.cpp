/*
 * Works out whether the desktop wants a dark or a light look and calls back when that answer
 * changes. The constructor hooks two GTK properties, subscribes to the portal's signal, then asks
 * for the current value asynchronously, trying ReadOne and then Read. Portal values from replies
 * and signals pass through take_portal_value into m_portal, while GTK notifications store nothing.
 * Both paths end in scheme_may_have_changed, which recomputes scheme() and compares it with
 * m_last_scheme, so a new source with the same result stays silent.
 */
#include "gtk/desktop_look.hpp"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <string_view>

namespace tamsel {

namespace {

constexpr char const* k_portal_name = "org.freedesktop.portal.Desktop";
constexpr char const* k_portal_path = "/org/freedesktop/portal/desktop";
constexpr char const* k_settings_interface = "org.freedesktop.portal.Settings";
constexpr char const* k_appearance = "org.freedesktop.appearance";
constexpr char const* k_color_scheme = "color-scheme";
constexpr int k_portal_timeout_ms = 5000;

// The first version of Read wraps its value in one variant more than documented; unwrap all.
GVariant* unboxed(GVariant* value)
{
    // Each round trades the held reference for one on the inner value, so the caller gets exactly
    // one reference to release. A uint32 inside two variants takes two rounds, a bare one none.
    GVariant* current = g_variant_ref(value);
    while (g_variant_is_of_type(current, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(current);
        g_variant_unref(current);
        current = inner;
    }
    return current;
}

// The one value of a (v) reply; null, with the error set, when the call failed.
GVariant* reply_value(GObject* source, GAsyncResult* result, GError** error)
{
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error);
    if (!reply)
        return nullptr;
    GVariant* value = nullptr;
    // The format fits because read_portal accepts no reply type but (v). It hands out a new
    // reference, so value outlives the reply released below and the caller must unref it.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

bool gtk_prefers_dark()
{
    // GTK_THEME=Name:dark overrides the settings below for GTK itself.
    if (char const* theme = std::getenv("GTK_THEME"); theme && std::string_view(theme).ends_with(":dark"))
        return true;
    GtkSettings* settings = gtk_settings_get_default();
    if (!settings)
        return false;
    gboolean prefer_dark = FALSE;
    char* theme_name = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme_name, nullptr);
    // Frees the string on return; name is only a view of it, so this must live until the last
    // comparison.
    GCharPtr owned(theme_name);
    std::string_view name = theme_name ? theme_name : "";
    return prefer_dark || name.ends_with("-dark") || name.ends_with("-Dark");
}

}

DesktopLook::DesktopLook(std::function<void()> on_scheme_changed)
    : m_on_scheme_changed(std::move(on_scheme_changed))
    , m_cancellable(GObjectPtr<GCancellable>::adopt(g_cancellable_new()))
{
    if (GtkSettings* settings = gtk_settings_get_default()) {
        g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_gtk_setting), this);
        g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_gtk_setting), this);
    }

    GError* error = nullptr;
    m_bus = GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (!m_bus) {
        spdlog::info("no session bus ({}): the colour scheme follows GTK's settings", error->message);
        g_error_free(error);
    } else {
        // Only the portal itself may change the scheme: the subscription names it as the sender.
        m_subscription = g_dbus_connection_signal_subscribe(m_bus.get(), k_portal_name, k_settings_interface,
            "SettingChanged", k_portal_path, k_appearance, G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, this, nullptr);
        // Asked after subscribing, so that a change made while the read is under way is not
        // missed.
        read_portal("ReadOne", on_portal_read);
    }
    // The baseline for later comparisons. No portal reply has been handled yet, so this is GTK's
    // answer: if it is light and the portal then replies 1, the callback runs.
    m_last_scheme = scheme();
}

DesktopLook::~DesktopLook()
{
    // The callback of a cancelled read still runs later, when its data points at a destroyed
    // object; it gets the cancelled error and returns without using data.
    g_cancellable_cancel(m_cancellable.get());
    if (m_bus && m_subscription)
        g_dbus_connection_signal_unsubscribe(m_bus.get(), m_subscription);
    // The settings object belongs to GTK and lives on, so its handlers must not keep this pointer.
    if (GtkSettings* settings = gtk_settings_get_default())
        g_signal_handlers_disconnect_by_data(settings, this);
}

std::string DesktopLook::scheme() const
{
    // An empty m_portal equals neither number, so no answer yet, 0 and values above 2 all fall
    // through to GTK.
    if (m_portal == 1u)
        return "dark";
    if (m_portal == 2u)
        return "light";
    return gtk_prefers_dark() ? "dark" : "light";
}

void DesktopLook::read_portal(char const* method, GAsyncReadyCallback callback)
{
    g_dbus_connection_call(m_bus.get(), k_portal_name, k_portal_path, k_settings_interface, method,
        g_variant_new("(ss)", k_appearance, k_color_scheme), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
        k_portal_timeout_ms, m_cancellable.get(), callback, this);
}

void DesktopLook::on_portal_read(GObject* source, GAsyncResult* result, gpointer data)
{
    GError* error = nullptr;
    GVariant* value = reply_value(source, result, &error);
    if (!value) {
        bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        // A portal older than ReadOne knows only Read.
        bool older = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
        g_error_free(error);
        if (!cancelled && older)
            static_cast<DesktopLook*>(data)->read_portal("Read", on_portal_read_legacy);
        return;
    }
    static_cast<DesktopLook*>(data)->take_portal_value(value);
    g_variant_unref(value);
}

void DesktopLook::on_portal_read_legacy(GObject* source, GAsyncResult* result, gpointer data)
{
    // No portal, or one without the setting: GTK's settings decide.
    GError* error = nullptr;
    GVariant* value = reply_value(source, result, &error);
    if (!value) {
        g_error_free(error);
        return;
    }
    static_cast<DesktopLook*>(data)->take_portal_value(value);
    g_variant_unref(value);
}

void DesktopLook::on_setting_changed(GDBusConnection*, char const*, char const*, char const*, char const*,
    GVariant* parameters, gpointer data)
{
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)")))
        return;
    char const* name_space = nullptr;
    char const* key = nullptr;
    GVariant* value = nullptr;
    // The two strings are borrowed from parameters and must not be freed; value is a reference of
    // our own.
    g_variant_get(parameters, "(&s&sv)", &name_space, &key, &value);
    // The subscription filters on the namespace only, so changes of other appearance keys arrive
    // here too.
    if (std::string_view(name_space) == k_appearance && std::string_view(key) == k_color_scheme)
        static_cast<DesktopLook*>(data)->take_portal_value(value);
    g_variant_unref(value);
}

void DesktopLook::take_portal_value(GVariant* value)
{
    GVariant* plain = unboxed(value);
    // A value of another type leaves the last known one in place.
    if (g_variant_is_of_type(plain, G_VARIANT_TYPE_UINT32))
        m_portal = g_variant_get_uint32(plain);
    g_variant_unref(plain);
    scheme_may_have_changed();
}

void DesktopLook::on_gtk_setting(GObject*, GParamSpec*, gpointer data)
{
    static_cast<DesktopLook*>(data)->scheme_may_have_changed();
}

void DesktopLook::scheme_may_have_changed()
{
    std::string now = scheme();
    if (now == m_last_scheme)
        return;
    // Stored before the call, so a callback that leads back here finds nothing new and is not run
    // again.
    m_last_scheme = std::move(now);
    m_on_scheme_changed();
}

}
