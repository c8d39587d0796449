#include "core/process.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/fd.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/thread_check.h"
#include "core/try.h"

extern char** environ;

namespace velk::proc {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using asio::posix::stream_descriptor;
using boost::system::error_code;

namespace {

constexpr auto kNoThrow = asio::as_tuple(use_awaitable);

Error os_error(Error::Kind kind, int err) { return Error{kind, std::strerror(err), err}; }

void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      sigemptyset(&ignore.sa_mask);
      sigaction(SIGPIPE, &ignore, nullptr);
    }
  });
}

std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> child_environment(const Command& cmd) {
  std::set<std::string, std::less<>> dropped(cmd.env_remove.begin(), cmd.env_remove.end());
  for (const auto& [k, v] : cmd.env_set) dropped.insert(k);
  std::vector<std::string> env;
  if (!cmd.clear_env) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      if (!dropped.contains(env_name(entry))) env.emplace_back(entry);
    }
  }
  for (const auto& [k, v] : cmd.env_set) env.push_back(k + "=" + v);
  return env;
}

// Where the program is, searched in the child's own PATH: posix_spawnp would
// search ours instead.
std::expected<std::string, Error> resolve_program(const Command& cmd,
                                                  const std::vector<std::string>& env) {
  namespace fs = std::filesystem;
  if (cmd.program.empty()) return std::unexpected(os_error(Error::Kind::NotFound, ENOENT));
  auto in_child_cwd = [&](const fs::path& p) {
    if (p.is_absolute() || !cmd.cwd) return p;
    std::error_code ec;
    auto base = fs::absolute(*cmd.cwd, ec);
    return ec ? p : base / p;
  };
  if (cmd.program.find('/') != std::string::npos) {
    if (::access(in_child_cwd(cmd.program).c_str(), X_OK) != 0) {
      int err = errno;
      auto kind =
          (err == ENOENT || err == ENOTDIR) ? Error::Kind::NotFound : Error::Kind::SpawnFailed;
      return std::unexpected(os_error(kind, err));
    }
    return cmd.program;  // resolved by exec, after the change of directory
  }
  std::string_view search = "/bin:/usr/bin";
  for (const auto& entry : env) {
    if (env_name(entry) == "PATH") search = std::string_view(entry).substr(5);
  }
  bool denied = false;
  while (true) {
    auto colon = search.find(':');
    std::string_view dir = search.substr(0, colon);
    auto candidate = in_child_cwd(fs::path(dir.empty() ? "." : std::string(dir)) / cmd.program);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
      denied = true;
    }
    if (colon == std::string_view::npos) break;
    search.remove_prefix(colon + 1);
  }
  return std::unexpected(denied ? os_error(Error::Kind::SpawnFailed, EACCES)
                                : os_error(Error::Kind::NotFound, ENOENT));
}

enum class Stream { Null, Pipe, Inherit };

struct Started {
  pid_t pid = -1;
  UniqueFd pidfd;
  UniqueFd in, out, err;  // our ends, when piped
};

// A descriptor of ours above the standard three, so that dup2 onto 0..2 in
// the child always makes a fresh, inheritable copy.
bool lift_above_stdio(UniqueFd& fd) {
  if (fd.get() > 2) return true;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return false;
  fd = UniqueFd(moved);
  return true;
}

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// What a forked child does before exec, all of it prepared beforehand:
// between fork and exec a child of a threaded process may only make system
// calls (another thread may have held the allocator's lock).
struct ForkPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* cwd;       // or null
  const char* terminal;  // the slave side, or null
  bool session = false;
  int death_signal = SIGKILL;
  std::array<Stream, 3> modes{};
  std::array<int, 3> ends{-1, -1, -1};  // the child's pipe ends, above 2
};

