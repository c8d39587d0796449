// Which thread a call runs on, checked rather than only written down. A
// check is one thread-local read; a broken rule ends the process with a log
// line naming the caller (core/verify.h), in release builds too: a call on
// the wrong thread is a fault of its caller that no answer could repair, and
// left running it fails later, far from its cause (a stalled worker, a
// frozen window, a curl handle driven from two threads).
//
// The threads a rule can name:
// - the run time's workers (rt::runtime()): they never block;
// - the blocking pool (rt::blocking): where SQLite work, host probes and
//   keyring calls wait;
// - the main thread: the one running the window's loop, marked so by the
//   shell while it runs it (MainThreadMark);
// - a thread of its own that serves many callers at once and so must never
//   block either, as a worker must not (NonBlockingThreadMark: the stream
//   thread of streamed answers). Start-up before the window,
//   the reading thread of velk-cmd and a test's own thread are none of these,
//   and may block.
#pragma once

#include <source_location>

#include "core/verify.h"

namespace velk::rt {

// True on a thread of a run time's blocking pool; starts none.
bool on_blocking_pool();
// True on the thread that runs the window's loop, while it runs it.
bool on_main_thread();

// Marks the constructing thread as the main thread until destroyed. The
// shell holds one around its loop.
class MainThreadMark {
 public:
  MainThreadMark();
  ~MainThreadMark();
  MainThreadMark(const MainThreadMark&) = delete;
  MainThreadMark& operator=(const MainThreadMark&) = delete;
};

// Marks the constructing thread, under `name` ("the stream thread"), as one
// on which nothing may block, until destroyed: require_may_block and the
// run time's blocking waits refuse it. `name` must outlive the mark.
class NonBlockingThreadMark {
 public:
  explicit NonBlockingThreadMark(const char* name);
  ~NonBlockingThreadMark();
  NonBlockingThreadMark(const NonBlockingThreadMark&) = delete;
  NonBlockingThreadMark& operator=(const NonBlockingThreadMark&) = delete;
};
// The name of the mark this thread carries, or none.
const char* non_blocking_thread();

// Work that must run on the blocking pool: a SQLite job, say.
void require_blocking_pool(std::source_location where = std::source_location::current());

// Never on the main thread: the window would freeze while the call waits.
void require_off_main_thread(std::source_location where = std::source_location::current());

// A call that blocks its thread: neither the main thread, nor a run-time
// worker, nor a thread marked as not blocking (the blocking pool, start-up, a tool's or a test's
// own thread).
void require_may_block(std::source_location where = std::source_location::current());

// The entry of a function that runs on a thread started for it (a reader,
// a writer, a loop that serves an io_context): none of the threads above,
// whose callers its waits would stall. A thread body's first statement.
void require_own_thread(std::source_location where = std::source_location::current());

// On `strand` (an asio strand): the state it serialises is touched from
// nowhere else.
template <class Strand>
void require_strand(const Strand& strand,
                    std::source_location where = std::source_location::current()) {
  if (!strand.running_in_this_thread()) [[unlikely]]
    velk::detail::stop_process(where, "must run on its strand");
}

}  // namespace velk::rt
