// The terminal registry over real child processes: closing everything at exit
// hangs up each running shell, and never one that was waited for.
#include "terminals.h"

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>

#include "core/process.h"
#include "core/runtime.h"

namespace velk::testing {
namespace {

using terminals::TerminalHandle;
using terminals::TerminalKiller;
using terminals::TerminalRegistry;

// Stands in for a session's shell.
std::shared_ptr<proc::Child> sleeper() {
  proc::Command command;
  command.program = "sleep";
  command.args = {"60"};
  auto child = proc::Child::spawn(std::move(command), {.stderr_mode = proc::StderrMode::Discard});
  if (!child) throw std::runtime_error(child.error().message);
  return std::make_shared<proc::Child>(std::move(*child));
}

std::shared_ptr<TerminalHandle> session_over(std::shared_ptr<proc::Child> child, bool waited = false) {
  auto handle = std::make_shared<TerminalHandle>();
  auto set = handle->killer.with([&](TerminalKiller& killer) {
    killer.child = std::move(child);
    killer.waited = waited;
  });
  EXPECT_TRUE(set);
  return handle;
}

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
  EXPECT_THROW(broken->killer.with([](TerminalKiller&) { throw std::runtime_error("panic"); }),
               std::runtime_error);
  shared.insert("poisoned", broken);

  std::vector<std::shared_ptr<std::atomic<bool>>> closed;
  for (auto id : {"first", "second", "reaped", "poisoned"}) closed.push_back(registry.get(id)->closed);

  registry.close_all();

  for (auto id : {"first", "second", "reaped", "poisoned"}) {
    EXPECT_EQ(registry.get(id), nullptr) << id;
    EXPECT_EQ(shared.get(id), nullptr) << id;
  }
  for (const auto& flag : closed) EXPECT_TRUE(flag->load());
  EXPECT_EQ(ending_signal(*first), SIGHUP);
  EXPECT_EQ(ending_signal(*second), SIGHUP);

  // Still running: a hang-up sent earlier would have ended them first.
  reaped->kill(SIGTERM);
  poisoned->kill(SIGTERM);
  EXPECT_EQ(ending_signal(*reaped), SIGTERM);
  EXPECT_EQ(ending_signal(*poisoned), SIGTERM);
}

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

}  // namespace
}  // namespace velk::testing
