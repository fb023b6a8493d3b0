/*
 * Turns a page's request for a file chooser into a native GTK dialog and its result into a JSON
 * reply. parse_file_dialog_options checks the arguments first; the FileDialog constructor then
 * builds and shows the dialog without blocking. on_response answers with the chosen paths and
 * calls on_done, which destroys the object. The destructor hides the dialog at once but leaves its
 * final release to an idle callback.
 */
#include "gtk/file_dialog.hpp"
#include "app/shell.hpp"
#include "platform/utf8.hpp"

namespace tamsel {

namespace {

std::string invalid_options(std::string_view reason)
{
    return "invalid args `options` for command `" + std::string(k_dialog_open_command) + "`: " + std::string(reason);
}

gboolean release_later(gpointer dialog)
{
    // Runs once, and gives back the reference the destructor took to keep the dialog alive until
    // now.
    gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(dialog));
    g_object_unref(dialog);
    return G_SOURCE_REMOVE;
}

Json chosen_paths(GtkFileChooser* chooser, bool multiple)
{
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    Json paths = Json::array();
    for (GSList* item = files; item; item = item->next) {
        // File names are bytes on Linux; the page gets them as text, mended like local listings.
        paths.push_back(to_valid_utf8(static_cast<char const*>(item->data)));
        g_free(item->data);
    }
    g_slist_free(files);
    // Nothing chosen gives null, not an empty array. With multiple set, even a single file /a
    // comes back as ["/a"]; otherwise it is the plain string "/a".
    if (paths.empty())
        return nullptr;
    return multiple ? paths : paths.front();
}

}

std::expected<FileDialogOptions, std::string> parse_file_dialog_options(Json const& args)
{
    FileDialogOptions options;
    // Arguments that are no object mean the defaults, whereas an options entry of the wrong type
    // is an error.
    if (!args.is_object())
        return options;
    auto found = args.find("options");
    if (found == args.end() || found->is_null())
        return options;
    if (!found->is_object())
        return std::unexpected(invalid_options("expected an object"));
    Json const& given = *found;
    if (auto title = given.find("title"); title != given.end() && !title->is_null()) {
        if (!title->is_string())
            return std::unexpected(invalid_options("title must be a string"));
        options.title = title->get<std::string>();
    }
    // A missing or null key keeps its default of false. There is no conversion: {"multiple": 1} is
    // refused, as 1 is not a boolean.
    for (auto [key, flag] : { std::pair { "multiple", &options.multiple }, std::pair { "directory", &options.directory } }) {
        auto value = given.find(key);
        if (value == given.end() || value->is_null())
            continue;
        if (!value->is_boolean())
            return std::unexpected(invalid_options(std::string(key) + " must be a boolean"));
        *flag = value->get<bool>();
    }
    return options;
}

FileDialog::FileDialog(GtkWindow* parent, FileDialogOptions const& options, PendingReply::Handle reply,
    std::function<void()> on_done)
    : m_dialog(GObjectPtr<GtkFileChooserNative>::adopt(gtk_file_chooser_native_new(options.title.c_str(), parent,
          options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "_Open",
          "_Cancel")))
    , m_reply(std::move(reply))
    , m_multiple(options.multiple)
    , m_on_done(std::move(on_done))
{
    auto* chooser = GTK_FILE_CHOOSER(m_dialog.get());
    gtk_file_chooser_set_select_multiple(chooser, options.multiple);
    // chosen_paths asks for file names, which only local files are sure to have.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(m_dialog.get()), TRUE);
    g_signal_connect(m_dialog.get(), "response", G_CALLBACK(on_response), this);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(m_dialog.get()));
}

FileDialog::~FileDialog()
{
    // The dialog outlives this object until the idle callback, so no later response may reach it
    // through the old pointer.
    g_signal_handlers_disconnect_by_data(m_dialog.get(), this);
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(m_dialog.get()));
    m_reply->answer_ok(nullptr);
    // This may run inside the dialog's own key or button handler: the dialog's widgets go away
    // once that event is over, not under its feet.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, release_later, g_object_ref(m_dialog.get()), nullptr);
}

void FileDialog::on_response(GtkNativeDialog* dialog, int response, gpointer data)
{
    auto* self = static_cast<FileDialog*>(data);
    Json chosen = response == GTK_RESPONSE_ACCEPT ? chosen_paths(GTK_FILE_CHOOSER(dialog), self->m_multiple) : Json(nullptr);
    // Answered before done(), because the destructor that done() leads to sends null to the same
    // reply.
    self->m_reply->answer_ok(chosen);
    // The callback destroys this dialog, itself included.
    auto done = std::move(self->m_on_done);
    done();
}

}
