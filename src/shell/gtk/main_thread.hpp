#pragma once

#include <functional>

namespace tamsel::main_thread {

// GTK and WebKit may only be used from the thread that runs the main loop. The shell names that
// thread once, before anything else reaches it.
void adopt_current();
[[nodiscard]] bool is_current();

// Runs the function on the main thread: at once when called there, otherwise queued for the main
// loop. Work queued once the loop has ended never runs.
void run(std::function<void()>);

}
