// Native dialogs, shared by the dialog plugin and the services the shell
// offers to command bodies. Their options are the ones bodies pass
// (app/shell_services.h).
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/shell_services.h"

namespace velk::shell {

enum class FileDialogKind { Open, Save };

// Main thread. `done` gets none when cancelled, else the chosen paths (at
// most one unless opening with `multiple`).
void show_file_dialog(GtkWindow* parent, FileDialogKind kind, const FileDialogOptions& options,
                      std::function<void(std::optional<std::vector<std::string>>)> done);

// Main thread. `done` gets the label of the button pressed; closing the
// dialog counts as its last button.
void show_message_dialog(GtkWindow* parent, const MessageDialogOptions& options,
                         std::function<void(std::string)> done);

}  // namespace velk::shell
