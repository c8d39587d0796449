// The provider connection commands through the command table, with a real
// keyring (gnome-keyring on a private bus), a loopback model endpoint and
// stand-in agent CLIs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/workspace_config.h"
#include "core/host_command.h"
#include "core/process.h"
#include "support/fake_model_server.h"
#include "support/keyring_session.h"
#include "workspace_commands_fixture.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using testing::FakeModelServer;
using testing::KeyringSession;
using testing::Reply;

constexpr const char* kProviders = "local.velk.providers";

Reply json_reply(int status, std::string reason, std::string body) {
  return Reply{status, std::move(reason), "application/json", std::move(body)};
}

constexpr const char* kModels =
    R"({"data":[{"id":"m-1","display_name":"Model One"},{"id":"m-2"}]})";

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ProviderCommands : public testing::WorkspaceCommandsTest {
 protected:
  ProviderCommands() { host::set_flatpak_info_path_for_testing(home_.root() / "no-flatpak-info"); }
  ~ProviderCommands() override { host::reset_flatpak_info_path_for_testing(); }

  Json create(Json request) {
    return ok("provider_connection_create", {{"request", std::move(request)}});
  }

  Json anthropic(const std::string& key) {
    return create({{"name", " Work "},
                   {"protocolId", "anthropic"},
                   {"apiKey", key},
                   {"baseUrl", server_.url() + " "},
                   {"modelId", " claude-x "}});
  }

  std::optional<std::string> stored(const Json& connection) const {
    return keyring_.lookup(kProviders, connection["secretRef"].get<std::string>());
  }

  // Every item of the providers' service, as secret-tool lists them.
  std::string keyring_items() const {
    proc::Command cmd{"secret-tool", {"search", "--all", "service", kProviders}};
    auto out = proc::run_blocking(std::move(cmd), {.timeout = std::chrono::seconds(30)});
    return out ? out->stdout_text + out->stderr_text : std::string();
  }

  // A stand-in CLI that records its arguments and answers as scripted.
  fs::path stub_cli(const std::string& name, const std::string& body) {
    fs::path p = home_.root() / "bin" / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "#!/bin/sh\necho \"$@\" > '" << p.string() << ".args'\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  void add_connection(ProviderConnection c) {
    set_app_config([&](AppConfig& config) { config.provider_connections.push_back(c); });
  }

  KeyringSession keyring_;
  FakeModelServer server_;
};

TEST_F(ProviderCommands, KeysLiveInTheKeyringOnlyAndFollowTheirConnection) {
  const Json c = anthropic("  sk-ant-12345678 ");
  const std::string id = c["id"];
  EXPECT_EQ(c["secretRef"], "provider-connection::" + id);
  EXPECT_EQ(c["name"], "Work");
  EXPECT_EQ(c["modelId"], "claude-x");
  EXPECT_EQ(c["baseUrl"], server_.url());
  EXPECT_EQ(c["providerId"], "anthropic");
  EXPECT_FALSE(c.contains("apiKey"));
  EXPECT_EQ(stored(c), "sk-ant-12345678");
  EXPECT_NE(keyring_items().find(c["secretRef"].get<std::string>()), std::string::npos);
  const std::string file = read_file(state().config_manager.path());
  EXPECT_NE(file.find(c["secretRef"].get<std::string>()), std::string::npos);
  EXPECT_EQ(file.find("sk-ant"), std::string::npos);

  EXPECT_EQ(ok("provider_connection_secret_hint", {{"id", id}}), "5678");
  EXPECT_EQ(ok("provider_connection_list"), Json::array({c}));
  EXPECT_EQ(ok("provider_connection_get", {{"id", id}}), c);
  EXPECT_EQ(ok("provider_connection_get", {{"id", "nope"}}), nullptr);

  // The key reaches the endpoint it was saved with.
  server_.push(json_reply(200, "OK", R"({"data":[{"id":"claude-x"}]})"));
  server_.push(json_reply(200, "OK", kModels));
  EXPECT_EQ(ok("provider_connection_test", {{"id", id}}), Json({{"success", true}}));
  EXPECT_EQ(json::dump(ok("provider_connection_list_models", {{"id", id}})),
            R"([{"id":"m-1","displayName":"Model One","supportsTools":true,"supportsImages":true},)"
            R"({"id":"m-2","displayName":"m-2","supportsTools":true,"supportsImages":true}])");
  ASSERT_FALSE(server_.requests().empty());
  EXPECT_EQ(server_.requests()[0].target, "/v1/models");
  EXPECT_EQ(server_.requests()[0].headers["x-api-key"], "sk-ant-12345678");

  auto update = [&](Json changes) {
    Json r = {{"id", id},
              {"name", "Work"},
              {"protocolId", "anthropic"},
              {"baseUrl", server_.url()},
              {"modelId", "claude-x"},
              {"enabled", false}};
    r.update(changes);
    return ok("provider_connection_update", {{"request", r}});
  };
  // A blank key keeps the stored one; the record keeps its reference and birth.
  const Json updated = update({{"apiKey", "  "}, {"accountLabel", " me "}});
  EXPECT_EQ(stored(c), "sk-ant-12345678");
  EXPECT_EQ(updated["secretRef"], c["secretRef"]);
  EXPECT_EQ(updated["createdAt"], c["createdAt"]);
  EXPECT_GE(updated["updatedAt"].get<std::int64_t>(), c["updatedAt"].get<std::int64_t>());
  EXPECT_EQ(updated["enabled"], false);
  EXPECT_EQ(updated["accountLabel"], "me");
  // Moving to another endpoint without a new key drops the old key.
  EXPECT_FALSE(update({{"baseUrl", server_.url() + "/elsewhere"}}).contains("apiKey"));
  EXPECT_EQ(stored(c), std::nullopt);
  EXPECT_EQ(ok("provider_connection_secret_hint", {{"id", id}}), nullptr);
  update({{"apiKey", " sk-new-abcdefgh "}});
  EXPECT_EQ(stored(c), "sk-new-abcdefgh");

  EXPECT_EQ(ok("provider_connection_delete", {{"id", id}}), true);
  EXPECT_EQ(stored(c), std::nullopt);
  EXPECT_EQ(ok("provider_connection_list"), Json::array());
  EXPECT_EQ(ok("provider_connection_delete", {{"id", id}}), false);
}

