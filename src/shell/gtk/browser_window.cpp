/*
 * Runs a top-level GTK window around one web view and reports what happens in it to WindowEvents.
 * The constructor builds the widgets and connects their signals to static handlers with this
 * object as their data; loading and showing are separate calls. Page calls enter through
 * on_script_message and leave through on_request together with their reply, while events for the
 * page go out through deliver. Closing from the title bar, the page or close_confirmed runs
 * through on_delete, and on_destroyed is where the owner drops the object.
 */
#include "gtk/browser_window.hpp"
#include "gtk/app_scheme.hpp"
#include "app/shell.hpp"

#include <spdlog/spdlog.h>

namespace tamsel {

namespace {

constexpr int k_default_width = 1280;
constexpr int k_default_height = 800;
constexpr int k_min_width = 900;
constexpr int k_min_height = 600;

WebKitSettings* settings_for(WindowSettings const& settings)
{
    // The caller owns the result. The inspector follows developer_tools alone, while console
    // output also goes to stdout under automation. The property list has to end with a null
    // pointer.
    return webkit_settings_new_with_settings(
        "enable-developer-extras", gboolean(settings.developer_tools),
        "enable-write-console-messages-to-stdout", gboolean(settings.developer_tools || settings.automation),
        "javascript-can-open-windows-automatically", FALSE,
        "allow-file-access-from-file-urls", FALSE,
        "allow-universal-access-from-file-urls", FALSE,
        nullptr);
}

// The scheme alone: a refused address may carry a user name or a password.
std::string scheme_of(char const* uri)
{
    // A null address gives an empty scheme, so the log lines can pass on whatever WebKit reports.
    std::string_view text = uri ? uri : "";
    return std::string(text.substr(0, text.find(':')));
}

}

BrowserWindow::BrowserWindow(WindowEvents& events, WebKitWebContext* context, std::string label, WindowSettings settings)
    : m_events(events)
    , m_label(std::move(label))
    , m_content(GObjectPtr<WebKitUserContentManager>::adopt(make_bridge_content_manager()))
    , m_window(GObjectPtr<GtkWindow>::ref(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL))))
{
    WebKitSettings* web_settings = settings_for(settings);
    // A new widget starts with a floating reference. ref_sink turns it into an owned one, which
    // adopt then keeps. The context, the content manager and the automation flag can be set only
    // while the view is being constructed, so they have to be passed here.
    m_view = GObjectPtr<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW,
        "web-context", context,
        "user-content-manager", m_content.get(),
        "settings", web_settings,
        "is-controlled-by-automation", gboolean(settings.automation),
        nullptr))));
    // The view keeps its own reference to the settings.
    g_object_unref(web_settings);

    GtkWindow* window = m_window.get();
    gtk_window_set_title(window, "Tamsel");
    gtk_window_set_role(window, m_label.c_str());
    gtk_window_set_default_size(window, k_default_width, k_default_height);
    GdkGeometry minimum {};
    minimum.min_width = k_min_width;
    minimum.min_height = k_min_height;
    // The user cannot shrink the window below 900 by 600.
    gtk_window_set_geometry_hints(window, nullptr, &minimum, GDK_HINT_MIN_SIZE);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(m_view.get()));

    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(m_view.get(), "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(m_view.get(), "close", G_CALLBACK(on_close), this);
    g_signal_connect(m_view.get(), "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(m_view.get(), "load-failed", G_CALLBACK(on_load_failed), this);
    g_signal_connect(m_view.get(), "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    // The part after "::" selects the channel, so it must be the name make_bridge_content_manager
    // registered. Here it gives "script-message-with-reply-received::tamsel".
    std::string message_signal = std::string("script-message-with-reply-received::") + k_bridge_channel;
    g_signal_connect(m_content.get(), message_signal.c_str(), G_CALLBACK(on_script_message), this);

    // Only this window's page hears of a drop onto it.
    m_drop = std::make_unique<FileDrop>(m_view.get(), [this](std::vector<std::string> paths, int x, int y) {
        // The page scales the point by its own zoom, which follows the desktop's text scale.
        Json payload = Json::object();
        payload["paths"] = std::move(paths);
        payload["x"] = x;
        payload["y"] = y;
        // The view's size goes along so that the point can be read as a share of it: x 640 with
        // viewWidth 1280 is halfway across.
        payload["viewWidth"] = gtk_widget_get_allocated_width(GTK_WIDGET(m_view.get()));
        payload["viewHeight"] = gtk_widget_get_allocated_height(GTK_WIDGET(m_view.get()));
        deliver(std::string(k_files_dropped_event), json_text(payload));
    });
}

BrowserWindow::~BrowserWindow()
{
    // The dialog and the drop target go first, while the window and the view they were given still
    // exist. Their callbacks capture this object.
    m_dialog.reset();
    m_drop.reset();
    // The handlers must be off before gtk_widget_destroy below. Otherwise "destroy" would call
    // on_destroy, and through it the owner, in the middle of this destructor.
    g_signal_handlers_disconnect_by_data(m_content.get(), this);
    g_signal_handlers_disconnect_by_data(m_view.get(), this);
    g_signal_handlers_disconnect_by_data(m_window.get(), this);
    // When GTK began the destruction itself, on_destroy has set the flag and the widget must not
    // be destroyed a second time.
    if (!m_destroyed)
        gtk_widget_destroy(GTK_WIDGET(m_window.get()));
}

bool BrowserWindow::shows_app_page() const
{
    // The address is null until something has been loaded, which counts as not showing the app.
    char const* uri = webkit_web_view_get_uri(m_view.get());
    return uri && is_app_uri(uri);
}

void BrowserWindow::load_interface()
{
    webkit_web_view_load_uri(m_view.get(), k_app_entry_uri);
}

void BrowserWindow::show()
{
    gtk_widget_show_all(GTK_WIDGET(m_window.get()));
}

void BrowserWindow::present()
{
    gtk_window_present(m_window.get());
}

bool BrowserWindow::has_focus() const
{
    return gtk_window_is_active(m_window.get());
}

void BrowserWindow::deliver(std::string const& event, std::string const& payload_json)
{
    // An event that comes while no app page is shown is dropped, not kept for later.
    if (shows_app_page())
        deliver_event(m_view.get(), event, payload_json);
}

void BrowserWindow::open_file_dialog(FileDialogOptions const& options, PendingReply::Handle reply)
{
    // One dialog at a time for each window. A second call is answered with an error at once and
    // the open dialog stays as it is.
    if (m_dialog) {
        reply->answer_error(BridgeError { "a file dialog is already open" });
        return;
    }
    // The callback destroys the very FileDialog that runs it, so the dialog must not touch its own
    // members after calling it.
    m_dialog = std::make_unique<FileDialog>(m_window.get(), options, std::move(reply), [this] { m_dialog.reset(); });
}

// Also reached when the page calls window.close() and from close_confirmed, since both go through
// gtk_window_close.
gboolean BrowserWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data)
{
    auto* self = static_cast<BrowserWindow*>(data);
    // TRUE keeps the window open.
    return self->m_events.on_close_request(*self) ? FALSE : TRUE;
}

void BrowserWindow::close_confirmed()
{
    // Set before the close, because on_close_request is asked once more and the owner can then see
    // through close_was_confirmed that the page has already agreed. Nothing in this class clears
    // the flag again.
    m_close_confirmed = true;
    gtk_window_close(m_window.get());
}

void BrowserWindow::on_destroy(GtkWidget*, gpointer data)
{
    auto* self = static_cast<BrowserWindow*>(data);
    // Must be set before the owner is told: the owner drops this object inside on_destroyed, and
    // the destructor reads the flag. After that call self may be gone, so it has to stay the last
    // statement.
    self->m_destroyed = true;
    // Drops this window.
    self->m_events.on_destroyed(*self);
}

gboolean BrowserWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
    gpointer data)
{
    auto* self = static_cast<BrowserWindow*>(data);
    switch (type) {
    // A navigation goes ahead only when its address starts with the app prefix. One without an
    // address is refused too.
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        char const* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri && is_app_uri(uri)) {
            webkit_policy_decision_use(decision);
        } else {
            spdlog::warn("window {}: refused to navigate to a {} address", self->m_label, scheme_of(uri));
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    // Refused whatever the address, our own origin included.
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
        spdlog::warn("window {}: refused to open a window for a link", self->m_label);
        webkit_policy_decision_ignore(decision);
        return TRUE;
    // FALSE leaves the other decisions, such as those about responses, to WebKit's default
    // handling.
    default:
        return FALSE;
    }
}

