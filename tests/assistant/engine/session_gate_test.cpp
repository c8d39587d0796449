#include "assistant/engine/session_gate.h"

#include <atomic>
#include <chrono>
#include <map>
#include <string>

#include <gtest/gtest.h>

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
    {
      auto dropped = std::move(moved);
    }
    EXPECT_EQ(g.open_entries(), 0u);
    auto again = co_await g.enter("s");  // would hang if the gate stayed shut
    EXPECT_EQ(g.open_entries(), 1u);
  }(gate));
  EXPECT_EQ(gate.open_entries(), 0u);
}

}  // namespace
}  // namespace velk::assistant::engine
