// Invoke round trip (page -> backend -> page) against a page-only echo with
// the same serialisation and one event-loop hop, measured in the same view
// in the same run. Prints both per-call times and their ratio.
#include <cstdio>

#include "shell/shell.h"
#include "shell/support/page_eval.h"
#include "shell/support/xvfb.h"

using namespace velk;

int main() {
  testing::desktop_environment();
  const shell::ShellContext context = shell::generated_shell_context();
  shell::ShellOptions options;
  options.home = testing::fresh_dir("bench-home");
  auto handler = [](const AppHandle&, Call call) {
    if (call.name != "echo") return false;
    call.reply(call.args);
    return true;
  };
  auto created = shell::Shell::create(context, std::move(options), nullptr, handler);
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().c_str());
    return 1;
  }
  auto& shell = **created;
  shell.show();
  testing::run_until([&] { return !webkit_web_view_is_loading(shell.view()); });

  auto result = testing::eval_in_page(shell.view(), R"(
    const payload = {workspaceId: 'default', request: {path: 'src/main.cpp', limit: 50, flags: [true, false]}};
    // The page talking to itself: serialise, one task hop, parse.
    let pending = null;
    addEventListener('message', (e) => { if (pending && e.source === window) pending(JSON.parse(e.data).a); });
    const pageEcho = (value) => new Promise((resolve) => {
      pending = resolve;
      window.postMessage(JSON.stringify({c: 'echo', a: value}), '*');
    });
    const measure = async (call, n) => {
      for (let i = 0; i < 200; i++) await call(payload);  // warm up
      const t0 = performance.now();
      for (let i = 0; i < n; i++) await call(payload);
      return (performance.now() - t0) / n;
    };
    const rounds = [];
    for (let r = 0; r < 5; r++) {
      rounds.push({
        backend: await measure((v) => __VELK__.invoke('echo', v), 1000),
        page: await measure(pageEcho, 1000),
      });
    }
    const median = (xs) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    return {backend: median(rounds.map((r) => r.backend)), page: median(rounds.map((r) => r.page))};
  )", std::chrono::minutes(5));
  if (!result) {
    std::fprintf(stderr, "benchmark failed: %s\n", result.error().c_str());
    return 1;
  }
  const double backend = (*result)["backend"].get<double>();
  const double page = (*result)["page"].get<double>();
  std::printf("invoke round trip: %.1f us per call\n", backend * 1000);
  std::printf("page-only echo:    %.1f us per call\n", page * 1000);
  std::printf("ratio invoke / page-only echo: %.2f\n", backend / page);
  return 0;
}
