/*
 * Shows GTK message and file dialogs for the page and answers each call from the dialog's
 * "response" signal, long after the command handler has returned. The Invoke therefore moves into
 * a heap record that travels with the signal. For message dialogs the widget owns that record and
 * frees it when it goes away; for file dialogs the response handler owns and frees it. Arguments
 * are read and checked before a dialog is created, so a rejected call leaves no widget behind.
 */
#include "dialog.hpp"

#include <gtk/gtk.h>

#include "core/command_args.hpp"
#include "core/logging.hpp"
#include "shell/app_inner.hpp"

namespace nembrosa::shell {

namespace {

constexpr std::string_view kTarget = "nembrosa_daverizezi::shell::dialog";

// `fields` ties the JSON keys to the members, which lets read_arg build a list of filters straight
// from the arguments.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
  static constexpr RecordFields fields{"DialogFilter",
      field("name", &FileFilter::name), field("extensions", &FileFilter::extensions)};
};

// Owned by the message dialog as object data; the response handler just borrows it.
struct Reply {
  Invoke invoke;
  bool yes_no = false;  // ask / confirm answer with a boolean
};

// Null when the asking window's label no longer finds a window; the dialog then opens without a
// parent.
GtkWindow* parent_of(const Invoke& invoke) {
  WindowImpl* w = invoke.app->window(invoke.window_label);
  return w != nullptr ? GTK_WINDOW(w->window) : nullptr;
}

Result<GtkMessageType> message_type(const std::optional<std::string>& kind) {
  if (!kind || *kind == "info") return GTK_MESSAGE_INFO;
  if (*kind == "warning") return GTK_MESSAGE_WARNING;
  if (*kind == "error") return GTK_MESSAGE_ERROR;
  return Error(fmt::format("unknown dialog kind {}: expected info, warning or error", *kind));
}

void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* reply = static_cast<Reply*>(data);
  if (reply->yes_no) {
    // Closing the dialog from its title bar also arrives here, with a response other than OK, and
    // so answers false.
    reply->invoke.resolver.resolve(response == GTK_RESPONSE_OK);
  } else {
    reply->invoke.resolver.resolve(nullptr);
  }
  // Comes after the answer: once the dialog is finalised, free_reply runs and resolves again with
  // the dismissed value. GTK holds a reference during the signal, so `reply` stays valid up to
  // here.
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// A dialog that goes away unanswered (its window closed) counts as dismissed.
void free_reply(gpointer data) {
  // Runs for answered dialogs too, since this is where the Reply is freed in both cases.
  std::unique_ptr<Reply> reply(static_cast<Reply*>(data));
  if (reply->yes_no) {
    reply->invoke.resolver.resolve(false);
  } else {
    reply->invoke.resolver.resolve(nullptr);
  }
}

struct MessageArgs {
  std::string message;
  std::optional<std::string> title, kind, ok_label, cancel_label;
};

// Stops at the first argument that cannot be read; `message` is required and the rest may be
// missing.
Result<MessageArgs> read_message_args(const Invoke& invoke) {
  const std::string& cmd = invoke.command;
  MessageArgs a;
  a.message = NEMBROSA_TRY(read_arg<std::string>(invoke.args, "message", cmd));
  a.title = NEMBROSA_TRY(read_arg<std::optional<std::string>>(invoke.args, "title", cmd));
  a.kind = NEMBROSA_TRY(read_arg<std::optional<std::string>>(invoke.args, "kind", cmd));
  a.ok_label = NEMBROSA_TRY(read_arg<std::optional<std::string>>(invoke.args, "okButtonLabel", cmd));
  a.cancel_label =
      NEMBROSA_TRY(read_arg<std::optional<std::string>>(invoke.args, "cancelButtonLabel", cmd));
  return a;
}

void show_message(std::string_view command, Invoke invoke) {
  auto args = read_message_args(invoke);
  if (!args.ok()) return invoke.resolver.reject(args.error().short_form());
  auto type = message_type(args->kind);
  if (!type.ok()) return invoke.resolver.reject(type.error().short_form());
  // "message" has one button and answers null; "ask" and "confirm" differ just in their default
  // labels, Yes/No against Ok/Cancel.
  const bool yes_no = command != "message";
  std::string ok = args->ok_label.value_or(command == "ask" ? "Yes" : "Ok");
  std::string cancel = args->cancel_label.value_or(command == "ask" ? "No" : "Cancel");

  // Looked up while `invoke` still holds the window label; it is moved into the Reply further
  // down.
  GtkWindow* parent = parent_of(invoke);
  // The text goes in as a plain argument, never as markup or a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             *type, GTK_BUTTONS_NONE, "%s", args->message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), args->title.value_or("").c_str());
  if (yes_no) gtk_dialog_add_button(GTK_DIALOG(dialog), cancel.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), ok.c_str(), GTK_RESPONSE_OK);
  // Enter picks the OK response, which for "ask" means "Yes".
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  auto* reply = new Reply{std::move(invoke), yes_no};
  // From here the dialog owns `reply`, so it is freed even if no response ever comes.
  g_object_set_data_full(G_OBJECT(dialog), "nembrosa-reply", reply, free_reply);
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), reply);
  gtk_window_present(GTK_WINDOW(dialog));
  // The title and kind tell which question is open; the text may hold the user's paths.
  log::debug(kTarget, "{} dialog \"{}\" ({})", command, args->title.value_or(""), args->kind.value_or("info"));
}