[[noreturn]] void exec_in_child(const ForkPlan& plan, pid_t parent, int report) {
  auto fail = [report](int err) {
    while (::write(report, &err, sizeof err) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  };
  if (plan.session ? ::setsid() < 0 : ::setpgid(0, 0) != 0) fail(errno);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (plan.terminal) {
    // After setsid() and without O_NOCTTY it becomes the controlling terminal.
    int t = ::open(plan.terminal, O_RDWR);
    if (t < 0) fail(errno);
    for (int fd = 0; fd < 3; ++fd)
      if (t != fd && ::dup2(t, fd) < 0) fail(errno);
    if (t > 2) ::close(t);
  } else {
    for (int fd = 0; fd < 3; ++fd) {
      if (plan.modes[fd] == Stream::Pipe) {
        if (::dup2(plan.ends[fd], fd) < 0) fail(errno);
      } else if (plan.modes[fd] == Stream::Null) {
        int n = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (n < 0) fail(errno);
        if (n != fd) {
          if (::dup2(n, fd) < 0) fail(errno);
          ::close(n);
        }
      }
    }
  }
  if (plan.cwd && ::chdir(plan.cwd) != 0) fail(errno);
  if (report > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0u, 0u);
  if (::prctl(PR_SET_PDEATHSIG, plan.death_signal) != 0) fail(errno);
  // The parent may have died before the signal was armed: nobody would
  // send it then.
  if (::getppid() != parent) ::_exit(127);
  ::execve(plan.path, plan.argv, plan.envp);
  fail(errno);
  ::_exit(127);  // fail does not return
}

std::expected<pid_t, Error> fork_exec(const ForkPlan& plan) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(os_error(Error::Kind::Io, errno));
  UniqueFd report_read(p[0]), report_write(p[1]);
  const pid_t parent = ::getpid();
  // No handler of ours may run in the child before it has reset them all.
  sigset_t all, mask;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &mask);
  const pid_t pid = ::_Fork();
  const int fork_error = errno;
  if (pid == 0) exec_in_child(plan, parent, report_write.get());
  ::pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  if (pid < 0) return std::unexpected(os_error(Error::Kind::SpawnFailed, fork_error));
  report_write.reset();
  int err = 0;
  ssize_t n;
  while ((n = ::read(report_read.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return pid;  // exec closed the report pipe
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  auto kind = (err == ENOENT || err == ENOTDIR) ? Error::Kind::NotFound : Error::Kind::SpawnFailed;
  return std::unexpected(os_error(kind, err));
}

// `terminal`: the slave side of a pseudo-terminal, which then takes the
// place of all three streams.
// `own_session`: the child leads a session of its own (as it does on a
// terminal) instead of only a group.
std::expected<Started, Error> start(const Command& cmd, Stream in, Stream out, Stream err,
                                    const std::string* terminal = nullptr,
                                    bool own_session = false) {
  ignore_sigpipe_once();
  auto env = child_environment(cmd);
  // exec takes C strings: a NUL would cut what the child is given short of
  // what the caller checked, so such a command does not start at all.
  const auto holds_nul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (holds_nul(cmd.program) || std::ranges::any_of(cmd.args, holds_nul) ||
      std::ranges::any_of(env, holds_nul) || (cmd.cwd && holds_nul(cmd.cwd->string())))
    return std::unexpected(os_error(Error::Kind::SpawnFailed, EINVAL));
  VELK_TRY(auto path, resolve_program(cmd, env));
  Started started;
  std::array<UniqueFd, 3> child_ends;
  const std::array<Stream, 3> modes{in, out, err};
  std::array<UniqueFd*, 3> ours{&started.in, &started.out, &started.err};
  for (int fd = 0; fd < 3; ++fd) {
    if (modes[fd] != Stream::Pipe) continue;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(os_error(Error::Kind::Io, errno));
    UniqueFd read_end(p[0]), write_end(p[1]);
    child_ends[fd] = fd == 0 ? std::move(read_end) : std::move(write_end);
    *ours[fd] = fd == 0 ? std::move(write_end) : std::move(read_end);
    if (!lift_above_stdio(child_ends[fd])) return std::unexpected(os_error(Error::Kind::Io, errno));
    ::fcntl(ours[fd]->get(), F_SETFL, ::fcntl(ours[fd]->get(), F_GETFL) | O_NONBLOCK);
  }

  SpawnSetup setup;
  if (terminal) {
    // Opened by the child after setsid() and without O_NOCTTY, the slave
    // becomes its controlling terminal.
    posix_spawn_file_actions_addopen(&setup.actions_, 0, terminal->c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&setup.actions_, 0, 1);
    posix_spawn_file_actions_adddup2(&setup.actions_, 0, 2);
  }
  for (int fd = 0; fd < 3 && !terminal; ++fd) {
    if (modes[fd] == Stream::Pipe) {
      posix_spawn_file_actions_adddup2(&setup.actions_, child_ends[fd].get(), fd);
    } else if (modes[fd] == Stream::Null) {
      posix_spawn_file_actions_addopen(&setup.actions_, fd, "/dev/null",
                                       fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
  }
  if (cmd.cwd) posix_spawn_file_actions_addchdir_np(&setup.actions_, cmd.cwd->c_str());
  // Whatever descriptors the rest of the process opened without O_CLOEXEC
  // stay out of the child.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions_, 3);

  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  // A session leader is the leader of its group as well (and may not
  // change groups), so the group id is the pid either way.
  const bool session = terminal || own_session;
  const short group = session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&setup.attr_, group | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (!session) posix_spawnattr_setpgroup(&setup.attr_, 0);
  posix_spawnattr_setsigmask(&setup.attr_, &none);
  posix_spawnattr_setsigdefault(&setup.attr_, &all);

  std::vector<char*> argv;
  argv.reserve(cmd.args.size() + 2);
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  if (cmd.parent_death_signal) {
    ForkPlan plan{.path = path.c_str(),
                  .argv = argv.data(),
                  .envp = envp.data(),
                  .cwd = cmd.cwd ? cmd.cwd->c_str() : nullptr,
                  .terminal = terminal ? terminal->c_str() : nullptr,
                  .session = session,
                  .death_signal = *cmd.parent_death_signal};
    for (int fd = 0; fd < 3; ++fd) {
      plan.modes[fd] = modes[fd];
      plan.ends[fd] = child_ends[fd] ? child_ends[fd].get() : -1;
    }
    VELK_TRY(pid, fork_exec(plan));
  } else {
    int rc =
        ::posix_spawn(&pid, path.c_str(), &setup.actions_, &setup.attr_, argv.data(), envp.data());
    if (rc != 0) return std::unexpected(os_error(Error::Kind::SpawnFailed, rc));
  }

  // Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int e = errno;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::unexpected(os_error(Error::Kind::Io, e));
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  started.pid = pid;
  started.pidfd = UniqueFd(pidfd);
  return started;
}

ExitStatus status_of(const siginfo_t& info) {
  ExitStatus s;
  if (info.si_code == CLD_EXITED) {
    s.exit_code = info.si_status;
  } else {
    s.signal = info.si_status;
  }
  return s;
}

awaitable<void> reap_when_exited(stream_descriptor pidfd) {
  for (;;) {
    siginfo_t info{};
    // A non-blocking pidfd answers EAGAIN for "still running".
    int rc = ::waitid(P_PIDFD, static_cast<id_t>(pidfd.native_handle()), &info, WEXITED | WNOHANG);
    if ((rc == 0 && info.si_pid != 0) || (rc != 0 && errno != EAGAIN)) co_return;
    auto [ec] = co_await pidfd.async_wait(stream_descriptor::wait_read, kNoThrow);
    if (ec) co_return;
  }
}

bool runs_handlers(const asio::any_io_executor& ex) {
  if (auto* io = ex.target<asio::io_context::executor_type>()) return !io->context().stopped();
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>())
    return runs_handlers(s->get_inner_executor());
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>()) {
    return !s->get_inner_executor().context().stopped();
  }
  return true;
}

void tell_keeper(pid_t group);

// The leader of a started group, watched through its pidfd.
class Process {
 public:
  Process(asio::any_io_executor ex, pid_t pid, UniqueFd pidfd)
      : pid_(pid), pidfd_(std::move(ex), pidfd.release()) {
    tell_keeper(pid_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  ~Process() {
    if (reaped_ || !pidfd_.is_open()) return;
    signal_group(SIGKILL);
    tell_keeper(-pid_);
    if (poll()) {
      reap();
    } else if (runs_handlers(pidfd_.get_executor())) {
      // Dies shortly; reaped without anybody waiting for it.
      auto ex = pidfd_.get_executor();
      asio::co_spawn(ex, reap_when_exited(std::move(pidfd_)), asio::detached);
    } else {
      // Torn down with a stopped loop (shutdown): nobody would run the
      // reaper, and a killed child is gone in a moment. The wait must block,
      // and on a non-blocking pidfd waitid would not.
      int fd = pidfd_.native_handle();
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      siginfo_t info{};
      ::waitid(P_PIDFD, static_cast<id_t>(fd), &info, WEXITED);
    }
  }

  pid_t pid() const { return pid_; }
  int descriptor() { return pidfd_.native_handle(); }
  const std::optional<ExitStatus>& status() const { return status_; }

  // Looks without reaping, so the group id stays reserved.
  bool poll() {
    if (status_) return true;
    siginfo_t info{};
    if (::waitid(P_PIDFD, static_cast<id_t>(pidfd_.native_handle()), &info,
                 WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid != 0) {
      status_ = status_of(info);
    }
    return status_.has_value();
  }

  // Success once the leader has exited (status() is set then).
  awaitable<error_code> wait_exit() {
    while (!poll()) {
      auto [ec] = co_await pidfd_.async_wait(stream_descriptor::wait_read, kNoThrow);
      if (ec) co_return ec;
    }
    co_return error_code{};
  }

  // The leader alone, through its pidfd (never a reused pid).
  void signal_leader(int sig) {
    if (reaped_) return;
    ::syscall(SYS_pidfd_send_signal, pidfd_.native_handle(), sig, nullptr, 0);
  }

  void signal_group(int sig) {
    if (reaped_) return;
    ::kill(-pid_, sig);
    // The leader too, should it have left its group.
    ::syscall(SYS_pidfd_send_signal, pidfd_.native_handle(), sig, nullptr, 0);
  }

  // Does nothing until the leader has exited (the destructor then sees to it).
  void reap() {
    if (reaped_ || !poll()) return;
    tell_keeper(-pid_);
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.native_handle()), &info, WEXITED);
    reaped_ = true;
    error_code ignored;
    pidfd_.close(ignored);
  }

 private:
  pid_t pid_;
  stream_descriptor pidfd_;
  std::optional<ExitStatus> status_;
  bool reaped_ = false;
};

using namespace asio::experimental::awaitable_operators;

awaitable<void> drain(stream_descriptor& from, std::string& sink, bool& truncated, std::size_t cap,
                      error_code& failure) {
  std::array<char, 64 * 1024> buffer;
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), kNoThrow);
    if (n > 0) {
      std::size_t room = cap - std::min(cap, sink.size());
      sink.append(buffer.data(), std::min(room, n));
      if (n > room) truncated = true;
    }
    if (ec) {
      if (ec != asio::error::eof && ec != asio::error::operation_aborted) failure = ec;
      co_return;
    }
  }
}

