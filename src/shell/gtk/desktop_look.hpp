#pragma once

#include "gtk/gobject_ptr.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tamsel {

// The desktop's colour-scheme preference: the XDG desktop portal's org.freedesktop.appearance
// color-scheme, else GTK's dark-theme settings. (Its text scale needs nothing of ours: WebKitGTK
// zooms its pages by GTK's font resolution itself.) Main thread only; the callback runs there
// when the scheme changes.
class DesktopLook {
public:
    explicit DesktopLook(std::function<void()> on_scheme_changed);
    ~DesktopLook();
    DesktopLook(DesktopLook const&) = delete;
    DesktopLook& operator=(DesktopLook const&) = delete;

    // "dark" or "light".
    [[nodiscard]] std::string scheme() const;

private:
    static void on_portal_read(GObject*, GAsyncResult*, gpointer self);
    static void on_portal_read_legacy(GObject*, GAsyncResult*, gpointer self);
    static void on_setting_changed(GDBusConnection*, char const* sender, char const* path, char const* interface,
        char const* signal, GVariant* parameters, gpointer self);
    static void on_gtk_setting(GObject*, GParamSpec*, gpointer self);

    void read_portal(char const* method, GAsyncReadyCallback);
    void take_portal_value(GVariant* value);
    void scheme_may_have_changed();

    std::function<void()> m_on_scheme_changed;
    GObjectPtr<GDBusConnection> m_bus;
    GObjectPtr<GCancellable> m_cancellable;
    unsigned m_subscription { 0 };
    // The portal's value: 0 no preference, 1 prefers dark, 2 prefers light; unset until it answers.
    std::optional<std::uint32_t> m_portal;
    std::string m_last_scheme;
};

}