TEST_F(ProviderCommands, CreateAndUpdateRefusals) {
  struct Case {
    const char* what;
    Json request;
    std::string error;
  } cases[] = {
      {"protocol compared untrimmed",
       {{"name", "n"}, {"protocolId", " openai"}, {"apiKey", "k"}, {"modelId", "m"}},
       "Unsupported provider:  openai"},
      {"CLI kinds need subscription login",
       {{"name", "n"}, {"protocolId", "claude-code"}, {"modelId", "m"}},
       "Provider 'claude-code' does not support the requested auth mode"},
      {"unknown catalogue entry needs a key",
       {{"name", "n"}, {"protocolId", "openai"}, {"providerId", "nowhere"}, {"modelId", "m"}},
       "API key is required for this provider"},
      {"blank key is no key",
       {{"name", "n"}, {"protocolId", "openai"}, {"apiKey", " "}, {"modelId", "m"}},
       "API key is required for this provider"},
      {"request is a record", "text",
       "invalid args `request` for command `provider_connection_create`: invalid type: string "
       "\"text\", "
       "expected struct CreateProviderConnectionRequest"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(err("provider_connection_create", {{"request", c.request}}), c.error) << c.what;

  // A local server needs no key; blank provider ids fall back to the protocol.
  const Json local = create(
      {{"name", "Local"}, {"protocolId", "openai"}, {"providerId", "ollama"}, {"modelId", "m"}});
  EXPECT_EQ(local["secretRef"], "provider-connection::" + local["id"].get<std::string>());
  EXPECT_EQ(stored(local), std::nullopt);
  const Json plain = create({{"name", "P"},
                             {"protocolId", "openai"},
                             {"providerId", "  "},
                             {"apiKey", "sk-1"},
                             {"modelId", "m"}});
  EXPECT_EQ(plain["providerId"], "openai");
  const Json cli = create({{"name", "C"},
                           {"protocolId", "claude-code"},
                           {"authMode", "subscription_login"},
                           {"apiKey", "ignored"},
                           {"modelId", "sonnet"}});
  EXPECT_EQ(stored(cli), std::nullopt);

  EXPECT_EQ(err("provider_connection_update", {{"request",
                                                {{"id", "ghost"},
                                                 {"name", "n"},
                                                 {"protocolId", "nope"},
                                                 {"modelId", "m"},
                                                 {"enabled", true}}}}),
            "Provider connection not found: ghost");
  EXPECT_EQ(err("provider_connection_update", {{"request",
                                                {{"id", cli["id"]},
                                                 {"name", "n"},
                                                 {"protocolId", "claude-code"},
                                                 {"authMode", "developer_api_key"},
                                                 {"modelId", "m"},
                                                 {"enabled", true}}}}),
            "Provider 'claude-code' does not support the requested auth mode");
  EXPECT_EQ(ok("provider_connection_list").size(), 3u);
}

TEST_F(ProviderCommands, AKeyOfAFailedCreateDoesNotStayBehind) {
  // A directory in the file's place makes every save fail.
  fs::remove(state().config_manager.path());
  fs::create_directories(state().config_manager.path() / "inside");
  const std::string e = err(
      "provider_connection_create",
      {{"request",
        {{"name", "n"}, {"protocolId", "openai"}, {"apiKey", "sk-lost-key"}, {"modelId", "m"}}}});
  EXPECT_TRUE(e.starts_with("Failed to create provider connection: ")) << e;
  EXPECT_EQ(keyring_items().find("provider-connection::"), std::string::npos) << keyring_items();
  EXPECT_EQ(ok("provider_connection_list"), Json::array());
}

TEST_F(ProviderCommands, DeleteIsRefusedWhileAgentsUseTheConnection) {
  const Json c = anthropic("sk-ant-12345678");
  for (int i = 0; i < 2; ++i) {
    const std::string ws = WorkspaceCommandsTest::create();
    WorkspaceConfig config = load(ws);
    ASSERT_FALSE(config.agents.empty());
    config.agents[0].provider_connection_ids = {"other", c["id"]};
    ASSERT_TRUE(config::workspace_config::save(root(ws), config));
  }
  EXPECT_EQ(err("provider_connection_delete", {{"id", c["id"]}}),
            "Cannot delete provider connection while used by 2 agent(s)");
  EXPECT_EQ(stored(c), "sk-ant-12345678");
  EXPECT_EQ(ok("provider_connection_list").size(), 1u);
}

TEST_F(ProviderCommands, ConnectionTestOverHttp) {
  const std::string id = anthropic("sk-ant-12345678")["id"];

  // No models endpoint: the one-token completion decides.
  server_.push(json_reply(404, "Not Found", "{}"));
  server_.push(
      Reply{200, "OK", "text/event-stream",
            "event: message_start\ndata: "
            "{\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":1}}}\n\n"
            "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
            "\"delta\":{\"type\":\"text_delta\",\"text\":\"h\"}}\n\n"});
  EXPECT_EQ(ok("provider_connection_test", {{"id", id}}), Json({{"success", true}}));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  const Json body = *json::parse(requests[1].body);
  EXPECT_EQ(body["max_tokens"], 1);
  EXPECT_EQ(body["model"], "claude-x");
  EXPECT_EQ(json::dump(body["messages"]),
            R"([{"content":[{"text":"hi","type":"text"}],"role":"user"}])");

  // The first decisive event of the completion gives the verdict.
  struct Case {
    std::string sse;
    Json verdict;
  } cases[] = {
      {"event: message_start\ndata: "
       "{\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":1}}}\n\n"
       "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n",
       {{"success", true}}},
      {"event: error\ndata: {\"type\":\"error\",\"error\":{\"message\":\"Overloaded\"}}\n\n"
       "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
       "\"delta\":{\"type\":\"text_delta\",\"text\":\"late\"}}\n\n",
       {{"success", false}, {"error", "Overloaded"}}},
  };
  for (const auto& c : cases) {
    server_.push(json_reply(404, "Not Found", "{}"));
    server_.push(Reply{200, "OK", "text/event-stream", c.sse});
    EXPECT_EQ(ok("provider_connection_test", {{"id", id}}), c.verdict) << c.sse;
  }

  // Usage alone is no answer; the stream's own failure is the verdict.
  server_.push(json_reply(404, "Not Found", "{}"));
  server_.push(
      Reply{200, "OK", "text/event-stream",
            "event: message_delta\ndata: "
            "{\"type\":\"message_delta\",\"delta\":{},\"usage\":{\"output_tokens\":1}}\n\n"});
  const Json cut = ok("provider_connection_test", {{"id", id}});
  EXPECT_EQ(cut["success"], false);
  EXPECT_TRUE(cut["error"].get<std::string>().starts_with("provider request failed: ")) << cut;

  // A refused key fails both ways; the verdict carries the completion's text.
  server_.push(json_reply(401, "Unauthorized", R"({"error":"bad key"})"));
  EXPECT_EQ(
      ok("provider_connection_test", {{"id", id}}),
      Json({{"success", false},
            {"error", "provider request failed: HTTP 401 Unauthorized: {\"error\":\"bad key\"}"}}));

  EXPECT_EQ(err("provider_connection_test", {{"id", "ghost"}}),
            "Provider connection not found: ghost");
  ProviderConnection odd;
  odd.id = "odd";
  odd.protocol_id = "nope";
  add_connection(odd);
  EXPECT_EQ(err("provider_connection_test", {{"id", "odd"}}), "provider is not configured");
}

