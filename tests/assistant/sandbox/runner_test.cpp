#include "assistant/sandbox/runner.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "assistant/sandbox/scratch.h"
#include "core/fd.h"
#include "core/process.h"
#include "core/runtime.h"
#include "support/env_var.h"
#include "support/eventually.h"
#include "support/keyring_session.h"
#include "support/processes.h"
#include "support/temp_home.h"

namespace velk::assistant::sandbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::EnvVar;
using testing::eventually;

const std::string kMarker(runner::kTruncationMarker);

TEST(RunnerText, TruncatesByCharacters) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd" + kMarker},
      {"ééé", 3, "ééé"},
      {"éééé", 3, "ééé" + kMarker},
      {"a😀b", 2, "a😀" + kMarker},
      {"x", 0, kMarker},
      {"", 0, ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(runner::truncate_string(c.in, c.max), c.out) << c.in << " " << c.max;
  EXPECT_EQ(runner::truncate_string("abcde", 4).size(), 4 + 15u);
}

TEST(RunnerText, OutputFromBoundedStreamsMatchesTheWhole) {
  // Bytes kept while streaming must give the same answer as all of them:
  // multi-byte characters and ill-formed bytes (one U+FFFD each) included.
  const std::vector<std::string> streams = {std::string(100, 'a'),
                                            "é😀\xff\xfe" + std::string(40, 'z'),
                                            "\xe2\x82"
                                            "abc\xf0\x9f\x98\x80\xc3",
                                            std::string(30, '\x80'), "short"};
  for (const auto& s : streams) {
    for (std::size_t max : {0u, 1u, 3u, 5u, 17u, 64u}) {
      proc::Output whole;
      whole.exit_code = 0;
      whole.stdout_text = s;
      proc::Output kept = whole;
      kept.stdout_text = s.substr(0, std::min(s.size(), runner::output_byte_bound(max)));
      EXPECT_EQ(runner::to_output(kept, "/", max).stdout_text,
                runner::to_output(whole, "/", max).stdout_text)
          << max;
    }
  }
  EXPECT_EQ(
      runner::to_output(proc::Output{.exit_code = 0, .stdout_text = "a\xff"}, "/", 10).stdout_text,
      "a\xEF\xBF\xBD");
  EXPECT_EQ(runner::output_byte_bound(std::size_t(-1)), std::size_t(-1));

  auto signalled = runner::to_output(proc::Output{.exit_code = -1, .signal = 9}, "/w", 1);
  EXPECT_FALSE(signalled.exit_code);
  EXPECT_FALSE(signalled.success);
  EXPECT_EQ(signalled.cwd, fs::path("/w"));
  auto failed = runner::to_output(proc::Output{.exit_code = 3}, "/w", 1);
  EXPECT_EQ(failed.exit_code, 3);
  EXPECT_FALSE(failed.success);
}

TEST(RunnerChecks, RefusedBeforeAnythingStarts) {
  testing::TempDir dir("velk-runner");
  SandboxCommand c;
  c.cwd = dir.path();
  c.profile.workspace = dir.path();
  auto empty = rt::block_on(runner::run_command(c));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Sandbox command argv cannot be empty");

  c.argv = {"/bin/true"};
  std::ofstream(dir.path() / "file") << "x";
  for (auto cwd : {dir.path() / "missing", dir.path() / "file"}) {
    c.cwd = cwd;
    auto r = rt::block_on(runner::run_command(c));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Shell cwd does not exist or is not a directory: " + cwd.string());
  }

  // Without bwrap on PATH the sandbox is reported unavailable.
  c.cwd = dir.path();
  EnvVar path("PATH", (dir.path() / "no-bin").string());
  auto missing = rt::block_on(runner::run_command(c));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "Sandboxed shell is unavailable: bubblewrap (`bwrap`) is not installed or not on PATH");
}

// ---------------------------------------------------------------------------
// With the real bwrap. Where it cannot run here the tests say why and skip.