// A child that stops reading early is its own business: the rest of the
// data is dropped.
awaitable<void> feed(std::optional<stream_descriptor>& to, const std::string& data) {
  if (!to) co_return;
  co_await asio::async_write(*to, asio::buffer(data), kNoThrow);
  error_code ignored;
  to->close(ignored);
}

awaitable<void> watch_exit(Process& process, error_code& failure) {
  auto ec = co_await process.wait_exit();
  if (ec && ec != asio::error::operation_aborted) failure = ec;
}

// Gives the leader `grace` to exit; run on a strand (see run()).
awaitable<bool> exited_within(Process& process, rt::Duration grace) {
  asio::steady_timer timer(co_await asio::this_coro::executor, grace);
  auto winner = co_await (process.wait_exit() || timer.async_wait(use_awaitable));
  co_return winner.index() == 0 && !std::get<0>(winner);
}

// The state letter of /proc/<pid>/stat ('T' stopped, 'Z' exited, ...), or
// 0 when it cannot be read.
char process_state(pid_t pid) {
  std::string stat;
  if (auto fd = UniqueFd(::open(fmt::format("/proc/{}/stat", pid).c_str(), O_RDONLY | O_CLOEXEC));
      fd) {
    std::array<char, 512> buf;
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n > 0) stat.assign(buf.data(), static_cast<std::size_t>(n));
  }
  auto close = stat.rfind(')');  // the command name may hold anything
  if (close == std::string::npos || close + 2 >= stat.size()) return 0;
  return stat[close + 2];
}

