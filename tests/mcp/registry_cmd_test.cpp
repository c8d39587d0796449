// The MCP server commands end to end through velk-cmd, with a private
// keyring read back by secret-tool: secrets live only in the keyring, a
// failed save keeps the old record and every secret, a delete reaches every
// workspace agent and stops at a workspace another instance holds. And the
// re-sync after an update, in process against server-everything: the old
// child goes, the next listing starts the new record with the new secret.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "commands/mcp_servers.h"
#include "config/config_manager.h"
#include "config/workspace_config.h"
#include "core/ids.h"
#include "core/runtime.h"
#include "mcp/client_manager.h"
#include "support/cmd_session.h"
#include "support/eventually.h"
#include "support/keyring_session.h"
#include "support/temp_home.h"
#include "workspaces/index.h"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;

// Drives the MCP server commands and then inspects what they leave in config.json, the workspace
// configs, the keyring and the process table. Most tests send JSON lines to a velk-cmd process and
// match the answers by id, while the test itself reads or edits the files from outside. The input
// test calls the validators directly, and the sync test runs command bodies in process so that it
// can reach the client manager and its child. Where a test needs a home and a keyring, they are
// declared before the session or state that uses them, and so outlive it.
constexpr const char* kMcpService = "local.velk.mcp";

// A file that cannot be opened gives an empty string, so a check that some text is absent passes
// for it as well.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

fs::path workspace_root(const TempHome& home, const std::string& id) {
  return home.user_home() / ".velk" / "workspaces" / id;
}

// A load that fails is recorded with EXPECT and an empty config is returned, because gtest's
// ASSERT macros cannot be used in a function that returns a value.
WorkspaceConfig load_workspace(const TempHome& home, const std::string& id) {
  auto loaded = config::workspace_config::load(workspace_root(home, id));
  EXPECT_TRUE(loaded);
  return loaded ? *loaded : WorkspaceConfig{};
}

// The spaces around the name and the token are deliberate input: the name is expected back with
// them, the token is expected in the keyring without them. One header is secret and one plain, so
// both ways of storing and showing a value are covered.
Json http_request(const std::string& header_value) {
  return {
      {"name", " Remote "},
      {"enabled", true},
      {"transport",
       {{"type", "http"},
        {"url", "https://mcp.example.test/mcp"},
        {"headers", Json::array({{{"key", "X-Api-Key"}, {"value", header_value}, {"secret", true}},
                                 {{"key", "X-Plain"}, {"value", "visible"}, {"secret", false}}})}}},
      {"auth", {{"type", "bearer_token"}, {"token", " bearer-token-1 "}}}};
}

// One call at a time: velk-cmd runs the lines it has read side by side.
Json ask(CmdSession& cmd, int n, const std::string& name, const Json& args) {
  // The answer is looked up by n, so a number must not be used twice in one session.
  cmd.send(n, name, args);
  return cmd.answer(n);
}

// Keeps the order and drops the flag beside the id, so a disabled entry still counts as selected.
std::vector<std::string> selected_ids(const WorkspaceAgent& agent) {
  std::vector<std::string> out;
  for (const auto& ref : agent.selected_mcp_servers) out.push_back(ref.id);
  return out;
}

