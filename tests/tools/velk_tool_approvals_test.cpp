// Approvals and path grants through velk-tool: the waiting call's request
// reaches the UI as an event, the decision comes back through the backend
// command, and an always-decision saved into the agent applies to the next
// run built from the saved settings.
#include <gtest/gtest.h>

#include <string>

#include "config/workspace_config.h"
#include "core/files.h"
#include "core/json.h"
#include "support/temp_home.h"
#include "support/tool_driver.h"

namespace velk {
namespace {

using testing::TempHome;
using testing::ToolSession;

// Reads lines until one satisfies want. Skipped lines are gone for good, so tests must wait for
// lines in the order they arrive. If the output ends first, this records a failure and returns a
// null value, and the test goes on.
template <class F>
Json next_where(ToolSession& tool, F want) {
  while (auto line = tool.next()) {
    if (want(*line)) return *line;
  }
  ADD_FAILURE() << "velk-tool ended before the expected line";
  return Json();
}

Json event_named(ToolSession& tool, const std::string& name) {
  return next_where(
      tool, [&](const Json& l) { return l.contains("event") && l["event"] == name; })["payload"];
}

// The call's own result: the last line, neither an event nor an answer.
Json result_of(ToolSession& tool) {
  return next_where(tool, [](const Json& l) { return !l.contains("event") && !l.contains("id"); });
}

// Each test gets a new fixture, and so its own home with one workspace and its default agent.
// Tests start velk-tool from the saved settings, then read the configuration again to see what a
// decision left behind.
class VelkToolApprovals : public ::testing::Test {
 protected:
  VelkToolApprovals() {
    auto run =
        testing::run_velk_cmd(home_, R"({"id":1,"cmd":"workspace_create","args":{"title":"W"}})"
                                     "\n");
    ws_ = run.answer(1)["ok"].get<std::string>();
    root_ = home_.user_home() / ".velk" / "workspaces" / ws_;
    // config() loads from root_, so root_ must be set first.
    agent_ = config().default_agent_id;
  }

  // Loads from disk on each call, which is how a test sees what another process saved. The gtest
  // ASSERT macros cannot be used in a function that returns a value, so a failed load is recorded
  // and an empty configuration returned.
  WorkspaceConfig config() {
    auto loaded = config::workspace_config::load(root_);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().text());
    return loaded ? *loaded : WorkspaceConfig{};
  }

  // A call of the default agent with its saved capabilities and a
  // restricted shell, as a run of the engine would build it.
  Json call(const std::string& tool, Json params) {
    // config() returns a temporary and find_agent points into it, so the settings must be
    // converted within this one statement. Reading them afresh is also what carries a saved
    // decision into the next call.
    Json execution = json::to_value(config().find_agent(agent_)->execution);
    // These two settings change only the copy sent with the call, not the agent's saved file.
    execution["shell"]["mode"] = "restricted";
    execution["sandbox"]["sessionBus"] = "deny";
    Json session = testing::tool_session({{"workspaceId", ws_},
                                          {"agentWorkspaceId", ws_},
                                          {"automationId", agent_},
                                          {"execution", execution}});
    session["context"]["workspaceAgents"][0]["agentDefinitionId"] = agent_;
    return {
        {"tool", tool}, {"params", std::move(params)}, {"session", session}, {"runId", "run-1"}};
  }

