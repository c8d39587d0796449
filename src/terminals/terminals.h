// Open interactive terminal sessions, by session id. The registry is a shared
// handle: every copy reaches the one map, which the application state holds and every
// terminal command uses. Sessions stay registered until the UI closes them or
// the application exits (close_all).
//
// Locks: the registry mutex and each handle's own mutexes are plain mutexes,
// each held for one map operation or one signal. The registry mutex is never
// held while a handle's lock is taken: get and remove return before the
// handle is used, and close_all lets go of the map before it signals.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/fd.h"
#include "core/ipc.h"
#include "core/locks.h"
#include "core/process.h"
#include "core/runtime.h"

namespace velk::terminals {

// What closing a session needs of the shell's process. Holding the child
// keeps its leader unreaped (proc::Child reaps only when its last owner lets
// go), so a signal can never reach a process that took over a reused pid.
// The session's reader sets `waited`, under this same lock, once it has
// collected the shell's exit; from then on nothing is signalled.
struct TerminalKiller {
  std::shared_ptr<proc::Child> child;
  bool waited = false;

  // SIGHUP to the shell (its process group), unless it has been waited for.
  void hang_up();
};

// The input side of a session: a thread of its own writes the queued data
// into the pseudo-terminal in order, so a shell that does not read its input
// holds up only its own session's writes, never a worker of the run time.
class TerminalWriter {
 public:
  // The system's error text of a failed write.
  using Result = std::expected<void, std::string>;

  // Takes a descriptor of the master side. "failed to spawn thread" when
  // the thread cannot be started.
  static std::expected<std::unique_ptr<TerminalWriter>, std::string> start(UniqueFd master);
  // Ends the thread: a write in progress stops, queued writes are dropped
  // (their receivers see Closed). Never waits for the thread.
  ~TerminalWriter();
  TerminalWriter(const TerminalWriter&) = delete;
  TerminalWriter& operator=(const TerminalWriter&) = delete;

  // Queues `data`; the answer comes once the terminal has taken all of it.
  rt::OneshotReceiver<Result> submit(std::string data);

  struct State;

 private:
  explicit TerminalWriter(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

struct TerminalHandle {
  // Only inside Flatpak: "velk-pty-" and a UUID, standing in the host command
  // line of this session's shell.
  std::optional<std::string> host_marker;
  // Set once, when the session is closed; the session's output flusher holds
  // the other reference.
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  // The pseudo-terminal's master side (for resizing) and its writer, each
  // behind its own lock; empty only in handles built by tests.
  Guarded<std::optional<proc::Pty>> master;
  Guarded<std::unique_ptr<TerminalWriter>> writer;
  Guarded<TerminalKiller> killer;

  // For a session already taken out of the registry: sets `closed` and hangs
  // up the shell. A poisoned killer lock skips the signal; closing never fails
  // and never waits for the shell to end.
  void close();
};

// The pending output a session's reader may hold before it stops reading:
// the shell then waits on a full pseudo-terminal instead of output being
// dropped or piling up.
inline constexpr std::size_t kMaxPendingOutput = std::size_t{1} << 20;

// Starts the two threads of a session and returns at once (both end by
// themselves, and are never joined):
// - the reader moves the master side's output into the pending buffer, in
//   reads of up to 64 KiB, until the shell's side is gone; then it waits for
//   the shell, stores its exit code (128 + the signal for a shell ended by
//   one) and marks the killer as waited, so that closing never signals it.
// - the flusher wakes every 16 ms and sends what is pending as one
//   {"type":"output","dataB64"} message; once the reader is done it sends
//   the rest and one {"type":"exit","code"} (null when waiting failed). It
//   ends early, sending nothing more, when the session is closed or a send
//   throws. From then on nobody can receive the output, so the reader drops
//   what it reads instead of holding it.
// "failed to spawn thread" when the system refuses a thread.
std::expected<void, std::string> spawn_io_threads(UniqueFd reader,
                                                  std::shared_ptr<proc::Child> child,
                                                  std::shared_ptr<Channel> channel,
                                                  std::shared_ptr<std::atomic<bool>> closed,
                                                  std::weak_ptr<Guarded<TerminalKiller>> killer);

class TerminalRegistry {
 public:
  using Map = std::unordered_map<std::string, std::shared_ptr<TerminalHandle>>;

  // An empty registry. Copies share it.
  TerminalRegistry();

  // Null when no session has the id. A poisoned registry lock is an internal
  // fault: every operation then throws std::logic_error("terminal registry
  // poisoned").
  std::shared_ptr<TerminalHandle> get(const std::string& id) const;
  // Replaces a session already registered under the id.
  void insert(std::string id, std::shared_ptr<TerminalHandle> handle);
  // Takes the session out; null when there was none.
  std::shared_ptr<TerminalHandle> remove(const std::string& id);
  // Takes every session out and closes each (TerminalHandle::close). Called
  // once, when the application exits.
  void close_all();

 private:
  std::shared_ptr<Guarded<Map>> map_;
};

}  // namespace velk::terminals
