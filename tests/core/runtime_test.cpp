/*
 * Exercises the coroutine run time from the outside: moving work between workers and the blocking
 * pool, cancellation, the async mutex, one-value channels and bounded task sets. Test threads
 * start tasks with block_on, spawn, spawn_warm or a TaskSet and watch them through atomics,
 * channels, promises or captured log records. Spawned temporary lambdas take their state as
 * parameters, because captures die with the closure while parameters live in the coroutine frame.
 * Reference parameters still point at a test's locals, so a test has to wait for its tasks before
 * it returns. The tests that use runtime() share one global instance.
 */
#include "core/runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "support/eventually.h"

namespace velk::rt {
namespace {

using testing::eventually;

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Has no default constructor, so a result of this type has to reach the awaiting task without an
// empty value being built first.
struct NoDefault {
  explicit NoDefault(int v) : value(v) {}
  int value;
};

TEST(Runtime, BlockingRunsOffTheWorkersAndResumesOnThem) {
  auto result = block_on([]() -> asio::awaitable<std::pair<bool, bool>> {
    // The lambda reports the thread it runs on; the next line asks the same question after the
    // await, so the pair holds "during" and "after".
    bool pool_was_worker = co_await blocking([] { return runtime().on_worker_thread(); });
    co_return std::pair{pool_was_worker, runtime().on_worker_thread()};
  }());
  EXPECT_FALSE(result.first);
  EXPECT_TRUE(result.second);

  auto value = block_on(blocking([] { return NoDefault(7); }));
  EXPECT_EQ(value.value, 7);
  // A callable without a result has to work as well.
  block_on(blocking([] {}));
}

TEST(Runtime, BlockingRethrowsInTheAwaitingTask) {
  // The failure is caught inside the coroutine, at the co_await itself, which shows that it
  // crosses from the pool thread to the awaiting task.
  auto caught = block_on([]() -> asio::awaitable<std::string> {
    try {
      co_await blocking([]() -> int { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "nothing thrown";
  }());
  EXPECT_EQ(caught, "disk on fire");
  // Nobody catches inside the task here, so the exception travels on through block_on to the
  // calling thread with its type intact.
  EXPECT_THROW(block_on(blocking([] { throw std::out_of_range("void"); })), std::out_of_range);
}

TEST(Runtime, ExceptionEscapingATaskIsLoggedNotPropagated) {
  // Must exist before the spawns, or a task that fails quickly could log before anything is
  // listening.
  log::Capture capture;
  spawn(
      []() -> asio::awaitable<void> {
        throw std::runtime_error("task broke");
        // Never reached, but it makes the lambda a coroutine. Without it the throw would leave the
        // call itself, before spawn had a task to run.
        co_return;
      }(),
      "breaking task");
  // The explicit std::function picks the form of spawn that takes a plain job instead of an
  // awaitable.
  spawn(std::function<void()>([] { throw std::runtime_error("job broke"); }), "breaking job");
  ASSERT_TRUE(eventually([&] { return capture.find("Task failed").size() >= 2; }));
  std::vector<std::string> errors;
  for (const auto& r : capture.find("Task failed"))
    errors.push_back(r.field("task") + ": " + r.field("error"));
  // The two tasks may fail in either order, so each record is searched for instead of being
  // expected at a fixed index.
  EXPECT_NE(std::find(errors.begin(), errors.end(), "breaking task: task broke"), errors.end());
  EXPECT_NE(std::find(errors.begin(), errors.end(), "breaking job: job broke"), errors.end());
  // The run time still works afterwards.
  EXPECT_EQ(block_on(blocking([] { return 1; })), 1);
}

TEST(Runtime, BlockOnRefusesWorkerThreads) {
  auto refused = block_on([]() -> asio::awaitable<bool> {
    try {
      // The outer block_on puts this code on a worker; the inner call throws std::logic_error
      // there instead of blocking the worker.
      block_on(blocking([] { return 0; }));
    } catch (const std::logic_error&) {
      co_return true;
    }
    co_return false;
  }());
  EXPECT_TRUE(refused);
}

// The awaited sleep yields true when the token ended it and false when the time ran out. The
// one-hour sleeps can only finish in reasonable time through the token.
TEST(Runtime, SleepWithTokenReportsCancellation) {
  CancellationToken already;
  already.cancel();
  EXPECT_TRUE(block_on(sleep(1h, already)));
  EXPECT_FALSE(block_on(sleep(1ms, CancellationToken())));

  CancellationToken later;
  std::thread canceller([&] {
    // Gives the sleep below time to start, so that the cancellation most likely arrives while it
    // is waiting.
    std::this_thread::sleep_for(50ms);
    later.cancel();
  });
  EXPECT_TRUE(block_on(sleep(1h, later)));
  canceller.join();
}

// Calls spawned from several threads at once, as the window and velk-cmd
// spawn them, back to back so that most are handed to a worker still
// waiting after the last: each runs once, on a worker, whether it ends
// without waiting or waits on the blocking pool; and a task that waits for
// the one spawned after it is not left waiting behind it.
TEST(Runtime, WarmSpawnRunsEveryTaskOnceOnAWorker) {
  constexpr int kThreads = 4, kEach = 400;
  std::atomic<int> ran{0}, off_worker{0};
  // The captures are reached through this closure, so it and the counters have to outlive every
  // coroutine made from it.
  auto task = [&](int i) -> asio::awaitable<void> {
    if (!runtime().on_worker_thread()) ++off_worker;
    // Every third index waits on the pool: 134 of each thread's 400 tasks (0, 3, ... 399) suspend
    // and the rest run straight through.
    if (i % 3 == 0) co_await blocking([] {});
    if (!runtime().on_worker_thread()) ++off_worker;
    // Counted last, so once ran reaches 1600 every task has already made both of its thread
    // checks.
    ++ran;
  };
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t)
    callers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) spawn_warm(task(i));
    });
  for (auto& c : callers) c.join();
  EXPECT_TRUE(eventually([&] { return ran.load() == kThreads * kEach; })) << ran.load();
  EXPECT_EQ(off_worker.load(), 0);

