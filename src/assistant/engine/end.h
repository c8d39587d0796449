// Ending a run that did not complete normally, and cleaning up after a turn
// that produced no answer. Each runs inside the task that executes the run,
// so at most one of them is active for a run at a time; none touches the
// run registry (the run's task releases its registration).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "assistant/engine/engine.h"
#include "assistant/records/run.h"
#include "assistant/records/session.h"

namespace velk::assistant::engine {

// The run's open (pending, running) tool calls fail with "Run cancelled",
// oldest first, each announced with `tool_call_failed`; the run is stored
// cancelled with no error, the given usage (the stored one when none is
// given) and its notices, then `run_cancelled` is emitted. Stops at the
// first database failure: a persistence error.
boost::asio::awaitable<EngineResult<>> cancel_run(AssistantDeps deps, AssistantSession session,
                                                  std::string run_id,
                                                  std::optional<RunUsage> usage);

// The same with `failure` as the tool calls' and the run's error, status
// failed and `run_failed`.
boost::asio::awaitable<EngineResult<>> fail_run(AssistantDeps deps, AssistantSession session,
                                                std::string run_id, std::string failure,
                                                std::optional<RunUsage> usage);

// After a turn that ended without any answer: deletes the text-only queued
// messages delivered to the run (queue order), then the user message that
// started it when text-only or gone (once), then the empty answer message,
// each announced with `message_deleted`. Messages with an image stay. Never
// fails: every problem is logged and the rest goes on.
boost::asio::awaitable<void> discard_unanswered_run_input(
    AssistantDeps deps, AssistantSession session, std::string run_id,
    std::optional<std::string> user_message_id, std::optional<std::string> answer_message_id);

}  // namespace velk::assistant::engine
