#pragma once

#include "model/json.hpp"
#include "gtk/bridge.hpp"
#include "gtk/gobject_ptr.hpp"

#include <gtk/gtk.h>

#include <expected>
#include <functional>
#include <string>

namespace tamsel {

// What the page may ask of the open-file dialog; the defaults are the key-file chooser.
struct FileDialogOptions {
    std::string title { "Choose SSH key" };
    bool multiple { false };
    bool directory { false };
};

// Reads {"options": {title?, multiple?, directory?}}; the error is the bridge's text.
[[nodiscard]] std::expected<FileDialogOptions, std::string> parse_file_dialog_options(Json const& args);

// One native open dialog, modal on its window. Answers the chosen path (an array of paths when
// several may be chosen), or null when cancelled or when the dialog goes away unanswered.
class FileDialog {
public:
    FileDialog(GtkWindow* parent, FileDialogOptions const&, PendingReply::Handle, std::function<void()> on_done);
    ~FileDialog();
    FileDialog(FileDialog const&) = delete;
    FileDialog& operator=(FileDialog const&) = delete;

private:
    static void on_response(GtkNativeDialog*, int response, gpointer self);

    GObjectPtr<GtkFileChooserNative> m_dialog;
    PendingReply::Handle m_reply;
    bool m_multiple;
    std::function<void()> m_on_done;
};

}
