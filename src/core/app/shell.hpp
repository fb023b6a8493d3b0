#pragma once

#include "model/json.hpp"

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace tamsel {

// What the core needs of "the window": the only way core code reaches a shell.
class Shell {
public:
    virtual ~Shell() = default;

    // Sends an event to every window (or page). Safe from any thread.
    virtual void emit(std::string_view event, Json payload) = 0;

    // Opens a further window with this label; a failure is the shell's own message.
    // Called from a run-time thread.
    [[nodiscard]] virtual std::expected<void, std::string> open_window(std::string const& label) = 0;
};

// The page's native-file-dialog request; not a host command, answered by the shell itself.
inline constexpr std::string_view k_dialog_open_command = "plugin:dialog|open";

}
