// One decision at a time per session. Whether a session's next step starts a
// run, queues behind one or is refused (send, follow-up, retry, manual
// compaction, delete) is decided inside the session's gate, so two
// runs never start in one session and no queued message is left behind by a
// run that ended mid-decision. The gate is held only for the decision (a few
// database operations), never across a run.
//
// A function that must run inside the gate takes the caller's `Pass` (by
// const reference: it costs nothing) and reads the session from it, so it
// can be reached neither without the gate nor with another session's.
//
// The engine takes its decisions in it (assistant/engine/session_gate.h
// finds the application's gate behind a handle).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/runtime.h"

namespace velk::assistant::waits {

// One per application state (AssistantServices::session_gate); a test may
// make its own.
class SessionGate {
 public:
  SessionGate();
  SessionGate(const SessionGate&) = delete;
  SessionGate& operator=(const SessionGate&) = delete;

  // Keeps the session's gate closed to others until dropped.
  class Pass {
   public:
    struct Entry;  // the gate of one session (opaque)
    Pass(Pass&&) noexcept = default;
    Pass& operator=(Pass&&) noexcept = default;
    ~Pass();

    // The session whose gate this pass holds.
    const std::string& session_id() const;

   private:
    friend class SessionGate;
    Pass(std::shared_ptr<Entry> entry, rt::AsyncMutex::Guard guard);
    std::shared_ptr<Entry> entry_;
    std::optional<rt::AsyncMutex::Guard> guard_;
  };

  // Waits (without blocking a thread) until no other decision for the
  // session is being taken.
  boost::asio::awaitable<Pass> enter(std::string session_id);

  // Sessions with a gate entry: those being decided or waited for.
  std::size_t open_entries() const;

 private:
  struct Table;
  // Shared with the passes, so that one dropped after the gate still finds
  // its table.
  std::shared_ptr<Table> table_;
};

}  // namespace velk::assistant::waits
