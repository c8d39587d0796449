/*
 * Rewrites stored messages into a provider conversation in one forward pass followed by two
 * cleanups over the same output list. The pass merges neighbouring messages of the same user or
 * assistant role and moves tool results next to their calls. Only then are unanswered calls
 * removed, and after them the assistant messages this left without content. Replacing images is a
 * separate step that works on a list already in provider form.
 */
#include "assistant/engine/history.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "core/log.h"

namespace velk::assistant::engine {
namespace {

constexpr std::string_view kHistoryTarget = "velk_lib::assistant::engine";
// Tools of the application's own MCP server, as an agent CLI named them.
constexpr std::string_view kOwnServerPrefix = "mcp__velk__";

using providers::ProviderInputMessage;

// Only text and thinking parts can count as empty; a tool call, a tool result or an image is
// content by its mere presence.
bool non_empty(const ContentPart& part) {
  if (const auto* t = std::get_if<content_part::Text>(&part)) return !t->text.empty();
  if (const auto* t = std::get_if<content_part::Thinking>(&part)) return !t->text.empty();
  return true;
}

bool has_non_empty_part(const std::vector<ContentPart>& parts) {
  return std::any_of(parts.begin(), parts.end(), non_empty);
}

bool has_tool_use(const ProviderInputMessage& m, std::string_view id) {
  return std::any_of(m.content.begin(), m.content.end(), [&](const ContentPart& p) {
    const auto* use = std::get_if<content_part::ToolUse>(&p);
    return use && use->tool_call_id == id;
  });
}

bool has_tool_result(const ProviderInputMessage& m, std::string_view id) {
  return std::any_of(m.content.begin(), m.content.end(), [&](const ContentPart& p) {
    const auto* result = std::get_if<content_part::ToolResult>(&p);
    return result && result->tool_call_id == id;
  });
}

// Consecutive user messages become one: the newcomer's texts, joined by a
// line feed, go into the last text part of the previous one. Its other
// parts (images) are not carried over.
void merge_user_message(ProviderInputMessage& previous, const AssistantMessage& message) {
  // With "a" already in the previous message and newcomer texts "b" and "c", joined is "b\nc" and
  // the result reads "a\n\nb\nc".
  std::string joined;
  bool first = true;
  for (const auto& part : message.content)
    if (const auto* t = std::get_if<content_part::Text>(&part)) {
      if (!first) joined += '\n';
      joined += t->text;
      first = false;
    }
  if (joined.empty()) return;
  // Searching from the back finds the last text part even when an image follows it. With no text
  // part at all, a new one is appended after the loop.
  for (auto it = previous.content.rbegin(); it != previous.content.rend(); ++it)
    if (auto* t = std::get_if<content_part::Text>(&*it)) {
      if (t->text.empty())
        t->text = std::move(joined);
      else
        t->text += "\n\n" + joined;
      return;
    }
  previous.content.emplace_back(content_part::Text{std::move(joined)});
}

// A dropped placeholder leaves no trace in the output, so the user messages on either side of it
// become neighbours and are merged.
void add_assistant_message(std::vector<ProviderInputMessage>& out,
                           const AssistantMessage& message) {
  if (!has_non_empty_part(message.content)) {
    log::debug(kHistoryTarget, "Dropping empty assistant placeholder from provider history",
               {log::kv("message_id", message.id)});
    return;
  }
  // The renaming works on a copy because the stored message must stay as it is. For example,
  // "mcp__velk__fs_read" becomes "fs_read".
  std::vector<ContentPart> parts = message.content;
  for (auto& part : parts)
    if (auto* use = std::get_if<content_part::ToolUse>(&part);
        use && use->tool_name.starts_with(kOwnServerPrefix))
      use->tool_name.erase(0, kOwnServerPrefix.size());
  // A tool message in between makes the last role Tool, so the next assistant message then starts
  // a new entry instead of joining its calls to ones already answered.
  if (!out.empty() && out.back().role == MessageRole::Assistant) {
    auto& content = out.back().content;
    content.insert(content.end(), std::make_move_iterator(parts.begin()),
                   std::make_move_iterator(parts.end()));
  } else {
    out.push_back(ProviderInputMessage{MessageRole::Assistant, std::move(parts)});
  }
}

// A tool message goes right after the assistant message that asked for it
// (and after the tool messages already following that one).
void place_tool_message(std::vector<ProviderInputMessage>& out, const AssistantMessage& message) {
  // The first result alone decides where the message goes; any further results in it travel along
  // to the same place.
  const content_part::ToolResult* first_result = nullptr;
  for (const auto& part : message.content)
    if ((first_result = std::get_if<content_part::ToolResult>(&part))) break;
  if (!first_result) {
    log::warn(kHistoryTarget, "Dropping tool message with no ToolResult part",
              {log::kv("message_id", message.id)});
    return;
  }
  const std::string& call_id = first_result->tool_call_id;
  // The search runs backwards, so if a call id occurs in several assistant messages, the most
  // recent one gets the result.
  auto owner = std::find_if(out.rbegin(), out.rend(), [&](const ProviderInputMessage& m) {
    return m.role == MessageRole::Assistant && has_tool_use(m, call_id);
  });
  if (owner == out.rend()) {
    log::warn(kHistoryTarget,
              "Dropping orphan tool message (no assistant in history claims this tool_call_id)",
              {log::kv("session_id", message.session_id), log::kv("message_id", message.id),
               log::kv("tool_call_id", call_id)});
    return;
  }
  // Skipping the tool messages already there keeps results in arrival order. With user, assistant,
  // user in the list, a late result for the assistant's call lands at index 2, before the second
  // user message.
  auto at = owner.base();  // just after the owning assistant message
  while (at != out.end() && at->role == MessageRole::Tool) ++at;
  out.insert(at, ProviderInputMessage{MessageRole::Tool, message.content});
}

// Tool calls that no later tool message answers are removed.
void strip_unanswered_tool_calls(std::vector<ProviderInputMessage>& out) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i].role != MessageRole::Assistant) continue;
    // The ids are copied as strings because the erase below moves and destroys the parts they come
    // from.
    std::vector<std::string> ids;
    for (const auto& part : out[i].content)
      if (const auto* use = std::get_if<content_part::ToolUse>(&part))
        ids.push_back(use->tool_call_id);
    for (const auto& id : ids) {
      // The search starts after the message itself, so a result standing earlier in the list does
      // not count as an answer.
      const bool answered =
          std::any_of(out.begin() + static_cast<std::ptrdiff_t>(i) + 1, out.end(),
                      [&](const ProviderInputMessage& m) {
                        return m.role == MessageRole::Tool && has_tool_result(m, id);
                      });
      if (answered) continue;
      auto& content = out[i].content;
      if (std::none_of(content.begin(), content.end(), [&](const ContentPart& p) {
            const auto* use = std::get_if<content_part::ToolUse>(&p);
            return use && use->tool_call_id == id;
          }))
        continue;  // an id repeated in the message, already stripped
      log::warn(kHistoryTarget,
                "Stripping orphan tool_use from assistant message (no tool_result in history)",
                {log::kv("tool_call_id", id)});
      // Removes every part with this id at once, which is why a repeated id may find nothing left
      // on its next turn.
      std::erase_if(content, [&](const ContentPart& p) {
        const auto* use = std::get_if<content_part::ToolUse>(&p);
        return use && use->tool_call_id == id;
      });
    }
  }
}

}  // namespace

