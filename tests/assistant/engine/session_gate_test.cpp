#include "assistant/engine/session_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>

#include "assistant/engine/run_tasks.h"
#include "assistant/store/queue.h"
#include "support.h"

namespace velk::assistant::engine {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Sixteen tasks on two sessions: never two inside one session's gate, while
// the other session's decisions go on at the same time.
TEST(SessionGate, OneDecisionAtATimePerSessionOthersInParallel) {
  std::map<std::string, std::atomic<int>> inside;
  inside["a"];
  inside["b"];
  std::atomic<bool> overlap = false;
  std::atomic<int> both_at_once = 0;
  SessionGate gate;
  rt::TaskSet tasks(16);
  for (int t = 0; t < 16; ++t) {
    std::string id = t % 2 ? "a" : "b";
    tasks.spawn([](SessionGate& gate, std::string id, std::map<std::string, std::atomic<int>>& in,
                   std::atomic<bool>& bad, std::atomic<int>& both) -> asio::awaitable<void> {
      for (int i = 0; i < 50; ++i) {
        auto pass = co_await gate.enter(id);
        if (in[id].fetch_add(1) != 0) bad = true;
        if (in[id == "a" ? "b" : "a"].load() > 0) both.fetch_add(1);
        co_await rt::sleep(i % 10 == 0 ? 1ms : 0ms);
        in[id].fetch_sub(1);
      }
    }(gate, id, inside, overlap, both_at_once));
  }
  tasks.wait();
  EXPECT_FALSE(overlap);
  EXPECT_GT(both_at_once.load(), 0);
  // Nothing is kept for sessions nobody is deciding on.
  EXPECT_EQ(gate.open_entries(), 0u);
}

TEST(SessionGate, AMovedPassStillReleasesOnce) {
  SessionGate gate;
  rt::block_on([](SessionGate& g) -> asio::awaitable<void> {
    auto first = co_await g.enter("s");
    auto moved = std::move(first);
    EXPECT_EQ(g.open_entries(), 1u);
    { auto dropped = std::move(moved); }
    EXPECT_EQ(g.open_entries(), 0u);
    auto again = co_await g.enter("s");  // would hang if the gate stayed shut
    EXPECT_EQ(g.open_entries(), 1u);
  }(gate));
  EXPECT_EQ(gate.open_entries(), 0u);
}

// The decision a send and the step after a run both take, on a real
// database: behind the newest active run (the backlog not read), into the
// backlog oldest first, or a run of its own.
using testing::ok;

class NextStepOfSession : public testing::EngineTest {
 protected:
  run_tasks::NextStep step() {
    SessionGate gate;
    return rt::block_on([](SessionGate& g, std::string id,
                           run_tasks::PoolPtr pool) -> asio::awaitable<run_tasks::NextStep> {
      auto pass = co_await g.enter(std::move(id));
      auto decided = co_await run_tasks::next_step(pass, std::move(pool));
      EXPECT_TRUE(decided) << decided.error();
      co_return decided ? std::move(*decided) : run_tasks::NextStep{};
    }(gate, session_.id, deps_.db));
  }
  AssistantMessage queued(const std::string& text) {
    return ok(store::create_user_message_with_content(deps_.db, session_.id,
                                                      {content_part::Text{text}}, "conn"));
  }
};

TEST_F(NextStepOfSession, BehindTheActiveRunElseTheBacklogElseARunOfItsOwn) {
  using Kind = run_tasks::NextStep::Kind;
  EXPECT_EQ(step().kind, Kind::StartRun);

  // Ended runs do not hold a message back.
  run(RunStatus::Completed);
  run(RunStatus::Failed);
  EXPECT_EQ(step().kind, Kind::StartRun);

  const auto first = queued("one");
  const auto second = queued("two");
  auto backlog = step();
  EXPECT_EQ(backlog.kind, Kind::JoinBacklog);
  ASSERT_EQ(backlog.backlog.size(), 2u);
  EXPECT_EQ(backlog.backlog[0].message.id, first.id);
  EXPECT_EQ(backlog.backlog[1].message.id, second.id);
  EXPECT_EQ(backlog.backlog[0].connection_id, "conn");
  EXPECT_FALSE(backlog.active);

  for (auto status : {RunStatus::Queued, RunStatus::Running, RunStatus::WaitingForTool}) {
    const auto active = run(status);
    auto behind = step();
    EXPECT_EQ(behind.kind, Kind::BehindActiveRun);
    ASSERT_TRUE(behind.active);
    EXPECT_EQ(behind.active->id, active.id);
    EXPECT_TRUE(behind.backlog.empty());
    (void)ok(store::update_run_status(deps_.db, active.id, RunStatus::Cancelled, std::nullopt));
  }
}

}  // namespace
}  // namespace velk::assistant::engine
