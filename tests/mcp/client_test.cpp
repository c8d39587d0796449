// The MCP client against real servers from npm: server-everything and
// server-filesystem over stdio, and a server written with the official SDK
// over streamable HTTP (tests/npm/mcp_http_server.mjs) for headers, bearer
// tokens, paging, hangs and an older protocol version. Secrets come from a
// private keyring. Everything listens on 127.0.0.1 only.
#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/log.h"
#include "core/process.h"
#include "core/runtime.h"
#include "keyring/secrets.h"
#include "mcp/client_manager.h"
#include "mcp/connection.h"
#include "mcp/http_peer.h"
#include "support/eventually.h"
#include "support/keyring_session.h"
#include "support/processes.h"
#include "support/temp_home.h"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using mcp::ManagedMcpServer;
using mcp::McpClientManager;

// Tests run coroutines of the MCP client to completion with rt::block_on, so their bodies read as
// straight sequences. Clients fills a manager from configuration records and hands out its
// entries; looking an entry up does not connect it, while discover() and ensure_connected() do.
// The first tests work on single entries, the McpClientTools ones go through the manager's static
// functions, which turn offered names back into a server and its tool. The JSON given to HttpPeer
// selects how that server behaves, and the last two tests start this binary again to observe what
// happens to servers when their application ends.
const fs::path& npm() { return npm_dir(); }

fs::path everything_script() {
  return npm() / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}
fs::path filesystem_script() {
  return npm() / "node_modules/@modelcontextprotocol/server-filesystem/dist/index.js";
}

// Both timestamps are fixed, so two records built from the same arguments are equal and a sync
// sees no change except one the test makes.
McpServerConfig record(std::string id, std::string name, McpServerTransport transport) {
  McpServerConfig r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.transport = std::move(transport);
  r.created_at = r.updated_at = "2026-01-01T00:00:00+00:00";
  return r;
}

// Node is started directly on the script, so the pid of the connection is that of the server
// itself. The display name is the same for all ids, and error messages that quote the name
// therefore say `Everything` whatever id a test picks.
McpServerConfig everything(std::string id = "everything", std::vector<McpEnvVar> env = {}) {
  return record(
      id, "Everything",
      mcp_transport::Stdio{
          .command = "node", .args = {everything_script().string(), "stdio"}, .env = env});
}

// The manager of one test, its entries found the way callers find them.
struct Clients {
  rt::AsyncGuarded<McpClientManager> manager;

  // Nobody else can hold the lock during construction, so try_lock is enough. The limits are set
  // before the sync, so they are in place when the entries are created.
  explicit Clients(std::vector<McpServerConfig> servers, mcp::McpClientLimits limits = {}) {
    auto access = manager.try_lock();
    (*access)->limits = limits;
    AppConfig config;
    config.mcp_servers = std::move(servers);
    (*access)->sync_from_config(config);
  }

  // An unknown id is recorded as a test failure and gives null. Tests that expect the lookup to
  // fail call McpClientManager::server themselves.
  std::shared_ptr<ManagedMcpServer> server(const std::string& id) {
    auto found = rt::block_on(McpClientManager::server(manager, id));
    EXPECT_TRUE(found) << found.error();
    return found ? *found : nullptr;
  }
};

// Connects first when there is no live connection, so the error returned here may come from the
// connect as well as from the listing.
std::expected<std::vector<mcp::ExternalMcpToolDefinition>, std::string> discover(
    const std::shared_ptr<ManagedMcpServer>& server) {
  return rt::block_on(server->ensure_tools_discovered());
}

// Uses the connection the entry already has and does not replace a dead one, so a test has to
// discover or connect beforehand. The default token is a new one that nobody cancels.
std::expected<Json, std::string> call(const std::shared_ptr<ManagedMcpServer>& server,
                                      std::string tool, Json arguments = Json::object(),
                                      rt::CancellationToken cancel = {}) {
  return rt::block_on(server->call_tool(std::move(tool), std::move(arguments), cancel));
}

// Loses the order and any duplicates; tests that care about the order of a listing collect the
// names in a vector instead.
std::set<std::string> names(const std::vector<mcp::ExternalMcpToolDefinition>& tools) {
  std::set<std::string> out;
  for (const auto& t : tools) out.insert(t.name);
  return out;
}

// Joins the text parts of a tool result and skips other kinds. A result without "content" gives an
// empty string rather than an exception.
std::string text_of(const Json& result) {
  std::string out;
  for (const auto& part : result.value("content", Json::array()))
    if (part.value("type", "") == "text") out += part.value("text", "");
  return out;
}

McpServerConfig http_record(std::string id, std::string name, std::string url,
                            std::vector<McpEnvVar> headers = {}) {
  return record(std::move(id), std::move(name),
                mcp_transport::Http{.url = std::move(url), .headers = std::move(headers)});
}