class Sandboxed : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch::forget_prepared_for_testing();
    ws = home.user_home() / "projects" / "ws1";
    fs::create_directories(ws / ".velk" / "memory");
    std::ofstream(ws / ".velk" / "config.json") << "{}";
    if (auto why = unavailable()) GTEST_SKIP() << "bwrap cannot run on this machine: " << *why;
  }

  // Why a trivial sandboxed command fails here, probed once.
  static std::optional<std::string> unavailable() {
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
      testing::TempDir dir("velk-probe");
      SandboxCommand c;
      c.argv = {"/bin/true"};
      c.cwd = c.profile.workspace = dir.path();
      c.timeout_ms = 20000;
      auto r = rt::block_on(runner::run_command(c));
      if (!r) return r.error();
      if (!r->success)
        return "exit " + std::to_string(r->exit_code.value_or(-1)) + ": " + r->stderr_text;
      return std::nullopt;
    }();
    return reason;
  }

  SandboxCommand command(std::string script, std::vector<SandboxPathGrant> grants = {},
                         ExecutionSandboxConfig settings = {SandboxNetworkConfig::Disabled,
                                                            SandboxSessionBusConfig::Deny}) {
    SandboxCommand c;
    c.argv = {"/bin/sh", "-c", std::move(script)};
    c.cwd = ws;
    c.profile = profile::build(ws, grants, settings);
    c.timeout_ms = 30000;
    c.max_output_chars = 100000;
    return c;
  }

  SandboxCommandOutput run_ok(SandboxCommand c) {
    auto r = rt::block_on(runner::run_command(std::move(c)));
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return r ? *r : SandboxCommandOutput{};
  }

  testing::TempHome home;
  fs::path ws;
};

// Lines of `text`.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Whether any process on the machine has `needle` in its command line. Only
// ever the last look, once everything a test knows of has ended: it finds
// what the test could not know of (a sandbox started after a cancel).
bool any_process_with(const std::string& needle) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (testing::command_line(std::stoi(name)).find(needle) != std::string::npos) return true;
  }
  return false;
}

// A sandboxed command that tells the test it runs: its script first opens a
// pipe in the workspace and writes a line to it, and everything it starts
// keeps the pipe open. Once the line is there the whole tree the test
// started exists, from the outer bwrap (our child) down to the shell; the
// pipe's end of file comes when the last process of the command has ended.
class Announced {
 public:
  Announced(const fs::path& ws, const std::string& name) : path_(ws / name) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0) << std::strerror(errno);
    pipe_ = UniqueFd(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ended_ = UniqueFd(::eventfd(0, EFD_CLOEXEC));
  }

  // What the script runs first (in the workspace, its working directory).
  std::string script(const std::string& body) const {
    return "exec 3>" + path_.filename().string() + "; echo up >&3; " + body;
  }

  // Until the command has said it runs (true) or its run has ended (false).
  // On true, every process from our child bwrap whose command line holds
  // `tag` down is held by a handle, and the bwrap's pid is answered.
  pid_t wait_running(const std::string& tag) {
    pollfd fds[] = {{pipe_.get(), POLLIN, 0}, {ended_.get(), POLLIN, 0}};
    for (;;) {
      while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
      if (fds[1].revents) return 0;
      char c;
      if (::read(pipe_.get(), &c, 1) == 1) break;
    }
    pid_t bwrap = 0;
    for (pid_t child : testing::children_of(::getpid())) {
      const auto line = testing::command_line(child);
      if (line.starts_with("bwrap") && line.find(tag) != std::string::npos) bwrap = child;
    }
    hold_tree(bwrap);
    return bwrap;
  }

  // Wakes a wait_running that is still waiting once the run has returned.
  void run_ended() { ::eventfd_write(ended_.get(), 1); }

  // Until every process of the command has ended: the tree held when it
  // said it ran, and all its script started since.
  void wait_all_ended() {
    for (const auto& p : tree_) testing::wait_ended(p);
    ::fcntl(pipe_.get(), F_SETFL, 0);
    char buf[64];
    while (::read(pipe_.get(), buf, sizeof buf) > 0) {
    }
  }

  std::size_t held() const { return tree_.size(); }

 private:
  void hold_tree(pid_t pid) {
    if (pid <= 0) return;
    tree_.push_back(testing::pidfd_of(pid));
    for (pid_t child : testing::children_of(pid)) hold_tree(child);
  }

  fs::path path_;
  UniqueFd pipe_, ended_;
  std::vector<UniqueFd> tree_;
};

bool accepts(const fs::path& socket) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

