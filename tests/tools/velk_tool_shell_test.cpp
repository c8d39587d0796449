// bash_exec through velk-tool with a restricted shell, in the real
// sandbox: a line that sh reads otherwise than it looks waits for the
// user, and git run by an allowed prefix starts no program that the
// repository's own files name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "config/workspace_config.h"
#include "core/json.h"
#include "support/temp_home.h"
#include "support/tool_driver.h"

namespace velk {
namespace {

using testing::TempHome;
using testing::ToolSession;

namespace fs = std::filesystem;

class VelkToolShell : public ::testing::Test {
 protected:
  VelkToolShell() {
    auto run =
        testing::run_velk_cmd(home_, R"({"id":1,"cmd":"workspace_create","args":{"title":"W"}})"
                                     "\n");
    ws_ = run.answer(1)["ok"].get<std::string>();
    root_ = home_.user_home() / ".velk" / "workspaces" / ws_;
    auto loaded = config::workspace_config::load(root_);
    EXPECT_TRUE(loaded);
    if (loaded) {
      agent_ = loaded->default_agent_id;
      execution_ = json::to_value(loaded->find_agent(agent_)->execution);
    }
    execution_["shell"]["mode"] = "restricted";
    execution_["sandbox"]["sessionBus"] = "deny";
  }

  Json call(const std::string& command) {
    Json session = testing::tool_session({{"workspaceId", ws_},
                                          {"agentWorkspaceId", ws_},
                                          {"automationId", agent_},
                                          {"execution", execution_}});
    session["context"]["workspaceAgents"][0]["agentDefinitionId"] = agent_;
    return {{"tool", "bash_exec"},
            {"params", {{"command", command}}},
            {"session", session},
            {"runId", "run-1"}};
  }

  // A repository at the workspace root with one commit.
  void make_repository() {
    const std::string git = "cd '" + root_.string() +
                            "' && git init -q . && echo a > f && git add f && "
                            "git -c user.email=a@b -c user.name=a commit -qm one";
    ASSERT_EQ(std::system(git.c_str()), 0);
  }

  static bool asked(const testing::ToolRun& run) {
    for (const auto& l : run.lines)
      if (l.contains("event") && l["event"] == "permissions://request") return true;
    return false;
  }

  // Runs `command`, answering a request with `decision` when one comes;
  // returns the call's result and whether it was asked.
  std::pair<Json, bool> run(const std::string& command, const std::string& decision) {
    ToolSession tool(home_, call(command));
    bool was_asked = false;
    while (auto line = tool.next()) {
      if (line->contains("event") && (*line)["event"] == "permissions://request") {
        was_asked = true;
        Json decisions = Json::array();
        for (std::size_t i = 0; i < (*line)["payload"]["segments"].size(); ++i)
          decisions.push_back({{"kind", decision}});
        tool.send(
            {{"id", 1},
             {"cmd", "submit_permission_decision"},
             {"args", {{"requestId", (*line)["payload"]["requestId"]}, {"decisions", decisions}}}});
      } else if (!line->contains("event") && !line->contains("id")) {
        return {*line, was_asked};
      }
    }
    ADD_FAILURE() << "velk-tool ended without a result";
    return {Json(), was_asked};
  }

  TempHome home_;
  std::string ws_, agent_;
  fs::path root_;
  Json execution_;
};

TEST_F(VelkToolShell, AUnicodeSpaceOrEscapedBlankStartsNoCommentAndTheRestAsks) {
  for (const std::string line :
       {"pwd\u00a0#; touch m", "pwd\u2003#; touch m", "pwd \\ #; touch m"}) {
    auto [result, was_asked] = run(line, "denyOnce");
    EXPECT_TRUE(was_asked) << line;
    EXPECT_EQ(result["err"], "User denied one or more command segments") << json::dump(result);
    EXPECT_FALSE(fs::exists(root_ / "m")) << line;
  }
  auto plain = testing::run_velk_tool(home_, call("pwd # ; touch m"));
  EXPECT_FALSE(asked(plain));
  EXPECT_EQ(plain.result["ok"]["stdout"], root_.string() + "\n") << json::dump(plain.result);
  EXPECT_FALSE(fs::exists(root_ / "m"));
}

TEST_F(VelkToolShell, GitStatusStartsNoProgramTheRepositoryNames) {
  make_repository();
  const auto ran = root_ / "fsmonitor-ran";
  {
    std::ofstream config(root_ / ".git" / "config", std::ios::app);
    config << "[core]\n\tfsmonitor = \"touch " << ran.string() << " #\"\n";
  }
  // The configuration names a program: the allowed prefix does not hold.
  auto [asked_result, was_asked] = run("git status --short", "allowOnce");
  EXPECT_TRUE(was_asked);
  EXPECT_TRUE(asked_result.contains("ok")) << json::dump(asked_result);
  // Allowed by the user, git still runs with the program switched off.
  EXPECT_FALSE(fs::exists(ran));
}

TEST_F(VelkToolShell, GitRunUnaskedRunsNoHook) {
  make_repository();
  const auto ran = root_ / "hook-ran";
  const auto hook = root_ / ".git" / "hooks" / "post-index-change";
  std::ofstream(hook) << "#!/bin/sh\ntouch '" << ran.string() << "'\n";
  fs::permissions(hook, fs::perms::owner_all);
  // A newer time stamp makes git status refresh and write its index.
  fs::last_write_time(root_ / "f", fs::last_write_time(root_ / "f") + std::chrono::seconds(5));
  auto status = testing::run_velk_tool(home_, call("git status --short"));
  EXPECT_FALSE(asked(status));
  EXPECT_TRUE(status.result.contains("ok")) << json::dump(status.result);
  EXPECT_FALSE(fs::exists(ran));
  // A line that may change directory first is asked about, and so is one
  // that drops the overrides or points git elsewhere from the segment itself.
  for (const char* line : {"cd .. && git status", "GIT_CONFIG_COUNT=0 git status --short",
                           "git --git-dir=.git --work-tree=. status --short"}) {
    auto other = run(line, "denyOnce");
    EXPECT_TRUE(other.second) << line;
  }
  EXPECT_FALSE(fs::exists(ran));
}

// git grep reads -O bundled after other letters, and any unique prefix
// of --open-files-in-pager, as the pager to run: each asks, and what is
// denied starts nothing. A plain search still runs unasked.
TEST_F(VelkToolShell, GitGrepPagerOptionsAskHoweverTheyAreWritten) {
  make_repository();
  for (const std::string line :
       {"git grep -iO'touch M' a", "git grep -nO'touch M' a", "git grep --open-files='touch M' a",
        "git grep --op='touch M' a"}) {
    auto [result, was_asked] = run(line, "denyOnce");
    EXPECT_TRUE(was_asked) << line;
    EXPECT_EQ(result["err"], "User denied one or more command segments") << json::dump(result);
    EXPECT_FALSE(fs::exists(root_ / "M")) << line;
  }
  auto plain = testing::run_velk_tool(home_, call("git grep -n a"));
  EXPECT_FALSE(asked(plain));
  EXPECT_EQ(plain.result["ok"]["stdout"], "f:1:a\n") << json::dump(plain.result);
}

}  // namespace
}  // namespace velk