std::vector<pid_t> direct_children(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid), ec)) {
    if (auto fd = UniqueFd(::open((task.path() / "children").c_str(), O_RDONLY | O_CLOEXEC)); fd) {
      std::string text;
      std::array<char, 4096> buf;
      for (ssize_t n; (n = ::read(fd.get(), buf.data(), buf.size())) > 0;)
        text.append(buf.data(), n);
      for (std::size_t at = 0; at < text.size();) {
        auto end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        pid_t child = 0;
        auto [ptr, err] = std::from_chars(text.data() + at, text.data() + end, child);
        if (err == std::errc{} && ptr == text.data() + end && child > 0) children.push_back(child);
        at = end + 1;
      }
    }
  }
  return children;
}

// Kills the leader's own children outright, including those that left its
// group. The leader is held stopped meanwhile, so it can start nobody new
// and reap nobody: the children's pids stay theirs until we have signalled
// them. A leader that already exited has nothing left to find.
awaitable<void> kill_children(Process& process) {
  if (process.poll()) co_return;
  process.signal_leader(SIGSTOP);
  asio::steady_timer tick(co_await asio::this_coro::executor);
  bool stopped = false;
  for (int i = 0; i < 200 && !stopped; ++i) {  // up to about 200 ms
    char state = process_state(process.pid());
    if (state == 'Z' || state == 'X' || state == 0 || process.poll()) break;
    stopped = state == 'T' || state == 't';
    if (!stopped) {
      tick.expires_after(std::chrono::milliseconds(1));
      co_await tick.async_wait(kNoThrow);
    }
  }
  if (stopped)
    for (pid_t child : direct_children(process.pid())) ::kill(child, SIGKILL);
  process.signal_leader(SIGCONT);
}

