// The terminal registry over real child processes: closing everything at exit
// hangs up each running shell, and never one that was waited for.
#include "terminals/terminals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/process.h"
#include "core/runtime.h"
#include "support/eventually.h"

namespace velk::testing {
namespace {

using terminals::TerminalHandle;
using terminals::TerminalKiller;
using terminals::TerminalRegistry;

// Stands in for a session's shell.
std::shared_ptr<proc::Child> sleeper() {
  proc::Command command;
  command.program = "sleep";
  // Long enough that an ending seen by a test comes from a signal and not from the sleep running
  // out.
  command.args = {"60"};
  auto child = proc::Child::spawn(std::move(command), {.stderr_mode = proc::StderrMode::Discard});
  if (!child) throw std::runtime_error(child.error().message);
  return std::make_shared<proc::Child>(std::move(*child));
}

// Builds a handle with a child in its killer but no terminal and no threads. `waited` only sets
// the mark; the process itself may still be running, which lets a test find out whether it was
// signalled in spite of the mark.
std::shared_ptr<TerminalHandle> session_over(std::shared_ptr<proc::Child> child,
                                             bool waited = false) {
  auto handle = std::make_shared<TerminalHandle>();
  auto set = handle->killer.with([&](TerminalKiller& killer) {
    killer.child = std::move(child);
    killer.waited = waited;
  });
  EXPECT_TRUE(set);
  return handle;
}

// Waits for the child to end. No value means that it exited by itself or that the wait failed, so
// comparing with a signal number fails in both cases.
std::optional<int> ending_signal(proc::Child& child) {
  auto status = rt::block_on(child.wait());
  return status ? status->signal : std::nullopt;
}

TEST(TerminalRegistry, CloseAllHangsUpRunningShellsOnlyAndEmptiesTheRegistry) {
  TerminalRegistry registry;
  auto shared = registry;  // a copy reaches the same map

  auto first = sleeper();
  auto second = sleeper();
  auto reaped = sleeper();    // its reader has already waited for it
  auto poisoned = sleeper();  // its killer lock is poisoned
  shared.insert("first", session_over(first));
  shared.insert("second", session_over(second));
  shared.insert("reaped", session_over(reaped, /*waited=*/true));
  auto broken = session_over(poisoned);
  // An exception thrown inside with() still reaches the caller, but leaves the lock poisoned, so
  // later access to this killer is refused.
  EXPECT_THROW(broken->killer.with([](TerminalKiller&) { throw std::runtime_error("panic"); }),
               std::runtime_error);
  shared.insert("poisoned", broken);

  // The flags are collected first because close_all() empties the registry and get() then returns
  // null. Each is shared, so it can be read after its handle has gone.
  std::vector<std::shared_ptr<std::atomic<bool>>> closed;
  for (auto id : {"first", "second", "reaped", "poisoned"})
    closed.push_back(registry.get(id)->closed);

  registry.close_all();

  for (auto id : {"first", "second", "reaped", "poisoned"}) {
    EXPECT_EQ(registry.get(id), nullptr) << id;
    EXPECT_EQ(shared.get(id), nullptr) << id;
  }
  // All four sessions are marked closed, including the two whose shells must not be signalled.
  for (const auto& flag : closed) EXPECT_TRUE(flag->load());
  EXPECT_EQ(ending_signal(*first), SIGHUP);
  EXPECT_EQ(ending_signal(*second), SIGHUP);

  // Still running: a hang-up sent earlier would have ended them first.
  reaped->kill(SIGTERM);
  poisoned->kill(SIGTERM);
  EXPECT_EQ(ending_signal(*reaped), SIGTERM);
  EXPECT_EQ(ending_signal(*poisoned), SIGTERM);
}

// A second insert under the same id takes the place of the first handle, and remove() hands out
// the current one once, then null.
TEST(TerminalRegistry, InsertReplacesAndRemoveTakesOutOnce) {
  TerminalRegistry registry;
  auto older = std::make_shared<TerminalHandle>();
  auto newer = std::make_shared<TerminalHandle>();
  registry.insert("t", older);
  registry.insert("t", newer);
  EXPECT_EQ(registry.get("t"), newer);
  EXPECT_EQ(registry.remove("t"), newer);
  EXPECT_EQ(registry.remove("t"), nullptr);
  EXPECT_EQ(registry.get("t"), nullptr);
  EXPECT_FALSE(older->closed->load());  // replacing is not closing
}

// ---------------------------------------------------------------------------
// A session's threads over a real shell on a pseudo-terminal.

class RecordingChannel : public Channel {
 public:
  // `fail_from` is the number of messages kept before sends begin to throw: 1 keeps the first and
  // refuses the second, and -1 never refuses.
  explicit RecordingChannel(int fail_from = -1) : fail_from_(fail_from) {}
  void send(const Json& message) override {
    // Sends come from a session's thread while the test reads the record, so both sides take the
    // lock.
    std::lock_guard lock(mu_);
    if (fail_from_ >= 0 && static_cast<int>(sent_.size()) >= fail_from_) {
      ++refused_;
      throw std::runtime_error("the page is gone");
    }
    sent_.push_back(message);
  }
  std::vector<Json> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  int refused() const {
    std::lock_guard lock(mu_);
    return refused_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Json> sent_;
  int fail_from_;
  int refused_ = 0;
};

// Hands on to the recorder; only the flusher owns it, so it goes when the
// flusher has let go of the channel.
class Forward : public Channel {
 public:
  explicit Forward(std::shared_ptr<RecordingChannel> to) : to_(std::move(to)) {}
  void send(const Json& message) override { to_->send(message); }

