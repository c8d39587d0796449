// The real Codex CLI from tests/npm, started by a driver exactly as for a
// user through a launcher (the connection's command) that points it at a
// loopback fake model speaking the Responses protocol. The session belongs
// to the manager agent, whose own workspace holds note.txt. Nothing leaves
// the machine: the provider is the loopback fake, proxies are unset, the
// CLI's home is the test's and its analytics and updates are off.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string_view>

#include "assistant/local_mcp/runtime.h"
#include "support.h"
#include "support/fake_model_server.h"
#include "support/sse_script.h"

namespace velk::assistant::local_agent::testing {

inline const std::filesystem::path kRealCodexProgram =
    std::filesystem::path(VELK_SOURCE_DIR) / "tests/npm/node_modules/@openai/codex/bin/codex.js";
inline constexpr std::string_view kRealCodexPackage = "@openai/codex 0.177.3";

class RealCodexTest : public CliTurnTest {
 protected:
  // The driver the connection's turns run with.
  virtual std::shared_ptr<CliDriver> codex_driver() = 0;

  void SetUp() override {
    namespace fs = std::filesystem;
    if (!fs::exists(kRealCodexProgram))
      GTEST_SKIP() << kRealCodexPackage << " is not installed in tests/npm (run npm ci there)";
    // The manager agent's own workspace, where its file tools work.
    const fs::path agent_root = workspace_.path() / "agent";
    fs::create_directories(agent_root);
    std::ofstream(agent_root / "note.txt") << "hello from the note";
    services_->roots["agent"] = agent_root;
    session_.context.automation_id = "m";
    session_.context.agent_workspace_id = "agent";
    WorkspaceAgentSummary manager;
    manager.agent_definition_id = "m";
    manager.is_default = true;
    session_.context.workspace_agents = {manager};
    session_ = ok(store::update_session(deps_.db, session_));

    const fs::path codex_home = home_.user_home() / ".codex";
    fs::create_directories(codex_home);
    const fs::path launcher = cli_dir_.path() / "codex-launcher";
    std::ofstream(launcher)
        << "#!/bin/sh\n"
        << "unset http_proxy https_proxy all_proxy HTTP_PROXY HTTPS_PROXY ALL_PROXY\n"
        << "export HOME='" << home_.user_home().string() << "' CODEX_HOME='" << codex_home.string()
        << "'\n"
        << "export GIT_ALLOW_PROTOCOL=file\n"
        << "exec node '" << kRealCodexProgram.string() << "'"
        << " -c model_provider=fake -c model_providers.fake.name=fake"
        << " -c 'model_providers.fake.base_url=\"" << model_.url() << "/v1\"'"
        << " -c 'model_providers.fake.wire_api=\"responses\"'"
        << " -c analytics.enabled=false -c feedback.enabled=false"
        << " -c check_for_update_on_startup=false"
        << " -c features.daemon_auto_start=false -c features.daemon_updates=false"
        // What would reach out: the plugin marketplace (git ls-remote), the
        // connected apps and plugins of an account.
        << " -c features.plugins=false -c features.remote_plugin=false -c features.apps=false"
        << " -c features.tool_suggest=false -c features.shell_snapshot=false"
        << " \"$@\"\n";
    fs::permissions(launcher, fs::perms::owner_all);
    ProviderConnection c;
    c.id = "codex";
    c.protocol_id = "codex";
    c.model_id = "fake-model";
    c.base_url = launcher.string();
    services_->connections["codex"] = c;

    seams_.own_server = [](const AppHandle& app) { return local_mcp::ensure_started(app); };
    seams_.drivers[CliProviderRuntime::Kind::Codex] = codex_driver();
    model_.answer_only("/v1/responses");
  }

  // One turn in which the model reads note.txt through the `velk` tools
  // and answers "The note says hello."; it completes with a thread id.
  AssistantRun ask_about_the_note() {
    model_.push({.body = velk::testing::sse::responses_function_call(
                     "call_1", "fs_read", {{"path", "note.txt"}}, "mcp__velk")});
    model_.push({.body = velk::testing::sse::responses_text("The note says hello.")});
    const auto question =
        message(MessageRole::User, {content_part::Text{"What does note.txt say?"}});
    const auto r = stored_run("codex", "codex");
    auto done = turn(r.id, question.id, {}, "codex");
    EXPECT_TRUE(done) << done.error().text();
    const auto finished = run(r.id);
    EXPECT_EQ(finished.status, RunStatus::Completed) << finished.error.value_or("");
    EXPECT_TRUE(session().context.cli_session_id);
    return finished;
  }

  // The bodies the model was sent, in order.
  std::vector<Json> model_bodies() {
    std::vector<Json> bodies;
    for (const auto& request : model_.requests())
      if (request.method == "POST" && request.target == "/v1/responses")
        bodies.push_back(*json::parse(request.body));
    return bodies;
  }

  velk::testing::FakeModelServer model_;
};

}  // namespace velk::assistant::local_agent::testing
