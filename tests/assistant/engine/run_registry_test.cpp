// The run registry: generations, replaced registrations, guards that never
// cancel, and many runs registered, cancelled and ended at once through the
// engine's cancellation against a real workspace database.
#include "assistant/engine/run_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "assistant/engine/end.h"
#include "db/db_support.h"
#include "support.h"
#include "support/eventually.h"

namespace velk::assistant::engine::run_registry {
namespace {

using engine::testing::EngineTest;
using engine::testing::ok;
using velk::testing::eventually;

TEST(RunRegistry, EntryLivesAsLongAsItsNewestGuard) {
  EXPECT_FALSE(cancel_run("never-registered"));
  rt::CancellationToken kept;
  {
    auto guard = register_run("r1");
    kept = guard.token();
    auto next = register_run("other");
    EXPECT_EQ(next.generation(), guard.generation() + 1);
    EXPECT_TRUE(is_registered("r1"));
    EXPECT_TRUE(run_canceller()->is_registered("r1"));  // what AppState holds
  }
  // Dropping a guard removes the entry but never cancels its token.
  EXPECT_FALSE(kept.is_cancelled());
  EXPECT_FALSE(is_registered("r1"));
  EXPECT_FALSE(cancel_run("r1"));

  auto guard = register_run("r2");
  EXPECT_TRUE(cancel_run("r2"));
  EXPECT_TRUE(run_canceller()->cancel_run("r2"));  // again: still there, still true
  EXPECT_TRUE(guard.token().is_cancelled());
  EXPECT_TRUE(is_registered("r2"));
  // A moved guard releases once, from its new owner.
  auto moved = std::move(guard);
  EXPECT_TRUE(is_registered("r2"));
  { auto gone = std::move(moved); }
  EXPECT_FALSE(is_registered("r2"));
}

TEST(RunRegistry, LateGuardOfAnOlderRegistrationLeavesTheNewerOne) {
  auto first = std::make_unique<RunRegistration>(register_run("same"));
  auto second = register_run("same");
  EXPECT_GT(second.generation(), first->generation());
  auto first_token = first->token();
  first.reset();
  ASSERT_TRUE(is_registered("same"));
  EXPECT_TRUE(cancel_run("same"));
  EXPECT_TRUE(second.token().is_cancelled());
  EXPECT_FALSE(first_token.is_cancelled());
  { auto drop = std::move(second); }
  EXPECT_FALSE(is_registered("same"));
}

TEST(RunRegistry, CancelBeforeTheTaskStartsIsNotLost) {
  auto guard = std::make_shared<RunRegistration>(register_run("early"));
  EXPECT_TRUE(cancel_run("early"));
  std::promise<bool> seen;
  auto task = [](std::shared_ptr<RunRegistration> g,
                 std::promise<bool>* p) -> boost::asio::awaitable<void> {
    p->set_value(g->token().is_cancelled());
    co_return;
  };
  rt::spawn(task(std::move(guard), &seen));
  EXPECT_TRUE(seen.get_future().get());
  EXPECT_TRUE(eventually([] { return !is_registered("early"); }));
}

class RunRegistryStress : public EngineTest {};

TEST_F(RunRegistryStress, ThousandRunsFromEightThreadsAllEndCancelled) {
  constexpr int kRuns = 1000;
  constexpr int kThreads = 8;
  std::vector<std::string> ids;
  for (int i = 0; i < kRuns; ++i) ids.push_back(run().id);
  const auto before = active_run_count();

  std::atomic<int> ended{0};
  std::atomic<int> failures{0};
  // Each run's task owns its guard, waits for its token and ends the run as
  // the engine does; thread t cancels the runs thread t+1 registered, so
  // cancels race registrations.
  auto body = [&](int t) {
    for (int i = t; i < kRuns; i += kThreads) {
      auto guard = std::make_shared<RunRegistration>(register_run(ids[i]));
      auto task = [](engine::AssistantDeps deps, AssistantSession session,
                     std::shared_ptr<RunRegistration> g, std::atomic<int>* ended,
                     std::atomic<int>* failures) -> boost::asio::awaitable<void> {
        co_await g->token().cancelled();
        auto r = co_await engine::cancel_run(deps, session, g->run_id(), std::nullopt);
        if (!r) ++*failures;
        g.reset();
        ++*ended;
      };
      rt::spawn(task(deps_, session_, std::move(guard), &ended, &failures));
      // The next thread's run of the previous round: this thread is its only
      // canceller, so it is registered now or soon, and not yet ended.
      const int victim = i - kThreads + 1;
      if (victim >= 0)
        while (!cancel_run(ids[victim])) std::this_thread::yield();
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(body, t);
  for (auto& th : threads) th.join();
  // Whatever a neighbour did not reach (the last steps of each thread).
  for (const auto& id : ids) cancel_run(id);

  ASSERT_TRUE(eventually([&] { return ended.load() == kRuns; })) << ended.load();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(active_run_count(), before);
  for (const auto& id : ids) EXPECT_FALSE(is_registered(id));
  auto runs = ok(store::list_runs(deps_.db, session_.id));
  ASSERT_EQ(runs.size(), static_cast<std::size_t>(kRuns));
  for (const auto& r : runs) ASSERT_EQ(r.status, RunStatus::Cancelled) << r.id;
  EXPECT_EQ(::velk::testing::shell(db::workspace_db_file(dir_.path()),
                                   "SELECT status, count(*) FROM assistant_runs GROUP BY status"),
            "\"cancelled\"|1000\n");
  const auto types = emitter_->types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "run_cancelled"), kRuns);
}

}  // namespace
}  // namespace velk::assistant::engine::run_registry
