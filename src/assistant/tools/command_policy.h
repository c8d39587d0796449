// What the agent's shell policy decides about a command line, segment by
// segment, before anything runs: allowed now, refused (a blocked prefix
// matched), or waiting for the user's decision on the segments listed.
//
// The policy decides what runs without the user, so it leans to asking:
// - an allowed prefix matches the literal leading words of a simple
//   segment only: assignments and flags are skipped when matching blocked
//   prefixes, never allowed ones; a segment with a `$` expansion is never
//   covered by one, nor one with an option that runs programs or writes
//   files (find -exec, rg --pre, git -c, git grep -O, --output of git),
//   read as the program's own parser reads it (command_options.h);
// - a blocked prefix also matches by the command word's base name
//   (/bin/rm is rm);
// - the built-in allowances (test, [, [[, pure assignments) hold only
//   without redirections, `$` or backquotes, and never for assignments to
//   PATH, IFS, LD_*, ENV or BASH_ENV;
// - every segment that needs a decision is shown, none merged away.
// Pure: it reads its arguments only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "assistant/tools/command_splitter.h"
#include "config/execution.h"

namespace velk::assistant::tools::local {

namespace policy {
struct Allow {};
struct Deny {
  std::string segment;
  std::string prefix;
};
struct NeedsApproval {
  std::vector<SegmentApproval> segments;
};
}  // namespace policy

using CommandPolicyDecision = std::variant<policy::Allow, policy::Deny, policy::NeedsApproval>;

// `session_allowed_commands` are exact segment texts the user allowed once
// during this run.
CommandPolicyDecision evaluate_command_policy(
    const ShellCapabilityConfig& shell, std::string_view command,
    const std::vector<std::string>& session_allowed,
    const std::vector<std::string>& session_blocked,
    const std::vector<std::string>& session_allowed_commands = {});

enum class PrefixUse { Allowed, Blocked };

// The first entry that the segment matches, as stored.
std::optional<std::string> find_matching_prefix(const std::vector<std::string>& prefixes,
                                                std::string_view segment, PrefixUse use);

bool is_pure_assignment_token(std::string_view word);

// git in a restricted shell. A prefix such as "git status" lets git run
// without the user, and git starts programs that its configuration names
// (fsmonitor, hooks, pagers, diff and filter drivers, helpers, aliases);
// the repository's configuration is a file the agent can write.
//
// Whether one key of git's configuration (as `git config --list` writes
// it) with its value makes git start a program.
bool git_key_runs_program(std::string_view key, std::string_view value);
// Settings passed to every git of a restricted shell through the
// environment (GIT_CONFIG_COUNT), whose scope beats the repository's:
// the programs with a fixed key switched off.
std::vector<std::pair<std::string, std::string>> git_program_overrides();
// The segments that start git and that `decision` lets run unasked.
std::vector<Segment> git_segments_unasked(const CommandPolicyDecision& decision,
                                          std::string_view command);
// Whether a segment of the line may change the directory before git runs,
// so that git would find another repository than the one looked at.
bool may_change_directory(std::string_view command);
// `decision` with those git segments asked about as well, in line order.
CommandPolicyDecision ask_about_git(CommandPolicyDecision decision, std::string_view command);

}  // namespace velk::assistant::tools::local