// A zombie counts as gone: it no longer runs and merely waits for its parent to collect it, which
// may take arbitrarily long when the parent is not this test.
bool process_gone(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The line reads "pid (name) state ...", and the name may itself contain spaces or parentheses,
  // so the last ')' is the one that ends it. For "42 (node) Z 1" it is at index 8 and the state at
  // index 10.
  auto close = line.rfind(')');
  // The size check keeps the index inside a short line; a line that cannot be read this way counts
  // as a process still there, so the caller goes on polling.
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

// ---------------------------------------------------------------------------

TEST(McpClient, EverythingOverStdioListsCallsAndSeesItsEnvironment) {
  // Declared before the clients and therefore destroyed after them, so the private keyring is
  // there for as long as they may look up a secret.
  KeyringSession keyring;
  keyring.store("local.velk.mcp", "mcp-server::everything::env::VELK_SECRET", "s3cret-value");
  // Four kinds of variable: a plain value, one with no value, a secret found in the keyring, and a
  // secret that is not stored but has a plain value beside it. The checks below expect the first
  // and third in the server's environment and the other two absent.
  Clients clients({everything(
      "everything", {
                        McpEnvVar{.key = "VELK_PLAIN", .value = "plain-value"},
                        McpEnvVar{.key = "VELK_UNSET"},
                        McpEnvVar{.key = "VELK_SECRET",
                                  .secret_ref = "mcp-server::everything::env::VELK_SECRET",
                                  .secret = true},
                        McpEnvVar{.key = "VELK_GONE",
                                  .value = "never used",
                                  .secret_ref = "mcp-server::everything::env::VELK_GONE",
                                  .secret = true},
                    })});
  // Secrets are looked up when the server is connected, not when the record is synced, so starting
  // the capture here is early enough to see the warning.
  log::Capture logs;
  auto server = clients.server("everything");
  auto tools = discover(server);
  ASSERT_TRUE(tools) << tools.error();
  EXPECT_TRUE(names(*tools).contains("echo"));
  EXPECT_TRUE(names(*tools).contains("get-env"));
  // This is the version the server agreed to in the handshake, so the check also shows that it
  // accepted the one this client offers.
  EXPECT_EQ(server->connection()->protocol_version(), mcp::kProtocolVersion);

  auto echoed = call(server, "echo", Json{{"message", "hello"}});
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(text_of(*echoed), "Echo: hello");

  auto env_result = call(server, "get-env");
  ASSERT_TRUE(env_result) << env_result.error();
  // The tool answers with its whole environment as JSON inside a text part, hence the second
  // parse.
  auto env = json::parse(text_of(*env_result)).value();
  EXPECT_EQ(env.value("VELK_PLAIN", ""), "plain-value");
  EXPECT_EQ(env.value("VELK_SECRET", ""), "s3cret-value");
  EXPECT_FALSE(env.contains("VELK_UNSET"));
  EXPECT_FALSE(env.contains("VELK_GONE"));  // no fallback to the plain value
  // Exactly one warning: the variable that merely has no value is left out silently, while the
  // secret that cannot be found is reported.
  ASSERT_EQ(logs.find("MCP secret var missing from vault; skipping").size(), 1u);
  EXPECT_EQ(logs.find("MCP secret var missing from vault; skipping")[0].field("key"), "VELK_GONE");

  // A second discovery is served from memory on the same connection.
  auto pid = server->connection()->pid();
  auto again = discover(server);
  ASSERT_TRUE(again);
  EXPECT_EQ(server->connection()->pid(), pid);

  // Progress of a long call reaches the sink registered for it.
  std::atomic<int> progress{0};
  // Runs in tasks of the runtime, not on the test's own thread, which is why the counter is
  // atomic. The empty return value means success.
  auto sink = [&](const Json&) -> std::expected<void, std::string> {
    ++progress;
    return {};
  };
  auto longer = rt::block_on(server->call_tool("trigger-long-running-operation",
                                               Json{{"duration", 1}, {"steps", 3}},
                                               rt::CancellationToken(), sink));
  ASSERT_TRUE(longer) << longer.error();
  // Each notification is handled in a task of its own, so the last may come
  // after the answer, when nobody listens any more.
  EXPECT_GE(progress.load(), 1);
  // Three steps give at most three notifications; a higher count would mean that one was delivered
  // twice.
  EXPECT_LE(progress.load(), 3);
}

TEST(McpClient, AServerThatExitsIsReconnectedOnNextUse) {
  Clients clients({everything()});
  auto server = clients.server("everything");
  ASSERT_TRUE(discover(server));
  // Held separately because the entry gets another connection later on, and the test needs to
  // watch this one die.
  auto first = server->connection();
  // The negated pid in the kill below addresses a process group, which works because the server is
  // started as the leader of its own group.
  const pid_t pid = *first->pid();
  ::kill(-pid, SIGKILL);
  // The end of the process is noticed asynchronously. Without this wait the reconnect further down
  // could still find the old connection alive and keep it.
  ASSERT_TRUE(eventually([&] { return first->dead(); }));
  auto failed = call(server, "echo", Json{{"message", "x"}});
  ASSERT_FALSE(failed);
  // Just the prefix is compared, since what follows depends on how the loss of the server was
  // noticed. The failure itself shows that a call does not reconnect on its own.
  EXPECT_TRUE(failed.error().starts_with("Failed to call MCP tool `echo`: ")) << failed.error();

  auto connected = rt::block_on(server->ensure_connected());
  ASSERT_TRUE(connected) << connected.error();
  // The value is true here, where a new connection was made; the changed pid on the next line
  // confirms that it belongs to another process.
  EXPECT_TRUE(*connected);
  EXPECT_NE(*server->connection()->pid(), pid);
  auto echoed = call(server, "echo", Json{{"message", "back"}});
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(text_of(*echoed), "Echo: back");
}

TEST(McpClient, FilesystemServerReadsItsRoot) {
  TempDir root;
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // the server is started.
  std::ofstream(root.path() / "note.txt") << "from the test";
  // The server takes the directories it may read as arguments, so the note has to lie below the
  // root given here.
  Clients clients(
      {record("fs", "Files",
              mcp_transport::Stdio{.command = "node",
                                   .args = {filesystem_script().string(), root.path().string()}})});
  auto server = clients.server("fs");
  auto tools = discover(server);
  ASSERT_TRUE(tools) << tools.error();
  EXPECT_TRUE(names(*tools).contains("read_text_file"));
  auto read = call(server, "read_text_file", Json{{"path", (root.path() / "note.txt").string()}});
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(text_of(*read), "from the test");
}

TEST(McpClient, StdioConnectFailures) {
  struct Case {
    McpServerConfig config;
    std::string error;
  };
  auto disabled = everything("off");
  disabled.enabled = false;
  // The whole message is compared, since it is what the user gets to see. The name with a NUL byte
  // is built with an explicit length of 3, because a plain literal would be cut off after "A". The
  // three bad names differ in kind: one holds "=", one is empty, one holds the NUL.
  const std::vector<Case> cases = {
      {record("missing", "Missing", mcp_transport::Stdio{.command = "velk-no-such-mcp-server"}),
       "Failed to spawn stdio MCP server `Missing` (velk-no-such-mcp-server): No such file or "
       "directory"},
      {disabled, "MCP server is disabled: Everything"},
      {everything("eq", {McpEnvVar{.key = "A=B", .value = "x"}}),
       "MCP server `Everything` cannot be started: the environment variable name \"A=B\" contains "
       "\"=\"."},
      {everything("empty", {McpEnvVar{.key = "", .value = "x"}}),
       "MCP server `Everything` cannot be started: an environment variable name is empty."},
      {everything("nul", {McpEnvVar{.key = std::string("A\0B", 3), .value = "x"}}),
       "MCP server `Everything` cannot be started: an environment variable name contains a NUL "
       "byte."},
  };
  for (const auto& c : cases) {
    // Each case gets its own manager, so no state of an earlier failure can influence the next
    // one.
    Clients clients({c.config});
    auto connected = rt::block_on(clients.server(c.config.id)->ensure_connected());
    ASSERT_FALSE(connected) << c.config.id;
    EXPECT_EQ(connected.error(), c.error);
  }
  // A server that quits at once fails the handshake (how it is noticed first,
  // the closed pipe or the end of its output, is a race).
  Clients quits({record("quits", "Quits", mcp_transport::Stdio{.command = "true"})});
  auto quit = rt::block_on(quits.server("quits")->ensure_connected());
  ASSERT_FALSE(quit);
  EXPECT_TRUE(quit.error().starts_with("Failed to initialize stdio MCP server `Quits`: "))
      << quit.error();

  Clients none(std::vector<McpServerConfig>{});
  // Asks the manager directly, since the helper in Clients would turn the expected error into a
  // test failure.
  auto unknown = rt::block_on(McpClientManager::server(none.manager, "nope"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "MCP server not found: nope");
}

TEST(McpClient, HttpServerWithPagingSecretHeaderAndBearerToken) {
  KeyringSession keyring;
  keyring.store("local.velk.mcp", "mcp-server::web::bearer", "tok-123");
  keyring.store("local.velk.mcp", "mcp-server::web::header::X-Api-Key", "key-from-keyring");
  HttpPeer peer(Json{{"token", "tok-123"}, {"pages", 3}});
  // The headers cover several rules at once. X-Plain and x-plain are the same name to HTTP, so the
  // later one must win; a tab is allowed within a value; a line feed in a value and a space in a
  // name are not, and those two headers are to be skipped while the others are still sent.
  auto web = http_record(
      "web", "Web", peer.url(),
      {McpEnvVar{
           .key = "X-Api-Key", .secret_ref = "mcp-server::web::header::X-Api-Key", .secret = true},
       McpEnvVar{.key = "X-Plain", .value = "first"},
       McpEnvVar{.key = "x-plain", .value = "second"}, McpEnvVar{.key = "X-Tab", .value = "a\tb"},
       McpEnvVar{.key = "X-Broken", .value = "a\nb"}, McpEnvVar{.key = "Bad Name", .value = "x"}});
  web.auth = mcp_auth::BearerToken{.secret_ref = "mcp-server::web::bearer"};
  // Nothing is stored under this reference, so connecting must fail for want of a token.
  auto no_token = http_record("web2", "Web without token", peer.url());
  no_token.auth = mcp_auth::BearerToken{.secret_ref = "mcp-server::web2::bearer"};
  // CR LF inside a header value would end the header and start another one, here X-Injected. The
  // value is put into the keyring as it is, so the connect has to notice it.
  ASSERT_TRUE(keyring::McpSecretStorage().set_secret("mcp-server::web3::bearer",
                                                     "tok-123\r\nX-Injected: 1"));
  auto bad_token = http_record("web3", "Web with a broken token", peer.url());
  bad_token.auth = mcp_auth::BearerToken{.secret_ref = "mcp-server::web3::bearer"};
  Clients clients({web, no_token, bad_token});
  log::Capture logs;

  auto server = clients.server("web");
  auto tools = discover(server);
  ASSERT_TRUE(tools) << tools.error();
  std::vector<std::string> listed;
  for (const auto& t : *tools) listed.push_back(t.name);
  // Compared as a list, because the pages must be joined in the order the server gave them, with
  // nothing lost or repeated at the page borders.
  EXPECT_EQ(listed, (std::vector<std::string>{"echo", "headers", "extra_1_a", "extra_1_b",
                                              "extra_2_a", "extra_2_b", "hang"}));

  auto seen = call(server, "headers");
  ASSERT_TRUE(seen) << seen.error();
  auto headers = json::parse(text_of(*seen)).value();
  // Header names are case-insensitive and the server reports them in lower case, so the lookups
  // use lower case whatever the record says.
  EXPECT_EQ(headers.value("x-api-key", ""), "key-from-keyring");
  EXPECT_EQ(headers.value("authorization", ""), "Bearer tok-123");
  EXPECT_EQ(headers.value("x-plain", ""), "second");
  EXPECT_EQ(headers.value("x-tab", ""), "a\tb");
  EXPECT_FALSE(headers.contains("x-broken"));
  // One warning for X-Broken and one for Bad Name. The count is taken before the other two servers
  // connect, so they cannot add to it.
  EXPECT_EQ(logs.find("Invalid MCP HTTP header name/value; skipping").size(), 2u);

  auto echoed = call(server, "echo", Json{{"text", "over http"}});
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(text_of(*echoed), "over http");

  auto missing = rt::block_on(clients.server("web2")->ensure_connected());
  ASSERT_FALSE(missing);
  // A missing bearer token stops the connection, unlike a missing secret environment variable,
  // which is skipped with a warning while the server still starts.
  EXPECT_EQ(missing.error(), "Bearer token missing for MCP server `Web without token`");
  auto broken = rt::block_on(clients.server("web3")->ensure_connected());
  ASSERT_FALSE(broken);
  // The message names the server and says what is wrong, but does not contain the token, which
  // would otherwise end up wherever errors are shown.
  EXPECT_EQ(
      broken.error(),
      "The bearer token of MCP server `Web with a broken token` is not a valid HTTP header value");
}

TEST(McpClient, HttpServerAnsweringAnOlderProtocolVersionIsAccepted) {
  HttpPeer peer(Json{{"version", "2024-11-05"}});
  Clients clients({http_record("old", "Old", peer.url())});
  auto server = clients.server("old");
  auto tools = discover(server);
  ASSERT_TRUE(tools) << tools.error();
  // The connection must report what the server answered, not what the client offered, since the
  // answer decides which version both sides speak.
  EXPECT_EQ(server->connection()->protocol_version(), "2024-11-05");
  EXPECT_TRUE(call(server, "echo", Json{{"text", "x"}}));
}

TEST(McpClient, CredentialsNeverTravelOverPlainHttpToAnotherHost) {
  struct Case {
    const char* url;
    std::optional<bool> may;  // nothing: refused as not http(s)
  };
  const std::vector<Case> cases = {
      {"https://mcp.example.invalid/", true},
      {"http://127.0.0.1:9/mcp", true},
      {"HTTP://127.0.0.5/", true},
      {"http://localhost:9/", true},
      {"http://[::1]:9/", true},
      {"http://mcp.example.invalid/", false},
      {"http://127.0.0.1@mcp.example.invalid/", false},
      {"http://mcp.example.invalid#@127.0.0.1/", false},
      {"http://127.0.0.1.mcp.example.invalid/", false},
      {"ftp://127.0.0.1/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"127.0.0.1:9", std::nullopt},
  };
  for (const auto& c : cases) {
    // Three outcomes: an error for a URL that is not http or https, false for plain HTTP to
    // another host, and true for https or a local host.
    auto may = mcp::url_may_carry_credentials(c.url);
    if (!c.may) {
      ASSERT_FALSE(may) << c.url;
      EXPECT_EQ(may.error(), "MCP server URL must use http or https.");
    } else {
      ASSERT_TRUE(may) << c.url << ": " << may.error();
      EXPECT_EQ(*may, *c.may) << c.url;
    }
  }
  // Refused before any request (the .invalid host could not be reached
  // anyway), for a bearer token and for a secret header alike.
  auto bearer = http_record("b", "B", "http://mcp.example.invalid/mcp");
  // No secret is stored under this reference, yet the expected error is about plain HTTP and not
  // about a missing token: the URL is judged before the token is looked up.
  bearer.auth = mcp_auth::BearerToken{.secret_ref = "mcp-server::b::bearer"};
  auto header = http_record(
      "h", "H", "http://mcp.example.invalid/mcp",
      {McpEnvVar{.key = "X-Key", .secret_ref = "mcp-server::h::header::X-Key", .secret = true}});
  // The ftp record carries no credentials at all, so its refusal shows that the scheme is checked
  // for servers without secrets too.
  Clients clients({bearer, header, http_record("f", "F", "ftp://127.0.0.1/")});
  for (auto [id, error] :
       {std::pair{"b", "Refusing to send credentials over plain HTTP to a non-local MCP server."},
        std::pair{"h", "Refusing to send credentials over plain HTTP to a non-local MCP server."},
        std::pair{"f", "MCP server URL must use http or https."}}) {
    auto connected = rt::block_on(clients.server(id)->ensure_connected());
    ASSERT_FALSE(connected) << id;
    EXPECT_EQ(connected.error(), error);
  }
}

TEST(McpClient, HangingConnectAndListingTimeOutAndTheNextUseTriesAgain) {
  // The two servers stall at different points: the first never completes the handshake, the second
  // connects normally and then leaves the tool listing unanswered. Each step has its own limit and
  // its own message.
  HttpPeer hang_init(Json{{"hang", "initialize"}});
  HttpPeer hang_list(Json{{"hang", "list"}});
  Clients clients({http_record("a", "Slow start", hang_init.url()),
                   http_record("b", "Slow list", hang_list.url())},
                  mcp::McpClientLimits{.connect = 1s, .list_tools = 1s});
  auto a = clients.server("a");
  // The second round must time out in the same way, which shows that a failed connect leaves
  // nothing behind that would block or answer the next attempt.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto connected = discover(a);
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error(), "Timed out after 1s connecting to MCP server `Slow start`");
    EXPECT_FALSE(a->connection());
  }
  auto b = clients.server("b");
  auto listed = discover(b);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error(), "Timed out after 1s listing tools for MCP server `Slow list`");
  // A listing that times out does not cost the connection, in contrast to the first server, which
  // never had one. The tools stay empty, so a later discovery lists again.
  EXPECT_TRUE(b->connection());
  EXPECT_TRUE(b->tools().empty());
}

