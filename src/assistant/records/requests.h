// The "request" arguments of the assistant commands that take one, read
// with commands::Args::req<T>("request"). Only read, never written. The
// records check JSON types only: an empty text is accepted wherever a text
// is expected, and page sizes are bounded by the command, not here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "assistant/records/message.h"
#include "assistant/records/session.h"
#include "core/codec.h"

namespace velk::assistant {

// Every member may be missing, so every array of up to four elements reads.
struct CreateAssistantSessionRequest {
  std::optional<SessionKind> kind;
  std::optional<std::string> title;
  // The default context when missing; null is refused.
  SessionContext context;
  std::optional<std::string> parent_session_id;
  VELK_RECORD(CreateAssistantSessionRequest, defaulted("kind", &T::kind),
              defaulted("title", &T::title), defaulted("context", &T::context),
              defaulted("parentSessionId", &T::parent_session_id));
};

struct LoadSessionMessagesPageRequest {
  std::string session_id;
  std::optional<AssistantMessageCursor> before;  // messages older than this one
  std::optional<std::uint32_t> limit;
  bool include_ancestors = false;
  VELK_RECORD(LoadSessionMessagesPageRequest, required("sessionId", &T::session_id),
              defaulted("before", &T::before), defaulted("limit", &T::limit),
              defaulted("includeAncestors", &T::include_ancestors));
};

struct ListToolCallsRequest {
  std::string session_id;
  std::optional<std::string> run_id;
  VELK_RECORD(ListToolCallsRequest, required("sessionId", &T::session_id),
              defaulted("runId", &T::run_id));
};

// The user's answer to a waiting ask-user question.
struct AssistantSubmitUserInputRequest {
  std::string pending_id;
  std::string answer;
  std::optional<std::uint64_t> selected_option_index;
  std::optional<std::vector<std::uint64_t>> selected_option_indexes;
  VELK_RECORD(AssistantSubmitUserInputRequest, required("pendingId", &T::pending_id),
              required("answer", &T::answer),
              defaulted("selectedOptionIndex", &T::selected_option_index),
              defaulted("selectedOptionIndexes", &T::selected_option_indexes));
};

}  // namespace velk::assistant

// Optional members are `defaulted`: the array forms may leave them off.
