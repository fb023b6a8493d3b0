#include "gtk/gtk_shell.hpp"
#include "app/open_url.hpp"
#include "app/shell.hpp"
#include "commands/window_commands.hpp"
#include "gtk/app_scheme.hpp"
#include "gtk/browser_window.hpp"
#include "gtk/desktop_look.hpp"
#include "app/checks.hpp"
#include "gtk/main_thread.hpp"
#include "gtk/window_geometry.hpp"
#include "platform/random.hpp"
#include "transfers/transfer_queue.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace tamsel {

namespace {

constexpr char const* k_app_id = "org.tamsel.Tamsel";
constexpr char const* k_main_label = "main";
constexpr char const* k_closing_message = "Tamsel is closing";
constexpr char const* k_notification_id = "transfers";

// TAMSEL_AUTOMATION=1 lets WebKitWebDriver drive the windows (the GTK smoke test does); off
// unless the variable asks for it.
constexpr char const* k_automation_variable = "TAMSEL_AUTOMATION";

bool automation_requested()
{
    char const* value = std::getenv(k_automation_variable);
    return value && std::string_view(value) == "1";
}

std::string display_failure()
{
    char const* name = gdk_get_display_arg_name();
    if (!name)
        name = std::getenv("DISPLAY");
    if (!name || !*name)
        name = std::getenv("WAYLAND_DISPLAY");
    if (!name || !*name)
        return "cannot open display: neither DISPLAY nor WAYLAND_DISPLAY is set";
    return fmt::format("cannot open display: {}", name);
}

// One new_window call waiting for the main thread; settled once, by the main thread or by the
// shell's end, whichever comes first.
class OpenRequest {
public:
    void settle(std::expected<void, std::string> result)
    {
        std::lock_guard lock(m_mutex);
        if (m_settled)
            return;
        m_settled = true;
        m_promise.set_value(std::move(result));
    }

    [[nodiscard]] std::expected<void, std::string> wait() { return m_future.get(); }

private:
    std::mutex m_mutex;
    bool m_settled { false };
    std::promise<std::expected<void, std::string>> m_promise;
    std::future<std::expected<void, std::string>> m_future { m_promise.get_future() };
};

class GtkShell final : public Shell, public WindowEvents, public std::enable_shared_from_this<GtkShell> {
public:
    GtkShell(Host& host, GtkApplication* application, bool automation)
        : m_host(host)
        , m_application(application)
        , m_automation(automation)
        , m_context(GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_ephemeral()))
        , m_look([this] { on_scheme_changed(); })
    {
        register_app_scheme(m_context.get());
        if (m_automation) {
            spdlog::warn("{}=1: the windows may be driven by WebDriver", k_automation_variable);
            webkit_web_context_set_automation_allowed(m_context.get(), TRUE);
            g_signal_connect(m_context.get(), "automation-started", G_CALLBACK(on_automation_started), this);
        }
    }

    ~GtkShell() override
    {
        m_windows.clear();
        g_signal_handlers_disconnect_by_data(m_context.get(), this);
    }

    // Main thread.
    std::expected<std::reference_wrapper<BrowserWindow>, std::string> create_window(std::string const& label)
    {
        TAMSEL_ASSERT(main_thread::is_current());
        if (m_closing)
            return std::unexpected(k_closing_message);
        if (m_windows.contains(label))
            return std::unexpected(fmt::format("a window labelled {} already exists", label));
        WindowSettings settings;
        settings.automation = m_automation;
#ifndef NDEBUG
        settings.developer_tools = true;
#endif
        auto window = std::make_unique<BrowserWindow>(*this, m_context.get(), label, settings);
        auto& created = *window;
        m_windows.emplace(label, std::move(window));
        // The application runs while it has a window.
        gtk_application_add_window(m_application, created.gtk_window());
        created.load_interface();
        return std::ref(created);
    }

