// A whole Codex turn with the real Codex CLI from tests/npm in its exec mode
// (real_codex.h): the model calls a VELK tool, Codex calls it through the
// own MCP server, and the result and the answer end up in the store.
#include <gtest/gtest.h>

#include <set>

#include "assistant/local_agent/codex_exec.h"
#include "assistant/tools/registry.h"
#include "real_codex.h"
#include "support/sse_script.h"

namespace velk::assistant::local_agent {
namespace {

namespace cp = content_part;
namespace fs = std::filesystem;
using testing::ok;

class CodexRealCli : public testing::RealCodexTest {
 protected:
  std::shared_ptr<CliDriver> codex_driver() override { return std::make_shared<CodexExecDriver>(); }
};

TEST_F(CodexRealCli, AToolCallThroughTheOwnServerAndTheAnswer) {
  const auto r = ask_about_the_note();
  if (HasFailure()) return;

  const auto calls = ok(store::list_tool_calls(deps_.db, session_.id, r.id));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].tool_name, "fs_read");
  EXPECT_EQ(calls[0].params, (Json{{"path", "note.txt"}}));
  EXPECT_EQ(calls[0].status, ToolCallStatus::Completed);
  ASSERT_TRUE(calls[0].result);
  EXPECT_NE(json::dump(*calls[0].result).find("hello from the note"), std::string::npos)
      << *calls[0].result;

  const auto all = messages();
  ASSERT_EQ(all.size(), 3u);  // question, answer, tool result
  const auto& answer = all[1];
  EXPECT_EQ(answer.role, MessageRole::Assistant);
  bool used = false, answered = false;
  for (const auto& part : answer.content) {
    if (const auto* use = std::get_if<cp::ToolUse>(&part)) used = use->tool_call_id == calls[0].id;
    if (const auto* text = std::get_if<cp::Text>(&part))
      answered = text->text.find("The note says hello.") != std::string::npos;
  }
  EXPECT_TRUE(used);
  EXPECT_TRUE(answered);
  EXPECT_EQ(all[2].role, MessageRole::Tool);
  EXPECT_EQ(std::get<cp::ToolResult>(all[2].content[0]).tool_call_id, calls[0].id);

  // What the model was offered: the application's tools, all under `velk`,
  // and no other MCP server's.
  const auto bodies = model_bodies();
  ASSERT_EQ(bodies.size(), 2u);
  std::set<std::string> velk_tools;
  for (const auto& tool : bodies[0]["tools"]) {
    const std::string name = tool.value("name", "");
    if (!name.starts_with("mcp__")) continue;
    EXPECT_EQ(name, "mcp__velk") << tool.dump();
    for (const auto& inner : tool["tools"]) velk_tools.insert(inner["name"].get<std::string>());
  }
  std::set<std::string> offered;
  for (const auto& tool : tools::available_tools(session().context, {})) offered.insert(tool.name);
  EXPECT_EQ(velk_tools, offered);
  // The tool's output went back to the model.
  bool returned = false;
  for (const auto& item : bodies[1]["input"])
    if (item.value("type", "") == "function_call_output" && item["call_id"] == "call_1")
      returned = item.dump().find("hello from the note") != std::string::npos;
  EXPECT_TRUE(returned) << bodies[1]["input"].dump();

  // The next turn resumes the thread: the model sees the earlier exchange.
  const auto thread = session().context.cli_session_id;
  model_.push({.body = velk::testing::sse::responses_text("Still hello.")});
  const auto follow_up = message(MessageRole::User, {cp::Text{"And now?"}});
  const auto next = stored_run("codex", "codex");
  auto resumed = turn(next.id, follow_up.id, {}, "codex");
  ASSERT_TRUE(resumed) << resumed.error().text();
  EXPECT_EQ(run(next.id).status, RunStatus::Completed);
  EXPECT_EQ(session().context.cli_session_id, thread);
  const auto requests = model_.requests();
  ASSERT_FALSE(requests.empty());
  const std::string& last = requests.back().body;
  EXPECT_NE(last.find("What does note.txt say?"), std::string::npos);
  EXPECT_NE(last.find("And now?"), std::string::npos);
  EXPECT_EQ(std::get<cp::Text>(messages().back().content.back()).text, "Still hello.");
}

}  // namespace
}  // namespace velk::assistant::local_agent