TEST_F(Sandboxed, SeesWhatIsGrantedAndNothingElse) {
  const auto h = home.user_home();
  fs::create_directories(h / "projects" / "ws2");
  std::ofstream(h / "projects" / "ws2" / "secret") << "s";
  fs::create_directories(h / ".ssh");
  std::ofstream(h / ".ssh" / "id_ed25519") << "key";
  fs::create_directories(h / "docs");
  std::ofstream(h / "docs" / "a.txt") << "doc-text";
  fs::create_directories(h / "out");

  const std::string script =
      "echo new > new.txt && echo ws-writable\n"
      "cat " +
      (h / "docs/a.txt").string() +
      "; echo\n"
      "(echo x > " +
      (h / "docs/b.txt").string() +
      ") 2>/dev/null || echo ro-refused\n"
      "echo y > " +
      (h / "out/c.txt").string() +
      " && echo rw-writable\n"
      "ls " +
      (h / "projects").string() +
      "\n"
      "test -e " +
      (h / "projects/ws2/secret").string() +
      " || echo sibling-hidden\n"
      "test -e " +
      (h / ".ssh").string() +
      " || echo ssh-hidden\n"
      "(echo evil > .velk/config.json) 2>/dev/null || echo config-refused\n"
      "mv .velk .velk-moved 2>/dev/null || echo metadata-pinned\n"
      "echo note > .velk/memory/note && echo memory-writable\n"
      "echo \"$HOME\"\n";
  auto out = run_ok(command(script, {{h / "docs", FilesystemPathAccess::ReadOnly},
                                     {h / "out", FilesystemPathAccess::ReadWrite}}));
  EXPECT_TRUE(out.success) << out.stderr_text;
  EXPECT_EQ(lines(out.stdout_text),
            (std::vector<std::string>{"ws-writable", "doc-text", "ro-refused", "rw-writable", "ws1",
                                      "sibling-hidden", "ssh-hidden", "config-refused",
                                      "metadata-pinned", "memory-writable", h.string()}))
      << out.stderr_text;
  EXPECT_TRUE(fs::exists(ws / "new.txt"));
  EXPECT_TRUE(fs::exists(h / "out" / "c.txt"));
  EXPECT_FALSE(fs::exists(h / "docs" / "b.txt"));
  EXPECT_TRUE(fs::exists(ws / ".velk" / "memory" / "note"));
  std::ifstream config(ws / ".velk" / "config.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(config), {}), "{}");
}

TEST_F(Sandboxed, NetworkOffCannotReachALoopbackServer) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  const auto port = std::to_string(ntohs(addr.sin_port));
  const std::string script = "bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + port +
                             "' 2>/dev/null && echo connected || echo refused";

  auto off =
      run_ok(command(script, {}, {SandboxNetworkConfig::Disabled, SandboxSessionBusConfig::Deny}));
  EXPECT_EQ(off.stdout_text, "refused\n");
  auto on =
      run_ok(command(script, {}, {SandboxNetworkConfig::Enabled, SandboxSessionBusConfig::Deny}));
  EXPECT_EQ(on.stdout_text, "connected\n");
}

TEST_F(Sandboxed, ExitStatusAndCutOutput) {
  auto three = run_ok(command("echo out; echo err >&2; exit 3"));
  EXPECT_EQ(three.exit_code, 3);
  EXPECT_FALSE(three.success);
  EXPECT_EQ(three.stdout_text, "out\n");
  EXPECT_EQ(three.stderr_text, "err\n");
  EXPECT_EQ(three.cwd, ws);

  // Ended by a signal from outside: no exit status. (A signal inside the
  // sandbox comes back as bwrap's exit status 128 + N.)
  // The outer bwrap, the one we started, is killed with its process group,
  // as a user's `kill -9 -PGID` would: the sandbox (PID namespace and all)
  // goes with it.
  Announced announced(ws, "running");
  pid_t bwrap = 0;
  std::thread killer([&] {
    bwrap = announced.wait_running("1000.301");
    if (bwrap > 0) ::kill(-bwrap, SIGKILL);
  });
  auto killed = run_ok(command(announced.script("exec sleep 1000.301")));
  announced.run_ended();
  killer.join();
  ASSERT_GT(bwrap, 0) << "the command never said it ran";
  EXPECT_FALSE(killed.exit_code);
  EXPECT_FALSE(killed.success);
  // bwrap, the sandbox's own init and the shell turned sleep.
  EXPECT_GE(announced.held(), 3u);
  announced.wait_all_ended();
  auto inner = run_ok(command("kill -9 $$"));
  EXPECT_EQ(inner.exit_code, 137);

  auto c = command("printf 'ééé\\377x'; head -c 1000000 /dev/zero | tr '\\0' a >&2");
  c.max_output_chars = 4;
  auto cut = run_ok(std::move(c));
  EXPECT_EQ(cut.stdout_text, "ééé\xEF\xBF\xBD" + kMarker);
  EXPECT_EQ(cut.stderr_text, "aaaa" + kMarker);
  EXPECT_TRUE(cut.success);
}

