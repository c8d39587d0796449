// The real Claude Code CLI (npm, tests/npm) driven through a whole turn as
// the application runs it, answered by the loopback model endpoint: the
// model asks for one of the application's tools, the CLI calls it through
// the own MCP server, and the result and the answer reach the store. No
// internet and no real key are involved.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <vector>

#include "app/app_state.h"
#include "assistant/local_agent/claude_code.h"
#include "assistant/local_mcp/runtime.h"
#include "assistant/store/repository.h"
#include "assistant/tools/registry.h"
#include "core/codec.h"
#include "core/host_command.h"
#include "core/runtime.h"
#include "real_cli_workspace.h"
#include "support/env_var.h"
#include "support/fake_model_server.h"
#include "support/recording_emitter.h"
#include "support/recording_services.h"
#include "support/temp_home.h"

namespace velk::assistant::local_agent {
namespace {

namespace fs = std::filesystem;
namespace cp = content_part;
using velk::testing::EnvVar;

// Plays a scripted model against the real CLI and then checks both ends of the turn. The builders
// below turn JSON events into two streamed replies, which are queued on the fake server before the
// CLI starts: first a tool call, then the closing text. The test stores a question and a queued
// run, lets run_session_turn drive the CLI to the end, and reads the outcome back from the store.
// Last it goes through the requests the fake model recorded, to see which tools the CLI offered
// it.
constexpr const char* kPackage = "@anthropic-ai/claude-code 2.1.347";

// Each event's type is written twice, as the SSE event name and inside the data, so every event
// needs a string "type". The blank line ends an event: {"type":"message_stop"} becomes "event:
// message_stop", then "data: {"type":"message_stop"}", then an empty line.
std::string claude_sse(const std::vector<Json>& events) {
  std::string body;
  for (const auto& e : events)
    body += "event: " + e["type"].get<std::string>() + "\ndata: " + json::dump(e) + "\n\n";
  return body;
}

Json message_start() {
  return {{"type", "message_start"},
          {"message",
           {{"id", "msg_1"},
            {"type", "message"},
            {"role", "assistant"},
            {"model", "claude-sonnet-4-5"},
            {"content", Json::array()},
            {"stop_reason", nullptr},
            {"stop_sequence", nullptr},
            {"usage", {{"input_tokens", 5}, {"output_tokens", 1}}}}}};
}

// Supplies the stop reason that message_start left null. "tool_use" tells the CLI to run the tool
// and ask again, while "end_turn" lets it finish.
Json message_end(const char* reason) {
  return {{"type", "message_delta"},
          {"delta", {{"stop_reason", reason}, {"stop_sequence", nullptr}}},
          {"usage", {{"output_tokens", 3}}}};
}

// The model's first answer: one call of the application's fs_list.
std::string tool_use_reply() {
  // The shared index 0 ties start, delta and stop to one content block. The input of a tool call
  // is streamed as JSON text, so the arguments come from the partial_json "{}" and the object in
  // the start event is only a placeholder.
  return claude_sse({message_start(),
                     {{"type", "content_block_start"},
                      {"index", 0},
                      {"content_block",
                       {{"type", "tool_use"},
                        {"id", "toolu_01"},
                        {"name", "mcp__velk__fs_list"},
                        {"input", Json::object()}}}},
                     {{"type", "content_block_delta"},
                      {"index", 0},
                      {"delta", {{"type", "input_json_delta"}, {"partial_json", "{}"}}}},
                     {{"type", "content_block_stop"}, {"index", 0}},
                     message_end("tool_use"),
                     {{"type", "message_stop"}}});
}

std::string text_reply(const std::string& text) {
  // The block opens with empty text and the whole answer follows in a single delta.
  return claude_sse({message_start(),
                     {{"type", "content_block_start"},
                      {"index", 0},
                      {"content_block", {{"type", "text"}, {"text", ""}}}},
                     {{"type", "content_block_delta"},
                      {"index", 0},
                      {"delta", {{"type", "text_delta"}, {"text", text}}}},
                     {{"type", "content_block_stop"}, {"index", 0}},
                     message_end("end_turn"),
                     {{"type", "message_stop"}}});
}

TEST(RealClaudeCode, ATurnCallsAnApplicationToolThroughTheOwnServer) {
  const fs::path claude = fs::path(VELK_SOURCE_DIR) / "tests/npm/node_modules/.bin/claude";
  if (!fs::exists(claude))
    GTEST_SKIP() << kPackage << " is not installed in tests/npm (run `npm ci` there)";

  velk::testing::TempHome home;
  velk::testing::TempDir work("velk-claude-turn");
  // Nothing creates this file in the fresh directory, so the turn does not depend on whether the
  // machine running the test has one.
  host::set_flatpak_info_path_for_testing(work.path() / "no-flatpak-info");
  velk::testing::FakeModelServer model;
  // The order counts: the tool call has to come first, since the closing text answers the request
  // that carries the tool's result.
  model.push(velk::testing::Reply{200, "OK", "text/event-stream", tool_use_reply()});
  model.push(velk::testing::Reply{200, "OK", "text/event-stream",
                                  text_reply("The folder holds alpha.txt.")});

  // The child inherits these.
  auto env = velk::testing::offline_claude_env(model.url(), home.user_home());

  // A workspace whose manager agent is offered the file tools.
  ProviderConnection connection;
  // This id is the key the services keep the connection under, so the run and the turn input below
  // must name the same "cli".
  connection.id = "cli";
  connection.protocol_id = "claude-code";
  connection.model_id = "sonnet";
  // For this connection the base URL holds the path of the program to start, not a web address.
  connection.base_url = claude.string();
  auto workspace = testing::make_real_cli_workspace(work.path(), connection);
  ASSERT_TRUE(workspace.session);
  AssistantDeps& deps = workspace.deps;
  auto& session = workspace.session;
  ASSERT_TRUE(
      rt::block_on(store::create_message(deps.db, session->id, MessageRole::User,
                                         {cp::Text{"What is in the folder?"}}, std::nullopt)));
  auto run = rt::block_on(store::create_run(deps.db, session->id, RunStatus::Queued,
                                            RunTrigger::UserMessage, "cli", "claude-code", "sonnet",
                                            std::nullopt, std::nullopt));
  ASSERT_TRUE(run) << run.error();

  TurnSeams seams;
  // The real server is started here, so the tool call passes through the application's own code.
  seams.own_server = [](const AppHandle& app) { return local_mcp::ensure_started(app); };
  seams.drivers[CliProviderRuntime::Kind::ClaudeCode] =
      std::make_shared<ClaudeCodeDriver>(ClaudeSwitches{.midrun_input = true});
  RunTurnInput input{.session_id = session->id, .connection_id = "cli", .run_id = run->id};
  auto ended = rt::block_on(run_session_turn(deps, std::move(input), seams));
  host::reset_flatpak_info_path_for_testing();
  // Read before the assertions so that a failed turn can print the error stored with its run.
  const auto stored = rt::block_on(store::get_run(deps.db, run->id)).value().value();
  ASSERT_TRUE(ended) << ended.error().text() << "\nrun error: " << stored.error.value_or("");
  EXPECT_EQ(stored.status, RunStatus::Completed) << stored.error.value_or("");

  // The tool call, stored from the CLI's stream, executed by our server.
  auto calls = rt::block_on(store::list_tool_calls(deps.db, session->id, run->id)).value();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, "toolu_01");
  EXPECT_EQ(calls[0].tool_name, "fs_list");
  EXPECT_EQ(calls[0].status, ToolCallStatus::Completed);
  // A missing result is dumped as "null", so the check fails with a readable message instead of
  // throwing. The name comes from the file make_real_cli_workspace wrote, which shows that the
  // folder was really listed.
  EXPECT_NE(json::dump(calls[0].result.value_or(nullptr)).find("alpha.txt"), std::string::npos)
      << json::dump(calls[0].result.value_or(nullptr));

