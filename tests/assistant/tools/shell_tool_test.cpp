// bash_exec with the real sandbox: the policy's outcomes, the user's
// decisions applied to the run, and a command that never ends, bounded in
// memory and stopped by cancelling the run.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>

#include "assistant/tools/local_shell.h"
#include "assistant/tools/router.h"
#include "assistant/tools/shell_approvals.h"
#include "core/json.h"
#include "core/runtime.h"
#include "support/temp_home.h"

namespace velk::assistant::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Answers every request with the next scripted list of decisions.
class ScriptedApprovals : public ShellApprovals {
 public:
  // Replies are taken from the front, one list per request, so a test must queue them in the order
  // its commands will ask.
  std::vector<std::vector<SegmentDecision>> answers;
  std::vector<PermissionRequest> asked;

  // With no scripted reply left this returns an empty list rather than an error. The tests lean on
  // that: a command that asks without a queued answer comes back as "User denied one or more
  // command segments".
  boost::asio::awaitable<std::expected<std::vector<SegmentDecision>, std::string>> decide(
      const AppHandle&, const ToolExecutionContext&, PermissionRequest request) override {
    std::vector<SegmentDecision> answer;
    {
      // One lock covers recording the request and taking its answer, so concurrent requests could
      // not share an answer. It is released before the coroutine returns.
      std::lock_guard lock(mu_);
      asked.push_back(std::move(request));
      if (!answers.empty()) {
        answer = std::move(answers.front());
        answers.erase(answers.begin());
      }
    }
    co_return answer;
  }

 private:
  std::mutex mu_;
};

// The approvals are a process-wide setting, so the constructor installs this fixture's script and
// the destructor removes it again; otherwise a later test could be answered from here. Members are
// initialised before the constructor body runs, so `approvals_` already exists when it is
// installed.
class ShellTool : public ::testing::Test {
 protected:
  ShellTool() {
    root_ = home_.user_home() / "work" / "ws";
    fs::create_directories(root_);
    fs::create_directories(home_.root() / "ro");
    set_shell_approvals(approvals_);
  }
  ~ShellTool() override { set_shell_approvals(nullptr); }

  // Only `echo` is allowed by prefix, so in Restricted mode other commands need a decision. The
  // `ro` folder lies outside the workspace and is reachable only through the read-only grant.
  // Contexts made in one test are all built with the same `lists_`.
  ToolExecutionContext context(ShellAccessMode mode, rt::CancellationToken token = {}) {
    SessionContext s;
    s.agent_workspace_id = "w";
    s.workspace_id = "w";
    s.execution.shell.mode = mode;
    s.execution.shell.allowed_command_prefixes = {"echo"};
    s.execution.sandbox.session_bus = SandboxSessionBusConfig::Deny;
    s.execution.filesystem.extra_paths = {
        {(home_.root() / "ro").string(), FilesystemPathAccess::ReadOnly, {}}};
    return ToolExecutionContext::build("s", "r", "c", token, s, root_, lists_);
  }

  // Blocks until the tool has finished, so a test can read `asked` afterwards without the lock.
  std::expected<Json, std::string> run(const ToolExecutionContext& c, Json params) {
    return rt::block_on(router::execute_tool(deps_, c, "bash_exec", std::move(params)));
  }

  testing::TempHome home_;
  fs::path root_;
  RunLists lists_ = RunLists::create();
  AssistantDeps deps_;
  std::shared_ptr<ScriptedApprovals> approvals_ = std::make_shared<ScriptedApprovals>();
};

