#pragma once

#include "gtk/gobject_ptr.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tamsel {

// What the desktop says about looks: its colour-scheme preference (the XDG desktop portal's
// org.freedesktop.appearance color-scheme, else GTK's dark-theme settings) and its text scale.
// Main thread only; the callbacks run there when a value changes.
class DesktopLook {
public:
    DesktopLook(std::function<void()> on_scheme_changed, std::function<void()> on_text_scale_changed);
    ~DesktopLook();
    DesktopLook(DesktopLook const&) = delete;
    DesktopLook& operator=(DesktopLook const&) = delete;

    // "dark" or "light".
    [[nodiscard]] std::string scheme() const;
    // The desktop's text scaling: 1.0 at 96 dots per inch.
    [[nodiscard]] double text_scale() const;

private:
    static void on_portal_read(GObject*, GAsyncResult*, gpointer self);
    static void on_portal_read_legacy(GObject*, GAsyncResult*, gpointer self);
    static void on_setting_changed(GDBusConnection*, char const* sender, char const* path, char const* interface,
        char const* signal, GVariant* parameters, gpointer self);
    static void on_gtk_setting(GObject*, GParamSpec*, gpointer self);
    static void on_resolution(GObject*, GParamSpec*, gpointer self);

    void read_portal(char const* method, GAsyncReadyCallback);
    void take_portal_value(GVariant* value);
    void scheme_may_have_changed();

    std::function<void()> m_on_scheme_changed;
    std::function<void()> m_on_text_scale_changed;
    GObjectPtr<GDBusConnection> m_bus;
    GObjectPtr<GCancellable> m_cancellable;
    unsigned m_subscription { 0 };
    // The portal's value: 0 no preference, 1 prefers dark, 2 prefers light; unset until it answers.
    std::optional<std::uint32_t> m_portal;
    std::string m_last_scheme;
    double m_last_text_scale { 1.0 };
};

}