// Goes through two velk-cmd processes: the first creates the workspaces and the server and exits,
// the test then edits both workspace configs itself, and the second lists and deletes. What the
// second one sees has therefore come from disk and keyring, not from memory left by the create.
TEST(McpRegistryCmd, SecretsStayInTheKeyringAndDeleteReachesEveryAgent) {
  TempHome home;
  KeyringSession keyring;
  const std::string value = "header-secret-ABCD";
  const std::string setup =
      R"({"id":1,"cmd":"workspace_create","args":{"title":"One"}})"
      "\n"
      R"({"id":2,"cmd":"workspace_create","args":{"title":"Two"}})"
      "\n" +
      json::dump(Json{
          {"id", 3}, {"cmd", "create_mcp_server"}, {"args", {{"request", http_request(value)}}}}) +
      "\n";
  // The three lines do not depend on one another, so it does not matter in which order velk-cmd
  // runs them.
  auto made = run_velk_cmd(home, setup, keyring.env());
  ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
  const Json created = made.answer(3);
  ASSERT_TRUE(created.contains("ok")) << json::dump(created);
  const std::string id = created["ok"]["id"];
  const std::string one = made.answer(1)["ok"], two = made.answer(2)["ok"];

  // The file names accounts, never values; the keyring holds the values.
  const std::string config_text = read_text(home.velk_home() / "config.json");
  // Shows that the file was read and does hold a reference, which gives the two absence checks
  // below their meaning.
  EXPECT_NE(config_text.find("\"secretRef\""), std::string::npos);
  EXPECT_EQ(config_text.find(value), std::string::npos);
  EXPECT_EQ(config_text.find("bearer-token-1"), std::string::npos);
  // An account is built from the server id, the kind of secret and, for a header, its key. The
  // bearer account has no key part, since a server has one auth record.
  EXPECT_EQ(keyring.lookup(kMcpService, "mcp-server::" + id + "::header::X-Api-Key"), value);
  EXPECT_EQ(keyring.lookup(kMcpService, "mcp-server::" + id + "::bearer"), "bearer-token-1");

  // The answer withholds the secrets: a hint of the header, the token's
  // presence, the name as given, no warning for HTTP.
  const Json& view = created["ok"];
  EXPECT_EQ(view["name"], " Remote ");
  EXPECT_FALSE(view.contains("warning"));
  EXPECT_EQ(view["auth"], (Json{{"type", "bearer_token"}, {"has_secret", true}}));
  // The hint is the tail of the secret: header-secret-ABCD gives ABCD. The value itself is null,
  // so a client can tell a withheld value from an empty one.
  EXPECT_EQ(view["transport"]["headers"][0],
            (Json{{"key", "X-Api-Key"}, {"value", nullptr}, {"secret", true}, {"hint", "ABCD"}}));
  EXPECT_EQ(view["transport"]["headers"][1]["value"], "visible");
  EXPECT_EQ(json::dump(view).find(value), std::string::npos);

  // Agents of both workspaces select it (one entry disabled); a second agent
  // of the first workspace selects only another server.
  constexpr std::int64_t kOldStamp = 7;
  for (const auto& ws : {one, two}) {
    auto updated =
        config::workspace_config::update(workspace_root(home, ws), [&](WorkspaceConfig& c) {
          // Copied before agent 0 is changed, then given its own id and a selection without the
          // server, so that it is the agent the delete has no reason to touch.
          auto other = c.agents.at(0);
          other.id = "other-agent";
          other.selected_mcp_servers = {{"another", false}};
          // The flag is false in the first workspace and true in the second, so the delete has to
          // remove the entry whether or not it is enabled.
          c.agents.at(0).selected_mcp_servers = {{id, ws == two}, {"another", false}};
          c.agents.push_back(other);
          // Runs after the push_back so that the new agent is stamped too. A stamp of 7 lies far
          // below any current time: a rewritten agent shows a greater value, an untouched one
          // still shows 7.
          for (auto& agent : c.agents) agent.updated_at = kOldStamp;
          c.updated_at = kOldStamp;
        });
    ASSERT_TRUE(updated) << updated.error();
  }

  CmdSession cmd(home, keyring.env());
  const Json listed = ask(cmd, 1, "get_mcp_servers", Json::object());
  ASSERT_TRUE(listed.contains("ok")) << json::dump(listed);
  ASSERT_EQ(listed["ok"].size(), 1u);
  // The same view as the create returned, now from a new process: the record and the hint survive
  // a restart.
  EXPECT_EQ(listed["ok"][0], view);
  EXPECT_EQ(ask(cmd, 2, "delete_mcp_server", {{"id", id}}), (Json{{"id", 2}, {"ok", nullptr}}));
  // Asking for a missing server is a success with null, while deleting one is an error; callers
  // have to tell the two apart.
  EXPECT_EQ(ask(cmd, 3, "get_mcp_server", {{"id", id}})["ok"], nullptr);
  EXPECT_EQ(ask(cmd, 4, "delete_mcp_server", {{"id", id}})["err"], "MCP server not found: " + id);
  EXPECT_EQ(cmd.finish(), 0);

  EXPECT_EQ(keyring.lookup(kMcpService, "mcp-server::" + id + "::header::X-Api-Key"), std::nullopt);
  EXPECT_EQ(keyring.lookup(kMcpService, "mcp-server::" + id + "::bearer"), std::nullopt);
  EXPECT_EQ(read_text(home.velk_home() / "config.json").find(id), std::string::npos);
  for (const auto& ws : {one, two}) {
    const auto config = load_workspace(home, ws);
    ASSERT_EQ(config.agents.size(), 2u);
    // No server called "another" is configured, yet its entry stays: the delete takes out the id
    // it was given and does not tidy other unknown ids.
    EXPECT_EQ(selected_ids(config.agents[0]), std::vector<std::string>{"another"}) << ws;
    EXPECT_GT(config.agents[0].updated_at, kOldStamp);
    EXPECT_GT(config.updated_at, kOldStamp);
    EXPECT_EQ(config.agents[1].updated_at, kOldStamp)
        << "an agent without the server is left alone";
  }
}