 private:
  std::shared_ptr<RecordingChannel> to_;
};

struct Session {
  std::shared_ptr<TerminalHandle> handle = std::make_shared<TerminalHandle>();
  std::shared_ptr<proc::Child> child;
  std::weak_ptr<Channel> channel;  // expires once the flusher has let go

  bool waited() {
    // A killer that cannot be reached counts as not waited for, so a check that expects the mark
    // fails instead of passing by accident.
    return handle->killer.with([](TerminalKiller& k) { return k.waited; }).value_or(false);
  }
};

// Starts `script` under sh on a new pseudo-terminal and wires it up as a live session. The caller
// keeps the recorder, while the session holds the wrapping channel only weakly, so its expiry
// shows that the flusher has finished.
Session start_session(const std::string& script, std::shared_ptr<RecordingChannel> recorder) {
  std::shared_ptr<Channel> channel = std::make_shared<Forward>(std::move(recorder));
  Session s;
  auto pty = proc::Pty::open({.rows = 24, .cols = 80});
  if (!pty) throw std::runtime_error(pty.error().message);
  auto child = proc::Child::spawn(proc::Command{.program = "sh", .args = {"-c", script}},
                                  {.terminal = &*pty});
  if (!child) throw std::runtime_error(child.error().message);
  s.child = std::make_shared<proc::Child>(std::move(*child));
  EXPECT_TRUE(s.handle->killer.with([&](TerminalKiller& k) { k.child = s.child; }));
  // The reader needs a descriptor of its own, and it must be taken here, before the next line
  // moves the terminal into the handle.
  auto reader = pty->duplicate();
  EXPECT_TRUE(s.handle->master.with([&](auto& m) { m.emplace(std::move(*pty)); }));
  s.channel = channel;
  // This shared pointer points at the killer but shares ownership with the whole handle. The weak
  // pointer made from it therefore expires together with the session and does not keep it alive.
  std::weak_ptr<Guarded<TerminalKiller>> killer(
      std::shared_ptr<Guarded<TerminalKiller>>(s.handle, &s.handle->killer));
  // The channel is moved in, so no strong reference stays behind in this function.
  EXPECT_TRUE(terminals::spawn_io_threads(std::move(*reader), s.child, std::move(channel),
                                          s.handle->closed, killer));
  return s;
}

// The terminal's output may be split between messages at any point, so tests compare the joined
// text. Data that does not decode adds a "?", which makes an exact comparison fail.
std::string joined_output(const std::vector<Json>& messages) {
  std::string out;
  for (const auto& m : messages)
    if (m["type"] == "output") out += base64_decode(m["dataB64"].get<std::string>()).value_or("?");
  return out;
}

TEST(TerminalIoThreads, DeliversEverythingBeforeOneExitAndMarksTheShellWaited) {
  auto channel = std::make_shared<RecordingChannel>();
  auto s = start_session("printf 'first '; printf 'last'; exit 5", channel);
  // Once the channel has expired nothing more can be sent, so the record read next is final.
  EXPECT_TRUE(eventually([&] { return s.channel.expired(); }));
  auto sent = channel->sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), (Json{{"type", "exit"}, {"code", 5}}));
  // The bound leaves out the last message, the exit checked above; everything before it has to be
  // output.
  for (std::size_t i = 0; i + 1 < sent.size(); ++i) EXPECT_EQ(sent[i]["type"], "output");
  EXPECT_EQ(joined_output(sent), "first last");
  EXPECT_TRUE(s.waited());
  s.handle->close();  // waited for: nothing to signal, and nothing more sent
  EXPECT_EQ(channel->sent().size(), sent.size());
}

TEST(TerminalIoThreads, AClosedSessionSendsNoExit) {
  auto channel = std::make_shared<RecordingChannel>();
  // exec makes sleep take over the shell's own process, so the hang-up reaches the sleeping
  // program directly. Waiting for "ready" makes sure that the script is running before the session
  // is closed.
  auto s = start_session("echo ready; exec sleep 60", channel);
  EXPECT_TRUE(eventually(
      [&] { return joined_output(channel->sent()).find("ready") != std::string::npos; }));
  s.handle->close();
  // Both conditions are needed: the expired channel shows that no exit message can still follow,
  // and the mark shows that the shell's end was collected.
  EXPECT_TRUE(eventually([&] { return s.channel.expired() && s.waited(); }));
  EXPECT_EQ(s.child->wait_blocking()->signal, SIGHUP);
  for (const auto& m : channel->sent()) EXPECT_EQ(m["type"], "output");
}

TEST(TerminalIoThreads, AFailedSendEndsTheFlusherAndTheReaderStillReachesTheEnd) {
  // More than the reader may hold: it must drop what nobody can receive.
  auto channel = std::make_shared<RecordingChannel>(/*fail_from=*/1);
  // If the reader stopped along with the flusher, the terminal would fill up, head would block and
  // the shell would never reach its exit, so the waited mark below would not appear.
  auto s = start_session("yes | head -c 4000000; exit 2", channel);
  EXPECT_TRUE(eventually([&] { return s.channel.expired(); }));
  EXPECT_TRUE(eventually([&] { return s.waited(); }));
  EXPECT_EQ(channel->sent().size(), 1u);
  // One refusal and no more: the flusher must not try again after a send has failed.
  EXPECT_EQ(channel->refused(), 1);
}

TEST(TerminalWriter, ClosingStopsAWriteTheShellNeverReads) {
  auto pty = proc::Pty::open({.rows = 24, .cols = 80});
  ASSERT_TRUE(pty);
  auto child =
      proc::Child::spawn(proc::Command{.program = "sleep", .args = {"60"}}, {.terminal = &*pty});
  ASSERT_TRUE(child);
  auto writer = terminals::TerminalWriter::start(*pty->duplicate());
  ASSERT_TRUE(writer) << writer.error();
  auto small = (*writer)->submit("echo\r");
  auto answered = small.wait_for(std::chrono::seconds(20));
  // Three things are checked in turn: an answer came in time, the request was not dropped, and the
  // write succeeded. This shows a working writer before the one that stalls.
  ASSERT_TRUE(answered && *answered && **answered);
  // Far more than the terminal buffers for a reader that never comes.
  auto big = (*writer)->submit(std::string(8 << 20, 'x'));
  // Waits behind the 8 MiB write, which cannot finish because sleep never reads its input.
  auto queued = (*writer)->submit("after");
  // Lets go of the writer while the big write is stuck. The test goes on only if this returns
  // without anybody reading the terminal.
  writer->reset();
  // Stopped in the middle, or dropped before it began: either way answered.
  auto stopped = big.wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(stopped);
  // A value means that the write had begun and was broken off with the closing error; no value
  // means that it was dropped before it started. Which one happens depends on timing, so both are
  // accepted.
  if (*stopped) {
    EXPECT_EQ(**stopped, std::unexpected(std::string("the terminal session was closed")));
  }
  auto dropped = queued.wait_for(std::chrono::seconds(20));
  ASSERT_TRUE(dropped);
  EXPECT_FALSE(*dropped);  // never written: Closed
  child->kill(SIGKILL);
}

}  // namespace
}  // namespace velk::testing
