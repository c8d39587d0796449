// Following the processes a test started by what it knows of them: its own
// children, a pid it was handed. Nothing here searches the whole process
// table, and the waits have no time bound: a busy machine makes them slow,
// never wrong (ctest's time-out ends a hang).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/fd.h"

namespace velk::testing {

// The children of `pid`, from the lists its threads keep.
std::vector<pid_t> children_of(pid_t pid);

// The command line of `pid`, its arguments joined by spaces; empty once it
// has ended.
std::string command_line(pid_t pid);

// A handle that stays with the process `pid` names now, even once the
// number is reused; an empty one when there is no such process.
UniqueFd pidfd_of(pid_t pid);

// Until the process behind `pidfd` has ended (a zombie has).
void wait_ended(const UniqueFd& pidfd);

}  // namespace velk::testing
