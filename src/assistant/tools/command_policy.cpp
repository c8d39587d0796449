/*
 * Decides whether a shell command line is allowed, denied or needs the user's approval, from
 * configured and per-session prefix lists. evaluate_command_policy cuts the line into segments and
 * judges each; where blocked prefixes exist in full mode, it also follows shells, eval, find and
 * wrapper programs down to the commands they start, through functions that recurse into
 * commands_started. ask_about_git takes a finished decision with the same line and adds the git
 * segments nobody was asked about. The git key helpers tell which configuration settings can start
 * a program and give values that override some of them.
 */
#include "assistant/tools/command_policy.h"

#include <algorithm>

#include "assistant/tools/command_options.h"
#include "assistant/tools/prefix_detector.h"
#include "config/text.h"

namespace velk::assistant::tools::local {

namespace pd = prefix_detector;

namespace {

// The match must end at a word boundary: `git log` covers `git log` and `git log -p`, but not `git
// logs`.
bool prefix_of(std::string_view s, std::string_view t) {
  return s == t || (s.size() > t.size() && s.substr(0, t.size()) == t && s[t.size()] == ' ');
}

// `/usr/bin/git` gives `git`. A word that ends in a slash gives an empty view, which callers have
// to expect.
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
  // Only assignments, or no words at all: there is no command to bring into form.
  if (k == tokens.size()) return std::nullopt;
  // Records whether anything was dropped or replaced. For `A=1 make all`, k stops at 1, passed is
  // true and the form becomes `make all`.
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
    // An empty base name, as from `dir/`, leaves the word as it was.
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

// Commands that run the command named by their later words. Options are
// read as each program reads them (up to the first word that is not one);
// an option the table does not know makes the line unreadable, since its
// value might be the command.
struct Wrapper {
  std::string_view name;
  std::string_view short_value = {};  // letters whose value follows, attached or as the next word
  // Letters that take no value and may be bundled with others.
  std::string_view short_flags = {};
  std::string_view short_optional = {};  // letters whose value, if any, is attached (xargs -i{})
  std::string_view no_command = {};      // short letters after which nothing is run
  std::string_view long_value = {};      // names, each followed by a space
  // Names that take no value from the next word; `--name=value` is accepted for them as well.
  std::string_view long_flags = {};
  // The letter must also be in short_value, and long_script in long_value, or the option is
  // refused or skipped before its line is read.
  char script = 0;  // the short option whose value is a shell command line
  std::string_view long_script = {};
  // For `timeout 5 make` this is 1, so the 5 is stepped over and `make` is the command.
  int positionals = 0;          // words between the options and the command
  bool assignments = false;     // NAME=value words before the command
  bool dash_number = false;     // nice -5
  bool only_script = false;     // options anywhere; the other words are no command
  bool rest_is_script = false;  // the rest, joined, is run by sh -c
};

// Each name in a long list needs its trailing space, because `listed` looks for it. A letter is
// looked up in no_command, short_flags, short_optional and short_value in that order, so the first
// list that holds it decides. A row with no lists, such as nohup, makes any option other than `--`
// unreadable.
constexpr Wrapper kWrappers[] = {
    {.name = "command", .short_flags = "p", .no_command = "vV"},
    {.name = "builtin"},
    {.name = "exec", .short_value = "a", .short_flags = "cl"},
    {.name = "env",
     .short_value = "uCS",
     .short_flags = "i0v",
     .long_value = "unset chdir split-string default-signal ignore-signal block-signal ",
     .long_flags = "ignore-environment null debug list-signal-handling ",
     .script = 'S',
     .long_script = "split-string",
     .assignments = true},
    {.name = "nice", .short_value = "n", .long_value = "adjustment ", .dash_number = true},
    {.name = "nohup"},
    {.name = "time",
     .short_value = "fo",
     .short_flags = "apqv",
     .long_value = "format output ",
     .long_flags = "append portability verbose quiet "},
    {.name = "timeout",
     .short_value = "sk",
     .short_flags = "v",
     .long_value = "signal kill-after ",
     .long_flags = "foreground preserve-status verbose ",
     .positionals = 1},
    {.name = "xargs",
     .short_value = "adEILnPs",
     .short_flags = "0prtxo",
     .short_optional = "eil",
     .long_value =
         "arg-file delimiter max-args max-procs max-chars process-slot-var eof replace max-lines ",
     .long_flags = "null no-run-if-empty verbose interactive exit open-tty show-limits "},
    {.name = "sudo",
     .short_value = "ugCDhpTURrt",
     .short_flags = "AbBEHknNPSsi",
     .no_command = "lvVKe",
     .long_value =
         "user group close-from chdir host prompt role type other-user command-timeout chroot "
         "preserve-env ",
     .long_flags =
         "askpass bell background preserve-env login non-interactive preserve-groups shell stdin "
         "set-home reset-timestamp ",
     .assignments = true},
    {.name = "doas", .short_value = "Cua", .short_flags = "nsS", .no_command = "L"},
    {.name = "pkexec", .long_value = "user ", .long_flags = "disable-internal-agent keep-cwd "},
    {.name = "su",
     .short_value = "cgGswC",
     .short_flags = "lmpfP",
     .long_value = "command session-command group supp-group shell whitelist-environment ",
     .long_flags = "login preserve-environment pty fast ",
     .script = 'c',
     .long_script = "command",
     .only_script = true},
    {.name = "stdbuf", .short_value = "ioe", .long_value = "input output error "},
    {.name = "setsid", .short_flags = "cfw", .long_flags = "ctty fork wait "},
    {.name = "ionice",
     .short_value = "cn",
     .short_flags = "t",
     .no_command = "pPu",
     .long_value = "class classdata ",
     .long_flags = "ignore "},
    {.name = "chroot",
     .long_value = "userspec groups ",
     .long_flags = "skip-chdir ",
     .positionals = 1},
    {.name = "taskset",
     .short_flags = "acf",
     .no_command = "p",
     .long_flags = "all-tasks cpu-list ",
     .positionals = 1},
    {.name = "flock",
     .short_value = "wEc",
     .short_flags = "sexunoFv",
     .long_value = "timeout conflict-exit-code command ",
     .long_flags = "shared exclusive unlock nonblock close no-fork verbose ",
     .script = 'c',
     .long_script = "command",
     .positionals = 1},
    {.name = "watch",
     .short_value = "nq",
     .short_flags = "dtbegcxpwr",
     .long_value = "interval equexit ",
     .long_flags = "differences no-title beep errexit chgexit color no-color "
                   "exec precise no-wrap no-rerun ",
     .rest_is_script = true},
    {.name = "busybox"},
    {.name = "unbuffer"},
    {.name = "catchsegv"},
    {.name = "fakeroot",
     .short_value = "lsib",
     .short_flags = "u",
     .long_value = "lib faked ",
     .long_flags = "unknown-is-real "},
};

// Compared with the base name, so `/bin/bash` counts too. Shells are kept out of the wrapper table
// because their options are read by shell_started.
constexpr std::string_view kShells[] = {"sh",   "bash", "dash", "zsh", "ksh",
                                        "mksh", "ash",  "yash", "posh"};

// Finds whole names only: in "user group close-from ", `group` is found but `close` is not, since
// a dash follows it. The search goes on after a failed hit, because the first one may lie inside a
// longer name. An empty name, as in `--=x`, is not listed; otherwise it would equal the empty
// long_script of most wrappers.
bool listed(std::string_view names, std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t at = names.find(name); at != std::string_view::npos;
       at = names.find(name, at + 1))
    if ((at == 0 || names[at - 1] == ' ') && at + name.size() < names.size() &&
        names[at + name.size()] == ' ')
      return true;
  return false;
}

// Bounds the recursion through nested `sh -c`, eval and `find -exec` lines; a deeper line counts
// as unreadable. A chain of wrappers such as `nice nohup make` is followed in a loop and uses up
// no depth.
constexpr int kMaxDepth = 16;

// Declared ahead because script_started and commands_started call each other.
bool commands_started(const ShellCommand& words, std::size_t i, std::vector<std::string>& out,
                      int depth);

// A shell command line given as a word: each command it starts.
bool script_started(const ShellWord& w, std::vector<std::string>& out, int depth) {
  // A word that is not literal may expand to any command line, so it cannot be read here. On
  // failure `out` keeps what was found so far, and the caller can still match that against the
  // blocked prefixes.
  if (!w.literal || depth > kMaxDepth) return false;
  auto commands = read_commands(w.text);
  if (!commands) return false;
  for (const auto& c : *commands)
    if (!commands_started(c, 0, out, depth + 1)) return false;
  return true;
}

// Joins the words with single spaces, without their quotes. One word that is not literal makes the
// whole result nothing, while a start at or past the end gives an empty text.
std::optional<ShellWord> joined(const ShellCommand& words, std::size_t from) {
  ShellWord w;
  for (std::size_t k = from; k < words.size(); ++k) {
    if (!words[k].literal) return std::nullopt;
    if (k > from) w.text += ' ';
    w.text += words[k].text;
  }
  return w;
}

// `sh -c LINE`: LINE is read as commands; a shell reading a script file or
// its input runs nothing the line shows.
bool shell_started(const ShellCommand& words, std::size_t j, std::vector<std::string>& out,
                   int depth) {
  bool dash_c = false;
  for (; j < words.size(); ++j) {
    const auto& t = words[j].text;
    if (!words[j].literal) return false;
    if (t == "--" || t == "-") {
      ++j;
      break;
    }
    // The first word that is no option is the line for `-c`, or else a script file. Shell options
    // may also begin with a plus sign.
    if (t.size() < 2 || (t[0] != '-' && t[0] != '+')) break;
    if (t.starts_with("--")) {
      // These two take a file name as the next word, which must not be mistaken for the script.
      if (t == "--rcfile" || t == "--init-file") ++j;
      continue;
    }
    // Letters may be bundled, so `-ec` sets dash_c too. An `o` takes the next word as its value:
    // in `bash -o pipefail -c LINE`, j jumps from 1 over 2 to 3, sees `-c` there and stops at
    // LINE.
    for (char ch : std::string_view(t).substr(1)) {
      if (ch == 'c') dash_c = true;
      if (ch == 'o' || ch == 'O') ++j;
    }
  }
  if (!dash_c || j >= words.size()) return true;
  return script_started(words[j], out, depth);
}

// `find ... -exec CMD ... ;`: CMD runs for each file found.
bool find_started(const ShellCommand& words, std::size_t i, std::vector<std::string>& out,
                  int depth) {
  for (std::size_t k = i + 1; k < words.size(); ++k) {
    const auto& t = words[k].text;
    if (!(t == "-exec" || t == "-execdir" || t == "-ok" || t == "-okdir")) continue;
    ShellCommand inner;
    // k stops on the terminator and the outer loop steps past it, so a second -exec in the same
    // find is followed as well. `{}` stays in the command as an ordinary word.
    for (++k; k < words.size() && words[k].text != ";" && words[k].text != "+"; ++k)
      inner.push_back(words[k]);
    if (!inner.empty() && !commands_started(inner, 0, out, depth + 1)) return false;
  }
  return true;
}

// Follows the wrapper at words[i]; `next` is where the command it runs
// begins, or the end when it runs none.
bool wrapper_options(const Wrapper& r, const ShellCommand& words, std::size_t i, std::size_t& next,
                     std::vector<std::string>& out, int depth) {
  // On a false result `next` may be unset or meaningless; the caller must use it only after true.
  std::size_t j = i + 1;
  const std::size_t n = words.size();
  auto run_script = [&](const ShellWord& w) { return script_started(w, out, depth); };
  while (j < n) {
    const ShellWord& w = words[j];
    const std::string_view t = w.text;
    // Once expanded, such a word could be an option, a value or the command itself.
    if (!w.literal) return false;
    if (t == "--") {
      ++j;
      break;
    }
    // For env a lone dash means an empty environment and more options may follow. For other
    // wrappers it counts as the first word that is no option.
    if (t == "-" && r.name == "env") {
      ++j;
      continue;
    }
    if (t.size() >= 2 && t.starts_with("--")) {
      const auto eq = t.find('=');
      const std::string_view name =
          t.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2);
      if (eq != std::string_view::npos) {
        if (!listed(r.long_value, name) && !listed(r.long_flags, name)) return false;
        if (name == r.long_script && !run_script(ShellWord{std::string(t.substr(eq + 1))}))
          return false;
        ++j;
      } else if (listed(r.long_flags, name)) {
        // Flags are looked up before values because sudo's preserve-env is in both lists: bare, it
        // must not swallow the next word, which may be the command. With an equals sign it carries
        // its value itself.
        ++j;
      } else if (listed(r.long_value, name)) {
        if (j + 1 >= n) break;
        if (!words[j + 1].literal) return false;
        if (name == r.long_script && !run_script(words[j + 1])) return false;
        j += 2;
      } else {
        return false;
      }
      continue;
    }
    if (t.size() >= 2 && t[0] == '-') {
      // Counts the words this bundle takes up. `nice -n5 make` uses one; `nice -n 5 make` uses
      // two, which moves j from 1 to 3, onto `make`.
      std::size_t used = 1;
      for (std::size_t k = 1; k < t.size(); ++k) {
        const char ch = t[k];
        if (r.dash_number && std::isdigit(static_cast<unsigned char>(ch))) break;
        if (r.no_command.find(ch) != std::string_view::npos) {
          // `command -v git` only looks the name up, so the end is reported as `next` and `git` is
          // not recorded as started.
          next = n;
          return true;
        }
        if (r.short_flags.find(ch) != std::string_view::npos) continue;
        // The rest of the word is the value, and the next word is left alone since it may be the
        // command.
        if (r.short_optional.find(ch) != std::string_view::npos) break;
        if (r.short_value.find(ch) == std::string_view::npos) return false;
        std::optional<ShellWord> value;
        if (k + 1 < t.size()) {
          value = ShellWord{std::string(t.substr(k + 1))};
        } else if (j + 1 < n) {
          if (!words[j + 1].literal) return false;
          value = words[j + 1];
          used = 2;
        }
        // For `env -S 'make all'` the value is itself a command line, so its commands are
        // collected here; the loop then goes on with the words after it.
        if (ch == r.script && value && !run_script(*value)) return false;
        // A letter with a value ends the bundle: what follows it in the word is that value, not
        // more letters.
        break;
      }
      j += used;
      continue;
    }
    // `su` may name the user before `-c LINE`, so words that are no options are stepped over and
    // the options after them are still read.
    if (r.only_script) {
      ++j;
      continue;
    }
    break;
  }
  if (r.only_script) {
    next = n;
    return true;
  }
  if (r.assignments)
    while (j < n && words[j].literal && pd::is_env_assignment(words[j].text)) ++j;
  // This can carry j past the end when the line is too short. The tests below compare against n
  // before indexing, and the final min clamps the result.
  j += static_cast<std::size_t>(r.positionals);
  // flock FILE -c LINE
  if (r.script && j + 1 < n && words[j].text == std::string{'-', r.script}) {
    next = n;
    return run_script(words[j + 1]);
  }
  // The remaining words are read twice: here as one shell line, and again from `next` as plain
  // words. Commands recorded twice do no harm, since the list is only matched against prefixes.
  if (r.rest_is_script && j < n) {
    auto line = joined(words, j);
    if (!line || !run_script(*line)) return false;
  }
  next = std::min(j, n);
  return true;
}

