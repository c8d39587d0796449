#include "assistant/local_agent/cli_process.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "config/text.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/try.h"

namespace velk::assistant::local_agent {
namespace {

namespace asio = boost::asio;
constexpr std::string_view kCliProcessTarget = "velk_lib::assistant::local_agent";

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Well-formed text cut to at most `limit` bytes without splitting a character.
std::string cut_at_boundary(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && is_continuation(text[end])) --end;
  text.resize(end);
  return text;
}

// Splits the stream into lines, keeping at most the limit of each.
class LineCutter {
 public:
  template <class Emit>
  void feed(std::string_view bytes, Emit&& emit) {
    while (!bytes.empty()) {
      const auto newline = bytes.find('\n');
      const auto piece = bytes.substr(0, newline);
      keep(piece);
      if (newline == std::string_view::npos) return;
      emit(take());
      bytes.remove_prefix(newline + 1);
    }
  }
  // The last line when the stream ended without a line feed.
  std::optional<std::string> rest() {
    if (line_.empty() && !cut_) return std::nullopt;
    return take();
  }

 private:
  void keep(std::string_view piece) {
    // Room for the limit plus one character, so that the cut decides.
    const std::size_t room = kStderrLineLimit + 4;
    if (line_.size() < room) line_.append(piece.substr(0, room - line_.size()));
    if (line_.size() >= room) cut_ = true;
  }
  std::string take() {
    std::string raw = std::move(line_);
    line_.clear();
    if (!cut_ && !raw.empty() && raw.back() == '\r') raw.pop_back();
    cut_ = false;
    return cut_at_boundary(config::lossy_utf8(raw), kStderrLineLimit);
  }

  std::string line_;
  bool cut_ = false;
};

void keep_line(const std::string& run_id, const std::string& provider, std::string line,
               StderrTail& tail) {
  log::warn(kCliProcessTarget, "CLI provider stderr",
            {log::kv("run_id", run_id), log::kv("provider", provider), log::kv("stderr", line)});
  (void)tail.lines.with([&](std::deque<std::string>& lines) {
    if (lines.size() >= kStderrTailLines) lines.pop_front();
    lines.push_back(std::move(line));
  });
}

asio::awaitable<void> drain_stderr(std::string run_id, std::string provider, int fd,
                                   StderrTailPtr tail) {
  asio::posix::stream_descriptor stream(rt::runtime().executor(), fd);
  LineCutter cutter;
  std::array<char, 8192> buffer;
  for (;;) {
    auto [ec, n] =
        co_await stream.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    cutter.feed(std::string_view(buffer.data(), n),
                [&](std::string line) { keep_line(run_id, provider, std::move(line), *tail); });
    if (ec) break;
  }
  if (auto last = cutter.rest()) keep_line(run_id, provider, std::move(*last), *tail);
  tail->ended.cancel();
}

// Sends the group SIGTERM, waits for the leader and the pipe's holders up
// to the grace, then SIGKILL.
asio::awaitable<void> stop_group(proc::Child& child, const StderrTail& tail,
                                 std::chrono::steady_clock::duration grace) {
  const auto started = std::chrono::steady_clock::now();
  child.kill(SIGTERM);
  // A leader still running gets the grace, then its group SIGKILL; one that
  // already exited returns at once.
  (void)co_await child.terminate(grace);
  const auto left = grace - (std::chrono::steady_clock::now() - started);
  if (left > std::chrono::steady_clock::duration::zero())
    (void)co_await rt::sleep(left, tail.ended);
  child.kill(SIGKILL);
}

// Fires `settled` kStderrSettle after the leader exited, watched through a
// descriptor of its own (the leader is not reaped before its Child goes).
asio::awaitable<void> watch_exit(int pidfd, rt::CancellationToken settled) {
  asio::posix::stream_descriptor exit(rt::runtime().executor(), pidfd);
  (void)co_await exit.async_wait(asio::posix::stream_descriptor::wait_read,
                                 asio::as_tuple(asio::use_awaitable));
  co_await rt::sleep(kStderrSettle);
  settled.cancel();
}

// Ends one read that starts after the exit has settled, a settle time later.
asio::awaitable<void> settle_read(rt::CancellationToken read) {
  co_await rt::sleep(kStderrSettle);
  read.cancel();
}

asio::awaitable<void> stop_in_background(proc::Child child, StderrTailPtr tail) {
  co_await stop_group(child, *tail, kStopGrace);
}

}  // namespace

void spawn_stderr_logger(std::string run_id, std::string provider, UniqueFd stream,
                         StderrTailPtr tail) {
  if (!stream) {
    tail->ended.cancel();
    return;
  }
  rt::spawn(drain_stderr(std::move(run_id), std::move(provider), stream.release(), std::move(tail)),
            "CLI stderr logger");
}

std::string append_stderr_tail(std::string message, StderrTail& tail) {
  auto lines = tail.lines.with([](const std::deque<std::string>& kept) { return kept; });
  if (!lines || lines->empty()) return message;
  message += "\n--- stderr ---\n";
  bool first = true;
  for (const auto& line : *lines) {
    if (!first) message += '\n';
    message += line;
    first = false;
  }
  return message;
}

boost::asio::awaitable<proc::Command> host_cli_command(
    ProviderConnection connection, providers::CliKind kind,
    std::vector<std::pair<std::string, std::string>> env,
    std::optional<std::filesystem::path> working_dir) {
  auto build = [connection = std::move(connection), kind, env = std::move(env),
                working_dir = std::move(working_dir)]() mutable {
    return providers::cli::cli_command(connection, kind, std::move(env), std::move(working_dir));
  };
  co_return co_await rt::blocking(std::move(build));
}

