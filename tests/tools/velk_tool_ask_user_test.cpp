// ask_user through velk-tool: the question reaches the UI as an event, the
// answer comes back through the assistant_submit_user_input command, and a
// cancelled run releases the question.
#include <gtest/gtest.h>

#include <string>

#include "support/temp_home.h"
#include "support/tool_driver.h"

namespace velk {
namespace {

using testing::TempHome;
using testing::ToolSession;

// The next line that satisfies `want`, skipping the others.
template <class F>
Json next_line_where(ToolSession& tool, F want) {
  while (auto line = tool.next()) {
    if (want(*line)) return *line;
  }
  // ADD_FAILURE is used because FAIL returns from the function without a value, which does not
  // compile here.
  ADD_FAILURE() << "velk-tool ended before the expected line";
  return Json();
}

std::string workspace(const TempHome& home) {
  auto root = home.root() / "ws";
  std::filesystem::create_directories(root);
  return root.string();
}

// The type sits two levels down, inside the payload. Checking for "event" first keeps answers and
// results, which have no such payload, from being indexed.
bool is_event(const Json& line, const char* type) {
  return line.contains("event") && line["payload"]["event"]["type"] == type;
}

TEST(VelkToolAskUser, AnswerThroughTheCommand) {
  TempHome home;
  ToolSession tool(
      home, {{"tool", "mcp__velk__ask_user"},
             {"params", {{"question", "Proceed?"}, {"options", Json::array({{{"label", "Yes"}}})}}},
             {"session", testing::tool_session()},
             {"workspaceRoot", workspace(home)},
             {"runId", "run-1"}});
  Json requested =
      next_line_where(tool, [](const Json& l) { return is_event(l, "ask_user_requested"); });
  // The event spells this key pending_id, while the command that answers it expects pendingId.
  std::string id = requested["payload"]["event"]["payload"]["pending_id"];
  EXPECT_EQ(requested["payload"]["runId"], "run-1");

  // An unknown id is refused and the real question stays open, as the next command shows by
  // answering it.
  tool.send({{"id", 1},
             {"cmd", "assistant_submit_user_input"},
             {"args", {{"request", {{"pendingId", "nope"}, {"answer", "x"}}}}}});
  EXPECT_EQ(next_line_where(tool, [](const Json& l) { return l.contains("id"); })["err"],
            "No pending ask_user with id `nope`");
  // The option index counts from 0, so 0 is the "Yes" offered in the question.
  tool.send({{"id", 2},
             {"cmd", "assistant_submit_user_input"},
             {"args",
              {{"request", {{"pendingId", id}, {"answer", "Yes"}, {"selectedOptionIndex", 0}}}}}});
  // The command's answer and the resolved event may come in either order;
  // the call's result comes last.
  std::vector<Json> rest;
  // Keeps every line up to the result, which is neither an event nor an answer, so that nothing is
  // lost whichever comes first.
  while (auto line = tool.next()) {
    rest.push_back(*line);
    if (!line->contains("event") && !line->contains("id")) break;
  }
  ASSERT_FALSE(rest.empty());
  bool answered = false, resolved = false;
  for (const auto& l : rest) {
    if (l.contains("id") && l["id"] == 2) answered = l.contains("ok") && l["ok"].is_null();
    if (is_event(l, "ask_user_resolved"))
      resolved = l["payload"]["event"]["payload"]["pending_id"] == id;
  }
  EXPECT_TRUE(answered);
  EXPECT_TRUE(resolved);
  // The loop above stopped at the result, so it is the last line kept.
  EXPECT_EQ(json::dump(rest.back()["ok"]), R"({"answer":"Yes","selectedOptionIndex":0})");
}

TEST(VelkToolAskUser, CancelReleasesTheQuestion) {
  TempHome home;
  ToolSession tool(home, {{"tool", "ask_user"},
                          {"params", {{"question", "Wait?"}}},
                          {"session", testing::tool_session()},
                          {"workspaceRoot", workspace(home)}});
  Json requested =
      next_line_where(tool, [](const Json& l) { return is_event(l, "ask_user_requested"); });
  std::string id = requested["payload"]["event"]["payload"]["pending_id"];
  // Cancelling is a message of its own, with no id or command, so no answer to it is awaited.
  tool.send({{"cancel", true}});
  // The resolved event must come before the result: this wait drops the lines it skips, so a
  // result arriving first would be lost and the test would fail.
  Json resolved =
      next_line_where(tool, [](const Json& l) { return is_event(l, "ask_user_resolved"); });
  EXPECT_EQ(resolved["payload"]["event"]["payload"]["pending_id"], id);
  Json result = next_line_where(
      tool, [](const Json& l) { return !l.contains("event") && !l.contains("id"); });
  EXPECT_EQ(result["err"], "run cancelled");
}

// A session that is not the workspace's default agent is not offered the
// question tool.
TEST(VelkToolAskUser, OnlyTheDefaultAgentMayAsk) {
  TempHome home;
  // The session names another agent, so the call ends with an error and no question event is sent.
  auto run = testing::run_velk_tool(
      home, {{"tool", "ask_user"},
             {"params", {{"question", "q"}}},
             {"session", testing::tool_session({{"automationId", "other"}})}});
  EXPECT_EQ(run.result["err"], "Tool `ask_user` is not available to this session.");
  EXPECT_TRUE(run.events.empty());
}

}  // namespace
}  // namespace velk
