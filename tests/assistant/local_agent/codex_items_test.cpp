// The Codex items on a real workspace database: which phase of which item
// type changes the assistant message's parts, which events announce it,
// and the two halves of an MCP tool call with what they store.
#include "assistant/local_agent/codex_items.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "support.h"

namespace velk::assistant::local_agent {
namespace {

namespace cp = content_part;
using testing::ok;

class CodexItems : public testing::CliTurnTest {
 protected:
  CodexItems() {
    run_ = stored_run("cli", "codex");
    message_ = message(MessageRole::Assistant, {cp::Text{""}});
  }

  std::expected<void, LocalAgentRunError> item(const Json& value, bool completed = true) {
    return rt::block_on(
        handle_codex_item(deps_, session_, run_.id, message_, state_, value, completed));
  }
  // The item in all three phases, as the exec stream reports it.
  void phases(const Json& value) {
    ASSERT_TRUE(item(value, false));
    ASSERT_TRUE(item(value, false));
    ASSERT_TRUE(item(value, true));
  }
  std::vector<ToolInvocation> tool_calls() {
    return ok(store::list_tool_calls(deps_.db, session_.id, run_.id));
  }
  std::vector<std::string> payload_texts(const std::string& type) {
    std::vector<std::string> out;
    for (const auto& e : emitter_->of_type(type))
      out.push_back(e["event"]["payload"]["text"].get<std::string>());
    return out;
  }

  AssistantRun run_;
  AssistantMessage message_;
  CodexStreamState state_;
};

TEST_F(CodexItems, CompletedItemsBecomeTextAndNotesOnce) {
  phases({{"type", "agent_message"}, {"id", "a"}, {"text", "A"}});
  phases({{"type", "agent_message"}, {"id", "b"}, {"text", "B\n"}});
  phases({{"type", "agent_message"}, {"id", "c"}, {"text", "C"}});  // after a newline: directly
  phases({{"type", "agent_message"}, {"id", "d"}, {"text", ""}});   // only its event
  phases({{"type", "reasoning"}, {"text", "pondering"}});
  phases({{"type", "reasoning"}, {"text", ""}});
  phases({{"type", "command_execution"}, {"command", "ls -la"}});  // no status: completed
  phases({{"type", "command_execution"}, {"command", 7}, {"status", "failed"}});
  phases({{"type", "file_change"}, {"status", "failed"}});
  phases({{"type", "web_search"}, {"query", "asio awaitable"}});
  phases({{"type", "web_search"}});
  phases({{"type", "error"}, {"message", "model overloaded"}});
  phases({{"type", "todo_list"}, {"text", "never"}});
  phases({{"type", 3}, {"text", "never"}});
  phases({{"text", "never"}});
  phases("not an object");
  phases({{"type", "agent_message"}, {"text", "after notes"}});

  EXPECT_EQ(state_.parts, (std::vector<ContentPart>{
                              cp::Text{"A\n\nB\nC"},
                              cp::Thinking{"pondering", std::nullopt},
                              cp::Thinking{"", std::nullopt},
                              cp::Thinking{"Codex command `ls -la` completed", std::nullopt},
                              cp::Thinking{"Codex file change failed", std::nullopt},
                              cp::Thinking{"Codex web search `asio awaitable`", std::nullopt},
                              cp::Thinking{"model overloaded", std::nullopt},
                              cp::Text{"after notes"},
                          }));
  EXPECT_EQ(payload_texts("assistant_delta"),
            (std::vector<std::string>{"A", "B\n", "C", "", "after notes"}));
  EXPECT_EQ(
      payload_texts("assistant_thinking_delta"),
      (std::vector<std::string>{"pondering", "", "Codex command `ls -la` completed",
                                "Codex file change failed", "Codex web search `asio awaitable`"}));
  for (const auto& e : emitter_->of_type("assistant_delta"))
    EXPECT_EQ(e["event"]["payload"]["message_id"], message_.id);
  // Text and notes reach the store through the driver's saves, not here.
  EXPECT_EQ(emitter_->types().size(), 10u);
  EXPECT_TRUE(tool_calls().empty());
}

TEST_F(CodexItems, AnMcpToolCallIsStoredOnceWithItsResult) {
  phases({{"type", "agent_message"}, {"text", "Let me look."}});
  const Json call = {{"type", "mcp_tool_call"},
                     {"id", "item_7"},
                     {"server", "velk"},
                     {"tool", "read_file"},
                     {"arguments", {{"path", "a.txt"}}},
                     {"status", "in_progress"}};
  ASSERT_TRUE(item(call, false));
  // Registered and flushed at its start: the stored message shows the use.
  const std::string id = "codex:" + run_.id + ":item_7";
  auto stored = *ok(store::get_message(deps_.db, message_.id));
  ASSERT_EQ(stored.content.size(), 2u);
  EXPECT_EQ(stored.content[1], (ContentPart{cp::ToolUse{id, "read_file", {{"path", "a.txt"}}}}));
  ASSERT_TRUE(item(call, false));  // updated: nothing
  Json done = call;
  done["status"] = "completed";
  done["result"] = {{"content", Json::array({{{"type", "text"}, {"text", "hello"}}})},
                    {"structured_content", nullptr}};
  ASSERT_TRUE(item(done, true));
  phases({{"type", "agent_message"}, {"text", "It says hello."}});

  const auto calls = tool_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, id);
  EXPECT_EQ(calls[0].tool_name, "read_file");
  EXPECT_EQ(calls[0].params, (Json{{"path", "a.txt"}}));
  EXPECT_EQ(calls[0].status, ToolCallStatus::Completed);
  // Stored with sorted keys.
  const Json content = Json::array({{{"text", "hello"}, {"type", "text"}}});
  EXPECT_EQ(calls[0].result, content);
  EXPECT_FALSE(calls[0].error);
  EXPECT_EQ(state_.parts.size(), 3u);  // text, tool_use, text
  EXPECT_TRUE(std::holds_alternative<cp::Text>(state_.parts[2]));

