// Shell-command approvals end to end inside the process: bash_exec waits in
// the application's registry, the UI's commands list and answer it, always-
// decisions land in the agent's settings, and superseded, abandoned and
// purged requests leave nothing behind.
#include <gtest/gtest.h>

#include "core/files.h"
#include "fixture.h"

namespace velk {
namespace {

using namespace std::chrono_literals;
using testing::ToolResult;

// Runs shell commands that block on a permission request, finds each request's id in the recorded
// events, answers with one decision per requested segment and reads the outcome from the call's
// future. An always-decision adds its prefix to the agent's saved allowed or blocked list, and a
// context built afterwards picks that up, so tests compare the settings before and after. Events
// and results come from the runtime independently of the test body, so a test that depends on
// their number or order waits for them first.
class Permissions : public testing::ApprovalsTest {
 protected:
  std::future<ToolResult> shell(assistant::tools::ToolExecutionContext c,
                                const std::string& command) {
    return start_tool(std::move(c), "bash_exec", {{"command", command}});
  }
  // The request of the n-th request event.
  std::string request_id(std::size_t n = 0) {
    return events_->nth("permissions://request", n)["requestId"].get<std::string>();
  }
  Json decide(const std::string& id, Json decisions) {
    return ok("submit_permission_decision",
              {{"requestId", id}, {"decisions", std::move(decisions)}});
  }
  std::vector<std::string> allowed() {
    return load(ws_).find_agent(agent_)->execution.shell.allowed_command_prefixes;
  }
  std::vector<std::string> blocked() {
    return load(ws_).find_agent(agent_)->execution.shell.blocked_command_prefixes;
  }
};

TEST_F(Permissions, AllowAlwaysRunsTheCommandAndLaterCallsRunUnasked) {
  auto call = shell(context("r1"), "echo approved");
  const std::string id = request_id();
  const Json request = events_->nth("permissions://request");
  // `echo approved` is a single segment, so its answer must hold exactly one decision. The
  // suggested prefix is the command word without its argument.
  EXPECT_EQ(
      json::dump(request),
      R"({"requestId":")" + id + R"(","workspaceId":")" + ws_ + R"(","agentId":")" + agent_ +
          R"(","agentName":null,"command":"echo approved","segments":[{"text":"echo approved","kind":"simple","suggestedPrefix":"echo"}]})");
  EXPECT_EQ(json::dump(events_->nth("permissions://attention")),
            R"({"workspaceId":")" + ws_ + R"(","pendingCount":1})");
  EXPECT_EQ(ok("list_pending_permission_requests", {{"workspaceId", ws_}}), Json::array({request}));
  EXPECT_EQ(ok("list_pending_permission_counts"), Json({{ws_, 1}}));
  // Listing goes by workspace: a request of `ws_` must not show up under another id.
  EXPECT_EQ(ok("list_pending_permission_requests", {{"workspaceId", "default"}}), Json::array());

  // A list that does not decide each segment exactly once is refused and
  // the request stays.
  for (Json wrong :
       {Json::array(), Json::array({{{"kind", "allowOnce"}}, {{"kind", "allowOnce"}}})})
    EXPECT_EQ(
        err("submit_permission_decision", {{"requestId", id}, {"decisions", wrong}}).substr(0, 70),
        "The decisions must hold exactly one decision per command segment: the ");
  // A zero wait only polls. The call must still be blocked, because neither of the wrong lists
  // counted as an answer.
  EXPECT_EQ(call.wait_for(0s), std::future_status::timeout);
  // This one fails while the arguments are decoded. The request survives that too, since the same
  // id is answered successfully right after.
  EXPECT_EQ(
      err("submit_permission_decision",
          {{"requestId", id},
           {"decisions", Json::array({{{"kind", "allowAlways"}, {"scope", "agent"}}})}}),
      "invalid args `decisions` for command `submit_permission_decision`: missing field `prefix`");