// A call to a hung server waits for its run alone: other servers' calls and
// listings go on meanwhile, and cancelling the run ends it.
TEST(McpClient, AHungCallEndsWithItsRunAndBlocksNobody) {
  HttpPeer peer;
  Clients clients({http_record("web", "Web", peer.url()), everything()});
  auto web = clients.server("web");
  ASSERT_TRUE(discover(web));
  // Copies of a token share their state: the call below gets a copy, and cancelling this one
  // reaches it.
  rt::CancellationToken run;
  auto [tx, rx] = rt::oneshot<std::expected<Json, std::string>>();
  // Everything the coroutine needs is a parameter, not a capture. Parameters are moved into the
  // coroutine's own frame, while captures stay in the lambda object, which would have to outlive
  // the spawned task.
  auto hung =
      [](std::shared_ptr<ManagedMcpServer> server, rt::CancellationToken run,
         rt::OneshotSender<std::expected<Json, std::string>> tx) -> boost::asio::awaitable<void> {
    tx.send(co_await server->call_tool("hang", Json::object(), run));
  };
  rt::spawn(hung(web, run, std::move(tx)));

  // Meanwhile: the other server connects, lists and answers, the hung
  // server's own connection answers another call, and the manager is free.
  auto other = clients.server("everything");
  ASSERT_TRUE(discover(other));
  auto echoed = call(other, "echo", Json{{"message", "meanwhile"}});
  ASSERT_TRUE(echoed) << echoed.error();
  auto same = call(web, "echo", Json{{"text", "beside it"}});
  ASSERT_TRUE(same) << same.error();
  // Getting the lock at once shows that a call in progress does not hold the manager.
  EXPECT_TRUE(clients.manager.try_lock().has_value());
  // The hung call has not ended by now, so the calls above really ran beside it and not after it.
  EXPECT_FALSE(rx.wait_for(10ms).has_value());

  run.cancel();
  auto ended = rx.wait_for(20s);
  // There are three layers: ended says whether something arrived within 20 seconds, *ended whether
  // it holds a result, and **ended whether the tool call succeeded.
  ASSERT_TRUE(ended && *ended);
  ASSERT_FALSE(**ended);
  EXPECT_EQ((**ended).error(), "Failed to call MCP tool `hang`: cancelled");
}

