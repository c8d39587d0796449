// A tick of the agent runner on a real application state: real workspaces
// and databases, the real turn engine and adapters, model endpoints on
// loopback behind two OpenAI-compatible connections, keys in a real
// keyring. The tick's clocks are moved ahead so a 1-minute schedule is due
// without waiting.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "agents/runner.h"
#include "assistant/store/repository.h"
#include "commands/workspace_commands_fixture.h"
#include "core/ids.h"
#include "core/log.h"
#include "support/connections.h"
#include "support/eventually.h"
#include "support/fake_model_server.h"
#include "support/keyring_session.h"
#include "support/sse_script.h"
#include "workspaces/config.h"

namespace velk::agents::runner {
namespace {

using namespace std::chrono_literals;
using namespace assistant;
using testing::eventually;
using testing::FakeModelServer;
using testing::Reply;
namespace sse = testing::sse;
namespace cp = content_part;

Reply failing_reply() {
  return Reply{.status = 500,
               .reason = "Internal Server Error",
               .content_type = "application/json",
               .body = R"({"error":{"message":"upstream down","type":"server_error"}})"};
}

// A text answer whose end is held until `release` turns true.
Reply held_reply(const std::string& text, std::shared_ptr<std::atomic<bool>> release) {
  const std::string open = sse::openai_text({text}, false);
  return Reply{.body = open,
               .release = std::move(release),
               .tail = sse::openai_text({text}).substr(open.size())};
}

class ScheduledRuns : public testing::WorkspaceCommandsTest {
 protected:
  ScheduledRuns() {
    add_connection("first", first_.url());
    add_connection("second", second_.url());
    workspace_ = create("Ops");
    manager_ = load(workspace_).default_agent_id;
    set_manager_connections({"first", "second"});
    ok("workspace_set_schedule",
       {{"workspaceId", workspace_}, {"kind", {{"type", "interval"}, {"intervalMinutes", 1}}}});
    auto pool = rt::block_on(state().workspace_db(workspace_));
    EXPECT_TRUE(pool) << pool.error();
    pool_ = *pool;
  }

  void add_connection(const std::string& id, const std::string& url) {
    set_app_config([&](AppConfig& c) {
      auto p = testing::hosted_connection(id, "openai", url, "model-" + id);
      p.name = id;
      c.provider_connections.push_back(p);
    });
    keyring_.store("local.velk.providers", "provider-connection::" + id, "sk-test-" + id);
  }
  void edit_config(std::function<void(WorkspaceConfig&)> change) {
    workspaces::ConfigEdit edit = [change](WorkspaceConfig& c) -> std::expected<void, std::string> {
      change(c);
      return {};
    };
    auto saved = rt::block_on(workspaces::update_workspace_config(app_.state, workspace_, edit));
    ASSERT_TRUE(saved) << saved.error();
  }
  void set_manager_connections(std::vector<std::string> ids) {
    edit_config([&](WorkspaceConfig& c) {
      c.find_agent(c.default_agent_id)->provider_connection_ids = ids;
    });
  }

