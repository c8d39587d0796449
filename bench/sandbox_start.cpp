// Starting `true` in the sandbox, against a bare bwrap command line with the
// same binds running `true`, in the same run. Two figures, each a ratio to
// its own bare bwrap:
// - without the session bus: profile (grants, environment, scratch
//   directory) and launcher against bwrap alone;
// - with the session bus, on a private dbus-daemon: the same plus the
//   filtering proxy, against bwrap binding the bus socket itself.
// - with network on: profile, launcher and the thread whose Landlock domain
//   keeps the command from the host's abstract sockets, against bare bwrap
//   sharing the host's network (how the launcher started it before the
//   scope); network off against the same; and bwrap under pasta, the
//   user-mode network stack that stands in where the kernel has no scope.
// The home is granted read-write and holds credential locations, so both
// sides mount their masks and the directories pinned above them.
// Also the ratio of bare bwrap to `true` run directly, for scale.
// Rounds alternate the sides; each side keeps its best round.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "assistant/sandbox/linux_bwrap.h"
#include "assistant/sandbox/profile.h"
#include "assistant/sandbox/runner.h"
#include "assistant/sandbox/session_bus.h"
#include "core/process.h"
#include "core/runtime.h"
#include "timing.h"

namespace {

namespace fs = std::filesystem;
namespace sb = velk::assistant::sandbox;
using velk::rt::block_on;

constexpr int kStarts = 20;
constexpr int kRounds = 7;

bool failed = false;

sb::SandboxCommand make_command(const fs::path& ws, bool bus, bool network = false) {
  sb::SandboxCommand c;
  c.argv = {"/bin/true"};
  c.cwd = ws;
  velk::ExecutionSandboxConfig settings{
      network ? velk::SandboxNetworkConfig::Enabled : velk::SandboxNetworkConfig::Disabled,
      bus ? velk::SandboxSessionBusConfig::Allow : velk::SandboxSessionBusConfig::Deny};
  // The home granted read-write, as a user may: its credential locations
  // are hidden and the directories above them pinned as mount points.
  const fs::path home(getenv("HOME"));
  c.profile = sb::profile::build(ws,
                                 {{home / "docs", velk::FilesystemPathAccess::ReadOnly},
                                  {home, velk::FilesystemPathAccess::ReadWrite}},
                                 settings);
  c.timeout_ms = 30000;
  c.max_output_chars = 100000;
  return c;
}

void velk_starts(const fs::path& ws, bool bus, bool network = false) {
  for (int i = 0; i < kStarts; ++i) {
    auto r = block_on(sb::runner::run_command(make_command(ws, bus, network)));
    if (!r || !r->success) {
      std::fprintf(stderr, "sandboxed true failed: %s\n",
                   r ? r->stderr_text.c_str() : r.error().c_str());
      failed = true;
    }
  }
}

void bare_starts(const velk::proc::Command& cmd) {
  for (int i = 0; i < kStarts; ++i) {
    auto r = velk::proc::run_blocking(cmd);
    if (!r || !r->success()) {
      std::fprintf(stderr, "bare start failed: %s\n",
                   r ? r->stderr_text.c_str() : r.error().text().c_str());
      failed = true;
    }
  }
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "velk-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path base(tmpl);
  const auto home = base / "home";
  const auto ws = home / "projects" / "ws1";
  fs::create_directories(ws / ".velk" / "memory");
  fs::create_directories(home / "docs");
  for (const char* location :
       {".ssh", ".config/velk/tmp", ".config/gcloud", ".config/gh", ".local/share/keyrings",
        ".local/share/opencode", ".claude", ".codex", ".cargo", ".docker"})
    fs::create_directories(home / location);
  for (const char* file :
       {".claude/.credentials.json", ".claude.json", ".codex/auth.json",
        ".local/share/opencode/auth.json", ".git-credentials", ".npmrc", ".docker/config.json"})
    if (std::FILE* f = std::fopen((home / file).c_str(), "w")) std::fclose(f);
  ::setenv("HOME", home.c_str(), 1);

  // A private session bus.
  const auto run_dir = base / "run";
  fs::create_directories(run_dir);
  fs::permissions(run_dir, fs::perms::owner_all);
  const auto socket = run_dir / "bus";
  ::setenv("XDG_RUNTIME_DIR", run_dir.c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket.string()).c_str(), 1);
  auto daemon = velk::proc::Child::spawn(
      {.program = "dbus-daemon",
       .args = {"--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket.string()}},
      {.stderr_mode = velk::proc::StderrMode::Discard});
  for (int i = 0; i < 2000 && !fs::exists(socket); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const bool have_bus = daemon && fs::exists(socket);

  // The bare command lines: the launcher's own arguments, without the
  // profile work, the proxy and the scratch preparation around them.
  auto plain = make_command(ws, false);
  auto plain_args = sb::linux_bwrap::bwrap_args(plain, {});
  if (!plain_args) {
    std::fprintf(stderr, "%s\n", plain_args.error().c_str());
    return 1;
  }
  auto bare_plain = sb::linux_bwrap::launch_command(*plain_args);
  auto bused = make_command(ws, true);
  sb::linux_bwrap::LaunchContext bus_ctx;
  bus_ctx.session_bus = sb::linux_bwrap::SessionBusBind{socket, socket};
  auto bare_bus = sb::linux_bwrap::launch_command(*sb::linux_bwrap::bwrap_args(bused, bus_ctx));
  const velk::proc::Command direct{.program = "/bin/true"};
  auto netted = make_command(ws, false, true);
  auto net_args = *sb::linux_bwrap::bwrap_args(netted, {});
  auto bare_net = sb::linux_bwrap::launch_command(net_args);
  auto pasta_net = sb::linux_bwrap::launch_command(net_args, true);
  const bool have_pasta = [&] {
    auto r = velk::proc::run_blocking(pasta_net);
    return r && r->success();
  }();

  // Warm-up: the first start pays for the scratch directory and page cache.
  velk_starts(ws, false);
  bare_starts(bare_plain);
  if (failed) {
    std::fprintf(stderr, "bwrap cannot run here; no figures\n");
    return 1;
  }

  double velk_ms = 1e300, bare_ms = 1e300, velk_bus_ms = 1e300, bare_bus_ms = 1e300,
         direct_ms = 1e300;
  double velk_net_ms = 1e300, bare_net_ms = 1e300, pasta_net_ms = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    auto side = [&](int which) {
      switch (which) {
        case 0:
          velk_ms = std::min(velk_ms, velk::bench::best_of(1, [&] { velk_starts(ws, false); }));
          break;
        case 1:
          bare_ms = std::min(bare_ms, velk::bench::best_of(1, [&] { bare_starts(bare_plain); }));
          break;
        case 2:
          if (have_bus)
            velk_bus_ms =
                std::min(velk_bus_ms, velk::bench::best_of(1, [&] { velk_starts(ws, true); }));
          break;
        case 3:
          if (have_bus)
            bare_bus_ms =
                std::min(bare_bus_ms, velk::bench::best_of(1, [&] { bare_starts(bare_bus); }));
          break;
        case 4:
          direct_ms = std::min(direct_ms, velk::bench::best_of(1, [&] { bare_starts(direct); }));
          break;
        case 5:
          velk_net_ms =
              std::min(velk_net_ms, velk::bench::best_of(1, [&] { velk_starts(ws, false, true); }));
          break;
        case 6:
          bare_net_ms =
              std::min(bare_net_ms, velk::bench::best_of(1, [&] { bare_starts(bare_net); }));
          break;
        case 7:
          if (have_pasta)
            pasta_net_ms =
                std::min(pasta_net_ms, velk::bench::best_of(1, [&] { bare_starts(pasta_net); }));
          break;
      }
    };
    for (int k = 0; k < 8; ++k) side(round % 2 ? 7 - k : k);
  }
  if (failed) return 1;

  auto per = [](double ms) { return ms / kStarts; };
  std::printf(
      "sandboxed true, no bus:   %.2f ms per start; bare bwrap %.2f ms; ratio %.2fx (goal <= "
      "1.2x)\n",
      per(velk_ms), per(bare_ms), velk_ms / bare_ms);
  if (have_bus) {
    std::printf(
        "sandboxed true, with bus: %.2f ms per start; bare bwrap %.2f ms; ratio %.2fx (goal <= "
        "1.2x)\n",
        per(velk_bus_ms), per(bare_bus_ms), velk_bus_ms / bare_bus_ms);
  } else {
    std::printf("sandboxed true, with bus: skipped (dbus-daemon did not start)\n");
  }
  std::printf(
      "sandboxed true, network on:  %.2f ms per start; bare bwrap sharing the host's network %.2f "
      "ms; "
      "ratio %.2fx (goal <= 1.5x)\n",
      per(velk_net_ms), per(bare_net_ms), velk_net_ms / bare_net_ms);
  std::printf(
      "sandboxed true, network off: %.2f ms per start; ratio %.2fx to bare bwrap sharing the "
      "host's network\n",
      per(velk_ms), velk_ms / bare_net_ms);
  if (have_pasta) {
    std::printf(
        "bwrap under pasta (the user-mode stack): %.2f ms per start; ratio %.2fx to bare bwrap "
        "sharing the "
        "host's network\n",
        per(pasta_net_ms), pasta_net_ms / bare_net_ms);
  } else {
    std::printf("bwrap under pasta (the user-mode stack): skipped (pasta did not run)\n");
  }
  std::printf("bare bwrap against true run directly: %.2f ms vs %.2f ms; ratio %.1fx\n",
              per(bare_ms), per(direct_ms), bare_ms / direct_ms);

  daemon = std::unexpected(velk::proc::Error{});
  std::error_code ec;
  fs::remove_all(base, ec);
  velk::rt::shutdown();
  return 0;
}