std::vector<ProviderInputMessage> normalize_history_for_provider(
    const std::vector<AssistantMessage>& messages) {
  std::vector<ProviderInputMessage> out;
  for (const auto& message : messages) {
    switch (message.role) {
      case MessageRole::System:
        out.push_back(ProviderInputMessage{MessageRole::System, message.content});
        break;
      case MessageRole::User:
        if (!out.empty() && out.back().role == MessageRole::User)
          merge_user_message(out.back(), message);
        else
          out.push_back(ProviderInputMessage{MessageRole::User, message.content});
        break;
      case MessageRole::Assistant:
        add_assistant_message(out, message);
        break;
      case MessageRole::Tool:
        place_tool_message(out, message);
        break;
    }
  }
  // This has to wait until all messages are placed, since a call's result is stored after the call
  // and would still be missing during the loop.
  strip_unanswered_tool_calls(out);
  // An assistant message made up only of unanswered calls is empty by now, although it passed the
  // check when it was added.
  std::erase_if(out, [](const ProviderInputMessage& m) {
    return m.role == MessageRole::Assistant && !has_non_empty_part(m.content);
  });
  return out;
}

// Replacing the part instead of erasing it keeps a message that held only an image from ending up
// empty. Images are looked for among the message's own parts only, not inside a tool result.
std::vector<ProviderInputMessage> strip_unsupported_images(
    std::vector<ProviderInputMessage> messages) {
  for (auto& message : messages)
    for (auto& part : message.content)
      if (std::holds_alternative<content_part::Image>(part))
        part = content_part::Text{"[image omitted]"};
  return messages;
}

}  // namespace velk::assistant::engine