  auto messages = rt::block_on(store::list_messages(deps.db, session->id)).value();
  const AssistantMessage* answer = nullptr;
  const AssistantMessage* tool_message = nullptr;
  for (const auto& m : messages) {
    // The last message of each role wins. The pointers lead into messages, which must stay
    // unchanged while they are used.
    if (m.role == MessageRole::Assistant) answer = &m;
    if (m.role == MessageRole::Tool) tool_message = &m;
  }
  ASSERT_NE(answer, nullptr);
  ASSERT_NE(tool_message, nullptr);
  bool has_tool_use = false;
  std::string text;
  // Both model replies are expected in one assistant message: the tool use from the first and the
  // text from the second. Text parts are joined, so it does not matter how the text was split.
  for (const auto& part : answer->content) {
    if (const auto* use = std::get_if<cp::ToolUse>(&part))
      has_tool_use = use->tool_call_id == "toolu_01" && use->tool_name == "fs_list";
    if (const auto* t = std::get_if<cp::Text>(&part)) text += t->text;
  }
  EXPECT_TRUE(has_tool_use) << json::dump(json::write(answer->content));
  EXPECT_NE(text.find("The folder holds alpha.txt."), std::string::npos) << text;
  ASSERT_EQ(tool_message->content.size(), 1u);
  EXPECT_EQ(std::get<cp::ToolResult>(tool_message->content[0]).tool_call_id, "toolu_01");

  // The model was offered the application's tools and nothing else.
  std::set<std::string> offered;
  // The CLI puts the server's name before each tool, so fs_list is offered as mcp__velk__fs_list.
  // Comparing sets leaves the order of the tools out of it.
  for (const auto& t : tools::available_tools(session->context, {}))
    offered.insert("mcp__velk__" + t.name);
  bool asked = false;
  for (const auto& request : model.requests()) {
    // A prefix match also accepts a target with a query string after the path.
    if (request.method != "POST" || !request.target.starts_with("/v1/messages")) continue;
    auto body = json::parse(request.body);
    ASSERT_TRUE(body) << request.body.substr(0, 500);
    // Requests without a tool list are passed over, and asked makes sure that at least one request
    // was really compared.
    if (!body->contains("tools")) continue;
    std::set<std::string> listed;
    for (const auto& t : (*body)["tools"]) listed.insert(t.value("name", ""));
    EXPECT_EQ(listed, offered);
    asked = true;
  }
  EXPECT_TRUE(asked);
  // The configuration file went with the attempt.
  const auto tmp = home.config_home() / "velk/tmp";
  // Iterating over a missing directory would throw, and a missing one holds no leftover file
  // anyway.
  if (fs::exists(tmp)) {
    for (const auto& entry : fs::directory_iterator(tmp))
      EXPECT_FALSE(entry.path().filename().string().starts_with("claude-mcp-")) << entry.path();
  }
}

}  // namespace
}  // namespace velk::assistant::local_agent
