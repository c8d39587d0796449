#include "assistant/tools/command_policy.h"

#include <algorithm>

#include "assistant/tools/prefix_detector.h"
#include "config/text.h"

namespace velk::assistant::tools::local {

namespace pd = prefix_detector;

namespace {

bool prefix_of(std::string_view s, std::string_view t) {
  return s == t || (s.size() > t.size() && s.substr(0, t.size()) == t && s[t.size()] == ' ');
}

std::string_view base_name(std::string_view w) {
  auto slash = w.rfind('/');
  return slash == std::string_view::npos ? w : w.substr(slash + 1);
}

// The segment without leading assignments and the flags between the
// command and its subcommand; with `base`, the command word as its base
// name. Nothing when nothing would change.
std::optional<std::string> normalised(std::string_view s, bool base) {
  auto tokens = pd::tokenize(s);
  std::size_t k = 0;
  while (k < tokens.size() && pd::is_env_assignment(tokens[k])) ++k;
  if (k == tokens.size()) return std::nullopt;
  bool passed = k > 0;
  std::string w = tokens[k];
  std::size_t r = k + 1;
  const bool path_like = w.find('/') != std::string::npos || w[0] == '~';
  if (!path_like && !pd::is_single_word_command(w)) {
    while (r < tokens.size() && pd::is_flag(tokens[r])) {
      ++r;
      passed = true;
    }
  }
  if (base && w.find('/') != std::string::npos) {
    std::string b(base_name(w));
    if (!b.empty() && b != w) {
      w = b;
      passed = true;
    }
  }
  if (!passed) return std::nullopt;
  std::string form = w;
  for (; r < tokens.size(); ++r) form += " " + tokens[r];
  return form;
}

// Options that make a read-only command run programs or write files.
bool has_dangerous_option(std::string_view segment) {
  auto tokens = pd::tokenize(segment);
  std::size_t k = 0;
  while (k < tokens.size() && pd::is_env_assignment(tokens[k])) ++k;
  if (k == tokens.size()) return false;
  std::string_view w = base_name(tokens[k]);
  for (std::size_t i = k + 1; i < tokens.size(); ++i) {
    std::string_view t = tokens[i];
    if (w == "find" && (t == "-exec" || t == "-execdir" || t == "-ok" || t == "-okdir" || t == "-delete" ||
                        t.starts_with("-fprint") || t == "-fls"))
      return true;
    if (w == "rg" && (t == "--pre" || t.starts_with("--pre=") || t == "--pre-glob" || t.starts_with("--pre-glob=")))
      return true;
    if (w == "git") {
      if (t == "-c" || t.starts_with("-c") || t == "--config-env" || t.starts_with("--config-env=") ||
          t == "-O" || t.starts_with("-O") || t == "--open-files-in-pager" ||
          t.starts_with("--open-files-in-pager=") || t == "--output" || t.starts_with("--output=") ||
          t == "--ext-diff" || t == "--textconv" || t == "--exec-path" || t.starts_with("--exec-path="))
        return true;
    }
  }
  return false;
}

bool protected_assignment(std::string_view word) {
  auto name = word.substr(0, word.find('='));
  return name == "PATH" || name == "IFS" || name == "ENV" || name == "BASH_ENV" || name.starts_with("LD_");
}

bool builtin_allowance(std::string_view text) {
  std::string_view t = config::trim_white_space(text);
  if (t.empty() || t.find_first_of("$`<>") != std::string_view::npos) return false;
  auto words = split_words(t);
  if (words.empty()) return false;
  if (words[0] == "test" || words[0] == "[[" || words[0] == "[") return true;
  return std::all_of(words.begin(), words.end(),
                     [](std::string_view w) { return is_pure_assignment_token(w) && !protected_assignment(w); });
}

}  // namespace

bool is_pure_assignment_token(std::string_view word) { return pd::is_env_assignment(word); }

std::optional<std::string> find_matching_prefix(const std::vector<std::string>& prefixes, std::string_view s,
                                                 PrefixUse use) {
  std::optional<std::string> form;
  bool form_done = false;
  for (const auto& p : prefixes) {
    std::string_view t = config::trim_white_space(p);
    if (t.empty()) continue;
    if (prefix_of(s, t)) return p;
    if (use != PrefixUse::Blocked) continue;
    if (!form_done) {
      form = normalised(s, true);
      form_done = true;
    }
    if (form && prefix_of(*form, t)) return p;
  }
  return std::nullopt;
}

CommandPolicyDecision evaluate_command_policy(const ShellCapabilityConfig& shell, std::string_view command,
                                              const std::vector<std::string>& session_allowed,
                                              const std::vector<std::string>& session_blocked,
                                              const std::vector<std::string>& session_allowed_commands) {
  auto segments = split_command(command);
  if (segments.empty()) return policy::Deny{"", "<empty>"};
  const bool restricted = shell.mode == ShellAccessMode::Restricted;
  std::vector<std::string> allowed;
  if (restricted) allowed = shell.effective_allowed_command_prefixes();
  std::vector<SegmentApproval> approvals;
  for (const auto& seg : segments) {
    auto blocked = find_matching_prefix(shell.blocked_command_prefixes, seg.text, PrefixUse::Blocked);
    if (!blocked) blocked = find_matching_prefix(session_blocked, seg.text, PrefixUse::Blocked);
    if (blocked) return policy::Deny{seg.text, *blocked};
    if (!restricted) continue;
    if (builtin_allowance(seg.text)) continue;
    if (std::find(session_allowed_commands.begin(), session_allowed_commands.end(), seg.text) !=
        session_allowed_commands.end())
      continue;
    const bool coverable = seg.kind == SegmentKind::Simple && seg.text.find('$') == std::string::npos &&
                           !has_dangerous_option(seg.text);
    if (coverable && (find_matching_prefix(session_allowed, seg.text, PrefixUse::Allowed) ||
                      find_matching_prefix(allowed, seg.text, PrefixUse::Allowed)))
      continue;
    approvals.push_back({seg.text, pd::suggest_prefix(seg.text), seg.kind});
  }
  if (approvals.empty()) return policy::Allow{};
  return policy::NeedsApproval{std::move(approvals)};
}

}  // namespace velk::assistant::tools::local
