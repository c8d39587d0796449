// The build's version text, as the About tab shows it.
#pragma once

#include "app/app.h"
#include "commands/args.h"
#include "core/ipc.h"

namespace velk::commands {

CallResult app_version_detail(const AppHandle& app, const Args& args);

}  // namespace velk::commands