  // Both clocks 61 seconds ahead: the 1-minute schedule is due.
  static RunnerClock ahead() {
    return RunnerClock{[] { return std::chrono::steady_clock::now() + 61s; },
                       [] { return now_ms() + 61'000; }};
  }
  std::expected<void, RunnerError> tick() {
    return rt::block_on(run_next_agent(app_, state().scheduler, ahead()));
  }

  template <class F>
  auto with_scheduler(F&& f) {
    auto locked = state().scheduler->try_lock();
    EXPECT_TRUE(locked);
    return f(**locked);
  }
  AgentInstance instance() {
    return with_scheduler([&](Scheduler& s) {
      EXPECT_FALSE(s.running_instance_id) << "the tick gives the running mark back";
      auto* found = s.find_instance(manager_ + "::");
      EXPECT_TRUE(found);
      return found ? *found : AgentInstance{};
    });
  }

  std::optional<AssistantSession> manager_session() {
    AgentConfig agent;
    agent.id = manager_;
    auto found = rt::block_on(find_manager_session(pool_, agent));
    EXPECT_TRUE(found) << found.error().text();
    if (!found) return std::nullopt;
    return *found;
  }
  // Oldest first.
  std::vector<AssistantRun> runs(const std::string& session_id) {
    auto listed = rt::block_on(store::list_runs(pool_, session_id));
    EXPECT_TRUE(listed) << listed.error();
    auto out = listed ? *listed : std::vector<AssistantRun>{};
    std::reverse(out.begin(), out.end());
    return out;
  }
  std::vector<AssistantMessage> messages(const std::string& session_id) {
    auto listed = rt::block_on(store::list_messages(pool_, session_id));
    EXPECT_TRUE(listed) << listed.error();
    return listed ? *listed : std::vector<AssistantMessage>{};
  }
  static std::string text_of(const AssistantMessage& m) {
    std::string out;
    for (const auto& p : m.content)
      if (auto* t = std::get_if<cp::Text>(&p)) out += t->text;
    return out;
  }

  testing::KeyringSession keyring_;
  FakeModelServer first_, second_;
  std::string workspace_, manager_;
  std::shared_ptr<db::Pool> pool_;
};

TEST_F(ScheduledRuns, AFailureBeforeAnyOutputFallsBackAndTheCompletionIsRecorded) {
  log::Capture cap;
  first_.push(failing_reply());
  second_.push(Reply{.body = sse::openai_text({"All ", "good."})});
  const std::int64_t before = now_ms();
  ASSERT_TRUE(tick());
  const std::int64_t after = now_ms();

  // The manager's chat session, made by this first run.
  auto session = manager_session();
  ASSERT_TRUE(session);
  const WorkspaceConfig config = load(workspace_);
  const WorkspaceAgent* manager = config.find_agent(manager_);
  ASSERT_TRUE(manager);
  EXPECT_EQ(session->kind, SessionKind::Interactive);
  EXPECT_EQ(session->title, manager->name);
  EXPECT_EQ(session->context.agent_workspace_id, workspace_);
  EXPECT_EQ(session->context.automation_name, manager->name);
  ASSERT_EQ(session->context.workspace_agents.size(), 1u);

  auto all = runs(session->id);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].connection_id, "first");
  EXPECT_EQ(all[0].status, RunStatus::Failed);
  EXPECT_EQ(all[1].connection_id, "second");
  EXPECT_EQ(all[1].model_id, "model-second");
  EXPECT_EQ(all[1].status, RunStatus::Completed);
  for (const auto& r : all) EXPECT_EQ(r.trigger, RunTrigger::Scheduled);
  EXPECT_EQ(text_of(messages(session->id).back()), "All good.");

  auto failed = cap.find("Scheduled assistant run failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("can_fallback"), "true");
  EXPECT_EQ(failed[0].field("connection_id"), "first");
  auto starts = cap.find("Starting scheduled assistant run");
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].field("fallback_index"), "1");
  EXPECT_EQ(cap.find("Agent completed successfully").size(), 1u);

