#include "gtk/gtk_shell.hpp"
#include "app/shell.hpp"
#include "commands/window_commands.hpp"
#include "gtk/app_scheme.hpp"
#include "gtk/browser_window.hpp"
#include "gtk/main_thread.hpp"
#include "gtk/window_geometry.hpp"
#include "platform/random.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <set>

namespace tamsel {

namespace {

constexpr char const* k_app_id = "org.tamsel.Tamsel";
constexpr char const* k_main_label = "main";
constexpr char const* k_closing_message = "Tamsel is closing";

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
    GtkShell(Host& host, bool automation)
        : m_host(host)
        , m_automation(automation)
        , m_context(GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_ephemeral()))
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
        assert(main_thread::is_current());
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
        created.load_interface();
        return std::ref(created);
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
        main_thread::run([weak = weak_from_this(), event = std::string(event), text = to_json_text(payload)] {
            if (auto self = weak.lock()) {
                for (auto const& [label, window] : self->m_windows)
                    window->deliver(event, text);
            }
        });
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
        assert(main_thread::is_current());
        if (command == k_dialog_open_command) {
            auto options = parse_file_dialog_options(args);
            if (!options)
                reply->answer_error(BridgeError { options.error() });
            else
                window.open_file_dialog(*options, std::move(reply));
            return;
        }
        m_host.dispatcher().call(command, std::move(args),
            [reply = std::move(reply)](CommandOutcome outcome) { answer_from_any_thread(reply, outcome); });
    }

    void on_close_request(BrowserWindow& window) override
    {
        save_geometry(*m_host.app().db, read_geometry(window.gtk_window(), window.label()));
    }

    void on_destroyed(BrowserWindow& window) override
    {
        if (m_automation_view == window.web_view())
            m_automation_view = nullptr;
        // Destroys the window object; nothing of it is used after this line.
        std::string const label = window.label();
        m_windows.erase(label);
        if (m_windows.empty())
            gtk_main_quit();
    }

private:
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
    bool m_automation;
    GObjectPtr<WebKitWebContext> m_context;
    std::map<std::string, std::unique_ptr<BrowserWindow>> m_windows;
    WebKitWebView* m_automation_view { nullptr };

    std::mutex m_mutex;
    bool m_closing { false };
    std::set<std::shared_ptr<OpenRequest>> m_waiting;
};

}

std::expected<void, std::string> run_gtk_shell(Host& host, int argc, char** argv)
{
    main_thread::adopt_current();
    g_set_prgname(k_app_id);
    g_set_application_name("Tamsel");
    if (!gtk_init_check(&argc, &argv))
        return std::unexpected(display_failure());
    // After gtk_init, which derives its own class from the program name.
    gdk_set_program_class(k_app_id);
    gtk_window_set_default_icon_name(k_app_id);

    auto shell = std::make_shared<GtkShell>(host, automation_requested());
    auto main_window = shell->create_window(k_main_label);
    if (!main_window)
        return std::unexpected(main_window.error());
    host.attach_shell(*shell);
    shell->restore_geometry(*main_window);
    main_window->get().show();

    gtk_main();

    shell->close();
    // No pool thread may reach the shell once it is gone.
    host.shutdown();
    return {};
}

}
