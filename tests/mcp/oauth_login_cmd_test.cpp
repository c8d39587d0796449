// The OAuth login of an MCP server end to end through velk-cmd, against the
// SDK's authorization server and a protected MCP server
// (tests/npm/mcp_oauth_server.mjs), with a private keyring. The browser is
// played by following the authorization URL's redirect with libcurl to the
// login's loopback listener. The tool calls afterwards run in process over
// the configuration and keyring velk-cmd left behind.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "config/config_manager.h"
#include "core/json.h"
#include "core/runtime.h"
#include "mcp/client_manager.h"
#include "mcp/http_peer.h"
#include "mcp/loopback_http.h"
#include "mcp/oauth_credentials.h"
#include "support/cmd_session.h"
#include "support/eventually.h"
#include "support/keyring_session.h"
#include "support/temp_home.h"

namespace velk::testing::oauth_login {
namespace {

using namespace std::chrono_literals;

// Plays both user and browser in OAuth logins that velk-cmd runs against a local authorization
// server. A login starts with a command that returns a login id and an authorization URL;
// following that URL sends a redirect to the login's own loopback listener, and a finish command
// with the same id turns the outcome into a stored server or an error. The tests compare
// velk-cmd's answers with the peer's counters, the keyring entries and the state of the listener's
// port. Commands in one session carry distinct numbers, by which their answers are found.
constexpr const char* kMcpService = "local.velk.mcp";

// The decoded value of a query parameter of `url`.
std::string query_param(const std::string& url, const std::string& name) {
  auto q = url.find('?');
  std::string_view rest =
      q == std::string::npos ? std::string_view{} : std::string_view(url).substr(q + 1);
  // Takes one pair off the front in each pass. For `?a=1&b=2` the pairs are `a=1` and `b=2`; the
  // last has no `&`, so rest becomes empty and the loop ends.
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    auto eq = pair.find('=');
    // A pair without `=` is skipped even if its name matches, because npos + 1 wraps to 0 and the
    // whole pair would be taken for the value.
    if (pair.substr(0, eq) != name || eq == std::string_view::npos) continue;
    auto value = std::string(pair.substr(eq + 1));
    int n = 0;
    // libcurl allocates the decoded text, which must go back through curl_free after the copy. The
    // length comes from n, so a decoded zero byte would not cut the value short. A `+` is left as
    // it is, so a space has to arrive as %20.
    char* raw = curl_easy_unescape(nullptr, value.data(), static_cast<int>(value.size()), &n);
    std::string out(raw, static_cast<std::size_t>(n));
    curl_free(raw);
    return out;
  }
  return {};
}

int port_of(const std::string& url) {
  auto colon = url.find(':', url.find("//") + 2);
  return std::stoi(url.substr(colon + 1));
}

// Fetches the peer's counters anew on every call, so compare them right after the step they are
// meant to measure.
Json stats(const HttpPeer& peer) {
  return json::parse(http_get(peer.base() + "/test/stats").body).value();
}

// Sends a command and blocks until the answer with the same number arrives. Commands asked this
// way run one after the other.
Json ask(CmdSession& cmd, int n, const std::string& name, const Json& args) {
  cmd.send(n, name, args);
  return cmd.answer(n);
}

// The spaces around the name and the first scope are deliberate: the tests expect `Secure` and the
// scopes `read` and `write` back.
Json start_request(const HttpPeer& peer) {
  return {{"request",
           {{"name", " Secure "},
            {"url", peer.url()},
            {"scopes", Json::array({" read ", "", "write"})}}}};
}

// The browser: the authorization server approves at once and redirects
// to the login's listener.
HttpGot authorize_in_browser(const std::string& authorization_url) {
  // http_get does not follow redirects, so the 302 can be checked and its target fetched by a
  // second GET. That second request is the one that reaches the login's listener.
  auto approved = http_get(authorization_url);
  EXPECT_EQ(approved.status, 302) << approved.body;
  return http_get(approved.location);
}

// Joins the text parts of a tool result in order. A result without `content` gives an empty
// string, so a comparison fails instead of throwing.
std::string text_of(const Json& result) {
  std::string out;
  for (const auto& part : result.value("content", Json::array()))
    if (part.value("type", "") == "text") out += part.value("text", "");
  return out;
}

TEST(McpOAuthLoginCmd, FullLoginThenToolCallsOutliveTheTokensLifetime) {
  TempHome home;
  KeyringSession keyring;
  // Tokens from this peer last two seconds, short enough for the test to outwait one.
  HttpPeer peer({{"expiresIn", 2}}, "mcp_oauth_server.mjs");
  std::string server_id;
  {
    // The scope ends this velk-cmd session before the test opens the same configuration in its own
    // process.
    CmdSession cmd(home, keyring.env(), {"--automation"});
    auto started = ask(cmd, 1, "start_mcp_oauth_login", start_request(peer));
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    const auto& login = started["ok"];
    server_id = login["serverId"];
    const std::string url = login["authorizationUrl"];
    EXPECT_TRUE(url.starts_with(peer.base() + "/authorize?")) << url;
    EXPECT_EQ(query_param(url, "code_challenge_method"), "S256");
    // The token is asked for this MCP server's URL, so the resource must match the peer's address
    // in full, path included.
    EXPECT_EQ(query_param(url, "resource"), peer.url());
    EXPECT_EQ(query_param(url, "scope"), "read write");
    const std::string redirect = query_param(url, "redirect_uri");
    EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:") &&
                redirect.ends_with("/oauth/mcp/callback"))
        << redirect;
    // The client is registered while the login starts, before the user has approved anything.
    EXPECT_EQ(stats(peer)["registrations"], 1);

    // A redirect with another state is shown the page and completes nothing.
    auto forged = http_get(redirect + "?code=forged&state=not-the-login");
    EXPECT_EQ(forged.status, 200);
    EXPECT_NE(forged.body.find("You can return to VELK."), std::string::npos);

    auto landed = authorize_in_browser(url);
    EXPECT_EQ(landed.status, 200);
    EXPECT_NE(landed.body.find("<title>VELK OAuth</title>"), std::string::npos);

    auto finished = ask(cmd, 2, "finish_mcp_oauth_login", {{"loginId", login["loginId"]}});
    ASSERT_TRUE(finished.contains("ok")) << finished.dump();
    const auto& view = finished["ok"];
    // The id handed out at the start is the one the finished server is stored under, and the
    // keyring account below is built from it.
    EXPECT_EQ(view["id"], server_id);
    EXPECT_EQ(view["name"], "Secure");
    EXPECT_EQ(view["transport"]["url"], peer.url());
    EXPECT_EQ(view["auth"]["type"], "oauth");
    EXPECT_EQ(view["auth"]["scopes"], Json::array({"read", "write"}));
    EXPECT_EQ(stats(peer)["codeExchanges"], 1);
    // The first check is enough if the port has already closed; otherwise the second polls until
    // it does.
    EXPECT_TRUE(refuses_connections(port_of(redirect)) ||
                eventually([&] { return refuses_connections(port_of(redirect)); }));

    // A finished login is gone, so its id cannot be used for a second exchange.
    auto again = ask(cmd, 3, "finish_mcp_oauth_login", {{"loginId", login["loginId"]}});
    EXPECT_EQ(again["err"],
              "OAuth login session not found: " + login["loginId"].get<std::string>());
    EXPECT_EQ(cmd.finish(), 0);
  }
  const std::string account = "mcp-server::" + server_id + "::oauth-credentials";
  auto stored = keyring.lookup(kMcpService, account);
  ASSERT_TRUE(stored);
  auto first = json::parse(*stored).value();
  EXPECT_EQ(first["token_response"]["expires_in"], 2);
  // The refresh token has to be in the keyring, since the renewal further down runs in this
  // process and not in the one that logged in.
  EXPECT_TRUE(first["token_response"].contains("refresh_token"));

