// Backend events to page listeners, and per-call channels.
#include <gtest/gtest.h>

#include "shell/base/event_hub.h"
#include "shell/support/commands.h"
#include "shell/support/harness.h"

namespace velk::testing {
namespace {

// The order of the members matters: the harness is built with a handler taken from the commands,
// so they must be constructed first, and they are destroyed last.
class Events : public ::testing::Test {
 protected:
  Events() : harness_(HarnessOptions{.handler = commands_.handler()}) {}
  TestCommands commands_;
  Harness harness_;
};

TEST_F(Events, EightThreadsOfAThousandEventsAllReachTheListener) {
  // Each payload names its thread and its index, and the map holds the last index per thread, so a
  // gap or a swap within one thread clears the flag while interleaving between threads is fine. A
  // thread's first index is not compared; losing it shows in the count. The command may answer
  // before its events have arrived, so the script polls for up to 500 rounds of 10 ms before it
  // unlistens.
  auto r = harness_.eval(R"(
    const seen = [];
    const last = new Map();
    let ordered = true;
    const unlisten = await __VELK__.listen('test://burst', (e) => {
      if (e.event !== 'test://burst' || typeof e.id !== 'number') ordered = false;
      const prev = last.get(e.payload.t);
      if (prev !== undefined && prev + 1 !== e.payload.i) ordered = false;
      last.set(e.payload.t, e.payload.i);
      seen.push(e.payload);
    });
    const sent = await __VELK__.invoke('emit_burst', {threads: 8, each: 1000});
    for (let i = 0; i < 500 && seen.length < sent; i++) await new Promise((r) => setTimeout(r, 10));
    await unlisten();
    return {sent, seen: seen.length, ordered};
  )");
  // The result is checked before it is dereferenced, and a script error is printed as the reason.
  ASSERT_TRUE(r) << r.error();
  // Events from one thread keep that thread's order.
  EXPECT_EQ(*r, (Json{{"sent", 8000}, {"seen", 8000}, {"ordered", true}}));
}

TEST_F(Events, PacedEventsReachThePageInBatchesAtMostOneAFrame) {
  // Four streams of a hundred events 2 ms apart: handed over one by one,
  // they would come in hundreds of batches.
  auto r = harness_.eval(R"(
    let seen = 0, batches = 0, inBatch = false, last = 0, ordered = true, arrived;
    const all = new Promise((done) => { arrived = done; });
    const next = new Map();
    const unlisten = await __VELK__.listen('test://burst', (e) => {
      if ((next.get(e.payload.t) ?? 0) !== e.payload.i) ordered = false;
      next.set(e.payload.t, e.payload.i + 1);
      seen++;
      last = performance.now();
      // Listeners of one batch run in one task; a microtask runs after it.
      if (!inBatch) { inBatch = true; batches++; queueMicrotask(() => { inBatch = false; }); }
      if (seen === 400) arrived();
    });
    const start = performance.now();
    const sent = await __VELK__.invoke('emit_burst', {threads: 4, each: 100, pauseMs: 2});
    await all;
    await unlisten();
    return {sent, seen, ordered, batches, ms: last - start};
  )");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["sent"], 400);
  EXPECT_EQ((*r)["ordered"], true);
  // Batches start at least a frame (16.7 ms) apart, however the machine is
  // loaded: all of them fit in the time the page waited for them.
  const int batches = (*r)["batches"].get<int>();
  const double ms = (*r)["ms"].get<double>();
  // With n batches there are n - 1 gaps. If the events took 200 ms, 13 batches would pass, as 12
  // gaps need 199.2 ms, and 14 would fail. The factor sits just under a frame to leave room for
  // rounding.
  EXPECT_LE((batches - 1) * 16.6, ms) << batches << " batches in " << ms << " ms";
}

TEST_F(Events, UnlistenStopsDeliveryAndOnlyListenersOfTheNameHear) {
  // The second listener serves as the clock: once it has heard 20 events, the second burst has
  // arrived, and the stopped listener must still stand at 10. The listener of the other name must
  // stay at zero throughout.
  auto r = harness_.eval(R"(
    const got = {a: 0, b: 0, other: 0};
    const stopA = await __VELK__.listen('test://burst', () => got.a++);
    const stopB = await __VELK__.listen('test://burst', () => got.b++);
    await __VELK__.listen('test://other', () => got.other++);
    await __VELK__.invoke('emit_burst', {threads: 1, each: 10});
    for (let i = 0; i < 300 && got.b < 10; i++) await new Promise((r) => setTimeout(r, 10));
    await stopA();
    await __VELK__.invoke('emit_burst', {threads: 1, each: 10});
    for (let i = 0; i < 300 && got.b < 20; i++) await new Promise((r) => setTimeout(r, 10));
    await stopB();
    return got;
  )");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"a", 10}, {"b", 20}, {"other", 0}}));
  // Asked of the shell itself, this shows that unlistening removed the registrations there and did
  // not just silence the page's callbacks.
  EXPECT_EQ(harness_.shell().events().listener_count("test://burst"), 0u);
}

TEST_F(Events, PageEmitReachesPageListenersWithEventIdAndPayload) {
  // The page is both sender and receiver here, and the listener gets the event wrapped with its
  // name and an id. The wait ends after about three seconds.
  auto r = harness_.eval(R"(
    let got = null;
    const stop = await __VELK__.listen('app://ping', (e) => { got = e; });
    await __VELK__.emit('app://ping', {n: 7});
    for (let i = 0; i < 300 && !got; i++) await new Promise((r) => setTimeout(r, 10));
    await stop();
    return got;
  )");
  ASSERT_TRUE(r) << r.error();
  // The value is still null if no event came in time, so this stops the test before the fields are
  // read.
  ASSERT_TRUE(r->is_object());
  EXPECT_EQ((*r)["event"], "app://ping");
  EXPECT_TRUE((*r)["id"].is_number_integer());
  EXPECT_EQ((*r)["payload"], (Json{{"n", 7}}));
}

// The listener is never removed by the page, so the reload alone must clear its registration.
// Otherwise events would go on being sent to a document that is gone. Reloading is asynchronous,
// hence the wait.
TEST_F(Events, NewDocumentStartsWithoutListeners) {
  ASSERT_TRUE(harness_.eval("await __VELK__.listen('test://burst', () => {}); return 1;"));
  EXPECT_EQ(harness_.shell().events().listener_count("test://burst"), 1u);
  webkit_web_view_reload(harness_.view());
  ASSERT_TRUE(
      run_until([&] { return harness_.shell().events().listener_count("test://burst") == 0; }));
}

TEST_F(Events, ChannelDeliversTenThousandMessagesInOrderThenReleases) {
  // The count is taken after the channel is made and so includes it; release brings it to one
  // less. The loop waits for both the last message and the release, since either may come after
  // the command's answer, and gives up after about ten seconds.
  auto r = harness_.eval(R"(
    let next = 0, ordered = true;
    const channel = new __VELK__.Channel((m) => { if (m.n !== next) ordered = false; next++; });
    const before = __VELK__._channelCount();
    const answer = await __VELK__.invoke('stream', {onEvent: channel, count: 10000});
    for (let i = 0; i < 1000 && (next < 10000 || __VELK__._channelCount() >= before); i++) {
      await new Promise((r) => setTimeout(r, 10));
    }
    return {answer, delivered: next, ordered, released: __VELK__._channelCount() === before - 1};
  )");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r,
            (Json{{"answer", 10000}, {"delivered", 10000}, {"ordered", true}, {"released", true}}));
}

// The page holds back early arrivals and lets go only after the message
// before the end marker.
TEST_F(Events, ChannelReordersByIndexAndReleasesAfterTheLastMessage) {
  // Messages are fed in by hand. Index 0 is delivered at once, while 2 and the end marker at 3
  // must wait for the missing 1. When 1 arrives, "b" and "c" go out in order and only then does
  // the channel close. The open state is read with no await in between, so receiving has to work
  // synchronously.
  auto r = harness_.eval(R"(
    const got = [];
    const channel = new __VELK__.Channel((m) => got.push(m));
    const id = channel.toJSON().__velkChannel;
    const before = __VELK__._channelCount();
    __VELK__._recv([{c: id, i: 0, m: 'a'}, {c: id, i: 2, m: 'c'}, {c: id, i: 3, end: 1}]);
    const heldOpen = __VELK__._channelCount() === before;
    __VELK__._recv([{c: id, i: 1, m: 'b'}]);
    return {got, heldOpen, released: __VELK__._channelCount() === before - 1};
  )");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Json{{"got", {"a", "b", "c"}}, {"heldOpen", true}, {"released", true}}));
}

TEST_F(Events, HandlesThatAreNotChannelsResolveToNothing) {
  // The handles fail in different ways: a zero id, an id given as text, a wrong key, no object at
  // all, and an extra key beside the right one. Each must reject with the bare text, and
  // "resolved" would reveal a call that was accepted.
  for (const char* handle : {"{\"__velkChannel\": 0}", "{\"__velkChannel\": \"1\"}", "{\"id\": 1}",
                             "5", "{\"__velkChannel\": 1, \"x\": 2}"}) {
    auto r = harness_.eval(std::string("try { await __VELK__.invoke('stream', {onEvent: ") +
                           handle + ", count: 1}); return 'resolved'; } catch (e) { return e; }");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, "onEvent is not a channel") << handle;
  }
}

}  // namespace
}  // namespace velk::testing