    // Main thread. The main window: made and shown on the first call, raised on later ones.
    std::expected<void, std::string> show_main_window()
    {
        TAMSEL_ASSERT(main_thread::is_current());
        if (auto* window = focused_window()) {
            window->present();
            return {};
        }
        auto main_window = create_window(k_main_label);
        if (!main_window)
            return std::unexpected(main_window.error());
        restore_geometry(*main_window);
        main_window->get().show();
        return {};
    }

    void restore_geometry(BrowserWindow& window)
    {
        if (auto stored = stored_geometry(*m_host.app().db, window.label()))
            apply_geometry(window.gtk_window(), *stored);
    }

    // The loop has ended: no window is made any more, and no pool thread is left waiting for one.
    void close()
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
        for (auto const& request : m_waiting)
            request->settle(std::unexpected(k_closing_message));
        m_waiting.clear();
    }

    void emit(std::string_view event, Json payload) override
    {
        main_thread::run([weak = weak_from_this(), event = std::string(event), text = json_text(payload)] {
            if (auto self = weak.lock()) {
                for (auto const& [label, window] : self->m_windows)
                    window->deliver(event, text);
            }
        });
    }

    void announce_open_urls() override
    {
        main_thread::run([weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self)
                return;
            if (auto* window = self->focused_window()) {
                window->deliver(std::string(k_open_url_event), "{}");
                window->present();
            }
        });
    }

    Json color_scheme() override
    {
        TAMSEL_ASSERT(main_thread::is_current());
        return m_look.scheme();
    }

    bool show_notification(std::string const& title, std::string const& body) override
    {
        TAMSEL_ASSERT(main_thread::is_current());
        for (auto const& [label, window] : m_windows) {
            if (window->has_focus())
                return false;
        }
        auto notification = GObjectPtr<GNotification>::adopt(g_notification_new(title.c_str()));
        if (!body.empty())
            g_notification_set_body(notification.get(), body.c_str());
        // One at a time: a newer summary replaces an older one still on screen.
        g_application_send_notification(G_APPLICATION(m_application), k_notification_id, notification.get());
        return true;
    }

    std::expected<void, std::string> open_window(std::string const& label) override
    {
        if (main_thread::is_current())
            return open_now(label);
        auto request = std::make_shared<OpenRequest>();
        {
            std::lock_guard lock(m_mutex);
            if (m_closing)
                return std::unexpected(k_closing_message);
            m_waiting.insert(request);
        }
        main_thread::run([weak = weak_from_this(), label, request] {
            if (auto self = weak.lock()) {
                request->settle(self->open_now(label));
                std::lock_guard lock(self->m_mutex);
                self->m_waiting.erase(request);
            }
        });
        return request->wait();
    }

    void on_request(BrowserWindow& window, std::string const& command, Json args, PendingReply::Handle reply) override
    {
        TAMSEL_ASSERT(main_thread::is_current());
        // A page that calls is alive: a later close asks it again instead of going ahead.
        if (m_quit_asked && m_quit_asked->first == window.label())
            m_quit_asked.reset();
        if (command == k_window_close_command) {
            reply->answer_ok(nullptr);
            window.close_confirmed();
            return;
        }
        if (command == k_dialog_open_command) {
            auto options = parse_file_dialog_options(args);
            if (!options)
                reply->answer_error(BridgeError { options.error() });
            else
                window.open_file_dialog(*options, std::move(reply));
            return;
        }
        m_host.dispatcher().call(command, std::move(args),
            [reply = std::move(reply)](CommandOutcome outcome) { answer_from_any_thread(reply, std::move(outcome)); });
    }

    bool on_close_request(BrowserWindow& window) override
    {
        if (ask_before_quitting(window))
            return false;
        save_geometry(*m_host.app().db, read_geometry(window.gtk_window(), window.label()));
        return true;
    }

    void on_destroyed(BrowserWindow& window) override
    {
        if (m_automation_view == window.web_view())
            m_automation_view = nullptr;
        // Destroys the window object; nothing of it is used after this line.
        std::string const label = window.label();
        m_windows.erase(label);
        if (m_windows.empty())
            g_application_quit(G_APPLICATION(m_application));
    }

