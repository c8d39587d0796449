// Open interactive terminal sessions, by session id. The registry is a shared
// handle: every copy reaches the one map, which AppState holds and every
// terminal command uses. Sessions stay registered until the UI closes them or
// the application exits (close_all).
//
// Locks: the registry mutex and each handle's own mutexes are plain mutexes,
// each held for one map operation or one signal. The registry mutex is never
// held while a handle's lock is taken: get and remove return before the
// handle is used, and close_all lets go of the map before it signals.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/locks.h"
#include "core/process.h"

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

struct TerminalHandle {
  // Only inside Flatpak: "velk-pty-" and a UUID, standing in the host command
  // line of this session's shell.
  std::optional<std::string> host_marker;
  // Set once, when the session is closed; the session's output flusher holds
  // the other reference.
  std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
  // The pseudo-terminal's master side and writer, each behind its own lock,
  // join here with the terminal sessions.
  Guarded<TerminalKiller> killer;

  // For a session already taken out of the registry: sets `closed` and hangs
  // up the shell. A poisoned killer lock skips the signal; closing never fails
  // and never waits for the shell to end.
  void close();
};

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
