// The scheduler's registry rules: what is handed out and when, and how a
// workspace's configuration turns into a definition and an instance.
#include "agents/scheduler.h"

#include <gtest/gtest.h>

#include <set>

#include "agents/init.h"
#include "config/workspace_config.h"
#include "core/ids.h"

namespace velk::agents {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A scheduler with one definition per id and its instance, due at once.
Scheduler with_due_instances(std::initializer_list<std::string> agent_ids) {
  // The definition goes in before the instance because create_instance refuses an id without one.
  // Space and room are empty, so the ids come out as "a::", and a fresh instance has no
  // next_run_at, which counts as due.
  Scheduler s;
  for (const auto& id : agent_ids) {
    s.definitions.emplace(id, AgentDefinition::create(id, "Agent " + id));
    EXPECT_TRUE(s.create_instance(id, "", ""));
  }
  return s;
}

// A failed EXPECT does not stop the function, so the empty map is checked again before begin() is
// dereferenced.
std::string only_key(const Scheduler& s) {
  EXPECT_EQ(s.instances.size(), 1u);
  return s.instances.empty() ? "" : s.instances.begin()->first;
}

TEST(Scheduler, ANewSharedSchedulerIsRunningAndEmpty) {
  auto shared = create_shared_scheduler();
  // This guard lives until the end of the test, so the scheduler stays locked through all the
  // checks below.
  auto s = shared->try_lock();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->state, SchedulerState(scheduler_state::Running{}));
  EXPECT_TRUE((*s)->definitions.empty());
  EXPECT_TRUE((*s)->instances.empty());
  EXPECT_FALSE((*s)->next_ready());
  EXPECT_FALSE((*s)->running_instance_id);

  // Clones share one scheduler: its lock is the same lock.
  auto clone = shared;
  // The guard taken through the first pointer is still alive, so an attempt through the copy must
  // fail. With a scheduler of its own, the copy would get the lock.
  EXPECT_FALSE(clone->try_lock());
}

TEST(Scheduler, StateAsLogged) {
  EXPECT_EQ(to_string(scheduler_state::Running{}), "Running");
  EXPECT_EQ(to_string(scheduler_state::Stopped{}), "Stopped");
  EXPECT_EQ(to_string(scheduler_state::Paused{"Paused by user"}),
            R"(Paused { reason: "Paused by user" })");
}

TEST(Scheduler, InstanceIdJoinsItsPartsWithColons) {
  auto instance = AgentInstance::create("m", "space", "room");
  EXPECT_EQ(instance.id, "m:space:room");
  // Empty parts keep their colons, so an id has both separators even when only the agent is given.
  // Lookups such as "a::" and "m::" in the other tests rely on this.
  EXPECT_EQ(AgentInstance::create("m", "", "").id, "m::");
  EXPECT_FALSE(instance.next_run_at);
  EXPECT_FALSE(instance.running);
  EXPECT_TRUE(instance.enabled);
  EXPECT_FALSE(instance.run_requested);

  auto def = AgentDefinition::create("m", "Manager").with_tools({"fs"});
  EXPECT_EQ(def.tools, std::vector<std::string>{"fs"});
}

TEST(Scheduler, PausedOrStoppedHandsOutNothingThenOnePerCallAfterEachRelease) {
  // Four instances are enough for three releases, one of each kind, with one left that is never
  // handed out in the rounds.
  auto s = with_due_instances({"a", "b", "c", "d"});
  for (SchedulerState halted : {SchedulerState(scheduler_state::Paused{"Paused by user"}),
                                SchedulerState(scheduler_state::Stopped{})}) {
    s.state = halted;
    // A refused call must not mark anything as running either, or the first round below would get
    // nothing.
    EXPECT_FALSE(s.next_ready()) << to_string(halted);
  }
  s.state = scheduler_state::Running{};

  // Each of the three ways to release the running mark lets the next one out.
  std::set<std::string> handed;
  for (int round = 0; round < 3; ++round) {
    auto id = s.next_ready();
    ASSERT_TRUE(id);
    // Handing out sets two marks, the scheduler's running_instance_id and the instance's own
    // running flag. A release has to clear both where the instance still exists.
    EXPECT_EQ(s.running_instance_id, id);
    EXPECT_TRUE(s.instances.at(*id).running);
    EXPECT_FALSE(s.next_ready()) << "a second run while " << *id << " runs";
    handed.insert(*id);
    // Completing with kNeverUnixMs puts the next run out of reach, so this id cannot come up again
    // in a later round and the count of distinct ids stays exact.
    if (round == 0) s.complete_agent(*id, kNeverUnixMs);
    if (round == 1) s.remove_instance(*id);
    if (round == 2) {
      s.defer_running_instance(*id);
      EXPECT_FALSE(s.instances.at(*id).running);
      // A deferred instance has no deadline, so it is due again at the very next check.
      EXPECT_FALSE(s.instances.at(*id).next_run_at);
    }
    EXPECT_FALSE(s.running_instance_id);
  }
  EXPECT_EQ(handed.size(), 3u);

  // Left: the deferred one (due at once) and the untouched one; the
  // completed one is out of reach, the removed one gone.
  std::set<std::string> rest;
  // Each instance is completed with "never" so that the loop ends. One that became due again at
  // once would be handed out forever.
  while (auto id = s.next_ready()) {
    rest.insert(*id);
    s.complete_agent(*id, kNeverUnixMs);
  }
  EXPECT_EQ(rest.size(), 2u);
  // Four were created and only the removed one is gone. The completed instance stays registered
  // although it will not run.
  EXPECT_EQ(s.instances.size(), 3u);
}

