// The one way the system starts programs (git, agent CLIs, bwrap, editors).
//
// A command is an argument vector, never a shell string. Every child starts
// in a process group of its own (its group id is its pid), with default
// signal dispositions, an empty signal mask and no descriptor of ours beyond
// its three standard streams. Its exit is observed through a pidfd, so no
// thread ever waits in waitpid, and every child is reaped: on the normal
// path by whoever waited for it, otherwise when its owner goes away. The
// leader is reaped only after the last signal to its group, which keeps the
// group id from being reused while we may still signal it.
//
// The program is searched for in the PATH of the child's environment (the
// command's own PATH when it sets one). A program that cannot be found is
// reported as Error::Kind::NotFound, never as an exit status 127.
//
// The process ignores SIGPIPE from the first start on, so that writing to a
// child that closed its standard input yields EPIPE instead of killing us.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/fd.h"

namespace velk::proc {

struct Command {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> cwd;
  std::map<std::string, std::string> env_set;  // applied after env_remove
  std::vector<std::string> env_remove;
  bool clear_env = false;  // start from an empty environment
  // Written to the child's standard input, which is then closed. Without it
  // standard input is the null device.
  std::optional<std::string> stdin_data;
  // Delivered to the child when the thread that started it ends (the run
  // time's threads live until shutdown, so in effect when this process
  // dies, even by SIGKILL). posix_spawn cannot arm it, so such a child is
  // forked: the signal is armed between fork and exec, and a child whose
  // parent died before that exits at once. It reaches the leader only; its
  // group is the keeper's (see start_group_keeper).
  std::optional<int> parent_death_signal;
};

struct ExitStatus {
  int exit_code = -1;         // -1 when a signal ended the process
  std::optional<int> signal;  // the signal that ended it
  bool success() const { return !signal && exit_code == 0; }
};

struct Output {
  int exit_code = -1;  // -1 when a signal ended the process
  std::optional<int> signal;
  std::string stdout_text;  // raw bytes as the child wrote them
  std::string stderr_text;
  bool stdout_truncated = false;  // more than max_output_bytes arrived
  bool stderr_truncated = false;
  bool success() const { return !signal && exit_code == 0; }
};

struct Error {
  enum class Kind {
    NotFound,     // the program does not exist (or is not on PATH)
    SpawnFailed,  // it exists but could not be started (permissions, bad cwd, limits)
    TimedOut,
    Cancelled,
    Io,  // pipes, pidfd, reading or waiting failed
  };
  Kind kind;
  // The operating system's text for start and I/O failures ("No such file or
  // directory"), "timed out after N ms", or "cancelled". Callers put it into
  // their own sentences.
  std::string message;
  int os_error = 0;  // errno, when one applies

  bool failed_to_start() const { return kind == Kind::NotFound || kind == Kind::SpawnFailed; }
  const std::string& text() const { return message; }
};

struct RunOptions {
  // Covers the whole run: start to exit and the end of both output streams.
  std::optional<std::chrono::steady_clock::duration> timeout;
  rt::CancellationToken cancel;
  // Kept of each stream; the rest is read and dropped so the child never
  // stalls on a full pipe.
  std::size_t max_output_bytes = std::numeric_limits<std::size_t>::max();
  // On time-out or cancellation the group gets SIGTERM, this long to exit,
  // then SIGKILL.
  std::chrono::steady_clock::duration kill_grace = std::chrono::seconds(1);
  // Before that, SIGKILL the leader's own children wherever their group: for
  // a leader that starts its work in a session of its own (bwrap) and whose
  // children are not certain to die with it when it is stopped while they
  // are still starting.
  bool kill_children = false;
};

// Runs the command to its end, draining standard output and standard error
// at the same time (and feeding stdin_data alongside). A non-zero exit is an
// Output, not an Error. A run waits for both streams to close, so a
// background process that keeps them open holds it up to the time-out.
boost::asio::awaitable<std::expected<Output, Error>> run(Command command, RunOptions options = {});

// The same for a thread outside the run time (it runs its own event loop on
// the calling thread). Never on the GTK main thread.
std::expected<Output, Error> run_blocking(Command command, RunOptions options = {});

// ---------------------------------------------------------------------------
// A program started for the user (an editor, a terminal emulator, the
// desktop's opener) that is ours neither to watch nor to stop. It leads a
// session of its own, so no signal to our group or our terminal reaches
// it; it gets no parent-death signal (command.parent_death_signal is not
// used), nothing kills it when we shut down, and it keeps running after we
// exit. Standard input is the null device (our own input is not its to
// read); standard output and error are ours, as they are. A thread of its
// own waits on its pidfd and reaps it, so an exited program is never left
// a zombie while we run. Success means only that the program started; the
// answer is its pid. stdin_data is refused.
std::expected<pid_t, Error> spawn_detached(Command command);

// ---------------------------------------------------------------------------
// A long-running child whose streams the caller drives: lines from standard
// output, writes to standard input. Each stream is used by one task at a time;
// the Child must outlive operations in flight on it. Destroying it kills the
// whole group (SIGKILL) and reaps the leader, waiting for nobody.

// A pseudo-terminal pair for an interactive child (a terminal session's
// shell). We hold the master side only: the child opens the slave side
// itself, so once it has ended and nobody else holds the slave, reading the
// master reports the end. The master is non-blocking (every descriptor of it
// shares that), so its readers and writers wait with poll and a wake-up of
// their own.
struct TerminalSize {
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
};

class Pty {
 public:
  // Sizes of 0 are taken as 1. Errors: the system's text of the failing step.
  static std::expected<Pty, Error> open(TerminalSize size);

