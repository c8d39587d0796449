// The OAuth callback listener on a real loopback port, the rule that turns
// a redirect's query into a result, and when a stored token is renewed.
#include "mcp/oauth_callback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "core/runtime.h"
#include "mcp/loopback_http.h"
#include "mcp/oauth_client.h"
#include "support/eventually.h"

namespace velk::testing::oauth_callback {
namespace {

using mcp::CallbackQuery;
using mcp::McpOAuthCallback;

// Checks the path of an OAuth redirect in two halves, then the arithmetic that decides on renewal.
// A query is first parsed, which fails on a repeated field, and then judged, which yields either a
// code with its state or an error message. The listener applies the same steps to real HTTP
// requests and delivers a result once, for the state it was told to expect. The renewal test works
// on fixed times and needs no clock or network.
TEST(McpOAuthCallback, QueriesBecomeResults) {
  struct Case {
    std::string query;
    mcp::McpOAuthCallbackResult want;
  };
  // An error wins even when code and state are present. A blank description or issuer counts as
  // absent, and a blank code is refused, but a code with other characters keeps its spaces: `+c+`
  // becomes ` c `.
  const Case cases[] = {
      {"code=c&state=s&error=access_denied",
       std::unexpected(std::string("OAuth authorization failed: access_denied"))},
      {"error=e&error_description=%20%20",
       std::unexpected(std::string("OAuth authorization failed: e"))},
      {"error=e&error_description=went+wrong",
       std::unexpected(std::string("OAuth authorization failed: e: went wrong"))},
      {"error=", std::unexpected(std::string("OAuth authorization failed: "))},
      {"code=c", std::unexpected(std::string("OAuth callback did not include state"))},
      {"state=s&code=%20",
       std::unexpected(std::string("OAuth callback did not include an authorization code"))},
      {"code=+c+&state=s&iss=+", McpOAuthCallback{.code = " c ", .state = "s"}},
      {"code=c&state=s&iss=https%3A%2F%2Fauth.test%2F&other=1",
       McpOAuthCallback{.code = "c", .state = "s", .issuer = "https://auth.test/"}},
      {"", std::unexpected(std::string("OAuth callback did not include an authorization code"))},
  };
  for (const auto& c : cases) {
    auto read = mcp::read_callback_query(c.query);
    ASSERT_TRUE(read) << c.query;
    EXPECT_EQ(mcp::callback_result(*read), c.want) << c.query;
  }
  EXPECT_EQ(mcp::read_callback_query("code=a&code=b").error(), "duplicate field `code`");
}

TEST(McpOAuthCallback, OnlyTheLoginsStateDeliversAndOnlyOnce) {
  auto started = rt::block_on(mcp::start_callback_listener());
  ASSERT_TRUE(started) << started.error();
  auto listener = std::move(*started);
  const std::string uri = listener.redirect_uri();
  ASSERT_TRUE(uri.starts_with("http://127.0.0.1:") && uri.ends_with("/oauth/mcp/callback")) << uri;
  // stoi stops at the first character that is not a digit, so the path after the port does no
  // harm.
  const int port = std::stoi(uri.substr(std::string("http://127.0.0.1:").size()));
  auto other = rt::block_on(mcp::start_callback_listener());
  ASSERT_TRUE(other);
  EXPECT_NE(other->redirect_uri(), uri);

  // Before the login's state is known nothing is delivered.
  EXPECT_EQ(http_get(uri + "?code=early&state=s1").status, 200);
  listener.expect_state("s1");

  EXPECT_EQ(http_get(uri.substr(0, uri.find("/oauth")) + "/elsewhere?code=c&state=s1").status, 404);
  // A repeated field fails in parsing, so it gets a 400 even though the state is the expected one.
  auto twice = http_get(uri + "?code=a&code=b&state=s1");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `code`");
  // A wrong state gets the same status and page as a real redirect, so the difference shows in the
  // listener's result and not in the browser.
  auto forged = http_get(uri + "?code=c&state=s2");
  EXPECT_EQ(forged.status, 200);
  EXPECT_EQ(forged.body, mcp::oauth_callback_page());
  // A zero wait polls without blocking. The early request used the state s1 too, so had it been
  // kept, its result would show up here.
  EXPECT_FALSE(listener.result().wait_for(rt::Duration::zero()));

  auto good = http_get(uri + "?code=the-code&state=s1&iss=https://auth.test");
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.content_type, "text/html; charset=utf-8");
  EXPECT_EQ(good.body.substr(0, 16), "<!doctype html>\n");
  EXPECT_EQ(std::count(good.body.begin(), good.body.end(), '\n'), 7);
  EXPECT_EQ(http_get(uri + "?code=second&state=s1").status, 200);
  auto delivered = listener.result().wait_for(rt::Duration::zero());
  // Each layer is tested before the next is dereferenced. The code compared below is the first one
  // sent, so the later `second` did not replace it.
  ASSERT_TRUE(delivered && *delivered && **delivered);
  EXPECT_EQ(***delivered,
            (McpOAuthCallback{.code = "the-code", .state = "s1", .issuer = "https://auth.test"}));

  listener.shutdown().cancel();
  // The port closes some time after the cancel, so the check polls.
  EXPECT_TRUE(eventually([&] { return refuses_connections(port); }));
}

TEST(McpOAuthRefresh, ATokenWithTwentyNineSecondsLeftIsRenewed) {
  const std::int64_t now = 1'000'000;
  auto record = [](std::optional<std::uint64_t> expires_in, std::optional<std::int64_t> received) {
    mcp::StoredOAuthCredentials c{.client_id = "client"};
    c.token_response = mcp::OAuthTokenResponse{
        .access_token = "a", .token_type = "bearer", .expires_in = expires_in};
    c.token_received_at = received;
    return c;
  };
  // What remains is the lifetime less the token's age, held at zero: 3600 - 3571 = 29, 3600 - 3570
  // = 30, and an age of 9000 gives 0. Without a lifetime or a time of receipt there is no answer.
  EXPECT_EQ(mcp::oauth::remaining_lifetime(record(3600, now - 3571), now), 29);
  EXPECT_EQ(mcp::oauth::remaining_lifetime(record(3600, now - 3570), now), 30);
  EXPECT_EQ(mcp::oauth::remaining_lifetime(record(3600, now - 9000), now), 0);
  EXPECT_EQ(mcp::oauth::remaining_lifetime(record(std::nullopt, now), now), std::nullopt);
  EXPECT_EQ(mcp::oauth::remaining_lifetime(record(3600, std::nullopt), now), std::nullopt);
  // 29 falls within the margin and 30 lies outside it, which pins the boundary between them.
  EXPECT_LE(*mcp::oauth::remaining_lifetime(record(3600, now - 3571), now),
            mcp::oauth::kRefreshMargin);
  EXPECT_GT(*mcp::oauth::remaining_lifetime(record(3600, now - 3570), now),
            mcp::oauth::kRefreshMargin);
}

}  // namespace
}  // namespace velk::testing::oauth_callback