// Each command that the simple command `words` starts, from words[i] on:
// itself, and through its wrappers what they run, as words joined by
// spaces. False when a command word cannot be known before it runs.
bool commands_started(const ShellCommand& words, std::size_t i, std::vector<std::string>& out,
                      int depth) {
  if (depth > kMaxDepth) return false;
  // Each round records the command from words[i] to the end and then moves on to what it wraps:
  // `sudo nice make` gives `sudo nice make`, `nice make` and `make`. wrapper_options starts
  // looking at i + 1, so i grows with each round and the loop ends.
  while (i < words.size()) {
    if (!words[i].literal) return false;
    auto line = joined(words, i);
    out.push_back(line ? line->text : words[i].text);
    const std::string_view name = base_name(words[i].text);
    // Shells, eval and find return from here because each reads the rest of the words by its own
    // rules.
    if (std::find(std::begin(kShells), std::end(kShells), name) != std::end(kShells))
      return shell_started(words, i + 1, out, depth);
    if (name == "eval") {
      auto script = joined(words, i + 1);
      return script && script_started(*script, out, depth);
    }
    if (name == "find") return find_started(words, i, out, depth);
    const auto* rule = std::find_if(std::begin(kWrappers), std::end(kWrappers),
                                    [&](const Wrapper& r) { return r.name == name; });
    // Not a wrapper, so the later words are arguments and start nothing further.
    if (rule == std::end(kWrappers)) return true;
    std::size_t next = words.size();
    if (!wrapper_options(*rule, words, i, next, out, depth)) return false;
    i = next;
  }
  return true;
}