// Creates the server while config.json can still be written, then makes saving impossible and
// tries an update and a delete. If either removed secrets before its save had succeeded, the
// record still in force would name accounts that no longer exist.
TEST(McpRegistryCmd, AFailedSaveKeepsTheRecordAndEverySecret) {
  TempHome home;
  KeyringSession keyring;
  CmdSession cmd(home, keyring.env());
  Json request = {
      {"name", "Local"},
      {"enabled", true},
      {"transport",
       {{"type", "stdio"},
        {"command", "node"},
        {"env",
         Json::array({{{"key", "TOKEN"}, {"value", "env-secret-1234"}, {"secret", true}}})}}},
      {"auth", {{"type", "bearer_token"}, {"token", "bearer-5678-xyz"}}}};
  cmd.send(1, "create_mcp_server", {{"request", request}});
  const Json created = cmd.answer(1);
  ASSERT_TRUE(created.contains("ok")) << json::dump(created);
  const std::string id = created["ok"]["id"];
  const std::string env_account = "mcp-server::" + id + "::env::TOKEN";
  const std::string bearer_account = "mcp-server::" + id + "::bearer";

  // A directory that is not empty where the file is: the rename of the new
  // file over it fails, whoever runs the test.
  const fs::path file = home.velk_home() / "config.json";
  // The file has to move away first, because create_directories cannot make a directory under a
  // name a regular file holds. The running session keeps the record it already has, so it can
  // still answer.
  fs::rename(file, home.velk_home() / "config.json.saved");
  fs::create_directories(file / "blocker");

  // The update would drop the env secret and the bearer token; the delete
  // would drop both.
  Json changed = request;
  changed["id"] = id;
  // TOKEN turns from secret to plain and the auth goes, so a successful save would leave both
  // accounts without a record that names them.
  changed["transport"]["env"] =
      Json::array({{{"key", "TOKEN"}, {"value", "now plain"}, {"secret", false}}});
  changed.erase("auth");
  const Json updated = ask(cmd, 2, "update_mcp_server", {{"request", changed}});
  const Json deleted = ask(cmd, 3, "delete_mcp_server", {{"id", id}});
  const Json got = ask(cmd, 4, "get_mcp_server", {{"id", id}});
  // The answers are collected and the process ended before the ASSERTs below, which leave the test
  // at once when they fail.
  EXPECT_EQ(cmd.finish(), 0);

  ASSERT_TRUE(updated.contains("err")) << json::dump(updated);
  EXPECT_TRUE(updated["err"].get<std::string>().starts_with("Failed to update MCP server: "))
      << updated["err"];
  ASSERT_TRUE(deleted.contains("err")) << json::dump(deleted);
  EXPECT_TRUE(deleted["err"].get<std::string>().starts_with("Failed to delete MCP server: "))
      << deleted["err"];
  // This get ran after both failed commands, so one comparison covers them both: neither may have
  // changed the record in memory, although the file could not be written.
  EXPECT_EQ(got["ok"], created["ok"]) << "the old record stays in force";
  EXPECT_EQ(keyring.lookup(kMcpService, env_account), "env-secret-1234");
  EXPECT_EQ(keyring.lookup(kMcpService, bearer_account), "bearer-5678-xyz");
}

