/*
 * Turns one Codex item into parts of the turn's assistant message, stored tool calls and events
 * for the user interface. `handle_codex_item` sends MCP tool calls through two halves,
 * registration and result, and completed items of other types through a table of note functions.
 * All of them work on the driver's `CodexStreamState`, whose records of item ids tie the two
 * halves together. Notes only grow the parts in memory; these reach the store with the flush after
 * a tool call is registered or when the driver finalizes the message.
 */
#include "assistant/local_agent/codex_items.h"

#include <fmt/format.h>

#include <array>
#include <set>
#include <utility>

#include "assistant/store/events.h"
#include "assistant/store/repository.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/try.h"
#include "net/sse.h"

namespace velk::assistant::local_agent {
namespace {

constexpr std::string_view kCodexItemsTarget = "velk_lib::assistant::local_agent";
// Must match the server name in the configuration overrides ("mcp_servers.velk"); otherwise the
// application's own tools would be stored as "velk/tool" instead of "tool".
constexpr std::string_view kOwnServer = "velk";

using ItemResult = std::expected<void, LocalAgentRunError>;

// A member of an item of another JSON kind counts as absent.
using net::sse::member;
using net::sse::string_member;

// An item without a text status reads as completed, so a bare file change gives "Codex file change
// completed".
std::string status_of(const Json& item) {
  const auto* status = string_member(item, "status");
  return status ? *status : std::string("completed");
}

// The message of an item's "error" object, when it has a text one.
const std::string* error_message(const Json& item) {
  const auto* error = member(item, "error");
  return error ? string_member(*error, "message") : nullptr;
}

// What a completed item of a note-taking type adds to the message, and the
// event that announces it (none for some).
struct NoteContext {
  // References only: the context lives inside one `handle_codex_item` call. Because `state` is a
  // reference, the const methods and functions taking a const context still change the turn's
  // state.
  const AssistantDeps& deps;
  const AssistantSession& session;
  const std::string& run_id;
  const AssistantMessage& message;
  CodexStreamState& state;

