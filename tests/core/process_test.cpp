/*
 * Runs real shell commands through the process layer and checks their output, exit status and
 * errors, and what is left running afterwards. Some tests use whole runs, where run_now or
 * run_blocking returns an output or an error; others hold a Child and talk to it over its pipes.
 * Scripts report the pids of their processes through files in a temporary directory, and the tests
 * look those pids up in /proc, so Linux is required. The checks for zombies and descriptors cover
 * the whole test process, so leftovers of an earlier test in it can show up there.
 */
#include "core/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/runtime.h"
#include "support/eventually.h"
#include "support/processes.h"
#include "support/temp_home.h"

namespace velk::proc {
namespace {

using testing::eventually;

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

class TempDir : public testing::TempDir {
 public:
  TempDir() : testing::TempDir("velk-proc") {}
};

// The temporary stream closes at the end of its statement, so the text is complete before the mode
// is set, and no writer is left that would make running a script fail with ETXTBSY. The default
// mode has no execute bit, which the start failure cases depend on.
void write_file(const fs::path& p, const std::string& text,
                fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
  std::ofstream(p) << text;
  fs::permissions(p, perms);
}

// A file that does not exist yet reads as an empty string, so callers can poll for one that a
// script has still to write.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Command sh(std::string script) {
  return Command{.program = "sh", .args = {"-c", std::move(script)}};
}

std::expected<Output, Error> run_now(Command cmd, RunOptions opts = {}) {
  return rt::block_on(run(std::move(cmd), std::move(opts)));
}

// Gone, or a zombie waiting for whoever adopted it: it runs no more.
bool not_running(pid_t pid) {
  // The line has the form "pid (name) state ...", and the name may itself contain spaces or
  // parentheses, so the state is taken two characters after the last ')'. For "42 (a) b) Z 1" that
  // gives Z. An empty line, as when the process vanishes between open and read, counts as still
  // running, and a polling caller simply asks again.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Our zombie children: each one is a child somebody forgot to reap.
int zombie_children() {
  int zombies = 0;
  for (pid_t child : testing::children_of(::getpid())) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string line;
    // A child that went away between the listing and this read is no zombie any more.
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') ++zombies;
  }
  return zombies;
}

int open_descriptors() {
  // The count includes the descriptor that the directory iterator itself holds, so only the
  // difference between two calls means anything.
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Returns the pids in the order of the names. The shell creates a file before echo writes to it,
// so existence is not enough: the text counts as complete only once it ends in a newline. If the
// wait runs out on an empty file, std::stoi throws.
std::vector<pid_t> read_pids(const fs::path& dir, std::initializer_list<const char*> names) {
  std::vector<pid_t> pids;
  for (auto* n : names) {
    std::string text;
    EXPECT_TRUE(eventually([&] {
      text = read_file(dir / n);
      return !text.empty() && text.back() == '\n';
    })) << n;
    pids.push_back(std::stoi(text));
  }
  return pids;
}

// ---------------------------------------------------------------------------

TEST(ProcessRun, DrainsLargeStdoutAndStderrTogetherWhileFeedingStdin) {
  // Interleaved 64 KiB chunks fill either pipe while the other is idle: a
  // runner that read one stream after the other would stall here.
  auto out =
      run_now(sh("i=0; while [ $i -lt 64 ]; do"
                 "  head -c 65536 /dev/zero | tr '\\0' o;"
                 "  head -c 65536 /dev/zero | tr '\\0' e >&2;"
                 "  i=$((i+1)); done"));
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_TRUE(out->success());
  // 64 rounds of 65536 bytes make 4 MiB on each stream, far more than a pipe holds by default, so
  // the script finishes only if both are being read.
  EXPECT_EQ(out->stdout_text, std::string(64 * 65536, 'o'));
  EXPECT_EQ(out->stderr_text, std::string(64 * 65536, 'e'));

  // cat echoes while we still write: stdin and stdout must flow at once.
  std::string big;
  for (int i = 0; i < 500000; ++i) big += "line " + std::to_string(i) + "\n";
  auto echoed = run_now(Command{.program = "cat", .stdin_data = big});
  ASSERT_TRUE(echoed.has_value()) << echoed.error().message;
  EXPECT_EQ(echoed->stdout_text.size(), big.size());
  // Compared as a bool, so a mismatch does not print several megabytes of text.
  EXPECT_TRUE(echoed->stdout_text == big);
}

TEST(ProcessRun, KeepsAtMostTheLimitAndStillDrainsTheRest) {
  RunOptions opts;
  // The limit counts for each stream by itself: stdout is cut at 1000 bytes while the six bytes of
  // stderr stay whole. As 300000 bytes do not fit in a default pipe, a runner that merely stopped
  // reading at the limit would leave tr blocked, and the shell would never reach its echo.
  opts.max_output_bytes = 1000;
  auto out = run_now(sh("head -c 300000 /dev/zero | tr '\\0' x; echo short >&2"), opts);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->success());
  EXPECT_EQ(out->stdout_text, std::string(1000, 'x'));
  EXPECT_TRUE(out->stdout_truncated);
  EXPECT_EQ(out->stderr_text, "short\n");
  EXPECT_FALSE(out->stderr_truncated);
}

TEST(ProcessRun, ExitStatusesAndSignals) {
  struct Case {
    const char* script;
    // Is -1 when a signal ended the shell, and the signal field then names it. In the scripts $$
    // is the shell's own pid, so it kills itself.
    int exit_code;
    std::optional<int> signal;
  } cases[] = {
      {"true", 0, std::nullopt},       {"exit 3", 3, std::nullopt},
      {"exit 255", 255, std::nullopt}, {"kill -TERM $$", -1, SIGTERM},
      {"kill -KILL $$", -1, SIGKILL},
  };
  for (const auto& c : cases) {
    auto out = run_now(sh(c.script));
    ASSERT_TRUE(out.has_value()) << c.script;
    EXPECT_EQ(out->exit_code, c.exit_code) << c.script;
    EXPECT_EQ(out->signal, c.signal) << c.script;
    EXPECT_EQ(out->success(), c.exit_code == 0) << c.script;
  }
}

TEST(ProcessRun, HonoursEnvironmentAndWorkingDirectory) {
  TempDir dir;
  ::setenv("VELK_PROC_TEST_INHERITED", "from parent", 1);
  ::setenv("VELK_PROC_TEST_REMOVED", "should vanish", 1);
  // An unset variable prints as nothing, so the empty second field in "from parent||a b=c|..." is
  // the removed one. The value "a b=c" shows that spaces and a further equals sign survive the
  // trip through the environment.
  const std::string show =
      "printf '%s|%s|%s|%s' \"$VELK_PROC_TEST_INHERITED\" \"$VELK_PROC_TEST_REMOVED\" "
      "\"$VELK_PROC_TEST_SET\" \"$(pwd)\"";
  struct Case {
    const char* name;
    Command cmd;
    std::string expected;
  } cases[] = {
      {"inherits", sh(show), "from parent|should vanish||" + fs::current_path().string()},
      {"sets, removes, moves",
       Command{.program = "sh",
               .args = {"-c", show},
               .cwd = dir.path(),
               .env_set = {{"VELK_PROC_TEST_SET", "a b=c"}},
               .env_remove = {"VELK_PROC_TEST_REMOVED"}},
       "from parent||a b=c|" + dir.path().string()},
      {"starts empty",
       Command{.program = "/bin/sh",
               .args = {"-c", show},
               .env_set = {{"VELK_PROC_TEST_SET", "only"}},
               .clear_env = true},
       "||only|" + fs::current_path().string()},
  };
  for (auto& c : cases) {
    auto out = run_now(c.cmd);
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message;
    EXPECT_EQ(out->stdout_text, c.expected) << c.name;
  }
  ::unsetenv("VELK_PROC_TEST_INHERITED");
  ::unsetenv("VELK_PROC_TEST_REMOVED");
}

TEST(ProcessRun, SearchesTheChildsOwnPath) {
  TempDir dir;
  write_file(dir.path() / "velk-proc-tool", "#!/bin/sh\necho tool ran\n", fs::perms::owner_all);
  Command cmd{.program = "velk-proc-tool",
              .env_set = {{"PATH", dir.path().string() + ":/usr/bin:/bin"}}};
  auto out = run_now(cmd);
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->stdout_text, "tool ran\n");

