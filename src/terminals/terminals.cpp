/*
 * Runs the interactive terminal sessions: a registry of handles, a writer thread for input, and a
 * reader and a flusher thread for output. Input passes from submit through a queue to the writer's
 * thread, which answers each job when its bytes are written. Output passes from the reader through
 * one bounded buffer to the flusher, which sends it over the channel and finally reports the exit
 * code. The threads are detached and own their shared state jointly with the objects that started
 * them, so they end through flags and wake-ups, not joins.
 */
#include "terminals/terminals.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/base64.h"
#include "core/log.h"
#include "core/thread_check.h"

namespace velk::terminals {
namespace {

constexpr const char* kLogTarget = "velk_lib::terminals";
constexpr const char* kThreadFailed = "failed to spawn thread";
constexpr std::size_t kReadChunk = 64 * 1024;
// The longest that output waits for more to join it in one message.
constexpr auto kTick = std::chrono::milliseconds(16);
// Output this large goes out before the tick ends: a fast writer (a `cat`
// of a log) then streams at the channel's rate, not at one buffer a tick.
constexpr std::size_t kFlushAt = 256 * 1024;

// Starts a thread that nobody joins; false when the system refuses one.
template <class F>
bool detached_thread(F&& f) {
  try {
    // The constructor throws when no thread can be started. The callable is then destroyed along
    // with whatever it captured.
    std::thread(std::forward<F>(f)).detach();
    return true;
  } catch (const std::system_error& e) {
    log::error(kLogTarget, kThreadFailed, {log::kv("error", e.what())});
    return false;
  }
}

template <class T>
T or_poisoned(std::expected<T, std::string> result) {
  if (!result) throw std::logic_error("terminal registry poisoned");
  return std::move(*result);
}

void or_poisoned(std::expected<void, std::string> result) {
  if (!result) throw std::logic_error("terminal registry poisoned");
}

}  // namespace

// Must run under the killer's lock, since the reader sets `waited` under it; otherwise the flag
// could change between the test and the signal.
void TerminalKiller::hang_up() {
  if (waited || !child) return;
  child->kill(SIGHUP);
}

void TerminalHandle::close() {
  // The flag is set before the signal, so when the hang-up ends the shell, the flusher already
  // sees a closed session and sends no exit message.
  if (closed) closed->store(true);
  (void)killer.with([](TerminalKiller& killer) { killer.hang_up(); });
}

TerminalRegistry::TerminalRegistry() : map_(std::make_shared<Guarded<Map>>()) {}

std::shared_ptr<TerminalHandle> TerminalRegistry::get(const std::string& id) const {
  return or_poisoned(map_->with([&](Map& map) -> std::shared_ptr<TerminalHandle> {
    // The pointer is copied under the lock, so the handle stays alive for the caller even if
    // another thread removes the session straight afterwards.
    auto it = map.find(id);
    return it == map.end() ? nullptr : it->second;
  }));
}

void TerminalRegistry::insert(std::string id, std::shared_ptr<TerminalHandle> handle) {
  // A replaced handle is released after the lock, like everything else here.
  std::shared_ptr<TerminalHandle> replaced;
  or_poisoned(map_->with([&](Map& map) {
    if (auto it = map.find(id); it != map.end()) {
      // The replaced session is not closed here, only dropped from the map.
      replaced = std::exchange(it->second, std::move(handle));
    } else {
      map.emplace(std::move(id), std::move(handle));
    }
  }));
}

std::shared_ptr<TerminalHandle> TerminalRegistry::remove(const std::string& id) {
  return or_poisoned(map_->with([&](Map& map) -> std::shared_ptr<TerminalHandle> {
    // The handle is moved out of the node, so its destructor cannot run under the registry lock.
    auto node = map.extract(id);
    return node.empty() ? nullptr : std::move(node.mapped());
  }));
}

void TerminalRegistry::close_all() {
  // Swapping in an empty map keeps the lock short and leaves the registry usable; the signals go
  // out afterwards.
  auto taken = or_poisoned(map_->with([](Map& map) { return std::exchange(map, Map{}); }));
  for (auto& [id, handle] : taken) {
    if (handle) handle->close();
  }
}

// ---------------------------------------------------------------------------
// Writer

struct TerminalWriter::State {
  UniqueFd fd;
  UniqueFd wake;  // an eventfd: readable once the writer is gone
  std::mutex mu;
  std::condition_variable changed;
  struct Job {
    std::string data;
    // Dropping this sender without an answer is what the receiver sees as Closed.
    rt::OneshotSender<Result> reply;
  };
  std::deque<Job> queue;  // guarded by mu
  bool stopping = false;  // guarded by mu
};

namespace {

// All of `data` into the non-blocking master, waiting for room as needed.
TerminalWriter::Result write_all(TerminalWriter::State& state, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(state.fd.get(), data.data(), data.size());
    if (n > 0) {
      // A write may take just part of the data: if 4 of 10 bytes went in, the next round starts at
      // the fifth.
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return std::unexpected(std::string(std::strerror(errno)));
    // There is no room now, so the thread sleeps without a time limit. The second descriptor lets
    // the destructor end this sleep.
    std::array<struct pollfd, 2> waits{
        {{state.fd.get(), POLLOUT, 0}, {state.wake.get(), POLLIN, 0}}};
    if (::poll(waits.data(), waits.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::string(std::strerror(errno)));
    }
    // Checked before the master, so a closed session wins even if room appeared at the same
    // moment.
    if (waits[1].revents) return std::unexpected(std::string("the terminal session was closed"));
    // Nobody will ever read what is still owed.
    if ((waits[0].revents & (POLLHUP | POLLERR)) && !(waits[0].revents & POLLOUT))
      return std::unexpected(std::string(std::strerror(EIO)));
  }
  return {};
}

void write_loop(std::shared_ptr<TerminalWriter::State> state) {
  rt::require_own_thread();
  for (;;) {
    std::unique_lock lock(state->mu);
    // `stopping` is part of the condition because an idle thread has an empty queue and would
    // otherwise sleep on after the writer is gone.
    state->changed.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
    if (state->stopping) {
      auto dropped = std::move(state->queue);
      lock.unlock();
      return;  // `dropped` closes every reply outside the lock
    }
    auto job = std::move(state->queue.front());
    state->queue.pop_front();
    // The lock must be free during the write, which can last as long as the shell ignores its
    // input; submit would block for that time.
    lock.unlock();
    job.reply.send(write_all(*state, job.data));
  }
}

}  // namespace

std::expected<std::unique_ptr<TerminalWriter>, std::string> TerminalWriter::start(UniqueFd master) {
  // Shared with the thread, so the descriptors and the queue outlive the TerminalWriter until the
  // thread has left its loop.
  auto state = std::make_shared<State>();
  state->fd = std::move(master);
  state->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!state->wake) return std::unexpected(std::string(std::strerror(errno)));
  if (!detached_thread([state] { write_loop(state); }))
    return std::unexpected(std::string(kThreadFailed));
  return std::unique_ptr<TerminalWriter>(new TerminalWriter(std::move(state)));
}