TEST_F(Sandboxed, ScratchBacksTmpWithinARun) {
  // The test's home lies under /tmp, so bwrap makes its mount points there.
  const std::string list = "ls -A /tmp | grep -v '^velk-test-'; ";
  auto first = run_ok(command(list + "echo kept > /tmp/f; echo \"$TMPDIR\""));
  EXPECT_EQ(first.stdout_text, "/tmp\n") << first.stderr_text;
  auto second = run_ok(command("cat /tmp/f"));
  EXPECT_EQ(second.stdout_text, "kept\n");

  // The next run of the application starts from an empty /tmp.
  scratch::forget_prepared_for_testing();
  auto next_run = run_ok(command(list));
  EXPECT_EQ(next_run.stdout_text, "");
}

TEST_F(Sandboxed, TimeOutAndCancelLeaveNothingRunning) {
  struct Case {
    const char* what;
    std::string tag;  // an argument only this case's processes carry
    std::string script;
    bool cancel;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"time-out", "1000.101", "sleep 1000.101 & sleep 1000.101; echo done", false,
       "Sandboxed shell command timed out after 700 ms"},
      {"time-out with output closed", "1000.102", "echo early; exec >&- 2>&-; sleep 1000.102",
       false, "Sandboxed shell command timed out after 700 ms"},
      {"cancel", "1000.103", "(sleep 1000.103 &) ; sleep 1000.103", true,
       "Sandboxed shell command was cancelled"},
  };
  for (const auto& c : cases) {
    Announced announced(ws, "running-" + c.tag);
    auto cmd = command(announced.script(c.script));
    cmd.timeout_ms = c.cancel ? 60000 : 700;
    auto token = cmd.cancel;
    pid_t bwrap = 0;
    std::thread watcher([&, token] {
      bwrap = announced.wait_running(c.tag);
      if (c.cancel) token.cancel();
    });
    auto r = rt::block_on(runner::run_command(std::move(cmd)));
    announced.run_ended();
    watcher.join();
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
    announced.wait_all_ended();
    // A time-out can come before the script has said anything, and what
    // had not started then has no handle; for that the whole table is
    // looked through once all that is known has ended.
    if (c.cancel) {
      EXPECT_GT(bwrap, 0) << c.what << ": the command never said it ran";
    }
    EXPECT_TRUE(eventually([&] { return !any_process_with("sleep " + c.tag); })) << c.what;
  }
}

// Cancelled the moment bwrap shows up, over and over: a stop that lands
// while the sandbox is still being set up must not leave it running.
TEST_F(Sandboxed, CancelWhileTheSandboxStartsLeavesNothingRunning) {
  for (int i = 0; i < 20; ++i) {
    const std::string tag = fmt::format("1000.2{:02}", i);
    auto cmd = command("(sleep " + tag + " &) ; sleep " + tag);
    cmd.timeout_ms = 60000;
    auto token = cmd.cancel;
    // Our own child, looked for until it shows up or the run has ended.
    std::atomic<bool> ended = false;
    std::thread canceller([&, token] {
      auto started = [&] {
        for (pid_t child : testing::children_of(::getpid())) {
          const auto line = testing::command_line(child);
          if (line.starts_with("bwrap") && line.find(tag) != std::string::npos) return true;
        }
        return false;
      };
      while (!ended && !started()) std::this_thread::sleep_for(1ms);
      token.cancel();
    });
    auto r = rt::block_on(runner::run_command(std::move(cmd)));
    ended = true;
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Sandboxed shell command was cancelled");
    ASSERT_TRUE(eventually([&] { return !any_process_with(tag); })) << "round " << i;
  }
}

