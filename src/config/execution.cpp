/*
 * Supplies the starting shell and file permissions of an agent: a list of blocked commands, a list
 * of allowed ones, and the record that combines the allowed list with access to the user's home.
 * It also cleans a stored list of allowed prefixes at the moment it is read, leaving the stored
 * list as it was.
 */
#include "config/execution.h"

#include <algorithm>

#include "config/paths.h"
#include "config/text.h"

namespace velk {

std::vector<std::string> types::default_restricted_shell_blocklist() {
  return {"rm", "sudo", "chmod", "chown", "dd", "mkfs", "mount", "umount", "shutdown", "reboot"};
}

std::vector<std::string> ShellCapabilityConfig::effective_allowed_command_prefixes() const {
  std::vector<std::string> out;
  for (const auto& entry : allowed_command_prefixes) {
    // The view points into the stored entry, so nothing is copied until an entry is kept. For
    // example {" ls ", "", "ls"} gives {"ls"}.
    std::string_view trimmed = config::trim_white_space(entry);
    if (trimmed.empty()) continue;
    if (std::find(out.begin(), out.end(), trimmed) != out.end()) continue;
    out.emplace_back(trimmed);
  }
  return out;
}

namespace {

// Read-only commands a new agent may run without asking, once its shell is
// turned on.
std::vector<std::string> builtin_allowed_command_prefixes() {
  return {"pwd",
          "cd",
          "ls",
          "rg",
          "grep",
          "head",
          "tail",
          "wc",
          "file",
          "stat",
          "du",
          "df",
          "date",
          "whoami",
          "uname",
          "which",
          "git status",
          "git diff",
          "git log",
          "git show",
          "git rev-parse",
          "git ls-files",
          "git grep",
          "git blame",
          "git branch --show-current",
          "git remote -v"};
}

}  // namespace

ExecutionCapabilityConfig config::workspace_config::default_agent_execution() {
  ExecutionCapabilityConfig out = ExecutionCapabilityConfig::defaults();
  // Without a known home the grant is simply left out; the rest of the record is still filled.
  if (auto home = paths::user_home())
    out.filesystem.extra_paths.push_back(
        {config::path_text(*home), FilesystemPathAccess::ReadOnly, std::nullopt});
  out.shell.allowed_command_prefixes = builtin_allowed_command_prefixes();
  return out;
}

}  // namespace velk