TEST(McpClient, AnHttpServerThatDiesMidCallFailsTheCallAndIsReconnected) {
  auto peer = std::make_unique<HttpPeer>();
  Clients clients({http_record("web", "Web", peer->url())});
  auto web = clients.server("web");
  ASSERT_TRUE(discover(web));
  auto [tx, rx] = rt::oneshot<std::expected<Json, std::string>>();
  auto hung =
      [](std::shared_ptr<ManagedMcpServer> server,
         rt::OneshotSender<std::expected<Json, std::string>> tx) -> boost::asio::awaitable<void> {
    // Nobody can cancel this token, so the call can end through the loss of the server but not
    // through its run.
    tx.send(co_await server->call_tool("hang", Json::object(), rt::CancellationToken()));
  };
  rt::spawn(hung(web, std::move(tx)));
  std::this_thread::sleep_for(300ms);  // the call is out (were it not, it would fail all the same)
  // SIGKILL leaves the server no chance to answer or to close its session, so the client has to
  // cope with a connection that simply breaks off.
  peer->child().kill(SIGKILL);
  auto ended = rx.wait_for(20s);
  ASSERT_TRUE(ended && *ended);
  ASSERT_FALSE(**ended);
  EXPECT_TRUE((**ended).error().starts_with("Failed to call MCP tool `hang`: "))
      << (**ended).error();
  // Unreachable now: the next request finds out, and the connection is dead,
  // to be replaced at the next discovery.
  EXPECT_FALSE(call(web, "echo", Json{{"text", "x"}}));
  // The entry still has its connection object; it is marked dead, not removed, and that mark is
  // what callers have to check.
  EXPECT_TRUE(web->connection()->dead());
}

