// Native dialogs, shared by the dialog plugin and the services the shell
// offers to command bodies.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "core/json.h"

namespace velk::shell {

enum class FileDialogKind { Open, Save };

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for any
};

struct FileDialogOptions {
  std::string title;
  std::string default_path;
  bool directory = false;  // Open only: choose folders
  bool multiple = false;   // Open only: answer a list
  std::vector<FileFilter> filters;
};

// Main thread. `done` gets null when cancelled, else a path (a list of paths
// for Open with `multiple`).
void show_file_dialog(GtkWindow* parent, FileDialogKind kind, const FileDialogOptions& options,
                      std::function<void(Json)> done);

struct MessageDialogOptions {
  std::string message;
  std::string title;
  std::string kind = "info";  // "info", "warning", "error"
  std::vector<std::string> buttons = {"Ok"};
};

// Main thread. `done` gets the label of the button pressed; closing the
// dialog counts as its last button.
void show_message_dialog(GtkWindow* parent, const MessageDialogOptions& options,
                         std::function<void(std::string)> done);

}  // namespace velk::shell