// Checks that a delete which cannot change one of the workspaces changes nothing at all: the
// server, its header secret and the agent's selection are each looked at after the refusal.
TEST(McpRegistryCmd, AWorkspaceHeldByAnotherInstanceStopsTheDelete) {
  TempHome home;
  KeyringSession keyring;
  const std::string setup =
      R"({"id":1,"cmd":"workspace_create","args":{"title":"Held"}})"
      "\n" +
      json::dump(Json{{"id", 2},
                      {"cmd", "create_mcp_server"},
                      {"args", {{"request", http_request("held-secret-9")}}}}) +
      "\n";
  auto made = run_velk_cmd(home, setup, keyring.env());
  ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
  const std::string ws = made.answer(1)["ok"];
  const std::string id = made.answer(2)["ok"]["id"];
  // The agent has to select the server, which gives the delete a reason to write to this
  // workspace.
  ASSERT_TRUE(config::workspace_config::update(workspace_root(home, ws), [&](WorkspaceConfig& c) {
    c.agents.at(0).selected_mcp_servers = {{id, false}};
  }));

  // This process stands for the other instance: it holds the workspace.
  auto held = rt::block_on(open_workspace_db(workspace_root(home, ws)));
  ASSERT_TRUE(held) << held.error();
  // The two lines may run side by side. The get has to find the server whether it comes before,
  // during or after the refused delete, so its answer does not depend on timing.
  auto refused = run_velk_cmd(
      home,
      json::dump(Json{{"id", 1}, {"cmd", "delete_mcp_server"}, {"args", {{"id", id}}}}) + "\n" +
          json::dump(Json{{"id", 2}, {"cmd", "get_mcp_server"}, {"args", {{"id", id}}}}) + "\n",
      keyring.env());
  // A refused command is an err answer on its own line; the process still exits with 0.
  ASSERT_EQ(refused.exit_code, 0) << refused.stderr_text;
  const Json err = refused.answer(1);
  ASSERT_TRUE(err.contains("err")) << json::dump(err);
  const std::string text = err["err"];
  EXPECT_TRUE(text.starts_with("Workspace ")) << text;
  EXPECT_NE(text.find(ws), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(" is open in another VELK instance.")) << text;
  EXPECT_EQ(refused.answer(2)["ok"]["id"], id) << "the server stays";
  EXPECT_EQ(keyring.lookup(kMcpService, "mcp-server::" + id + "::header::X-Api-Key"),
            "held-secret-9");
  EXPECT_EQ(selected_ids(load_workspace(home, ws).agents.at(0)), std::vector<std::string>{id});
}

