// A message of a session and its content parts (text, thinking, a tool call
// of the model, a tool's result, an image attachment), and the records of
// history paging. Content parts use snake_case keys, unlike the other
// conversation records. Free JSON values (tool arguments, results, provider
// metadata) keep the members of every object sorted by key.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "assistant/records/run.h"
#include "core/codec.h"

namespace velk::assistant {

enum class MessageRole { System, User, Assistant, Tool };

namespace content_part {

struct Text {
  std::string text;
  bool operator==(const Text&) const = default;
  VELK_RECORD(Text, required("text", &T::text));
};

// A signature belongs to the reasoning text of its own part: further
// reasoning of the same answer goes into a new part.
struct Thinking {
  std::string text;
  std::optional<std::string> signature;
  bool operator==(const Thinking&) const = default;
  VELK_RECORD(Thinking, required("text", &T::text), defaulted("signature", &T::signature));
};

struct ToolUse {
  std::string tool_call_id;  // shared with the tool_result part that answers it
  std::string tool_name;
  Json arguments;  // null when the reader found none
  bool operator==(const ToolUse&) const = default;
  VELK_RECORD(ToolUse, required("tool_call_id", &T::tool_call_id),
              required("tool_name", &T::tool_name),
              defaulted("arguments", &T::arguments).keys_sorted());
};

struct ToolResult {
  std::string tool_call_id;
  Json payload;
  std::optional<std::int64_t> started_at;  // Unix milliseconds
  std::optional<std::int64_t> completed_at;
  bool operator==(const ToolResult&) const = default;
  VELK_RECORD(ToolResult, required("tool_call_id", &T::tool_call_id),
              required("payload", &T::payload).keys_sorted(),
              defaulted("started_at", &T::started_at), defaulted("completed_at", &T::completed_at));
};

struct Image {
  std::string id;          // the UUID naming the file in the image store
  std::string path;        // ".velk/images/<uuid>.<ext>", relative to the workspace root
  std::string media_type;  // image/png, image/jpeg, image/gif or image/webp
  std::optional<std::string> filename;  // the user's source file
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  bool operator==(const Image&) const = default;
  VELK_RECORD(Image, required("id", &T::id), required("path", &T::path),
              required("media_type", &T::media_type), defaulted("filename", &T::filename),
              defaulted("width", &T::width), defaulted("height", &T::height));
};

}  // namespace content_part

// Tagged by "type": text, thinking, tool_use, tool_result, image.
using ContentPart = std::variant<content_part::Text, content_part::Thinking, content_part::ToolUse,
                                 content_part::ToolResult, content_part::Image>;

// A one-line rendering for error messages: `Text { text: "hi" }`, optional
// members as `None` or `Some(...)`, JSON values in their compact text.
std::string debug_string(const ContentPart& part);

struct AssistantMessage {
  std::string id;
  std::string session_id;
  MessageRole role = MessageRole::User;
  // May be empty: an answer is stored before its parts stream in.
  std::vector<ContentPart> content;
  std::int64_t created_at = 0;  // Unix milliseconds
  std::optional<Json> provider_metadata;

  bool operator==(const AssistantMessage&) const = default;
  VELK_RECORD(AssistantMessage, required("id", &T::id), required("sessionId", &T::session_id),
              required("role", &T::role), required("content", &T::content),
              required("createdAt", &T::created_at),
              optional("providerMetadata", &T::provider_metadata).keys_sorted());
};

// A position in a session's history, as the `before` of a page request.
struct AssistantMessageCursor {
  std::string session_id;
  std::int64_t created_at = 0;
  std::string message_id;

  bool operator==(const AssistantMessageCursor&) const = default;
  VELK_RECORD(AssistantMessageCursor, required("sessionId", &T::session_id),
              required("createdAt", &T::created_at), required("messageId", &T::message_id));
};

struct AssistantMessagePage {
  std::vector<AssistantMessage> messages;  // oldest first
  std::vector<ToolInvocation> tool_calls;  // those the page's parts name, oldest start first
  std::optional<AssistantMessageCursor> next_cursor;
  bool has_more = false;
  std::uint32_t total_count = 0;
  VELK_RECORD(AssistantMessagePage, required("messages", &T::messages),
              required("toolCalls", &T::tool_calls), optional("nextCursor", &T::next_cursor),
              required("hasMore", &T::has_more), required("totalCount", &T::total_count));
};

}  // namespace velk::assistant

template <>
struct velk::json::Enum<velk::assistant::MessageRole> {
  using E = velk::assistant::MessageRole;
  static constexpr std::string_view name = "MessageRole";
  static constexpr std::array values = {std::pair{E::System, std::string_view("system")},
                                        std::pair{E::User, std::string_view("user")},
                                        std::pair{E::Assistant, std::string_view("assistant")},
                                        std::pair{E::Tool, std::string_view("tool")}};
};

// The optional members of a part are `defaulted` rather than `optional`:
// the array form may leave them off the end.

template <>
struct velk::json::Tagged<velk::assistant::ContentPart> {
  static constexpr std::string_view name = "ContentPart";
  static constexpr std::string_view tag = "type";
  static constexpr std::array<std::string_view, 5> tags = {"text", "thinking", "tool_use",
                                                           "tool_result", "image"};
  static constexpr std::array<std::string_view, 5> variants = {"Text", "Thinking", "ToolUse",
                                                               "ToolResult", "Image"};
};