  // Each first task waits for a value its successor sends.
  constexpr int kPairs = 200;
  std::atomic<int> received{0};
  for (int i = 0; i < kPairs; ++i) {
    auto [tx, rx] = oneshot<int>();
    spawn_warm([](OneshotReceiver<int> rx, std::atomic<int>& n) -> asio::awaitable<void> {
      auto v = co_await rx.recv();
      // The result is empty if the sender went away without sending, so it is tested before it is
      // read.
      if (v && *v == 7) ++n;
    }(std::move(rx), received));
    spawn_warm([](OneshotSender<int> tx) -> asio::awaitable<void> {
      tx.send(7);
      co_return;
    }(std::move(tx)));
  }
  EXPECT_TRUE(eventually([&] { return received.load() == kPairs; })) << received.load();
  // Read again after the second batch: a task run twice, even late, would have pushed the count
  // past 1600.
  EXPECT_EQ(ran.load(), kThreads * kEach);
}

// Stopping the run time while workers wait for the next task, or just took
// one, neither hangs nor keeps what the tasks own.
TEST(Runtime, ShutdownEndsTheWaitForTheNextWarmTask) {
  // Each task's frame holds a copy of this pointer, so its use count tells how many frames are
  // still alive.
  auto owned = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) {
    spawn_warm([](std::shared_ptr<int> keep, std::atomic<int>& n) -> asio::awaitable<void> {
      ++n;
      co_return;
    }(owned, ran));
  }
  shutdown();
  // Tasks that had not started by the shutdown may be dropped, so any count up to 100 is right.
  EXPECT_LE(ran.load(), 100);
  // Only the test's own reference is left, so the frames of finished and dropped tasks alike have
  // been destroyed.
  EXPECT_EQ(owned.use_count(), 1);
  // The next use starts a fresh run time, whose warm tasks run.
  std::promise<bool> later;
  spawn_warm([](std::promise<bool>& p) -> asio::awaitable<void> {
    p.set_value(runtime().on_worker_thread());
    co_return;
  }(later));
  EXPECT_TRUE(later.get_future().get());
}

// ---------------------------------------------------------------------------

TEST(Cancellation, CallbacksRunOnceAndRegistrationsUnregister) {
  CancellationToken token;
  int kept = 0, removed = 0;
  auto a = token.on_cancel([&] { ++kept; });
  auto b = token.on_cancel([&] { ++removed; });
  // Unregistered by hand here and by the end of the scope below; neither callback may run
  // afterwards.
  b.reset();
  {
    auto scoped = token.on_cancel([&] { ++removed; });
  }
  // Copies share one state: cancelling the copy cancels the token, and the second cancel must not
  // run the callback again.
  auto copy = token;
  copy.cancel();
  token.cancel();
  EXPECT_TRUE(token.is_cancelled());
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(removed, 0);

  int late = 0;
  auto c = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);  // already cancelled: runs at once
}

TEST(Cancellation, ChildFollowsParentButNotTheOtherWay) {
  CancellationToken parent;
  auto child = parent.child();
  auto grandchild = child.child();
  auto sibling = parent.child();
  // Cancelling one child reaches neither its parent nor the parent's other children.
  sibling.cancel();
  EXPECT_FALSE(parent.is_cancelled());
  EXPECT_FALSE(child.is_cancelled());
  int fired = 0;
  auto r = grandchild.on_cancel([&] { ++fired; });
  parent.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_EQ(fired, 1);
  // A child made after the parent was cancelled starts out cancelled.
  EXPECT_TRUE(parent.child().is_cancelled());
}

