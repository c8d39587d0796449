// An external MCP tool in a run, end to end through velk-cmd: server-everything
// configured and selected for the workspace's session, a loopback model that
// calls one of its tools by the offered name and then answers, and the rows
// the run leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "assistant/store/repository.h"
#include "config/config_manager.h"
#include "core/runtime.h"
#include "support/cmd_session.h"
#include "support/fake_model_server.h"
#include "support/keyring_session.h"
#include "support/sse_script.h"
#include "support/temp_home.h"

namespace velk::testing {
namespace {

using namespace assistant;
namespace fs = std::filesystem;

// Drives one assistant run through velk-cmd and then checks it from three sides: the events
// velk-cmd prints, the requests the model server received and the rows in the workspace database.
// The order matters: the server is configured before velk-cmd starts, the model's replies are
// queued before the message is sent, and the database is opened after velk-cmd has finished. The
// id below ties the sides together, since it appears in the configuration, the session's
// selection, the offered tool names and the stored result.
constexpr const char* kServerId = "3f2a9c1e-7b1d-4c2e-9f00-1234567890ab";

// Checks for `event` first, so a line without it is turned down before the nested fields are read.
bool is_event(const Json& line, const std::string& type) {
  return line.contains("event") && line["event"] == "assistant://event" &&
         line["payload"]["event"]["type"] == type;
}

TEST(McpCmd, AModelCallsAnMcpToolOfTheSessionsServer) {
  TempHome home;
  KeyringSession keyring;
  {
    // The scope drops this ConfigManager before velk-cmd starts, so the child finds the server
    // already stored and is not sharing the configuration with this process.
    auto config = ConfigManager::create();
    ASSERT_TRUE(config);
    McpServerConfig server;
    server.id = kServerId;
    server.name = "Everything";
    server.transport = mcp_transport::Stdio{
        .command = "node",
        .args = {(fs::path(VELK_SOURCE_DIR) /
                  "tests/npm/node_modules/@modelcontextprotocol/server-everything/dist/index.js")
                     .string(),
                 "stdio"}};
    server.created_at = server.updated_at = "2026-01-01T00:00:00+00:00";
    ASSERT_TRUE(config->add_mcp_server(server));
  }

  FakeModelServer model;
  // The tool name joins `mcp__`, the first eight characters of kServerId and the server's own name
  // for the tool: 3f2a9c1e-7b1d-... and echo give mcp__3f2a9c1e__echo.
  model.push(Reply{.body = sse::openai_tool_call("call_1", "mcp__3f2a9c1e__echo",
                                                 {{"message", "from the model"}})});
  // The second reply answers the follow-up request that carries the tool's result; without it the
  // run would have no final text.
  model.push(Reply{.body = sse::openai_text({"The server said it back."})});
  Json create_ws = {{"id", 1}, {"cmd", "workspace_create"}, {"args", {{"title", "Tools"}}}};
  Json create_conn = {{"id", 2},
                      {"cmd", "provider_connection_create"},
                      {"args",
                       {{"request",
                         {{"name", "Fake"},
                          {"protocolId", "openai"},
                          {"apiKey", "sk-e2e-key"},
                          {"baseUrl", model.url()},
                          {"modelId", "fake-model"}}}}}};
  // Both commands go to one velk-cmd process, and the ids 1 and 2 pick out their answers. The
  // session below is a new process, so it works from what this one stored.
  auto made = run_velk_cmd(home, json::dump(create_ws) + "\n" + json::dump(create_conn) + "\n",
                           keyring.env());
  ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
  ASSERT_TRUE(made.answer(1).contains("ok")) << json::dump(made.answer(1));
  ASSERT_TRUE(made.answer(2).contains("ok")) << json::dump(made.answer(2));
  const std::string workspace = made.answer(1)["ok"];
  const std::string connection = made.answer(2)["ok"]["id"];

  CmdSession cmd(home, keyring.env());
  cmd.send(1, "workspace_update_session_mcp",
           {{"request", {{"workspaceId", workspace}, {"mcpServerIds", {kServerId}}}}});
  const Json selected = cmd.answer(1);
  ASSERT_TRUE(selected.contains("ok")) << json::dump(selected);
  cmd.send(2, "workspace_get_or_create_session", {{"workspaceId", workspace}});
  const Json got = cmd.answer(2);
  ASSERT_TRUE(got.contains("ok")) << json::dump(got);
  const std::string session = got["ok"]["session"]["id"];
  // The servers were selected for the workspace before its session was asked for, so this shows
  // that the selection reached the session's context.
  EXPECT_EQ(got["ok"]["session"]["context"]["mcpServerIds"], Json::array({kServerId}));

  cmd.send(3, "assistant_send_message",
           {{"sessionId", session}, {"message", "say it back"}, {"connectionId", connection}});
  const Json sent = cmd.answer(3);
  ASSERT_TRUE(sent.contains("ok")) << json::dump(sent);
  // A null result means no completion event came within sixty seconds. Waiting here keeps finish()
  // from being called while the run is still going.
  ASSERT_FALSE(cmd.wait_for([](const Json& l) { return is_event(l, "run_completed"); },
                            std::chrono::seconds(60))
                   .is_null());
  EXPECT_EQ(cmd.finish(), 0);

  // The request offered the server's tools under their qualified names.
  const auto requests = model.requests();
  // One request led to the tool call and one followed its result. The assertion also guards the
  // indexing of requests[0] and requests[1].
  ASSERT_EQ(requests.size(), 2u);
  auto body = json::parse(requests[0].body).value();
  std::vector<std::string> offered;
  for (const auto& tool : body["tools"]) offered.push_back(tool["function"]["name"]);
  for (auto name : {"mcp__3f2a9c1e__echo", "mcp__3f2a9c1e__get-sum", "mcp__3f2a9c1e__get-env"})
    EXPECT_NE(std::find(offered.begin(), offered.end(), name), offered.end()) << name;

  auto pool =
      rt::block_on(open_workspace_db(home.user_home() / ".velk" / "workspaces" / workspace));
  ASSERT_TRUE(pool) << pool.error();
  auto calls = rt::block_on(store::list_tool_calls(*pool, session, std::nullopt));
  ASSERT_TRUE(calls);
  ASSERT_EQ(calls->size(), 1u);
  const auto& call = calls->front();
  EXPECT_EQ(call.tool_name, "mcp__3f2a9c1e__echo");
  EXPECT_EQ(call.status, ToolCallStatus::Completed) << call.error.value_or("");
  ASSERT_TRUE(call.result);
  // The server adds the `Echo: ` prefix, so this text shows that the tool really ran. The result
  // holds the bare tool name, while the row's tool_name is the qualified one.
  EXPECT_EQ((*call.result)["text"], "Echo: from the model");
  EXPECT_EQ((*call.result)["toolName"], "echo");
  EXPECT_EQ((*call.result)["serverId"], kServerId);

  // The loop went on: the result went back to the model, which answered.
  EXPECT_NE(requests[1].body.find("Echo: from the model"), std::string::npos);
  auto messages = rt::block_on(store::list_messages(*pool, session));
  ASSERT_TRUE(messages);
  ASSERT_FALSE(messages->empty());
  std::string last;
  // Joins the text parts of the last message and skips parts of other kinds.
  for (const auto& part : messages->back().content)
    if (auto* text = std::get_if<content_part::Text>(&part)) last += text->text;
  EXPECT_EQ(last, "The server said it back.");
}

}  // namespace
}  // namespace velk::testing
