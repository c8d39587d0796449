/*
 * Checks the guard that keeps blocking work off the stream thread. Work is posted to that thread
 * and waited for from the test's own thread. Blocking calls made there must end the process with a
 * message naming the call, while calls that do not block run normally and the mark stays with that
 * thread.
 */
#include "net/stream_thread.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <string>
#include <vector>

#include "core/host_probe.h"
#include "core/process.h"
#include "core/runtime.h"
#include "core/thread_check.h"

namespace velk::net {
namespace {

namespace asio = boost::asio;

// Runs `f` on the stream thread and waits for it here.
void on_the_stream_thread(std::function<void()> f) {
  // The wait also rethrows here whatever `f` throws on the other thread.
  asio::post(stream_executor(), asio::use_future(std::move(f))).get();
}

TEST(StreamThreadDeathTest, ABlockingCallOnItEndsTheProcessNamingTheCaller) {
  // The `threadsafe` style starts the test binary afresh for each death, as a plain fork is
  // unreliable once other threads run.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"a host probe", [] { host::resolve_command_path("sh"); },
       "resolve_command_path.*must not run on the stream thread"},
      {"a blocking wait for a task", [] { rt::block_on(rt::blocking([] { return 0; })); },
       "rt::block_on must not run on the stream thread"},
      {"a child run to its end",
       [] {
         proc::Command child;
         child.program = "true";
         (void)proc::run_blocking(std::move(child));
       },
       "proc::run_blocking must not run on the stream thread"},
  };
  // `says` is a regular expression searched for in the dying process's error output.
  for (const auto& c : cases) EXPECT_DEATH(on_the_stream_thread(c.call), c.says) << c.what;
}

TEST(StreamThread, WhatDoesNotBlockRunsThereAndTheMarkStaysOnIt) {
  std::string name;
  on_the_stream_thread([&] {
    rt::require_off_main_thread();
    name = rt::non_blocking_thread();
  });
  // The wait inside the helper has ended, so `name` is already written.
  EXPECT_EQ(name, "the stream thread");
  EXPECT_EQ(rt::non_blocking_thread(), nullptr);
  rt::require_may_block();
  // A task awaited there comes back to its own executor, which may block
  // nothing either but is no stream thread.
  auto there = []() -> asio::awaitable<bool> { co_return rt::non_blocking_thread() != nullptr; };
  auto task = [&]() -> asio::awaitable<bool> {
    auto op = there();
    const bool marked = co_await on_stream_thread(std::move(op));
    co_return marked&& rt::non_blocking_thread() == nullptr&& rt::on_worker_thread();
  };
  auto here = rt::block_on(task());
  EXPECT_TRUE(here);
}

}  // namespace
}  // namespace velk::net