TEST(McpClient, ASyncThatDropsAServerKillsItsProcess) {
  Clients clients({everything()});
  // This reference keeps the old entry alive across the sync. The process must therefore be ended
  // by the sync itself and not by the last reference going away.
  auto server = clients.server("everything");
  ASSERT_TRUE(discover(server));
  const pid_t pid = *server->connection()->pid();
  {
    // The inner block ends before the waiting starts, so the manager's lock is not held while the
    // process goes down.
    auto access = clients.manager.try_lock();
    auto changed = everything();
    // A new name is enough to make the record differ, so the old entry is dropped and another put
    // under the same id, although the command is unchanged.
    changed.name = "Renamed";
    AppConfig config;
    config.mcp_servers = {changed};
    (*access)->sync_from_config(config);
    EXPECT_FALSE((*access)->servers.at("everything")->connection());
  }
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
  // The dropped entry refuses to reconnect for a caller that still holds it.
  auto stale = rt::block_on(server->ensure_connected());
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), "MCP server not found: everything");
}

// ---------------------------------------------------------------------------
// Tools as models are offered them, and calls by the names they were offered.

constexpr const char* kOddId = "3f2a9c1e-7b1d-4c2e-9f00-1234567890ab";

std::vector<mcp::OfferedMcpTool> offered(Clients& clients, std::vector<std::string> ids) {
  return rt::block_on(McpClientManager::list_tools_for_servers(clients.manager, std::move(ids)));
}

