// External MCP tools through the application's own MCP server: an agent CLI
// puts "mcp__velk__" before every name it is offered there, so the names
// leave room for it, and its calls come back by those names.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "app/app_state.h"
#include "assistant/engine/mcp_tools.h"
#include "assistant/local_mcp/runtime.h"
#include "assistant/local_mcp/service.h"
#include "assistant/store/repository.h"
#include "core/runtime.h"
#include "mcp/http_peer.h"
#include "support/recording_emitter.h"
#include "support/recording_services.h"
#include "support/temp_home.h"

namespace velk::testing {
namespace {

using namespace assistant;

// Sends tools/list and tools/call straight into the MCP service, which reaches the tools of a test
// HTTP peer registered as an external server. The peer has to be in the client manager's config,
// and the session has to select its id, before the run is bound and the service is asked. Listed
// names are fed back as calls, with and without the CLI's prefix; the engine's own listing then
// supplies the uncut name for a last call.
constexpr const char* kSelectedId = "3f2a9c1e-7b1d-4c2e-9f00-1234567890ab";
// Five characters of mcp__, the first eight of the id and two underscores: 15 in all. Change it
// together with kSelectedId, or the listing loop will skip the peer's tools.
constexpr const char* kOfferedHead = "mcp__3f2a9c1e__";

class QuietPeer : public local_mcp::Peer {
 public:
  boost::asio::awaitable<bool> notify(std::string, Json) override { co_return true; }
};

TEST(OwnServerMcpTools, NamesLeaveRoomForTheCliPrefixAndCallsComeBack) {
  // The head's 15 and these 45 make 60; the CLI's 11 more would make 71, so this name has to be
  // shortened in the listing.
  const std::string sixty(45, 'n');  // qualified, 60 characters: fits 64, not 53
  // The space and the dot in the second name are outside the set the listing check permits, so
  // they have to be replaced there.
  HttpPeer peer(Json{{"names", {sixty, "get weather.now"}}});
  auto services = std::make_shared<RecordingServices>();
  TempDir root;
  services->roots["w1"] = root.path();
  {
    McpServerConfig server;
    server.id = kSelectedId;
    server.name = "Odd";
    server.transport = mcp_transport::Http{.url = peer.url()};
    AppConfig config;
    config.mcp_servers = {server};
    (*services->mcp_clients().try_lock())->sync_from_config(config);
  }
  AppHandle app;
  app.services_double = services;
  app.events = std::make_shared<RecordingEmitter>();
  TempDir db_dir;
  auto pool = rt::block_on(open_workspace_db(db_dir.path()));
  ASSERT_TRUE(pool) << pool.error();
  SessionContext context;
  context.workspace_id = "w1";
  context.mcp_server_ids = {kSelectedId};
  auto session = rt::block_on(store::create_session(*pool, SessionKind{}, std::nullopt, context));
  ASSERT_TRUE(session) << session.error();

  auto runtime = std::make_shared<local_mcp::LocalMcpRuntime>(
      app, "http://127.0.0.1:1/mcp", rt::CancellationToken{},
      std::make_shared<local_mcp::Bindings>());
  auto service = std::make_shared<local_mcp::VelkMcpService>(runtime);
  // The binding ties the token sent by `ask` to this session, run and pool.
  auto guard = runtime->bind_run(local_mcp::ToolBinding{
      session->id, "run1", *pool, rt::CancellationToken{}, tools::RunLists::create()});
  auto ask = [&](std::string method, Json params) {
    auto head = std::make_shared<local_mcp::HttpHead>();
    head->method = "POST";
    head->target = "/mcp";
    head->headers.emplace_back("authorization", "Bearer " + guard.token());
    local_mcp::RequestContext request{head, nullptr, rt::CancellationToken{},
                                      std::make_shared<QuietPeer>()};
    // The request goes in by a direct call with a hand-made head, so no HTTP listener is needed.
    return rt::block_on(service->request(std::move(method), std::move(params), std::move(request)));
  };

  auto listed = ask("tools/list", Json::object());
  ASSERT_TRUE(listed) << listed.error().message;
  // 53 is 64 less the 11 characters of mcp__velk__; regex_match tests the whole name, not a part
  // of it.
  const std::regex safe("[A-Za-z0-9_-]{1,53}");
  std::vector<std::string> external;
  for (const auto& tool : (*listed)["tools"]) {
    const std::string name = tool["name"];
    if (!name.starts_with(kOfferedHead)) continue;
    EXPECT_TRUE(std::regex_match(name, safe)) << name;
    external.push_back(name);
  }
  ASSERT_EQ(external.size(), 4u);  // the two, forget and params
  EXPECT_EQ(external[0].size(), 53u);
  // After the head 38 places are left; 29 are pinned to the original name and the last 9 are left
  // open.
  EXPECT_TRUE(external[0].starts_with(kOfferedHead + std::string(29, 'n'))) << external[0];
  EXPECT_EQ(external[2], std::string(kOfferedHead) + "forget");

  // As the CLI calls them, and as a model of the engine would.
  for (const auto& name : {"mcp__velk__" + external[0], external[1]}) {
    auto called = ask("tools/call", Json{{"name", name}, {"arguments", {{"text", "x"}}}});
    ASSERT_TRUE(called) << called.error().message;
    EXPECT_EQ((*called)["isError"], false) << json::dump(*called);
    const auto& result = (*called)["structuredContent"];
    EXPECT_EQ(result["serverId"], kSelectedId);
    // The expected text takes toolName from the same answer, so this shows that the argument
    // arrived; the last check of the test pins a name in full.
    EXPECT_EQ(result["text"], "called " + result["toolName"].get<std::string>() + ": x");
  }

  // The engine offers the longer name whole, and the router takes it too.
  auto engine = rt::block_on(
      engine::mcp_tools::list_tools_for_servers(services->mcp_clients(), {kSelectedId}));
  ASSERT_EQ(engine.size(), 4u);
  EXPECT_EQ(engine[0].name, kOfferedHead + sixty);
  auto whole = ask("tools/call", Json{{"name", engine[0].name}, {"arguments", {{"text", "y"}}}});
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ((*whole)["structuredContent"]["text"], "called " + sixty + ": y");
}

}  // namespace
}  // namespace velk::testing