  // Next run one interval after the tick's (moved) now, in memory and on disk.
  auto saved = load(workspace_);
  ASSERT_TRUE(saved.schedule.next_run_at_unix_ms);
  EXPECT_GE(*saved.schedule.next_run_at_unix_ms, before + 121'000);
  EXPECT_LE(*saved.schedule.next_run_at_unix_ms, after + 121'000);
  EXPECT_GE(saved.last_run_completed_at, before);
  EXPECT_EQ(saved.updated_at, saved.last_run_completed_at);
  auto next = instance();
  EXPECT_FALSE(next.running);
  ASSERT_TRUE(next.next_run_at);
  EXPECT_GT(*next.next_run_at, ahead().monotonic_now() + 50s);
  EXPECT_EQ(cap.find("Scheduled next agent run").size(), 1u);

  // Nothing is due any more.
  ASSERT_TRUE(tick());
  EXPECT_EQ(runs(session->id).size(), 2u);
  EXPECT_EQ(cap.find("No agents ready").size(), 1u);
}

TEST_F(ScheduledRuns, AFailureAfterTextWasShownDoesNotFallBack) {
  log::Capture cap;
  const std::string whole = sse::openai_text({"Half an answer"});
  first_.push(
      Reply{.body = whole, .cut_after = sse::openai_text({"Half an answer"}, false).size()});
  second_.push(Reply{.body = sse::openai_text({"never"})});
  ASSERT_TRUE(tick()) << "a failed run sequence does not fail the tick";

  auto session = manager_session();
  ASSERT_TRUE(session);
  auto all = runs(session->id);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].status, RunStatus::Failed);
  EXPECT_TRUE(second_.requests().empty());
  auto failed = cap.find("Scheduled assistant run failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("can_fallback"), "false");
  auto error = cap.find("Agent execution error");
  ASSERT_EQ(error.size(), 1u);
  EXPECT_EQ(error[0].field("error"), "Assistant session failed: " + failed[0].field("error"));

  // Still rescheduled and recorded.
  EXPECT_GT(load(workspace_).last_run_completed_at, 0);
  EXPECT_TRUE(instance().next_run_at);
}

TEST_F(ScheduledRuns, AllConnectionsFailingEndsWithTheLastError) {
  log::Capture cap;
  first_.push(failing_reply());
  second_.push(Reply{.status = 503,
                     .reason = "Service Unavailable",
                     .content_type = "application/json",
                     .body = R"({"error":{"message":"second is down too"}})"});
  ASSERT_TRUE(tick());
  auto failed = cap.find("Scheduled assistant run failed");
  ASSERT_EQ(failed.size(), 2u);
  auto error = cap.find("Agent execution error");
  ASSERT_EQ(error.size(), 1u);
  EXPECT_EQ(error[0].field("error"), "Assistant session failed: " + failed[1].field("error"));
  EXPECT_NE(failed[1].field("error").find("second is down too"), std::string::npos)
      << failed[1].field("error");
  EXPECT_GT(load(workspace_).last_run_completed_at, 0);
}

TEST_F(ScheduledRuns, ABusySessionDefersTheTickUntilItIsIdle) {
  log::Capture cap;
  second_.push(Reply{.body = sse::openai_text({"done"})});
  set_manager_connections({"second"});
  // The manager's session with a user's run still going.
  SessionContext context;
  context.workspace_id = workspace_;
  context.automation_id = manager_;
  auto made = rt::block_on(
      store::create_session(pool_, SessionKind::Interactive, std::string("Chat"), context));
  ASSERT_TRUE(made) << made.error();
  auto users = rt::block_on(store::create_run(pool_, made->id, RunStatus::Running,
                                              RunTrigger::UserMessage, "second", "openai",
                                              "model-second", std::nullopt, std::nullopt));
  ASSERT_TRUE(users) << users.error();

  for (int i = 0; i < 2; ++i) ASSERT_TRUE(tick());
  auto deferred =
      cap.find("Workspace session is busy with an active run; deferring scheduled tick");
  ASSERT_EQ(deferred.size(), 2u);
  EXPECT_EQ(deferred[0].field("session_id"), made->id);
  auto waiting = instance();
  EXPECT_FALSE(waiting.running);
  EXPECT_FALSE(waiting.next_run_at) << "due again at once";
  EXPECT_TRUE(second_.requests().empty());
  EXPECT_EQ(load(workspace_).last_run_completed_at, 0) << "a deferred tick records nothing";
  EXPECT_EQ(manager_session()->title, "Chat") << "nor touches the session";

  ASSERT_TRUE(
      rt::block_on(store::update_run_status(pool_, users->id, RunStatus::Completed, std::nullopt)));
  ASSERT_TRUE(tick());
  auto all = runs(made->id);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].trigger, RunTrigger::Scheduled);
  EXPECT_EQ(all[1].status, RunStatus::Completed);
  EXPECT_EQ(second_.requests().size(), 1u);
  EXPECT_TRUE(instance().next_run_at);
}