  auto config = ConfigManager::create();
  ASSERT_TRUE(config);
  auto server = config->get_mcp_server(server_id);
  ASSERT_TRUE(server);
  rt::AsyncGuarded<mcp::McpClientManager> manager;
  {
    // Nobody else holds the manager yet, so try_lock is expected to succeed. The scope releases
    // the guard before McpClientManager::server is handed the same guarded manager.
    auto access = manager.try_lock();
    AppConfig app;
    app.mcp_servers = {*server};
    (*access)->sync_from_config(app);
  }
  auto managed = rt::block_on(mcp::McpClientManager::server(manager, server_id));
  ASSERT_TRUE(managed) << managed.error();
  auto connected = rt::block_on((*managed)->ensure_connected());
  ASSERT_TRUE(connected) << connected.error();
  auto echoed =
      rt::block_on((*managed)->call_tool("echo", Json{{"text", "hello"}}, rt::CancellationToken()));
  ASSERT_TRUE(echoed) << echoed.error();
  EXPECT_EQ(text_of(*echoed), "hello");
  // The server refuses a token once its two seconds have passed: only a
  // renewed one gets this call through.
  std::this_thread::sleep_for(2500ms);
  auto later =
      rt::block_on((*managed)->call_tool("echo", Json{{"text", "later"}}, rt::CancellationToken()));
  ASSERT_TRUE(later) << later.error();
  EXPECT_EQ(text_of(*later), "later");
  // This is a lower bound because two seconds lie within the refresh margin from the outset, so
  // earlier calls may have renewed the token as well.
  EXPECT_GE(stats(peer)["refreshes"].get<int>(), 1);
  auto renewed = json::parse(keyring.lookup(kMcpService, account).value()).value();
  // The new access token was written back under the same account, and the unchanged client id
  // shows that renewal kept the registered client.
  EXPECT_NE(renewed["token_response"]["access_token"], first["token_response"]["access_token"]);
  EXPECT_EQ(renewed["client_id"], first["client_id"]);
}

