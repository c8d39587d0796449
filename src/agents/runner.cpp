#include "agents/runner.h"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <utility>

#include "core/log.h"
#include "core/runtime.h"

namespace velk::agents::runner {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kRunnerTarget = "velk_lib::agents::runner";

// Without a stop token the loop sleeps on a plain timer, which the run time's
// stop destroys together with the loop. A token's wait would keep the loop's
// frame alive past that (the token's callback holds the waiting handler, and
// the frame holds the token), so it is used only when someone will cancel.
asio::awaitable<void> run_loop(AppHandle app, SharedScheduler scheduler, rt::Duration period,
                               std::optional<rt::CancellationToken> stop) {
  log::info(kRunnerTarget, "Agent runner background task started");
  for (;;) {
    // The next sleep starts only once the tick has ended: ticks never overlap.
    if (stop) {
      bool stopped = co_await rt::sleep(period, *stop);
      if (stopped) co_return;
    } else {
      co_await rt::sleep(period);
    }
    log::debug(kRunnerTarget, "Checking for ready agents...");
    std::string failure;
    try {
      // Built before the co_await (g++ 12 temporaries, see core/runtime.h).
      auto tick = run_next_agent(app, scheduler);
      auto outcome = co_await std::move(tick);
      if (!outcome) failure = outcome.error().text();
    } catch (const std::exception& e) {
      // The runner outlives any one tick: a throw is logged like an error.
      failure = e.what();
    }
    if (!failure.empty()) log::error(kRunnerTarget, "Agent runner error", {log::kv("error", failure)});
  }
}

void spawn_loop(AppHandle app, SharedScheduler scheduler, rt::Duration period,
                std::optional<rt::CancellationToken> stop) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(period).count();
  log::info(kRunnerTarget, "Starting agent runner", {log::kv("check_interval_secs", secs)});
  rt::spawn(run_loop(std::move(app), std::move(scheduler), period, std::move(stop)),
            "agent runner");
}

}  // namespace

std::string RunnerError::text() const {
  switch (kind) {
    case Kind::InstanceNotFound:
      return fmt::format("Agent instance not found: {}", detail);
    case Kind::ConfigNotFound:
      return fmt::format("Agent config not found: {}", detail);
    case Kind::Persistence:
      return fmt::format("Assistant persistence failed: {}", detail);
    case Kind::Session:
      return fmt::format("Assistant session failed: {}", detail);
    case Kind::NoProvider:
      return fmt::format("No provider configured: {}", detail);
  }
  return detail;
}

void start_agent_runner(AppHandle app, SharedScheduler scheduler) {
  // The loop ends when the run time stops.
  spawn_loop(std::move(app), std::move(scheduler), kCheckInterval, std::nullopt);
}

void start_agent_runner(AppHandle app, SharedScheduler scheduler, rt::Duration period,
                        rt::CancellationToken stop) {
  spawn_loop(std::move(app), std::move(scheduler), period, std::move(stop));
}

asio::awaitable<std::expected<void, RunnerError>> run_next_agent(AppHandle app,
                                                                 SharedScheduler scheduler) {
  // Scheduled runs come with the runner's own work (the agent lookup, the
  // manager session and the run with provider fallback); until then a tick
  // hands nothing out, so no instance is ever left marked running.
  std::expected<void, RunnerError> done;
  co_return done;
}

}  // namespace velk::agents::runner