// "Run now" is a manual run, told apart from the schedule's own in the
// stored run and in the marker message that opens it; the schedule's next
// tick is a scheduled run again.
TEST_F(ScheduledRuns, RunNowIsAManualRunAndTheNextTickAScheduledOne) {
  set_manager_connections({"second"});
  second_.push(Reply{.body = sse::openai_text({"by hand"})});
  second_.push(Reply{.body = sse::openai_text({"on time"})});
  ok("workspace_run_now", {{"workspaceId", workspace_}});
  ASSERT_TRUE(tick());
  EXPECT_FALSE(instance().run_requested);
  with_scheduler([&](Scheduler& s) { s.find_instance(manager_ + "::")->next_run_at.reset(); });
  ASSERT_TRUE(tick());

  auto session = manager_session();
  ASSERT_TRUE(session);
  auto all = runs(session->id);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].trigger, RunTrigger::ManualAutomation);
  EXPECT_EQ(all[1].trigger, RunTrigger::Scheduled);
  std::vector<std::string> opened;
  for (const auto& m : messages(session->id))
    if (m.role == MessageRole::User) opened.push_back(text_of(m));
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_TRUE(opened[0].starts_with("--- Manual run at ")) << opened[0];
  EXPECT_TRUE(opened[1].starts_with("--- New scheduled run at ")) << opened[1];
  auto asked = json::parse(second_.requests().at(0).body);
  ASSERT_TRUE(asked);
  EXPECT_TRUE(
      (*asked)["messages"].back()["content"].get<std::string>().starts_with("--- Manual run at "));
}

TEST_F(ScheduledRuns, AMessageSentDuringTheRunIsQueuedAndAnsweredByTheFollowUp) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  set_manager_connections({"second"});
  second_.push(held_reply("Scheduled pass done.", release));
  second_.push(Reply{.body = sse::openai_text({"Answer to you."})});

  auto ticking = std::async(std::launch::async, [this] { return tick(); });
  ASSERT_TRUE(eventually([&] { return second_.requests().size() == 1; }));
  auto session = manager_session();
  ASSERT_TRUE(session);
  // The scheduled answer has begun.
  ASSERT_TRUE(eventually([&] {
    auto m = messages(session->id);
    return !m.empty() && m.back().role == MessageRole::Assistant;
  }));
  const Json sent =
      ok("assistant_send_message",
         {{"sessionId", session->id}, {"message", "are you there?"}, {"connectionId", "second"}});
  EXPECT_EQ(sent["queued"], true);
  const std::string scheduled_run = runs(session->id).at(0).id;
  EXPECT_EQ(sent["run"]["id"], scheduled_run) << "queued behind the scheduled run";

  release->store(true);
  ASSERT_TRUE(ticking.get());
  ASSERT_TRUE(eventually([&] {
    auto all = runs(session->id);
    return all.size() == 2 && all[1].status == RunStatus::Completed;
  }));
  auto all = runs(session->id);
  EXPECT_EQ(all[0].trigger, RunTrigger::Scheduled);
  EXPECT_EQ(all[1].trigger, RunTrigger::UserMessage);
  ASSERT_TRUE(
      eventually([&] { return text_of(messages(session->id).back()) == "Answer to you."; }));
  auto follow = json::parse(second_.requests().at(1).body);
  ASSERT_TRUE(follow);
  EXPECT_EQ((*follow)["messages"].back(), (Json{{"content", "are you there?"}, {"role", "user"}}))
      << json::dump((*follow)["messages"]);
}