std::string exit_failure_message(std::string_view label, const proc::ExitStatus& status) {
  if (status.signal) return fmt::format("{} was stopped by signal {}", label, *status.signal);
  return fmt::format("{} exited with status {}", label, status.exit_code);
}

std::string exit_status_text(const proc::ExitStatus& status) {
  if (status.signal) return fmt::format("signal: {}", *status.signal);
  return fmt::format("exit status: {}", status.exit_code);
}

std::expected<CliProcess, std::string> CliProcess::start(proc::Command command, std::string run_id,
                                                         std::string provider_label) {
  const std::string label = provider_label;
  VELK_TRY_FMT(auto process,
               launch(std::move(command), std::move(run_id), std::move(provider_label)),
               "Failed to start {}", label);
  return process;
}

std::expected<CliProcess, proc::Error> CliProcess::launch(proc::Command command, std::string run_id,
                                                          std::string provider_label) {
  command.parent_death_signal = SIGKILL;
  std::string label = provider_label;
  VELK_TRY(auto child,
           proc::Child::spawn(std::move(command),
                              proc::ChildOptions{.stderr_mode = proc::StderrMode::Lines}));
  auto tail = std::make_shared<StderrTail>();
  spawn_stderr_logger(std::move(run_id), std::move(provider_label), child.take_stderr(), tail);
  CliProcess process(std::move(child), std::move(tail), std::move(label));
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, process.child_->pid(), 0));
  if (pidfd >= 0) rt::spawn(watch_exit(pidfd, process.settled_), "CLI exit watch");
  return process;
}

CliProcess::CliProcess(proc::Child child, StderrTailPtr tail, std::string label)
    : child_(std::move(child)), tail_(std::move(tail)), label_(std::move(label)) {}

CliProcess::~CliProcess() {
  if (!child_) return;
  // Dropped on a way out that could not await the stop (a cancelled or
  // destroyed driver): the stop goes on without it. Without a run time to
  // run it, dropping the child kills the group at once.
  auto child = std::move(*child_);
  child_.reset();
  child.kill(SIGTERM);
  rt::spawn(stop_in_background(std::move(child), tail_), "CLI stop");
}

asio::awaitable<std::optional<std::string>> CliProcess::read_line(rt::CancellationToken cancel) {
  // Ends at the run's cancellation or once the exit has settled, whichever
  // comes first. A reader that comes late (a loaded machine) still gets
  // every line already in the pipe: once settled, each read has the settle
  // time again, so only a pipe held open in silence ends the stream.
  rt::CancellationToken either;
  auto on_cancel = cancel.on_cancel([either] { either.cancel(); });
  rt::CancelRegistration on_settled;
  if (settled_.is_cancelled()) {
    // A helper that goes on writing after the leader exited does not hold
    // the turn for ever.
    const auto now = std::chrono::steady_clock::now();
    if (!late_reads_since_) late_reads_since_ = now;
    if (now - *late_reads_since_ > kLateReadLimit) co_return std::nullopt;
    rt::spawn(settle_read(either), "CLI output settle");
  } else
    on_settled = settled_.on_cancel([either] { either.cancel(); });
  auto op = child_->read_line_stdout();
  auto line = co_await rt::until_cancelled(std::move(op), either);
  if (!line) co_return std::nullopt;
  if (!*line && child_->line_too_long() && !output_fault_) {
    // Its output can no longer be followed: the turn ends here, and the
    // program with it rather than block on a pipe nobody reads.
    output_fault_ =
        fmt::format("{} wrote a line of more than {} MiB on its output; the turn was stopped",
                    label_, proc::kMaxLineBytes >> 20);
    log::warn(kCliProcessTarget, "CLI output line too long", {log::kv("provider", label_)});
    child_->kill(SIGKILL);
  }
  co_return std::move(*line);
}

CliProcess::InputStop CliProcess::input_stop(const rt::CancellationToken& cancel) const {
  InputStop stop{cancel.child(), {}};
  stop.on_settled = settled_.on_cancel([token = stop.token] { token.cancel(); });
  return stop;
}

asio::awaitable<std::optional<std::expected<void, proc::Error>>> CliProcess::write_stdin(
    std::string data, rt::CancellationToken cancel) {
  auto stop = input_stop(cancel);
  auto op = child_->write_stdin(std::move(data));
  auto written = co_await rt::until_cancelled(std::move(op), stop.token);
  if (written) co_return std::move(*written);
  if (cancel.is_cancelled()) co_return std::nullopt;
  co_return std::unexpected(proc::Error{
      proc::Error::Kind::Io, fmt::format("{} exited without reading its input", label_), EPIPE});
}

asio::awaitable<std::optional<std::expected<proc::ExitStatus, proc::Error>>> CliProcess::wait(
    rt::CancellationToken cancel) {
  auto op = child_->wait();
  auto exited = co_await rt::until_cancelled(std::move(op), std::move(cancel));
  if (exited && *exited && !exited_at_) exited_at_ = std::chrono::steady_clock::now();
  co_return exited;
}

asio::awaitable<std::string> CliProcess::failure_text(std::string message) {
  // Counted from the exit when it was seen, else from now.
  const auto now = std::chrono::steady_clock::now();
  const auto left = exited_at_ ? *exited_at_ + kStderrSettle - now
                               : std::chrono::steady_clock::duration(kStderrSettle);
  if (left > std::chrono::steady_clock::duration::zero())
    (void)co_await rt::sleep(left, tail_->ended);
  co_return append_stderr_tail(output_fault_.value_or(std::move(message)), *tail_);
}

asio::awaitable<void> CliProcess::stop(std::chrono::steady_clock::duration grace) {
  if (!child_) co_return;
  co_await stop_group(*child_, *tail_, grace);
  child_.reset();  // reaps the leader
}

}  // namespace velk::assistant::local_agent
