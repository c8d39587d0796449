// The session store's operations behind sending a message and editing the
// follow-up queue: a user message stored (and queued) in one transaction,
// the session's active run, and the changes a queued message may still
// take while it is pending. Each change checks and writes in one
// transaction, so a message the engine already took is never changed.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "assistant/store/repository.h"

namespace velk::assistant::store {

// Stores a user message (a new id, the current time) and, with a
// connection id, its pending queue row, then moves the session's updated
// time to the message's; all or nothing.
Task<AssistantMessage> create_user_message_with_content(
    PoolPtr pool, std::string session_id, std::vector<ContentPart> content,
    std::optional<std::string> queue_connection_id);

// The newest run of the session that is queued, running or waiting for a
// tool: "Failed to load active run: {}".
Task<std::optional<AssistantRun>> load_active_run(PoolPtr pool, std::string session_id);

// Replaces a pending queued message's content with one text part; none
// when the message is not (or no longer) pending in that session.
Task<std::optional<AssistantMessage>> update_pending_queued_message(PoolPtr pool,
                                                                    std::string session_id,
                                                                    std::string message_id,
                                                                    std::string text);

// Deletes a pending queued message and its queue row; false when no
// pending row of that session matched.
Task<bool> delete_pending_queued_message(PoolPtr pool, std::string session_id,
                                         std::string message_id);

}  // namespace velk::assistant::store
