// The options of a command read the way the program's own parser reads
// them, for the command policy: whether one of them makes a read-only
// command run a program or write a file. git (global options, then those
// of its subcommand), rg, find, file and sort each have one table; a word
// the table cannot place is taken as dangerous, so the policy asks.
#pragma once

#include <string_view>

#include "assistant/tools/command_splitter.h"

namespace velk::assistant::tools::local {

// Whether the simple command `words` (as read_commands gives it) holds an
// option that runs a program, writes a file or points the program at
// another repository than the one the policy looked at, or one that
// cannot be placed. Commands without a table have none.
bool has_dangerous_option(const ShellCommand& words);

// The same for a segment's text: every command it starts; a segment that
// cannot be read is dangerous.
bool has_dangerous_option(std::string_view segment);

}  // namespace velk::assistant::tools::local