awaitable<void> stop_group(Process& process, rt::Duration grace, bool children_too) {
  if (children_too) co_await kill_children(process);
  process.signal_group(SIGTERM);
  co_await exited_within(process, grace);
  // Also for the leader that did exit: its group may have survivors, and
  // the unreaped leader keeps the group id ours.
  process.signal_group(SIGKILL);
  co_await process.wait_exit();
  process.reap();
}

awaitable<std::expected<Output, Error>> run_here(Command cmd, RunOptions opts) {
  auto ex = co_await asio::this_coro::executor;
  // The run time's stop ends the child too: nothing outlives the process's exit.
  const rt::CancellationToken stopping = rt::stopping_token();
  if (opts.cancel.is_cancelled() || stopping.is_cancelled())
    co_return std::unexpected(Error{Error::Kind::Cancelled, "cancelled"});
  VELK_CO_TRY(auto started,
              start(cmd, cmd.stdin_data ? Stream::Pipe : Stream::Null, Stream::Pipe, Stream::Pipe));

  Process process(ex, started.pid, std::move(started.pidfd));
  stream_descriptor out(ex, started.out.release());
  stream_descriptor err(ex, started.err.release());
  std::optional<stream_descriptor> in;
  if (started.in) in.emplace(ex, started.in.release());
  const std::string no_data;
  const std::string& data = cmd.stdin_data ? *cmd.stdin_data : no_data;

  Output output;
  error_code out_failure, err_failure, wait_failure;
  asio::steady_timer deadline(ex);
  if (opts.timeout) {
    deadline.expires_after(*opts.timeout);
  } else {
    deadline.expires_at(asio::steady_timer::time_point::max());
  }

  auto collect =
      drain(out, output.stdout_text, output.stdout_truncated, opts.max_output_bytes, out_failure) &&
      drain(err, output.stderr_text, output.stderr_truncated, opts.max_output_bytes, err_failure) &&
      feed(in, data) && watch_exit(process, wait_failure);
  auto winner =
      co_await (std::move(collect) || deadline.async_wait(use_awaitable) ||
                opts.cancel.async_wait(use_awaitable) || stopping.async_wait(use_awaitable));

  if (winner.index() != 0) {
    co_await stop_group(process, opts.kill_grace, opts.kill_children);
    if (winner.index() == 1) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*opts.timeout).count();
      co_return std::unexpected(
          Error{Error::Kind::TimedOut, fmt::format("timed out after {} ms", ms)});
    }
    co_return std::unexpected(Error{Error::Kind::Cancelled, "cancelled"});
  }

  error_code failure = wait_failure ? wait_failure : out_failure ? out_failure : err_failure;
  if (failure) {
    co_await stop_group(process, opts.kill_grace, opts.kill_children);
    co_return std::unexpected(Error{Error::Kind::Io, failure.message(), failure.value()});
  }
  process.reap();
  output.exit_code = process.status()->exit_code;
  output.signal = process.status()->signal;
  co_return output;
}

// ---------------------------------------------------------------------------
// The keeper

// Our end of the keeper's pipe; -1 without a keeper. Process-wide because
// the keeper is: one per process, told of every group from any thread.
std::atomic<int> keeper_pipe{-1};

// A group id to keep (positive) or to forget (negative), in one write of
// four bytes, which a pipe never splits.
void tell_keeper(pid_t group) {
  const int fd = keeper_pipe.load(std::memory_order_relaxed);
  if (fd < 0) return;
  const std::int32_t word = group;
  while (::write(fd, &word, sizeof word) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void keeper_main(int from_parent) {
  ::setsid();
  ::prctl(PR_SET_NAME, "velk-keeper");
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE})
    ::signal(sig, SIG_IGN);
  int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3 && null >= 0; ++fd) ::dup2(null, fd);
  // Nothing of ours stays open in it: a pipe it held would never end.
  if (from_parent > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(from_parent - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(from_parent + 1), ~0u, 0u);
  // No allocation: the fork may come after a thread started after all.
  static std::array<pid_t, 16384> groups;
  std::size_t count = 0;
  std::array<std::int32_t, 1024> words;
  for (;;) {
    ssize_t n = ::read(from_parent, words.data(), sizeof words);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(std::int32_t)); ++i) {
      const pid_t group = words[i] > 0 ? words[i] : -words[i];
      std::size_t at = 0;
      while (at < count && groups[at] != group) ++at;
      if (words[i] > 0 && at == count && count < groups.size()) {
        groups[count++] = group;
      } else if (words[i] < 0 && at < count) {
        groups[at] = groups[--count];
      }
    }
  }
  for (std::size_t i = 0; i < count; ++i) ::kill(-groups[i], SIGKILL);
  ::_exit(0);
}

}  // namespace

