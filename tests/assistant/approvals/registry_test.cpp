// The pending-request registry under load: many waiting calls of several
// runs answered concurrently, each exactly once; and a workspace purge that
// cancels every affected run once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixture.h"

namespace velk {
namespace {

namespace ap = assistant::approvals;

// Drives two registries of waiting requests. The first test parks 100 coroutines in
// await_permission and lets four threads submit decisions for the same ids, so each request has
// one winning answer and three misses. The second registers path-grant entries directly, each
// owning the sending half of a oneshot, and uses the receiving halves to see which entries a
// replacement or a workspace purge dropped. Both then check the remaining counts and the emitted
// events.
class PendingRegistry : public testing::ApprovalsTest {};

TEST_F(PendingRegistry, ConcurrentRequestsResolveEachExactlyOnce) {
  constexpr int kRuns = 10, kPerRun = 10, kAll = kRuns * kPerRun;
  std::vector<std::optional<std::string>> got(kAll);
  std::mutex mu;
  std::atomic<int> finished = 0;
  for (int i = 0; i < kAll; ++i) {
    ap::PermissionRequest request;
    request.request_id = "req-" + std::to_string(i);
    request.workspace_id = ws_;
    // i = 37 is "cmd 7" of run-3: the ten requests of a run differ in command, and the same ten
    // commands recur in each run.
    request.command = "cmd " + std::to_string(i % kPerRun);
    request.segments = {{request.command, "cmd", assistant::tools::SegmentKind::Simple}};
    // Captures nothing and takes everything as parameters: those are kept in the coroutine frame,
    // while captures would die with this lambda object at the end of the iteration, before the
    // coroutine resumes.
    auto wait = [](AppHandle app, std::string run, ap::PermissionRequest request, int i,
                   std::vector<std::optional<std::string>>* got, std::mutex* mu,
                   std::atomic<int>* finished) -> boost::asio::awaitable<void> {
      auto r = co_await ap::await_permission(app, std::move(run), rt::CancellationToken{},
                                             std::move(request));
      std::string seen = !r    ? r.error()
                         : !*r ? "superseded"
                               : std::get<segment_decision::AllowAlways>((**r).at(0)).prefix;
      {
        std::lock_guard lock(*mu);
        (*got)[i] = seen;
      }
      // Counted after the slot is written, so once finished reaches kAll the main thread can read
      // got without the mutex.
      ++*finished;
    };
    rt::spawn(wait(app_, "run-" + std::to_string(i / kPerRun), std::move(request), i, &got, &mu,
                   &finished));
  }
  // All requests must be registered before the answerers start; an answer sent too early would
  // count as a miss and spoil the 3 * kAll total.
  ASSERT_TRUE(testing::eventually([&] {
    return ok("list_pending_permission_counts") == Json({{ws_, kAll}});
  }));

  // Four answerers, each answering every request: one answer per request
  // is delivered, the others find nothing.
  std::atomic<int> delivered = 0, missed = 0;
  std::vector<std::thread> answerers;
  for (int t = 0; t < 4; ++t)
    answerers.emplace_back([&, t] {
      for (int k = 0; k < kAll; ++k) {
        // Thread 2 starts at request 50 and wraps round to 49, so the threads cover all ids from
        // different starting points.
        const int i = (k + t * 25) % kAll;
        Json decision = {
            {"kind", "allowAlways"}, {"scope", "agent"}, {"prefix", "p" + std::to_string(i)}};
        auto r = call("submit_permission_decision", {{"requestId", "req-" + std::to_string(i)},
                                                     {"decisions", Json::array({decision})}});
        if (r)
          ++delivered;
        else if (r.error().starts_with("No pending approval"))
          ++missed;
      }
    });
  for (auto& t : answerers) t.join();
  EXPECT_EQ(delivered, kAll);
  EXPECT_EQ(missed, 3 * kAll);
  // A delivered decision does not mean that its coroutine has already resumed and stored the
  // result.
  ASSERT_TRUE(testing::eventually([&] { return finished == kAll; }));
  for (int i = 0; i < kAll; ++i) EXPECT_EQ(got[i], "p" + std::to_string(i));
  EXPECT_EQ(ok("list_pending_permission_counts"), Json::object());
  EXPECT_EQ(events_->trail("permissions://request").size(), static_cast<std::size_t>(kAll));
  EXPECT_TRUE(events_->trail("permissions://resolved").empty());
}

TEST_F(PendingRegistry, PurgeCancelsEachRunOnceAndKeepsOtherWorkspaces) {
  auto& registry = state().pending_path_grants;
  std::vector<rt::OneshotReceiver<ap::PendingPathGrantOutcome>> receivers;
  auto add = [&](std::string id, std::string run, std::optional<std::string> ws) {
    auto [tx, rx] = rt::oneshot<ap::PendingPathGrantOutcome>();
    ap::PathGrantRequest request;
    request.request_id = id;
    request.workspace_id = ws;
    request.requested_path = "/p/" + id;
    ap::PendingPathGrant entry{std::move(run), request, ws, std::nullopt, std::move(tx)};
    receivers.push_back(std::move(rx));
    return rt::block_on(registry.register_entry(id, std::move(entry)));
  };
  EXPECT_EQ(add("a", "run-b", "w1"), 1u);
  EXPECT_EQ(add("b", "run-a", "w1"), 2u);
  EXPECT_EQ(add("c", "run-b", "w1"), 3u);
  EXPECT_EQ(add("d", "run-b", "w2"), 1u);
  EXPECT_EQ(add("e", "run-c", std::nullopt), 1u);
  EXPECT_EQ(add("e", "run-c", std::nullopt), 1u) << "a repeated id replaces its entry";

  std::vector<std::string> cancelled;
  auto runs = rt::block_on(
      state().path_grants_purger->purge_workspace_canceling_runs("w1", [&](std::string_view run) {
        cancelled.emplace_back(run);
        return true;
      }));
  // Run-b owns both a and c but is listed once, and the order is by run name, not by registration.
  EXPECT_EQ(runs, (std::vector<std::string>{"run-a", "run-b"}));
  EXPECT_EQ(cancelled, runs);
  // Receivers 0 to 2 lost their senders in the purge, 4 when the second "e" replaced the first.
  // Receivers 3 and 5 are left out because their entries still wait, so recv would block.
  for (int i : {0, 1, 2, 4})
    EXPECT_FALSE(rt::block_on(receivers[i].recv())) << "closed without a value";
  // Entry "e" is still registered but has no workspace, so the snapshot does not show it.
  EXPECT_EQ(rt::block_on(registry.counts_snapshot()),
            (std::map<std::string, std::uint32_t>{{"w2", 1}}));
  auto e = rt::block_on(registry.take("e"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->remaining, 0u);
  EXPECT_TRUE(events_->trail("path-grants://").empty());
}

}  // namespace
}  // namespace velk