TEST_F(ScheduledRuns, APauseMadeDuringTheRunOutlivesItsCompletion) {
  set_manager_connections({"second"});
  auto release = std::make_shared<std::atomic<bool>>(false);
  second_.push(held_reply("first pass", release));
  auto ticking = std::async(std::launch::async, [this] { return tick(); });
  ASSERT_TRUE(eventually([&] { return second_.requests().size() == 1; }));
  ok("workspace_set_schedule_paused", {{"workspaceId", workspace_}, {"paused", true}});
  release->store(true);
  ASSERT_TRUE(ticking.get());

  auto saved = load(workspace_);
  EXPECT_TRUE(saved.schedule.paused);
  EXPECT_GT(saved.last_run_completed_at, 0) << "the completion was recorded after the pause";
  EXPECT_FALSE(instance().enabled);

  // Run now, and a pause while that run goes on.
  ok("workspace_set_schedule_paused", {{"workspaceId", workspace_}, {"paused", false}});
  auto again = std::make_shared<std::atomic<bool>>(false);
  second_.push(held_reply("second pass", again));
  ok("workspace_run_now", {{"workspaceId", workspace_}});
  const std::int64_t first_completion = load(workspace_).last_run_completed_at;
  ticking = std::async(std::launch::async, [this] { return tick(); });
  ASSERT_TRUE(eventually([&] { return second_.requests().size() == 2; }));
  ok("workspace_set_schedule_paused", {{"workspaceId", workspace_}, {"paused", true}});
  again->store(true);
  ASSERT_TRUE(ticking.get());
  saved = load(workspace_);
  EXPECT_TRUE(saved.schedule.paused);
  EXPECT_GE(saved.last_run_completed_at, first_completion);
  auto after = instance();
  EXPECT_FALSE(after.enabled);
  EXPECT_FALSE(after.run_requested);

  // Run now followed at once by a pause, before any tick: the pause wins.
  ok("workspace_set_schedule_paused", {{"workspaceId", workspace_}, {"paused", false}});
  ok("workspace_run_now", {{"workspaceId", workspace_}});
  ok("workspace_set_schedule_paused", {{"workspaceId", workspace_}, {"paused", true}});
  ASSERT_TRUE(tick());
  EXPECT_EQ(second_.requests().size(), 2u);
  EXPECT_TRUE(load(workspace_).schedule.paused);
  EXPECT_FALSE(instance().enabled);
}

// Ways a tick ends early; each leaves the scheduler free for the others.
TEST_F(ScheduledRuns, ATickThatEndsEarlyReleasesItsInstance) {
  log::Capture cap;
  // No usable connection: a failed run the user sees in the manager's
  // session, the error in the log, the instance left for its next run.
  set_app_config([](AppConfig& c) {
    for (auto& p : c.provider_connections) p.enabled = false;
  });
  ASSERT_TRUE(tick());
  EXPECT_EQ(cap.find("Skipping disabled provider connection").size(), 2u);
  EXPECT_EQ(cap.find("Agent runner error").size(), 1u);
  auto released = instance();
  EXPECT_FALSE(released.running);
  ASSERT_TRUE(released.next_run_at);
  EXPECT_GT(*released.next_run_at, ahead().monotonic_now() + 50s);
  auto session = manager_session();
  ASSERT_TRUE(session);
  auto failed = runs(session->id);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].status, assistant::RunStatus::Failed);
  EXPECT_EQ(failed[0].trigger, assistant::RunTrigger::Scheduled);
  EXPECT_EQ(failed[0].error.value_or(""), kNoUsableConnection);
  const auto completed = load(workspace_);
  EXPECT_GT(completed.last_run_completed_at, 0);
  EXPECT_TRUE(completed.schedule.enabled);
  EXPECT_TRUE(completed.schedule.next_run_at_unix_ms);

  // A disabled manager: the instance goes, nothing else happens.
  with_scheduler([&](Scheduler& s) { s.find_instance(manager_ + "::")->next_run_at.reset(); });
  edit_config([&](WorkspaceConfig& c) { c.find_agent(manager_)->enabled = false; });
  ASSERT_TRUE(tick());
  EXPECT_EQ(cap.find("Automation is no longer enabled, removing instance").size(), 1u);
  with_scheduler([&](Scheduler& s) {
    EXPECT_FALSE(s.find_instance(manager_ + "::"));
    EXPECT_FALSE(s.running_instance_id);
  });
  EXPECT_EQ(runs(session->id).size(), 1u);
  EXPECT_EQ(load(workspace_).last_run_completed_at, completed.last_run_completed_at);
}

