// Invariants checked in every build, release ones included. A broken
// one ends the process at once, with a log line naming the caller: state
// that broke its own rule cannot be answered from, and left running it fails
// later, far from its cause.
//
//   VELK_VERIFY(pass.session_id() == session_id);
//
// For faults of the program only; bad input gets an error sentence instead.
#pragma once

#include <source_location>
#include <string_view>

namespace velk::detail {

// Writes "<function> (<file>:<line>) <what>; stopping." as an error record
// and aborts. Shared by VELK_VERIFY and the thread checks (thread_check.h).
[[noreturn]] void stop_process(std::source_location where, std::string_view what);

[[noreturn]] void verify_failed(const char* condition, std::source_location where);

}  // namespace velk::detail

#define VELK_VERIFY(cond)                                                      \
  do {                                                                         \
    if (!(cond)) [[unlikely]]                                                  \
      ::velk::detail::verify_failed(#cond, ::std::source_location::current()); \
  } while (false)
