// `yes` through bash_exec with the longest time-out: how long a cancel
// takes to come back, and how far the process's memory grows while the
// command streams, against the same `yes` run bare through proc::run with
// the same token, output bound and time-out, in the same run.
//
// Each trial starts the command, lets it stream for a while (sampling the
// resident set), cancels the token and times the wait for the answer.
// Trials alternate the sides; each side reports its median and its worst.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "assistant/sandbox/runner.h"
#include "assistant/tools/local_shell.h"
#include "assistant/tools/router.h"
#include "core/process.h"
#include "core/runtime.h"

namespace {

namespace fs = std::filesystem;
namespace tools = velk::assistant::tools;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kTrials = 7;
constexpr auto kStream = 800ms;  // how long the command writes before the cancel
constexpr auto kSample = 10ms;   // resident set sampling while it does
constexpr auto kCancelGoal = 200ms;

std::size_t rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6));
  return 0;
}

struct Trial {
  double cancel_ms = 0;    // cancel to answer
  long growth_kib = 0;     // peak resident set over the one before the start
  bool cancelled = false;  // the answer was the cancellation
};

using Answer = std::promise<bool>;

// Runs `start` (which spawns the command and fulfils the promise with
// whether it ended by the cancellation), streams, cancels, and times.
template <class Start>
Trial trial(Start start) {
  velk::rt::CancellationToken token;
  auto done = std::make_shared<Answer>();
  auto answered = done->get_future();
  const std::size_t before = rss_kib();
  std::size_t peak = before;
  start(token, done);
  for (auto until = Clock::now() + kStream; Clock::now() < until;) {
    std::this_thread::sleep_for(kSample);
    peak = std::max(peak, rss_kib());
  }
  Trial t;
  if (answered.wait_for(0ms) == std::future_status::ready) return t;  // ended early: a failure
  const auto cancelled_at = Clock::now();
  token.cancel();
  if (answered.wait_for(30s) != std::future_status::ready) return t;
  t.cancel_ms = std::chrono::duration<double, std::milli>(Clock::now() - cancelled_at).count();
  t.cancelled = answered.get();
  peak = std::max(peak, rss_kib());
  t.growth_kib = static_cast<long>(peak) - static_cast<long>(before);
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "velk-bench-cancel-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path base(tmpl);
  const auto home = base / "home";
  const auto ws = home / "work" / "ws";
  fs::create_directories(ws);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("VELK_HOME", (base / "velk-home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);

  const std::uint64_t timeout_ms = tools::local::kShellTimeoutMax;
  const std::size_t kept_bytes =
      velk::assistant::sandbox::runner::output_byte_bound(tools::local::kShellOutputDefault);
  // What the output may hold: the kept part of both streams.
  const long bound_kib = static_cast<long>(2 * kept_bytes / 1024);

  tools::AssistantDeps deps;
  auto velk_start = [&](velk::rt::CancellationToken token, std::shared_ptr<Answer> done) {
    velk::assistant::SessionContext s;
    s.agent_workspace_id = "w";
    s.workspace_id = "w";
    s.execution.shell.mode = velk::ShellAccessMode::Full;
    s.execution.sandbox.session_bus = velk::SandboxSessionBusConfig::Deny;
    auto context =
        tools::ToolExecutionContext::build("s", "r", "c", token, s, ws, tools::RunLists::create());
    auto task = [](tools::AssistantDeps deps, tools::ToolExecutionContext c, std::uint64_t timeout,
                   std::shared_ptr<Answer> p) -> boost::asio::awaitable<void> {
      velk::Json params = {{"command", "yes"}, {"timeoutMs", timeout}};
      std::string tool = "bash_exec";
      auto r = co_await tools::router::execute_tool_until_cancelled(deps, c, std::move(tool),
                                                                    std::move(params));
      if (!r && r.error() != "run cancelled")
        std::fprintf(stderr, "bash_exec: %s\n", r.error().c_str());
      p->set_value(!r && r.error() == "run cancelled");
    };
    velk::rt::spawn(task(deps, std::move(context), timeout_ms, std::move(done)));
  };
  auto bare_start = [&](velk::rt::CancellationToken token, std::shared_ptr<Answer> done) {
    auto task = [](velk::rt::CancellationToken token, std::uint64_t timeout, std::size_t kept,
                   std::shared_ptr<Answer> p) -> boost::asio::awaitable<void> {
      velk::proc::RunOptions options;
      options.timeout = std::chrono::milliseconds(timeout);
      options.cancel = std::move(token);
      options.max_output_bytes = kept;
      // Named, not built in the co_await (g++ 12, see core/runtime.h).
      velk::proc::Command command{.program = "yes"};
      auto r = co_await velk::proc::run(std::move(command), std::move(options));
      p->set_value(!r);
    };
    velk::rt::spawn(task(std::move(token), timeout_ms, kept_bytes, std::move(done)));
  };

  // Warm-up: the first sandbox start pays for the scratch directory.
  trial(velk_start);
  trial(bare_start);

  std::vector<double> velk_ms, bare_ms;
  long velk_growth = 0, bare_growth = 0;
  int failures = 0;
  for (int i = 0; i < kTrials; ++i) {
    for (int k = 0; k < 2; ++k) {
      const bool velk_side = (i % 2 == 0) == (k == 0);
      auto t = velk_side ? trial(velk_start) : trial(bare_start);
      if (!t.cancelled) {
        ++failures;
        continue;
      }
      (velk_side ? velk_ms : bare_ms).push_back(t.cancel_ms);
      auto& growth = velk_side ? velk_growth : bare_growth;
      growth = std::max(growth, t.growth_kib);
    }
  }
  velk::rt::shutdown();
  std::error_code ec;
  fs::remove_all(base, ec);
  if (velk_ms.empty() || bare_ms.empty()) {
    std::fprintf(stderr, "no trial was cancelled as expected (%d failed)\n", failures);
    return 1;
  }

  const double vm = median(velk_ms), bm = median(bare_ms);
  std::printf("yes cancelled after %lld ms of output, %d trials a side, time-out %llu ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(kStream).count()),
              kTrials, static_cast<unsigned long long>(timeout_ms));
  std::printf(
      "cancel to answer: bash_exec median %6.1f ms (worst %6.1f), bare proc::run median %6.1f ms "
      "(worst %6.1f), ratio %.2fx (goal: under %lld ms)\n",
      vm, *std::max_element(velk_ms.begin(), velk_ms.end()), bm,
      *std::max_element(bare_ms.begin(), bare_ms.end()), vm / bm,
      static_cast<long long>(kCancelGoal.count()));
  std::printf(
      "peak resident set growth while streaming: bash_exec %ld KiB, bare %ld KiB, "
      "kept-output bound %ld KiB (%.2fx of it)\n",
      velk_growth, bare_growth, bound_kib, static_cast<double>(velk_growth) / bound_kib);
  if (failures) std::printf("%d trials failed\n", failures);
  return failures ? 1 : 0;
}
