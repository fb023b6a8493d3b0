#pragma once

#include "model/json.hpp"
#include "gtk/bridge.hpp"
#include "gtk/file_dialog.hpp"
#include "gtk/file_drop.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

namespace tamsel {

class BrowserWindow;

// What a window reports to the shell that owns it; all on the main thread.
class WindowEvents {
public:
    // A call from the window's page; answered exactly once through the reply.
    virtual void on_request(BrowserWindow&, std::string const& command, Json args, PendingReply::Handle) = 0;
    // The user or the system asked the window to close; it closes right after unless this
    // answers false (the page was asked first).
    [[nodiscard]] virtual bool on_close_request(BrowserWindow&) = 0;
    // The window is being destroyed; the shell drops it here.
    virtual void on_destroyed(BrowserWindow&) = 0;

protected:
    ~WindowEvents() = default;
};

struct WindowSettings {
    bool automation { false };   // the web view may be driven by WebDriver
    bool developer_tools { false };
};

// One top-level window around one web view showing the interface. Only our own origin is ever
// shown in it: every other navigation and every new window from the page is refused.
class BrowserWindow {
public:
    BrowserWindow(WindowEvents&, WebKitWebContext*, std::string label, WindowSettings);
    ~BrowserWindow();
    BrowserWindow(BrowserWindow const&) = delete;
    BrowserWindow& operator=(BrowserWindow const&) = delete;

    [[nodiscard]] std::string const& label() const { return m_label; }
    [[nodiscard]] GtkWindow* gtk_window() const { return m_window.get(); }
    [[nodiscard]] WebKitWebView* web_view() const { return m_view.get(); }
    [[nodiscard]] bool shows_app_page() const;

    void load_interface();
    void show();
    // Raises the window and gives it the focus.
    void present();
    [[nodiscard]] bool has_focus() const;
    void deliver(std::string const& event, std::string const& payload_json);
    void open_file_dialog(FileDialogOptions const&, PendingReply::Handle);
    // Closes the window as the user asked, without asking the page again.
    void close_confirmed();
    [[nodiscard]] bool close_was_confirmed() const { return m_close_confirmed; }

private:
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
    static void on_close(WebKitWebView*, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError*, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
    static gboolean on_script_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);

    WindowEvents& m_events;
    std::string m_label;
    GObjectPtr<WebKitUserContentManager> m_content;
    GObjectPtr<GtkWindow> m_window;
    GObjectPtr<WebKitWebView> m_view;
    std::unique_ptr<FileDialog> m_dialog;
    std::unique_ptr<FileDrop> m_drop;
    bool m_destroyed { false };
    bool m_close_confirmed { false };
    bool m_loaded_since_crash { false };
};

}
