#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

namespace tamsel {

// Files and folders dropped onto a web view from another program (a file manager). WebKit gives
// a page only the names of dropped files, never their paths, so such drops are taken here, before
// WebKit sees them; the handler learns the local paths and where they landed, in the web view's
// pixels. Drags that start in one of our own web views stay WebKit's. Main thread only.
class FileDrop {
public:
    using Handler = std::function<void(std::vector<std::string> paths, int x, int y)>;

    FileDrop(WebKitWebView*, Handler);
    ~FileDrop();
    FileDrop(FileDrop const&) = delete;
    FileDrop& operator=(FileDrop const&) = delete;

private:
    static gboolean on_motion(GtkWidget*, GdkDragContext*, int x, int y, guint time, gpointer self);
    static void on_leave(GtkWidget*, GdkDragContext*, guint time, gpointer self);
    static gboolean on_drop(GtkWidget*, GdkDragContext*, int x, int y, guint time, gpointer self);
    static void on_data_received(GtkWidget*, GdkDragContext*, int x, int y, GtkSelectionData*, guint info,
        guint time, gpointer self);

    WebKitWebView* m_view;
    Handler m_handler;
    GdkDragContext* m_dropping { nullptr }; // the drop whose data was asked for; not owned
    int m_x { 0 };
    int m_y { 0 };
};

}