TEST_F(ShellTool, RunsAllowedCommandsInTheSandbox) {
  auto c = context(ShellAccessMode::Restricted);
  auto r = run(c, {{"command", "echo hi; echo err >&2"}});  // the second segment is opaque: asked
  EXPECT_EQ(r.error(), "User denied one or more command segments");  // no decision given: denied
  ASSERT_EQ(approvals_->asked.size(), 1u);
  // Only the segment that needs a decision is listed; `echo hi` passed by its prefix. The
  // request's `command` still carries the whole line.
  EXPECT_EQ(json::dump(json::to_value(approvals_->asked[0].segments)),
            R"([{"text":"echo err >&2","kind":"opaque","suggestedPrefix":"echo"}])");
  EXPECT_EQ(approvals_->asked[0].command, "echo hi; echo err >&2");

  // The script is still empty, so this second request is denied like the first.
  auto ok = run(c, {{"command", "echo hi && exit 3"}, {"cwd", "."}});
  ASSERT_FALSE(ok);  // "exit 3" needs a decision
  approvals_->answers.push_back({segment_decision::AllowOnce{}});
  ok = run(c, {{"command", "echo hi && exit 3"}});
  ASSERT_TRUE(ok) << ok.error();
  // A non-zero exit is a result, not an error: the call succeeds and reports exitCode 3 with
  // success false.
  EXPECT_EQ(json::dump(*ok), R"({"cwd":")" + root_.string() +
                                 R"(","exitCode":3,"stderr":"","stdout":"hi\n","success":false})");
  // allowOnce covers that exact segment for the rest of the run.
  EXPECT_TRUE(run(c, {{"command", "exit 3"}}));
  // One request each for the redirected echo, the unanswered `exit 3` and the answered one make
  // three; the last `exit 3` added none.
  EXPECT_EQ(approvals_->asked.size(), 3u);

  // A read-only grant is enough for a working directory.
  auto ro = run(c, {{"command", "echo x"}, {"cwd", (home_.root() / "ro").string()}});
  ASSERT_TRUE(ro) << ro.error();
  EXPECT_EQ((*ro)["cwd"], (home_.root() / "ro").string());
  EXPECT_EQ(run(c, {{"command", "echo x"}, {"cwd", "/etc"}}).error(),
            "Path /etc is outside the agent's allowed filesystem grants");
  EXPECT_EQ(run(c, {{"command", "  "}}).error(), "Shell command cannot be empty");
  // A request would have met an empty script and come back as a denial by the user, so this text
  // shows that the block list decides first.
  EXPECT_EQ(run(c, {{"command", "rm -rf /"}}).error(),
            "Command `rm -rf /` is blocked for this agent (matched prefix `rm`)");
}

TEST_F(ShellTool, DecisionsChangeTheRunsLists) {
  auto c = context(ShellAccessMode::Restricted);
  // Decisions match segments by position: the first is for `git status`, the second for `curl x`.
  // One denial fails the whole command, yet the allowance given beside it is still recorded.
  approvals_->answers.push_back({segment_decision::AllowAlways{DecisionScope::Agent, "git status"},
                                 segment_decision::DenyAlways{DecisionScope::Agent, "curl"}});
  auto r = run(c, {{"command", "git status; curl x"}});
  EXPECT_EQ(r.error(), "User denied one or more command segments");
  EXPECT_EQ(c.session_allowed_command_prefixes_snapshot(), std::vector<std::string>{"git status"});
  EXPECT_EQ(c.session_blocked_command_prefixes_snapshot(), std::vector<std::string>{"curl"});
  auto notices = c.take_notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, RunNoticeKind::CommandDenied);
  EXPECT_EQ(run(c, {{"command", "curl y"}}).error(),
            "Command `curl y` is blocked for this agent (matched prefix `curl`)");

  // Without approvals the failure has its own text, distinct from a user's denial. `date` is on
  // neither list, so it gets as far as needing one.
  set_shell_approvals(nullptr);
  EXPECT_EQ(run(c, {{"command", "date"}}).error(),
            "This command needs the user's approval, but approval requests are not available in "
            "this build.");
  // `echo` is an allowed prefix, so this shows that Off wins over the allow list.
  auto off = context(ShellAccessMode::Off);
  EXPECT_EQ(run(off, {{"command", "echo"}}).error(), "Shell access is disabled for this agent");
}