TerminalWriter::~TerminalWriter() {
  {
    std::lock_guard lock(state_->mu);
    // Set before either wake-up, so the thread finds it whichever way it is woken.
    state_->stopping = true;
  }
  // The thread may be asleep in poll or on the condition variable, so both are woken. Nothing
  // reads the eventfd back, so it stays readable and a later poll returns at once too.
  std::uint64_t one = 1;
  (void)!::write(state_->wake.get(), &one, sizeof one);
  state_->changed.notify_all();
}

rt::OneshotReceiver<TerminalWriter::Result> TerminalWriter::submit(std::string data) {
  auto [tx, rx] = rt::oneshot<Result>();
  {
    std::lock_guard lock(state_->mu);
    if (state_->stopping) return std::move(rx);  // tx goes: Closed
    state_->queue.push_back({std::move(data), std::move(tx)});
  }
  // Sent after the lock is released, so the woken thread does not run straight into it.
  state_->changed.notify_one();
  return std::move(rx);
}

// ---------------------------------------------------------------------------
// Reader and flusher

namespace {

// What a session's reader and flusher share.
struct Output {
  std::mutex mu;
  std::condition_variable room;    // the flusher took the buffer, or left
  std::condition_variable filled;  // `pending` reached kFlushAt
  std::string pending;             // guarded by mu
  bool flusher_gone = false;       // guarded by mu
  // Set last by the reader, after the final output and the exit code are stored; a flusher that
  // sees it can rely on both.
  std::atomic<bool> done = false;
  // Stays empty when waiting for the shell failed, which becomes a null code in the exit message.
  Guarded<std::optional<std::uint32_t>> exit_code;
};

// Follows the shell convention: a shell ended by SIGHUP, signal 1, gives 129, while one that exits
// with 3 gives 3.
std::optional<std::uint32_t> code_of(const proc::ExitStatus& status) {
  if (status.signal) return static_cast<std::uint32_t>(128 + *status.signal);
  return static_cast<std::uint32_t>(status.exit_code);
}

void read_loop(UniqueFd fd, std::shared_ptr<proc::Child> child, std::shared_ptr<Output> out,
               std::weak_ptr<Guarded<TerminalKiller>> killer) {
  rt::require_own_thread();
  std::vector<char> buffer(kReadChunk);
  for (;;) {
    {
      std::unique_lock lock(out->mu);
      // The limit is tested before a read, so one chunk can go over it: 1048575 pending bytes
      // still admit 65536 more. Once the flusher has left, the wait no longer applies.
      out->room.wait(lock,
                     [&] { return out->flusher_gone || out->pending.size() < kMaxPendingOutput; });
    }
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n > 0) {
      bool full = false;
      {
        std::lock_guard lock(out->mu);
        // With the flusher gone the bytes are dropped, but reading goes on, so the shell does not
        // block on a full terminal.
        if (!out->flusher_gone) out->pending.append(buffer.data(), static_cast<std::size_t>(n));
        full = out->pending.size() >= kFlushAt;
      }
      // Four full 64 KiB reads reach the 256 KiB mark and wake the flusher before its tick is
      // over.
      if (full) out->filled.notify_one();
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) break;  // EIO: the shell's side is gone
    struct pollfd p {
      fd.get(), POLLIN, 0
    };
    // The descriptor had nothing to read. After the wait, or an interruption, the loop checks the
    // buffer's room again before the next read.
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) break;
  }
  // Released before the wait below, which lasts as long as the shell keeps running.
  fd.reset();

  auto status = child->wait_blocking();
  if (status) {
    // The weak pointer does not keep the killer alive; if it is already gone, nobody is left who
    // could signal and there is nothing to mark.
    if (auto k = killer.lock()) (void)k->with([](TerminalKiller& killer) { killer.waited = true; });
    auto stored =
        out->exit_code.with([&](std::optional<std::uint32_t>& code) { code = code_of(*status); });
    if (!stored) log::error(kLogTarget, "terminal exit code poisoned");
  }
  // The reader's share of the child goes before `done` is published, and only after the killer was
  // marked.
  child.reset();
  out->done.store(true);
}

