#pragma once

#include "model/json.hpp"

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace tamsel {

// Events of the desktop integration.
inline constexpr std::string_view k_open_url_event = "open-url";
inline constexpr std::string_view k_color_scheme_event = "color-scheme-changed";
inline constexpr std::string_view k_files_dropped_event = "files-dropped";

// What the core needs of "the window": the only way core code reaches a shell.
class Shell {
public:
    virtual ~Shell() = default;

    // Sends an event to every window (or page). Safe from any thread.
    virtual void emit(std::string_view event, Json payload) = 0;

    // Opens a further window with this label; a failure is the shell's own message.
    // Called from a run-time thread.
    [[nodiscard]] virtual std::expected<void, std::string> open_window(std::string const& label) = 0;

    // Tells a window that links wait in AppState::open_urls: the focused window where the shell
    // knows one, every page otherwise. Safe from any thread.
    virtual void announce_open_urls() { emit(k_open_url_event, Json::object()); }

    // The desktop's colour-scheme preference, "dark" or "light"; null where the shell cannot tell
    // (the page then asks its browser). Main thread.
    [[nodiscard]] virtual Json color_scheme() { return nullptr; }

    // A desktop notification, shown only while none of the shell's windows has the focus; tells
    // whether it was shown. Main thread.
    [[nodiscard]] virtual bool show_notification(std::string const& /*title*/, std::string const& /*body*/) { return false; }
};

// The page's native-file-dialog request; not a host command, answered by the shell itself.
inline constexpr std::string_view k_dialog_open_command = "plugin:dialog|open";
// The page's answer "Quit" to the question below: closes the asking window without asking again.
inline constexpr std::string_view k_window_close_command = "plugin:window|close";
// Asked of the last window when the user closes it while transfers run: {"transfers": n}.
inline constexpr std::string_view k_quit_requested_event = "quit-requested";

}
