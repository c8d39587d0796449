// The backend command table: 109 names, each routed to its body with its
// arguments decoded.
#pragma once

#include <span>
#include <string_view>

#include "app/app.h"
#include "core/ipc.h"

namespace velk {

// Routes one call. Returns false (and leaves the call unanswered) when the
// name is not a command; the deliverer then answers "Command {} not found".
// Synchronous commands run on the calling thread and are answered before
// this returns, except those marked off the main thread, whose synchronous
// body runs on the blocking pool and answers from there. Asynchronous
// commands run as tasks on the run time and answer when their body ends.
// Never blocks the caller.
bool dispatch(const AppHandle& app, Call call);

// The text the deliverer answers for a name that is not in the table.
std::string command_not_found(std::string_view name);

struct CommandInfo {
  std::string_view name;
  bool synchronous;
  bool off_main_thread;  // synchronous, but run and answered on the blocking pool
};
// All 109 commands in table order.
std::span<const CommandInfo> command_list();

}  // namespace velk
