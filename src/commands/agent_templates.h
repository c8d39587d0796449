// The built-in agent templates for the new-agent form.
#pragma once

#include "app/app.h"
#include "commands/args.h"
#include "core/ipc.h"

namespace velk::commands {

CallResult agent_templates_list(const AppHandle& app, const Args& args);

}  // namespace velk::commands