// The argument order differs from execute_tool, which takes the arguments before the allowed
// servers and the name.
std::expected<Json, std::string> execute(Clients& clients, std::vector<std::string> allowed,
                                         std::string name, Json arguments = Json::object()) {
  return rt::block_on(McpClientManager::execute_tool(clients.manager, std::move(arguments),
                                                     std::move(allowed), std::move(name),
                                                     rt::CancellationToken()));
}

// A server that fails to list and one that is not configured are left out
// with a warning each; the paged listing of the third is offered whole, its
// odd names in a safe form whose calls reach the server under its own
// names, also once it has reconnected and lists them in another order.
TEST(McpClientTools, OddNamesOverPagesSurviveAReconnect) {
  // The first two names differ in one character that the safe form cannot contain, so plain
  // replacement would make them equal. The third has 70 characters, more than the 64 a safe name
  // may have.
  const std::vector<std::string> odd = {"get weather.now", "get weather now", std::string(70, 'l'),
                                        "plain"};
  // The server adds "forget" and "params" to the four names given, so a page size of 2 makes three
  // pages. With "rotate" the order of the listing changes when the client connects again.
  HttpPeer peer(Json{{"names", odd}, {"pageSize", 2}, {"rotate", true}});
  HttpPeer refusing(Json{{"fail", "list"}});
  Clients clients(
      {http_record("broken", "Broken", refusing.url()), http_record(kOddId, "Odd", peer.url())});
  log::Capture logs;
  auto listed = offered(clients, {"broken", "ghost", kOddId});

  auto warnings = logs.find("Failed to discover MCP server tools");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].field("server_id"), "broken");
  EXPECT_TRUE(warnings[0].field("error").starts_with("Failed to list MCP tools: "))
      << warnings[0].field("error");
  EXPECT_EQ(warnings[1].field("server_id"), "ghost");
  EXPECT_EQ(warnings[1].field("error"), "MCP server not found: ghost");

  const std::regex safe("[A-Za-z0-9_-]{1,64}");
  // Checks each offered name and returns two things: the server's own names in listing order, and
  // a map from each of them to the name it was offered under.
  auto read = [&](const std::vector<mcp::OfferedMcpTool>& tools) {
    std::vector<std::string> order;
    std::map<std::string, std::string> name_of;
    for (const auto& t : tools) {
      EXPECT_TRUE(std::regex_match(t.name, safe)) << t.name;
      EXPECT_EQ(t.tool.server_id, kOddId);
      order.push_back(t.tool.name);
      name_of[t.tool.name] = t.name;
    }
    return std::pair{order, name_of};
  };
  auto [order, name_of] = read(listed);
  auto expected = odd;
  expected.insert(expected.end(), {"forget", "params"});
  EXPECT_EQ(order, expected);  // three pages, in order
  // The offered name starts with "mcp__" and the first eight characters of the server's id, here
  // 3f2a9c1e, followed by "__" and the tool's name, which needed no change.
  EXPECT_EQ(name_of["plain"], "mcp__3f2a9c1e__plain");
  EXPECT_NE(name_of["get weather.now"], name_of["get weather now"]);
  EXPECT_EQ(std::set<std::string>({name_of["get weather.now"], name_of["get weather now"]}).size(),
            2u);

  auto check_call = [&](const std::string& tool) {
    // The server that cannot list its tools is among the allowed ones, so this also shows that its
    // failure does not get in the way of a call to the other.
    auto answered = execute(clients, {"broken", kOddId}, name_of[tool], Json{{"text", "hi"}});
    ASSERT_TRUE(answered) << tool << ": " << answered.error();
    EXPECT_EQ((*answered)["text"], "called " + tool + ": hi");
    EXPECT_EQ((*answered)["toolName"], tool);
    EXPECT_EQ((*answered)["qualifiedToolName"], name_of[tool]);
    EXPECT_EQ((*answered)["serverId"], kOddId);
  };
  for (const auto& tool : odd) check_call(tool);

  // The server forgets the session: its next answer is 404, which ends the
  // connection, and the next listing reconnects.
  auto first = clients.server(kOddId)->connection();
  ASSERT_TRUE(execute(clients, {kOddId}, name_of["forget"]));
  // The answer to "forget" still arrives normally, and the session is lost for the requests after
  // it, so plain calls are repeated until one of them fails.
  EXPECT_TRUE(eventually([&] { return !execute(clients, {kOddId}, name_of["plain"]); }));
  EXPECT_TRUE(first->dead());
  auto [reorder, rename] = read(offered(clients, {kOddId}));
  EXPECT_NE(clients.server(kOddId)->connection(), first);
  // The order has changed but the map of names has not, so an offered name depends on the tool and
  // not on its position. Otherwise a name a model was given earlier could reach a different tool
  // after a reconnect.
  EXPECT_NE(reorder, order);
  EXPECT_EQ(rename, name_of);
  for (const auto& tool : odd) check_call(tool);
}