TEST(McpOAuthLoginCmd, CancelledAndExpiredLoginsFreeTheirPorts) {
  TempHome home;
  KeyringSession keyring;
  HttpPeer peer(Json::object(), "mcp_oauth_server.mjs");
  auto env = keyring.env();
  // Logins in this session live for 1.5 seconds, so the expiry cases below end quickly. The cancel
  // of the first login has to come within that time to be what frees its port.
  env["VELK_TEST_MCP_OAUTH_LOGIN_LIFETIME_MS"] = "1500";
  CmdSession cmd(home, env, {"--automation"});
  // Both logins are open at once, so each needs its own port and id; with a shared listener,
  // cancelling one would also end the other.
  auto a = ask(cmd, 1, "start_mcp_oauth_login", start_request(peer));
  auto b = ask(cmd, 2, "start_mcp_oauth_login", start_request(peer));
  ASSERT_TRUE(a.contains("ok") && b.contains("ok")) << a.dump() << b.dump();
  const int port_a = port_of(query_param(a["ok"]["authorizationUrl"], "redirect_uri"));
  const int port_b = port_of(query_param(b["ok"]["authorizationUrl"], "redirect_uri"));
  EXPECT_NE(port_a, port_b);
  EXPECT_NE(a["ok"]["loginId"], b["ok"]["loginId"]);

  EXPECT_EQ(ask(cmd, 3, "cancel_mcp_oauth_login", {{"loginId", a["ok"]["loginId"]}})["ok"],
            nullptr);
  EXPECT_TRUE(eventually([&] { return refuses_connections(port_a); }));
  // Cancelling a login that is already gone answers the same null as the first time, so a caller
  // may repeat it.
  EXPECT_EQ(ask(cmd, 4, "cancel_mcp_oauth_login", {{"loginId", a["ok"]["loginId"]}})["ok"],
            nullptr);
  EXPECT_EQ(ask(cmd, 5, "finish_mcp_oauth_login", {{"loginId", a["ok"]["loginId"]}})["err"],
            "OAuth login session not found: " + a["ok"]["loginId"].get<std::string>());

  // Nobody authorises: the waiting finish ends when the login expires.
  EXPECT_EQ(ask(cmd, 6, "finish_mcp_oauth_login", {{"loginId", b["ok"]["loginId"]}})["err"],
            "OAuth login timed out");
  // The port is released on expiry too, and not just on cancel or success.
  EXPECT_TRUE(eventually([&] { return refuses_connections(port_b); }));

  // Nobody finishes: the login expires on its own.
  auto c = ask(cmd, 7, "start_mcp_oauth_login", start_request(peer));
  ASSERT_TRUE(c.contains("ok")) << c.dump();
  const int port_c = port_of(query_param(c["ok"]["authorizationUrl"], "redirect_uri"));
  // The polling has to outlast the 1.5 second lifetime, since nothing but the expiry closes this
  // port.
  EXPECT_TRUE(eventually([&] { return refuses_connections(port_c); }));
  // The expired login has already been removed, so the answer is `not found`. Login b gave `timed
  // out` because its finish was waiting when the time ran out.
  EXPECT_EQ(ask(cmd, 8, "finish_mcp_oauth_login", {{"loginId", c["ok"]["loginId"]}})["err"],
            "OAuth login session not found: " + c["ok"]["loginId"].get<std::string>());
  // No redirect reached any of the three listeners, so there was no code to exchange.
  EXPECT_EQ(stats(peer)["codeExchanges"], 0);
  EXPECT_EQ(cmd.finish(), 0);
}

