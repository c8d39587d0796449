// The "request" arguments of the assistant commands that take one, read
// with commands::Args::req<T>("request"). Only read, never written. The
// records check JSON types only: an empty text is accepted wherever a text
// is expected, and page sizes are bounded by the command, not here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "assistant/store/message.h"
#include "assistant/store/session.h"
#include "core/codec.h"

namespace velk::assistant {

// Every member may be missing, so every array of up to four elements reads.
struct CreateAssistantSessionRequest {
  std::optional<SessionKind> kind;
  std::optional<std::string> title;
  // The default context when missing; null is refused.
  SessionContext context;
  std::optional<std::string> parent_session_id;
};

struct LoadSessionMessagesPageRequest {
  std::string session_id;
  std::optional<AssistantMessageCursor> before;  // messages older than this one
  std::optional<std::uint32_t> limit;
  bool include_ancestors = false;
};

struct ListToolCallsRequest {
  std::string session_id;
  std::optional<std::string> run_id;
};

// The user's answer to a waiting ask-user question.
struct AssistantSubmitUserInputRequest {
  std::string pending_id;
  std::string answer;
  std::optional<std::uint64_t> selected_option_index;
  std::optional<std::vector<std::uint64_t>> selected_option_indexes;
};

}  // namespace velk::assistant

// Optional members are `defaulted`: the array forms may leave them off.
template <>
struct velk::json::Record<velk::assistant::CreateAssistantSessionRequest> {
  using T = velk::assistant::CreateAssistantSessionRequest;
  static constexpr std::string_view name = "CreateAssistantSessionRequest";
  static constexpr auto fields =
      std::make_tuple(defaulted("kind", &T::kind), defaulted("title", &T::title),
                      defaulted("context", &T::context), defaulted("parentSessionId", &T::parent_session_id));
};

template <>
struct velk::json::Record<velk::assistant::LoadSessionMessagesPageRequest> {
  using T = velk::assistant::LoadSessionMessagesPageRequest;
  static constexpr std::string_view name = "LoadSessionMessagesPageRequest";
  static constexpr auto fields =
      std::make_tuple(required("sessionId", &T::session_id), defaulted("before", &T::before),
                      defaulted("limit", &T::limit), defaulted("includeAncestors", &T::include_ancestors));
};

template <>
struct velk::json::Record<velk::assistant::ListToolCallsRequest> {
  using T = velk::assistant::ListToolCallsRequest;
  static constexpr std::string_view name = "ListToolCallsRequest";
  static constexpr auto fields =
      std::make_tuple(required("sessionId", &T::session_id), defaulted("runId", &T::run_id));
};

template <>
struct velk::json::Record<velk::assistant::AssistantSubmitUserInputRequest> {
  using T = velk::assistant::AssistantSubmitUserInputRequest;
  static constexpr std::string_view name = "AssistantSubmitUserInputRequest";
  static constexpr auto fields = std::make_tuple(
      required("pendingId", &T::pending_id), required("answer", &T::answer),
      defaulted("selectedOptionIndex", &T::selected_option_index),
      defaulted("selectedOptionIndexes", &T::selected_option_indexes));
};