private:
    // Closing the last window ends the process and every transfer with it, so the page asks
    // first (quit-requested; its "Quit" comes back as plugin:window|close). A page that has made
    // no call since a question asked more than k_quit_answer_wait ago is taken to be stuck: the
    // next close goes ahead.
    bool ask_before_quitting(BrowserWindow& window)
    {
        static constexpr auto k_quit_answer_wait = std::chrono::seconds(10);
        if (m_windows.size() != 1 || window.close_was_confirmed() || !window.shows_app_page())
            return false;
        std::size_t active = 0;
        for (auto const& task : m_host.app().queue->list()) {
            auto kind = task.state.kind();
            active += kind == TaskState::Kind::Running || kind == TaskState::Kind::Queued || kind == TaskState::Kind::Retrying;
        }
        if (active == 0)
            return false;
        auto now = std::chrono::steady_clock::now();
        if (m_quit_asked && m_quit_asked->first == window.label() && now - m_quit_asked->second > k_quit_answer_wait)
            return false;
        if (!m_quit_asked || m_quit_asked->first != window.label())
            m_quit_asked = std::pair { window.label(), now };
        window.deliver(std::string(k_quit_requested_event), json_text(Json { { "transfers", active } }));
        return true;
    }

    // The window asked whether to quit, and when it was first asked.
    std::optional<std::pair<std::string, std::chrono::steady_clock::time_point>> m_quit_asked;

    // The window the user last had in front: GTK's active window of the application, else main.
    BrowserWindow* focused_window()
    {
        GtkWindow* active = gtk_application_get_active_window(m_application);
        BrowserWindow* fallback = nullptr;
        for (auto const& [label, window] : m_windows) {
            if (window->gtk_window() == active)
                return window.get();
            if (label == k_main_label || !fallback)
                fallback = window.get();
        }
        return fallback;
    }

    void on_scheme_changed()
    {
        Json payload = Json::object();
        payload["scheme"] = m_look.scheme();
        spdlog::info("the desktop's colour scheme is now {}", payload["scheme"].get<std::string>());
        emit(k_color_scheme_event, std::move(payload));
    }

    std::expected<void, std::string> open_now(std::string const& label)
    {
        auto window = create_window(label);
        if (!window)
            return std::unexpected(window.error());
        window->get().show();
        return {};
    }

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data)
    {
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, "Tamsel");
        unsigned major = 0, minor = 0, micro = 0;
        std::sscanf(TAMSEL_VERSION, "%u.%u.%u", &major, &minor, &micro);
        webkit_application_info_set_version(info, major, minor, micro);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
        spdlog::info("a WebDriver session has started");
    }

    // The driver's first browsing context is the main window; further ones are new windows.
    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data)
    {
        auto* self = static_cast<GtkShell*>(data);
        if (!self->m_automation_view) {
            auto main = self->m_windows.find(k_main_label);
            if (main != self->m_windows.end()) {
                self->m_automation_view = main->second->web_view();
                return self->m_automation_view;
            }
        }
        auto window = self->create_window("browser-" + uuid_v4());
        if (!window)
            return nullptr;
        window->get().show();
        return window->get().web_view();
    }

    Host& m_host;
    GtkApplication* m_application;
    bool m_automation;
    GObjectPtr<WebKitWebContext> m_context;
    DesktopLook m_look;
    std::map<std::string, std::unique_ptr<BrowserWindow>> m_windows;
    WebKitWebView* m_automation_view { nullptr };

    std::mutex m_mutex;
    bool m_closing { false };
    std::set<std::shared_ptr<OpenRequest>> m_waiting;
};

