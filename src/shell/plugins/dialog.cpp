// Native dialogs: messages (GtkMessageDialog) and file choosers
// (GtkFileChooserNative, which uses the desktop portal where there is one).
// Both are shown without a nested main loop and answer when closed.
#include "shell/plugins/dialog.h"

#include <fmt/format.h>

#include <filesystem>

#include "config/text.h"
#include "core/base64.h"
#include "shell/base/main_thread.h"
#include "shell/plugins/dialog_answers.h"
#include "shell/plugins/plugin.h"

namespace velk::shell {

namespace {

// The page's dialog options are read leniently: a value of the wrong type
// counts as not given.
std::string text_or(const Json& object, std::string_view key, std::string fallback) {
  // Filter entries come here unchecked, so one that is a number or null must give the fallback
  // rather than be searched as an object.
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool flag(const Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  // Nothing is converted: 1 and "true" both count as false.
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// Options that are missing or not an object become an empty object, so each field falls to its
// default: empty text, false, no filters.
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
          // A wrong entry is skipped without losing the rest: ["png", 3, "jpg"] gives png and jpg.
          if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
        }
      }
      out.filters.push_back(std::move(filter));
    }
  }
  return out;
}

// The page's answer: null when cancelled, a list for a multiple choice, else
// the one path.
// A file name that is not UTF-8 cannot travel as JSON text: such a path is
// answered as {"path": repaired text, "bytes": base64 of its bytes}, which
// the import command takes back byte for byte.
Json path_answer(const std::string& path) {
  if (config::is_utf8(path)) return Json(path);
  return Json{{"path", config::lossy_utf8(path)}, {"bytes", base64_encode(path)}};
}

// A save dialog's answer stays text: it names a file still to be made.
Json page_answer(const std::optional<std::vector<std::string>>& paths, bool multiple, bool open) {
  if (!paths) return Json();
  auto one = [open](const std::string& p) { return open ? path_answer(p) : Json(p); };
  // An accepted dialog without paths gives [] here but null in the single case below, where it
  // reads the same as cancelled.
  if (multiple) {
    Json list = Json::array();
    for (const auto& p : *paths) list.push_back(one(p));
    return list;
  }
  return paths->empty() ? Json() : one(paths->front());
}

void show_page_file_dialog(PluginHost& host, FileDialogKind kind, const commands::Args& args,
                           Reply reply) {
  const FileDialogOptions options = read_options(args.raw());
  const bool open = kind == FileDialogKind::Open;
  // Only opening can give a list: a save asked with "multiple": true still answers one path, not
  // an array of one.
  const bool multiple = open && options.multiple;
  show_file_dialog(host.window, kind, options,
                   [reply, multiple, open](std::optional<std::vector<std::string>> paths) {
                     reply(page_answer(paths, multiple, open));
                   });
}

// What one open chooser needs until it answers. `native` is the reference from
// gtk_file_chooser_native_new; GTK does not own native dialogs, so this reference keeps the
// chooser alive and on_chooser_response must drop it.
struct PendingChooser {
  GtkFileChooserNative* native;
  std::function<void(std::optional<std::vector<std::string>>)> done;
};

// Takes over the PendingChooser made in show_file_dialog and frees it on return, so it may run
// only once per chooser. Any response but accept, closing included, leaves the result empty.
void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<PendingChooser> pending(static_cast<PendingChooser*>(data));
  std::optional<std::vector<std::string>> result;  // none: cancelled
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    result.emplace();
    for (GSList* l = files; l; l = l->next) result->emplace_back(static_cast<const char*>(l->data));
    // The caller owns both the list and its strings, and the loop above has copied them, so both
    // are freed here.
    g_slist_free_full(files, g_free);
  }
  auto done = std::move(pending->done);
  // The chooser is released before `done` runs, so the callback does not depend on it and may open
  // another dialog.
  g_object_unref(pending->native);
  done(std::move(result));
}

}  // namespace