void BrowserWindow::on_close(WebKitWebView*, gpointer data)
{
    // The page asked to close (window.close()): the same request as the title bar's button.
    gtk_window_close(static_cast<BrowserWindow*>(data)->m_window.get());
}

void BrowserWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data)
{
    auto* self = static_cast<BrowserWindow*>(data);
    // WebKit reports a load as finished after a failure too, so the address is checked as well.
    if (event == WEBKIT_LOAD_FINISHED && self->shows_app_page()) {
        // Arms one reload for on_web_process_terminated. A crash after this point clears the flag
        // and reloads. If that reload finishes, the flag is set again and a later crash gets its
        // own reload; if the page dies before finishing, the flag is still false and no reload
        // follows.
        self->m_loaded_since_crash = true;
        spdlog::info("window {} loaded the interface", self->m_label);
    }
}

gboolean BrowserWindow::on_load_failed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer data)
{
    // A refused navigation ends its load as cancelled; that was logged when it was refused.
    if (!g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)
        && !g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        spdlog::error("window {}: could not load {}: {}", static_cast<BrowserWindow*>(data)->m_label, scheme_of(uri),
            error->message);
    // FALSE lets WebKit go on with its own handling of the failure.
    return FALSE;
}

void BrowserWindow::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data)
{
    auto* self = static_cast<BrowserWindow*>(data);
    // The host ended the process itself, so this is no crash and the page is not reloaded.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
        return;
    spdlog::error("window {}: the web process {}", self->m_label,
        reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "crashed");
    // Reload once; a page that dies again before it has loaded stays blank rather than looping.
    if (std::exchange(self->m_loaded_since_crash, false))
        self->load_interface();
}

