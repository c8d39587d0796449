// The single-provider commands of the `aiProvider` setting, through the
// command table.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/host_command.h"
#include "workspace_commands_fixture.h"

namespace velk {
namespace {

namespace fs = std::filesystem;

class LegacyProvider : public testing::WorkspaceCommandsTest {
 protected:
  LegacyProvider() { host::set_flatpak_info_path_for_testing(home_.root() / "no-flatpak-info"); }
  ~LegacyProvider() override { host::reset_flatpak_info_path_for_testing(); }
};

TEST_F(LegacyProvider, SetGetClearAndTheirChecks) {
  const fs::path agent = home_.root() / "my-agent";
  std::ofstream(agent) << "#!/bin/sh\n";
  fs::permissions(agent, fs::perms::owner_all);
  const Json custom = {
      {"type", "custom"}, {"command", agent.string()}, {"args", {"--fast"}}, {"model", nullptr}};

  EXPECT_EQ(ok("get_ai_provider"), Json({{"provider", nullptr}, {"is_configured", false}}));
  EXPECT_EQ(
      err("set_ai_provider",
          {{"provider",
            {{"type", "custom"}, {"command", "velk-no-such-agent"}, {"args", Json::array()}}}}),
      "Command 'velk-no-such-agent' not found. Please install velk-no-such-agent.");
  EXPECT_EQ(ok("get_ai_provider")["is_configured"], false);

  const Json checked = ok("set_ai_provider", {{"provider", custom}});
  EXPECT_EQ(json::dump(checked), R"({"provider":{"type":"custom","command":")" + agent.string() +
                                     R"(","args":["--fast"]},"name":")" + agent.string() +
                                     R"(","command":")" + agent.string() +
                                     R"(","available":true})");
  EXPECT_EQ(ok("validate_ai_provider", {{"provider", custom}}), checked);
  const Json info = ok("get_ai_provider");
  EXPECT_EQ(info["provider"], checked["provider"]);
  EXPECT_EQ(info["name"], agent.string());
  EXPECT_EQ(info["is_configured"], true);

  // A save that fails keeps the setting in force and says why.
  fs::remove(state().config_manager.path());
  fs::create_directories(state().config_manager.path() / "inside");
  const std::string failed = err("clear_ai_provider");
  EXPECT_TRUE(failed.starts_with("Failed to clear provider: ")) << failed;
  EXPECT_EQ(ok("get_ai_provider")["is_configured"], true);
  fs::remove_all(state().config_manager.path());

  EXPECT_EQ(ok("clear_ai_provider"), nullptr);
  EXPECT_EQ(ok("get_ai_provider"), Json({{"provider", nullptr}, {"is_configured", false}}));
}

TEST_F(LegacyProvider, ListsAndModels) {
  const Json all = ok("get_available_ai_providers");
  ASSERT_EQ(all.size(), 4u);
  const char* names[] = {"OpenCode", "Claude Code", "Gemini CLI", "OpenAI Codex"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(all[i]["name"], names[i]);
  EXPECT_EQ(all[1]["provider"], Json({{"type", "claude"}}));

  EXPECT_EQ(ok("get_provider_models", {{"providerType", "Codex"}}), Json::array());
  EXPECT_EQ(ok("get_provider_models", {{"providerType", "custom"}}), Json::array());
  const Json codex = ok("get_provider_models", {{"providerType", "codex"}});
  ASSERT_EQ(codex.size(), 3u);
  EXPECT_EQ(
      json::dump(codex[0]),
      R"({"id":"gpt-5.5","name":"GPT-5.5","description":"Frontier model for complex coding tasks","recommended":true})");
  EXPECT_EQ(ok("get_provider_models", {{"providerType", "opencode"}}).size(), 4u);
  EXPECT_EQ(ok("get_provider_models", {{"providerType", "gemini"}}).size(), 2u);
}

}  // namespace
}  // namespace velk