  // Without the PATH override the same name is not found, so the first run did find it through the
  // child's own environment, and the parent's PATH was not changed on the way.
  auto without = run_now(Command{.program = "velk-proc-tool"});
  ASSERT_FALSE(without.has_value());
  EXPECT_EQ(without.error().kind, Error::Kind::NotFound);
}

TEST(ProcessRun, StartFailuresAreErrorsNotExitCodes) {
  TempDir dir;
  write_file(dir.path() / "not-executable", "#!/bin/sh\necho no\n");
  struct Case {
    const char* name;
    Command cmd;
    Error::Kind kind;
    // The errno behind the failure, needed because the kind alone is coarse. ENOENT appears with
    // both kinds: as NotFound when the program is missing, and as SpawnFailed when the working
    // directory is. The strings with a NUL are built with an explicit length, since a plain
    // literal would end at the NUL and test nothing.
    int os_error;
  } cases[] = {
      {"unknown program", Command{.program = "velk-no-such-program-1f3a"}, Error::Kind::NotFound,
       ENOENT},
      {"missing path", Command{.program = "/nonexistent/velk/tool"}, Error::Kind::NotFound, ENOENT},
      {"empty name", Command{.program = ""}, Error::Kind::NotFound, ENOENT},
      {"not executable", Command{.program = (dir.path() / "not-executable").string()},
       Error::Kind::SpawnFailed, EACCES},
      {"on PATH but not executable",
       Command{.program = "not-executable", .env_set = {{"PATH", dir.path().string()}}},
       Error::Kind::SpawnFailed, EACCES},
      {"missing working directory", Command{.program = "true", .cwd = dir.path() / "gone"},
       Error::Kind::SpawnFailed, ENOENT},
      // exec would cut each of these at the NUL, short of what was checked.
      {"NUL in an argument", Command{.program = "true", .args = {std::string("/\0home", 6)}},
       Error::Kind::SpawnFailed, EINVAL},
      {"NUL in the program", Command{.program = std::string("true\0x", 6)},
       Error::Kind::SpawnFailed, EINVAL},
      {"NUL in the environment",
       Command{.program = "true", .env_set = {{"VELK_X", std::string("a\0b", 3)}}},
       Error::Kind::SpawnFailed, EINVAL},
  };
  for (auto& c : cases) {
    auto out = run_now(c.cmd);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().kind, c.kind) << c.name;
    EXPECT_EQ(out.error().os_error, c.os_error) << c.name;
    EXPECT_EQ(out.error().message, std::strerror(c.os_error)) << c.name;
    EXPECT_TRUE(out.error().failed_to_start()) << c.name;
  }
  EXPECT_EQ(run_now(Command{.program = "velk-no-such-program-1f3a"}).error().message,
            "No such file or directory");
}