  const auto all = messages();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].role, MessageRole::Tool);
  EXPECT_EQ(all[1].provider_metadata, (Json{{"source", "codex"}}));
  EXPECT_EQ(all[1].content, (std::vector<ContentPart>{cp::ToolResult{
                                id, content, calls[0].started_at, calls[0].completed_at}}));
  EXPECT_EQ(
      emitter_->types(),
      (std::vector<std::string>{"assistant_delta", "tool_call_started", "assistant_message_updated",
                                "tool_call_completed", "message_created", "assistant_delta"}));
}

TEST_F(CodexItems, FailedToolCallsAndTheirPayloads) {
  // Known failed from its status alone; no start seen: registered and applied at once.
  ASSERT_TRUE(item({{"type", "mcp_tool_call"}, {"id", "f1"}, {"tool", "x"}, {"status", "failed"}}));
  // An error message wins over a completed status.
  ASSERT_TRUE(item({{"type", "mcp_tool_call"},
                    {"id", "f2"},
                    {"server", "github"},
                    {"status", "completed"},
                    {"error", {{"message", "denied"}}},
                    {"result", {{"content", "unused"}}}}));
  const auto calls = tool_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].tool_name, "mcp/x");
  EXPECT_EQ(calls[0].params, Json::object());
  EXPECT_EQ(calls[0].status, ToolCallStatus::Failed);
  EXPECT_FALSE(calls[0].result);
  EXPECT_FALSE(calls[0].error);
  EXPECT_EQ(calls[1].tool_name, "github/unknown");
  EXPECT_EQ(calls[1].error, "denied");
  const auto all = messages();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(std::get<cp::ToolResult>(all[1].content[0]).payload,
            (Json{{"error", "MCP tool execution failed"}}));
  EXPECT_EQ(std::get<cp::ToolResult>(all[2].content[0]).payload, (Json{{"error", "denied"}}));
  EXPECT_EQ(emitter_->of_type("tool_call_failed").size(), 2u);
  EXPECT_TRUE(emitter_->of_type("tool_call_completed").empty());

  // What a result carries into the tool message.
  const Json structured = {{"structured_content", {{"n", 1}}}, {"content", "text"}};
  const Json content_only = {{"structured_content", nullptr}, {"content", "text"}};
  const Json neither = {{"other", true}};
  EXPECT_EQ(codex_mcp_result_payload(&structured), (Json{{"n", 1}}));
  EXPECT_EQ(codex_mcp_result_payload(&content_only), "text");
  EXPECT_EQ(codex_mcp_result_payload(&neither), neither);
  EXPECT_EQ(codex_mcp_result_payload(nullptr), nullptr);
  const Json velk_tool = {{"server", "velk"}, {"tool", "grep"}};
  EXPECT_EQ(codex_tool_name(velk_tool), "grep");
  EXPECT_EQ(codex_tool_name(Json::object()), "mcp/unknown");
}

TEST_F(CodexItems, StoreFailuresAndMissingIds) {
  // A completed item without a text id: registered under a fresh id, then
  // refused.
  auto missing = item({{"type", "mcp_tool_call"}, {"id", 5}, {"tool", "x"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), LocalAgentRunError::failed("Codex MCP tool item missing id"));
  ASSERT_EQ(tool_calls().size(), 1u);
  EXPECT_EQ(tool_calls()[0].id.rfind("codex:" + run_.id + ":", 0), 0u);
  EXPECT_EQ(tool_calls()[0].status, ToolCallStatus::Running);

  // A later attempt's state does not know the item: its call is stored
  // beside the earlier one, under the first free suffix.
  const Json call = {{"type", "mcp_tool_call"}, {"id", "dup"}, {"tool", "x"}};
  const std::string dup = "codex:" + run_.id + ":dup";
  ASSERT_TRUE(item(call, false));
  for (const auto& again : {dup + ":2", dup + ":3"}) {
    state_ = CodexStreamState{};
    ASSERT_TRUE(item(call, false));
    EXPECT_EQ(state_.mcp_tool_call_ids["dup"], again);
    ASSERT_TRUE(item(call, true));
    EXPECT_EQ(tool_calls().back().status, ToolCallStatus::Completed);
  }

  // A call the store refuses (its run is not stored) fails with the store's
  // text, and nothing is added.
  state_ = CodexStreamState{};
  emitter_->clear();
  auto refused = rt::block_on(
      handle_codex_item(deps_, session_, "no-such-run", message_, state_, call, false));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().message.empty());
  EXPECT_TRUE(state_.parts.empty());
  EXPECT_TRUE(state_.registered_mcp_items.empty());
  EXPECT_TRUE(emitter_->events().empty());

  // A result for a call whose row is gone: a warning, and the turn goes on.
  log::Capture capture;
  auto orphan = item({{"type", "mcp_tool_call"}, {"id", ""}, {"tool", "x"}});
  EXPECT_TRUE(orphan);
  bool warned = false;
  for (const auto& r : capture.records())
    warned |= r.message == "Codex MCP tool update failed even after tool_use was registered" &&
              r.field("tool_call_id") == "codex:" + run_.id + ":";
  EXPECT_TRUE(warned);
  EXPECT_TRUE(emitter_->of_type("tool_call_completed").empty());
}

}  // namespace
}  // namespace velk::assistant::local_agent