  const auto before = allowed();
  // The prefix is trimmed before it is saved: `  echo  ` ends up in the list as `echo`.
  EXPECT_EQ(
      decide(id,
             Json::array({{{"kind", "allowAlways"}, {"scope", "agent"}, {"prefix", "  echo  "}}})),
      nullptr);
  auto r = call.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["stdout"], "approved\n");
  // The whole list is compared, so the new prefix must be appended at the end and the existing
  // ones must keep their place.
  auto after = before;
  after.push_back("echo");
  EXPECT_EQ(allowed(), after);
  EXPECT_EQ(events_->trail("permissions://attention").back(),
            "permissions://attention "
            R"({"workspaceId":")" +
                ws_ + R"(","pendingCount":0})");
  EXPECT_EQ(ok("list_pending_permission_counts"), Json::object());
  // The id is looked up before the decisions are counted; otherwise the empty list would be
  // refused for its length.
  EXPECT_EQ(err("submit_permission_decision", {{"requestId", id}, {"decisions", Json::array()}}),
            "No pending approval with request_id `" + id + "` (already resolved or cleared)");

  // A new run built from the saved agent runs it without asking; the same
  // prefix decided again adds nothing and keeps the stamps.
  events_->clear();
  // Nobody answers here, so get() returns only because the saved `echo` prefix covers the command.
  auto again = shell(context("r2"), "echo again").get();
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(events_->trail("permissions://").empty());
  // `echo` is already allowed, so only `printf y` is left to decide and a single decision answers
  // a command of two segments.
  auto third = shell(context("r3"), "echo x; printf y");
  EXPECT_EQ(
      decide(request_id(),
             Json::array({{{"kind", "allowAlways"}, {"scope", "agent"}, {"prefix", "printf"}}})),
      nullptr);
  ASSERT_TRUE(third.get());
  EXPECT_EQ(allowed().back(), "printf");
  const auto saved = load(ws_);
  // `id` is covered by no saved prefix, so the call asks, and the answer names `echo` to decide a
  // saved prefix a second time. Its request is at index 1: since the events were cleared, r2 asked
  // nothing and r3 took index 0.
  auto fourth = shell(context("r4"), "id -u");
  EXPECT_EQ(
      decide(request_id(1),
             Json::array({{{"kind", "allowAlways"}, {"scope", "agent"}, {"prefix", "echo"}}})),
      nullptr);
  (void)fourth.get();
  EXPECT_EQ(load(ws_).updated_at, saved.updated_at);
  EXPECT_EQ(load(ws_).find_agent(agent_)->updated_at, saved.find_agent(agent_)->updated_at);
}

TEST_F(Permissions, DenialsRefuseAndDenyAlwaysBlocksThePrefix) {
  auto once = shell(context("r1"), "echo no");
  // The raw text is kept instead of the parsed settings, so that even a rewrite that changes
  // nothing but a stamp would show.
  const std::string raw_before = *files::read(config::workspace_config::config_path(root(ws_)));
  EXPECT_EQ(decide(request_id(), Json::array({{{"kind", "denyOnce"}}})), nullptr);
  EXPECT_EQ(once.get().error(), "User denied one or more command segments");
  EXPECT_EQ(*files::read(config::workspace_config::config_path(root(ws_))), raw_before)
      << "once-decisions touch nothing on disk";

  // Shared by both r2 contexts below, so the second call belongs to the same run as the one that
  // was denied.
  auto lists = assistant::tools::RunLists::create();
  auto c = context("r2", {}, lists);
  auto always = shell(c, "echo no");
  // The array form of a decision: its tag, then its fields.
  EXPECT_EQ(decide(request_id(1), Json::array({Json::array({"denyAlways", "agent", "echo"})})),
            nullptr);
  EXPECT_EQ(always.get().error(), "User denied one or more command segments");
  EXPECT_EQ(blocked().back(), "echo");
  // The count is one because r1 had lists of its own: its denial is not among the notices of r2.
  ASSERT_EQ(c.take_notices().size(), 1u);
  // The block is applied before anything is asked. No decision follows, so a call that did ask
  // would leave get() waiting.
  EXPECT_EQ(shell(context("r2", {}, lists), "echo no").get().error(),
            "Command `echo no` is blocked for this agent (matched prefix `echo`)");
}

// A request of a session without a workspace is counted under no
// workspace: never listed, still answerable, and saves nothing.
TEST_F(Permissions, ARequestWithoutAWorkspaceIsAnsweredByItsIdOnly) {
  auto lists = assistant::tools::RunLists::create();
  auto c = context("r1", {}, lists);
  // The context is built for `ws_` first and then loses its workspace, so the agent id is still
  // present and only the workspace is missing.
  c.workspace_id.reset();
  auto call = shell(c, "echo alone");
  const Json request = events_->nth("permissions://request");
  EXPECT_TRUE(request["workspaceId"].is_null());
  EXPECT_EQ(json::dump(events_->nth("permissions://attention")),
            R"({"workspaceId":null,"pendingCount":1})");
  EXPECT_EQ(ok("list_pending_permission_counts"), Json::object());
  EXPECT_EQ(ok("list_pending_permission_requests", {{"workspaceId", ws_}}), Json::array());
  const auto before = load(ws_);
  EXPECT_EQ(
      decide(request["requestId"],
             Json::array({{{"kind", "allowAlways"}, {"scope", "agent"}, {"prefix", "echo"}}})),
      nullptr);
  ASSERT_TRUE(call.get());
  // The command was allowed, but the prefix stays with the run: the settings equal those from
  // before, while the run's own list holds `echo`.
  EXPECT_EQ(load(ws_), before);
  EXPECT_EQ(c.session_allowed_command_prefixes_snapshot(), std::vector<std::string>{"echo"});
  EXPECT_EQ(events_->trail("permissions://attention").back(),
            R"(permissions://attention {"workspaceId":null,"pendingCount":0})");
}

