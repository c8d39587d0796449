// Which MCP manager entries survive a configuration change: only those whose
// record is unchanged keep their connection and tools.
#include "mcp/client_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velk::testing {
namespace {

using mcp::McpClientManager;

// Each test syncs a configuration into McpClientManager, gives the resulting entries a connection
// and one tool through use(), syncs a second configuration, and then asks kept() or fresh() what
// became of them. The use() step matters: an untouched entry is empty anyway, so without it a kept
// entry would look the same as a rebuilt one. No process or network takes part, since the state is
// set straight into the entries of the public servers map. The records built here differ in id and
// name alone, so any further difference between two syncs is one the test made itself.
McpServerConfig server(std::string id, std::string name) {
  McpServerConfig record;
  record.id = std::move(id);
  record.name = std::move(name);
  record.transport = mcp_transport::Stdio{
      .command = "mcp-server",
      .args = {"--port", "7"},
      .env = {McpEnvVar{.key = "MODE", .value = "fast"},
              McpEnvVar{.key = "TOKEN", .secret_ref = "mcp-server::a::env::TOKEN", .secret = true}},
  };
  record.auth = mcp_auth::OAuth{.credential_ref = "mcp-server::a::oauth-credentials",
                                .client_id = "velk",
                                .scopes = {"read", "write"}};
  record.created_at = "2024-01-02T03:04:05+00:00";
  record.updated_at = record.created_at;
  return record;
}

AppConfig config_of(std::vector<McpServerConfig> servers) {
  AppConfig config;
  config.mcp_servers = std::move(servers);
  return config;
}

// A connection that carries nothing: enough to tell a kept entry from a
// fresh one.
class Idle : public mcp::Transport {
 public:
  // Both callbacks are dropped, so the connection never receives a message and is never told by
  // its transport that it has ended.
  void start(std::function<void(Json)>, std::function<void(std::string)>) override {}
  // Reports success without sending anything, so a connection built on this transport meets no
  // write error.
  boost::asio::awaitable<std::expected<void, std::string>> send(Json,
                                                                rt::CancellationToken) override {
    co_return std::expected<void, std::string>{};
  }
  void close() override {}
};

mcp::ExternalMcpToolDefinition tool_of(const std::string& id) {
  return {.server_id = id, .name = "tool-of-" + id, .input_schema = Json::object()};
}

// What a used entry looks like: connected, its tools listed.
void use(McpClientManager& manager, const std::string& id) {
  // at() throws for an unknown id, so the sync that creates the entry has to come before this
  // call.
  manager.servers.at(id)->set_state(mcp::ConnectedMcpServer::start(std::make_unique<Idle>()),
                                    {tool_of(id)});
}

// Comparing with the tool made for this very id also catches an entry that ended up with another
// server's state.
bool kept(const McpClientManager& manager, const std::string& id) {
  const auto& entry = manager.servers.at(id);
  return entry->connection() && entry->tools() == std::vector{tool_of(id)};
}

// This is not the negation of kept(): an entry with a connection but no tools, or with tools but
// no connection, satisfies neither, so a half-cleared entry fails both checks.
bool fresh(const McpClientManager& manager, const std::string& id) {
  const auto& entry = manager.servers.at(id);
  return !entry->connection() && entry->tools().empty();
}

TEST(McpClientManager, UnchangedServersKeepTheirEntriesInAnyOrderAndUnlistedOnesGo) {
  auto a = server("a", "A");
  auto b = server("b", "B");
  auto c = server("c", "C");
  c.enabled = false;
  McpClientManager manager;
  manager.sync_from_config(config_of({a, b, c}));
  ASSERT_EQ(manager.servers.size(), 3u);
  for (auto id : {"a", "b", "c"}) {
    EXPECT_TRUE(fresh(manager, id)) << id;
    EXPECT_EQ(manager.servers.at(id)->config().id, id);
    use(manager, id);
  }

  // One sync checks two things: a and c come in swapped order, which must not count as a change,
  // and b is absent, which must remove it.
  manager.sync_from_config(config_of({c, a}));
  EXPECT_EQ(manager.servers.size(), 2u);
  EXPECT_FALSE(manager.servers.contains("b"));
  EXPECT_TRUE(kept(manager, "a"));
  EXPECT_TRUE(kept(manager, "c"));  // disabled servers stay listed

  manager.sync_from_config(config_of({}));
  EXPECT_TRUE(manager.servers.empty());
}

// The second server is the control: it goes through both syncs with an unchanged record, so a sync
// that rebuilt everything would fail on it.
TEST(McpClientManager, AnyChangedFieldRebuildsThatServerAlone) {
  struct Case {
    const char* what;
    std::function<void(McpServerConfig&)> edit;
  };
  // Returns a reference, so an edit through it lands in the record itself. std::get throws if the
  // variant holds another alternative, which cannot happen here because server() sets Stdio.
  auto stdio = [](McpServerConfig& r) -> mcp_transport::Stdio& {
    return std::get<mcp_transport::Stdio>(r.transport);
  };
  auto oauth = [](McpServerConfig& r) -> mcp_auth::OAuth& {
    return std::get<mcp_auth::OAuth>(r.auth);
  };
  const std::vector<Case> cases = {
      {"name", [](McpServerConfig& r) { r.name = "A2"; }},
      {"enabled", [](McpServerConfig& r) { r.enabled = false; }},
      {"updated_at only", [](McpServerConfig& r) { r.updated_at = "2024-01-02T03:04:06+00:00"; }},
      {"args order",
       [&](McpServerConfig& r) {
         stdio(r).args = {"7", "--port"};
       }},
      {"an env value", [&](McpServerConfig& r) { stdio(r).env[0].value = "slow"; }},
      {"an env secret flag", [&](McpServerConfig& r) { stdio(r).env[1].secret = false; }},
      {"transport kind",
       [](McpServerConfig& r) { r.transport = mcp_transport::Http{.url = "https://mcp.example"}; }},
      {"auth kind", [](McpServerConfig& r) { r.auth = mcp_auth::None{}; }},
      {"auth scopes",
       [&](McpServerConfig& r) {
         oauth(r).scopes = {"write", "read"};
       }},
      {"auth metadata url", [&](McpServerConfig& r) { oauth(r).client_metadata_url = ""; }},
  };
  for (const auto& c : cases) {
    auto a = server("a", "A");
    auto other = server("other", "Other");
    McpClientManager manager;
    manager.sync_from_config(config_of({a, other}));
    use(manager, "a");
    use(manager, "other");

    // The first sync was given copies, so this edit does not reach the manager until the next
    // config_of() call passes the changed record on.
    c.edit(a);
    manager.sync_from_config(config_of({a, other}));
    EXPECT_TRUE(fresh(manager, "a")) << c.what;
    // Being empty is not enough: the rebuilt entry must also carry the edited record, or the next
    // connection would use the old settings.
    EXPECT_EQ(manager.servers.at("a")->config(), a) << c.what;
    EXPECT_TRUE(kept(manager, "other")) << c.what;
  }
}

TEST(McpClientManager, AnIdListedTwiceEndsAsOneFreshEntryOfTheLaterRecord) {
  auto first = server("a", "First");
  auto second = server("a", "Second");
  McpClientManager manager;
  manager.sync_from_config(config_of({first}));
  use(manager, "a");

  // The first occurrence matches the live entry, the second still replaces it.
  manager.sync_from_config(config_of({first, second}));
  // A map lookup alone could not show a leftover, so the size is checked first: one id means one
  // entry, however often it is listed.
  ASSERT_EQ(manager.servers.size(), 1u);
  EXPECT_TRUE(fresh(manager, "a"));
  EXPECT_EQ(manager.servers.at("a")->config().name, "Second");
}

}  // namespace
}  // namespace velk::testing
