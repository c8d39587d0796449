// Native dialogs: messages (GtkMessageDialog) and file choosers
// (GtkFileChooserNative, which uses the desktop portal where there is one).
// Both are shown without a nested main loop and answer when closed.
#include <fmt/format.h>

#include <filesystem>

#include "shell/plugins/dialog.h"
#include "shell/plugins/plugin.h"

namespace velk::shell {

namespace {

std::string text_or(const Json& object, std::string_view key, std::string fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

FileDialogOptions read_options(const Json& args) {
  auto it = args.find("options");
  const Json options = it != args.end() && it->is_object() ? *it : Json::object();
  FileDialogOptions out;
  out.title = text_or(options, "title", "");
  out.default_path = text_or(options, "defaultPath", "");
  out.directory = flag(options, "directory");
  out.multiple = flag(options, "multiple");
  auto filters = options.find("filters");
  if (filters != options.end() && filters->is_array()) {
    for (const auto& f : *filters) {
      FileFilter filter;
      filter.name = text_or(f, "name", "");
      auto exts = f.is_object() ? f.find("extensions") : f.end();
      if (f.is_object() && exts != f.end() && exts->is_array()) {
        for (const auto& e : *exts) {
          if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
        }
      }
      out.filters.push_back(std::move(filter));
    }
  }
  return out;
}

struct PendingChooser {
  GtkFileChooserNative* native;
  bool multiple;
  std::function<void(Json)> done;
};

void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PendingChooser> pending(static_cast<PendingChooser*>(data));
  Json result;  // null: cancelled
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    Json paths = Json::array();
    for (GSList* l = files; l; l = l->next) {
      paths.push_back(static_cast<const char*>(l->data));
    }
    g_slist_free_full(files, g_free);
    if (pending->multiple) {
      result = std::move(paths);
    } else if (!paths.empty()) {
      result = paths[0];
    }
  }
  auto done = std::move(pending->done);
  g_object_unref(pending->native);
  done(std::move(result));
}

const char* button_text(const std::string& label) { return label.c_str(); }

}  // namespace

void show_file_dialog(GtkWindow* parent, FileDialogKind kind, const FileDialogOptions& options,
                      std::function<void(Json)> done) {
  GtkFileChooserAction action = kind == FileDialogKind::Save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : options.directory          ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                             : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = kind == FileDialogKind::Save ? "_Save" : options.directory ? "_Select" : "_Open";
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      options.title.empty() ? nullptr : options.title.c_str(), parent, action, accept, "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  const bool multiple = kind == FileDialogKind::Open && options.multiple;
  gtk_file_chooser_set_select_multiple(chooser, multiple);
  if (kind == FileDialogKind::Save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);

  for (const auto& filter : options.filters) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const auto& ext : filter.extensions) {
      gtk_file_filter_add_pattern(f, ext == "*" ? "*" : ("*." + ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, f);  // takes the floating reference
  }

  if (!options.default_path.empty()) {
    std::error_code ec;
    std::filesystem::path path(options.default_path);
    if (std::filesystem::is_directory(path, ec)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else if (kind == FileDialogKind::Save) {
      if (path.has_parent_path()) gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
    } else if (std::filesystem::exists(path, ec)) {
      gtk_file_chooser_set_filename(chooser, path.c_str());
    }
  }

  auto* pending = new PendingChooser{native, multiple, std::move(done)};
  g_signal_connect(native, "response", G_CALLBACK(on_chooser_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void show_message_dialog(GtkWindow* parent, const MessageDialogOptions& options,
                         std::function<void(std::string)> done) {
  GtkMessageType type = options.kind == "error"     ? GTK_MESSAGE_ERROR
                        : options.kind == "warning" ? GTK_MESSAGE_WARNING
                                                    : GTK_MESSAGE_INFO;
  GtkWidget* dialog = gtk_message_dialog_new(parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             type, GTK_BUTTONS_NONE, "%s", options.message.c_str());
  if (!options.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());

  struct Pending {
    std::vector<std::string> labels;  // by response id (0, 1, 2)
    std::string on_close;
    std::function<void(std::string)> done;
  };
  auto* pending = new Pending{options.buttons, options.buttons.back(), std::move(done)};
  // The first button accepts; closing the dialog counts as the last one.
  for (size_t i = 0; i < options.buttons.size(); ++i) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), button_text(options.buttons[i]), static_cast<gint>(i));
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                     std::string label = response >= 0 && static_cast<size_t>(response) < p->labels.size()
                                             ? p->labels[static_cast<size_t>(response)]
                                             : p->on_close;
                     gtk_widget_destroy(GTK_WIDGET(d));
                     p->done(std::move(label));
                   }),
                   pending);
  gtk_widget_show(dialog);
}

void add_dialog_commands(PluginTable& table) {
  table["plugin:dialog|open"] = [](PluginHost& host, const Json& args, Reply reply) {
    show_file_dialog(host.window, FileDialogKind::Open, read_options(args),
                     [reply](Json result) { reply(std::move(result)); });
  };
  table["plugin:dialog|save"] = [](PluginHost& host, const Json& args, Reply reply) {
    show_file_dialog(host.window, FileDialogKind::Save, read_options(args),
                     [reply](Json result) { reply(std::move(result)); });
  };
  table["plugin:dialog|message"] = [](PluginHost& host, const Json& args, Reply reply) {
    auto message = required_text(args, "message", "plugin:dialog|message");
    if (!message) return reply(std::unexpected(message.error()));
    MessageDialogOptions options;
    options.message = *message;
    options.title = text_or(args, "title", "");
    options.kind = text_or(args, "kind", "info");
    const std::string buttons = text_or(args, "buttons", "Ok");
    if (buttons == "OkCancel") {
      options.buttons = {"Ok", "Cancel"};
    } else if (buttons == "YesNo") {
      options.buttons = {"Yes", "No"};
    } else if (buttons == "YesNoCancel") {
      options.buttons = {"Yes", "No", "Cancel"};
    } else {
      options.buttons = {"Ok"};
    }
    auto ok = text_or(args, "okLabel", "");
    if (!ok.empty()) options.buttons.front() = ok;
    auto cancel = text_or(args, "cancelLabel", "");
    if (!cancel.empty() && options.buttons.size() > 1) options.buttons.back() = cancel;
    show_message_dialog(host.window, options, [reply](std::string label) { reply(Json(std::move(label))); });
  };
}

}  // namespace velk::shell