TEST_F(Sandboxed, BubblewrapSetupFailureIsWorded) {
  auto elsewhere = home.root() / "elsewhere";
  fs::create_directories(elsewhere);
  auto c = command("true");
  c.cwd = elsewhere;
  auto r = rt::block_on(runner::run_command(std::move(c)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Sandboxed shell failed to start: bwrap: Can't chdir to " +
                                    elsewhere.string()))
      << r.error();
}

// An abstract socket that listens in the test process, on the host's
// network: what a desktop's session bus or X display looks like.
class AbstractListener {
 public:
  AbstractListener() : name_(fmt::format("velk-test-{}-{}", ::getpid(), counter_++)) {
    fd_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name_.data(), name_.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name_.size());
    ok_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
          ::listen(fd_.get(), 8) == 0;
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }

 private:
  static inline int counter_ = 0;
  std::string name_;
  UniqueFd fd_;
  bool ok_ = false;
};

// Connects to the abstract socket named by the argument: "connected" or
// "refused".
std::string abstract_connect(const std::string& name) {
  return "python3 -c 'import socket,sys; s=socket.socket(socket.AF_UNIX); "
         "s.connect(\"\\0\"+sys.argv[1])' " +
         name + " 2>/dev/null && echo connected || echo refused\n";
}

TEST_F(Sandboxed, NoAbstractSocketOfTheHostWithNetworkOnOrOff) {
  AbstractListener host;
  ASSERT_TRUE(host.ok());
  // One the sandbox makes for itself stays usable.
  const std::string own =
      "python3 -c 'import socket; l=socket.socket(socket.AF_UNIX); l.bind(\"\\0velk-own\"); "
      "l.listen(1); "
      "c=socket.socket(socket.AF_UNIX); c.connect(\"\\0velk-own\"); print(\"own-connected\")'\n";
  for (auto network : {SandboxNetworkConfig::Enabled, SandboxNetworkConfig::Disabled}) {
    auto out = run_ok(
        command(abstract_connect(host.name()) + own, {}, {network, SandboxSessionBusConfig::Deny}));
    EXPECT_EQ(lines(out.stdout_text), (std::vector<std::string>{"refused", "own-connected"}))
        << (network == SandboxNetworkConfig::Enabled ? "network on: " : "network off: ")
        << out.stderr_text;
  }
}

// A session bus on an abstract address, as dbus-launch makes one, with an
// unlocked keyring holding a secret.
TEST_F(Sandboxed, KeyringOnAnAbstractBusIsOutOfReachWhenTheBusIsDenied) {
  const auto keyring_home = home.root() / "keyring-home";
  const auto runtime_dir = home.root() / "keyring-run";
  fs::create_directories(keyring_home / ".local/share");
  fs::create_directories(runtime_dir);
  fs::permissions(runtime_dir, fs::perms::owner_all);
  const std::string address = fmt::format("unix:abstract=velk-test-bus-{}", ::getpid());
  const std::map<std::string, std::string> env = {
      {"DBUS_SESSION_BUS_ADDRESS", address},
      {"HOME", keyring_home.string()},
      {"XDG_DATA_HOME", (keyring_home / ".local/share").string()},
      {"XDG_RUNTIME_DIR", runtime_dir.string()}};
  // A bus that starts no service on demand: a call that came before the
  // keyring owned its name would otherwise start a second, locked keyring.
  const auto bus_config = home.root() / "bus.conf";
  std::ofstream(bus_config) << ::velk::testing::bare_session_bus_config(address);
  auto daemon = proc::Child::spawn(
      {.program = "dbus-daemon",
       .args = {"--config-file=" + bus_config.string(), "--nofork", "--nopidfile"}},
      {.stderr_mode = proc::StderrMode::Discard});
  ASSERT_TRUE(daemon) << daemon.error().text();
  auto bus_call = [&](std::string dest, std::string object, std::string method,
                      std::vector<std::string> args) {
    std::vector<std::string> argv = {
        "call",          "--address",       address,    "--dest",         std::move(dest),
        "--object-path", std::move(object), "--method", std::move(method)};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = proc::run_blocking({.program = "gdbus", .args = std::move(argv)}, {.timeout = 5s});
    return r && r->success() ? r->stdout_text : std::string();
  };
  ASSERT_TRUE(eventually([&] {
    return !bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId",
                     {})
                .empty();
  }));
  auto keyring = proc::Child::spawn({.program = "gnome-keyring-daemon",
                                     .args = {"--foreground", "--unlock", "--components=secrets"},
                                     .env_set = env,
                                     .stdin_data = "test-password"},
                                    {.stderr_mode = proc::StderrMode::Discard});
  ASSERT_TRUE(keyring) << keyring.error().text();
  // Ready once the daemon owns its name and its unlocked login keyring is
  // the default.
  ASSERT_TRUE(eventually([&] {
    return bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus.NameHasOwner", {"org.freedesktop.secrets"})
                   .find("true") != std::string::npos &&
           bus_call("org.freedesktop.secrets", "/org/freedesktop/secrets",
                    "org.freedesktop.Secret.Service.ReadAlias", {"default"})
                   .find("/collection/") != std::string::npos;
  })) << "the keyring did not come up on the bus";
  auto stored = [&] {
    auto r = proc::run_blocking(
        {.program = "secret-tool",
         .args = {"store", "--label=test", "service", "velk-test", "username", "ann"},
         .env_set = env,
         .stdin_data = "the-api-key"},
        {.timeout = 5s});
    return r && r->success();
  };
  ASSERT_TRUE(eventually(stored)) << "the keyring did not take the secret";

  // The command names the bus itself, as one that read /proc/net/unix would.
  const std::string script =
      "DBUS_SESSION_BUS_ADDRESS='" + address +
      "' secret-tool lookup service velk-test username ann 2>/dev/null; echo \" exit $?\"\n";
  auto outside = proc::run_blocking({.program = "/bin/sh", .args = {"-c", script}, .env_set = env});
  ASSERT_TRUE(outside && outside->stdout_text == "the-api-key exit 0\n")
      << (outside ? outside->stdout_text : "");
  for (auto network : {SandboxNetworkConfig::Enabled, SandboxNetworkConfig::Disabled}) {
    auto out = run_ok(command(script, {}, {network, SandboxSessionBusConfig::Deny}));
    EXPECT_EQ(out.stdout_text, " exit 1\n") << out.stderr_text;
  }
}