TEST(ProcessRun, TimeOutKillsTheWholeGroup) {
  struct Case {
    const char* name;
    std::string script;
  } cases[] = {
      {"background child", "sleep 100 & echo $! > bg; echo $$ > leader; sleep 100"},
      // Ignores SIGTERM (and so does its sleep): only SIGKILL ends it.
      {"deaf to SIGTERM", "trap '' TERM; sleep 100 & echo $! > bg; echo $$ > leader; sleep 100"},
      // Closes its output at once but lives on: still a time-out.
      {"closed output", "exec >/dev/null 2>&1; sleep 100 & echo $! > bg; echo $$ > leader; wait"},
  };
  for (auto& c : cases) {
    TempDir dir;
    Command cmd = sh(c.script);
    cmd.cwd = dir.path();
    RunOptions opts;
    opts.timeout = 300ms;
    // SIGTERM comes first, and whatever is alive after the grace gets SIGKILL. An ignored signal
    // stays ignored across exec, which is why the sleep in the second case is deaf as well. The
    // message reports the 300 ms limit without the grace.
    opts.kill_grace = 100ms;
    auto out = run_now(cmd, opts);
    ASSERT_FALSE(out.has_value()) << c.name;
    EXPECT_EQ(out.error().kind, Error::Kind::TimedOut) << c.name;
    EXPECT_EQ(out.error().message, "timed out after 300 ms") << c.name;
    // Both pids are looked up, because the end of the leader alone would say nothing about the
    // background process it started.
    for (pid_t pid : read_pids(dir.path(), {"bg", "leader"})) {
      EXPECT_TRUE(eventually([&] { return not_running(pid); })) << c.name << " pid " << pid;
    }
  }
}

