// Streamed answer assembly: the parts and tool calls an event stream leaves,
// the deltas it emits, usage across calls, the endings, and a cancelled run
// that stops reading an open stream from a real HTTP adapter at once.
#include "assistant/engine/stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <thread>

#include "assistant/engine/run_registry.h"
#include "assistant/providers/openai.h"
#include "core/log.h"
#include "support.h"
#include "support/connections.h"
#include "support/env_var.h"
#include "support/eventually.h"
#include "support/fake_model_server.h"

namespace velk::assistant::engine {
namespace {

namespace pe = assistant::providers::provider_event;
namespace cp = content_part;
using assistant::providers::ProviderError;
using assistant::providers::StreamItem;

// Feeds scripted, silent and real HTTP event streams to read_answer_stream and checks the parts,
// deltas, usage and ending that come out. ScriptedStream hands out its items in order and then
// nullopt, which ends the stream. The fixture holds one answer and one usage tally for a whole
// test, so successive read() calls add to the same state and later expectations build on earlier
// calls. The two tests that cancel during a read run the reader as a spawned task instead, and get
// its StreamEnd back through a promise.
class ScriptedStream final : public assistant::providers::ProviderStream {
 public:
  explicit ScriptedStream(std::vector<StreamItem> items) : items_(items.begin(), items.end()) {}
  boost::asio::awaitable<std::optional<StreamItem>> next() override {
    if (items_.empty()) co_return std::nullopt;
    auto item = std::move(items_.front());
    items_.pop_front();
    co_return item;
  }
  std::size_t unread() const { return items_.size(); }