// Uses two servers: an OAuth one that is disconnected, and a bearer one that has to be refused and
// keep its token. The catalogue is asked for in the same session and checked at the end.
TEST(McpRegistryCmd, DisconnectDropsOnlyTheOAuthAuthorisation) {
  TempHome home;
  KeyringSession keyring;
  Json oauth = {
      {"name", "Hosted"},
      {"enabled", false},
      {"transport", {{"type", "http"}, {"url", "https://mcp.example.test/mcp"}}},
      {"auth", {{"type", "oauth"}, {"scopes", {"read"}}, {"client_secret", "client-secret-1"}}}};
  Json bearer = http_request("h");
  CmdSession cmd(home, keyring.env());
  cmd.send(1, "create_mcp_server", {{"request", oauth}});
  cmd.send(2, "create_mcp_server", {{"request", bearer}});
  const Json o = cmd.answer(1), b = cmd.answer(2);
  ASSERT_TRUE(o.contains("ok") && b.contains("ok")) << json::dump(o) << json::dump(b);
  const std::string oid = o["ok"]["id"], bid = b["ok"]["id"];
  // A client secret alone does not count as a connection: it is configured, while connected stays
  // false until there are credentials.
  EXPECT_EQ(o["ok"]["auth"]["client_secret_configured"], true);
  EXPECT_EQ(o["ok"]["auth"]["connected"], false);
  // Written straight into the keyring in place of a login, so that the disconnect has stored
  // credentials to remove.
  keyring.store(kMcpService, "mcp-server::" + oid + "::oauth-credentials",
                R"({"client_id":"c","token_response":{"access_token":"t","token_type":"bearer"}})");

  EXPECT_EQ(ask(cmd, 3, "disconnect_mcp_oauth", {{"id", bid}})["err"],
            "MCP server is not configured for OAuth: " + bid);
  const Json done = ask(cmd, 4, "disconnect_mcp_oauth", {{"id", oid}});
  // The first disconnect has set the auth to none, so a repeat is refused like a server that never
  // used OAuth. An unknown id gets a different error.
  EXPECT_EQ(ask(cmd, 5, "disconnect_mcp_oauth", {{"id", oid}})["err"],
            "MCP server is not configured for OAuth: " + oid);
  EXPECT_EQ(ask(cmd, 6, "disconnect_mcp_oauth", {{"id", "nope"}})["err"],
            "MCP server not found: nope");
  const Json catalog = ask(cmd, 7, "get_mcp_server_catalog", Json::object());
  EXPECT_EQ(cmd.finish(), 0);

  ASSERT_TRUE(done.contains("ok")) << json::dump(done);
  EXPECT_EQ(done["ok"]["auth"], (Json{{"type", "none"}}));
  // Apart from auth and updatedAt the record has to come through unchanged, the disabled state
  // included.
  for (auto key : {"id", "name", "enabled", "transport", "createdAt"})
    EXPECT_EQ(done["ok"][key], o["ok"][key]) << key;
  // Compared as times, not as text, since RFC 3339 permits different offsets and fraction lengths
  // that would upset the order of the strings.
  EXPECT_GT(parse_rfc3339(done["ok"]["updatedAt"].get<std::string>()).value(),
            parse_rfc3339(o["ok"]["updatedAt"].get<std::string>()).value());
  EXPECT_EQ(keyring.lookup(kMcpService, "mcp-server::" + oid + "::oauth-credentials"),
            std::nullopt);
  // The client secret goes together with the credentials, because the auth is now none and no
  // longer refers to it.
  EXPECT_EQ(keyring.lookup(kMcpService, "mcp-server::" + oid + "::oauth-client-secret"),
            std::nullopt);
  EXPECT_EQ(keyring.lookup(kMcpService, "mcp-server::" + bid + "::bearer"), "bearer-token-1");

  // The catalogue: ten entries, every key written, each logo among the UI's
  // assets, only miro and stripe without a path.
  ASSERT_TRUE(catalog.contains("ok")) << json::dump(catalog);
  const Json& entries = catalog["ok"];
  ASSERT_EQ(entries.size(), 10u);
  EXPECT_EQ(entries.front()["id"], "linear");
  EXPECT_EQ(entries.back()["id"], "netlify");
  const std::vector<std::string> keys = {"id",        "displayName",     "description",
                                         "category",  "endpointUrl",     "authMode",
                                         "logoAsset", "suggestedScopes", "notes"};
  for (const auto& e : entries) {
    std::vector<std::string> got;
    for (const auto& [k, v] : e.items()) got.push_back(k);
    // Vectors compare in order, and these keys are not alphabetical, so this fixes the order in
    // which the keys are written as well as the set. A new catalogue field has to be added here at
    // the same place.
    EXPECT_EQ(got, keys);
    const std::string entry_id = e["id"], url = e["endpointUrl"];
    EXPECT_EQ(e["authMode"], "oauth");
    EXPECT_EQ(e["suggestedScopes"], Json::array());
    EXPECT_TRUE(e["notes"].is_string());
    EXPECT_EQ(e["logoAsset"], "mcp-catalog/" + entry_id + ".svg");
    EXPECT_TRUE(
        fs::exists(fs::path(VELK_SOURCE_DIR) / "ui/public" / e["logoAsset"].get<std::string>()))
        << entry_id;
    EXPECT_TRUE(url.starts_with("https://")) << url;
    const bool root = entry_id == "miro" || entry_id == "stripe";
    // Must hold in both directions: the two named entries may not end in /mcp, and the others have
    // to.
    EXPECT_EQ(url.ends_with("/mcp"), !root) << url;
    if (root) {
      EXPECT_EQ(url.find('/', 8), std::string::npos) << url;
    }
  }
}