// The listing also names each selected server it left out, once and in
// the order asked, by its configured name (its id when not configured), so
// that the user can be told which tools are missing.
TEST(McpClientTools, ListingNamesTheServersItLeftOut) {
  HttpPeer refusing(Json{{"fail", "list"}});
  HttpPeer good;
  Clients clients(
      {http_record("broken", "Broken", refusing.url()), http_record("good", "Good", good.url())});
  // "broken" is asked for twice but must be reported once, which is why two entries are expected
  // from four ids.
  auto listing = rt::block_on(McpClientManager::list_tools_reporting(
      clients.manager, {"broken", "ghost", "good", "broken"}));
  EXPECT_FALSE(listing.tools.empty());
  for (const auto& tool : listing.tools) EXPECT_EQ(tool.tool.server_id, "good");
  ASSERT_EQ(listing.unreachable.size(), 2u);
  EXPECT_EQ(listing.unreachable[0].id, "broken");
  EXPECT_EQ(listing.unreachable[0].name, "Broken");
  EXPECT_TRUE(listing.unreachable[0].error.starts_with("Failed to list MCP tools: "))
      << listing.unreachable[0].error;
  // The error text is cut to 300 bytes plus an ellipsis. The sizes are bytes, not characters, and
  // the ellipsis takes three of them in UTF-8, so the bound is 303.
  EXPECT_LE(listing.unreachable[0].error.size(), 300u + std::string_view("…").size());
  EXPECT_EQ(listing.unreachable[1].id, "ghost");
  EXPECT_EQ(listing.unreachable[1].name, "ghost");
  EXPECT_EQ(listing.unreachable[1].error, "MCP server not found: ghost");
}

TEST(McpClientTools, CallsResolveAmongTheSessionsServersOnly) {
  HttpPeer one, two;
  // Without extra names this server has no "echo", so later on a bare "echo" asked of p and w1 has
  // w1 as its one match.
  HttpPeer named(Json{{"names", Json::array()}});
  auto off = everything("off");
  off.enabled = false;
  Clients clients({http_record("w1", "One", one.url()), http_record("w2", "Two", two.url()),
                   http_record("p", "Params", named.url()), off});

  struct Case {
    std::vector<std::string> allowed;
    std::string name;
    Json arguments;
    std::string error;
  };
  // A qualified name is checked against the allowed servers, a bare one is searched among them. In
  // the case with "off" and w1, w1 does have an "echo", yet the disabled server's error is
  // returned: a selected server that cannot be asked is not passed over when nothing rules out
  // that it has the tool.
  const std::vector<Case> cases = {
      {{"w1"},
       "mcp__w2__echo",
       Json::object(),
       "MCP tool `mcp__w2__echo` is not allowed for this session"},
      {{"w1", "w2"},
       "echo",
       Json::object(),
       "Ambiguous MCP tool `echo`: available on multiple selected servers (w1, w2)"},
      {{"off", "w1"}, "echo", Json::object(), "MCP server is disabled: Everything"},
      {{"w1"}, "nope", Json::object(), "Unknown external MCP tool: nope"},
      {{}, "echo", Json::object(), "Unknown external MCP tool: echo"},
      {{"w1"}, "mcp__w1__nope", Json::object(), "MCP server `w1` does not expose tool `nope`"},
      {{"w1"},
       "echo",
       Json::array({1, "two"}),
       "MCP tool arguments must be a JSON object, got [1,\"two\"]"},
  };
  for (const auto& c : cases) {
    auto answered = execute(clients, c.allowed, c.name, c.arguments);
    ASSERT_FALSE(answered) << c.name;
    EXPECT_EQ(answered.error(), c.error);
  }
  // w2 was looked at only for the ambiguity, never for the refused name.
  Clients fresh({http_record("w1", "One", one.url()), http_record("w2", "Two", two.url())});
  EXPECT_FALSE(execute(fresh, {"w1"}, "mcp__w2__echo"));
  EXPECT_FALSE(fresh.server("w2")->connection());

  // The bare name is accepted because one allowed server has it, and the answer still gives the
  // qualified name, so the caller learns which server was used.
  auto bare = execute(clients, {"p", "w1"}, "echo", Json{{"text", "x"}});
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ((*bare)["qualifiedToolName"], "mcp__w1__echo");
  EXPECT_EQ((*bare)["text"], "x");
  EXPECT_EQ((*bare)["isError"], false);

  // Null arguments leave "arguments" out; every call carries a progress token.
  auto params_of = [&](Json arguments) {
    auto answered = execute(clients, {"p"}, "params", std::move(arguments));
    EXPECT_TRUE(answered) << answered.error();
    return answered ? json::parse((*answered)["text"].get<std::string>()).value() : Json();
  };
  auto without = params_of(nullptr);
  EXPECT_FALSE(without.contains("arguments")) << json::dump(without);
  EXPECT_TRUE(without["_meta"]["progressToken"].is_string()) << json::dump(without);
  // The arguments must arrive exactly as given, with the progress token beside them under "_meta"
  // and not mixed in.
  EXPECT_EQ(params_of(Json{{"k", 1}})["arguments"], (Json{{"k", 1}}));
}