awaitable<std::expected<Output, Error>> run(Command command, RunOptions options) {
  // Everything of one run happens on one strand, so the races between its
  // streams, its timer and its cancellation never run on two workers at once.
  co_return co_await rt::detail::on_own_strand(run_here(std::move(command), std::move(options)));
}

std::expected<Output, Error> run_blocking(Command command, RunOptions options) {
  rt::detail::require_outside_workers("proc::run_blocking");
  asio::io_context loop(1);
  std::optional<std::expected<Output, Error>> result;
  std::exception_ptr failure;
  asio::co_spawn(loop, run(std::move(command), std::move(options)),
                 [&](std::exception_ptr e, std::expected<Output, Error> r) {
                   if (e) {
                     failure = e;
                   } else {
                     result.emplace(std::move(r));
                   }
                 });
  loop.run();
  if (failure) std::rethrow_exception(failure);
  if (!result) return std::unexpected(Error{Error::Kind::Io, "the run ended without a result"});
  return std::move(*result);
}

// ---------------------------------------------------------------------------

namespace {

struct StderrCollector {
  explicit StderrCollector(stream_descriptor s, std::size_t limit)
      : stream(std::move(s)), cap(limit) {}
  stream_descriptor stream;  // used on the background strand only
  std::size_t cap;
  mutable std::mutex mu;
  std::string text;  // guarded by mu; the last `cap` bytes
  std::optional<rt::OneshotSender<std::monostate>> ended;
};

awaitable<void> collect_stderr(std::shared_ptr<StderrCollector> c) {
  std::array<char, 16 * 1024> buffer;
  for (;;) {
    auto [ec, n] = co_await c->stream.async_read_some(asio::buffer(buffer), kNoThrow);
    if (n > 0) {
      std::lock_guard lock(c->mu);
      c->text.append(buffer.data(), n);
      if (c->text.size() > c->cap) c->text.erase(0, c->text.size() - c->cap);
    }
    if (ec) break;
  }
  error_code ignored;
  c->stream.close(ignored);
  if (c->ended) c->ended->send(std::monostate{});
}

awaitable<void> feed_and_close(std::shared_ptr<stream_descriptor> to, std::string data) {
  co_await asio::async_write(*to, asio::buffer(data), kNoThrow);
  error_code ignored;
  to->close(ignored);
}

std::optional<std::string> take_line(std::string& buffer, std::size_t n) {
  std::string line = buffer.substr(0, n - 1);
  buffer.erase(0, n);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// A line past `limit` closes the stream and releases what was buffered of
// it: a peer may not make us hold more.
awaitable<std::optional<std::string>> read_line(std::optional<stream_descriptor>& from,
                                                std::string& buffer, std::size_t limit,
                                                bool& too_long) {
  if (!from) co_return std::nullopt;
  auto [ec, n] =
      co_await asio::async_read_until(*from, asio::dynamic_buffer(buffer, limit), '\n', kNoThrow);
  if (!ec) co_return take_line(buffer, n);
  error_code ignored;
  from->close(ignored);
  from.reset();
  if (ec == asio::error::not_found) {
    too_long = true;
    std::string().swap(buffer);
    co_return std::nullopt;
  }
  if (buffer.empty()) co_return std::nullopt;
  co_return std::exchange(buffer, std::string());
}

}  // namespace

struct Child::Impl {
  Impl(asio::any_io_executor executor, Started& s)
      : ex(executor),
        background(asio::make_strand(executor)),
        process(executor, s.pid, std::move(s.pidfd)) {}

  ~Impl() {
    // Streams owned by background tasks are closed on their strand; the
    // tasks then end by themselves.
    if (collector) {
      asio::post(background, [c = collector] {
        error_code ignored;
        c->stream.close(ignored);
      });
    }
    if (feeder) {
      asio::post(background, [f = feeder] {
        error_code ignored;
        f->close(ignored);
      });
    }
  }

