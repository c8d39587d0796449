// A process killed in the middle of a burst of message writes: every
// message the store reported stored is there after the next open, and the
// open's recovery leaves no run active.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

#include "assistant/store/repository.h"
#include "db/db_support.h"

namespace velk::assistant {
namespace {

// Does two jobs: its presence turns the child test on, and its value is the store location to
// open.
constexpr const char* kWriterEnv = "VELK_TEST_STORE_WRITER";

// The pool is taken by value so that the coroutine frame holds its own reference across every
// suspension.
boost::asio::awaitable<void> write_burst(std::shared_ptr<db::Pool> pool) {
  auto sessions = co_await store::list_sessions(pool);
  if (!sessions || sessions->empty()) co_return;
  const std::string session_id = sessions->front().id;
  for (;;) {
    std::vector<ContentPart> content{content_part::Text{std::string(2000, 'x')}};
    auto m = co_await store::create_message(pool, session_id, MessageRole::Assistant,
                                            std::move(content), std::nullopt);
    if (!m) co_return;
    // Printed only after create_message has succeeded, so each reported id is a promise the parent
    // can check.
    std::printf("stored %s\n", m->id.c_str());
    // Output to a pipe is block-buffered, and SIGKILL discards what is still in the buffer;
    // without the flush, reports would reach the parent late or be lost.
    std::fflush(stdout);
  }
}

// The child: a running run and its tool call, then messages from four tasks
// at once, each reported when the store answered, until it is killed.
TEST(StoreCrashWriter, Child) {
  const char* target = std::getenv(kWriterEnv);
  if (!target)
    GTEST_SKIP() << "runs only as the child of StoreCrash.KilledBurstLosesNoStoredMessage";
  auto pool = testing::open_ok(target);
  ASSERT_TRUE(pool);
  // The lambda object lives until the end of this full statement, and block_on returns before
  // that, so the captured references stay valid while the coroutine runs.
  rt::block_on([&]() -> boost::asio::awaitable<void> {
    // Named, not brace-built, in a statement that awaits (g++ 12).
    SessionContext context;
    auto session = co_await store::create_session(pool, SessionKind::Interactive, std::nullopt,
                                                  std::move(context));
    auto run =
        co_await store::create_run(pool, session->id, RunStatus::Running, RunTrigger::UserMessage,
                                   "c", "p", "m", std::nullopt, std::nullopt);
    Json params = Json::object();
    (void)co_await store::create_tool_call(pool, "call", run->id, session->id, "shell",
                                           std::move(params), ToolCallStatus::Running);
    // Lacks the "stored " prefix, so the parent's read loop skips it.
    std::printf("ready\n");
    std::fflush(stdout);
  }());
  rt::TaskSet writers(4);
  for (int w = 0; w < 4; ++w) writers.spawn(write_burst(pool));
  // Returns only if all four writers stop by themselves, for example after a failed write; the
  // parent reports such an ending as a failure.
  writers.wait();
}

using StoreCrash = testing::DbTest;

TEST_F(StoreCrash, KilledBurstLosesNoStoredMessage) {
  ASSERT_TRUE(testing::open_ok(root()));
  proc::Command writer;
  // Starts this same test binary again, with the filter picking just the child test.
  writer.program = std::filesystem::read_symlink("/proc/self/exe").string();
  writer.args = {"--gtest_filter=StoreCrashWriter.Child"};
  writer.env_set = {{kWriterEnv, root().string()}};
  auto child = proc::Child::spawn(std::move(writer));
  ASSERT_TRUE(child) << child.error().message;

  std::set<std::string> stored;
  bool killed = false;
  rt::block_on([&]() -> boost::asio::awaitable<void> {
    // Reading goes on after the kill until the pipe ends, so ids already in the pipe are checked
    // as well and the final count may exceed 1500.
    while (auto line = co_await child->read_line_stdout()) {
      if (line->rfind("stored ", 0) != 0) continue;
      // "stored " is seven characters long, so what remains is the id.
      stored.insert(line->substr(7));
      if (stored.size() >= 1500 && !killed) {
        child->kill(SIGKILL);
        killed = true;
      }
    }
    auto status = co_await child->wait();
    // An ASSERT macro would expand to a plain return, which a coroutine does not allow; hence
    // ADD_FAILURE with co_return.
    if (!status) {
      ADD_FAILURE() << status.error().message;
      co_return;
    }
    EXPECT_EQ(status->signal, SIGKILL)
        << "the writer stopped on its own: " << child->collected_stderr();
  }());
  // Guards the check below: with few or no ids collected, a loss count of zero would prove little.
  ASSERT_GE(stored.size(), 1500u);

  // This open comes after the child has died and is the one whose recovery the later checks
  // examine.
  auto pool = testing::open_ok(root());
  ASSERT_TRUE(pool);
  EXPECT_EQ(testing::shell(file(), "PRAGMA integrity_check;"), "ok\n");
  auto sessions = rt::block_on(store::list_sessions(pool));
  ASSERT_TRUE(sessions.has_value()) << sessions.error();
  ASSERT_EQ(sessions->size(), 1u);
  auto messages = rt::block_on(store::list_messages(pool, sessions->front().id));
  ASSERT_TRUE(messages.has_value()) << messages.error();
  std::set<std::string> present;
  for (const auto& m : *messages) present.insert(m.id);
  std::size_t lost = 0;
  // Compared in one direction only: the store may hold extra messages that were written when the
  // kill came before their report.
  for (const auto& id : stored) lost += present.count(id) ? 0 : 1;
  EXPECT_EQ(lost, 0u);

  EXPECT_FALSE(rt::block_on(store::session_has_active_run(pool, sessions->front().id)).value());
  auto runs = rt::block_on(store::list_runs(pool, sessions->front().id)).value();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, RunStatus::Failed);
  EXPECT_EQ(runs[0].error, "App restarted while running");
  // The interrupted run gets an end time during recovery, whereas the tool call below is marked
  // failed without one.
  EXPECT_TRUE(runs[0].completed_at.has_value());
  auto calls =
      rt::block_on(store::list_tool_calls(pool, sessions->front().id, std::nullopt)).value();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].status, ToolCallStatus::Failed);
  EXPECT_FALSE(calls[0].completed_at.has_value());
}

}  // namespace
}  // namespace velk::assistant