// Reads the links of one start, local or handed over; a link that cannot be read is said on that
// start's own error output and shown in the window. Answers that start's exit status.
int take_links(Host& host, GApplicationCommandLine* line)
{
    int argc = 0;
    char** argv = g_application_command_line_get_arguments(line, &argc);
    int status = 0;
    int links = 0;
    for (int i = 1; i < argc; ++i) {
        auto request = parse_open_url(argv[i]);
        if (!request) {
            g_application_command_line_printerr(line, "tamsel: cannot open the link: %s\n", request.error().c_str());
            status = 2;
        }
        host.app().open_urls->put(std::move(request));
        ++links;
    }
    g_strfreev(argv);
    // The first start's window shows its own problems; its exit status is the window's.
    if (!g_application_command_line_get_is_remote(line))
        status = 0;
    return links ? status : 0;
}

struct Running {
    Host* host { nullptr };
    std::shared_ptr<GtkShell> shell;
    std::optional<std::string> failure;
};

int on_command_line(GApplication* application, GApplicationCommandLine* line, gpointer data)
{
    auto& running = *static_cast<Running*>(data);
    int status = take_links(*running.host, line);
    if (auto shown = running.shell->show_main_window(); !shown) {
        running.failure = shown.error();
        g_application_quit(application);
        return 1;
    }
    running.shell->announce_open_urls();
    return status;
}

// A click on a notification.
void on_activate(GApplication*, gpointer data)
{
    (void)static_cast<Running*>(data)->shell->show_main_window();
}

}

std::expected<int, StartupFailure> run_gtk_shell(char const* program, std::vector<std::string> const& links)
{
    constexpr char const* k_start_failure = "failed to start Tamsel";
    main_thread::adopt_current();
    g_set_prgname(k_app_id);
    g_set_application_name("Tamsel");
    int gtk_argc = 1;
    char* gtk_args[] = { const_cast<char*>(program), nullptr };
    char** gtk_argv = gtk_args;
    if (!gtk_init_check(&gtk_argc, &gtk_argv))
        return std::unexpected(StartupFailure { k_start_failure, display_failure() });
    // After gtk_init, which derives its own class from the program name.
    gdk_set_program_class(k_app_id);
    gtk_window_set_default_icon_name(k_app_id);

    auto application = GObjectPtr<GtkApplication>::adopt(gtk_application_new(k_app_id, G_APPLICATION_HANDLES_COMMAND_LINE));
    GApplication* app = G_APPLICATION(application.get());
    // Without a session bus this still succeeds, as an instance of its own.
    GError* error = nullptr;
    if (!g_application_register(app, nullptr, &error)) {
        std::string cause = error->message;
        g_error_free(error);
        return std::unexpected(StartupFailure { k_start_failure, cause });
    }
    std::vector<char*> arguments { const_cast<char*>(program) };
    for (auto const& link : links)
        arguments.push_back(const_cast<char*>(link.c_str()));
    arguments.push_back(nullptr);
    int argument_count = static_cast<int>(arguments.size()) - 1;
    // Another start is the running instance: it gets our links, and its answer is ours.
    if (g_application_get_is_remote(app))
        return g_application_run(app, argument_count, arguments.data());

    auto host = Host::start();
    if (!host)
        return std::unexpected(host.error());
    Running running;
    running.host = host->get();
    running.shell = std::make_shared<GtkShell>(**host, application.get(), automation_requested());
    (*host)->attach_shell(*running.shell);
    g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), &running);
    g_signal_connect(app, "activate", G_CALLBACK(on_activate), &running);

    int status = g_application_run(app, argument_count, arguments.data());

    g_signal_handlers_disconnect_by_data(app, &running);
    running.shell->close();
    // No pool thread may reach the shell once it is gone.
    (*host)->shutdown();
    if (running.failure)
        return std::unexpected(StartupFailure { k_start_failure, *running.failure });
    return status;
}

}