TEST(Scheduler, DueWhenTheNextRunIsAbsentPastOrExactlyNow) {
  // The same now is used for the cases and passed to next_ready, so the boundary is exact however
  // long the test takes: a deadline of now is due, one a nanosecond later is not.
  auto now = Clock::now();
  const std::pair<std::optional<Clock::time_point>, bool> cases[] = {
      {std::nullopt, true},
      {now - 1h, true},
      {now, true},
      {now + 1ns, false},
      {Clock::time_point::max(), false},
  };
  for (const auto& [next, due] : cases) {
    // Each case needs a new scheduler, because a successful next_ready leaves a running mark that
    // would block the next case.
    auto s = with_due_instances({"a"});
    s.instances.begin()->second.next_run_at = next;
    EXPECT_EQ(s.next_ready(now).has_value(), due)
        << (next ? (*next - now).count() : -1) << "ns from now";
  }
}

TEST(Scheduler, SettingTheNextRunConvertsWallTimeToAMonotonicDeadline) {
  // The wall and monotonic readings stand for the same moment. The deadline is mono plus the
  // distance of the given time from wall, so wall + 90'000 ms becomes mono + 90s, while a distance
  // of zero or less is stored as no deadline. The smallest 64-bit value must also come out as due,
  // although subtracting wall from it does not fit the type.
  const std::int64_t wall = 1'700'000'000'000;
  const auto mono = Clock::now();
  const std::pair<std::optional<std::int64_t>, std::optional<Clock::time_point>> cases[] = {
      {std::nullopt, std::nullopt},
      {wall - 1, std::nullopt},
      {wall, std::nullopt},  // zero difference: due at once
      {std::numeric_limits<std::int64_t>::min(), std::nullopt},
      {wall + 1, mono + 1ms},
      {wall + 90'000, mono + 90s},
      // Far beyond the monotonic clock's range: never, not wrapped into the past.
      {kNeverUnixMs, Clock::time_point::max()},
  };
  for (const auto& [given, expected] : cases) {
    auto s = with_due_instances({"a"});
    auto id = only_key(s);
    // The preset differs from every expected value, so a call that changes nothing fails in each
    // case, including those that expect an empty deadline.
    s.instances.at(id).next_run_at = mono - 5s;  // anything but the outcome
    s.set_instance_next_run_at(id, given, wall, mono);
    EXPECT_EQ(s.instances.at(id).next_run_at, expected) << (given ? *given - wall : -1);
  }

  auto s = with_due_instances({"a"});
  // An unknown id is ignored, and the deadline must not land on the one instance that does exist.
  s.set_instance_next_run_at("nobody::", wall + 1000, wall, mono);
  EXPECT_FALSE(s.instances.at("a::").next_run_at);
}

TEST(Scheduler, CompletingWithNeverOrAPastTime) {
  auto s = with_due_instances({"a"});
  auto id = *s.next_ready();
  s.complete_agent(id, kNeverUnixMs);
  // This refers to the scheduler's own entry, so it shows later changes but must not be used once
  // remove_instance has erased that entry.
  const auto& instance = s.instances.at(id);
  EXPECT_FALSE(instance.running);
  EXPECT_FALSE(s.running_instance_id);
  EXPECT_EQ(instance.next_run_at, Clock::time_point::max());
  // A century ahead still fits a 64-bit nanosecond clock, which spans about 292 years, so the sum
  // does not overflow and stays below time_point::max().
  EXPECT_FALSE(s.next_ready(Clock::now() + 24h * 365 * 100));

  // The instance is not running at this point. Completion still sets the next run, and a time one
  // minute in the past becomes an empty deadline, which is due at once.
  s.complete_agent(id, now_ms() - 60'000);
  EXPECT_FALSE(s.instances.at(id).next_run_at);
  EXPECT_EQ(s.next_ready(), id);

  // A completion for an id that is gone still clears the running mark.
  s.remove_instance(id);
  // Removing the instance has already cleared the mark, so it is set by hand to get one that names
  // no existing instance.
  s.running_instance_id = id;
  s.complete_agent(id, now_ms());
  EXPECT_FALSE(s.running_instance_id);
}

TEST(Scheduler, APausedInstanceRunsOnlyOnRequestAndCompletionClearsTheRequest) {
  auto s = with_due_instances({"a"});
  auto id = only_key(s);
  s.set_instance_enabled(id, false);
  EXPECT_FALSE(s.next_ready());

  // A request overrides the disabled flag, but enabled itself stays false.
  s.instances.at(id).run_requested = true;
  EXPECT_EQ(s.next_ready(), id);
  // Deferring keeps the request for the next check.
  s.defer_running_instance(id);
  EXPECT_TRUE(s.instances.at(id).run_requested);
  EXPECT_EQ(s.next_ready(), id);

  s.complete_agent(id, now_ms() - 1);  // due, but disabled again
  // One request is good for one completed run. With the request gone, the disabled flag holds the
  // instance back again although its time has passed.
  EXPECT_FALSE(s.instances.at(id).run_requested);
  EXPECT_FALSE(s.instances.at(id).enabled);
  EXPECT_FALSE(s.next_ready());
}

TEST(Scheduler, CreatingAnInstanceTwiceKeepsTheFirstAndNeedsADefinition) {
  auto s = with_due_instances({"a"});
  // The instance is handed out first so that its entry carries a running flag. A second creation
  // that replaced the entry would lose it.
  auto first = *s.next_ready();
  EXPECT_EQ(s.create_instance("a", "", ""), first);
  EXPECT_EQ(s.instances.size(), 1u);
  EXPECT_TRUE(s.instances.at(first).running);

  EXPECT_FALSE(s.create_instance("unknown", "", ""));
  EXPECT_EQ(s.instances.size(), 1u);
}

TEST(Scheduler, RemovingAnAgentsInstancesMatchesTheIdAndAColon) {
  Scheduler s;
  // "ab" begins with "a", so a bare prefix match would remove too much. Matching "a:" takes "a::"
  // and "a:space:room" and leaves "ab::".
  for (std::string id : {"a", "ab"}) s.definitions.emplace(id, AgentDefinition::create(id, id));
  s.create_instance("a", "", "");
  s.create_instance("a", "space", "room");
  s.create_instance("ab", "", "");
  // The test does not depend on which of the three comes out first. The mark must survive the
  // removal only if it belongs to "ab::".
  auto running = *s.next_ready();

  s.remove_instances_for_agent("a");
  ASSERT_EQ(s.instances.size(), 1u);
  EXPECT_TRUE(s.instances.contains("ab::"));
  EXPECT_EQ(s.running_instance_id.has_value(), running == "ab::");
  // Definitions are the caller's to drop.
  EXPECT_EQ(s.definitions.size(), 2u);

  // Unknown ids change nothing.
  s.remove_instance("zz::");
  s.set_instance_enabled("zz::", false);
  s.defer_running_instance("zz::");
  EXPECT_EQ(s.instances.size(), 1u);
  EXPECT_TRUE(s.instances.at("ab::").enabled);
}

// --- applying a workspace's schedule ---------------------------------------

struct ApplyCase {
  // The first three fields are the configuration's flags, the last two the expected outcome.
  bool schedule_enabled;
  bool manager_enabled;
  bool schedule_paused;
  bool definition_replaced;
  // When there is an instance, this is its enabled flag, the opposite of schedule_paused.
  std::optional<bool> instance_enabled;  // none: no instance
};

TEST(ApplyWorkspaceSchedule, OutcomeByTheThreeFlags) {
  // A disabled schedule removes the instance and leaves the definition alone. A disabled manager
  // also ends without an instance, but its definition is still replaced. With both enabled,
  // pausing only decides whether the new instance is enabled.
  const ApplyCase cases[] = {
      {false, true, false, false, std::nullopt}, {false, false, true, false, std::nullopt},
      {true, false, false, true, std::nullopt},  {true, false, true, true, std::nullopt},
      {true, true, false, true, true},           {true, true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "enabled=" << c.schedule_enabled << " manager="
                                      << c.manager_enabled << " paused=" << c.schedule_paused);
    auto config = WorkspaceConfig::create("w", "W", 1, "m");
    config.schedule.enabled = c.schedule_enabled;
    config.schedule.paused = c.schedule_paused;
    config.agents[0].enabled = c.manager_enabled;

    // What an earlier application left: a definition and a running instance.
    auto s = with_due_instances({"m"});
    // The changed name tells the old definition from a new one, which is called "Manager".
    s.definitions.at("m").name = "earlier";
    auto running = *s.next_ready();

    init::apply_workspace_schedule(s, config);

    EXPECT_EQ(s.definitions.at("m").name, c.definition_replaced ? "Manager" : "earlier");
    // In all six cases the earlier run's mark is dropped, even where no instance follows.
    // Otherwise the scheduler could hand out nothing more.
    EXPECT_FALSE(s.running_instance_id);
    if (!c.instance_enabled) {
      EXPECT_TRUE(s.instances.empty());
      continue;
    }
    ASSERT_EQ(s.instances.size(), 1u);
    const auto& instance = s.instances.at("m::");
    // The id is built from the same parts and so stays the same. Only the cleared running flag
    // shows that the instance is new.
    EXPECT_EQ(instance.id, running);
    EXPECT_FALSE(instance.running);  // a fresh instance, not the running one
    EXPECT_EQ(instance.enabled, *c.instance_enabled);
    EXPECT_EQ(s.next_ready().has_value(), *c.instance_enabled);
  }
}

TEST(ApplyWorkspaceSchedule, ToolsFollowTheManagersShellAndWeb) {
  // The tools are compared as vectors, so order counts: the three fixed ones, then "bash" unless
  // the shell is off, then "web".
  const std::tuple<ShellAccessMode, bool, std::vector<std::string>> cases[] = {
      {ShellAccessMode::Off, false, {"dashboard", "tabs", "fs"}},
      {ShellAccessMode::Restricted, false, {"dashboard", "tabs", "fs", "bash"}},
      {ShellAccessMode::Full, true, {"dashboard", "tabs", "fs", "bash", "web"}},
      {ShellAccessMode::Off, true, {"dashboard", "tabs", "fs", "web"}},
  };
  for (const auto& [shell, web, tools] : cases) {
    auto config = WorkspaceConfig::create("w", "W", 1, "m");
    // Without this no definition would be stored, and at("m") below would throw.
    config.schedule.enabled = true;
    config.agents[0].execution.shell.mode = shell;
    config.agents[0].execution.web.enabled = web;
    Scheduler s;
    init::apply_workspace_schedule(s, config);
    EXPECT_EQ(s.definitions.at("m"), AgentDefinition::create("m", "Manager").with_tools(tools));
  }
}

TEST(ApplyWorkspaceSchedule, TheStoredNextRunSetsTheDeadline) {
  auto config = WorkspaceConfig::create("w", "W", 1, "m");
  config.schedule.enabled = true;

  config.schedule.next_run_at_unix_ms = now_ms() + 3'600'000;
  Scheduler later;
  // The stored time was computed a little earlier, so slightly less than an hour is left when it
  // is applied. The lower bound therefore allows a minute, while the upper bound is taken after
  // the call.
  auto before = Clock::now();
  init::apply_workspace_schedule(later, config);
  auto deadline = later.instances.at("m::").next_run_at;
  ASSERT_TRUE(deadline);
  EXPECT_GT(*deadline, before + 59min);
  EXPECT_LE(*deadline, Clock::now() + 60min);
  EXPECT_FALSE(later.next_ready());

  config.schedule.next_run_at_unix_ms = now_ms() - 3'600'000;
  Scheduler overdue;
  init::apply_workspace_schedule(overdue, config);
  EXPECT_EQ(overdue.next_ready(), "m::");
}

TEST(ApplyWorkspaceSchedule, NoRosterOrNoManagerLeavesTheSchedulerAlone) {
  auto no_agents = WorkspaceConfig::create("w", "W", 1, "m");
  no_agents.agents.clear();
  auto no_manager = WorkspaceConfig::create("w", "W", 1, "m");
  // The default id now names an agent that is not in the roster, so no manager is found.
  no_manager.default_agent_id = "someone-else";
  for (const auto& config : {no_agents, no_manager}) {
    auto s = with_due_instances({"m"});
    init::apply_workspace_schedule(s, config);
    // The instance surviving sets this apart from a disabled schedule, which removes it.
    EXPECT_EQ(s.instances.size(), 1u);
    EXPECT_EQ(s.definitions.at("m").name, "Agent m");
  }
}

}  // namespace
}  // namespace velk::agents