TEST_F(ProviderCommands, ConnectionTestJudgesTheModelAgainstTheEndpointsList) {
  const std::string id = anthropic("sk-ant-12345678")["id"];
  const Reply answer{
      200, "OK", "text/event-stream",
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
      "\"delta\":{\"type\":\"text_delta\",\"text\":\"h\"}}\n\n"};
  const auto requests_after = [&](std::size_t before) {
    return server_.requests().size() - before;
  };

  // Listed: the list is the proof, no completion is asked for.
  std::size_t before = server_.requests().size();
  server_.push(json_reply(200, "OK", R"({"data":[{"id":"m-1"},{"id":"claude-x"}]})"));
  EXPECT_EQ(ok("provider_connection_test", {{"id", id}}), Json({{"success", true}}));
  EXPECT_EQ(requests_after(before), 1u);

  // Not listed, and the endpoint refuses it: the verdict names the model.
  before = server_.requests().size();
  server_.push(json_reply(200, "OK", kModels));
  server_.push(json_reply(404, "Not Found", R"({"error":{"message":"model: claude-x"}})"));
  EXPECT_EQ(ok("provider_connection_test", {{"id", id}}),
            Json({{"success", false},
                  {"error",
                   "The model \"claude-x\" is not in the endpoint's model list and a request with "
                   "it failed: "
                   "provider request failed: HTTP 404 Not Found: {\"error\":{\"message\":\"model: "
                   "claude-x\"}}"}}));
  ASSERT_EQ(requests_after(before), 2u);
  EXPECT_EQ(json::parse(server_.requests().back().body).value()["model"], "claude-x");

  // Not listed (or an empty list) but answered: an alias the list leaves out.
  for (const char* list : {kModels, R"({"data":[]})"}) {
    server_.push(json_reply(200, "OK", list));
    server_.push(answer);
    EXPECT_EQ(ok("provider_connection_test", {{"id", id}}), Json({{"success", true}})) << list;
  }
}

