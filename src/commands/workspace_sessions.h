// The sessions the workspace commands bind, and the three store operations
// the binding needs, under the names the workspace commands use.
#pragma once

#include "assistant/store/repository.h"
#include "assistant/store/session.h"

namespace velk::commands::session_store {

using assistant::AssistantSession;
using assistant::SessionContext;
using assistant::SessionKind;
using assistant::WorkspaceAgentSummary;
using assistant::store::create_session;
using assistant::store::list_non_task_sessions;
using assistant::store::update_session;

}  // namespace velk::commands::session_store
