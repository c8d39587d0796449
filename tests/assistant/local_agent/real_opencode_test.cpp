// The real OpenCode CLI (npm, tests/npm) driven through two turns as the
// application runs it, answered by loopback Chat Completions endpoints: the
// model asks for one of the application's tools, the CLI calls it through
// the own MCP server, and the result and the answer reach the store; the
// second turn continues the OpenCode session the first one reported.
//
// Offline: OpenCode's own configuration (the custom provider, read from
// the test's XDG_CONFIG_HOME beside the one the application hands it) and
// all its state live in the test's home, the model list is not fetched, and
// every proxy variable names a loopback trap that refuses and records what
// reaches it, so any address but the loopback endpoints fails the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <vector>

#include "app/app_state.h"
#include "assistant/local_agent/opencode.h"
#include "assistant/local_mcp/runtime.h"
#include "assistant/store/repository.h"
#include "assistant/tools/registry.h"
#include "core/codec.h"
#include "core/host_command.h"
#include "core/runtime.h"
#include "real_cli_workspace.h"
#include "support/env_var.h"
#include "support/fake_model_server.h"
#include "support/recording_emitter.h"
#include "support/recording_services.h"
#include "support/temp_home.h"

namespace velk::assistant::local_agent {
namespace {

namespace fs = std::filesystem;
namespace cp = content_part;
using velk::testing::EnvVar;

constexpr const char* kOpenCodePackage = "opencode-ai 1.19.5";

std::string opencode_chat_sse(const std::vector<Json>& deltas, const char* finish) {
  auto chunk = [](Json delta, Json finish_reason) {
    Json c = {{"id", "chatcmpl-1"},
              {"object", "chat.completion.chunk"},
              {"created", 1735689600},
              {"model", "model-1"},
              {"choices",
               {{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish_reason}}}}};
    return "data: " + json::dump(c) + "\n\n";
  };
  std::string body;
  for (const auto& d : deltas) body += chunk(d, nullptr);
  body += chunk(Json::object(), finish);
  Json usage = {{"id", "chatcmpl-1"},
                {"object", "chat.completion.chunk"},
                {"created", 1735689600},
                {"model", "model-1"},
                {"choices", Json::array()},
                {"usage", {{"prompt_tokens", 40}, {"completion_tokens", 5}, {"total_tokens", 45}}}};
  return body + "data: " + json::dump(usage) + "\n\ndata: [DONE]\n\n";
}

velk::testing::Reply opencode_sse_reply(std::string body) {
  return velk::testing::Reply{200, "OK", "text/event-stream", std::move(body)};
}

// The model's first answer: one call of the application's fs_list, as
// OpenCode names the `velk` server's tools.
std::string opencode_tool_call_reply() {
  return opencode_chat_sse({{{"role", "assistant"},
                             {"content", nullptr},
                             {"tool_calls",
                              {{{"index", 0},
                                {"id", "call_1"},
                                {"type", "function"},
                                {"function", {{"name", "velk_fs_list"}, {"arguments", "{}"}}}}}}}},
                           "tool_calls");
}

std::string opencode_text_reply(const std::string& text) {
  return opencode_chat_sse({{{"role", "assistant"}, {"content", text}}}, "stop");
}

// OpenCode's global configuration: the loopback provider (its package the
// one pinned in tests/npm), the model and the small model OpenCode titles
// sessions with, each on an endpoint of its own so that the title request
// never takes a scripted reply.
void write_opencode_config(const fs::path& config_home, const std::string& model_url,
                           const std::string& title_url) {
  const fs::path dir = config_home / "opencode";
  fs::create_directories(dir / "node_modules");
  const std::string package =
      "file://" +
      (fs::path(VELK_SOURCE_DIR) / "tests/npm/node_modules/@ai-sdk/openai-compatible").string();
  auto provider = [&](const std::string& url, const char* model) {
    return Json{{"npm", package},
                {"name", "Loopback"},
                {"options", {{"baseURL", url + "/v1"}, {"apiKey", "test-key-not-real"}}},
                {"models", {{model, {{"name", model}, {"tool_call", true}}}}}};
  };
  Json config = {
      {"$schema", "https://opencode.ai/config.json"},
      {"autoupdate", false},
      {"share", "disabled"},
      {"small_model", "title/title-1"},
      {"provider",
       {{"fake", provider(model_url, "model-1")}, {"title", provider(title_url, "title-1")}}}};
  std::ofstream(dir / "opencode.json") << json::dump_pretty(config);
  // OpenCode installs its plugin package into every configuration
  // directory whose lock does not list it; the test's has nothing to load.
  std::ofstream(dir / "package-lock.json")
      << R"({"packages":{"":{"dependencies":{"@opencode-ai/plugin":"*"}}}})";
}

const AssistantMessage* opencode_last_of(const std::vector<AssistantMessage>& messages,
                                         MessageRole role) {
  const AssistantMessage* found = nullptr;
  for (const auto& m : messages)
    if (m.role == role) found = &m;
  return found;
}

TEST(RealOpenCode, TwoTurnsCallAnApplicationToolAndContinueTheSession) {
  const fs::path opencode = fs::path(VELK_SOURCE_DIR) / "tests/npm/node_modules/.bin/opencode";
  if (!fs::exists(opencode))
    GTEST_SKIP() << kOpenCodePackage << " is not installed in tests/npm (run `npm ci` there)";

  velk::testing::TempHome home;
  velk::testing::TempDir work("velk-opencode-turn");
  host::set_flatpak_info_path_for_testing(work.path() / "no-flatpak-info");
  velk::testing::FakeModelServer model;
  model.answer_only("/v1/chat/completions");
  model.push(opencode_sse_reply(opencode_tool_call_reply()));
  model.push(opencode_sse_reply(opencode_text_reply("The folder holds alpha.txt.")));
  model.push(opencode_sse_reply(opencode_text_reply("Still alpha.txt.")));
  velk::testing::FakeModelServer titles;
  titles.push(opencode_sse_reply(opencode_text_reply("Folder contents")));
  velk::testing::FakeModelServer trap;  // every other address
  trap.push(velk::testing::Reply{403, "Forbidden", "text/plain", "offline test"});

  write_opencode_config(home.config_home(), model.url(), titles.url());
  const fs::path user_home = home.user_home();
  std::vector<std::unique_ptr<EnvVar>> env;
  for (const auto& [name, value] : std::vector<std::pair<const char*, std::string>>{
           {"XDG_DATA_HOME", (user_home / ".local/share").string()},
           {"XDG_CACHE_HOME", (user_home / ".cache").string()},
           {"XDG_STATE_HOME", (user_home / ".local/state").string()},
           {"OPENCODE_DISABLE_MODELS_FETCH", "1"},
           {"OPENCODE_DISABLE_EXTERNAL_SKILLS", "1"},
           {"HTTP_PROXY", trap.url()},
           {"HTTPS_PROXY", trap.url()},
           {"http_proxy", trap.url()},
           {"https_proxy", trap.url()},
           {"ALL_PROXY", trap.url()},
           {"NO_PROXY", "127.0.0.1,localhost"},
           {"no_proxy", "127.0.0.1,localhost"},
       })
    env.push_back(std::make_unique<EnvVar>(name, value));
  for (const char* unset : {"OPENCODE_CONFIG", "OPENCODE_CONFIG_DIR", "OPENAI_API_KEY"})
    env.push_back(std::make_unique<EnvVar>(unset, std::nullopt));

  // A workspace whose manager agent is offered the file tools.
  ProviderConnection connection;
  connection.id = "oc";
  connection.protocol_id = "opencode";
  connection.model_id = "fake/model-1";
  connection.base_url = opencode.string();
  auto workspace = testing::make_real_cli_workspace(work.path(), connection);
  ASSERT_TRUE(workspace.session);
  auto& emitter = workspace.emitter;
  AssistantDeps& deps = workspace.deps;
  auto& session = workspace.session;

  TurnSeams seams;
  seams.own_server = [](const AppHandle& app) { return local_mcp::ensure_started(app); };
  seams.drivers[CliProviderRuntime::Kind::OpenCode] = std::make_shared<OpenCodeDriver>();
  auto one_turn = [&](const std::string& question) -> std::optional<AssistantRun> {
    auto asked = rt::block_on(store::create_message(deps.db, session->id, MessageRole::User,
                                                    {cp::Text{question}}, std::nullopt));
    EXPECT_TRUE(asked);
    auto run = rt::block_on(store::create_run(deps.db, session->id, RunStatus::Queued,
                                              RunTrigger::UserMessage, "oc", "opencode",
                                              "fake/model-1", std::nullopt, std::nullopt));
    EXPECT_TRUE(run);
    if (!run) return std::nullopt;
    RunTurnInput input{.session_id = session->id, .connection_id = "oc", .run_id = run->id};
    auto ended = rt::block_on(run_session_turn(deps, std::move(input), seams));
    auto stored = rt::block_on(store::get_run(deps.db, run->id)).value().value();
    EXPECT_TRUE(ended) << ended.error().text();
    EXPECT_EQ(stored.status, RunStatus::Completed) << stored.error.value_or("");
    return stored;
  };

  const auto first = one_turn("What is in the folder?");
  ASSERT_TRUE(first);
  auto stored_session = rt::block_on(store::get_session(deps.db, session->id)).value().value();
  const auto opencode_session = stored_session.context.cli_session_id;
  ASSERT_TRUE(opencode_session);
  EXPECT_TRUE(opencode_session->starts_with("ses_")) << *opencode_session;
  EXPECT_EQ(stored_session.context.cli_session_provider, "opencode");
  EXPECT_TRUE(first->usage && first->usage->input_tokens) << "no step reported tokens";

  // The tool call, stored from the CLI's stream, executed by our server.
  auto calls = rt::block_on(store::list_tool_calls(deps.db, session->id, first->id)).value();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].id.starts_with("opencode:" + first->id + ":")) << calls[0].id;
  EXPECT_EQ(calls[0].tool_name, "fs_list");
  EXPECT_EQ(calls[0].status, ToolCallStatus::Completed);
  EXPECT_NE(json::dump(calls[0].result.value_or(nullptr)).find("alpha.txt"), std::string::npos)
      << json::dump(calls[0].result.value_or(nullptr));

  auto messages = rt::block_on(store::list_messages(deps.db, session->id)).value();
  const auto* answer = opencode_last_of(messages, MessageRole::Assistant);
  const auto* tool_message = opencode_last_of(messages, MessageRole::Tool);
  ASSERT_NE(answer, nullptr);
  ASSERT_NE(tool_message, nullptr);
  bool has_tool_use = false;
  std::string text;
  for (const auto& part : answer->content) {
    if (const auto* use = std::get_if<cp::ToolUse>(&part))
      has_tool_use = use->tool_call_id == calls[0].id && use->tool_name == "fs_list";
    if (const auto* t = std::get_if<cp::Text>(&part)) text += t->text;
  }
  EXPECT_TRUE(has_tool_use) << json::dump(json::write(answer->content));
  EXPECT_NE(text.find("The folder holds alpha.txt."), std::string::npos) << text;
  ASSERT_EQ(tool_message->content.size(), 1u);
  EXPECT_EQ(std::get<cp::ToolResult>(tool_message->content[0]).tool_call_id, calls[0].id);
  EXPECT_FALSE(emitter->of_type("assistant_delta").empty());

  // The model was offered the application's tools and none of OpenCode's.
  std::set<std::string> offered;
  for (const auto& t : tools::available_tools(stored_session.context, {}))
    offered.insert("velk_" + t.name);
  std::size_t asked_with_tools = 0;
  for (const auto& request : model.requests()) {
    if (request.method != "POST") continue;
    auto body = json::parse(request.body);
    ASSERT_TRUE(body) << request.body.substr(0, 500);
    if (!body->contains("tools")) continue;
    std::set<std::string> listed;
    for (const auto& t : (*body)["tools"]) listed.insert(t["function"].value("name", ""));
    EXPECT_EQ(listed, offered);
    ++asked_with_tools;
  }
  EXPECT_GE(asked_with_tools, 2u);

  // The second turn continues the same OpenCode session: the model sees the
  // first turn's conversation.
  const auto second = one_turn("And now?");
  ASSERT_TRUE(second);
  stored_session = rt::block_on(store::get_session(deps.db, session->id)).value().value();
  EXPECT_EQ(stored_session.context.cli_session_id, opencode_session);
  messages = rt::block_on(store::list_messages(deps.db, session->id)).value();
  answer = opencode_last_of(messages, MessageRole::Assistant);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->content, (std::vector<ContentPart>{cp::Text{"Still alpha.txt."}}));
  const auto requests = model.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests.back().body.find("The folder holds alpha.txt."), std::string::npos);

  host::reset_flatpak_info_path_for_testing();
  for (const auto& request : trap.requests())
    ADD_FAILURE() << "OpenCode reached past the loopback: " << request.method << " "
                  << request.target;
}

}  // namespace
}  // namespace velk::assistant::local_agent