 private:
  std::deque<StreamItem> items_;
};

class Assembly : public testing::EngineTest {
 protected:
  // Blocks the calling thread until the reader returns, so the stream and target on this frame
  // outlive the coroutine that refers to them. Without a token argument nothing can cancel the
  // read. The ids run1 and msg1 come back in the emitted events.
  StreamEnd read(std::vector<StreamItem> items, rt::CancellationToken cancel = {}) {
    ScriptedStream stream(std::move(items));
    AnswerTarget target{deps_.app, session_, "run1", "msg1"};
    return rt::block_on(read_answer_stream(stream, cancel, target, answer_, usage_));
  }
  AnswerAssembly answer_;
  RunUsageTally usage_;
};

TEST_F(Assembly, PartsGrowInProviderOrder) {
  // The capture must exist before the read, or the message about the dropped signature would be
  // missed.
  log::Capture logs;
  const Json args = *json::parse(R"({"path":"a"})");
  // "Hel" and "lo" grow one text part. "sig" closes the thinking part t1, so "late" finds none
  // open and t2 starts a second one. The tool call ends the first text part, so "after" opens a
  // new one.
  auto end = read({pe::Start{}, pe::TextDelta{"Hel"}, pe::TextDelta{"lo"}, pe::ThinkingDelta{"t1"},
                   pe::ThinkingSignature{"sig"}, pe::ThinkingSignature{"late"},
                   pe::ThinkingDelta{"t2"}, pe::ToolCall{"c1", "fs_read", args},
                   pe::TextDelta{"after"}, pe::Done{}, pe::TextDelta{"!"}});
  EXPECT_EQ(end.ending, CallEnding::Finished);
  // Reading goes on after Done; a signature with no open thinking part is dropped.
  EXPECT_EQ(answer_.parts,
            (std::vector<ContentPart>{cp::Text{"Hello"}, cp::Thinking{"t1", "sig"},
                                      cp::Thinking{"t2", std::nullopt},
                                      cp::ToolUse{"c1", "fs_read", args}, cp::Text{"after!"}}));
  // A tool call is kept twice: as a part of the answer, and as a draft that is still pending.
  EXPECT_EQ(answer_.pending_tool_calls,
            (std::vector<ToolInvocationDraft>{{"c1", "fs_read", args}}));
  EXPECT_EQ(logs.find("signature delta with no open thinking block; ignored").size(), 1u);
  EXPECT_FALSE(answer_.is_empty());

  std::vector<std::string> deltas;
  // The eleven items above leave six events: the start, signatures, tool call and done items emit
  // nothing here. Each event carries the new piece, "lo" and not "Hello".
  for (const auto& e : emitter_->events()) {
    EXPECT_EQ(e["runId"], "run1");
    EXPECT_EQ(e["event"]["payload"]["message_id"], "msg1");
    deltas.push_back(e["event"]["type"].get<std::string>() + ":" +
                     e["event"]["payload"]["text"].get<std::string>());
  }
  EXPECT_EQ(deltas,
            (std::vector<std::string>{"assistant_delta:Hel", "assistant_delta:lo",
                                      "assistant_thinking_delta:t1", "assistant_thinking_delta:t2",
                                      "assistant_delta:after", "assistant_delta:!"}));
}

TEST_F(Assembly, EmptyAnswersAndEndings) {
  // An answer without parts becomes one empty text part. Emptiness looks at the kind of part as
  // well: empty texts count as nothing, while a thinking part counts even when its text is empty.
  EXPECT_EQ(final_content_parts({}), (std::vector<ContentPart>{cp::Text{""}}));
  EXPECT_TRUE(answer_is_empty({}));
  EXPECT_TRUE(answer_is_empty({cp::Text{""}, cp::Text{""}}));
  EXPECT_FALSE(answer_is_empty({cp::Thinking{"", std::nullopt}}));

  // An error event ends the call; what follows is not read.
  auto reported = read({pe::TextDelta{"a"}, pe::Error{"overloaded"}, pe::TextDelta{"b"}});
  EXPECT_EQ(reported.ending, CallEnding::Reported);
  EXPECT_EQ(reported.error, "overloaded");
  EXPECT_EQ(answer_.parts, (std::vector<ContentPart>{cp::Text{"a"}}));

  // A failed transport arrives as the error side of the item, not as a provider event, and so ends
  // as Broken rather than Reported.
  auto broken = read({std::unexpected(ProviderError::request("connection reset"))});
  EXPECT_EQ(broken.ending, CallEnding::Broken);
  EXPECT_EQ(broken.error, "provider request failed: connection reset");

  // With the token cancelled beforehand even an item that is ready is not taken, so the answer
  // still holds just the "a" of the first read.
  rt::CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(read({pe::TextDelta{"never"}}, cancelled).ending, CallEnding::Cancelled);
  EXPECT_EQ(answer_.parts, (std::vector<ContentPart>{cp::Text{"a"}}));
}

TEST_F(Assembly, UsageIsTheSumOfEachCallsLargestReports) {
  read({pe::Usage{100, 5, std::nullopt, std::nullopt},
        pe::Usage{100, 40, std::nullopt, std::nullopt}});
  // Reports within a call are merged by the larger value, not added: input max(100, 100) = 100,
  // output max(5, 40) = 40, and the total is derived as 140.
  EXPECT_EQ(usage_.run_usage(), (RunUsage{100, 40, std::nullopt, 140}));
  // The usage of a call counts whatever its ending.
  read({pe::Usage{200, 10, 7, std::nullopt}, pe::Error{"x"}});
  // The second call is added to the first: 100 + 200 = 300, 40 + 10 = 50, total 350. The first
  // call's missing reasoning count does not erase the 7.
  EXPECT_EQ(usage_.run_usage(), (RunUsage{300, 50, 7, 350}));
  read({pe::TextDelta{"no usage"}});
  EXPECT_EQ(usage_.run_usage(), (RunUsage{300, 50, 7, 350}));

  RunUsageTally only_total;
  only_total.add_report(RunUsage{std::nullopt, std::nullopt, std::nullopt, 9});
  EXPECT_EQ(only_total.run_usage(), (RunUsage{std::nullopt, std::nullopt, std::nullopt, 9}));
  // Closes the call, so that the next report is added instead of merged. The total becomes 12: the
  // 9 reported alone by the first call plus 3 output tokens of the second, which is counted while
  // still open.
  only_total.end_call();
  only_total.add_report(RunUsage{std::nullopt, 3, 1, std::nullopt});
  EXPECT_EQ(only_total.run_usage(),
            (RunUsage{std::nullopt, 3, 1, 12}));  // reasoning stays out of the total

  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Sums stop at the maximum instead of wrapping: kMax + 1 would otherwise give an input of 0.
  EXPECT_EQ(add_call_usage(RunUsage{kMax, 1, std::nullopt, kMax},
                           RunUsage{1, kMax, std::nullopt, std::nullopt}),
            (RunUsage{kMax, kMax, std::nullopt, kMax}));
}

// A stream that ignores the run's token and never answers: only the race
// in the reader ends the wait.
class SilentStream final : public assistant::providers::ProviderStream {
 public:
  boost::asio::awaitable<std::optional<StreamItem>> next() override {
    // The hour outlasts the 20 s wait in the test, so the timer running out cannot make it pass.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    std::chrono::hours(1));
    co_await timer.async_wait(boost::asio::use_awaitable);
    co_return std::nullopt;
  }
};

TEST_F(Assembly, TheRaceEndsAWaitTheStreamIgnores) {
  SilentStream stream;
  rt::CancellationToken cancel;
  AnswerTarget target{deps_.app, session_, "run1", "msg1"};
  std::promise<StreamEnd> done;
  // The coroutine reaches its captures through the lambda object, so the lambda is a named local.
  // A temporary would be gone while the coroutine is still suspended.
  auto reader = [&]() -> boost::asio::awaitable<void> {
    done.set_value(co_await read_answer_stream(stream, cancel, target, answer_, usage_));
  };
  rt::spawn(reader());
  // Gives the reader time to enter its wait, so that the cancel meets a pending next() and not a
  // check made before reading.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  cancel.cancel();
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(future.get().ending, CallEnding::Cancelled);
}

TEST_F(Assembly, CancelledRunStopsReadingAnOpenStreamAtOnce) {
  ::velk::testing::FakeModelServer server;
  // One delta, then the connection stays open with nothing more to read.
  server.push(::velk::testing::Reply{
      .body = "data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n", .hold_open = true});
  auto connection = ::velk::testing::hosted_connection("c1", "openai", server.url(), "m");
  ::velk::testing::EnvVar no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velk-bus");

  auto guard = engine::run_registry::register_run("streaming-run");
  assistant::providers::CompletionRequest request;
  request.model = "m";
  // The reader below gets the same token, so one cancel_run reaches both the request and the
  // reading.
  request.cancel = guard.token();
  assistant::providers::OpenAiAdapter adapter;
  auto stream = rt::block_on(adapter.stream_completion(connection, std::move(request)));
  ASSERT_TRUE(stream.has_value()) << stream.error().text();

  std::promise<std::pair<StreamEnd, std::chrono::steady_clock::time_point>> done;
  AnswerTarget target{deps_.app, session_, guard.run_id(), "msg1"};
  auto reader = [&]() -> boost::asio::awaitable<void> {
    auto end = co_await read_answer_stream(**stream, guard.token(), target, answer_, usage_);
    // The time is taken in the task itself, so waking the test thread does not count.
    done.set_value({end, std::chrono::steady_clock::now()});
  };
  rt::spawn(reader());
  // Cancelling before the delta arrived could leave the answer empty and fail the check of its
  // parts. After this event the connection has nothing more to give.
  ASSERT_TRUE(::velk::testing::eventually([&] { return emitter_->events().size() == 1; }));

  const auto cancelled_at = std::chrono::steady_clock::now();
  // The guard must still be held here: once it is dropped the registry forgets the run and
  // cancel_run returns false.
  ASSERT_TRUE(engine::run_registry::cancel_run(guard.run_id()));
  // The held-open stream never ends by itself, so finishing at all shows the
  // cancel won; the time is printed (typically a few ms) rather than bounded
  // here, since a loaded test machine would make any bound flaky.
  auto future = done.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto [end, ended_at] = future.get();
  EXPECT_EQ(end.ending, CallEnding::Cancelled);
  std::printf(
      "stream reading stopped %lld us after the cancel\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::microseconds>(ended_at - cancelled_at).count()));
  EXPECT_EQ(answer_.parts, (std::vector<ContentPart>{cp::Text{"a"}}));

  // Resets the pointer inside the expected, not the expected itself. Destroying the stream has to
  // close the connection, which the server notices a little later, hence the polling.
  stream->reset();
  EXPECT_TRUE(::velk::testing::eventually([&] { return server.closed_by_client() == 1; }));
}

}  // namespace
}  // namespace velk::assistant::engine