// The run goes on, but no next run follows from the schedule (a file
// edited by hand): the schedule is switched off and says why, rather than
// claim to be on with no next run.
TEST_F(ScheduledRuns, AScheduleThatYieldsNoNextRunIsSwitchedOffAndSaysWhy) {
  log::Capture cap;
  first_.push(Reply{.body = sse::openai_text({"done"})});
  edit_config([](WorkspaceConfig& c) { c.schedule.kind = schedule_kind::Interval{0}; });
  ASSERT_TRUE(tick());
  EXPECT_EQ(cap.find("Failed to compute next run time; agent will not be rescheduled").size(), 1u);
  const auto saved = load(workspace_);
  EXPECT_FALSE(saved.schedule.enabled);
  EXPECT_FALSE(saved.schedule.next_run_at_unix_ms);
  EXPECT_EQ(saved.schedule.halted_reason.value_or(""),
            "The schedule stopped: Interval schedule requires at least 1 minute.");
  EXPECT_GT(saved.last_run_completed_at, 0);
  with_scheduler([&](Scheduler& s) {
    EXPECT_FALSE(s.find_instance(manager_ + "::"));
    EXPECT_FALSE(s.running_instance_id);
  });
  // Setting a schedule again clears the reason.
  ok("workspace_set_schedule",
     {{"workspaceId", workspace_}, {"kind", {{"type", "interval"}, {"intervalMinutes", 5}}}});
  EXPECT_FALSE(load(workspace_).schedule.halted_reason);
}

TEST_F(ScheduledRuns, TheAgentAndItsConnectionsAreReadAfresh) {
  log::Capture cap;
  edit_config([&](WorkspaceConfig& c) {
    WorkspaceAgent member = *c.find_agent(manager_);
    member.id = "member";
    member.name = "Helper";
    member.created_at = 0;
    member.provider_connection_ids = {"first", "gone", "second", "first"};
    c.agents.push_back(member);
  });
  set_app_config([](AppConfig& c) {
    for (auto& p : c.provider_connections)
      if (p.id == "second") p.enabled = false;
  });

  auto found = load_workspace_agent_as_config(app_, "member");
  ASSERT_TRUE(found && *found);
  const AgentConfig& member = **found;
  EXPECT_EQ(member.workspace_id, workspace_);
  EXPECT_EQ(member.name, "Helper");
  EXPECT_EQ(member.created_at, "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(member.schedule, ScheduleKind{schedule_kind::Interval{0}})
      << "only the manager is scheduled";
  EXPECT_FALSE(member.schedule_enabled);
  auto manager = load_workspace_agent_as_config(app_, manager_);
  ASSERT_TRUE(manager && *manager);
  EXPECT_EQ((*manager)->schedule, ScheduleKind{schedule_kind::Interval{1}});
  EXPECT_TRUE((*manager)->schedule_enabled);
  auto none = load_workspace_agent_as_config(app_, "nobody");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto usable = resolve_agent_connections(app_, member);
  ASSERT_TRUE(usable);
  ASSERT_EQ(usable->size(), 2u) << "an id listed twice counts twice";
  EXPECT_EQ((*usable)[0].id, "first");
  EXPECT_EQ((*usable)[1].id, "first");
  EXPECT_EQ(cap.find("Skipping missing provider connection").at(0).field("connection_id"), "gone");
  EXPECT_EQ(cap.find("Skipping disabled provider connection").at(0).field("connection_id"),
            "second");

  // A workspace file that does not read stops the search.
  const std::string other = create("Other");
  std::ofstream(config::workspace_config::config_path(root(other)), std::ios::trunc)
      << "{ not json";
  auto broken = load_workspace_agent_as_config(app_, manager_);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, RunnerError::Kind::Persistence);
  EXPECT_TRUE(broken.error().detail.starts_with("Failed to load workspace config: "))
      << broken.error().detail;
}

