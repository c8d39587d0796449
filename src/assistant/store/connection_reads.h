// Reads of the session store on a connection the caller already holds, for
// a job that reads more of a workspace's database at once (the workspace
// list): they take no connection and no hop between threads of their own.
// Each runs on the blocking pool, inside the caller's job.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "assistant/records/session.h"
#include "db/connection.h"
#include "db/pool.h"

namespace velk::assistant::store {

// The sessions that are no task's, most recently updated first, as
// list_non_task_sessions reads them. "Failed to list non-task assistant
// sessions: {}".
std::expected<std::vector<AssistantSession>, std::string> read_non_task_sessions(
    db::Connection& conn);

// count_session_chain_messages on `conn`, a connection of `pool` (whose
// counts it reuses and keeps). "Failed to count assistant messages: {}".
std::expected<std::uint32_t, std::string> count_session_chain_messages_on(
    db::Connection& conn, const std::shared_ptr<db::Pool>& pool, const std::string& session_id,
    bool include_ancestors);

}  // namespace velk::assistant::store
