// One decision at a time per session. Whether a session's next step starts a
// run, queues behind one or is refused (send, follow-up, retry, manual
// compaction, delete) is decided while holding the session's gate, so two
// runs never start in one session and no queued message is left behind by a
// run that ended mid-decision. The gate is held only for the decision (a few
// database operations), never across a run.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/runtime.h"

namespace velk::assistant::engine {

class SessionGate {
 public:
  // Keeps the session's gate closed to others until dropped.
  class Pass {
   public:
    struct Entry;  // the gate of one session (opaque)
    Pass(Pass&&) noexcept = default;
    Pass& operator=(Pass&&) noexcept = default;
    ~Pass();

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
};

// The process's gate, shared by every command and run task.
SessionGate& session_gate();

}  // namespace velk::assistant::engine
