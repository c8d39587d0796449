// The Applications settings: read and replace the stored editor and terminal
// choice, and detect which catalogue editors and terminals are installed.
//
// Threads: synchronous bodies. Detection runs its probe processes one after
// another, so the table marks `system_apps_detect` `kOffMain` and it
// answers from the blocking pool. get and set hold the configuration lock
// for one manager call (set also while the file is written).
#pragma once

#include "app.h"
#include "commands/args.h"
#include "core/ipc.h"

namespace velk::commands {

CallResult set_system_apps_settings(const AppHandle& app, const Args& args);
CallResult get_system_apps_settings(const AppHandle& app, const Args& args);
CallResult system_apps_detect(const AppHandle& app, const Args& args);

}  // namespace velk::commands