// A child that moved to a session of its own is out of the group's reach;
// only kill_children ends it with the run.
TEST(ProcessRun, KillChildrenReachesAChildInASessionOfItsOwn) {
  for (bool kill_children : {false, true}) {
    TempDir dir;
    // A non-interactive shell leaves a background job in its own group, so setsid is no group
    // leader and need not fork; $! therefore stays the pid of the sleep itself.
    Command cmd = sh("setsid sleep 100 & echo $! > bg; echo $$ > leader; wait");
    cmd.cwd = dir.path();
    RunOptions opts;
    // Long enough for a loaded machine to start the shell and write the pid.
    opts.timeout = 2s;
    opts.kill_grace = 100ms;
    opts.kill_children = kill_children;
    auto out = run_now(cmd, opts);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, Error::Kind::TimedOut);
    auto pids = read_pids(dir.path(), {"bg"});
    ASSERT_EQ(pids.size(), 1u);
    if (kill_children) {
      EXPECT_TRUE(eventually([&] { return not_running(pids[0]); }));
    } else {
      // The control case: the sleeper outlives the run, so the test has to kill it, or it would
      // linger for the rest of its 100 seconds.
      EXPECT_FALSE(not_running(pids[0]));
      ::kill(pids[0], SIGKILL);
    }
  }
}

TEST(ProcessRun, CancellationStopsTheRun) {
  TempDir dir;
  rt::CancellationToken token;
  RunOptions opts;
  // The copy in the options shares its state with token, so cancelling the outer one reaches the
  // run.
  opts.cancel = token;
  Command cmd = sh("sleep 100 & echo $! > bg; sleep 100");
  cmd.cwd = dir.path();
  // run_now occupies the main thread, so the cancel has to come from another. It waits for the
  // complete pid file, so that there is a background process to stop, and cancels even if that
  // wait gives up, which keeps the run from lasting the full sleep.
  std::thread canceller([&] {
    eventually([&] {
      auto text = read_file(dir.path() / "bg");
      return !text.empty() && text.back() == '\n';
    });
    token.cancel();
  });
  auto out = run_now(cmd, opts);
  canceller.join();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind, Error::Kind::Cancelled);
  for (pid_t pid : read_pids(dir.path(), {"bg"}))
    EXPECT_TRUE(eventually([&] { return not_running(pid); }));

  // Cancelled before the start: nothing is started at all.
  Command marker = sh("touch started");
  marker.cwd = dir.path();
  // Reuses the same options, whose token is already cancelled.
  auto early = run_now(marker, opts);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().kind, Error::Kind::Cancelled);
  EXPECT_FALSE(fs::exists(dir.path() / "started"));
}

