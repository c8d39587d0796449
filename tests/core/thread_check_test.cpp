/*
 * Checks the guards that tie code to a kind of thread: the wrong thread ends the process with a
 * message naming the rule, and the right one passes. The first test runs a table of violations as
 * death tests, each in a child process; the second calls the guards where they must let the caller
 * through. Threads are told apart by scoped marks, by being a worker or a pool thread, or by
 * running on a strand.
 */
#include "core/thread_check.h"

#include <gtest/gtest.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/host_probe.h"
#include "core/runtime.h"
#include "core/verify.h"

namespace velk::rt {
namespace {

namespace asio = boost::asio;

// Runs `f` inside a task on a run-time worker.
void on_a_worker(std::function<void()> f) {
  // The function is moved into a parameter, so the coroutine frame owns it while it runs.
  block_on([](std::function<void()> g) -> asio::awaitable<void> {
    g();
    co_return;
  }(std::move(f)));
}

TEST(ThreadCheckDeathTest, AWrongThreadEndsTheProcessNamingTheCaller) {
  // This style starts the test binary afresh for each death test instead of continuing in a bare
  // fork, which would lack the run time's other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    // `what` labels a failed case in the test output; `says` is a regular expression that the
    // child's error output has to match.
    const char* what;
    std::function<void()> call;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"a host probe on the main thread",
       [] {
         // The mark is set inside the case, so it exists only in the child and the parent's thread
         // stays unmarked.
         MainThreadMark main;
         host::command_exists("sh");
       },
       "command_exists.*must not run on the main thread"},
      {"a host probe on a worker", [] { on_a_worker([] { host::resolve_command_path("sh"); }); },
       "resolve_command_path.*must not run on a run-time worker"},
      {"pool work on a plain thread", [] { std::thread([] { require_blocking_pool(); }).join(); },
       "must run on the blocking pool"},
      {"pool work on a worker", [] { on_a_worker([] { require_blocking_pool(); }); },
       "must run on the blocking pool"},
      {"a strand's state touched off the strand",
       [] {
         // Making a strand does not enter it, so the check on the next line runs outside.
         auto strand = asio::make_strand(runtime().executor());
         require_strand(strand);
       },
       "must run on its strand"},
      {"a blocking wait on the main thread",
       [] {
         MainThreadMark main;
         block_on(blocking([] { return 0; }));
       },
       "rt::block_on must not run on the main thread"},
      {"a broken invariant", [] { VELK_VERIFY(1 + 1 == 3); }, "broke the invariant `1 \\+ 1 == 3`"},
      // A thread's own loop called where a thread serves others instead.
      {"a thread's loop on the main thread",
       [] {
         MainThreadMark main;
         require_own_thread();
       },
       "runs on a thread of its own: it must not run on the main thread"},
      {"a thread's loop on a worker", [] { on_a_worker([] { require_own_thread(); }); },
       "it must not run on a run-time worker"},
      {"a thread's loop on the blocking pool",
       [] {
         block_on(blocking([] {
           require_own_thread();
           return 0;
         }));
       },
       "it must not run on the blocking pool"},
      {"a thread's loop on the stream thread",
       [] {
         std::thread([] {
           // The name given to the mark turns up in the message expected below.
           NonBlockingThreadMark mark("the stream thread");
           require_own_thread();
         }).join();
       },
       "it must not run on the stream thread"},
  };
  for (const auto& c : cases) EXPECT_DEATH(c.call(), c.says) << c.what;
}

TEST(ThreadCheck, TheRightThreadsPass) {
  // The blocking pool may do everything a thread that may block does.
  auto pool = block_on(blocking([] {
    require_blocking_pool();
    require_may_block();
    require_off_main_thread();
    // Results go back to the test thread and are checked there.
    return std::pair{on_blocking_pool(), host::command_exists("sh")};
  }));
  EXPECT_TRUE(pool.first);
  EXPECT_TRUE(pool.second);

  // A plain thread (start-up, a tool, a test) may block; a worker is not
  // the blocking pool.
  std::thread([] { require_may_block(); }).join();
  // A thread started for it is a thread of its own.
  std::thread([] { require_own_thread(); }).join();
  // Starts as true, so a false afterwards also shows that the function really ran on the worker.
  bool worker_is_pool = true;
  on_a_worker([&] {
    require_off_main_thread();
    worker_is_pool = on_blocking_pool();
  });
  EXPECT_FALSE(worker_is_pool);
  EXPECT_FALSE(on_blocking_pool());

  // The mark lasts as long as its scope.
  {
    MainThreadMark main;
    EXPECT_TRUE(on_main_thread());
  }
  EXPECT_FALSE(on_main_thread());
  // With the mark gone, the same thread may block again.
  require_may_block();

  auto strand = asio::make_strand(runtime().executor());
  // The test thread is not on the strand, so the function is queued to a worker, and the future
  // brings its result back.
  auto on_strand = asio::dispatch(strand, asio::use_future([&] {
                                    require_strand(strand);
                                    return strand.running_in_this_thread();
                                  }));
  EXPECT_TRUE(on_strand.get());
}

}  // namespace
}  // namespace velk::rt
