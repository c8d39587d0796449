// An agent CLI as a running child: its standard output read by the driver,
// its standard error drained by a logger task into a bounded tail that
// failure texts carry, and its whole process group stopped on every way out
// of the driver (SIGTERM, a grace period, SIGKILL: under Flatpak a SIGKILL of
// flatpak-spawn does not reach the host program, a SIGTERM is passed on).
//
// Threads: the logger is a task of its own on the run time; the tail is its
// only shared state, behind a plain mutex held for one push or one read.
// Standard output and the child's exit are the driver's, from one task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assistant/providers/cli.h"
#include "config/provider_connection.h"
#include "core/cancel.h"
#include "core/fd.h"
#include "core/locks.h"
#include "core/process.h"

namespace velk::assistant::local_agent {

// The last standard-error lines of one attempt.
inline constexpr std::size_t kStderrTailLines = 20;
// A longer line is kept (and logged) cut to this many bytes, at a character
// boundary; the rest of it is read and dropped.
inline constexpr std::size_t kStderrLineLimit = 4096;
// How long a failure text waits for standard error to end after the CLI
// exited: a helper of the program may still hold the pipe.
inline constexpr std::chrono::seconds kStderrSettle{2};
// How long output that is still coming after the settle is read.
inline constexpr std::chrono::seconds kLateReadLimit{30};
// From SIGTERM to SIGKILL.
inline constexpr std::chrono::seconds kStopGrace{2};

struct StderrTail {
  Guarded<std::deque<std::string>> lines;
  // Fired when the logger has read the stream to its end (or it failed).
  rt::CancellationToken ended;
};
using StderrTailPtr = std::shared_ptr<StderrTail>;

// Reads `stream` line by line on a task of its own until it ends, logging
// each line ("CLI provider stderr": run_id, provider, stderr) and keeping the
// last kStderrTailLines in `tail`. Ill-formed UTF-8 is replaced, never an end.
void spawn_stderr_logger(std::string run_id, std::string provider, UniqueFd stream,
                         StderrTailPtr tail);

// `message`, then "\n--- stderr ---\n" and the kept lines oldest first, one
// a line; `message` alone when nothing was kept.
std::string append_stderr_tail(std::string message, StderrTail& tail);

// The connection's program as providers::cli::cli_command builds it, on the
// blocking pool: finding the program may ask the host.
boost::asio::awaitable<proc::Command> host_cli_command(
    ProviderConnection connection, providers::CliKind kind,
    std::vector<std::pair<std::string, std::string>> env,
    std::optional<std::filesystem::path> working_dir);

// "{label} exited with status {code}", or "... was stopped by signal {n}".
std::string exit_failure_message(std::string_view label, const proc::ExitStatus& status);
// "exit status: N" or "signal: N", as the Codex and OpenCode drivers put an
// exit into their failure sentence.
std::string exit_status_text(const proc::ExitStatus& status);

class CliProcess {
 public:
  // Starts the program (arguments, working directory and standard input
  // already in `command`) with the stderr logger, armed to die with us
  // (SIGKILL as parent-death signal; its group is the keeper's, so its own
  // children go too). "Failed to start {label}: {}".
  static std::expected<CliProcess, std::string> start(proc::Command command, std::string run_id,
                                                      std::string provider_label);
  // The same, with the start failure as the system reported it, for a
  // driver that words the sentence itself.
  static std::expected<CliProcess, proc::Error> launch(proc::Command command, std::string run_id,
                                                       std::string provider_label);

  CliProcess(CliProcess&& other) noexcept
      : child_(std::exchange(other.child_, std::nullopt)),
        tail_(std::move(other.tail_)),
        label_(std::move(other.label_)),
        output_fault_(std::move(other.output_fault_)),
        exited_at_(other.exited_at_),
        settled_(other.settled_),
        late_reads_since_(other.late_reads_since_) {}
  CliProcess& operator=(CliProcess&&) = delete;
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;
  // Still running: the group is stopped from a task of its own.
  ~CliProcess();

  proc::Child& child() { return *child_; }
  const StderrTailPtr& tail() const { return tail_; }

  // The next line of standard output; none at its end, once `cancel` fired,
  // or, from kStderrSettle after the leader exited (a helper may hold the
  // pipe), when no line comes within kStderrSettle or kLateReadLimit passed.
  boost::asio::awaitable<std::optional<std::string>> read_line(rt::CancellationToken cancel);

  // Why standard output ended before the program did: a line longer than
  // proc::kMaxLineBytes, after which the group was killed. "{label} wrote a
  // line of more than 32 MiB on its output; the turn was stopped".
  const std::optional<std::string>& output_fault() const { return output_fault_; }

  // Writes `data` to standard input; none once `cancel` fired first. A
  // write that is still waiting when the leader's exit has settled (a
  // helper of the program holds the pipe without reading it) ends with an
  // error. What was not written by then never is.
  boost::asio::awaitable<std::optional<std::expected<void, proc::Error>>> write_stdin(
      std::string data, rt::CancellationToken cancel);
  // The stop of a write of the caller's own: `cancel`, or the settled exit.
  struct InputStop {
    rt::CancellationToken token;
    rt::CancelRegistration on_settled;
  };
  InputStop input_stop(const rt::CancellationToken& cancel) const;

  // The leader's exit; none once `cancel` fired first.
  boost::asio::awaitable<std::optional<std::expected<proc::ExitStatus, proc::Error>>> wait(
      rt::CancellationToken cancel);

  // `message` (output_fault() in its place when there is one) with the
  // standard-error tail, once the stream has ended or kStderrSettle has
  // passed (call it after the CLI exited).
  boost::asio::awaitable<std::string> failure_text(std::string message);

  // SIGTERM to the group, up to `grace` for the leader and the holders of
  // its standard error, then SIGKILL; the leader is reaped. Idempotent.
  boost::asio::awaitable<void> stop(std::chrono::steady_clock::duration grace = kStopGrace);

 private:
  CliProcess(proc::Child child, StderrTailPtr tail, std::string label);

  std::optional<proc::Child> child_;
  StderrTailPtr tail_;
  std::string label_;
  std::optional<std::string> output_fault_;
  std::optional<std::chrono::steady_clock::time_point> exited_at_;
  // Fired kStderrSettle after the leader exited.
  rt::CancellationToken settled_;
  // When the first read after the settle began; reads stop kLateReadLimit on.
  std::optional<std::chrono::steady_clock::time_point> late_reads_since_;
};

}  // namespace velk::assistant::local_agent
