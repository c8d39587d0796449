// MCP server secrets against a private keyring: what a create or an update
// writes, what it keeps, what it leaves for clearing after the save, the
// OAuth credential record as stored, and the view records built from the
// keyring.
#include "mcp/secrets.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/codec.h"
#include "keyring/secrets.h"
#include "mcp/oauth_credentials.h"
#include "mcp/server_views.h"
#include "support/keyring_session.h"

namespace velk::testing {
namespace {

using namespace mcp;

// Every lookup and store in these tests passes this same first argument, so the account strings
// alone tell the entries apart.
constexpr const char* kMcp = "local.velk.mcp";

McpEnvVar plain(std::string key, std::optional<std::string> value) {
  return {.key = std::move(key), .value = std::move(value)};
}
// The defaults give three shapes: a value and no reference is what a request sends, a reference
// and no value is what gets stored, and neither is an entry that must already have an account.
McpEnvVar secret(std::string key, std::optional<std::string> value = std::nullopt,
                 std::optional<std::string> ref = std::nullopt) {
  return {.key = std::move(key),
          .value = std::move(value),
          .secret_ref = std::move(ref),
          .secret = true};
}

// The id has to stay `s1`, because the accounts written out in the tests carry it; a test that
// needs another server overwrites the id afterwards.
McpServerConfig stored_server(McpServerTransport transport, McpServerAuth auth = mcp_auth::None{}) {
  McpServerConfig s;
  s.id = "s1";
  s.name = "Server";
  s.transport = std::move(transport);
  s.auth = std::move(auth);
  s.created_at = s.updated_at = "2026-01-01T00:00:00+00:00";
  return s;
}

TEST(McpSecrets, SecretEntriesGoToTheKeyringAndKeepTheirAccounts) {
  KeyringSession keyring;
  // A value with blanks around it is a value, stored as it is; a repeated
  // key ends with the later value in its one account.
  const std::vector<McpEnvVar> first = {plain("MODE", "fast"), secret("TOKEN", "  spaced  "),
                                        secret("DUP", "one"), secret("DUP", "two"),
                                        plain("EMPTY", std::nullopt)};
  // The last argument holds the entries stored before. It is empty here, so each secret has to
  // bring its own value.
  auto made = materialize_secret_vars("s1", "env", first, {});
  ASSERT_TRUE(made) << made.error();
  const std::vector<McpEnvVar> expected = {
      plain("MODE", "fast"), secret("TOKEN", std::nullopt, "mcp-server::s1::env::TOKEN"),
      secret("DUP", std::nullopt, "mcp-server::s1::env::DUP"),
      secret("DUP", std::nullopt, "mcp-server::s1::env::DUP"), plain("EMPTY", std::nullopt)};
  // The returned entries carry an account in place of the value, built from server id, kind and
  // key: `s1`, `env` and `TOKEN` give `mcp-server::s1::env::TOKEN`. Both `DUP` entries stay in the
  // list and share one account.
  EXPECT_EQ(*made, expected);
  EXPECT_EQ(keyring.lookup(kMcp, "mcp-server::s1::env::TOKEN"), "  spaced  ");
  EXPECT_EQ(keyring.lookup(kMcp, "mcp-server::s1::env::DUP"), "two");

  // Sent again without a value (and with a reference the UI must not be
  // trusted with), the entry keeps its stored account untouched.
  keyring.store(kMcp, "mcp-server::s1::env::TOKEN", "stored elsewhere");
  // The previous entries, `*made`, are matched by key. `TOKEN` is found there, so its account
  // comes from that entry and the `other` server's reference in the request is dropped.
  auto kept = materialize_secret_vars("s1", "env",
                                      {secret("TOKEN", "", "mcp-server::other::env::X")}, *made);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(*kept,
            (std::vector<McpEnvVar>{secret("TOKEN", std::nullopt, "mcp-server::s1::env::TOKEN")}));
  EXPECT_EQ(keyring.lookup(kMcp, "mcp-server::s1::env::TOKEN"), "stored elsewhere");

  // A secret with neither a value nor a stored account is refused before
  // anything of the call is written.
  auto refused = materialize_secret_vars("s1", "header",
                                         {secret("Early", "written?"), secret("Renamed")}, *made);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Secret `Renamed` has no value and none is stored yet.");
  EXPECT_EQ(keyring.lookup(kMcp, "mcp-server::s1::header::Early"), std::nullopt);
}

TEST(McpSecrets, TransportChangesNameTheAccountsTheyOrphan) {
  const McpServerTransport before =
      mcp_transport::Stdio{.command = "x",
                           .env = {secret("A", std::nullopt, "mcp-server::s1::env::A"),
                                   secret("B", std::nullopt, "mcp-server::s1::env::B"),
                                   secret("C", std::nullopt, "mcp-server::s1::env::C")}};
  // B made plain, C renamed (so gone), A kept.
  const McpServerTransport after = mcp_transport::Stdio{
      .command = "x",
      .env = {secret("A", std::nullopt, "mcp-server::s1::env::A"), plain("B", "clear")}};
  // An account is orphaned when the new transport no longer refers to it, whether the key is gone
  // or merely stopped being secret. The result follows the order of the old entries.
  EXPECT_EQ(orphaned_transport_secret_refs(before, after),
            (std::vector<std::string>{"mcp-server::s1::env::B", "mcp-server::s1::env::C"}));
  // Another transport kind orphans every secret of the old one.
  const McpServerTransport http = mcp_transport::Http{.url = "https://h", .headers = {}};
  EXPECT_EQ(orphaned_transport_secret_refs(before, http), transport_secret_refs(before));
  // Scopes are trimmed and blank ones dropped, while inner spaces, order and repeats survive:
  // `write all` stays one scope and `read` appears twice.
  EXPECT_EQ(sanitize_scopes({" read ", "", "  ", "write all", "read"}),
            (std::vector<std::string>{"read", "write all", "read"}));
}

TEST(McpSecrets, AuthChangesClearOnlyWhenTheCallerRunsTheClears) {
  KeyringSession keyring;
  // Create: tokens and client secrets are trimmed; oauth gets its account
  // and the default metadata document.
  auto bearer = build_auth_for_new_server("s1", mcp_auth_request::BearerToken{"  tok-123  "});
  ASSERT_TRUE(bearer) << bearer.error();
  // The config holds only the account name; the trimmed token itself is found in the keyring
  // alone.
  EXPECT_EQ(*bearer, McpServerAuth(mcp_auth::BearerToken{"mcp-server::s1::bearer"}));
  EXPECT_EQ(keyring.lookup(kMcp, "mcp-server::s1::bearer"), "tok-123");
  EXPECT_EQ(build_auth_for_new_server("s1", mcp_auth_request::BearerToken{"   "}).error(),
            "Bearer token is required for bearer_token auth");

  auto oauth = build_auth_for_new_server(
      "s2", mcp_auth_request::OAuth{
                .scopes = {" a ", ""}, .client_id = " cid ", .client_secret = " cs "});
  ASSERT_TRUE(oauth) << oauth.error();
  // The client secret has no place in the returned auth. It is stored under an account made from
  // the server id, so later code has to derive that account again rather than read it from the
  // config.
  EXPECT_EQ(*oauth, McpServerAuth(mcp_auth::OAuth{
                        .credential_ref = "mcp-server::s2::oauth-credentials",
                        .client_id = "cid",
                        .client_metadata_url = std::string(DEFAULT_CLIENT_METADATA_URL),
                        .scopes = {"a"}}));
  EXPECT_EQ(keyring.lookup(kMcp, "mcp-server::s2::oauth-client-secret"), "cs");

  // Update of the OAuth server: a blank client id and no client secret keep
  // theirs, the scopes are replaced; nothing is left to clear.
  const auto oauth_server = [&] {
    auto s = stored_server(mcp_transport::Http{.url = "https://h"}, *oauth);
    s.id = "s2";
    return s;
  }();
  // Creating the server wrote no credential record. This one gives the later clear an entry to
  // remove.
  keyring.store(kMcp, "mcp-server::s2::oauth-credentials", R"({"client_id":"cid"})");
  SecretClears none_yet;
  auto again = build_auth_for_existing_server(oauth_server,
                                              mcp_auth_request::OAuth{.client_id = ""}, none_yet);
  ASSERT_TRUE(again) << again.error();
  // This refers into `again` and is used once more at the end of the test, so `again` must stay
  // unchanged until then.
  const auto& again_oauth = std::get<mcp_auth::OAuth>(*again);
  EXPECT_EQ(again_oauth.client_id, "cid");
  EXPECT_TRUE(again_oauth.scopes.empty());
  EXPECT_TRUE(none_yet.auths.empty());
  EXPECT_EQ(keyring.lookup(kMcp, "mcp-server::s2::oauth-client-secret"), "cs");

  // To bearer without a token: refused, the OAuth entries stay.
  SecretClears refused_clears;
  // Switching to bearer needs a token because an OAuth server has none to keep. The refusal leaves
  // the list of clears empty, so a caller that ran it anyway would delete nothing.
  EXPECT_EQ(
      build_auth_for_existing_server(oauth_server, mcp_auth_request::BearerToken{}, refused_clears)
          .error(),
      "Bearer token is required when enabling bearer_token auth");
  EXPECT_TRUE(refused_clears.auths.empty());

  // To none: the OAuth entries are named for clearing and stay until the
  // caller runs the clears (after its save).
  SecretClears clears;
  // The build only records what has to go. If the caller's save fails, it can drop `clears` and
  // the old configuration still finds its entries.
  auto to_none = build_auth_for_existing_server(oauth_server, mcp_auth_request::None{}, clears);
  ASSERT_TRUE(to_none);
  EXPECT_EQ(*to_none, McpServerAuth(mcp_auth::None{}));
  EXPECT_TRUE(keyring.lookup(kMcp, "mcp-server::s2::oauth-credentials"));
  // Running the clears removes two entries, although the old auth names only the credential
  // account; the client secret goes with it.
  clears.run();
  EXPECT_EQ(keyring.lookup(kMcp, "mcp-server::s2::oauth-credentials"), std::nullopt);
  EXPECT_EQ(keyring.lookup(kMcp, "mcp-server::s2::oauth-client-secret"), std::nullopt);
  // Clearing what is already gone still succeeds.
  EXPECT_TRUE(clear_auth_secret("s2", oauth_server.auth));

  // A bearer server keeps its account; a new token replaces the value.
  const auto bearer_server = stored_server(mcp_transport::Http{.url = "https://h"}, *bearer);
  SecretClears kept_clears;
  // The new token is written during the build, not by the clears: the lookup below sees `new`
  // although `kept_clears` is never run.
  ASSERT_TRUE(build_auth_for_existing_server(bearer_server, mcp_auth_request::BearerToken{" new "},
                                             kept_clears));
  EXPECT_EQ(keyring.lookup(kMcp, "mcp-server::s1::bearer"), "new");
  EXPECT_TRUE(kept_clears.auths.empty());
  // The two differ in their scopes, `a` against none. The check asks only that the call succeeds.
  EXPECT_TRUE(clear_auth_secret_if_replaced("s2", *oauth, again_oauth));
}

TEST(McpOAuthCredentials, TheStoredRecordReadsAndWritesAsTheKeyringHoldsIt) {
  KeyringSession keyring;
  const McpOAuthCredentialStore store("mcp-server::s1::oauth-credentials");
  // An account with no entry is a successful read that holds nothing, which callers must tell
  // apart from a failed read.
  EXPECT_EQ(store.load_sync().value(), std::nullopt);

  // Members in their order, the server's own ones kept after them.
  const std::string full =
      R"({"client_id":"cid","token_response":{"access_token":"at","token_type":"bearer","expires_in":3600,)"
      R"("refresh_token":"rt","scope":"a b","id_token":"x","nested":{"k":1}},"granted_scopes":["a","b"],)"
      R"("token_received_at":1700000000})";
  // The store object was made before this write and still sees it: each load reads the keyring
  // anew.
  keyring.store(kMcp, store.credential_ref(), full);
  auto loaded = store.load_sync();
  // Two layers are checked: the read succeeded, and it found a record.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->token_response->refresh_token, "rt");
  // The text is compared byte for byte, so a changed member order or a lost unknown member such as
  // `id_token` or `nested` would fail here.
  EXPECT_EQ(McpOAuthCredentialStore::serialize(**loaded).value(), full);
  EXPECT_TRUE(has_stored_oauth_credentials(store.credential_ref()));

  // Absent members are written out rather than left off: null for the token response and the time,
  // an empty array for the scopes.
  StoredOAuthCredentials bare{.client_id = "cid"};
  EXPECT_EQ(
      McpOAuthCredentialStore::serialize(bare).value(),
      R"({"client_id":"cid","token_response":null,"granted_scopes":[],"token_received_at":null})");

  struct Case {
    const char* stored;
    bool loads;
    bool connected;
  };
  // Only `client_id` is required for a record to load, and without a token response it does not
  // count as connected. `[1]` is valid JSON but no object, so it fails like text that is no JSON.
  const Case cases[] = {
      {R"({"client_id":"cid"})", true, false},
      {R"({"client_id":"cid","token_response":null})", true, false},
      {"not json", false, false},
      {"", false, false},
      {R"({"token_response":null})", false, false},
      {"[1]", false, false},
  };
  for (const auto& c : cases) {
    keyring.store(kMcp, store.credential_ref(), c.stored);
    auto read = store.load_sync();
    EXPECT_EQ(read.has_value(), c.loads) << c.stored;
    if (!read) {
      EXPECT_TRUE(
          read.error().text().starts_with("Internal error: Invalid stored OAuth credentials: "))
          << read.error().text();
    }
    // This check turns an unreadable record into a plain false, where the load above reports an
    // error.
    EXPECT_EQ(has_stored_oauth_credentials(store.credential_ref()), c.connected) << c.stored;
  }

  // A client secret of blanks counts as not configured, yet its entry exists, so the clear below
  // still has something to remove.
  keyring.store(kMcp, "mcp-server::s1::oauth-client-secret", "   ");
  EXPECT_FALSE(has_stored_oauth_client_secret("s1"));
  ASSERT_TRUE(clear_oauth_secrets("s1", store.credential_ref()));
  EXPECT_EQ(keyring.lookup(kMcp, "mcp-server::s1::oauth-client-secret"), std::nullopt);
  EXPECT_TRUE(clear_oauth_secrets("s1", store.credential_ref()));
}

TEST(McpOAuthCredentials, FailuresOfTheKeyringKeepTheClientSecret) {
  KeyringSession keyring;
  keyring.store(kMcp, "mcp-server::s1::oauth-credentials", R"({"client_id":"c"})");
  keyring.store(kMcp, "mcp-server::s1::oauth-client-secret", "secret-value");
  // Both entries must be stored before the lock, since from here on the keyring refuses access.
  keyring.lock_all();
  auto cleared = clear_oauth_secrets("s1", "mcp-server::s1::oauth-credentials");
  ASSERT_FALSE(cleared);
  EXPECT_TRUE(cleared.error().starts_with("Failed to clear MCP OAuth credentials: "))
      << cleared.error();
  EXPECT_EQ(cleared.error().find("secret-value"), std::string::npos);
  // With the keyring locked, both checks answer false for entries that were stored, so false does
  // not prove an entry is absent.
  EXPECT_FALSE(has_stored_oauth_credentials("mcp-server::s1::oauth-credentials"));
  EXPECT_FALSE(has_stored_oauth_client_secret("s1"));
}

TEST(McpServerViews, ViewsWithholdSecretsAndReadTheKeyring) {
  KeyringSession keyring;
  // The hint is the last four characters and needs at least eight. They are counted as characters,
  // not bytes: this value has eight in nine bytes and gives `éfgh`, while `SEVEN` is one short.
  // `BLANK` is long enough at ten but, being all blanks, gives no hint.
  keyring.store(kMcp, "mcp-server::s1::env::EIGHT", "abcdéfgh");
  keyring.store(kMcp, "mcp-server::s1::env::SEVEN", "abcdefg");
  keyring.store(kMcp, "mcp-server::s1::env::BLANK", "          ");
  auto stdio = stored_server(
      mcp_transport::Stdio{
          .command = "srv",
          .args = {"--x"},
          .env = {plain("PLAIN", std::nullopt),
                  secret("EIGHT", "leaked?", "mcp-server::s1::env::EIGHT"),
                  secret("SEVEN", std::nullopt, "mcp-server::s1::env::SEVEN"),
                  secret("BLANK", std::nullopt, "mcp-server::s1::env::BLANK"), secret("NOREF")}},
      mcp_auth::BearerToken{"mcp-server::s1::bearer"});
  // `EIGHT` carries a value in the config on purpose: the view must show null for it. The bearer
  // account was never stored, so `has_secret` has to come out false although the config names an
  // account.
  const Json view = json::to_value(McpServerResponse::from_config(stdio));
  EXPECT_EQ(
      json::dump(view),
      R"({"id":"s1","name":"Server","enabled":true,"transport":{"type":"stdio","command":"srv","args":["--x"],)"
      R"("env":[{"key":"PLAIN","value":null,"secret":false,"hint":null},)"
      R"({"key":"EIGHT","value":null,"secret":true,"hint":"éfgh"},)"
      R"({"key":"SEVEN","value":null,"secret":true,"hint":null},)"
      R"({"key":"BLANK","value":null,"secret":true,"hint":null},)"
      R"({"key":"NOREF","value":null,"secret":true,"hint":null}]},)"
      R"("auth":{"type":"bearer_token","has_secret":false},)"
      R"("createdAt":"2026-01-01T00:00:00+00:00","updatedAt":"2026-01-01T00:00:00+00:00"})");

  auto oauth = stored_server(mcp_transport::Http{.url = "https://h/mcp"},
                             mcp_auth::OAuth{.credential_ref = "mcp-server::s1::oauth-credentials",
                                             .client_id = "cid",
                                             .client_metadata_url = "https://m",
                                             .scopes = {"a"}});
  // No entry is stored yet, so `client_id_configured` can only come from the config, while
  // `connected` depends on the keyring.
  auto before = json::to_value(McpServerResponse::from_config(oauth));
  EXPECT_EQ(
      json::dump(before["auth"]),
      R"({"type":"oauth","connected":false,"needs_login":true,"authorization_server_issuer":null,)"
      R"("scopes":["a"],"client_id_configured":true,"client_secret_configured":false,)"
      R"("client_metadata_url":"https://m","last_error":null})");
  keyring.store(
      kMcp, "mcp-server::s1::oauth-credentials",
      R"({"client_id":"cid","token_response":{"access_token":"at","token_type":"bearer"}})");
  // The same config gives a different view now, because the keyring is read each time a view is
  // built.
  auto after = json::to_value(McpServerResponse::from_config(oauth));
  EXPECT_EQ(after["auth"]["connected"], true);
  EXPECT_EQ(after["auth"]["needs_login"], false);
  // The quotes are part of the search: a bare `at` would match inside `updatedAt`.
  EXPECT_EQ(json::dump(after).find("\"at\""), std::string::npos);
}

}  // namespace
}  // namespace velk::testing