TEST_F(ShellTool, TimeOutsAreExplained) {
  // No answer is scripted, so reaching the time-out also shows that Full mode runs `sleep` without
  // asking.
  auto c = context(ShellAccessMode::Full);
  auto r = run(c, {{"command", "sleep 5"}, {"timeoutMs", 200}});
  EXPECT_EQ(
      r.error(),
      "Sandboxed shell command timed out after 200 ms. That was the requested timeout; for "
      "long-running "
      "work (builds, large test suites) re-run with a higher `timeoutMs` (up to 1800000 ms).");
  // At the maximum there is no higher value to suggest, so the advice changes to narrowing the
  // command. A message that does not report a time-out, as below, passes through unchanged.
  EXPECT_EQ(local::augment_timeout_error("X timed out after 1800000 ms", 1800000, true),
            "X timed out after 1800000 ms. That is the maximum `timeoutMs` (1800000 ms); narrow "
            "the command (e.g. "
            "a single package or a test subset) so it finishes within the limit.");
  EXPECT_EQ(local::augment_timeout_error("other", 5, false), "other");
  // Asking for 500000 characters does not lift the cap: of 300000 bytes the first 200000 are kept,
  // and the size check leaves under 100 more for anything added after them.
  auto cut =
      run(c, {{"command", "head -c 300000 /dev/zero | tr '\\0' a"}, {"maxOutputChars", 500000}});
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ((*cut)["stdout"].get<std::string>().substr(0, 200000), std::string(200000, 'a'));
  EXPECT_LT((*cut)["stdout"].get<std::string>().size(), 200100u);
}

// Resident memory of this process. "VmRSS:" is six characters long, and `stoul` skips the blanks
// after it and stops at the unit, so "VmRSS:   5120 kB" gives 5120. Without such a line the result
// is 0.
std::size_t rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  return 0;
}

// `yes` writes without end: what is kept stays bounded, and cancelling the
// run stops the command and its sandbox.
TEST_F(ShellTool, EndlessOutputIsBoundedAndCancelStopsIt) {
  rt::CancellationToken token;
  auto c = context(ShellAccessMode::Full, token);
  // The promise is shared with the coroutine, so it outlives this test body should an assertion
  // return early while the command still runs.
  auto done = std::make_shared<std::promise<std::expected<Json, std::string>>>();
  auto future = done->get_future();
  // The lambda captures nothing and takes its arguments by value, so the coroutine's frame owns
  // what it uses after the first suspension.
  auto task = [](AssistantDeps deps, ToolExecutionContext c,
                 std::shared_ptr<std::promise<std::expected<Json, std::string>>> p)
      -> boost::asio::awaitable<void> {
    // The longest time-out is asked for, so that only the cancellation can end the command within
    // this test.
    Json params = {{"command", "yes"}, {"timeoutMs", 1800000}};
    p->set_value(
        co_await router::execute_tool_until_cancelled(deps, c, "bash_exec", std::move(params)));
  };
  rt::spawn(task(deps_, c, done));
  // The first half second lets start-up allocations settle before the baseline is read.
  std::this_thread::sleep_for(500ms);
  const std::size_t before = rss_kib();
  std::this_thread::sleep_for(1500ms);
  const std::size_t after = rss_kib();
  // The allowance is 64 MiB. Adding it to `before` avoids the unsigned wrap that `after - before`
  // would give if memory shrank.
  EXPECT_LT(after, before + 64 * 1024)
      << "memory grew from " << before << " KiB to " << after << " KiB";
  // The command must still be running here, or the cancellation below would prove nothing.
  ASSERT_EQ(future.wait_for(0ms), std::future_status::timeout);
  auto cancelled_at = std::chrono::steady_clock::now();
  token.cancel();
  // Once the future is known to be ready, the `get()` below cannot block.
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - cancelled_at);
  std::printf("cancel took %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_EQ(future.get().error(), "run cancelled");
}

}  // namespace
}  // namespace velk::assistant::tools
