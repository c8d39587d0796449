// The run registry: the process-wide table of the runs executing right now,
// each with the cancellation token its task watches. It is the only way to
// stop a live run from outside its task (the cancel command, workspace
// deletion). Not persisted: after a restart it is empty, and runs left
// active in a database are failed by the store's start-up recovery.
//
// A run is entered just before its task starts and leaves when the task's
// `RunRegistration` is destroyed. Each registration carries a generation,
// unique in the process, so that a task ending late cannot remove the entry
// of a newer registration of the same run id.
//
// Threads: any thread or task may call these. The table's one mutex is held
// for a single map operation (and, when cancelling, the token's flip with
// its short callbacks); never across a wait, a database access or an event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/run_services.h"
#include "core/cancel.h"

namespace velk::assistant::engine::run_registry {

struct ActiveRunEntry {
  rt::CancellationToken token;  // shares its state with the task's copies
  std::uint64_t generation = 0;
};

// Owned by whoever executes the run (its task, or the code that awaits it in
// place). Destroying it releases the registration; it never cancels the
// token, so a task still holding a copy sees it uncancelled.
class RunRegistration {
 public:
  RunRegistration(RunRegistration&& other) noexcept;
  RunRegistration& operator=(RunRegistration&& other) noexcept;
  RunRegistration(const RunRegistration&) = delete;
  RunRegistration& operator=(const RunRegistration&) = delete;
  ~RunRegistration();

  const std::string& run_id() const { return run_id_; }
  // Hand copies of it to the run's task.
  const rt::CancellationToken& token() const { return token_; }
  std::uint64_t generation() const { return generation_; }

 private:
  friend RunRegistration register_run(std::string_view run_id);
  RunRegistration(std::string run_id, rt::CancellationToken token, std::uint64_t generation)
      : run_id_(std::move(run_id)), token_(std::move(token)), generation_(generation) {}
  void release();

  std::string run_id_;
  rt::CancellationToken token_;
  std::uint64_t generation_ = 0;
  bool owns_ = true;  // false once moved from
};

// Enters the run with a fresh token and the next generation (1, 2, 3, ...
// in registration order, across all ids). An entry already held for the id
// is replaced; its token is dropped, not cancelled. Never fails.
RunRegistration register_run(std::string_view run_id);

// Cancels the registered run's token (all its copies) and answers true; the
// entry stays until its registration goes. False when no run with the id is
// registered. Never fails.
bool cancel_run(std::string_view run_id);

bool is_registered(std::string_view run_id);
std::size_t active_run_count();

// The registry behind the application state's run canceller.
std::shared_ptr<RunCanceller> run_canceller();

}  // namespace velk::assistant::engine::run_registry
