#pragma once

#include "app/app_error.hpp"
#include "app/args.hpp"
#include "app/app_state.hpp"
#include "model/json.hpp"
#include "model/file_entry.hpp"

#include <string>

namespace tamsel {

// A local file or folder handed over by the desktop (a drop from the file manager), links
// followed as the file manager shows them; runs off the main thread.
[[nodiscard]] Result<FileEntry> local_stat(AppState&, PathArg path);
// The links waiting to be opened, oldest first (see OpenUrlInbox::take_all); each is answered once.
[[nodiscard]] Result<Json> take_open_urls(AppState&);
// "dark", "light", or null when the shell cannot tell.
[[nodiscard]] Result<Json> system_color_scheme(AppState&);
// Shows the page's own (translated) text as a desktop notification while no window has the
// focus; true when it was shown.
[[nodiscard]] Result<bool> show_notification(AppState&, std::string title, std::string body);

}
