// The command prefix suggested beside a segment that waits for the user
// ("git status" for `git status --short`), which an allow-always or
// deny-always decision stores; and the shell-aware tokenizer and token
// tests that prefix matching shares.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velk::assistant::tools::prefix_detector {

std::vector<std::string> tokenize(std::string_view text);
bool is_env_assignment(std::string_view token);
bool is_subcommand_shaped(std::string_view token);
bool is_flag(std::string_view token);
bool is_single_word_command(std::string_view word);
std::string suggest_prefix(std::string_view segment);

}  // namespace velk::assistant::tools::prefix_detector