// Hands the request to the test's answers or builds a native chooser and shows it. Both ways
// return before `done` has run, so callers must not expect a result on return.
void show_file_dialog(GtkWindow* parent, FileDialogKind kind, const FileDialogOptions& options,
                      std::function<void(std::optional<std::vector<std::string>>)> done) {
  require_main_thread();
  // Comes before any GTK object is made. `done` is moved from only when this returns true, so it
  // is still whole for the chooser below.
  if (answer_file_dialog_for_test(kind, options, done)) return;
  // Save is tested first, so `directory` matters only when opening; the button label below follows
  // the same order.
  GtkFileChooserAction action = kind == FileDialogKind::Save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : options.directory          ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                             : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* accept = kind == FileDialogKind::Save ? "_Save"
                       : options.directory          ? "_Select"
                                                    : "_Open";
  GtkFileChooserNative* native = gtk_file_chooser_native_new(
      options.title.empty() ? nullptr : options.title.c_str(), parent, action, accept, "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  // GTK does not allow multiple selection in save mode, hence the test of the kind.
  gtk_file_chooser_set_select_multiple(chooser, kind == FileDialogKind::Open && options.multiple);
  // GTK 3 leaves this off by default; without it an existing file could be chosen for saving with
  // no question asked.
  if (kind == FileDialogKind::Save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);

  for (const auto& filter : options.filters) {
    GtkFileFilter* f = gtk_file_filter_new();
    gtk_file_filter_set_name(f, filter.name.c_str());
    for (const auto& ext : filter.extensions) {
      // Extensions come without a dot: "png" becomes "*.png". "*" is kept as it is, since "*.*"
      // would hide names that have no dot.
      gtk_file_filter_add_pattern(f, ext == "*" ? "*" : ("*." + ext).c_str());
    }
    gtk_file_chooser_add_filter(chooser, f);  // takes the floating reference
  }

  // An existing folder is where either kind starts. Otherwise a save splits the path:
  // "/tmp/out/report.pdf" starts in /tmp/out with report.pdf filled in, and a bare "report.pdf"
  // sets the name alone. Opening preselects a file that exists and ignores one that does not. The
  // error_code overloads make a path that cannot be examined count as absent instead of throwing.
  if (!options.default_path.empty()) {
    std::error_code ec;
    std::filesystem::path path(options.default_path);
    if (std::filesystem::is_directory(path, ec)) {
      gtk_file_chooser_set_current_folder(chooser, path.c_str());
    } else if (kind == FileDialogKind::Save) {
      if (path.has_parent_path())
        gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
    } else if (std::filesystem::exists(path, ec)) {
      gtk_file_chooser_set_filename(chooser, path.c_str());
    }
  }

  // Owned by the signal handler from here on; it is reached through a plain pointer because GTK
  // callbacks carry no C++ state.
  auto* pending = new PendingChooser{native, std::move(done)};
  g_signal_connect(native, "response", G_CALLBACK(on_chooser_response), pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

// Button positions serve as response ids, so the handler finds the pressed label by index. The
// function returns once the dialog is shown, and `done` runs later from the handler.
void show_message_dialog(GtkWindow* parent, const MessageDialogOptions& options,
                         std::function<void(std::string)> done) {
  require_main_thread();
  GtkMessageType type = options.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                        : options.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                               : GTK_MESSAGE_INFO;
  // The message is passed through "%s" so that a percent sign in it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      GTK_BUTTONS_NONE, "%s", options.message.c_str());
  if (!options.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());

  struct Pending {
    std::vector<std::string> labels;  // by response id (0, 1, 2)
    std::function<void(std::string)> done;
  };
  auto* pending = new Pending{options.buttons, std::move(done)};
  // The handler falls back to labels.back(), which needs at least one label.
  if (pending->labels.empty()) pending->labels = {"Ok"};
  // The first button accepts; closing the dialog counts as the last one.
  for (size_t i = 0; i < pending->labels.size(); ++i) {
    // "Yes", "No", "Cancel" get the ids 0, 1, 2.
    gtk_dialog_add_button(GTK_DIALOG(dialog), pending->labels[i].c_str(), static_cast<gint>(i));
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 0);
  // The plus turns the lambda into a plain function pointer, which G_CALLBACK can cast; it
  // therefore captures nothing and gets its state through `data`.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                     // Closing the window gives a negative GTK response, which is no index, so it
                     // takes the last label. The sign is tested before the cast to size_t.
                     std::string label =
                         response >= 0 && static_cast<size_t>(response) < p->labels.size()
                             ? p->labels[static_cast<size_t>(response)]
                             : p->labels.back();
                     // The dialog goes away before `done` runs, so the callback is not called with
                     // a modal window still up.
                     gtk_widget_destroy(GTK_WIDGET(d));
                     p->done(std::move(label));
                   }),
                   pending);
  gtk_widget_show(dialog);
}

void add_dialog_commands(PluginTable& table) {
  table["plugin:dialog|open"] = [](PluginHost& host, const commands::Args& args, Reply reply) {
    show_page_file_dialog(host, FileDialogKind::Open, args, std::move(reply));
  };
  table["plugin:dialog|save"] = [](PluginHost& host, const commands::Args& args, Reply reply) {
    show_page_file_dialog(host, FileDialogKind::Save, args, std::move(reply));
  };
  table["plugin:dialog|message"] = [](PluginHost& host, const commands::Args& args, Reply reply) {
    // Only the message is required; its absence is an error, while the other fields fall back to
    // defaults.
    auto message = args.req_nonnull<std::string>("message");
    if (!message) return reply(std::unexpected(message.error()));
    const Json& raw = args.raw();
    MessageDialogOptions options;
    options.message = *message;
    options.title = text_or(raw, "title", "");
    const std::string kind = text_or(raw, "kind", "info");
    // Any other kind, "question" for example, is shown as information.
    options.kind = kind == "error"     ? MessageKind::Error
                   : kind == "warning" ? MessageKind::Warning
                                       : MessageKind::Info;
    const std::string buttons = text_or(raw, "buttons", "Ok");
    if (buttons == "OkCancel") {
      options.buttons = {"Ok", "Cancel"};
    } else if (buttons == "YesNo") {
      options.buttons = {"Yes", "No"};
    } else if (buttons == "YesNoCancel") {
      options.buttons = {"Yes", "No", "Cancel"};
    } else {
      options.buttons = {"Ok"};
    }
    auto ok = text_or(raw, "okLabel", "");
    if (!ok.empty()) options.buttons.front() = ok;
    auto cancel = text_or(raw, "cancelLabel", "");
    // With a single button the last is also the first, so replacing it would overwrite the accept
    // label. "YesNoCancel" with cancelLabel "Later" shows Yes, No, Later, and the page is answered
    // with the label as shown, not with "Cancel".
    if (!cancel.empty() && options.buttons.size() > 1) options.buttons.back() = cancel;
    show_message_dialog(host.window, options,
                        [reply](std::string label) { reply(Json(std::move(label))); });
  };
}

}  // namespace velk::shell
