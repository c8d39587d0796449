// The HTTP adapters against a model endpoint on loopback: the exact
// requests they send, how they read keys from a real keyring, and their
// answers and failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "assistant/providers/anthropic.h"
#include "assistant/providers/openai.h"
#include "keyring/secrets.h"
#include "stream_support.h"
#include "support/connections.h"
#include "support/env_var.h"
#include "support/fake_model_server.h"
#include "support/keyring_session.h"

namespace velk::assistant::providers {
namespace {

using testing::drain;
using testing::fixture;
using velk::testing::FakeModelServer;
using velk::testing::KeyringSession;
using velk::testing::Reply;
namespace cp = assistant::content_part;

// Each connection made here has the id c1, and the tests store its key under
// provider-connection::c1, so one stored secret can serve both adapters. The provider id is set
// separately because it picks the extra headers: openrouter brings x-title, as the first test
// shows.
ProviderConnection connection(const std::string& protocol, const std::string& base,
                              const std::string& provider = "custom-openai") {
  auto c = velk::testing::hosted_connection("c1", protocol, base, "m");
  c.provider_id = provider;
  return c;
}

CompletionRequest example_request() {
  CompletionRequest r;
  r.model = "gpt-test";
  r.messages = {{assistant::MessageRole::System, {cp::Text{"Be brief."}}},
                {assistant::MessageRole::User, {cp::Text{"Hi"}}}};
  r.tools = {{"read_file", "Reads a file.", *json::parse(R"({"type":"object"})")}};
  // This is a float, so it is widened to double on its way into the JSON: 0.7f becomes
  // 0.699999988079071, the number both expected bodies carry.
  r.temperature = 0.7f;
  r.max_tokens = 100;
  return r;
}

// Blocks until the adapter has either a stream or an error. An error status or a refused
// connection therefore shows up in this result, while the events are read later, by drain or
// next().
ProviderResult<ProviderStreamPtr> complete(ProviderAdapter& adapter, const ProviderConnection& c,
                                           CompletionRequest r) {
  return rt::block_on(adapter.stream_completion(c, std::move(r)));
}

TEST(OpenAiAdapter, RequestBytesHeadersAndStream) {
  KeyringSession keyring;
  FakeModelServer server;
  // A byte per write lets the SSE lines arrive split at arbitrary points, yet the events expected
  // below are whole, so the reader has to reassemble lines before it parses them.
  server.push(Reply{.body = fixture("openai_text.sse"), .pace = Reply::Pace::BytePerWrite});
  OpenAiAdapter adapter;

  // No stored key: no Authorization header at all.
  auto stream = complete(adapter, connection("openai", server.url() + "/v1/"), example_request());
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  EXPECT_EQ(drain(**stream),
            (std::vector<std::string>{"Start", R"(TextDelta("Hello"))", R"(TextDelta(", world"))",
                                      "Usage(12, 3, 0, 15)", "Done"}));
  // A mutable copy, because operator[] on the header map inserts missing names. The count of
  // authorization has to come before any such lookup of it, or it would find the entry the lookup
  // had just added.
  auto req = server.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1/chat/completions");
  EXPECT_EQ(req.headers.count("authorization"), 0u);
  EXPECT_EQ(req.headers["content-type"], "application/json");
  // The comparison is byte for byte, which works because the keys come out sorted. The system text
  // stays an ordinary message here, and the token limit is sent as max_completion_tokens; the
  // Anthropic body differs in both.
  EXPECT_EQ(req.body,
            R"({"max_completion_tokens":100,"messages":[{"content":"Be brief.","role":"system"},)"
            R"({"content":"Hi","role":"user"}],"model":"gpt-test","stream":true,)"
            R"("stream_options":{"include_usage":true},"temperature":0.699999988079071,)"
            R"("tools":[{"function":{"description":"Reads a file.","name":"read_file",)"
            R"("parameters":{"type":"object"}},"type":"function"}]})");

  // A stored key is trimmed into a bearer token; catalogue headers follow.
  ASSERT_TRUE(keyring::ProviderSecretStorage().set_secret("provider-connection::c1", "  sk-1 \n"));
  // This base has no /v1, unlike the first one, yet both must reach the same target.
  auto routed = connection("openai", server.url(), "openrouter");
  CompletionRequest bare;
  bare.model = "x";
  // No second reply was pushed, so the server has to answer this request as well from what it
  // already has.
  ASSERT_TRUE(complete(adapter, routed, std::move(bare)).has_value());
  req = server.requests().at(1);
  EXPECT_EQ(req.target, "/v1/chat/completions");
  EXPECT_EQ(req.headers["authorization"], "Bearer sk-1");
  EXPECT_EQ(req.headers["x-title"], "VELK");
  // Unset temperature, token limit and tools are left out of the body altogether, while an empty
  // message list is still sent as [].
  EXPECT_EQ(req.body,
            R"({"messages":[],"model":"x","stream":true,"stream_options":{"include_usage":true}})");
}

TEST(OpenAiAdapter, UrlsFromBaseUrls) {
  struct Case {
    const char* base;
    const char* completions;
    const char* models;
  };
  const Case cases[] = {
      {"http://h/v1/", "http://h/v1/chat/completions", "http://h/v1/models"},
      {"http://h", "http://h/v1/chat/completions", "http://h/v1/models"},
      {"http://h/v1beta", "http://h/v1beta/v1/chat/completions", "http://h/v1beta/v1/models"},
      {"http://h/api/paas/v4", "http://h/api/paas/v4/v1/chat/completions",
       "http://h/api/paas/v4/v1/models"},
      {"", "/v1/chat/completions", "/v1/models"},
  };
  for (const auto& c : cases) {
    const std::string base = openai::base_url(connection("openai", c.base));
    EXPECT_EQ(openai::endpoint(base, "chat/completions"), c.completions) << c.base;
    EXPECT_EQ(openai::endpoint(base, "models"), c.models) << c.base;
  }
  // Unset and empty differ: only a missing base falls back to the public OpenAI address, while the
  // empty string in the table's last row stays empty and gives a bare path.
  ProviderConnection no_base = connection("openai", "");
  no_base.base_url.reset();
  EXPECT_EQ(openai::base_url(no_base), "https://api.openai.com/v1");
  // Both trailing slashes must go. The Anthropic base carries no version of its own, so the
  // /v1/messages path is joined on here.
  ProviderConnection slashes = connection("anthropic", "http://h//");
  EXPECT_EQ(anthropic::base_url(slashes) + "/v1/messages", "http://h/v1/messages");
}

TEST(AnthropicAdapter, KeyUnchangedVersionHeaderAndStream) {
  KeyringSession keyring;
  FakeModelServer server;
  server.push(Reply{.body = fixture("anthropic_tools.sse")});
  AnthropicAdapter adapter;
  auto conn = connection("anthropic", server.url() + "/", "custom-anthropic");

  // Without a stored key nothing is sent.
  auto missing = complete(adapter, conn, example_request());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "provider is not configured");
  EXPECT_TRUE(server.requests().empty());