TEST(Cancellation, CallbackMayDropItsOwnRegistration) {
  CancellationToken token;
  // Declared before the registration is made, so that the callback can reach it by reference.
  std::optional<CancelRegistration> self;
  bool ran = false;
  self = token.on_cancel([&] {
    ran = true;
    self.reset();  // must not wait for itself
  });
  token.cancel();
  EXPECT_TRUE(ran);
}

TEST(Cancellation, DroppingARegistrationWaitsForItsRunningCallback) {
  CancellationToken token;
  std::atomic<bool> entered = false, finished = false;
  auto reg = token.on_cancel([&] {
    entered = true;
    std::this_thread::sleep_for(100ms);
    finished = true;
  });
  std::thread canceller([&] { token.cancel(); });
  // The reset below has to meet a callback that is already running; before that it would simply
  // unregister it.
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  reg.reset();
  // Checked before the join, so only the wait inside reset() can have made this true: the callback
  // sleeps 100 ms before it sets the flag.
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(Cancellation, CancelledResumesWaitingTasks) {
  CancellationToken token;
  std::atomic<int> resumed = 0;
  for (int i = 0; i < 4; ++i) {
    spawn([](CancellationToken t, std::atomic<int>& n) -> asio::awaitable<void> {
      co_await t.cancelled();
      ++n;
    }(token, resumed));
  }
  // Nothing makes sure that the tasks are waiting yet, so some may reach cancelled() only after
  // this. Both orders have to resume them.
  token.cancel();
  ASSERT_TRUE(eventually([&] { return resumed.load() == 4; }));
  // A wait that starts after the fact completes as well.
  block_on(token.cancelled());
}

// ---------------------------------------------------------------------------

// An operation and the token's cancellation racing each other, with the
// token fired from another thread while both sides are starting and the
// operation finishing at about the same moment, over and over on the
// multi-threaded run time. Each race must end exactly once, one way or the
// other, without touching freed state.
TEST(Cancellation, RacesAgainstTheTokenEndOnceUnderContention) {
  constexpr int kRaces = 3000;
  std::atomic<int> ended{0}, finished{0}, cancelled{0};
  for (int i = 0; i < kRaces; ++i) {
    CancellationToken token;
    auto op = [](int i) -> asio::awaitable<int> {
      // Indices divisible by 3 finish without suspending; the others take a trip through the
      // executor, which gives the cancellation a window to land in.
      if (i % 3) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      co_return i;
    };
    auto race = [](asio::awaitable<int> op, CancellationToken token, std::atomic<int>& ended,
                   std::atomic<int>& finished,
                   std::atomic<int>& cancelled) -> asio::awaitable<void> {
      // The outcome holds a value if the operation finished first and is empty if the token won.
      auto outcome = co_await until_cancelled(std::move(op), token);
      (outcome ? finished : cancelled).fetch_add(1);
      // Comes after the outcome was counted, so when ended reaches kRaces the other two counters
      // are complete.
      ended.fetch_add(1);
    };
    spawn(race(op(i), token, ended, finished, cancelled));
    // The thread holds its own copy of the token, since the loop's token is gone by the next
    // round.
    std::thread([token] { token.cancel(); }).detach();
  }
  ASSERT_TRUE(eventually([&] { return ended.load() == kRaces; }));
  EXPECT_EQ(finished.load() + cancelled.load(), kRaces);
}

TEST(AsyncMutex, ExcludesUnderContention) {
  AsyncMutex mutex;
  std::atomic<int> inside = 0;
  std::atomic<bool> overlap = false;
  int counter = 0;  // only touched under the mutex
  // The bound equals the number of tasks, so all 16 can compete for the mutex at once.
  TaskSet tasks(16);
  for (int t = 0; t < 16; ++t) {
    tasks.spawn([](AsyncMutex& m, std::atomic<int>& in, std::atomic<bool>& bad,
                   int& n) -> asio::awaitable<void> {
      for (int i = 0; i < 200; ++i) {
        auto guard = co_await m.lock();
        // fetch_add returns the count before the addition; anything but 0 means that another task
        // is inside.
        if (in.fetch_add(1) != 0) bad = true;
        // The increment is split around a possible suspension, so a second task let in here would
        // overwrite an update and leave the total below 3200.
        int seen = n;
        if (i % 8 == 0) co_await sleep(0ms);  // give others the chance to barge in
        n = seen + 1;
        in.fetch_sub(1);
      }
    }(mutex, inside, overlap, counter));
  }
  tasks.wait();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(counter, 16 * 200);
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, ServesWaitersInArrivalOrder) {
  // One thread, so the order in which tasks start waiting is known.
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<int> order;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(mutex.try_lock());
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        io,
        [](AsyncMutex& m, std::vector<int>& out, int id) -> asio::awaitable<void> {
          auto guard = co_await m.lock();
          out.push_back(id);
          co_await sleep(1ms);
        }(mutex, order, i),
        asio::detached);
    // Runs the new task until it waits for the mutex, so the tasks queue up in the order of their
    // ids.
    io.poll();
  }
  held->unlock();
  // A newcomer cannot overtake the queue.
  EXPECT_FALSE(mutex.try_lock());
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(mutex.try_lock());
}

