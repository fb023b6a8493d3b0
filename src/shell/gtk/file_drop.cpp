#include "gtk/file_drop.hpp"
#include "platform/utf8.hpp"

#include <spdlog/spdlog.h>

namespace tamsel {

namespace {

GdkAtom uri_list_atom()
{
    return gdk_atom_intern_static_string("text/uri-list");
}

// From another program, offering file URIs.
bool is_file_manager_drag(GdkDragContext* context)
{
    if (gtk_drag_get_source_widget(context))
        return false;
    for (GList* target = gdk_drag_context_list_targets(context); target; target = target->next) {
        if (GDK_POINTER_TO_ATOM(target->data) == uri_list_atom())
            return true;
    }
    return false;
}

std::vector<std::string> local_paths(GtkSelectionData* data)
{
    std::vector<std::string> paths;
    char** uris = gtk_selection_data_get_uris(data);
    for (char** uri = uris; uri && *uri; ++uri) {
        // Only files of this machine: a file:// URI naming another host, or an http link, is skipped.
        char* path = g_filename_from_uri(*uri, nullptr, nullptr);
        if (path) {
            // File names are bytes on Linux; the page gets text, mended as in local listings.
            paths.push_back(to_valid_utf8(path));
            g_free(path);
        }
    }
    g_strfreev(uris);
    return paths;
}

}

FileDrop::FileDrop(WebKitWebView* view, Handler handler)
    : m_view(view)
    , m_handler(std::move(handler))
{
    // Connected handlers run before the web view's own (the signals run last), and a handled
    // motion or drop stops the emission there.
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), this);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), this);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), this);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data_received), this);
}

FileDrop::~FileDrop()
{
    g_signal_handlers_disconnect_by_data(m_view, this);
}

gboolean FileDrop::on_motion(GtkWidget*, GdkDragContext* context, int, int, guint time, gpointer)
{
    if (!is_file_manager_drag(context))
        return FALSE;
    // Copy: the file manager must never delete what it dragged here.
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

void FileDrop::on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer)
{
    // The web view never saw this drag enter; it must not see it leave either.
    if (is_file_manager_drag(context))
        g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean FileDrop::on_drop(GtkWidget* widget, GdkDragContext* context, int x, int y, guint time, gpointer data)
{
    if (!is_file_manager_drag(context))
        return FALSE;
    auto* self = static_cast<FileDrop*>(data);
    self->m_dropping = context;
    self->m_x = x;
    self->m_y = y;
    gtk_drag_get_data(widget, context, uri_list_atom(), time);
    return TRUE;
}

void FileDrop::on_data_received(GtkWidget* widget, GdkDragContext* context, int, int, GtkSelectionData* selection,
    guint, guint time, gpointer data)
{
    auto* self = static_cast<FileDrop*>(data);
    if (context != self->m_dropping)
        return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    self->m_dropping = nullptr;
    auto paths = local_paths(selection);
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    if (paths.empty()) {
        spdlog::info("a drop from another program carried no local files");
        return;
    }
    self->m_handler(std::move(paths), self->m_x, self->m_y);
}

}