TEST(ProcessRun, ManyRunsLeaveNoZombiesAndNoDescriptors) {
  // Warm up whatever the run time opens once (its threads, epoll).
  ASSERT_TRUE(run_now(Command{.program = "true"}).has_value());
  int fds_before = open_descriptors();
  rt::TaskSet set(16);
  std::atomic<int> ok = 0;
  for (int i = 0; i < 200; ++i) {
    // The lambda captures nothing and takes its data as parameters, because a coroutine keeps its
    // parameters in its frame, while captures would die with the temporary lambda at the end of
    // this statement. The counter goes by reference and must outlive the tasks, which set.wait()
    // ensures.
    set.spawn([](int n, std::atomic<int>& good) -> asio::awaitable<void> {
      RunOptions opts;
      Command cmd = sh("echo $0 >&2; exit " + std::to_string(n % 4));
      if (n % 10 == 0) {
        opts.timeout = 20ms;
        cmd = sh("sleep 5");
      }
      auto out = co_await run(std::move(cmd), opts);
      // Each tenth run, 20 of the 200, is meant to time out after 20 ms; the others exit with a
      // code from 0 to 3. A non-zero exit still yields an output, so both outcomes count as good
      // and other errors do not.
      if (out.has_value() || out.error().kind == Error::Kind::TimedOut) ++good;
    }(i, ok));
  }
  set.wait();
  EXPECT_EQ(ok, 200);
  // Checked at once, without polling: a finished run must already have reaped its child and closed
  // its pipes.
  EXPECT_EQ(zombie_children(), 0);
  EXPECT_EQ(open_descriptors(), fds_before);
}

TEST(ProcessRun, ChildHasOnlyItsStandardStreamsAndItsOwnGroup) {
  // An inheritable descriptor of ours must still stay out of the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  // The trailing read keeps the shell alive on its open stdin while the test looks at it in /proc.
  auto child = Child::spawn(sh("echo ready; read line"));
  ::close(leaky);
  ASSERT_TRUE(child.has_value());
  // Once it speaks, the loader is done with its own descriptors.
  ASSERT_EQ(rt::block_on(child->read_line_stdout()), "ready");
  std::vector<std::string> fds;
  std::string targets;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(child->pid()) + "/fd")) {
    std::error_code ec;
    fds.push_back(e.path().filename().string());
    targets += fds.back() + " -> " + fs::read_symlink(e.path(), ec).string() + "\n";
  }
  // A directory listing has no fixed order, so the names are sorted before they are compared.
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"})) << targets;

  std::string stat = read_file("/proc/" + std::to_string(child->pid()) + "/stat");
  // After the last ')' come the state, the parent and the group: in "7 (sh) S 3 7" the group is 7,
  // equal to the pid, which makes the child a group leader.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  char state = 0;
  pid_t ppid = 0, pgrp = 0;
  rest >> state >> ppid >> pgrp;
  EXPECT_EQ(pgrp, child->pid());
}

TEST(ProcessRun, BlockingVariantWorksOutsideTheRunTime) {
  // Starts as an error, so the checks below cannot pass unless the thread stored a real result.
  std::expected<Output, Error> out = std::unexpected(Error{Error::Kind::Io, "not run"});
  std::thread caller([&] {
    out = run_blocking(Command{.program = "echo", .args = {"plain", "thread"}});
  });
  caller.join();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->stdout_text, "plain thread\n");

  RunOptions opts;
  opts.timeout = 100ms;
  auto timed = run_blocking(sh("sleep 100"), opts);
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(timed.error().kind, Error::Kind::TimedOut);

  // From the blocking pool, the place long synchronous jobs run.
  auto pooled = rt::block_on(rt::blocking([] { return run_blocking(Command{.program = "true"}); }));
  EXPECT_TRUE(pooled.has_value() && pooled->success());
}

// ---------------------------------------------------------------------------

