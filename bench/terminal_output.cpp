// Terminal output: `cat` of a 50 MB file (and of 500 MB, ten times it) in a
// terminal opened with `terminal_open`, from the write of the command line
// to the session's exit message on its channel, against a python3 loop that
// runs the same `cat` on a pty of its own and reads the pty in 64 KiB reads
// until the end. Alternating rounds; the ratio is the median of the
// per-round ratios (time of the channel / time of the bare loop), with
// their spread.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "commands/command_table.h"
#include "core/process.h"

namespace {

namespace fs = std::filesystem;
using velk::Json;
using Clock = std::chrono::steady_clock;

// Receives the session's messages and keeps totals instead of their contents. exited_ is never
// cleared, so each session needs an instance of its own.
class Counting : public velk::Channel {
 public:
  void send(const Json& message) override {
    std::lock_guard lock(mu_);
    if (message["type"] == "output") {
      // The size is worked out from the base64 length, without decoding: 4 characters count as 3
      // bytes, so a padded message such as "YQ==" counts 3 for its 1 byte.
      const auto& data = message["dataB64"].get_ref<const std::string&>();
      bytes_ += data.size() / 4 * 3;
      ++messages_;
    } else if (message["type"] == "exit") {
      exited_ = true;
      cv_.notify_all();
    }
  }
  void wait_exit() {
    std::unique_lock lock(mu_);
    // The predicate covers an exit message that arrives before the wait starts, as the flag is
    // already set by then.
    cv_.wait(lock, [&] { return exited_; });
  }
  std::size_t bytes() {
    std::lock_guard lock(mu_);
    return bytes_;
  }
  std::size_t messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  // Guards the fields below, since send may run on another thread than the one that waits and
  // reads.
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t bytes_ = 0;
  std::size_t messages_ = 0;
  bool exited_ = false;
};

// Turns the callback-style dispatch into a blocking call. The promise is shared because the reply
// callback holds it too, and there is no time-out: get() waits until that callback runs.
velk::CallResult call(velk::AppHandle& app, const std::string& name, Json args,
                      std::shared_ptr<velk::Channel> channel = nullptr) {
  auto promise = std::make_shared<std::promise<velk::CallResult>>();
  auto future = promise->get_future();
  // Ignores the reference it is asked to resolve, so the "t" passed to terminal_open could be any
  // name; without a channel argument it yields null.
  velk::ChannelResolver channels = [channel](const Json&) { return channel; };
  velk::Call c{name, std::move(args),
               [promise](velk::CallResult r) { promise->set_value(std::move(r)); }, channels};
  if (!velk::dispatch(app, std::move(c))) std::exit(2);
  return future.get();
}

// Seconds from the command line's write to the exit message.
double through_channel(velk::AppHandle& app, const fs::path& file, std::size_t& bytes) {
  auto channel = std::make_shared<Counting>();
  auto opened = call(app, "terminal_open",
                     {{"cols", 200}, {"rows", 50}, {"onEvent", {{"$channel", "t"}}}}, channel);
  if (!opened) {
    std::fprintf(stderr, "terminal_open: %s\n", opened.error().c_str());
    std::exit(1);
  }
  const std::string id = opened->get<std::string>();
  // Started after terminal_open has answered, so that call is not part of the time.
  const auto t0 = Clock::now();
  // exec replaces the shell with cat, so the end of cat ends the session and no second command is
  // needed to get the exit message.
  auto written = call(app, "terminal_write",
                      {{"sessionId", id}, {"data", "exec cat " + file.string() + "\n"}});
  if (!written) std::exit(1);
  channel->wait_exit();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  bytes = channel->bytes();
  (void)call(app, "terminal_close", {{"sessionId", id}});
  return s;
}

// The parent closes its slave end so that cat holds the last one; once cat exits, the read fails
// or returns nothing and the loop ends. Left open, it would block the last read for good.
constexpr const char* kBareLoop = R"py(
import os, pty, subprocess, sys, time
master, slave = pty.openpty()
t0 = time.monotonic()
p = subprocess.Popen(["cat", sys.argv[1]], stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
os.close(slave)
n = 0
while True:
    try:
        b = os.read(master, 65536)
    except OSError:
        break
    if not b:
        break
    n += len(b)
p.wait()
print(time.monotonic() - t0, n)
)py";

// Uses the seconds the script measured itself, which leaves out the interpreter's start-up.
double bare(const fs::path& script, const fs::path& file, std::size_t& bytes) {
  velk::proc::Command c;
  c.program = "python3";
  c.args = {script.string(), file.string()};
  auto out = velk::proc::run_blocking(std::move(c));
  if (!out || !out->success()) std::exit(3);
  double s = 0;
  unsigned long long n = 0;
  std::sscanf(out->stdout_text.c_str(), "%lf %llu", &s, &n);
  bytes = n;
  return s;
}

void measure(velk::AppHandle& app, const fs::path& dir, const fs::path& script, std::size_t mb,
             int rounds) {
  const fs::path file = dir / ("out-" + std::to_string(mb) + ".txt");
  {
    // The inner scope closes the file, and so flushes it, before any cat reads it.
    std::ofstream f(file, std::ios::binary);
    std::string line;
    for (int i = 0; i < 100; ++i) line += static_cast<char>('a' + i % 26);
    line += '\n';
    std::string block;
    while (block.size() < (1u << 20)) block += line;
    // Lines are 101 bytes, so 10382 of them make 1048582 bytes; cutting 6 leaves exactly 1 MiB,
    // and the file is mb MiB to the byte.
    block.resize(1u << 20);
    for (std::size_t i = 0; i < mb; ++i)
      f.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  std::vector<double> ratios, ours, theirs;
  std::size_t ours_bytes = 0, bare_bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    const double b = bare(script, file, bare_bytes);
    const double o = through_channel(app, file, ours_bytes);
    // Pairs two runs made back to back, so a slow spell of the machine weighs on both; above 1 the
    // channel is slower.
    ratios.push_back(o / b);
    ours.push_back(o);
    theirs.push_back(b);
  }
  // Sorts a copy and takes the middle, index 2 of 5 or 1 of 3. It needs at least one round.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  // Both are seconds; mb_ is the bare loop's median, not a size.
  const double mo = median(ours), mb_ = median(theirs);
  // Rates use the file's size, not the counted bytes, which can be larger because a pty may turn
  // "\n" into "\r\n".
  std::printf(
      "cat %4zu MB: channel %6.1f MB/s (%zu bytes), pty loop %6.1f MB/s (%zu bytes), "
      "ratio %.2f (spread %.2f-%.2f)\n",
      mb, static_cast<double>(mb) / mo, ours_bytes, static_cast<double>(mb) / mb_, bare_bytes,
      median(ratios), *std::min_element(ratios.begin(), ratios.end()),
      *std::max_element(ratios.begin(), ratios.end()));
  fs::remove(file);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  // mkdtemp writes the final name over the X's in place, hence a mutable string.
  std::string tmpl = (fs::temp_directory_path() / "velk-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path home = tmpl;
  ::setenv("HOME", (home / "home").c_str(), 1);
  ::setenv("VELK_HOME", (home / "velk-home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "home" / ".config").c_str(), 1);
  ::setenv("SHELL", "/bin/sh", 1);
  fs::create_directories(home / "home");
  const fs::path script = home / "loop.py";
  // The temporary stream closes at the end of this statement, so the script is complete before
  // python3 opens it.
  std::ofstream(script) << kBareLoop;

  auto manager = velk::ConfigManager::create();
  if (!manager) return 1;
  // Has to come before the manager is moved into the state below.
  auto index = velk::WorkspaceIndex::scan(manager->get());
  velk::AppHandle app;
  app.state = std::make_shared<velk::AppState>(std::move(*manager), std::move(index));

  measure(app, home, script, mb, 5);
  measure(app, home, script, mb * 10, 3);
  // Drops this reference to the state before its directories are deleted.
  app.state.reset();
  fs::remove_all(home);
  return 0;
}