gboolean BrowserWindow::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
    gpointer data)
{
    auto* self = static_cast<BrowserWindow*>(data);
    // Taken before the checks, so that each way out of this function has a handle to answer
    // through.
    auto pending = PendingReply::hold(reply, jsc_value_get_context(value));
    if (!self->shows_app_page()) {
        spdlog::warn("window {}: refused a bridge call from a foreign page", self->m_label);
        pending->answer_error(BridgeError { "only Tamsel's own pages may call the host" });
        return TRUE;
    }
    // Starts out as a failure, so a message that is not a string falls through to the invalid
    // request answer without a branch of its own.
    std::expected<BridgeRequest, RequestFailure> request
        = std::unexpected(RequestFailure { std::nullopt, BridgeError { std::string(k_invalid_request) } });
    if (jsc_value_is_string(value)) {
        // The returned text is newly allocated, and GCharPtr frees it at the end of the block.
        GCharPtr text(jsc_value_to_string(value));
        request = parse_request(text.get());
    }
    if (!request) {
        pending->answer_error(std::move(request.error().error));
        return TRUE;
    }
    // The handle moves to the owner, which may answer long after this returns. The command is
    // passed by reference and stays valid during the call, because request lives until this
    // function ends.
    self->m_events.on_request(*self, request->command, std::move(request->args), std::move(pending));
    // TRUE tells WebKit that the message is taken care of, even when the answer is still to come.
    return TRUE;
}

}
