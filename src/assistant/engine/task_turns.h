// The engine's side of the workspace task runs (tools/workspace_tasks.h):
// one turn of a task's stored run, with the run in the run registry for the
// turn's length so that the user's cancel reaches it. Start-up installs it.
#pragma once

#include <memory>

#include "assistant/tools/workspace_tasks.h"

namespace velk::assistant::engine::task_turns {

std::shared_ptr<tools::workspace_tasks::TaskTurns> engine_task_turns();

}  // namespace velk::assistant::engine::task_turns