TEST(McpRegistryInputs, UrlsNamesAndProgramsAreJudgedAsTheLoginAndWarningNeedThem) {
  using commands::mcp_servers::non_empty_opt;
  using commands::mcp_servers::stdio_binary_warning;
  using commands::mcp_servers::validate_http_url;
  struct UrlCase {
    const char* input;
    std::string expected;  // the URL, or the error's beginning
    bool ok;
  };
  // The first case loses its outer spaces but keeps its capitals and its last slash: the text is
  // handed back as typed, not in a parser's normalised form. A blank URL gets its own message,
  // apart from one that cannot be parsed.
  const UrlCase cases[] = {
      {"  https://Example.COM/mcp/  ", "https://Example.COM/mcp/", true},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", true},
      {"ftp://example.com/x", "MCP OAuth requires an HTTP or HTTPS URL, got scheme `ftp`", false},
      {"   ", "HTTP MCP server URL is required", false},
      {"no scheme here", "Invalid MCP server URL: ", false},
  };
  for (const auto& c : cases) {
    auto got = validate_http_url(c.input);
    // Stops the test on a mismatch, so that below the value is read only when there is one and the
    // error only when there is none.
    ASSERT_EQ(got.has_value(), c.ok) << c.input;
    if (c.ok) {
      EXPECT_EQ(*got, c.expected);
    } else {
      EXPECT_TRUE(got.error().starts_with(c.expected)) << got.error();
    }
  }
  // Blank text counts as not given. Otherwise the ends alone are trimmed, and the two spaces
  // inside "a  b" stay.
  EXPECT_EQ(non_empty_opt(std::string(" \t ")), std::nullopt);
  EXPECT_EQ(non_empty_opt(std::string("  a  b ")), "a  b");
  EXPECT_EQ(non_empty_opt(std::nullopt), std::nullopt);

  // The command is trimmed before it is looked up, so this needs node on the PATH of the machine.
  // A blank command and an HTTP transport have no program to look for and give no warning.
  EXPECT_EQ(stdio_binary_warning(mcp_transport::Stdio{.command = " node "}), std::nullopt);
  EXPECT_EQ(stdio_binary_warning(mcp_transport::Stdio{.command = "   "}), std::nullopt);
  EXPECT_EQ(stdio_binary_warning(mcp_transport::Http{.url = "https://h"}), std::nullopt);
  // The whole string is looked up as one program name, so arguments typed into the command give a
  // warning even where node itself is installed.
  auto joined = stdio_binary_warning(mcp_transport::Stdio{.command = "node --inspect"});
  ASSERT_TRUE(joined);
  EXPECT_TRUE(joined->starts_with("`node --inspect` was not found on PATH")) << *joined;
}

// ---------------------------------------------------------------------------

std::string registry_everything_script() {
  // Needs the npm packages under tests/npm to be installed.
  return (fs::path(VELK_SOURCE_DIR) /
          "tests/npm/node_modules/@modelcontextprotocol/server-everything/dist/index.js")
      .string();
}

// A missing stat file means that the process is gone; state Z, a child that has exited but has not
// been reaped, counts as ended too. The state follows the program name, which stands in
// parentheses and may itself contain one, hence the search from the end. In "123 (node) S 1" the
// parenthesis is at 9 and the state at 11.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// Runs command bodies on an AppState in this process. The handle given to the commands and `state`
// share one object, so `listed` sees the same client manager that an update has just re-synced.
struct InProcess {
  std::shared_ptr<AppState> state;
  AppHandle app;

  InProcess() {
    auto manager = ConfigManager::create();
    EXPECT_TRUE(manager);
    state = std::make_shared<AppState>(std::move(*manager), WorkspaceIndex{});
    app = AppHandle{state, nullptr, nullptr};
  }

  // Blocks until the command's coroutine has finished, so its result and the changes it awaited
  // are there when the next step of the test begins.
  CallResult run(std::string command, Json args,
                 boost::asio::awaitable<CallResult> (*body)(AppHandle, commands::Args)) {
    commands::Args a(std::move(command), std::move(args), nullptr);
    return rt::block_on(body(app, std::move(a)));
  }