TEST_F(Permissions, ANewerRequestOfTheRunSupersedesTheOlder) {
  // Each request's count comes after its request event and from another
  // thread: wait for the counts too, so that the events keep their order.
  const auto announced = [&](std::size_t n) {
    // Waits for an exact count, so it fits only where no further announcement is due: two after
    // the first two requests, four after the superseding one.
    return testing::eventually(
        [&] { return events_->trail("permissions://attention").size() == n; });
  };
  auto first = shell(context("r1"), "echo same");
  // Reading each id before starting the next call decides which request is the older one.
  const std::string old_id = request_id(0);
  // The same command in another run is not superseded. It stays pending throughout, which is why
  // the count falls to 1 and not to 0 when the older request goes.
  auto other_run = shell(context("r2"), "echo same");
  const std::string other_id = request_id(1);
  ASSERT_TRUE(announced(2));
  auto second = shell(context("r1"), "echo same");
  const std::string new_id = request_id(2);
  EXPECT_EQ(first.get().error(),
            "Permission request was superseded by a newer request for the same command before a "
            "decision was made");
  // Superseding adds two announcements to the first two, one when the old request is removed and
  // one when the new one is added. It also guarantees that the trail is long enough for the four
  // entries taken from its end.
  ASSERT_TRUE(announced(4));
  auto trail = events_->trail("permissions://");
  const std::vector<std::string> tail(trail.end() - 4, trail.end());
  const std::string ws = R"({"workspaceId":")" + ws_;
  EXPECT_EQ(tail,
            (std::vector<std::string>{"permissions://resolved {\"requestId\":\"" + old_id + "\"}",
                                      "permissions://attention " + ws + R"(","pendingCount":1})",
                                      tail[2],  // the new request
                                      "permissions://attention " + ws + R"(","pendingCount":2})"}));
  // The comparison above matches this entry with itself, so that its other fields need not be
  // spelled out. Its id is checked here.
  EXPECT_NE(tail[2].find(new_id), std::string::npos);
  // Both remaining requests need an answer, or the get() calls below would wait.
  decide(new_id, Json::array({{{"kind", "allowOnce"}}}));
  decide(other_id, Json::array({{{"kind", "allowOnce"}}}));
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(other_run.get());
}

TEST_F(Permissions, ACancelledRunReleasesItsRequest) {
  rt::CancellationToken token;
  auto call = shell(context("r1", token), "echo wait");
  const std::string id = request_id();
  // Cancelled only after the request event was seen, so that there is a request to release.
  token.cancel();
  EXPECT_EQ(call.get().error(), "run cancelled");
  EXPECT_EQ(events_->nth("permissions://resolved")["requestId"], id);
  // The last count may be announced after the call has already returned its error, so it is polled
  // for.
  EXPECT_TRUE(testing::eventually([&] {
    return events_->trail("permissions://attention").back().ends_with(R"("pendingCount":0})");
  }));
  EXPECT_EQ(ok("list_pending_permission_counts"), Json::object());
}

// A decision that cannot be saved removes the request, and its run ends.
TEST_F(Permissions, AnAgentRemovedMeanwhileEndsTheRun) {
  rt::CancellationToken token;
  auto call = shell(context("r1", token), "echo gone");
  const std::string id = request_id();
  // Removes the agent from the saved settings while the call waits. The always-decision below has
  // to write to that agent and cannot, whereas a once-decision would have saved nothing.
  auto edited =
      config::workspace_config::update(root(ws_), [&](WorkspaceConfig& c) { c.agents.clear(); });
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_EQ(
      err("submit_permission_decision",
          {{"requestId", id},
           {"decisions",
            Json::array({{{"kind", "denyAlways"}, {"scope", "agent"}, {"prefix", "echo"}}})}}),
      "Workspace agent not found: " + agent_);
  // The save error goes to the command that sent the decision; the waiting call sees only the
  // cancellation.
  EXPECT_EQ(call.get().error(), "run cancelled");
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_TRUE(load(ws_).agents.empty());
  EXPECT_EQ(ok("list_pending_permission_counts"), Json::object());
}

TEST_F(Permissions, DeletingTheWorkspacePurgesItsRequestsSilently) {
  // Both calls belong to one run but their commands differ, so neither supersedes the other and
  // two requests stay pending.
  auto a = shell(context("r1"), "echo one");
  auto b = shell(context("r1"), "echo two");
  request_id(1);
  // Each request announces its workspace's count once, after its request
  // event, and reads the count when it announces: the two calls can both
  // announce 2. Wait for both announcements, so that only what the delete
  // emits could still come.
  ASSERT_TRUE(testing::eventually([&] {
    const auto counts = events_->trail("permissions://attention");
    return counts.size() == 2 && counts.back().ends_with(R"("pendingCount":2})");
  })) <<
      [&] {
        std::string seen;
        for (const auto& line : events_->trail("permissions://")) seen += line + "\n";
        return seen;
      }();
  const auto before = events_->trail("permissions://").size();
  EXPECT_EQ(ok("workspace_delete", {{"workspaceId", ws_}}), nullptr);
  // Nothing answered or cancelled these calls: removing their requests along with the workspace is
  // what ends them.
  EXPECT_EQ(a.get().error(), "run cancelled");
  EXPECT_EQ(b.get().error(), "run cancelled");
  // A cancelled run emits a resolved event and a new count for its request, whereas the purge adds
  // neither.
  EXPECT_EQ(events_->trail("permissions://").size(), before);
  EXPECT_EQ(ok("list_pending_permission_counts"), Json::object());
}

}  // namespace
}  // namespace velk