// Root outside is root inside the user namespace; with every capability
// dropped it cannot remount what is read-only.
TEST_F(Sandboxed, NoCapabilitiesSoReadOnlyStaysReadOnly) {
  const auto docs = home.user_home() / "docs";
  fs::create_directories(docs);
  const std::string script =
      "grep -E '^(CapEff|CapPrm|NoNewPrivs):' /proc/self/status | tr -s '\\t ' ' '\n"
      "mount -o remount,rw,bind " +
      docs.string() +
      " 2>/dev/null && echo remounted || echo remount-refused\n"
      "(echo x > " +
      (docs / "b.txt").string() +
      ") 2>/dev/null && echo written || echo grant-read-only\n"
      "mount -o remount,rw,bind .velk 2>/dev/null && echo remounted || echo remount-refused\n"
      "(echo evil > .velk/config.json) 2>/dev/null && echo written || echo config-read-only\n";
  auto out = run_ok(command(script, {{docs, FilesystemPathAccess::ReadOnly}}));
  EXPECT_EQ(lines(out.stdout_text),
            (std::vector<std::string>{"CapPrm: 0000000000000000", "CapEff: 0000000000000000",
                                      "NoNewPrivs: 1", "remount-refused", "grant-read-only",
                                      "remount-refused", "config-read-only"}))
      << out.stderr_text;
  EXPECT_FALSE(fs::exists(docs / "b.txt"));
  std::ifstream config(ws / ".velk" / "config.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(config), {}), "{}");
}

// The instance lock, like the rest of the metadata, cannot be written,
// replaced, moved or removed from inside.
TEST_F(Sandboxed, WorkspaceLockCannotBeTouched) {
  std::ofstream(ws / ".velk" / "lock") << "4242";
  const std::string script =
      "(echo 1 > .velk/lock) 2>/dev/null && echo written || echo write-refused\n"
      "mv .velk/lock .velk/memory/lock 2>/dev/null && echo moved || echo move-refused\n"
      "rm -f .velk/lock 2>/dev/null; test -e .velk/lock && echo still-there\n"
      "ln -sf /tmp/x .velk/lock 2>/dev/null && echo replaced || echo replace-refused\n"
      "touch .velk/lock.new 2>/dev/null && echo created || echo create-refused\n";
  for (auto network : {SandboxNetworkConfig::Enabled, SandboxNetworkConfig::Disabled}) {
    auto out = run_ok(command(script, {}, {network, SandboxSessionBusConfig::Deny}));
    EXPECT_EQ(lines(out.stdout_text),
              (std::vector<std::string>{"write-refused", "move-refused", "still-there",
                                        "replace-refused", "create-refused"}))
        << out.stderr_text;
  }
  std::ifstream lock(ws / ".velk" / "lock");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(lock), {}), "4242");
}