  Pty(Pty&&) noexcept = default;
  Pty& operator=(Pty&&) noexcept = default;

  // The size the child sees; it gets SIGWINCH from the terminal driver.
  std::expected<void, Error> resize(TerminalSize size);
  // A second descriptor of the master side, for a reader or a writer that
  // goes its own way (it may outlive this Pty).
  std::expected<UniqueFd, Error> duplicate() const;

  int fd() const { return master_.get(); }
  const std::string& slave_path() const { return slave_path_; }

 private:
  Pty(UniqueFd master, std::string slave_path)
      : master_(std::move(master)), slave_path_(std::move(slave_path)) {}
  UniqueFd master_;
  std::string slave_path_;
};

// The longest line a child's line readers take (tens of MiB: a JSON-RPC
// message of an agent CLI or an MCP server with images in it stays well
// under it). Past it the stream is closed, what was buffered is released
// and the readers answer as at its end, with Child::line_too_long() set.
inline constexpr std::size_t kMaxLineBytes = std::size_t{32} << 20;

enum class StderrMode {
  Collect,  // drained in the background; see collected_stderr()
  Lines,    // read by the caller with read_line_stderr()
  Discard,  // the null device
};

struct ChildOptions {
  StderrMode stderr_mode = StderrMode::Collect;
  // Collect keeps this much of the end of standard error.
  std::size_t max_stderr_bytes = 1 << 20;
  // Executor for the child's streams; the run time's when empty.
  boost::asio::any_io_executor executor;
  // Starts the child on this pseudo-terminal in place of pipes: the slave
  // side is its three standard streams and its controlling terminal, and
  // it leads a session of its own (session and group id are its pid). Its
  // streams are then the caller's business through the Pty: stderr_mode
  // does not apply, stdin_data is refused, and the line readers and
  // write_stdin answer as if the streams had ended. Without an executor
  // given, such a child belongs to no loop at all, so that it may outlive
  // the run time: wait for it with wait_blocking, and when its last owner
  // lets go of it (after its exit, in the usual case) it is reaped at once.
  const Pty* terminal = nullptr;
  // The longest line read_line_stdout and read_line_stderr take.
  std::size_t max_line_bytes = kMaxLineBytes;
};

class Child {
 public:
  // With command.stdin_data, the data is written in the background and
  // standard input closed afterwards; write_stdin is then refused.
  static std::expected<Child, Error> spawn(Command command, ChildOptions options = {});

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const;

  // The next line without its line feed (and carriage return before it);
  // the last unterminated piece counts as a line; nothing at end of stream.
  boost::asio::awaitable<std::optional<std::string>> read_line_stdout();
  boost::asio::awaitable<std::optional<std::string>> read_line_stderr();  // StderrMode::Lines
  // StderrMode::Lines: the read end of standard error, handed over before
  // anything was read from it, for a reader that may outlive this Child (a
  // helper of the program can hold the pipe after the leader is reaped).
  // read_line_stderr answers nothing afterwards; an empty descriptor when
  // there is none or it was taken already.
  UniqueFd take_stderr();
  // A line longer than ChildOptions::max_line_bytes ended one of the
  // streams read by lines.
  bool line_too_long() const;

  // StderrMode::Collect: what has arrived so far, and (awaited at most once)
  // all of it once the stream has ended.
  std::string collected_stderr() const;
  boost::asio::awaitable<std::string> stderr_to_end();

  boost::asio::awaitable<std::expected<void, Error>> write_stdin(std::string data);
  void close_stdin();

  // Resumes when the leader has exited. Repeatable. Io when waiting on the
  // process descriptor failed.
  boost::asio::awaitable<std::expected<ExitStatus, Error>> wait();
  // The same, blocking a thread of the caller's own (never a worker of the
  // run time, never the GTK main thread). Not at the same time as wait().
  std::expected<ExitStatus, Error> wait_blocking();
  // Sends `signal` to the whole group (no-op once reaped).
  void kill(int signal = SIGKILL);
  // SIGTERM to the group, up to `grace` to exit, then SIGKILL; the status.
  boost::asio::awaitable<std::expected<ExitStatus, Error>> terminate(
      std::chrono::steady_clock::duration grace);

  struct Impl;

 private:
  explicit Child(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// The keeper: a small process forked at the very start of main, before any
// thread exists (so it holds no copy of a grown heap), that outlives us only
// to stop what we started. Every group the runner starts (not the detached
// programs) is named to it while its leader is unreaped; once our end of its
// pipe closes, which happens only when this process is gone, however it
// died, it sends SIGKILL to each group still named and exits. It leads a
// session of its own, so a terminal's signals and a signal to our group
// leave it alone. Without it (a process that never called this) children
// have only their parent-death signal. Called once; a failure to fork is
// logged and leaves the process without it.
void start_group_keeper();

// Raises the soft limit of open descriptors to the hard one, as programs
// that hold many files and connections do (the common soft 1,024 is a
// relic of select(), which nothing here uses). Called at start.
void raise_descriptor_limit();

}  // namespace velk::proc
