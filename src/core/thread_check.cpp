/*
 * Keeps two per-thread marks, set and cleared by scoped objects, and tests them alongside the run
 * time's own answers about its workers and blocking pool. A check whose rule holds simply returns;
 * otherwise it passes the caller's location and a sentence to stop_process. The marks are
 * thread-local, so they need no lock.
 */
#include "core/thread_check.h"

#include <string>

#include "core/runtime.h"  // on_worker_thread, on_blocking_pool

namespace velk::rt {

namespace {
thread_local bool t_main = false;
// Null means unmarked; otherwise the caller's pointer itself, not a copy of the text.
thread_local const char* t_non_blocking = nullptr;
}  // namespace

bool on_main_thread() { return t_main; }

MainThreadMark::MainThreadMark() { t_main = true; }
// Clears rather than restores, so marks do not nest, and must run on the constructing thread.
MainThreadMark::~MainThreadMark() { t_main = false; }

NonBlockingThreadMark::NonBlockingThreadMark(const char* name) { t_non_blocking = name; }
NonBlockingThreadMark::~NonBlockingThreadMark() { t_non_blocking = nullptr; }

const char* non_blocking_thread() { return t_non_blocking; }

void require_blocking_pool(std::source_location where) {
  if (!on_blocking_pool()) [[unlikely]]
    velk::detail::stop_process(where, "must run on the blocking pool");
}

// Tests the main mark alone, so workers and marked threads pass.
void require_off_main_thread(std::source_location where) {
  if (t_main) [[unlikely]]
    velk::detail::stop_process(where, "must not run on the main thread");
}

void require_may_block(std::source_location where) {
  if (t_main) [[unlikely]]
    velk::detail::stop_process(where, "blocks its thread: it must not run on the main thread");
  // The blocking pool is not tested, since waiting is allowed there.
  if (on_worker_thread()) [[unlikely]]
    velk::detail::stop_process(where, "blocks its thread: it must not run on a run-time worker");
  if (t_non_blocking) [[unlikely]]
    velk::detail::stop_process(
        where, std::string("blocks its thread: it must not run on ") + t_non_blocking);
}

void require_own_thread(std::source_location where) {
  if (t_main) [[unlikely]]
    velk::detail::stop_process(where,
                               "runs on a thread of its own: it must not run on the main thread");
  if (on_worker_thread()) [[unlikely]]
    velk::detail::stop_process(where,
                               "runs on a thread of its own: it must not run on a run-time worker");
  // Refused here, unlike in require_may_block: a long-lived body would occupy a pool thread.
  if (on_blocking_pool()) [[unlikely]]
    velk::detail::stop_process(where,
                               "runs on a thread of its own: it must not run on the blocking pool");
  if (t_non_blocking) [[unlikely]]
    velk::detail::stop_process(
        where, std::string("runs on a thread of its own: it must not run on ") + t_non_blocking);
}

}  // namespace velk::rt