TEST(Child, TalksLineByLine) {
  auto child =
      Child::spawn(sh("while read l; do echo \"got $l\"; echo \"err $l\" >&2; done; printf tail"),
                   ChildOptions{.stderr_mode = StderrMode::Lines});
  ASSERT_TRUE(child.has_value()) << child.error().message;
  auto lines = rt::block_on([](Child& c) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    co_await c.write_stdin("one\r\ntwo\n");
    for (int i = 0; i < 2; ++i) seen.push_back((co_await c.read_line_stdout()).value_or("<eof>"));
    // The second stderr line, "err two", is left unread on purpose of the script's output being
    // small: it does not hold up the exit.
    seen.push_back((co_await c.read_line_stderr()).value_or("<eof>"));
    // The closed stdin ends the shell's read loop, and printf then writes "tail" without a
    // newline. The end of the stream delivers that remainder as a last line, and only the read
    // after it gives nullopt.
    c.close_stdin();
    for (int i = 0; i < 2; ++i) seen.push_back((co_await c.read_line_stdout()).value_or("<eof>"));
    auto status = co_await c.wait();
    seen.push_back(status ? "exit " + std::to_string(status->exit_code) : status.error().message);
    co_return seen;
  }(*child));
  // "one\r" comes back from read with its carriage return, echoed and stripped.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"got one", "got two", "err one", "tail", "<eof>", "exit 0"}));
}

TEST(Child, ALineLongerThanTheBoundEndsTheStream) {
  auto child = Child::spawn(
      sh("head -c 900 /dev/zero | tr '\\0' a; echo; head -c 5000 /dev/zero | tr '\\0' b; "
         "echo; echo after"),
      ChildOptions{.max_line_bytes = 1000});
  ASSERT_TRUE(child.has_value()) << child.error().message;
  auto first = rt::block_on(child->read_line_stdout());
  EXPECT_EQ(first, std::string(900, 'a'));
  EXPECT_FALSE(child->line_too_long());
  // The 900 bytes fit the bound of 1000, the 5000 do not, and no shortened line is handed out.
  // Since nullopt also marks an ordinary end, line_too_long() is what tells the two apart.
  EXPECT_EQ(rt::block_on(child->read_line_stdout()), std::nullopt);
  EXPECT_TRUE(child->line_too_long());
  EXPECT_EQ(rt::block_on(child->read_line_stdout()), std::nullopt)
      << "nothing after the cut is read";
}

// Armed between fork and exec: the child starts as any other (its own
// group, its directory, only its three streams) and dies with the thread
// that started it.
TEST(Child, AParentDeathSignalIsArmedInTheForkedChild) {
  TempDir dir;
  // Field 5 of the stat line is the process group. Listing /proc/$$/fd shows the shell's
  // descriptors and not those of ls. The final exec keeps the pid, and the armed signal stays in
  // force across it.
  Command cmd =
      sh("cut -d' ' -f5 /proc/$$/stat; echo $$; pwd; ls /proc/$$/fd | tr '\\n' ' '; echo; exec "
         "sleep 600");
  cmd.cwd = dir.path();
  cmd.parent_death_signal = SIGKILL;
  std::optional<Child> child;
  std::vector<std::string> lines;
  // Linux sends the parent death signal when the thread that created the child ends, even if its
  // process lives on, so the end of this thread is what kills the child. The four lines are read
  // inside it, while the shell is still alive.
  std::thread([&] {
    auto spawned = Child::spawn(cmd);
    ASSERT_TRUE(spawned.has_value()) << spawned.error().message;
    child.emplace(std::move(*spawned));
    for (int i = 0; i < 4; ++i)
      lines.push_back(rt::block_on(child->read_line_stdout()).value_or("<eof>"));
  }).join();
  // A failed ASSERT in the thread leaves only the lambda, so the test checks again here before it
  // uses the child.
  ASSERT_TRUE(child);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], lines[1]) << "leads a group of its own";
  EXPECT_EQ(lines[1], std::to_string(child->pid()));
  EXPECT_EQ(lines[2], dir.path().string());
  EXPECT_EQ(lines[3], "0 1 2 ");
  auto status = rt::block_on(child->wait());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL) << "the thread that started it is gone";
}