// A read-only grant of the whole home directory, as new agents have, does
// not show where credentials live; a grant that names one does.
TEST_F(Sandboxed, CredentialLocationsNeedAGrantOfTheirOwn) {
  const auto h = home.user_home();
  auto put = [](const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
  };
  put(h / ".ssh" / "id_ed25519", "ssh-key");
  put(h / ".gnupg" / "x", "gpg-key");
  put(h / ".netrc", "netrc-password");
  put(h / ".docker" / "config.json", "docker-token");
  put(h / ".docker" / "other", "docker-other");
  put(h / "docs" / "readme", "readme-text");
  // A location that is a link is hidden where it leads.
  put(h / "docs" / "kube" / "config", "kube-token");
  fs::create_directory_symlink("docs/kube", h / ".kube");
  // VELK's own home, here beside the user's home, under a wider grant.
  put(home.velk_home() / "config.json", "velk-config");

  const std::vector<fs::path> files = {h / ".ssh/id_ed25519",
                                       h / ".gnupg/x",
                                       h / ".netrc",
                                       h / ".docker/config.json",
                                       h / ".kube/config",
                                       h / "docs/kube/config",
                                       home.velk_home() / "config.json",
                                       h / "docs/readme",
                                       h / ".docker/other"};
  std::string script;
  for (const auto& f : files) script += "cat " + f.string() + " 2>/dev/null; echo \" $?\"\n";
  script += "touch " + (h / ".ssh" / "planted").string() + " 2>/dev/null; echo \"touch $?\"\n";

  const std::vector<SandboxPathGrant> wide = {{home.root(), FilesystemPathAccess::ReadOnly},
                                              {h, FilesystemPathAccess::ReadOnly}};
  auto out = run_ok(command(script, wide));
  EXPECT_EQ(lines(out.stdout_text),
            (std::vector<std::string>{" 1", " 1", " 1", " 1", " 1", " 1", " 1", "readme-text 0",
                                      "docker-other 0", "touch 0"}))
      << out.stderr_text;
  EXPECT_FALSE(fs::exists(h / ".ssh" / "planted"));

  auto granted = wide;
  granted.push_back({h / ".ssh", FilesystemPathAccess::ReadOnly});
  auto with_ssh = run_ok(command(script, granted));
  EXPECT_EQ(lines(with_ssh.stdout_text),
            (std::vector<std::string>{"ssh-key 0", " 1", " 1", " 1", " 1", " 1", " 1",
                                      "readme-text 0", "docker-other 0", "touch 1"}))
      << with_ssh.stderr_text;
}

// A private session bus with the Secret Service on it.
class SessionBus : public Sandboxed {
 protected:
  void SetUp() override {
    Sandboxed::SetUp();
    if (IsSkipped()) return;
    runtime_dir = home.root() / "run";
    fs::create_directories(runtime_dir);
    fs::permissions(runtime_dir, fs::perms::owner_all);
    const auto socket = runtime_dir / "bus";
    xdg.emplace("XDG_RUNTIME_DIR", runtime_dir.string());
    address.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socket.string());