  void emit(AssistantUiEvent event) const {
    store::events::emit_or_drop(deps.app, session, run_id, std::move(event));
  }
  void think(std::string text, bool announce) const {
    // The text is copied into the part first and moved into the event afterwards; the other way
    // round the part could be left empty. Without `announce` the note appears only in the
    // message's content.
    state.parts.push_back(content_part::Thinking{text, std::nullopt});
    if (announce) emit(ui_event::AssistantThinkingDelta{message.id, std::move(text)});
  }
};

// Reached with completed items only, so the whole message goes out as a single delta.
void take_agent_message(const NoteContext& c, const Json& item) {
  const auto* text = string_member(item, "text");
  if (!text) return;
  push_codex_text(c.state.parts, *text);
  c.emit(ui_event::AssistantDelta{c.message.id, *text});
}

// Every reasoning item becomes a part of its own, which also ends the current text part: the next
// agent message starts a new one.
void take_reasoning(const NoteContext& c, const Json& item) {
  if (const auto* text = string_member(item, "text")) c.think(*text, true);
}

void take_work_summary(const NoteContext& c, const Json& item) {
  if (auto summary = codex_auxiliary_item_summary(item)) c.think(std::move(*summary), true);
}

// An error item is a note inside the message and does not fail the turn. This differs from the
// "error" event of the exec stream, which the driver records as the attempt's failure.
void take_error(const NoteContext& c, const Json& item) {
  if (const auto* text = string_member(item, "message")) c.think(*text, false);
}

using TakeNote = void (*)(const NoteContext&, const Json&);
// The size is written by hand, so a new row needs it raised. Raising it without adding a row would
// leave an entry with an empty name and a null function. MCP tool calls are not listed because
// they must await the store, while these functions are plain calls.
constexpr std::array<std::pair<std::string_view, TakeNote>, 6> kNotes{{
    {"agent_message", take_agent_message},
    {"reasoning", take_reasoning},
    {"command_execution", take_work_summary},
    {"file_change", take_work_summary},
    {"web_search", take_work_summary},
    {"error", take_error},
}};

// The first half of an MCP tool call: the stored call (running), its
// tool_use part and a flush, once per item id.
boost::asio::awaitable<ItemResult> persist_codex_mcp_tool_use(const NoteContext& c,
                                                              const Json& item) {
  const auto* given = string_member(item, "id");
  std::string item_id = given && !given->empty() ? *given : new_uuid();
  // The same item comes back as started, updated and completed; whichever arrives first registers
  // the call and the others stop here.
  if (c.state.registered_mcp_items.contains(item_id)) co_return ItemResult{};
  // For run "r1" and item "item_3" this gives "codex:r1:item_3".
  std::string tool_call_id = codex_tool_call_id(c.run_id, item_id);
  std::string tool_name = codex_tool_name(item);
  const auto* given_arguments = member(item, "arguments");
  Json arguments = given_arguments ? *given_arguments : Json::object();
  auto stored = co_await store::create_tool_call(c.deps.db, tool_call_id, c.run_id, c.session.id,
                                                 tool_name, arguments, ToolCallStatus::Running);
  if (!stored) {
    // A Codex process counts its items from the start, so a later attempt of
    // the run may name an item as an earlier one did: its call takes the
    // first free "{id}:{n}".
    auto taken = co_await store::list_tool_calls(c.deps.db, c.session.id, c.run_id);
    // Stays empty when the list cannot be read; then no second try is made and the first store
    // error is returned below.
    std::set<std::string> ids;
    if (taken)
      for (const auto& call : *taken) ids.insert(call.id);
    // Retries only when the id is really taken. Any other store failure keeps its error and ends
    // the turn.
    if (ids.contains(tool_call_id)) {
      const std::string first = tool_call_id;
      // With "codex:r1:item_0" and "codex:r1:item_0:2" both taken, the call is stored as
      // "codex:r1:item_0:3".
      for (int n = 2; ids.contains(tool_call_id); ++n)
        tool_call_id = fmt::format("{}:{}", first, n);
      stored = co_await store::create_tool_call(c.deps.db, tool_call_id, c.run_id, c.session.id,
                                                tool_name, arguments, ToolCallStatus::Running);
    }
  }
  if (!stored) co_return std::unexpected(LocalAgentRunError::failed(std::move(stored.error())));
  c.emit(ui_event::ToolCallStarted{std::move(*stored)});
  c.state.parts.push_back(
      content_part::ToolUse{tool_call_id, std::move(tool_name), std::move(arguments)});
  // Recorded only after the store accepted the call, so an item whose registration failed does not
  // count as registered.
  c.state.registered_mcp_items.insert(item_id);
  // The stored id may end in a number, as in ":2", and cannot then be rebuilt from the item id, so
  // the result half looks it up here.
  c.state.mcp_tool_call_ids[item_id] = std::move(tool_call_id);
  // Saves the assistant message with its tool_use part now, before the result half creates the
  // tool message that answers it.
  co_await flush_codex_assistant_message_content(c.deps, c.session, c.run_id, c.message, c.state);
  co_return ItemResult{};
}

// The second half, for the completed item: the call's outcome and the tool
// message that carries it.
boost::asio::awaitable<ItemResult> apply_codex_mcp_tool_result(const NoteContext& c,
                                                               const Json& item) {
  const auto* id = string_member(item, "id");
  if (!id) co_return std::unexpected(LocalAgentRunError::failed("Codex MCP tool item missing id"));
  auto known = c.state.mcp_tool_call_ids.find(*id);
  std::string tool_call_id =
      known != c.state.mcp_tool_call_ids.end() ? known->second : codex_tool_call_id(c.run_id, *id);
  const auto* status = string_member(item, "status");
  std::optional<std::string> error;
  if (const auto* text = error_message(item)) error = *text;
  // An error message alone is enough: an item with one counts as failed even if its status says
  // "completed".
  const bool failed = error || (status && *status == "failed");
  Json payload = codex_mcp_result_payload(member(item, "result"));
  // A failed call's result is replaced by an object with the error text, such as {"error": "MCP
  // tool execution failed"} when Codex gave no message.
  if (failed) {
    payload = Json::object();
    payload["error"] = error.value_or("MCP tool execution failed");
  }

  std::optional<Json> result;
  // Copied rather than moved, because the tool message below carries the same payload. A failed
  // call is updated without a result.
  if (!failed) result = payload;
  const auto status_now = failed ? ToolCallStatus::Failed : ToolCallStatus::Completed;
  auto updated = co_await store::update_tool_call(c.deps.db, tool_call_id, status_now,
                                                  std::move(result), error);
  // Not fatal: the turn goes on, but this call gets neither an outcome event nor a tool message. A
  // failure to create the tool message further down does end the turn.
  if (!updated) {
    log::warn(kCodexItemsTarget, "Codex MCP tool update failed even after tool_use was registered",
              {log::kv("tool_call_id", tool_call_id), log::kv("error", updated.error())});
    co_return ItemResult{};
  }
  // Taken before `updated` is moved into the event; the tool message needs both times.
  const auto started_at = updated->started_at;
  const auto completed_at = updated->completed_at;
  if (failed) {
    c.emit(ui_event::ToolCallFailed{std::move(*updated)});
  } else {
    c.emit(ui_event::ToolCallCompleted{std::move(*updated)});
  }
  std::vector<ContentPart> content;
  content.push_back(
      content_part::ToolResult{tool_call_id, std::move(payload), started_at, completed_at});
  Json metadata = Json::object();
  metadata["source"] = std::string(kCodexSource);
  VELK_CO_TRY_MAP(auto tool_message,
                  co_await store::create_message(c.deps.db, c.session.id, MessageRole::Tool,
                                                 std::move(content), std::move(metadata)),
                  LocalAgentRunError::failed);
  c.emit(ui_event::MessageCreated{std::move(tool_message)});
  co_return ItemResult{};
}

}  // namespace

boost::asio::awaitable<std::expected<void, LocalAgentRunError>> handle_codex_item(
    const AssistantDeps& deps, const AssistantSession& session, const std::string& run_id,
    const AssistantMessage& message, CodexStreamState& state, const Json& item, bool completed) {
  const auto* type = string_member(item, "type");
  if (!type) co_return ItemResult{};
  const NoteContext context{deps, session, run_id, message, state};
  if (*type == "mcp_tool_call") {
    auto registered = co_await persist_codex_mcp_tool_use(context, item);
    // Leaves with the store's error, or with success while the call is still running. An item
    // first seen in its completed form passes through and does both halves in one call.
    if (!registered || !completed) co_return registered;
    co_return co_await apply_codex_mcp_tool_result(context, item);
  }
  if (!completed) co_return ItemResult{};
  // A type without a row matches nothing and is dropped without an error.
  for (const auto& [name, take] : kNotes)
    if (name == *type) take(context, item);
  co_return ItemResult{};
}

boost::asio::awaitable<void> flush_codex_assistant_message_content(const AssistantDeps& deps,
                                                                   const AssistantSession& session,
                                                                   const std::string& run_id,
                                                                   const AssistantMessage& message,
                                                                   CodexStreamState& state) {
  // Returns nothing, so a failed save cannot fail the turn here; the parts stay in the state for
  // the next flush or the final store.
  co_await flush_assistant_message_content(deps, session, run_id, message, state.parts,
                                           state.last_update_emit, kCodexFlushWarning);
}

void push_codex_text(std::vector<ContentPart>& parts, std::string_view text) {
  if (text.empty()) return;
  // Only the last part is looked at: text that follows a thinking or tool_use part is not joined
  // to text before it.
  auto* last = parts.empty() ? nullptr : std::get_if<content_part::Text>(&parts.back());
  if (!last) {
    parts.push_back(content_part::Text{std::string(text)});
    return;
  }
  // "A" then "B" gives "A", a blank line and "B"; "A" with a line break at its end gets "B" on the
  // next line. The empty test must come first because `back()` on an empty string is undefined.
  if (!last->text.empty() && last->text.back() != '\n') last->text += "\n\n";
  last->text += text;
}

std::string codex_tool_name(const Json& item) {
  const auto* server = string_member(item, "server");
  const auto* tool = string_member(item, "tool");
  const std::string tool_name = tool ? *tool : "unknown";
  // Server "velk" with tool "read" gives "read", server "docs" with tool "find" gives "docs/find",
  // and an item with neither gives "mcp/unknown".
  if (server && *server == kOwnServer) return tool_name;
  return fmt::format("{}/{}", server ? *server : "mcp", tool_name);
}

std::string codex_tool_call_id(std::string_view run_id, std::string_view item_id) {
  return fmt::format("codex:{}:{}", run_id, item_id);
}

Json codex_mcp_result_payload(const Json* result) {
  if (!result) return nullptr;
  // The order is the preference, and a null member counts as missing: a null "structured_content"
  // beside a filled "content" yields the content.
  for (const char* key : {"structured_content", "content"}) {
    const auto* found = member(*result, key);
    if (found && !found->is_null()) return *found;
  }
  return *result;
}

std::optional<std::string> codex_auxiliary_item_summary(const Json& item) {
  const auto* type = string_member(item, "type");
  if (!type) return std::nullopt;
  if (*type == "command_execution") {
    const auto* command = string_member(item, "command");
    if (!command) return std::nullopt;
    // For the command "ls" without a status the note reads "Codex command `ls` completed".
    return fmt::format("Codex command `{}` {}", *command, status_of(item));
  }
  if (*type == "file_change") return fmt::format("Codex file change {}", status_of(item));
  if (*type == "web_search") {
    const auto* query = string_member(item, "query");
    if (!query) return std::nullopt;
    return fmt::format("Codex web search `{}`", *query);
  }
  return std::nullopt;
}

}  // namespace velk::assistant::local_agent
