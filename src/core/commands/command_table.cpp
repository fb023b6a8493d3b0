#include "app/dispatcher.hpp"
#include "commands/bookmark_commands.hpp"
#include "commands/desktop_commands.hpp"
#include "commands/history_commands.hpp"
#include "commands/local_commands.hpp"
#include "commands/platform_commands.hpp"
#include "commands/pref_commands.hpp"
#include "commands/remote_commands.hpp"
#include "commands/site_commands.hpp"
#include "commands/transfer_commands.hpp"
#include "commands/trust_commands.hpp"
#include "commands/window_commands.hpp"
#include "commands/wire.hpp"

namespace tamsel {

// Every command: its name, where its body runs, and the body with its argument keys in decoding
// order. Each group's bodies live in commands/<group>_commands.cpp. Local commands that may take
// long run off the main thread so the window never freezes.
static Command const s_commands[] = {
    // Remote sessions: remote_commands.
    { "connect", Runs::Remote, run_command<connect, "params"> },
    { "cancel_connect", Runs::Main, run_command<cancel_connect, "connectionId"> },
    { "disconnect", Runs::Main, run_command<disconnect, "connectionId"> },
    { "reconnect", Runs::Remote, run_command<reconnect, "connectionId"> },
    { "remote_list", Runs::Remote, run_command<remote_list, "connectionId", "path"> },
    { "remote_stat", Runs::Remote, run_command<remote_stat, "connectionId", "path"> },
    { "remote_mkdir", Runs::Remote, run_command<remote_mkdir, "connectionId", "path"> },
    { "remote_rename", Runs::Remote, run_command<remote_rename, "connectionId", "from", "to", "overwrite"> },
    { "remote_delete", Runs::Remote, run_command<remote_delete, "connectionId", "path"> },
    { "remote_home_dir", Runs::Remote, run_command<remote_home_dir, "connectionId"> },
    { "remote_count", Runs::Remote, run_command<remote_count, "connectionId", "path"> },
    { "get_session_log", Runs::Main, run_command<get_session_log, "connectionId"> },

    // Questions a connection asks the user: trust_commands.
    { "answer_trust_prompt", Runs::Main, run_command<answer_trust_prompt, "promptId", "decision"> },
    { "answer_auth_prompt", Runs::Main, run_command<answer_auth_prompt, "promptId", "responses"> },

    // Local files: local_commands.
    { "local_list", Runs::Async, run_command<local_list, "path"> },
    { "local_home_dir", Runs::Main, run_command<local_home_dir> },
    { "local_mkdir", Runs::Main, run_command<local_mkdir, "path"> },
    { "local_rename", Runs::Async, run_command<local_rename, "from", "to", "overwrite"> },
    { "local_delete", Runs::Async, run_command<local_delete, "path"> },
    { "local_open", Runs::Main, run_command<local_open, "path"> },
    { "local_move_into", Runs::Async, run_command<local_move_into, "srcPath", "destDir", "overwrite"> },

    // The platform: platform_commands.
    { "app_data_dir", Runs::Main, run_command<app_data_dir> },
    { "platform_info", Runs::Main, run_command<platform_info> },

    // The desktop: desktop_commands (dropped files, links to open, the colour scheme, notifications).
    { "local_stat", Runs::Async, run_command<local_stat, "path"> },
    { "take_open_urls", Runs::Main, run_command<take_open_urls> },
    { "system_color_scheme", Runs::Main, run_command<system_color_scheme> },
    { "show_notification", Runs::Main, run_command<show_notification, "title", "body"> },

    // The transfer queue: transfer_commands.
    // Async: a remote source of unknown size is asked whether it is a folder, in its connection's
    // turn since that uses the pane's session.
    { "enqueue_transfer", Runs::Async,
        run_command<enqueue_transfer, "kind", "connectionId", "localPath", "remotePath", "fileName", "totalBytes">,
        enqueue_asks_server },
    { "list_tasks", Runs::Main, run_command<list_tasks> },
    { "pause_task", Runs::Main, run_command<pause_task, "id"> },
    { "resume_task", Runs::Main, run_command<resume_task, "id"> },
    { "cancel_task", Runs::Main, run_command<cancel_task, "id"> },
    { "remove_task", Runs::Main, run_command<remove_task, "id"> },
    { "list_job_problems", Runs::Main, run_command<list_job_problems, "id"> },
    { "resolve_conflict", Runs::Main, run_command<resolve_conflict, "conflictId", "choice", "applyToAll"> },
    { "set_max_concurrent", Runs::Main, run_command<set_max_concurrent, "n"> },

    // Sites: site_commands. They reach the keyring, which may be slow or wait on its unlock prompt.
    { "list_sites", Runs::Async, run_command<list_sites> },
    { "save_site", Runs::Async, run_command<save_site, "site"> },
    { "delete_site", Runs::Async, run_command<delete_site, "id"> },
    { "delete_password", Runs::Async, run_command<delete_password, "siteId"> },

    // Bookmarks: bookmark_commands.
    { "list_bookmarks", Runs::Main, run_command<list_bookmarks> },
    { "add_bookmark", Runs::Main, run_command<add_bookmark, "name", "path"> },
    { "remove_bookmark", Runs::Main, run_command<remove_bookmark, "id"> },

    // History: history_commands.
    { "list_history", Runs::Main, run_command<list_history> },
    { "clear_history", Runs::Main, run_command<clear_history> },
    { "find_history_conn_id", Runs::Main, run_command<find_history_conn_id, "host", "port", "username"> },

    // Preferences: pref_commands.
    { "get_pref", Runs::Main, run_command<get_pref, "key"> },
    { "set_pref", Runs::Main, run_command<set_pref, "key", "value"> },

    // Windows and their geometry: window_commands.
    { "new_window", Runs::Async, run_command<new_window> },
    { "save_window_state", Runs::Main, run_command<save_window_state, "windowState"> },
    { "load_window_state", Runs::Main, run_command<load_window_state, "label"> },
};

std::span<Command const> command_table()
{
    return s_commands;
}

}