    auto daemon = proc::Child::spawn({.program = "dbus-daemon",
                                      .args = {"--session", "--nofork", "--nopidfile",
                                               "--address=unix:path=" + socket.string()}},
                                     {.stderr_mode = proc::StderrMode::Discard});
    ASSERT_TRUE(daemon) << daemon.error().text();
    bus_daemon.emplace(std::move(*daemon));
    ASSERT_TRUE(eventually([&] { return fs::exists(socket); }));
    auto keyring = proc::Child::spawn(
        {.program = "gnome-keyring-daemon", .args = {"--foreground", "--components=secrets"}},
        {.stderr_mode = proc::StderrMode::Discard});
    ASSERT_TRUE(keyring) << keyring.error().text();
    keyring_daemon.emplace(std::move(*keyring));
    ASSERT_TRUE(eventually([&] {
      auto ping = proc::run_blocking(
          {.program = "gdbus",
           .args = ping_args("org.freedesktop.secrets", "/org/freedesktop/secrets")});
      return ping && ping->success();
    })) << "the Secret Service did not come up on the test bus";
  }

  static std::vector<std::string> ping_args(
      const std::string& dest, const std::string& object,
      const std::string& method = "org.freedesktop.DBus.Peer.Ping") {
    return {"call", "--session",     "--timeout", "5",        "--dest",
            dest,   "--object-path", object,      "--method", method};
  }
  static std::string gdbus_line(const std::string& dest, const std::string& object,
                                const std::string& method, const std::string& tag) {
    std::string line = "gdbus";
    for (const auto& a : ping_args(dest, object, method)) line += " " + a;
    return line + " >/dev/null 2>&1 && echo " + tag + "-answers || echo " + tag + "-silent\n";
  }

  // The filter in front of this test's bus: a child of ours, as the
  // runner starts it.
  pid_t proxy_pid() const {
    for (pid_t child : testing::children_of(::getpid())) {
      const auto line = testing::command_line(child);
      if (line.starts_with("xdg-dbus-proxy") &&
          line.find((runtime_dir / "bus").string()) != std::string::npos) {
        return child;
      }
    }
    return 0;
  }

  fs::path runtime_dir;
  std::optional<EnvVar> xdg, address;
  std::optional<proc::Child> bus_daemon, keyring_daemon;
};

TEST_F(SessionBus, ReachedThroughAFilterThatHidesTheKeyring) {
  const std::string script = gdbus_line("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus.GetId", "bus") +
                             gdbus_line("org.freedesktop.secrets", "/org/freedesktop/secrets",
                                        "org.freedesktop.DBus.Peer.Ping", "keyring") +
                             "echo \"$DBUS_SESSION_BUS_ADDRESS\"\n";
  auto allowed =
      run_ok(command(script, {}, {SandboxNetworkConfig::Disabled, SandboxSessionBusConfig::Allow}));
  EXPECT_EQ(lines(allowed.stdout_text),
            (std::vector<std::string>{"bus-answers", "keyring-silent",
                                      "unix:path=" + (runtime_dir / "bus").string()}))
      << allowed.stderr_text;

  auto denied =
      run_ok(command(script, {}, {SandboxNetworkConfig::Disabled, SandboxSessionBusConfig::Deny}));
  EXPECT_EQ(lines(denied.stdout_text),
            (std::vector<std::string>{"bus-silent", "keyring-silent", ""}));

  // One proxy serves the commands; one that has gone away is replaced.
  pid_t proxy = proxy_pid();
  ASSERT_GT(proxy, 0);
  auto again =
      run_ok(command(script, {}, {SandboxNetworkConfig::Disabled, SandboxSessionBusConfig::Allow}));
  EXPECT_EQ(lines(again.stdout_text)[0], "bus-answers");
  EXPECT_EQ(proxy_pid(), proxy);
  auto first = testing::pidfd_of(proxy);
  ::kill(proxy, SIGKILL);
  // Its socket refuses from here: a process has ended once its last thread
  // has, and that one has closed its files.
  testing::wait_ended(first);
  for (const auto& e : fs::directory_iterator(runtime_dir)) {
    if (e.path().filename().string().starts_with("velk-bus-")) {
      EXPECT_FALSE(accepts(e.path() / "bus")) << e.path();
    }
  }
  auto after =
      run_ok(command(script, {}, {SandboxNetworkConfig::Disabled, SandboxSessionBusConfig::Allow}));
  EXPECT_EQ(lines(after.stdout_text)[0], "bus-answers") << after.stderr_text;
  pid_t second = proxy_pid();
  ASSERT_GT(second, 0);
  EXPECT_NE(second, proxy);
  auto second_handle = testing::pidfd_of(second);

  // It goes with the run time, and takes its directory along. (The test's
  // own daemons first: they live on the run time too.)
  keyring_daemon.reset();
  bus_daemon.reset();
  rt::shutdown();
  testing::wait_ended(second_handle);
  for (const auto& e : fs::directory_iterator(runtime_dir)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("velk-bus-")) << e.path();
  }
}

}  // namespace
}  // namespace velk::assistant::sandbox