  TempHome home_;
  std::string ws_;
  std::filesystem::path root_;
  std::string agent_;
};

TEST_F(VelkToolApprovals, AllowAlwaysSavesThePrefixAndTheNextRunRunsUnasked) {
  {
    // The inner scope ends this session before the saved configuration is read below.
    ToolSession tool(home_, call("bash_exec", {{"command", "echo hi"}}));
    Json request = event_named(tool, "permissions://request");
    EXPECT_EQ(request["command"], "echo hi");
    EXPECT_EQ(request["workspaceId"], ws_);
    // An unknown request id must be refused without disturbing the real request, which still waits
    // and is answered next.
    tool.send({{"id", 1},
               {"cmd", "submit_permission_decision"},
               {"args", {{"requestId", "nope"}, {"decisions", Json::array()}}}});
    EXPECT_EQ(next_where(tool, [](const Json& l) { return l.contains("id"); })["err"],
              "No pending approval with request_id `nope` (already resolved or cleared)");
    // The saved prefix is "echo", shorter than the approved "echo hi", so it also covers other
    // arguments.
    tool.send(
        {{"id", 2},
         {"cmd", "submit_permission_decision"},
         {"args",
          {{"requestId", request["requestId"]},
           {"decisions",
            Json::array({{{"kind", "allowAlways"}, {"scope", "agent"}, {"prefix", "echo"}}})}}}});
    Json result = result_of(tool);
    ASSERT_TRUE(result.contains("ok")) << json::dump(result);
    EXPECT_EQ(result["ok"]["stdout"], "hi\n");
  }
  // auto makes a copy, which is needed because the configuration it comes from is gone after this
  // statement. The new prefix is added at the end of the list.
  auto allowed = config().find_agent(agent_)->execution.shell.allowed_command_prefixes;
  EXPECT_EQ(allowed.back(), "echo");

  // The command differs from the approved one, so it can run unasked only through the saved
  // prefix, which call() has just loaded.
  auto again = testing::run_velk_tool(home_, call("bash_exec", {{"command", "echo again"}}));
  EXPECT_EQ(again.result["ok"]["stdout"], "again\n") << json::dump(again.result);
  for (const auto& l : again.lines)
    EXPECT_FALSE(l.contains("event") && l["event"] == "permissions://request");
}

TEST_F(VelkToolApprovals, AnAlwaysReadOnlyGrantIsSavedAndCoversTheNextRun) {
  const auto outside = home_.root() / "outside";
  std::filesystem::create_directories(outside);
  // Both runs send these same parameters, so the different outcome of the second comes from the
  // saved grant alone.
  Json params = {{"path", outside.string()}, {"access", "read_only"}, {"reason", "logs"}};
  {
    ToolSession tool(home_, call("fs_request_grant", params));
    Json request = event_named(tool, "path-grants://request");
    EXPECT_EQ(request["requestedPath"], outside.string());
    tool.send({{"id", 1},
               {"cmd", "submit_path_grant_decision"},
               {"args",
                {{"requestId", request["requestId"]},
                 {"decision",
                  {{"kind", "allowAlways"},
                   {"path", outside.string()},
                   {"access", "read_only"},
                   {"scope", "agent"}}}}}});
    Json result = result_of(tool);
    // The decision's kind and scope, "allowAlways" and "agent", come back to the caller as the
    // single scope "always".
    EXPECT_EQ(result["ok"]["scope"], "always") << json::dump(result);
  }
  const auto grants = config().find_agent(agent_)->execution.filesystem.extra_paths;
  ASSERT_FALSE(grants.empty());
  // The text stops inside the origin object, after the reason, so whatever follows is not
  // compared. The reason "logs" comes from the call's parameters, as the decision carries none.
  const std::string saved = R"({"path":")" + outside.string() +
                            R"(","access":"read_only","origin":{"kind":"approval","reason":"logs")";
  EXPECT_EQ(json::dump(json::to_value(grants.back())).substr(0, saved.size()), saved);

  // Nobody answers in this run, so the call has to succeed on the saved grant without waiting for
  // a decision.
  auto next = testing::run_velk_tool(home_, call("fs_request_grant", params));
  EXPECT_EQ(next.result["ok"]["scope"], "already-granted") << json::dump(next.result);
}