// The commands a line or segment starts, as far as they can be known;
// `readable` is false when some cannot.
struct Started {
  std::vector<std::string> commands;
  bool readable = true;
};

Started started_commands(std::string_view text) {
  Started out;
  auto commands = read_commands(text);
  if (!commands) {
    out.readable = false;
    return out;
  }
  // An unreadable command does not stop the loop; the commands after it are still collected, so a
  // blocked one among them can still lead to a denial.
  for (const auto& c : *commands)
    if (!commands_started(c, 0, out.commands, 0)) out.readable = false;
  return out;
}

// These variables change which programs, startup files or libraries get loaded, or how words are
// split, so setting one is not a harmless assignment. LD_PRELOAD is caught by the prefix.
bool protected_assignment(std::string_view word) {
  auto name = word.substr(0, word.find('='));
  return name == "PATH" || name == "IFS" || name == "ENV" || name == "BASH_ENV" ||
         name.starts_with("LD_");
}

// What restricted mode lets through without a list entry: test expressions and plain assignments.
// `A=1 B=2` passes, `A=1 make` does not because `make` is no assignment, and `PATH=/x` does not
// because the name is protected.
bool builtin_allowance(std::string_view text) {
  std::string_view t = config::trim_white_space(text);
  // An expansion or substitution could run a command, and a redirection could write a file.
  if (t.empty() || t.find_first_of("$`<>") != std::string_view::npos) return false;
  auto words = split_words(t);
  // all_of is true for an empty list, so a text without words has to be turned away first.
  if (words.empty()) return false;
  if (words[0] == "test" || words[0] == "[[" || words[0] == "[") return true;
  return std::all_of(words.begin(), words.end(), [](std::string_view w) {
    return is_pure_assignment_token(w) && !protected_assignment(w);
  });
}

}  // namespace