TEST(McpOAuthLoginCmd, RefusalsAndFailedAuthorizations) {
  TempHome home;
  KeyringSession keyring;
  // Each peer misbehaves in one way, so an error can be traced to its option. This one announces a
  // plain http authorization endpoint on a host other than this machine.
  HttpPeer insecure({{"insecureAuthorizationEndpoint", true}}, "mcp_oauth_server.mjs");
  HttpPeer denying({{"deny", true}}, "mcp_oauth_server.mjs");
  CmdSession cmd(home, keyring.env(), {"--automation"});

  // An http endpoint on another host is refused before anything is sent.
  auto refused = ask(cmd, 1, "start_mcp_oauth_login", start_request(insecure));
  EXPECT_EQ(refused["err"],
            "OAuth discovery failed: Metadata error: authorization_endpoint must use https unless "
            "it is on this "
            "machine, got: http://auth.invalid/authorize");
  // Discovery reads metadata with GET, while registering a client takes a POST. Requests that are
  // all GET, with no registrations, place the refusal between the two.
  for (const auto& request : stats(insecure)["requests"])
    EXPECT_TRUE(request.get<std::string>().starts_with("GET "));
  EXPECT_EQ(stats(insecure)["registrations"], 0);

  struct Case {
    Json request;
    std::string error;
  };
  // The first case has a bad name and a bad URL, and the name is reported, so it is checked first.
  // The last URL has an accepted scheme but is neither https nor on this machine, so it passes the
  // scheme check and fails later with a different message.
  const Case cases[] = {
      {{{"name", "  "}, {"url", "ftp://x"}}, "MCP server name is required"},
      {{{"name", "A"}, {"url", " "}}, "HTTP MCP server URL is required"},
      {{{"name", "A"}, {"url", "ftp://example.test/mcp"}},
       "MCP OAuth requires an HTTP or HTTPS URL, got scheme `ftp`"},
      {{{"name", "A"}, {"url", denying.url()}, {"serverId", ""}}, "MCP server not found: "},
      {{{"name", "A"}, {"url", "http://example.test/mcp"}},
       "Failed to initialize OAuth manager: HTTP error: OAuth needs an https URL unless the server "
       "is on this "
       "machine, got: http://example.test/mcp"},
  };
  // The five cases take the numbers 10 to 14, clear of those used before and after the loop.
  int n = 10;
  for (const auto& c : cases)
    EXPECT_EQ(ask(cmd, n++, "start_mcp_oauth_login", {{"request", c.request}})["err"], c.error)
        << c.request.dump();

  // The start succeeds, because the refusal comes with the redirect. The listener shows its page
  // as usual, and the error waits for the finish command, which joins the error code and its
  // description.
  auto started = ask(cmd, 20, "start_mcp_oauth_login", start_request(denying));
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  auto landed = authorize_in_browser(started["ok"]["authorizationUrl"]);
  EXPECT_EQ(landed.status, 200);
  EXPECT_EQ(ask(cmd, 21, "finish_mcp_oauth_login", {{"loginId", started["ok"]["loginId"]}})["err"],
            "OAuth authorization failed: access_denied: The test server refused");
  // A failed login leaves no half-made server in the configuration.
  EXPECT_EQ(ask(cmd, 22, "get_mcp_servers", Json::object())["ok"], Json::array());

  // The discovered issuer ends in a slash, the redirect's does not.
  HttpPeer slashless({{"slashlessIss", true}}, "mcp_oauth_server.mjs");
  auto other = ask(cmd, 30, "start_mcp_oauth_login", start_request(slashless));
  ASSERT_TRUE(other.contains("ok")) << other.dump();
  EXPECT_EQ(authorize_in_browser(other["ok"]["authorizationUrl"]).status, 200);
  // The issuers must match exactly, so a missing final slash is enough to fail. The check comes
  // before the token request, which is why the peer counts no code exchange.
  EXPECT_EQ(ask(cmd, 31, "finish_mcp_oauth_login", {{"loginId", other["ok"]["loginId"]}})["err"],
            "OAuth callback issuer did not match authorization server issuer");
  EXPECT_EQ(stats(slashless)["codeExchanges"], 0);
  EXPECT_EQ(cmd.finish(), 0);
}

