// The sessions the workspace commands bind, and the three store operations
// the binding needs, under the names the workspace commands use.
#pragma once

#include "assistant/repository.h"
#include "assistant/session.h"

namespace velk::commands::session_store {

using assistant::AssistantSession;
using assistant::SessionContext;
using assistant::SessionKind;
using assistant::WorkspaceAgentSummary;
using assistant::repository::create_session;
using assistant::repository::list_non_task_sessions;
using assistant::repository::update_session;

}  // namespace velk::commands::session_store
