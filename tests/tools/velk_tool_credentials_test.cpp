// Credentials out of the agents' reach, through velk-tool in the real
// sandbox: the agent CLIs' own sign-ins and the common token files, the
// MCP bearer tokens of other live runs, and locations an agent tries to
// rename out from under their masks.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "agents/tmp.h"
#include "assistant/local_agent/claude_code.h"
#include "config/workspace_config.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/process.h"
#include "support/temp_home.h"
#include "support/tool_driver.h"

namespace velk {
namespace {

using testing::TempHome;

namespace fs = std::filesystem;

void put(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

class VelkToolCredentials : public ::testing::Test {
 protected:
  VelkToolCredentials() {
    auto run =
        testing::run_velk_cmd(home_, R"({"id":1,"cmd":"workspace_create","args":{"title":"W"}})"
                                     "\n");
    ws_ = run.answer(1)["ok"].get<std::string>();
    root_ = home_.user_home() / ".velk" / "workspaces" / ws_;
    auto loaded = config::workspace_config::load(root_);
    EXPECT_TRUE(loaded);
    if (loaded) {
      agent_ = loaded->default_agent_id;
      // A new agent's defaults: the home read-only, network on.
      execution_ = json::to_value(loaded->find_agent(agent_)->execution);
    }
    execution_["shell"]["mode"] = "full";
    execution_["sandbox"]["sessionBus"] = "deny";
  }

  Json call(const std::string& tool, Json params) {
    Json session = testing::tool_session({{"workspaceId", ws_},
                                          {"agentWorkspaceId", ws_},
                                          {"automationId", agent_},
                                          {"execution", execution_}});
    session["context"]["workspaceAgents"][0]["agentDefinitionId"] = agent_;
    return {
        {"tool", tool}, {"params", std::move(params)}, {"session", session}, {"runId", "run-a"}};
  }

  Json shell(const std::string& command) {
    auto run = testing::run_velk_tool(home_, call("bash_exec", {{"command", command}}));
    EXPECT_TRUE(run.result.contains("ok")) << json::dump(run.result);
    return run.result["ok"];
  }

  // An fs_read of a credential location asks for a grant of the path
  // itself (links followed): the path asked for, after denying it; empty
  // when the call ended without asking.
  std::string read_asks(const fs::path& path) {
    testing::ToolSession tool(home_, call("fs_read", {{"path", path.string()}}));
    while (auto line = tool.next()) {
      if (line->contains("event") && (*line)["event"] == "path-grants://request") {
        const auto asked = (*line)["payload"]["requestedPath"].get<std::string>();
        tool.send(
            {{"id", 1},
             {"cmd", "submit_path_grant_decision"},
             {"args",
              {{"requestId", (*line)["payload"]["requestId"]}, {"decision", {{"kind", "deny"}}}}}});
        while (auto rest = tool.next()) {
          if (!rest->contains("event") && !rest->contains("id")) {
            EXPECT_TRUE(rest->contains("err")) << json::dump(*rest);
            break;
          }
        }
        return asked;
      }
      if (!line->contains("event") && !line->contains("id")) break;
    }
    return "";
  }

  TempHome home_;
  std::string ws_, agent_;
  fs::path root_;
  Json execution_;
};

// With the home granted read-only (a new agent's default) neither the
// file tools nor the sandbox read the CLIs' sign-ins or the token files.
TEST_F(VelkToolCredentials, TheAgentCLIsSignInsAndTokenFilesNeedAGrantOfTheirOwn) {
  const auto h = home_.user_home();
  const std::vector<std::string> files = {".claude/.credentials.json",
                                          ".claude.json",
                                          ".codex/auth.json",
                                          ".local/share/opencode/auth.json",
                                          ".config/gh/hosts.yml",
                                          ".git-credentials",
                                          ".npmrc",
                                          ".pypirc",
                                          ".cargo/credentials",
                                          ".cargo/credentials.toml"};
  std::string script;
  for (std::size_t i = 0; i < files.size(); ++i) {
    put(h / files[i], "secret-" + std::to_string(i) + "\n");
    script += "cat ~/" + files[i] + " 2>/dev/null; ";
    EXPECT_EQ(read_asks(h / files[i]), (h / files[i]).string()) << files[i];
  }
  put(h / "notes.txt", "plain\n");
  script += "cat ~/notes.txt";
  auto out = shell(script);
  EXPECT_EQ(out["stdout"], "plain\n") << json::dump(out);
}

// Another live run's token, as the Claude Code driver hands it over (its
// MCP configuration file) and as a CLI holds it (its arguments and its
// environment), is nowhere a sandboxed command of this run can look.
TEST_F(VelkToolCredentials, ASandboxedCommandCannotFindAnotherLiveRunsToken) {
  // The other run's instance holds the temporary directory, so velk-tool
  // leaves what is in it.
  auto lease = agents::tmp::acquire_tmp_dir_and_clear();
  const std::string token = "tok" + new_uuid();
  auto config = assistant::local_agent::write_mcp_config("http://127.0.0.1:1/mcp", token);
  ASSERT_TRUE(config);
  put(config->parent_path() / "velk-cc-debug.log", "debug " + token + "\n");
  auto cli = proc::Child::spawn(
      {.program = "sleep", .args = {"600", token}, .env_set = {{"VELK_MCP_TOKEN", token}}});
  ASSERT_TRUE(cli) << cli.error().text();

  // The command's own text must not hold the token: it is written out in
  // two halves and searched for whole.
  const auto half = token.size() / 2;
  const std::string script =
      "printf '%s%s\\n' '" + token.substr(0, half) + "' '" + token.substr(half) +
      "' > pat; echo files:; grep -rslF -f pat --exclude=pat ~ /tmp /proc/[0-9]*/cmdline "
      "/proc/[0-9]*/environ; echo env:; env | grep -cF -f pat; ls -A ~/.config/velk; echo end";
  auto out = shell(script);
  EXPECT_EQ(out["stdout"], "files:\nenv:\n0\nend\n") << json::dump(out);
  // A grant of the root brings neither the host's processes nor the file.
  const Json defaults = execution_;
  execution_["filesystem"]["extraPaths"].push_back({{"path", "/"}, {"access", "read_only"}});
  auto rooted = shell(script);
  EXPECT_EQ(rooted["stdout"], "files:\nenv:\n0\nend\n") << json::dump(rooted);
  execution_ = defaults;
  EXPECT_EQ(read_asks(*config), config->string());
  auto listed = testing::run_velk_tool(home_, call("fs_glob", {{"pattern", "**/claude-mcp-*"}}));
  EXPECT_EQ(listed.result["ok"]["matches"], Json::array()) << json::dump(listed.result);
  cli->kill();
}

// With the home granted read-write a sandboxed command cannot rename a
// directory above a hidden location, so the next command and the file
// tools still find it hidden where it is.
TEST_F(VelkToolCredentials, ARenameCarriesNoLocationOutOfItsMask) {
  const auto h = home_.user_home();
  execution_["filesystem"]["extraPaths"] =
      Json::array({{{"path", h.string()}, {"access", "read_write"}}});
  put(h / ".local/share/keyrings/login.keyring", "keyring-secret\n");
  put(h / ".config/gcloud/credentials.db", "gcloud-secret\n");
  auto moved = shell(
      "mv ~/.local/share ~/.local/share2; mv ~/.config ~/.config2; mv ~/.local ~/.local2; "
      "mv ~/.config/gcloud ~/gcloud2; cat ~/.local*/share*/keyrings/* ~/.config*/gcloud/* "
      "~/gcloud2/* 2>/dev/null; "
      "echo end");
  EXPECT_EQ(moved["stdout"], "end\n") << json::dump(moved);
  auto again = shell(
      "cat ~/.local*/share*/keyrings/* ~/.config*/gcloud/* ~/gcloud2/* 2>/dev/null; echo end");
  EXPECT_EQ(again["stdout"], "end\n") << json::dump(again);
  EXPECT_TRUE(fs::exists(h / ".local/share/keyrings/login.keyring"));
  EXPECT_TRUE(fs::exists(h / ".config/gcloud/credentials.db"));
  // What is not hidden can still be renamed.
  put(h / "docs/a", "a\n");
  auto plain = shell("mv ~/docs ~/docs2 && cat ~/docs2/a");
  EXPECT_EQ(plain["stdout"], "a\n") << json::dump(plain);
}

}  // namespace
}  // namespace velk