TEST_F(ProviderCommands, ConnectionTestAsksTheCli) {
  struct Case {
    const char* protocol;
    std::string script;
    Json verdict;  // null: the command fails
    std::string error_prefix;
  } cases[] = {
      {"claude-code", "echo '{\"loggedIn\":true}'\n", {{"success", true}}, ""},
      {"claude-code",
       "echo '{\"loggedIn\":false}'\n",
       {{"success", false}, {"error", "Claude Code is installed but not logged in"}},
       ""},
      {"claude-code",
       "echo '{\"loggedIn\":\"true\"}'\n",
       {{"success", false}, {"error", "Claude Code is installed but not logged in"}},
       ""},
      {"claude-code", "echo 'Logged in'\n", nullptr, "Claude auth status returned invalid JSON: "},
      {"codex", "echo 'Logged in using ChatGPT'\n", {{"success", true}}, ""},
      {"codex",
       "echo 'not logged in'\n",
       {{"success", false}, {"error", "Codex CLI is installed but not logged in"}},
       ""},
      {"opencode", "echo 'whatever'\n", {{"success", true}}, ""},
      {"codex", "exit 1\n", {{"success", false}, {"error", ""}}, ""},
      {"opencode",
       "echo out\necho ' boom ' >&2\nexit 3\n",
       {{"success", false}, {"error", "boom"}},
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path program = stub_cli("cli" + std::to_string(n), c.script);
    ProviderConnection conn;
    conn.id = "cli" + std::to_string(n++);
    conn.protocol_id = c.protocol;
    conn.auth_mode = AuthMode::SubscriptionLogin;
    conn.base_url = "  " + program.string() + " ";
    add_connection(conn);
    auto r = call("provider_connection_test", {{"id", conn.id}});
    if (c.verdict.is_null()) {
      ASSERT_FALSE(r) << c.script;
      EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << r.error();
    } else {
      ASSERT_TRUE(r) << c.script << r.error();
      EXPECT_EQ(*r, c.verdict) << c.script;
    }
  }
  EXPECT_EQ(read_file(home_.root() / "bin" / "cli0.args"), "auth status\n");
  EXPECT_EQ(read_file(home_.root() / "bin" / "cli4.args"), "login status\n");
  EXPECT_EQ(read_file(home_.root() / "bin" / "cli6.args"), "--version\n");

  ProviderConnection missing;
  missing.id = "missing";
  missing.protocol_id = "claude-code";
  missing.base_url = (home_.root() / "no-such-claude").string();
  add_connection(missing);
  const std::string e = err("provider_connection_test", {{"id", "missing"}});
  EXPECT_TRUE(e.starts_with("Failed to run `" + *missing.base_url + "`: ")) << e;
}

TEST_F(ProviderCommands, ModelListsAndProbes) {
  EXPECT_EQ(ok("provider_descriptor_models", {{"providerId", "codex"}}).size(), 4u);
  EXPECT_EQ(err("provider_descriptor_models", {{"providerId", "openai"}}),
            "No static model list for provider 'openai'");
  ProviderConnection cli;
  cli.id = "cli";
  cli.protocol_id = "claude-code";
  cli.base_url = "/no/such/claude";
  add_connection(cli);
  EXPECT_EQ(ok("provider_connection_list_models", {{"id", "cli"}})[0]["id"], "sonnet");

  auto probe = [&](Json request) {
    return call("provider_catalog_probe_models", {{"request", std::move(request)}});
  };
  // CLI kinds answer from their lists before anything else is looked at.
  auto fixed = probe({{"protocolId", "codex"}, {"connectionId", "ghost"}, {"apiKey", "sk-x"}});
  ASSERT_TRUE(fixed) << fixed.error();
  EXPECT_EQ(fixed->size(), 4u);

  // A new key is tried, then removed.
  server_.push(json_reply(200, "OK", kModels));
  auto tried = probe({{"protocolId", "openai"},
                      {"baseUrl", " " + server_.url() + "/v1 "},
                      {"apiKey", " sk-try "}});
  ASSERT_TRUE(tried) << tried.error();
  EXPECT_EQ(tried->size(), 2u);
  EXPECT_EQ(server_.requests().back().target, "/v1/models");
  EXPECT_EQ(server_.requests().back().headers["authorization"], "Bearer sk-try");
  EXPECT_EQ(keyring_items().find("provider-probe::"), std::string::npos) << keyring_items();

  // A saved connection lends its key to its own endpoint only.
  const Json saved = create({{"name", "S"},
                             {"protocolId", "openai"},
                             {"apiKey", "sk-saved"},
                             {"baseUrl", server_.url() + "/v1"},
                             {"modelId", "m"}});
  ASSERT_TRUE(probe({{"protocolId", "openai"}, {"connectionId", saved["id"]}, {"baseUrl", " "}}));
  EXPECT_EQ(server_.requests().back().headers["authorization"], "Bearer sk-saved");
  FakeModelServer other;
  other.push(json_reply(200, "OK", kModels));
  ASSERT_TRUE(probe(
      {{"protocolId", "openai"}, {"connectionId", saved["id"]}, {"baseUrl", other.url() + "/v1"}}));
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].headers.count("authorization"), 0u);
  const auto before = server_.requests().size();
  ASSERT_TRUE(
      probe({{"protocolId", "openai"}, {"connectionId", saved["id"]}, {"providerId", "litellm"}}));
  ASSERT_EQ(server_.requests().size(), before + 1);
  EXPECT_EQ(server_.requests().back().headers.count("authorization"), 0u);
  EXPECT_EQ(stored(saved), "sk-saved");

  auto unknown = probe({{"protocolId", "nope"}, {"apiKey", "sk-gone"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "provider is not configured");
  EXPECT_EQ(keyring_items().find("provider-probe::"), std::string::npos) << keyring_items();
  auto ghost = probe({{"protocolId", "openai"}, {"connectionId", " ghost "}});
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error(), "Provider connection not found: ghost");
}

TEST_F(ProviderCommands, ReadOnlyLists) {
  const Json available = ok("provider_connection_list_available");
  ASSERT_EQ(available.size(), 5u);
  EXPECT_EQ(available[2]["id"], "claude-code");
  EXPECT_EQ(ok("provider_catalog_list").size(), 13u);
}

}  // namespace
}  // namespace velk