// Sends; false when the channel failed, after which nothing more is sent.
bool send(Channel& channel, const Json& message) {
  try {
    channel.send(message);
    return true;
  } catch (const std::exception& e) {
    log::warn(kLogTarget, "terminal channel send failed", {log::kv("error", e.what())});
    return false;
  }
}

Json output_message(const std::string& bytes) {
  // A read can end in the middle of a UTF-8 character and the shell can print arbitrary bytes, so
  // the output is encoded to fit a JSON string.
  return Json{{"type", "output"}, {"dataB64", base64_encode(bytes)}};
}

std::string take_pending(Output& out) {
  std::string taken;
  {
    // Swapping costs the same for any size and keeps the slow part, encoding and sending, outside
    // the lock the reader needs.
    std::lock_guard lock(out.mu);
    taken.swap(out.pending);
  }
  out.room.notify_one();
  return taken;
}

void flush_loop(std::shared_ptr<Output> out, std::shared_ptr<Channel> channel,
                std::shared_ptr<std::atomic<bool>> closed) {
  rt::require_own_thread();
  // Every way out of the loop goes through here. Without the flag and the notification, a reader
  // waiting for room would wait forever.
  auto leave = [&] {
    {
      std::lock_guard lock(out->mu);
      out->flusher_gone = true;
      out->pending.clear();
    }
    out->room.notify_one();
  };
  for (;;) {
    {
      std::unique_lock lock(out->mu);
      // Whether the mark or the tick ended the wait does not matter: whatever is pending is taken
      // next.
      out->filled.wait_for(lock, kTick, [&] { return out->pending.size() >= kFlushAt; });
    }
    // Also before the send: a closed session's output has nobody waiting
    // for it, and its channel's owner may be going away.
    if (closed->load()) return leave();
    if (auto bytes = take_pending(*out); !bytes.empty() && !send(*channel, output_message(bytes)))
      return leave();
    // Asked again because the session may have been closed while the send was running.
    if (closed->load()) return leave();
    if (!out->done.load()) continue;

    // The reader may have added output between the last take and setting `done`. Nothing is added
    // after `done`, so this second take gets the remainder, ahead of the exit message.
    if (auto rest = take_pending(*out); !rest.empty()) (void)send(*channel, output_message(rest));
    // A close comes before the end it causes, so a session seen done here
    // and not closed was not closed before its shell ended.
    if (closed->load()) return leave();
    auto code = out->exit_code.with([](std::optional<std::uint32_t>& c) { return c; });
    if (!code) log::error(kLogTarget, "terminal exit code poisoned");
    Json message{{"type", "exit"}, {"code", nullptr}};
    // The outer test covers the lock and the inner one whether a code was stored; if either fails,
    // the code stays null.
    if (code && *code) message["code"] = **code;
    (void)send(*channel, message);
    return leave();
  }
}

}  // namespace

std::expected<void, std::string> spawn_io_threads(UniqueFd reader,
                                                  std::shared_ptr<proc::Child> child,
                                                  std::shared_ptr<Channel> channel,
                                                  std::shared_ptr<std::atomic<bool>> closed,
                                                  std::weak_ptr<Guarded<TerminalKiller>> killer) {
  auto out = std::make_shared<Output>();
  auto fd = std::make_shared<UniqueFd>(std::move(reader));
  // The reader starts first, so a refusal here leaves no thread behind.
  if (!detached_thread([fd, child = std::move(child), out, killer = std::move(killer)]() mutable {
        read_loop(std::move(*fd), std::move(child), out, std::move(killer));
      }))
    return std::unexpected(std::string(kThreadFailed));
  if (!detached_thread([out, channel = std::move(channel), closed = std::move(closed)]() mutable {
        flush_loop(std::move(out), std::move(channel), std::move(closed));
      })) {
    // The reader then drops what it reads, and ends with the shell.
    std::lock_guard lock(out->mu);
    // Stands in for the flusher's own exit, since the reader is already running and cannot be
    // taken back.
    out->flusher_gone = true;
    out->room.notify_one();
    return std::unexpected(std::string(kThreadFailed));
  }
  return {};
}

}  // namespace velk::terminals