  // The blanks around the key matter: the OpenAI adapter trims its key, but this one must send the
  // same blanks on in x-api-key.
  ASSERT_TRUE(keyring::ProviderSecretStorage().set_secret(conn.secret_ref, " sk-ant "));
  auto stream = complete(adapter, conn, example_request());
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  EXPECT_EQ(drain(**stream).back(), "Done");
  const auto req = server.requests().at(0);
  EXPECT_EQ(req.target, "/v1/messages");
  EXPECT_EQ(req.headers.at("x-api-key"), " sk-ant ");
  EXPECT_EQ(req.headers.at("anthropic-version"), "2023-06-01");
  // Anthropic's format moves the system text out of messages into a top-level list of text blocks,
  // and a tool is a flat object with input_schema instead of a nested function.
  EXPECT_EQ(
      req.body,
      R"({"max_tokens":100,"messages":[{"content":[{"text":"Hi","type":"text"}],"role":"user"}],)"
      R"("model":"gpt-test","stream":true,"system":[{"text":"Be brief.","type":"text"}],)"
      R"("temperature":0.699999988079071,"tools":[{"description":"Reads a file.",)"
      R"("input_schema":{"type":"object"},"name":"read_file"}]})");
}

TEST(HttpAdapters, ErrorStatusesAndTransportFailures) {
  KeyringSession keyring;
  ASSERT_TRUE(keyring::ProviderSecretStorage().set_secret("provider-connection::c1", "k"));
  FakeModelServer server;
  // The odd reason phrase shows where the message gets its wording: the error must say Internal
  // Server Error, derived from the code 500, and not repeat what the server sent. The body is
  // appended as is.
  server.push(
      Reply{.status = 500, .reason = "Whatever", .content_type = "text/plain", .body = "boom"});
  OpenAiAdapter openai_adapter;
  AnthropicAdapter anthropic_adapter;
  auto failed = complete(openai_adapter, connection("openai", server.url()), example_request());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "provider request failed: HTTP 500 Internal Server Error: boom");

  server.push(Reply{.status = 401,
                    .reason = "Unauthorized",
                    .content_type = "application/json",
                    .body = R"({"error":"bad key"})"});
  auto listed =
      rt::block_on(anthropic_adapter.list_models(connection("anthropic", server.url(), "x")));
  ASSERT_FALSE(listed.has_value());
  EXPECT_EQ(listed.error().text(),
            R"(provider request failed: HTTP 401 Unauthorized: {"error":"bad key"})");