TEST(McpOAuthLoginCmd, LoginForAnExistingServerKeepsItsHeadersAndDropsItsBearerToken) {
  TempHome home;
  KeyringSession keyring;
  HttpPeer peer(Json::object(), "mcp_oauth_server.mjs");
  CmdSession cmd(home, keyring.env(), {"--automation"});
  // The server starts out disabled, with another name and URL, a secret header and a bearer token,
  // so each of these can be seen to change or stay after the login.
  Json create = {
      {"request",
       {{"name", "Old"},
        {"enabled", false},
        {"transport",
         {{"type", "http"},
          {"url", peer.base() + "/old"},
          {"headers",
           Json::array({{{"key", "X-Api-Key"}, {"value", "header-secret"}, {"secret", true}}})}}},
        {"auth", {{"type", "bearer_token"}, {"token", "old-bearer"}}}}}};
  auto created = ask(cmd, 1, "create_mcp_server", create);
  ASSERT_TRUE(created.contains("ok")) << created.dump();
  const std::string id = created["ok"]["id"];
  // Confirms that the bearer token was really stored; without this, its absence after the login
  // would prove nothing.
  EXPECT_EQ(keyring.lookup(kMcpService, "mcp-server::" + id + "::bearer"), "old-bearer");

  Json start = start_request(peer);
  // Naming the server makes the login update it, so the answer returns this id and not a new one.
  // The request says nothing of headers.
  start["request"]["serverId"] = id;
  start["request"]["enabled"] = true;
  auto started = ask(cmd, 2, "start_mcp_oauth_login", start);
  ASSERT_TRUE(started.contains("ok")) << started.dump();
  EXPECT_EQ(started["ok"]["serverId"], id);
  EXPECT_EQ(authorize_in_browser(started["ok"]["authorizationUrl"]).status, 200);
  auto finished = ask(cmd, 3, "finish_mcp_oauth_login", {{"loginId", started["ok"]["loginId"]}});
  ASSERT_TRUE(finished.contains("ok")) << finished.dump();
  const auto& view = finished["ok"];
  // Name, enabled flag and URL come from the login request, while the header it did not mention is
  // carried over from the old server.
  EXPECT_EQ(view["name"], "Secure");
  EXPECT_EQ(view["enabled"], true);
  EXPECT_EQ(view["transport"]["url"], peer.url());
  ASSERT_EQ(view["transport"]["headers"].size(), 1u) << view.dump();
  EXPECT_EQ(view["transport"]["headers"][0]["key"], "X-Api-Key");
  EXPECT_EQ(view["auth"]["type"], "oauth");
  // Changing the kind of authentication removes the old token from the keyring. The header's
  // secret has an entry of its own and stays, next to the new OAuth credentials.
  EXPECT_EQ(keyring.lookup(kMcpService, "mcp-server::" + id + "::bearer"), std::nullopt);
  EXPECT_EQ(keyring.lookup(kMcpService, "mcp-server::" + id + "::header::X-Api-Key"),
            "header-secret");
  EXPECT_TRUE(keyring.lookup(kMcpService, "mcp-server::" + id + "::oauth-credentials"));
  EXPECT_EQ(cmd.finish(), 0);
}