// An agent's write of a repository's configuration waits in the approval
// registry like a command outside the policy: nothing is written before the
// answer, nothing on a denial, the content after an approval.
TEST_F(VelkToolApprovals, AGitConfigWriteWaitsForTheUsersApproval) {
  const auto config_file = root_ / ".git" / "config";
  std::filesystem::create_directories(config_file.parent_path());
  ASSERT_TRUE(files::write_atomic(config_file, "[core]\n"));
  // Git runs the program that core.fsmonitor names, so writing this file can amount to running a
  // command, and it is held for approval like one.
  const std::string evil = "[core]\n\tfsmonitor = touch pwned\n";
  // The request and the denial name the path with symbolic links resolved. canonical fails on a
  // missing file, so this comes after the file is written.
  const auto real = std::filesystem::canonical(config_file);
  struct Case {
    std::string kind;
    bool written;
  };
  // The denial goes first because it leaves the file as it was; after an approved write, the next
  // pass would find the wrong content before its answer.
  for (const Case& k : {Case{"denyOnce", false}, Case{"allowOnce", true}}) {
    ToolSession tool(home_, call("fs_write", {{"path", ".git/config"}, {"content", evil}}));
    Json request = event_named(tool, "permissions://request");
    EXPECT_EQ(request["command"], "fs_write " + real.string());
    EXPECT_EQ(request["workspaceId"], ws_);
    EXPECT_EQ(request["agentId"], nullptr);  // an always-answer saves no shell prefix
    ASSERT_EQ(request["segments"].size(), 1u);
    EXPECT_EQ(request["segments"][0]["kind"], "opaque");
    // Only here, with the request received and no answer sent, can a write made too early be told
    // from an approved one.
    EXPECT_EQ(files::read(config_file).value(), "[core]\n") << "written before the answer";
    tool.send({{"id", 1},
               {"cmd", "submit_permission_decision"},
               {"args",
                {{"requestId", request["requestId"]},
                 {"decisions", Json::array({{{"kind", k.kind}}})}}}});
    Json result = result_of(tool);
    if (k.written) {
      EXPECT_EQ(result["ok"]["bytesWritten"], evil.size()) << json::dump(result);
    } else {
      EXPECT_EQ(result["err"], "User denied the write to " + real.string()) << json::dump(result);
    }
    EXPECT_EQ(files::read(config_file).value(), k.written ? evil : "[core]\n") << k.kind;
  }
  // Neither answer was an always-decision, so the agent's saved prefixes must not mention the
  // write.
  const auto shell = config().find_agent(agent_)->execution.shell;
  for (const auto& p : shell.allowed_command_prefixes)
    EXPECT_EQ(p.find("fs_write"), std::string::npos);
}

// A key under the home is not read through the default home grant: the
// call asks for a grant of the key itself, and reads it once given.
TEST_F(VelkToolApprovals, AKeyUnderTheHomeAsksForAGrantOfItself) {
  const auto key = home_.user_home() / ".ssh" / "id_ed25519";
  std::filesystem::create_directories(key.parent_path());
  ASSERT_TRUE(files::write_atomic(key, "PRIVATE KEY"));
  const std::string real = std::filesystem::canonical(key).string();
  // Declaring kind as a string makes the comparisons below compare text; with the bare literals
  // they would compare pointers. The second pass has to be asked again, so the denial is not
  // remembered.
  for (const std::string kind : {"deny", "allowOnce"}) {
    ToolSession tool(home_, call("fs_read", {{"path", key.string()}}));
    Json request = event_named(tool, "path-grants://request");
    EXPECT_EQ(request["requestedPath"], real);
    EXPECT_EQ(request["requestedAccess"], "read_only");
    Json decision = {{"kind", kind}};
    // A denial is complete with its kind alone, while a grant must also say which path and access
    // it covers.
    if (kind != "deny") decision.update({{"path", real}, {"access", "read_only"}});
    tool.send({{"id", 1},
               {"cmd", "submit_path_grant_decision"},
               {"args", {{"requestId", request["requestId"]}, {"decision", decision}}}});
    Json result = result_of(tool);
    if (kind == "deny") {
      EXPECT_EQ(result["err"], "User denied path grant for `" + real + "`") << json::dump(result);
    } else {
      // The approved call goes on to return the content itself, so the caller need not repeat the
      // read.
      EXPECT_EQ(result["ok"]["content"], "PRIVATE KEY") << json::dump(result);
    }
  }
}

}  // namespace
}  // namespace velk