  // Nothing listens on port 1.
  auto refused =
      complete(openai_adapter, connection("openai", "http://127.0.0.1:1"), example_request());
  ASSERT_FALSE(refused.has_value());
  // Only the prefix and the host are checked, since the rest of the text comes from the system.
  // The leading :: is needed because a plain testing would find the namespace inside velk before
  // GoogleTest's.
  EXPECT_THAT(refused.error().text(), ::testing::StartsWith("provider request failed: "));
  EXPECT_THAT(refused.error().text(), ::testing::HasSubstr("127.0.0.1"));
}

TEST(HttpAdapters, ModelListing) {
  KeyringSession keyring;
  FakeModelServer server;
  // The second entry has a numeric id and must be skipped without failing the list. The third has
  // no display name, so its id stands in for one.
  server.push(
      Reply{.content_type = "application/json",
            .body = R"({"data":[{"id":"m1","display_name":"Model One"},{"id":2},{"id":"m3"}]})"});
  OpenAiAdapter openai_adapter;
  AnthropicAdapter anthropic_adapter;
  auto ids = [](const std::vector<ModelInfo>& models) {
    std::vector<std::string> out;
    for (const auto& m : models) out.push_back(m.id + "/" + m.display_name);
    return out;
  };
  auto listed =
      rt::block_on(openai_adapter.list_models(connection("openai", server.url() + "/v1")));
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  // OpenAI listings ignore display_name, so m1 is named after its id; the Anthropic adapter reads
  // the same answer as Model One.
  EXPECT_EQ(ids(*listed), (std::vector<std::string>{"m1/m1", "m3/m3"}));
  EXPECT_EQ(server.requests().at(0).target, "/v1/models");
  EXPECT_EQ(server.requests().at(0).method, "GET");

  // Anthropic needs a key even to list.
  auto conn = connection("anthropic", server.url(), "custom-anthropic");
  auto unconfigured = rt::block_on(anthropic_adapter.list_models(conn));
  ASSERT_FALSE(unconfigured.has_value());
  EXPECT_EQ(unconfigured.error().text(), "provider is not configured");
  ASSERT_TRUE(keyring::ProviderSecretStorage().set_secret(conn.secret_ref, "k"));
  listed = rt::block_on(anthropic_adapter.list_models(conn));
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  EXPECT_EQ(ids(*listed), (std::vector<std::string>{"m1/Model One", "m3/m3"}));
  // Index 1 directly follows the OpenAI listing, which shows that the attempt without a key sent
  // nothing.
  EXPECT_EQ(server.requests().at(1).headers.at("x-api-key"), "k");

  // A successful status is not enough: a body that does not parse has to become an error and not
  // an empty model list.
  server.push(Reply{.content_type = "application/json", .body = "not json"});
  auto bad = rt::block_on(openai_adapter.list_models(connection("openai", server.url())));
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().text(), ::testing::StartsWith("provider request failed: "));
}

TEST(HttpAdapters, CancellingTheRunClosesTheConnection) {
  FakeModelServer server;
  // The server sends one event and then keeps the connection open, so a further read can end only
  // through the cancellation.
  server.push(Reply{.body = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n",
                    .hold_open = true});
  OpenAiAdapter adapter;
  CompletionRequest r;
  r.model = "m";
  rt::CancellationToken token;
  // The request takes a copy of the token and is then moved away, so the copies must share state
  // for the later cancel() to reach the running stream.
  r.cancel = token;
  {
    // There is no keyring session in this test. Pointing the bus address at a missing socket keeps
    // the key lookup away from the developer's own keyring, and the request must still go out
    // without a key.
    velk::testing::EnvVar no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velk-bus");
    auto stream = complete(adapter, connection("openai", server.url()), std::move(r));
    ASSERT_TRUE(stream.has_value()) << stream.error().text();
    // Reads exactly two events, because drain would wait for an end that does not come. The lambda
    // captures by reference and is a coroutine, so it is kept in a named variable that outlives
    // block_on.
    auto first_two = [&]() -> boost::asio::awaitable<std::vector<std::string>> {
      std::vector<std::string> out;
      for (int i = 0; i < 2; ++i) out.push_back(debug_string(*co_await (*stream)->next()));
      co_return out;
    };
    EXPECT_EQ(rt::block_on(first_two()), (std::vector<std::string>{"Start", R"(TextDelta("a"))"}));
    token.cancel();
    auto rest = drain(**stream);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.front(), R"(ProviderError("provider request failed: request cancelled"))");
  }
  // The server notices the close in its own time, after the scope above has destroyed the stream.
  // Polling allows 200 waits of 25 ms, about 5 seconds, before the count is checked.
  for (int i = 0; i < 200 && server.closed_by_client() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(server.closed_by_client(), 1);
}

}  // namespace
}  // namespace velk::assistant::providers
