// The real Claude Code CLI (npm, tests/npm) run in its one-shot role exactly
// as the adapter starts it, answered by the loopback model endpoint: proof
// that the program accepts our command line and that we read what it prints.
// No internet and no real key are involved.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "assistant/providers/cli.h"
#include "core/host_command.h"
#include "core/runtime.h"
#include "stream_support.h"
#include "support/env_var.h"
#include "support/fake_model_server.h"
#include "support/temp_home.h"

namespace velk::assistant::providers {
namespace {

namespace fs = std::filesystem;
namespace cp = assistant::content_part;
using assistant::MessageRole;
using velk::testing::EnvVar;

constexpr const char* kAnswer =
    "event: message_start\n"
    "data: "
    "{\"type\":\"message_start\",\"message\":{\"id\":\"msg_1\",\"type\":\"message\",\"role\":"
    "\"assistant\","
    "\"model\":\"claude-sonnet-4-5\",\"content\":[],\"stop_reason\":null,\"stop_sequence\":null,"
    "\"usage\":{\"input_tokens\":5,\"output_tokens\":1}}}\n\n"
    "event: content_block_start\n"
    "data: "
    "{\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":"
    "\"\"}}\n\n"
    "event: content_block_delta\n"
    "data: "
    "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":"
    "\"Short \"}}\n\n"
    "event: content_block_delta\n"
    "data: "
    "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":"
    "\"summary.\"}}\n\n"
    "event: content_block_stop\n"
    "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
    "event: message_delta\n"
    "data: "
    "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\",\"stop_sequence\":null},"
    "\"usage\":{\"output_tokens\":3}}\n\n"
    "event: message_stop\n"
    "data: {\"type\":\"message_stop\"}\n\n";

bool mentions_network_failure(const std::string& text) {
  for (const char* word : {"ENOTFOUND", "EAI_AGAIN", "ECONNREFUSED", "ETIMEDOUT", "getaddrinfo",
                           "fetch failed", "Unable to connect", "network"})
    if (text.find(word) != std::string::npos) return true;
  return false;
}

TEST(RealClaudeCli, OneShotRunAgainstTheLoopbackServer) {
  const fs::path claude = fs::path(VELK_SOURCE_DIR) / "tests/npm/node_modules/.bin/claude";
  ASSERT_TRUE(fs::exists(claude)) << "the npm test peers are missing: run `npm ci` in "
                                  << claude.parent_path().parent_path().parent_path();
  velk::testing::TempHome home;
  velk::testing::TempDir work("velk-claude-work");
  host::set_flatpak_info_path_for_testing(work.path() / "no-flatpak-info");
  velk::testing::FakeModelServer server;
  server.push(velk::testing::Reply{200, "OK", "text/event-stream", kAnswer});

  // The child inherits these.
  auto env = velk::testing::offline_claude_env(server.url(), home.user_home());

  ProviderConnection connection;
  connection.base_url = claude.string();
  connection.model_id = "sonnet";
  CompletionRequest request;
  request.messages = {{MessageRole::System, {cp::Text{"Summarise the conversation."}}},
                      {MessageRole::User, {cp::Text{"hello"}}},
                      {MessageRole::Assistant, {cp::Text{"hi there"}}}};
  request.max_tokens = 200;
  CliAdapter adapter(CliKind::ClaudeCode);
  const fs::path cwd = work.path();
  auto stream =
      rt::block_on(adapter.stream_sessionless_completion(connection, std::move(request), &cwd));
  host::reset_flatpak_info_path_for_testing();

  const auto requests = server.requests();
  if (!stream.has_value() && requests.empty() && mentions_network_failure(stream.error().text())) {
    GTEST_SKIP()
        << "the real Claude Code CLI wants the internet before it asks the loopback server, "
           "which this machine cannot reach: "
        << stream.error().text();
  }
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  EXPECT_EQ(testing::drain(**stream),
            (std::vector<std::string>{R"(TextDelta("Short summary."))", "Done"}));

  const velk::testing::RecordedRequest* ask = nullptr;
  for (const auto& r : requests)
    if (r.method == "POST" && r.target.starts_with("/v1/messages")) ask = &r;
  ASSERT_NE(ask, nullptr);
  EXPECT_EQ(ask->headers.at("x-api-key"), "sk-ant-test-not-a-real-key");
  // The system text went in as --system-prompt, the conversation on stdin.
  EXPECT_NE(ask->body.find("Summarise the conversation."), std::string::npos);
  EXPECT_NE(ask->body.find(R"(user message:\nhello\n\nassistant message:\nhi there\n\n)"
                           R"(Write the answer within roughly 200 output tokens.)"),
            std::string::npos)
      << ask->body.substr(0, 2000);
}

}  // namespace
}  // namespace velk::assistant::providers