TEST(McpOAuthLoginCmd, AnEmptySecretIsRefusedAtStartAndAFailedFinishLeavesNoTokens) {
  TempHome home;
  KeyringSession keyring;
  HttpPeer peer(Json::object(), "mcp_oauth_server.mjs");
  CmdSession cmd(home, keyring.env(), {"--automation"});

  // Refused as the store refuses it, before any discovery or listener.
  Json start = start_request(peer);
  start["request"]["headers"] = Json::array({{{"key", "X-S"}, {"value", ""}, {"secret", true}}});
  EXPECT_EQ(ask(cmd, 1, "start_mcp_oauth_login", start)["err"],
            "Secret `X-S` has no value and none is stored yet.");
  EXPECT_EQ(stats(peer)["registrations"], 0);

  // A header with a value is kept for the new server.
  start["request"]["headers"] =
      Json::array({{{"key", "X-S"}, {"value", "team"}, {"secret", true}}});
  // This is the same request as the refused one with just its headers replaced, so the missing
  // value was the sole obstacle.
  auto made = ask(cmd, 2, "start_mcp_oauth_login", start);
  ASSERT_TRUE(made.contains("ok")) << made.dump();
  EXPECT_EQ(authorize_in_browser(made["ok"]["authorizationUrl"]).status, 200);
  auto finished = ask(cmd, 3, "finish_mcp_oauth_login", {{"loginId", made["ok"]["loginId"]}});
  ASSERT_TRUE(finished.contains("ok")) << finished.dump();
  const std::string id = finished["ok"]["id"];
  // The header's secret is stored under the new server's id, which the test learns from the finish
  // answer.
  EXPECT_EQ(keyring.lookup(kMcpService, "mcp-server::" + id + "::header::X-S"), "team");

  // The server goes while its new login is in the browser: the finish fails
  // after the exchange, and the tokens it got do not stay behind.
  Json again = start_request(peer);
  again["request"]["serverId"] = id;
  auto relogin = ask(cmd, 4, "start_mcp_oauth_login", again);
  ASSERT_TRUE(relogin.contains("ok")) << relogin.dump();
  // Deleting the server also removes the credentials of the first login. The keyring is checked
  // before the browser step, so anything found there at the end would have come from the second
  // login.
  ASSERT_TRUE(ask(cmd, 5, "delete_mcp_server", {{"id", id}}).contains("ok"));
  EXPECT_EQ(keyring.lookup(kMcpService, "mcp-server::" + id + "::oauth-credentials"), std::nullopt);
  EXPECT_EQ(authorize_in_browser(relogin["ok"]["authorizationUrl"]).status, 200);
  auto failed = ask(cmd, 6, "finish_mcp_oauth_login", {{"loginId", relogin["ok"]["loginId"]}});
  EXPECT_EQ(failed["err"], "MCP server not found: " + id) << failed.dump();
  // One exchange belongs to the first login and one to the second. The failed finish had therefore
  // already been given tokens, and the empty lookups that follow show they were not kept.
  EXPECT_EQ(stats(peer)["codeExchanges"], 2);
  EXPECT_EQ(keyring.lookup(kMcpService, "mcp-server::" + id + "::oauth-credentials"), std::nullopt);
  EXPECT_EQ(keyring.lookup(kMcpService, "mcp-server::" + id + "::oauth-client-secret"),
            std::nullopt);
  EXPECT_EQ(cmd.finish(), 0);
}

}  // namespace
}  // namespace velk::testing::oauth_login