TEST(McpClientTools, ProgressOfACallIsLogged) {
  Clients clients({everything()});
  log::Capture logs;
  // No sink is passed on this path, unlike in the direct call_tool test; execute_tool writes the
  // progress to the log by itself.
  auto answered = execute(clients, {"everything"}, "trigger-long-running-operation",
                          Json{{"duration", 1}, {"steps", 3}});
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ((*answered)["serverId"], "everything");
  auto progress = logs.find("MCP tool call progress");
  // At least one, not three: the last notifications may be handled after the call has returned.
  ASSERT_GE(progress.size(), 1u);
  EXPECT_EQ(progress[0].field("tool_name"), "trigger-long-running-operation");
  EXPECT_FALSE(progress[0].field("progress_token").empty());
  EXPECT_FALSE(progress[0].field("progress").empty());
}

// ---------------------------------------------------------------------------
// The application's own end: a copy of this test binary connects a stdio
// server started through a shell script whose MCP server is a child of the
// script, reports the two pids, and then exits or is killed.

constexpr const char* kAppEnv = "VELK_TEST_MCP_APP_SCRIPT";

TEST(McpClientApp, Child) {
  // The variable is set by the parent test alone, so in an ordinary run of the whole binary this
  // test skips itself.
  const char* script = std::getenv(kAppEnv);
  if (!script) GTEST_SKIP() << "run by McpClient.NoServerProcessOutlivesTheApp";
  Clients clients(
      {record("sh", "Script", mcp_transport::Stdio{.command = "sh", .args = {script}})});
  auto server = clients.server("sh");
  auto tools = discover(server);
  ASSERT_TRUE(tools) << tools.error();
  const pid_t leader = *server->connection()->pid();
  // The server answered, so it runs: the script's child.
  const auto kids = testing::children_of(leader);
  // Has to be an ASSERT: front() on an empty vector would be undefined, and the parent needs both
  // pids.
  ASSERT_FALSE(kids.empty());
  // Still held when the process exits: the connection is never dropped, so
  // only the exit itself can stop the server.
  static auto* held = new std::shared_ptr<mcp::ConnectedMcpServer>(server->connection());
  (void)held;
  // The parent parses this line with the same format, so the two must be changed together.
  std::printf("pids %d %d\n", leader, kids.front());
  // Output to a pipe is buffered in full, so without the flush the line would stay here while this
  // process waits for input and the parent waits for the line.
  std::fflush(stdout);
  std::string line;
  // Keeps the process, and with it the server, alive until the parent has checked both pids. It
  // returns on a line or when the input is closed.
  std::getline(std::cin, line);  // "exit" or nothing (killed meanwhile)
}

TEST(McpClient, NoServerProcessOutlivesTheApp) {
  TempDir dir;
  const auto script = dir.path() / "server.sh";
  // Not exec: the server is the script's child, in its process group. Once
  // it is gone the script would live on, were it not stopped itself.
  std::ofstream(script) << "node '" << everything_script().string() << "' stdio\nexec sleep 600\n";
  // The link is resolved here, in this process, so the command holds the real path of the test
  // binary and does not depend on who follows the link.
  const auto self = fs::read_symlink("/proc/self/exe");
  // The two rounds differ in what can still run at the end: after a normal exit there may be
  // cleanup, after SIGKILL the application can do nothing, so the servers must be stopped without
  // its help.
  for (bool killed : {false, true}) {
    proc::Command app{.program = self.string(), .args = {"--gtest_filter=McpClientApp.Child"}};
    app.env_set = {{kAppEnv, script.string()}};
    auto child = proc::Child::spawn(std::move(app));
    ASSERT_TRUE(child) << child.error().message;
    std::optional<std::pair<pid_t, pid_t>> pids;
    // The lambda captures by reference and is a temporary, which is fine here because block_on
    // returns within the same statement, while both the lambda and the locals still exist.
    rt::block_on([&]() -> boost::asio::awaitable<void> {
      // The child is a test run too and prints lines of its own first, so lines that do not match
      // are skipped. If its output ends without the pids, the loop stops and the ASSERT below
      // shows what it wrote to stderr.
      while (auto line = co_await child->read_line_stdout()) {
        int a = 0, b = 0;
        if (std::sscanf(line->c_str(), "pids %d %d", &a, &b) == 2) {
          pids.emplace(a, b);
          break;
        }
      }
    }());
    ASSERT_TRUE(pids) << child->collected_stderr();
    // Both processes must be running at this point, or the final check that they are gone would
    // prove nothing.
    EXPECT_FALSE(process_gone(pids->first));
    EXPECT_FALSE(process_gone(pids->second));
    if (killed) {
      child->kill(SIGKILL);
    } else {
      rt::block_on(child->write_stdin("exit\n"));
      child->close_stdin();
    }
    auto status = rt::block_on(child->wait());
    ASSERT_TRUE(status);
    // A child ended by a signal does not report success, so its status is meaningful just in the
    // round where it exits by itself.
    if (!killed) {
      EXPECT_TRUE(status->success()) << child->collected_stderr();
    }
    // Both pids are checked because stopping one process is not enough: the script goes on to
    // sleep for 600 seconds once its server is gone, and killing the script alone could leave the
    // server running.
    EXPECT_TRUE(eventually([&] { return process_gone(pids->first) && process_gone(pids->second); }))
        << (killed ? "killed" : "exited");
  }
}

}  // namespace
}  // namespace velk::testing
