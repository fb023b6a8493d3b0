#include "gtk/window_geometry.hpp"

#ifdef GDK_WINDOWING_WAYLAND
#    include <gdk/gdkwayland.h>
#endif

#include <algorithm>

namespace tamsel {

namespace {

int scale_of(GtkWindow* window)
{
    return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window)));
}

// The outer size a restored window should have, in logical pixels.
struct OuterSize {
    int width;
    int height;
};

// gtk_window_resize sizes the content, while the saved size includes the frame: once the window
// is shown and its frame is known, take the frame off, so that a window does not grow by its
// title bar at every start.
gboolean fit_frame(GtkWidget* widget, GdkEvent*, gpointer data)
{
    auto const target = *static_cast<OuterSize*>(data);
    g_signal_handlers_disconnect_by_func(widget, reinterpret_cast<gpointer>(fit_frame), data);
    GdkWindow* surface = gtk_widget_get_window(widget);
    auto* window = GTK_WINDOW(widget);
    if (!surface || gtk_window_is_maximized(window))
        return FALSE;
    GdkRectangle frame {};
    gdk_window_get_frame_extents(surface, &frame);
    // What the frame adds to the size gtk_window_resize takes: a window manager's decorations, or
    // with client-side decorations the title bar and the shadow.
    int content_width = 0;
    int content_height = 0;
    gtk_window_get_size(window, &content_width, &content_height);
    int frame_width = frame.width - content_width;
    int frame_height = frame.height - content_height;
    if (frame_width > 0 || frame_height > 0)
        gtk_window_resize(window, std::max(1, target.width - frame_width), std::max(1, target.height - frame_height));
    return FALSE;
}

void free_outer_size(gpointer data, GClosure*)
{
    delete static_cast<OuterSize*>(data);
}

}

bool window_positions_known()
{
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default()))
        return false;
#endif
    return true;
}

WindowState read_geometry(GtkWindow* window, std::string const& label)
{
    WindowState state;
    state.label = label;
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(window));
    if (!surface || !gtk_widget_get_realized(GTK_WIDGET(window)))
        return state;
    int scale = scale_of(window);
    GdkRectangle frame {};
    gdk_window_get_frame_extents(surface, &frame);
    if (frame.width > 0 && frame.height > 0) {
        state.width = static_cast<std::uint32_t>(frame.width) * scale;
        state.height = static_cast<std::uint32_t>(frame.height) * scale;
    }
    if (window_positions_known()) {
        // The counterpart of gtk_window_move: the frame's top-left corner.
        int x = 0;
        int y = 0;
        gtk_window_get_position(window, &x, &y);
        state.x = x * scale;
        state.y = y * scale;
    }
    state.maximized = gtk_window_is_maximized(window);
    return state;
}

void apply_geometry(GtkWindow* window, WindowState const& state)
{
    int scale = scale_of(window);
    if (state.x && state.y && window_positions_known())
        gtk_window_move(window, *state.x / scale, *state.y / scale);
    auto logical = [scale](std::uint32_t physical) {
        return static_cast<int>(std::clamp<std::uint32_t>(physical / scale, 1, 1u << 15));
    };
    gtk_window_resize(window, logical(state.width), logical(state.height));
    if (state.maximized) {
        gtk_window_maximize(window);
        return;
    }
    g_signal_connect_data(window, "map-event", G_CALLBACK(fit_frame),
        new OuterSize { logical(state.width), logical(state.height) }, free_outer_size, GConnectFlags {});
}

}