TEST(Child, HandsOverStandardErrorThatOutlivesIt) {
  // A helper holds the pipe after the leader has exited; dropping the
  // child stops its group, and the taken end then reads to its end.
  auto child = Child::spawn(sh("echo early >&2; sleep 30 &"),
                            ChildOptions{.stderr_mode = StderrMode::Lines});
  ASSERT_TRUE(child.has_value()) << child.error().message;
  UniqueFd err = child->take_stderr();
  ASSERT_TRUE(err);
  // Taking the descriptor moves it out: a second take gives an empty one, and line reads on the
  // child find no stream.
  EXPECT_FALSE(child->take_stderr());
  EXPECT_EQ(rt::block_on(child->read_line_stderr()), std::nullopt);
  ASSERT_TRUE(rt::block_on(child->wait()));
  // Assigning an error destroys the Child inside the expected, which is how it is dropped here.
  child = std::unexpected(Error{Error::Kind::Io, "dropped"});
  ::fcntl(err.get(), F_SETFL, ::fcntl(err.get(), F_GETFL) & ~O_NONBLOCK);
  std::string text;
  char buffer[64];
  // Needs the blocking mode restored above: on a non-blocking descriptor a read could return -1
  // with EAGAIN before the end, and the loop would stop too early.
  for (ssize_t n; (n = ::read(err.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  EXPECT_EQ(text, "early\n");
}

TEST(Child, CollectsStderrAndFeedsGivenInput) {
  Command cmd = sh("cat; echo done >&2; exit 4");
  cmd.stdin_data = "given\n";
  auto child = Child::spawn(cmd);
  ASSERT_TRUE(child.has_value());
  auto result = rt::block_on([](Child& c) -> asio::awaitable<std::string> {
    auto line = co_await c.read_line_stdout();
    // With stdin_data the input belongs to the spawn, which closes it after the data so that cat
    // can end; a later write is therefore refused.
    auto refused = co_await c.write_stdin("more");
    auto status = co_await c.wait();
    auto err = co_await c.stderr_to_end();
    co_return line.value_or("<eof>") + "|" + (refused ? "accepted" : "refused") + "|" +
        (status ? std::to_string(status->exit_code) : status.error().message) + "|" + err;
  }(*child));
  EXPECT_EQ(result, "given|refused|4|done\n");
  // Reading stderr to its end does not use it up, so the collected text is still there.
  EXPECT_EQ(child->collected_stderr(), "done\n");
}

TEST(Child, DestructionKillsTheGroupAndReaps) {
  TempDir dir;
  Command cmd = sh("sleep 100 & echo $! > bg; echo $$ > leader; sleep 100");
  cmd.cwd = dir.path();
  std::vector<pid_t> pids;
  {
    auto child = Child::spawn(cmd);
    ASSERT_TRUE(child.has_value());
    pids = read_pids(dir.path(), {"bg", "leader"});
    EXPECT_EQ(child->pid(), pids[1]);
    // A wait that was given up on must not keep the child from its end.
    bool gave_up = rt::block_on([](Child& c) -> asio::awaitable<bool> {
      using namespace asio::experimental::awaitable_operators;
      // The operator finishes with whichever side is first and cancels the other. Index 1 is the
      // sleep, so the wait was abandoned while the child was running.
      auto raced = co_await (c.wait() || rt::sleep(20ms));
      co_return raced.index() == 1;
    }(*child));
    EXPECT_TRUE(gave_up);
  }
  for (pid_t pid : pids) EXPECT_TRUE(eventually([&] { return not_running(pid); })) << pid;
  // Polled, so the test does not demand that the reaping is complete the moment the destructor
  // returns.
  EXPECT_TRUE(eventually([] { return zombie_children() == 0; }));
}

TEST(Child, TerminateEscalatesToKill) {
  struct Case {
    const char* script;
    // The signal that really ended the shell. The plain script dies of SIGTERM, while the one that
    // ignores it outlasts the 200 ms grace and reports SIGKILL.
    int signal;
  } cases[] = {
      {"echo ready; sleep 100", SIGTERM},
      {"trap '' TERM; echo ready; sleep 100", SIGKILL},
  };
  for (const auto& c : cases) {
    auto child = Child::spawn(sh(c.script));
    ASSERT_TRUE(child.has_value());
    auto status = rt::block_on([](Child& ch) -> asio::awaitable<std::expected<ExitStatus, Error>> {
      co_await ch.read_line_stdout();  // the trap is in place
      co_return co_await ch.terminate(200ms);
    }(*child));
    ASSERT_TRUE(status.has_value()) << status.error().message;
    EXPECT_EQ(status->signal, c.signal) << c.script;
    EXPECT_FALSE(status->success());
  }
}

TEST(Child, ShutdownReleasesWhatPendingTasksOwn) {
  TempDir dir;
  Command cmd = sh("echo $$ > leader; sleep 100");
  cmd.cwd = dir.path();
  auto [started_tx, started_rx] = rt::oneshot<bool>();
  // The Child lives in the frame of this coroutine. When shutdown destroys the pending task, the
  // frame goes with it, and the Child's destructor ends the process.
  rt::spawn([](Command c, rt::OneshotSender<bool> started) -> asio::awaitable<void> {
    auto child = Child::spawn(std::move(c));
    started.send(child.has_value());
    if (child) co_await child->wait();  // never finishes on its own
  }(cmd, std::move(started_tx)));
  auto started = started_rx.wait_for(20s);
  ASSERT_TRUE(started && started->value_or(false));
  // Waits until the shell has written its pid, which must be known before the shutdown kills it.
  auto pids = read_pids(dir.path(), {"leader"});

  rt::shutdown();
  EXPECT_TRUE(eventually([&] { return not_running(pids[0]); }));
  EXPECT_EQ(zombie_children(), 0);
  // The next use starts a fresh run time.
  auto out = run_now(Command{.program = "true"});
  EXPECT_TRUE(out.has_value() && out->success());
}

// A run on the blocking pool (a git fetch, say) is stopped when the run time
// stops, so the process exits promptly instead of waiting for the child.
TEST(Run, StoppingTheRunTimeEndsRunsOnTheBlockingPool) {
  // A promise can only be moved, so a shared pointer keeps the job copyable. It also keeps the
  // promise alive for as long as the job needs it, even if the test body has returned.
  auto result = std::make_shared<std::promise<std::expected<Output, Error>>>();
  auto answer = result->get_future();
  auto job = [result] { result->set_value(run_blocking(sh("sleep 60"))); };
  auto task = [](decltype(job) j) -> asio::awaitable<void> { co_await rt::blocking(std::move(j)); };
  rt::spawn(task(std::move(job)));
  // Nothing reports that the sleep has started, so this pause gives the pool time to launch it.
  std::this_thread::sleep_for(300ms);

  const auto before = std::chrono::steady_clock::now();
  rt::shutdown();
  // The bound is generous for a busy machine yet well below the 60 seconds of the sleep, so a
  // shutdown that waited for the child to finish would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 20s);
  // A wait of zero means the result must be there already: shutdown returns only after the blocked
  // job has delivered it.
  ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
  auto out = answer.get();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, Error::Kind::Cancelled);

  // Runs after a fresh start are not affected by the earlier stop.
  auto later = run_now(Command{.program = "true"});
  EXPECT_TRUE(later.has_value() && later->success());
}

}  // namespace
}  // namespace velk::proc
