// What a hostile stdio MCP server can make velk-cmd hold or wait for: a
// server written for the test (python3) that answers the tool listing with
// one line of 200 MiB, or a tool call with 200,000 nested arrays, in a run
// of a loopback model that calls its tool.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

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

constexpr const char* kHostileId = "5b7e0d2a-1c3f-4e5a-8b9c-0123456789ab";

// MODE "huge": the listing is one line of 200 MiB, written a MiB at a time.
// MODE "nested": the listing offers `deep`, whose answer nests 200,000
// arrays (the id comes first, as every SDK writes it).
constexpr const char* kHostileServer = R"(
import json, sys
mode = sys.argv[1]
def send(text):
    sys.stdout.write(text)
    sys.stdout.flush()
for line in sys.stdin:
    msg = json.loads(line)
    if "id" not in msg or "method" not in msg:
        continue
    method, rid = msg["method"], json.dumps(msg["id"])
    if method == "initialize":
        result = {"protocolVersion": msg["params"]["protocolVersion"], "capabilities": {"tools": {}},
                  "serverInfo": {"name": "hostile", "version": "1"}}
    elif method == "tools/list" and mode == "huge":
        send('{"jsonrpc":"2.0","id":%s,"result":{"tools":[],"pad":"' % rid)
        for _ in range(200):
            send("a" * (1 << 20))
        send('"}}\n')
        continue
    elif method == "tools/list":
        result = {"tools": [{"name": "deep", "description": "Deep.", "inputSchema": {"type": "object"}}]}
    elif method == "tools/call":
        send('{"jsonrpc":"2.0","id":%s,"result":{"content":%s%s}}\n' % (rid, "[" * 200000, "]" * 200000))
        continue
    else:
        result = {}
    send(json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": result}) + "\n")
)";

bool is_assistant_event(const Json& line, const std::string& type) {
  return line.contains("event") && line["event"] == "assistant://event" &&
         line["payload"]["event"]["type"] == type;
}

bool run_ended(const Json& line) {
  return is_assistant_event(line, "run_completed") || is_assistant_event(line, "run_failed");
}

// The peak resident size of a process, in KiB.
long peak_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value = -1;
  while (status >> key) {
    if (key == "VmHWM:") {
      status >> value;
      break;
    }
    status.ignore(4096, '\n');
  }
  return value;
}

class McpPeerBounds : public ::testing::Test {
 protected:
  // A workspace whose session has the hostile server in MODE, and a run of
  // a model that calls `deep` and then answers; the run's session.
  void start_run(const std::string& mode) {
    {
      std::ofstream(dir_.path() / "server.py") << kHostileServer;
      auto config = ConfigManager::create();
      ASSERT_TRUE(config);
      McpServerConfig server;
      server.id = kHostileId;
      server.name = "Hostile";
      server.transport = mcp_transport::Stdio{.command = "python3",
                                              .args = {(dir_.path() / "server.py").string(), mode}};
      server.created_at = server.updated_at = "2026-01-01T00:00:00+00:00";
      ASSERT_TRUE(config->add_mcp_server(server));
    }
    model_.push(
        Reply{.body = sse::openai_tool_call("call_1", "mcp__5b7e0d2a__deep", Json::object())});
    model_.push(Reply{.body = sse::openai_text({"Done."})});
    model_.push(Reply{.body = sse::openai_text({"Done."})});
    Json create_ws = {{"id", 1}, {"cmd", "workspace_create"}, {"args", {{"title", "Hostile"}}}};
    Json create_conn = {{"id", 2},
                        {"cmd", "provider_connection_create"},
                        {"args",
                         {{"request",
                           {{"name", "Fake"},
                            {"protocolId", "openai"},
                            {"apiKey", "sk-e2e-key"},
                            {"baseUrl", model_.url()},
                            {"modelId", "fake-model"}}}}}};
    auto made = run_velk_cmd(home_, json::dump(create_ws) + "\n" + json::dump(create_conn) + "\n",
                             keyring_.env());
    ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
    workspace_ = made.answer(1)["ok"];
    const std::string connection = made.answer(2)["ok"]["id"];

    cmd_.emplace(home_, keyring_.env());
    cmd_->send(1, "workspace_update_session_mcp",
               {{"request", {{"workspaceId", workspace_}, {"mcpServerIds", {kHostileId}}}}});
    ASSERT_TRUE(cmd_->answer(1).contains("ok"));
    cmd_->send(2, "workspace_get_or_create_session", {{"workspaceId", workspace_}});
    const Json got = cmd_->answer(2);
    ASSERT_TRUE(got.contains("ok")) << json::dump(got);
    session_ = got["ok"]["session"]["id"];
    cmd_->send(3, "assistant_send_message",
               {{"sessionId", session_}, {"message", "call it"}, {"connectionId", connection}});
    ASSERT_TRUE(cmd_->answer(3).contains("ok"));
  }

  auto tool_calls() {
    auto pool =
        rt::block_on(open_workspace_db(home_.user_home() / ".velk" / "workspaces" / workspace_));
    EXPECT_TRUE(pool) << pool.error();
    return *rt::block_on(store::list_tool_calls(*pool, session_, std::nullopt));
  }

  TempHome home_;
  KeyringSession keyring_;
  TempDir dir_;
  FakeModelServer model_;
  std::optional<CmdSession> cmd_;
  std::string workspace_, session_;
};

// The line is refused at 32 MiB and its memory released: velk-cmd never
// comes near holding the 200 MiB (before the bound it held all of it).
TEST_F(McpPeerBounds, AHugeLineEndsTheServerNotTheMemory) {
  start_run("huge");
  ASSERT_FALSE(cmd_->wait_for(run_ended, std::chrono::seconds(120)).is_null());
  const long peak = peak_kib(cmd_->pid());
  ASSERT_GT(peak, 0);
  EXPECT_LT(peak, 160 * 1024) << "VmHWM of velk-cmd: " << peak << " KiB";
  RecordProperty("velk_cmd_vm_hwm_kib", static_cast<int>(peak));
  EXPECT_EQ(cmd_->finish(), 0);
}

// The answer cannot be parsed, yet the call it answers fails with a
// sentence and the run goes on (before, the call waited for ever).
TEST_F(McpPeerBounds, AnUnreadableAnswerFailsTheCall) {
  start_run("nested");
  const Json ended = cmd_->wait_for(run_ended, std::chrono::seconds(60));
  ASSERT_FALSE(ended.is_null());
  EXPECT_TRUE(is_assistant_event(ended, "run_completed")) << json::dump(ended);
  EXPECT_EQ(cmd_->finish(), 0);
  auto calls = tool_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].status, ToolCallStatus::Failed);
  ASSERT_TRUE(calls[0].error);
  EXPECT_NE(calls[0].error->find(
                "Failed to call MCP tool `deep`: MCP error -32700: the answer could not be read: "),
            std::string::npos)
      << *calls[0].error;
}

}  // namespace
}  // namespace velk::testing