bool is_pure_assignment_token(std::string_view word) { return pd::is_env_assignment(word); }

// Returns the matching list entry as it was written, untrimmed. Only blocked entries are also
// tried against the normalised form: a blocked `make` catches `A=1 make`, but an allowed `make`
// does not cover it, as the assignment may change what runs.
std::optional<std::string> find_matching_prefix(const std::vector<std::string>& prefixes,
                                                std::string_view s, PrefixUse use) {
  std::optional<std::string> form;
  // A separate flag is needed because an empty `form` is also a valid result, meaning that nothing
  // changed. The form is built at most once per call, and not at all for allowed lists.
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

CommandPolicyDecision evaluate_command_policy(
    const ShellCapabilityConfig& shell, std::string_view command,
    const std::vector<std::string>& session_allowed,
    const std::vector<std::string>& session_blocked,
    const std::vector<std::string>& session_allowed_commands) {
  // The order of checks matters: a blocked prefix is tried on a segment before anything that could
  // let it through. A denial returns at once and discards approvals gathered for earlier segments.
  auto segments = split_command(command);
  if (segments.empty()) return policy::Deny{"", "<empty>"};
  const bool restricted = shell.mode == ShellAccessMode::Restricted;
  // Bytes that sh and this reading could take differently: nothing is
  // let through on the strength of how the line looks.
  const bool readable = shell_readable_bytes(command);
  // Blank entries match nothing, so a list of blanks must not switch on the deeper reading in full
  // mode.
  auto any_entry = [](const std::vector<std::string>& list) {
    return std::any_of(list.begin(), list.end(),
                       [](const std::string& p) { return !config::trim_white_space(p).empty(); });
  };
  const bool any_blocked = any_entry(shell.blocked_command_prefixes) || any_entry(session_blocked);
  auto blocked_match = [&](std::string_view text) {
    auto blocked = find_matching_prefix(shell.blocked_command_prefixes, text, PrefixUse::Blocked);
    if (!blocked) blocked = find_matching_prefix(session_blocked, text, PrefixUse::Blocked);
    return blocked;
  };
  std::vector<std::string> allowed;
  if (restricted) allowed = shell.effective_allowed_command_prefixes();
  std::vector<SegmentApproval> approvals;
  auto ask = [&](const Segment& seg) {
    approvals.push_back({seg.text, pd::suggest_prefix(seg.text), seg.kind});
  };
  for (const auto& seg : segments) {
    if (auto blocked = blocked_match(seg.text)) return policy::Deny{seg.text, *blocked};
    if (!restricted) {
      // Full mode: a blocked command is found where sh will start it, through
      // quotes, wrappers and substitutions; a segment whose commands cannot
      // be known asks rather than risk one.
      if (!any_blocked) continue;
      // With `rm` blocked, `sudo rm x` passes the check on its own text, but the commands started
      // are `sudo rm x` and `rm x`, and the second is denied. This match comes before the readable
      // test, so a blocked command that was found is denied rather than asked about.
      auto started = started_commands(seg.text);
      for (const auto& c : started.commands)
        if (auto blocked = blocked_match(c)) return policy::Deny{seg.text, *blocked};
      if (!started.readable || !readable) ask(seg);
      continue;
    }
    // Comes before each of the ways to be let through below, including commands already allowed
    // for the session.
    if (!readable) {
      ask(seg);
      continue;
    }
    if (builtin_allowance(seg.text)) continue;
    // Entries here are whole commands and must equal the segment's text exactly, so the limits on
    // prefixes below do not apply to them.
    if (std::find(session_allowed_commands.begin(), session_allowed_commands.end(), seg.text) !=
        session_allowed_commands.end())
      continue;
    // A prefix speaks only for the start of a command, so whatever could change the meaning of the
    // rest keeps it from applying. With `sort` allowed, `sort -n in` goes through, while `sort -o
    // out in` is asked about because `-o` writes a file.
    const bool coverable = seg.kind == SegmentKind::Simple &&
                           seg.text.find('$') == std::string::npos &&
                           !has_dangerous_option(seg.text);
    if (coverable && (find_matching_prefix(session_allowed, seg.text, PrefixUse::Allowed) ||
                      find_matching_prefix(allowed, seg.text, PrefixUse::Allowed)))
      continue;
    ask(seg);
  }
  if (!restricted && any_blocked) {
    // The line as one, where the cut into segments and sh part ways.
    auto started = started_commands(command);
    // The denial names the started command itself, as it may not belong to any one segment.
    for (const auto& c : started.commands)
      if (auto blocked = blocked_match(c)) return policy::Deny{c, *blocked};
    // Asks only if no segment has been asked about yet, which keeps a segment from being listed
    // twice.
    if (!started.readable && approvals.empty())
      for (const auto& seg : segments) ask(seg);
  }
  if (approvals.empty()) return policy::Allow{};
  return policy::NeedsApproval{std::move(approvals)};
}

namespace {

// Only these exact spellings count. For core.fsmonitor another spelling is treated as starting
// something, so a doubtful value falls on the strict side.
bool git_false(std::string_view v) {
  return v.empty() || v == "false" || v == "no" || v == "off" || v == "0";
}
bool git_boolean(std::string_view v) {
  return git_false(v) || v == "true" || v == "yes" || v == "on" || v == "1";
}

// section, subsection (case kept, may be empty) and variable of a key.
struct GitKey {
  // Views into the key that was split; they must not outlive it.
  std::string_view section, subsection, variable;
  // Tells an empty subsection, as in `a..b`, from a key that has none.
  bool sub = false;
};

GitKey split_git_key(std::string_view key) {
  // The section ends at the first dot and the variable starts after the last, so a subsection may
  // contain dots: `remote.my.host.uploadpack` gives `remote`, `my.host` and `uploadpack`.
  const auto first = key.find('.'), last = key.rfind('.');
  if (first == std::string_view::npos) return {key, {}, {}};
  if (first == last) return {key.substr(0, first), {}, key.substr(last + 1)};
  return {key.substr(0, first), key.substr(first + 1, last - first - 1), key.substr(last + 1),
          true};
}

struct ProgramKey {
  std::string_view section;
  bool sub;                   // the key has a subsection (any name)
  std::string_view variable;  // empty: every variable
};

// Rows match with or without a subsection, not both, which is why gpg, credential, alias and
// protocol have one of each.
constexpr ProgramKey kProgramKeys[] = {
    {"core", false, "hookspath"},
    {"core", false, "pager"},
    {"core", false, "editor"},
    {"core", false, "askpass"},
    {"core", false, "sshcommand"},
    {"core", false, "gitproxy"},
    {"core", false, "alternaterefscommand"},
    {"sequence", false, "editor"},
    {"diff", false, "external"},
    {"diff", true, "textconv"},
    {"diff", true, "command"},
    {"filter", true, "clean"},
    {"filter", true, "smudge"},
    {"filter", true, "process"},
    {"merge", true, "driver"},
    {"gpg", false, "program"},
    {"gpg", true, "program"},
    {"credential", false, "helper"},
    {"credential", true, "helper"},
    {"remote", true, "uploadpack"},
    {"remote", true, "receivepack"},
    {"remote", true, "vcs"},
    {"difftool", true, "cmd"},
    {"mergetool", true, "cmd"},
    {"browser", true, "cmd"},
    {"browser", true, "path"},
    {"man", true, "cmd"},
    {"man", true, "path"},
    {"submodule", true, "update"},
    {"uploadpack", false, "packobjectshook"},
    {"alias", false, ""},
    {"alias", true, ""},
    {"protocol", false, ""},
    {"protocol", true, ""},
    {"url", true, ""},
};

}  // namespace

// Names are compared exactly with lower-case ones, so section and variable must arrive in lower
// case: `core.hooksPath` would miss the `hookspath` row. The subsection's text is not compared
// with the table, only its presence.
bool git_key_runs_program(std::string_view key, std::string_view value) {
  const auto k = split_git_key(key);
  // Besides naming a hook program, this key can be true, which turns on git's own monitor process,
  // so everything but a false value counts.
  if (k.section == "core" && !k.sub && k.variable == "fsmonitor") return !git_false(value);
  // Under `pager` a boolean only switches paging for one git command; any other value is the pager
  // to run.
  if (k.section == "pager") return !git_boolean(value);
  // This names no program, but for one submodule it takes precedence over the
  // diff.ignoreSubmodules default that git_program_overrides sets.
  if (k.section == "submodule" && k.sub && k.variable == "ignore") return true;
  return std::any_of(std::begin(kProgramKeys), std::end(kProgramKeys), [&](const ProgramKey& p) {
    return p.section == k.section && p.sub == k.sub &&
           (p.variable.empty() || p.variable == k.variable);
  });
}

// Key and value pairs that replace settings which could start programs. For core.fsmonitor `false`
// is a boolean, but for the two editors it is the program of that name, which exits with failure,
// so git gives up on the edit. No hooks are found under /dev/null, and `never` turns off the ext
// transport, which runs a command given in the URL.
std::vector<std::pair<std::string, std::string>> git_program_overrides() {
  return {{"core.fsmonitor", "false"},
          {"core.hooksPath", "/dev/null"},
          {"core.pager", "cat"},
          {"core.editor", "false"},
          {"sequence.editor", "false"},
          {"core.sshCommand", "ssh"},
          {"credential.helper", ""},
          {"gpg.program", "gpg"},
          {"gpg.ssh.program", "ssh-keygen"},
          {"gpg.x509.program", "gpgsm"},
          {"protocol.ext.allow", "never"},
          {"diff.ignoreSubmodules", "dirty"},
          {"status.submoduleSummary", "false"}};
}

namespace {

// The first word that is no assignment decides, by its base name: `A=1 /usr/bin/git log` counts.
bool starts_git(const Segment& seg) {
  for (auto w : split_words(seg.text)) {
    if (pd::is_env_assignment(w)) continue;
    return base_name(w) == "git";
  }
  return false;
}

}  // namespace

// `command` must be the line the decision was made from, since segments and approvals are paired
// by text. A denied line gives none because it will not run; for an allowed one `asked` is null
// and each git segment is returned.
std::vector<Segment> git_segments_unasked(const CommandPolicyDecision& decision,
                                          std::string_view command) {
  if (std::holds_alternative<policy::Deny>(decision)) return {};
  const auto* asked = std::get_if<policy::NeedsApproval>(&decision);
  std::vector<Segment> out;
  for (const auto& seg : split_command(command)) {
    if (!starts_git(seg)) continue;
    const bool is_asked =
        asked && std::any_of(asked->segments.begin(), asked->segments.end(),
                             [&](const SegmentApproval& a) { return a.text == seg.text; });
    if (!is_asked) out.push_back(seg);
  }
  return out;
}

// Looks at each segment's first word after its assignments, so `make && cd x` and `A=1 cd x` both
// count.
bool may_change_directory(std::string_view command) {
  for (const auto& seg : split_command(command)) {
    auto words = split_words(seg.text);
    std::size_t k = 0;
    while (k < words.size() && pd::is_env_assignment(words[k])) ++k;
    if (k < words.size() && (words[k] == "cd" || words[k] == "pushd" || words[k] == "popd"))
      return true;
  }
  return false;
}

// Turns an Allow into NeedsApproval when a git segment went unasked. A denied decision, or one
// with no such segment, comes back unchanged.
CommandPolicyDecision ask_about_git(CommandPolicyDecision decision, std::string_view command) {
  auto git = git_segments_unasked(decision, command);
  if (git.empty()) return decision;
  std::vector<SegmentApproval> before;
  // The approvals are moved out of the decision, so this has to come after git_segments_unasked
  // has read it.
  if (auto* asked = std::get_if<policy::NeedsApproval>(&decision))
    before = std::move(asked->segments);
  std::vector<SegmentApproval> out;
  // Cursors into the earlier approvals and the git segments. Both follow the order of the line, so
  // one walk over its segments merges them: with `make` already asked about in `make && git log`,
  // the result is `make`, then `git log`.
  std::size_t a = 0, g = 0;
  for (const auto& seg : split_command(command)) {
    if (a < before.size() && before[a].text == seg.text) {
      out.push_back(std::move(before[a++]));
    } else if (g < git.size() && git[g].text == seg.text) {
      out.push_back({seg.text, pd::suggest_prefix(seg.text), seg.kind});
      ++g;
    }
  }
  // Earlier approvals that were not paired with a segment are kept at the end, so no question is
  // lost.
  for (; a < before.size(); ++a) out.push_back(std::move(before[a]));
  return policy::NeedsApproval{std::move(out)};
}

}  // namespace velk::assistant::tools::local