TEST_F(ScheduledRuns, TheManagerSessionIsRefreshedAndKeepsItsOwnBindings) {
  AgentConfig agent = **load_workspace_agent_as_config(app_, manager_);
  auto ensure = [&] {
    auto s = rt::block_on(ensure_workspace_manager_session(app_, pool_, agent, "", ""));
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : AssistantSession{};
  };
  const AssistantSession made = ensure();
  EXPECT_EQ(made.context.automation_id, manager_);
  EXPECT_FALSE(made.context.space_id);

  // The same settings again: nothing written.
  EXPECT_EQ(ensure(), made);

  // A CLI session id set meanwhile stays; a new name is taken over.
  AssistantSession bound = made;
  bound.context.cli_session_id = "cli-1";
  bound.context.cli_session_provider = "claude-code";
  bound.updated_at += 1;
  ASSERT_TRUE(rt::block_on(store::update_session(pool_, bound)));
  agent.name = "Renamed";
  const AssistantSession refreshed = ensure();
  EXPECT_EQ(refreshed.id, made.id);
  EXPECT_EQ(refreshed.title, "Renamed");
  EXPECT_EQ(refreshed.context.automation_name, "Renamed");
  EXPECT_EQ(refreshed.context.cli_session_id, "cli-1");
  EXPECT_EQ(refreshed.context.cli_session_provider, "claude-code");
}

// Whether a failed run may be tried elsewhere, on what it left in the store.
TEST_F(ScheduledRuns, FallbackIsAllowedOnlyWhileNothingWasShown) {
  SessionContext context;
  context.workspace_id = workspace_;
  auto session =
      rt::block_on(store::create_session(pool_, SessionKind::Interactive, std::nullopt, context));
  ASSERT_TRUE(session);
  using Parts = std::vector<ContentPart>;
  const std::pair<Parts, bool> cases[] = {
      {{}, true},
      {{cp::Thinking{"planning", std::nullopt}, cp::Text{" \n\t"}}, true},
      {{cp::Text{"Hello"}}, false},
      {{cp::ToolUse{"call-1", "fs_read", Json::object()}}, false},
      {{cp::ToolResult{"call-1", Json::object(), std::nullopt, std::nullopt}}, false},
      {{cp::Image{"img-1", ".velk/images/a.png", "image/png"}}, false},
  };
  for (const auto& [parts, allowed] : cases) {
    auto run =
        rt::block_on(store::create_run(pool_, session->id, RunStatus::Failed, RunTrigger::Scheduled,
                                       "first", "openai", "m", std::nullopt, std::nullopt));
    ASSERT_TRUE(run);
    if (!parts.empty()) {
      ASSERT_TRUE(rt::block_on(
          store::create_message(pool_, session->id, MessageRole::Assistant, parts, std::nullopt)));
    }
    auto answer = rt::block_on(run_allows_fallback(pool_, session->id, *run));
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, allowed) << ::testing::PrintToString(parts.size());
    // Each case starts clean: what this run left is older than the next run.
    std::this_thread::sleep_for(2ms);
  }

  // A tool call of the run forbids it even without any message.
  auto run =
      rt::block_on(store::create_run(pool_, session->id, RunStatus::Failed, RunTrigger::Scheduled,
                                     "first", "openai", "m", std::nullopt, std::nullopt));
  ASSERT_TRUE(run);
  ASSERT_TRUE(rt::block_on(store::create_tool_call(pool_, "call-9", run->id, session->id, "fs_read",
                                                   Json::object(), ToolCallStatus::Running)));
  auto answer = rt::block_on(run_allows_fallback(pool_, session->id, *run));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
}

}  // namespace
}  // namespace velk::agents::runner