// ---------------------------------------------------------------------------

TEST(Oneshot, DeliversOrReportsClosed) {
  {
    auto [tx, rx] = oneshot<std::string>();
    EXPECT_TRUE(tx.send("hello"));
    EXPECT_FALSE(tx.send("again"));
    EXPECT_EQ(block_on(rx.recv()).value(), "hello");
    // The channel carries a single value, so a second receive reports it closed instead of
    // waiting.
    EXPECT_FALSE(block_on(rx.recv()).has_value());  // taken already
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(tx); }
    EXPECT_FALSE(block_on(rx.recv()).has_value());
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(1));
  }
  {
    auto [tx, rx] = oneshot<int>();
    // Two layers: the outer optional is empty when the time runs out, the inner one when the
    // channel closed without a value.
    EXPECT_FALSE(rx.wait_for(10ms).has_value());  // nothing yet
    std::thread sender([tx = std::move(tx)]() mutable { tx.send(42); });
    auto got = rx.wait_for(20s);
    sender.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->value(), 42);
  }
}

TEST(Oneshot, WaitingReceiverWakesOnSendAndOnDrop) {
  for (bool send : {true, false}) {
    auto [tx, rx] = oneshot<std::unique_ptr<int>>();
    auto [done_tx, done_rx] = oneshot<bool>();
    spawn([](OneshotReceiver<std::unique_ptr<int>> r,
             OneshotSender<bool> done) -> asio::awaitable<void> {
      // With a send the value is 5 and the task answers true; with a dropped sender v is empty and
      // it answers false. The answer therefore equals `send`.
      auto v = co_await r.recv();
      done.send(v.has_value() && **v == 5);
    }(std::move(rx), std::move(done_tx)));
    std::this_thread::sleep_for(10ms);  // most likely waiting by now; either order is valid
    if (send) {
      tx.send(std::make_unique<int>(5));
    } else {
      auto gone = std::move(tx);
    }
    auto got = done_rx.wait_for(20s);
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(**got, send);
  }
}

// ---------------------------------------------------------------------------

TEST(TaskSet, NeverExceedsItsBound) {
  for (std::size_t bound : {1u, 3u, 8u}) {
    TaskSet set(bound);
    std::atomic<int> active = 0, peak = 0, finished = 0;
    for (int i = 0; i < 40; ++i) {
      set.spawn([](std::atomic<int>& a, std::atomic<int>& p,
                   std::atomic<int>& f) -> asio::awaitable<void> {
        int now = ++a;
        int seen = p.load();
        // Raises the peak to `now` unless it is already as high. A failed exchange reloads `seen`:
        // with now = 3 and seen = 2, another task storing 4 makes the exchange fail, seen becomes
        // 4 and the loop ends.
        while (now > seen && !p.compare_exchange_weak(seen, now)) {
        }
        // Keeps the task active for a while so that others can overlap with it.
        co_await sleep(2ms);
        --a;
        ++f;
      }(active, peak, finished));
    }
    set.wait();
    EXPECT_EQ(finished, 40) << bound;
    EXPECT_LE(peak, static_cast<int>(bound));
    EXPECT_GE(peak, 1);
  }
}

TEST(TaskSet, JoinWaitsForQueuedTasksAndSurvivesFailures) {
  log::Capture capture;
  TaskSet set(2);
  std::atomic<int> finished = 0;
  for (int i = 0; i < 10; ++i) {
    set.spawn([](int n, std::atomic<int>& f) -> asio::awaitable<void> {
      co_await sleep(1ms);
      // Counted before the throw, so failing members are included in the 10.
      ++f;
      if (n % 3 == 0) throw std::runtime_error("member failed");
    }(i, finished));
  }
  block_on(set.join());
  EXPECT_EQ(finished, 10);
  // Members 0, 3, 6 and 9 throw, one record each; join() itself reports none of them.
  EXPECT_EQ(capture.find("Task failed").size(), 4u);
  block_on(set.join());  // nothing left: returns at once
}

}  // namespace
}  // namespace velk::rt