  asio::any_io_executor ex;
  asio::strand<asio::any_io_executor> background;
  Process process;
  std::optional<stream_descriptor> in, out, err;
  std::string out_buffer, err_buffer;
  std::size_t max_line = kMaxLineBytes;
  bool line_too_long = false;
  bool stdin_given = false;
  std::shared_ptr<stream_descriptor> feeder;
  std::shared_ptr<StderrCollector> collector;
  std::optional<rt::OneshotReceiver<std::monostate>> stderr_ended;
};

std::expected<Pty, Error> Pty::open(TerminalSize size) {
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return std::unexpected(os_error(Error::Kind::Io, errno));
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
    return std::unexpected(os_error(Error::Kind::Io, errno));
  std::array<char, 128> name{};
  if (int rc = ::ptsname_r(master.get(), name.data(), name.size()); rc != 0)
    return std::unexpected(os_error(Error::Kind::Io, rc));
  int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return std::unexpected(os_error(Error::Kind::Io, errno));
  Pty pty(std::move(master), std::string(name.data()));
  VELK_TRY_VOID(pty.resize(size));
  return pty;
}

std::expected<void, Error> Pty::resize(TerminalSize size) {
  struct winsize ws {};
  ws.ws_row = std::max<std::uint16_t>(size.rows, 1);
  ws.ws_col = std::max<std::uint16_t>(size.cols, 1);
  if (::ioctl(master_.get(), TIOCSWINSZ, &ws) != 0)
    return std::unexpected(os_error(Error::Kind::Io, errno));
  return {};
}

std::expected<UniqueFd, Error> Pty::duplicate() const {
  UniqueFd copy(::fcntl(master_.get(), F_DUPFD_CLOEXEC, 3));
  if (!copy) return std::unexpected(os_error(Error::Kind::Io, errno));
  return copy;
}

namespace {

// Where a child on a terminal lives without an executor of its own: a loop
// that never runs and is never destroyed, so that such a child may outlive
// the run time (its waiting thread can hold it past shutdown), and its
// owner going away kills and reaps it on the spot rather than through a
// task. Kept for the life of the process on purpose.
asio::any_io_executor unrun_executor() {
  static auto* loop = [] {
    auto* l = new asio::io_context(1);
    l->stop();
    return l;
  }();
  return loop->get_executor();
}

}  // namespace

std::expected<Child, Error> Child::spawn(Command command, ChildOptions options) {
  if (options.terminal) {
    auto ex = options.executor ? options.executor : unrun_executor();
    if (command.stdin_data)
      return std::unexpected(
          Error{Error::Kind::SpawnFailed, "standard input data cannot go to a terminal"});
    VELK_TRY(auto started, start(command, Stream::Null, Stream::Null, Stream::Null,
                                 &options.terminal->slave_path()));
    return Child(std::make_unique<Impl>(ex, started));
  }
  auto ex = options.executor ? options.executor : rt::runtime().executor();
  auto err_mode = options.stderr_mode == StderrMode::Discard ? Stream::Null : Stream::Pipe;
  VELK_TRY(auto started, start(command, Stream::Pipe, Stream::Pipe, err_mode));

  auto impl = std::make_unique<Impl>(ex, started);
  impl->max_line = options.max_line_bytes;
  impl->out.emplace(ex, started.out.release());
  if (command.stdin_data) {
    impl->stdin_given = true;
    impl->feeder = std::make_shared<stream_descriptor>(impl->background, started.in.release());
    asio::co_spawn(impl->background, feed_and_close(impl->feeder, std::move(*command.stdin_data)),
                   asio::detached);
  } else {
    impl->in.emplace(ex, started.in.release());
  }
  if (options.stderr_mode == StderrMode::Lines) {
    impl->err.emplace(ex, started.err.release());
  } else if (options.stderr_mode == StderrMode::Collect) {
    impl->collector = std::make_shared<StderrCollector>(
        stream_descriptor(impl->background, started.err.release()), options.max_stderr_bytes);
    auto [tx, rx] = rt::oneshot<std::monostate>();
    impl->collector->ended.emplace(std::move(tx));
    impl->stderr_ended.emplace(std::move(rx));
    asio::co_spawn(impl->background, collect_stderr(impl->collector), asio::detached);
  }
  return Child(std::move(impl));
}

Child::Child(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

pid_t Child::pid() const { return impl_->process.pid(); }

awaitable<std::optional<std::string>> Child::read_line_stdout() {
  return read_line(impl_->out, impl_->out_buffer, impl_->max_line, impl_->line_too_long);
}

awaitable<std::optional<std::string>> Child::read_line_stderr() {
  return read_line(impl_->err, impl_->err_buffer, impl_->max_line, impl_->line_too_long);
}

bool Child::line_too_long() const { return impl_->line_too_long; }

UniqueFd Child::take_stderr() {
  if (!impl_->err) return UniqueFd();
  UniqueFd fd(impl_->err->release());
  impl_->err.reset();
  return fd;
}

std::string Child::collected_stderr() const {
  if (!impl_->collector) return {};
  std::lock_guard lock(impl_->collector->mu);
  return impl_->collector->text;
}

awaitable<std::string> Child::stderr_to_end() {
  if (!impl_->collector) co_return std::string();
  if (impl_->stderr_ended) {
    co_await impl_->stderr_ended->recv();
    impl_->stderr_ended.reset();
  }
  co_return collected_stderr();
}

awaitable<std::expected<void, Error>> Child::write_stdin(std::string data) {
  if (!impl_->in) co_return std::unexpected(os_error(Error::Kind::Io, EPIPE));
  auto [ec, n] = co_await asio::async_write(*impl_->in, asio::buffer(data), kNoThrow);
  if (ec) co_return std::unexpected(Error{Error::Kind::Io, ec.message(), ec.value()});
  co_return std::expected<void, Error>{};
}

void Child::close_stdin() {
  if (!impl_->in) return;
  error_code ignored;
  impl_->in->close(ignored);
  impl_->in.reset();
}

awaitable<std::expected<ExitStatus, Error>> Child::wait() {
  auto ec = co_await impl_->process.wait_exit();
  if (ec) co_return std::unexpected(Error{Error::Kind::Io, ec.message(), ec.value()});
  co_return *impl_->process.status();
}

std::expected<ExitStatus, Error> Child::wait_blocking() {
  rt::detail::require_outside_workers("proc::Child::wait_blocking");
  auto& process = impl_->process;
  while (!process.poll()) {
    struct pollfd p {
      process.descriptor(), POLLIN, 0
    };
    if (::poll(&p, 1, -1) < 0 && errno != EINTR)
      return std::unexpected(os_error(Error::Kind::Io, errno));
  }
  return *process.status();
}

void Child::kill(int signal) { impl_->process.signal_group(signal); }

awaitable<std::expected<ExitStatus, Error>> Child::terminate(
    std::chrono::steady_clock::duration grace) {
  auto& process = impl_->process;
  if (!process.poll()) {
    process.signal_group(SIGTERM);
    co_await rt::detail::on_own_strand(exited_within(process, grace));
    process.signal_group(SIGKILL);
  }
  co_return co_await wait();
}

std::expected<pid_t, Error> spawn_detached(Command command) {
  if (command.stdin_data)
    return std::unexpected(
        Error{Error::Kind::SpawnFailed, "standard input data cannot go to a detached program"});
  command.parent_death_signal.reset();
  VELK_TRY(auto started,
           start(command, Stream::Null, Stream::Inherit, Stream::Inherit, nullptr, true));
  const pid_t pid = started.pid;
  // The pidfd is blocking as pidfd_open made it; the thread owns it from here.
  const int pidfd = started.pidfd.release();
  try {
    std::thread([pidfd] {
      rt::require_own_thread();
      siginfo_t info{};
      while (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0 && errno == EINTR) {
      }
      ::close(pidfd);
    }).detach();
  } catch (const std::system_error& e) {
    // The program runs; only its reaping is lost, so it stays a zombie
    // once it exits, until we do.
    log::warn("velk_core::process", "no thread to reap a detached program",
              {log::kv("pid", pid), log::kv("error", e.what())});
    ::close(pidfd);
  }
  return pid;
}

void start_group_keeper() {
  static std::once_flag once;
  std::call_once(once, [] {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) {
      log::warn("velk_core::process", "no keeper for the children",
                {log::kv("error", std::strerror(errno))});
      return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(p[1]);
      keeper_main(p[0]);
    }
    ::close(p[0]);
    if (pid < 0) {
      log::warn("velk_core::process", "no keeper for the children",
                {log::kv("error", std::strerror(errno))});
      ::close(p[1]);
      return;
    }
    keeper_pipe.store(p[1]);
  });
}

void raise_descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const auto soft = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
    log::warn("velk_core::process", "the descriptor limit stays as it was",
              {log::kv("soft", static_cast<std::uint64_t>(soft)),
               log::kv("error", std::strerror(errno))});
}

}  // namespace velk::proc