  // The tools are listed first because the listing is what starts the server's child; the entry
  // fetched afterwards then has a connection with a pid. The returned pointer shares ownership, so
  // an old entry can still be compared after the manager has replaced it.
  std::shared_ptr<mcp::ManagedMcpServer> listed(const std::string& id) {
    auto tools =
        rt::block_on(mcp::McpClientManager::list_tools_for_servers(state->mcp_manager, {id}));
    EXPECT_FALSE(tools.empty());
    auto entry = rt::block_on(mcp::McpClientManager::server(state->mcp_manager, id));
    EXPECT_TRUE(entry) << entry.error();
    return *entry;
  }
};

// Asks the child itself what its environment holds, which proves that the secret got from the
// keyring into the process. The text parts are joined before parsing, as the JSON is read from the
// whole. A failed call or an unset key gives an empty string, which neither expected secret
// equals.
std::string env_seen(const std::shared_ptr<mcp::ManagedMcpServer>& server, const std::string& key) {
  auto result = rt::block_on(server->call_tool("get-env", Json::object(), rt::CancellationToken{}));
  EXPECT_TRUE(result) << result.error();
  if (!result) return {};
  std::string text;
  for (const auto& part : result->value("content", Json::array())) text += part.value("text", "");
  return json::parse(text).value().value(key, "");
}

TEST(McpRegistrySync, AnUpdatedServerRestartsWithItsNewRecordAndSecret) {
  TempHome home;
  KeyringSession keyring;
  InProcess velk;
  // The requests differ in the secret alone, so a restart after the update cannot be put down to
  // another changed field.
  auto request = [&](const std::string& secret) {
    return Json{
        {"name", "Everything"},
        {"enabled", true},
        {"transport",
         {{"type", "stdio"},
          {"command", "node"},
          {"args", {registry_everything_script(), "stdio"}},
          {"env", Json::array({{{"key", "VELK_PROBE"}, {"value", secret}, {"secret", true}}})}}}};
  };
  auto created = velk.run("create_mcp_server", {{"request", request("first-secret")}},
                          &commands::create_mcp_server);
  ASSERT_TRUE(created) << created.error();
  EXPECT_FALSE(created->contains("warning")) << "node is on PATH";
  const std::string id = (*created)["id"];

  auto first = velk.listed(id);
  ASSERT_TRUE(first && first->connection());
  // Copied out now, because the update is expected to end this child and its connection.
  const pid_t old_pid = *first->connection()->pid();
  EXPECT_EQ(env_seen(first, "VELK_PROBE"), "first-secret");

  Json changed = request("second-secret");
  changed["id"] = id;
  auto updated =
      velk.run("update_mcp_server", {{"request", changed}}, &commands::update_mcp_server);
  ASSERT_TRUE(updated) << updated.error();
  EXPECT_EQ(keyring.lookup(kMcpService, "mcp-server::" + id + "::env::VELK_PROBE"),
            "second-secret");
  // Polled, since the child may take a moment to exit after the update has returned.
  EXPECT_TRUE(eventually([&] { return process_ended(old_pid); })) << "the old child is gone";

  auto second = velk.listed(id);
  ASSERT_TRUE(second && second->connection());
  // `first` is still held here, so its address cannot have been reused and different pointers do
  // mean different entries.
  EXPECT_NE(second, first);
  EXPECT_NE(*second->connection()->pid(), old_pid);
  EXPECT_EQ(env_seen(second, "VELK_PROBE"), "second-secret");

  // A stdio command that names no file gets the warning, the command as one
  // trimmed name between the backquotes.
  Json missing = request("x");
  missing["transport"]["command"] = "  ./no/such/server --flag ";
  auto warned = velk.run("create_mcp_server", {{"request", missing}}, &commands::create_mcp_server);
  // The warning comes with a successful answer: a program that cannot be found does not stop the
  // record from being saved.
  ASSERT_TRUE(warned) << warned.error();
  EXPECT_EQ((*warned)["warning"],
            "`./no/such/server --flag` was not found on PATH \u2014 the server may fail to start. "
            "Use the full path "
            "to the binary if it is installed.");
}

}  // namespace
}  // namespace velk::testing
