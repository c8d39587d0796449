// The runner's loop: its start, its period, and its end.
#include "agents/runner.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/app_state.h"
#include "core/log.h"
#include "core/runtime.h"
#include "support/eventually.h"
#include "support/temp_home.h"

namespace velk::agents::runner {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCheck = "Checking for ready agents...";

// An application handle whose state only the runner keeps alive once the
// test lets go of its copy, so the state's end shows the loop's end.
struct Handle {
  AppHandle app;
  std::weak_ptr<AppState> watch;
};

class AgentRunner : public ::testing::Test {
 protected:
  Handle handle() {
    auto manager = ConfigManager::create();
    EXPECT_TRUE(manager);
    auto state = std::make_shared<AppState>(std::move(*manager), WorkspaceIndex{});
    return Handle{AppHandle{state, nullptr, nullptr}, state};
  }

  testing::TempHome home_;
};

TEST_F(AgentRunner, StartsAtOnceAndTicksOncePerPeriodUntilStopped) {
  log::Capture cap;
  auto scheduler = create_shared_scheduler();
  {
    auto s = scheduler->try_lock();
    (*s)->definitions.emplace("m", AgentDefinition::create("m", "Manager"));
    (*s)->create_instance("m", "", "");
  }
  auto h = handle();
  rt::CancellationToken stop;
  const auto period = 150ms;

  auto started = std::chrono::steady_clock::now();
  start_agent_runner(h.app, scheduler, period, stop);
  h.app = {};

  auto starting = cap.find("Starting agent runner");
  ASSERT_EQ(starting.size(), 1u) << "logged before start_agent_runner returns";
  EXPECT_EQ(starting[0].level, log::Level::Info);
  EXPECT_EQ(starting[0].target, "velk_lib::agents::runner");
  EXPECT_EQ(starting[0].field("check_interval_secs"), "0");

  ASSERT_TRUE(testing::eventually([&] { return cap.find(kCheck).size() >= 1; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, period) << "the first tick waits a period";
  ASSERT_TRUE(testing::eventually([&] { return cap.find(kCheck).size() >= 2; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 2 * period);

  auto records = cap.records();
  auto position = [&](std::string_view message) {
    for (std::size_t i = 0; i < records.size(); ++i)
      if (records[i].message == message) return i;
    return records.size();
  };
  EXPECT_LT(position("Agent runner background task started"), position(kCheck));
  EXPECT_EQ(cap.find(kCheck)[0].level, log::Level::Debug);

  // No workspace has agent "m": the tick's error is logged and the instance
  // given back, due again only after the retry delay.
  auto errors = cap.find("Agent runner error");
  ASSERT_GE(errors.size(), 1u);
  EXPECT_EQ(errors[0].level, log::Level::Error);
  EXPECT_EQ(errors[0].field("error"), "Agent config not found: m");
  ASSERT_TRUE(testing::eventually([&] {
    auto s = scheduler->try_lock();
    return s && !(*s)->running_instance_id && !(*s)->instances.at("m::").running;
  }));
  EXPECT_EQ(cap.find("Running agent").size(), 1u)
      << "the failed instance is not handed out every tick";

  stop.cancel();
  EXPECT_TRUE(testing::eventually([&] { return h.watch.expired(); }))
      << "the loop ends and lets go of the application";
  auto ticks = cap.find(kCheck).size();
  std::this_thread::sleep_for(3 * period);
  EXPECT_EQ(cap.find(kCheck).size(), ticks);
}

TEST_F(AgentRunner, TheDefaultRunnerWaitsFiveSecondsAndEndsWithTheRunTime) {
  log::Capture cap;
  auto h = handle();
  start_agent_runner(h.app, create_shared_scheduler());
  h.app = {};

  auto starting = cap.find("Starting agent runner");
  ASSERT_EQ(starting.size(), 1u);
  EXPECT_EQ(starting[0].field("check_interval_secs"), "5");
  ASSERT_TRUE(testing::eventually(
      [&] { return !cap.find("Agent runner background task started").empty(); }));
  EXPECT_FALSE(h.watch.expired());

  rt::shutdown();
  EXPECT_TRUE(h.watch.expired()) << "the sleeping loop goes with the run time";
  EXPECT_TRUE(cap.find(kCheck).empty());
}

TEST(RunnerError, Texts) {
  using K = RunnerError::Kind;
  const std::pair<RunnerError, const char*> cases[] = {
      {{K::InstanceNotFound, "m::"}, "Agent instance not found: m::"},
      {{K::ConfigNotFound, "m"}, "Agent config not found: m"},
      {{K::Persistence, "disk"}, "Assistant persistence failed: disk"},
      {{K::Session, "emit"}, "Assistant session failed: emit"},
      {{K::NoProvider, "m"}, "No provider configured: m"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

}  // namespace
}  // namespace velk::agents::runner