// Unlike Reply, this is freed by its response handler and is not tied to the dialog object.
struct FileReply {
  Invoke invoke;
  bool multiple = false;
};

// Takes over a string GTK allocated and frees it after copying; null becomes an empty text.
std::string take_filename(gchar* name) {
  std::string out = name != nullptr ? name : "";
  g_free(name);
  return out;
}

void on_file_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<FileReply> reply(static_cast<FileReply*>(data));
  // Stays null for a cancelled or closed dialog. With `multiple` an accepted choice is an array
  // even for one file.
  nlohmann::json value = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (reply->multiple) {
      value = nlohmann::json::array();
      GSList* names = gtk_file_chooser_get_filenames(chooser);
      for (GSList* n = names; n != nullptr; n = n->next) {
        value.push_back(take_filename(static_cast<gchar*>(n->data)));
      }
      // Frees the list nodes alone; take_filename has already freed the strings they held.
      g_slist_free(names);
    } else {
      value = take_filename(gtk_file_chooser_get_filename(chooser));
    }
  }
  // Drops the reference gtk_file_chooser_native_new returned. The names must be read before this,
  // as the chooser may go with it.
  g_object_unref(dialog);
  reply->invoke.resolver.resolve(std::move(value));
}

void show_file_dialog(bool save, Invoke invoke) {
  const std::string& cmd = invoke.command;
  auto title = read_arg<std::optional<std::string>>(invoke.args, "title", cmd);
  auto filters = read_arg<std::optional<std::vector<FileFilter>>>(invoke.args, "filters", cmd);
  auto default_path = read_arg<std::optional<std::string>>(invoke.args, "defaultPath", cmd);
  auto multiple = read_arg<std::optional<bool>>(invoke.args, "multiple", cmd);
  auto directory = read_arg<std::optional<bool>>(invoke.args, "directory", cmd);
  // All five arguments were read first; the earliest failure in this order is the one reported.
  for (const Error* e : {title.ok() ? nullptr : &title.error(), filters.ok() ? nullptr : &filters.error(),
                         default_path.ok() ? nullptr : &default_path.error(),
                         multiple.ok() ? nullptr : &multiple.error(),
                         directory.ok() ? nullptr : &directory.error()}) {
    if (e != nullptr) return invoke.resolver.reject(e->short_form());
  }
  // A save dialog picks one file name, so "multiple" and "directory" are ignored for it.
  const bool many = !save && multiple->value_or(false);
  const bool folders = !save && directory->value_or(false);
  const GtkFileChooserAction action = save      ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title->value_or("").c_str(), parent_of(invoke), action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, many);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  for (const auto& f : filters->value_or(std::vector<FileFilter>{})) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    for (const auto& ext : f.extensions) {
      // Extensions come without a dot: "wav" becomes "*.wav", while "*" alone matches every file,
      // including names without a dot.
      gtk_file_filter_add_pattern(filter, (ext == "*" ? std::string("*") : "*." + ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  // An existing folder is simply opened. Otherwise saving to /home/u/out.wav opens /home/u and
  // suggests "out.wav", which need not exist yet; opening selects the file if it exists and falls
  // back to its folder if not.
  if (*default_path && !(*default_path)->empty()) {
    const std::filesystem::path p = **default_path;
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      gtk_file_chooser_set_current_folder(chooser, p.c_str());
    } else if (save) {
      if (p.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, p.filename().c_str());
    } else if (std::filesystem::exists(p, ec)) {
      gtk_file_chooser_set_filename(chooser, p.c_str());
    } else if (p.has_parent_path()) {
      gtk_file_chooser_set_current_folder(chooser, p.parent_path().c_str());
    }
  }
  // `cmd` refers into `invoke`, so neither may be used after this move.
  auto* reply = new FileReply{std::move(invoke), many};
  g_signal_connect(dialog, "response", G_CALLBACK(on_file_response), reply);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

class DialogPlugin : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  void handle(std::string_view command, Invoke invoke, const CallScope&) override {
    if (command == "message" || command == "ask" || command == "confirm") {
      show_message(command, std::move(invoke));
    } else if (command == "open" || command == "save") {
      show_file_dialog(command == "save", std::move(invoke));
    } else {
      // Returns at once so that the trace below is not written for a dialog that never opened.
      invoke.resolver.reject(fmt::format("Command {} not found", invoke.command));
      return;
    }
    log::trace(kTarget, "dialog {} shown", command);
  }
};

}  // namespace

std::unique_ptr<Plugin> dialog_plugin() { return std::make_unique<DialogPlugin>(); }

}  // namespace nembrosa::shell
