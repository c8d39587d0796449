// The turn engine: one run of an assistant session, from the moment its
// task starts until it is completed, failed or cancelled. The model is
// asked for an answer, every tool call in it is executed through the tool
// router and its result stored, and the model is asked again, until it
// answers without tool calls. Sessions on an agent CLI go to the CLI bridge
// whole.
//
// Threads: runs as one task on the run time; files (images, the agent's
// configuration) are read on the blocking pool. Cancellation is tested
// after `run_started`, before every provider call and every tool call, and
// raced against every stream read and tool execution.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/engine/compaction.h"
#include "assistant/engine/engine.h"
#include "assistant/providers/types.h"

namespace velk::assistant::engine {

// Executes the run (creating it when the input names none). Returns
// success when the run ended completed, failed on a reported stream error
// or cancelled; errors for what could not be stored or reached (see the
// texts of AssistantEngineError).
boost::asio::awaitable<EngineResult<>> run_session_turn(AssistantDeps deps, RunTurnInput input);

// The context-limit failure text when `error` reports a context-length
// overflow; `error` unchanged otherwise.
std::string failure_message_with_compaction_context(std::string_view error,
                                                    const compaction::CompactionAttempt& attempt);

// The data of every image part of `messages` (once per part id) that lies
// in the workspace's image store; a part outside it or unreadable is logged
// and left out. Reads files: call it on the blocking pool.
std::map<std::string, providers::ResolvedImage> resolve_request_images(
    const std::filesystem::path& workspace_root,
    const std::vector<providers::ProviderInputMessage>& messages);

}  // namespace velk::assistant::engine
