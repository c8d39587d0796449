// The Applications settings: read and replace the stored editor and terminal
// choice, and detect which catalogue editors and terminals are installed;
// opening a workspace path outside the application (the desktop's opener,
// the chosen editor, a terminal emulator) and importing host files into a
// workspace folder.
//
// Threads: synchronous bodies. Detection runs its probe processes one after
// another, opening probes for commands, and an import copies whole files,
// so the table marks those `kOffMain` and they answer from the blocking
// pool. get and set hold the configuration lock for one manager call (set
// also while the file is written); opening reads the choice under it and
// lets it go before anything starts.
#pragma once

#include "app/app.h"
#include "commands/args.h"
#include "core/ipc.h"

namespace velk::commands {

CallResult set_system_apps_settings(const AppHandle& app, const Args& args);
CallResult get_system_apps_settings(const AppHandle& app, const Args& args);
CallResult system_apps_detect(const AppHandle& app, const Args& args);
CallResult open_workspace_path(const AppHandle& app, const Args& args);
CallResult workspace_import_files(const AppHandle& app, const Args& args);

}  // namespace velk::commands
