#include "assistant/tools/command_options.h"

#include <algorithm>
#include <cctype>

namespace velk::assistant::tools::local {

// Named, not anonymous: the unity build joins this file with others that
// have helpers of the same names.
namespace option_reading {

// How one program reads its options, and which of them are dangerous.
// Letters and names listed as taking a value skip that value; a value
// that is not skipped is read as a word of its own, which can only make
// the reading stricter. A short letter the table does not know ends the
// reading as dangerous (unless `any_short`): a bundle cannot be read past
// a letter whose value might begin right after it.
struct OptionTable {
  std::string_view name;       // base name, or "git <subcommand>"
  bool abbreviations = false;  // long options by a unique prefix (getopt_long, git's parse-options)
  std::string_view short_flags = {};
  std::string_view short_values = {};    // value attached or the next word
  std::string_view short_attached = {};  // optional value, attached only
  bool numbers = false;                  // -NUM
  bool any_short = false;                // unknown letters are flags
  std::string_view long_values =
      {};  // names, each followed by a space, whose value may be the next word
  std::string_view dangerous_short = {};
  std::string_view dangerous_long = {};  // names, each followed by a space
  std::string_view dangerous_words =
      {};                    // whole words (find), each followed by a space; "x* " a prefix
  bool positionals = true;   // false: a word that is no option cannot be placed
  bool whole_words = false;  // every word is read on its own (find's primaries)
};

// Options every git subcommand may be handed; the subcommands below that
// the default agent may run have exact tables, any other is read against
// the options of git that run programs, write files or reach remotes.
constexpr std::string_view kGitDangerousLong =
    "output open-files-in-pager ext-diff textconv exec upload-pack receive-pack template extcmd "
    "config "
    "exec-path to-command tool ";

constexpr OptionTable kTables[] = {
    {.name = "git grep",
     .abbreviations = true,
     .short_flags = "aiIwvhHEGPFnblLcoqzpWr",
     .short_values = "efABCm",
     .numbers = true,
     .long_values = "max-depth threads context after-context before-context max-count ",
     .dangerous_short = "O",
     .dangerous_long = "open-files-in-pager "},
    {.name = "git log",
     .short_flags = "pusRabwWDmctriEFPgz",
     .short_values = "nLSGOl",
     .short_attached = "MCBXU",
     .numbers = true,
     .long_values = "author committer grep since until max-count skip ",
     .dangerous_long = "output ext-diff textconv "},
    {.name = "git show",
     .short_flags = "pusRabwWDmctriEFPgz",
     .short_values = "nLSGOl",
     .short_attached = "MCBXU",
     .numbers = true,
     .long_values = "author committer grep since until max-count skip ",
     .dangerous_long = "output ext-diff textconv "},
    {.name = "git diff",
     .short_flags = "pusRabwWDmcrizq",
     .short_values = "lSGO",
     .short_attached = "MCBXU",
     .numbers = true,
     .dangerous_long = "output ext-diff textconv "},
    {.name = "git blame",
     .abbreviations = true,
     .short_flags = "bltpecwfns",
     .short_values = "SL",
     .short_attached = "MC",
     .long_values = "contents ignore-rev ignore-revs-file encoding date ",
     .dangerous_long = "textconv "},
    {.name = "git status", .abbreviations = true, .short_flags = "sbvz", .short_attached = "uM"},
    {.name = "git ls-files",
     .abbreviations = true,
     .short_flags = "cdmoksuitvfz",
     .short_values = "xX",
     .long_values = "exclude exclude-from exclude-per-directory "},
    // rev-parse reads its arguments itself and starts nothing.
    {.name = "git rev-parse", .any_short = true},
    {.name = "git branch",
     .abbreviations = true,
     .short_flags = "avrlqi",
     .long_values = "format sort points-at ",
     .dangerous_short = "dDmMcCfut",
     .dangerous_long =
         "delete move copy force set-upstream-to set-upstream unset-upstream edit-description "
         "track no-track create-reflog recurse-submodules ",
     .positionals = false},
    {.name = "git remote", .abbreviations = true, .short_flags = "v", .positionals = false},
    {.name = "git",
     .abbreviations = true,
     .any_short = true,
     .dangerous_short = "Oxcu",
     .dangerous_long = kGitDangerousLong},
    {.name = "rg",
     .short_flags = "abcFHhIiLlNnoPpqSsUuVvwxz0",
     .short_values = "ABCdEefgjMmrTt",
     .dangerous_long = "pre pre-glob "},
    {.name = "find",
     .dangerous_words = "-exec -execdir -ok -okdir -delete -fprint* -fls ",
     .whole_words = true},
    {.name = "file",
     .abbreviations = true,
     .short_flags = "0bcdEhiklLNnprsSvzZ",
     .short_values = "efFmP",
     .dangerous_short = "C",
     .dangerous_long = "compile "},
    {.name = "sort",
     .abbreviations = true,
     .short_flags = "bdfgiMhnRrVcCmsuz",
     .short_values = "kStT",
     .long_values = "key buffer-size field-separator temporary-directory ",
     .dangerous_short = "o",
     .dangerous_long = "output compress-program "},
};

const OptionTable* table_for(std::string_view name) {
  const auto* t = std::find_if(std::begin(kTables), std::end(kTables),
                               [&](const OptionTable& t) { return t.name == name; });
  return t == std::end(kTables) ? nullptr : t;
}

std::string_view base_name(std::string_view w) {
  auto slash = w.rfind('/');
  return slash == std::string_view::npos ? w : w.substr(slash + 1);
}

// Each name of a space-separated list.
template <class F>
bool any_name(std::string_view names, F&& f) {
  while (!names.empty()) {
    auto space = names.find(' ');
    auto name = names.substr(0, space);
    if (!name.empty() && f(name)) return true;
    if (space == std::string_view::npos) break;
    names.remove_prefix(space + 1);
  }
  return false;
}

bool listed(std::string_view names, std::string_view name) {
  return any_name(names, [&](std::string_view n) { return n == name; });
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c));
  });
}

// Where a parser takes a unique prefix for the whole name, any prefix of
// a dangerous name is one: it is that option, or git refuses it as
// ambiguous.
bool dangerous_long(const OptionTable& t, std::string_view name) {
  if (name.empty()) return false;
  return any_name(t.dangerous_long, [&](std::string_view d) {
    return d == name || (t.abbreviations && d.starts_with(name));
  });
}

bool dangerous_word(const OptionTable& t, std::string_view word) {
  return any_name(t.dangerous_words, [&](std::string_view d) {
    if (d.ends_with('*')) return word.starts_with(d.substr(0, d.size() - 1));
    return d == word;
  });
}

bool read_options(const OptionTable& t, const ShellCommand& words, std::size_t from) {
  const std::size_t n = words.size();
  for (std::size_t j = from; j < n; ++j) {
    const ShellWord& w = words[j];
    // A pattern or expansion can become any option once sh has expanded it.
    if (!w.literal) return true;
    const std::string_view text = w.text;
    if (t.whole_words) {
      if (dangerous_word(t, text)) return true;
      continue;
    }
    if (text == "--") return !t.positionals && j + 1 < n;
    if (text.size() > 2 && text.starts_with("--")) {
      const auto eq = text.find('=');
      const std::string_view name =
          text.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2);
      if (dangerous_long(t, name)) return true;
      if (eq == std::string_view::npos && listed(t.long_values, name)) ++j;
      continue;
    }
    if (text.size() >= 2 && text[0] == '-') {
      if (t.numbers && all_digits(text.substr(1))) continue;
      for (std::size_t k = 1; k < text.size(); ++k) {
        const char ch = text[k];
        if (t.dangerous_short.find(ch) != std::string_view::npos) return true;
        if (t.short_flags.find(ch) != std::string_view::npos) continue;
        if (t.numbers && std::isdigit(static_cast<unsigned char>(ch))) continue;
        if (t.short_values.find(ch) != std::string_view::npos) {
          if (k + 1 == text.size()) ++j;
          break;
        }
        if (t.short_attached.find(ch) != std::string_view::npos) break;
        if (t.any_short) continue;
        return true;
      }
      continue;
    }
    if (!t.positionals) return true;
  }
  return false;
}

// git's own options before the subcommand: read by exact name, one per
// word. Those that point git at another repository or configuration, or
// at other programs, are dangerous; an unknown one cannot be placed.
bool read_git(const ShellCommand& words) {
  const std::size_t n = words.size();
  std::size_t j = 1;
  for (; j < n; ++j) {
    if (!words[j].literal) return true;
    const std::string_view t = words[j].text;
    if (t.empty() || t[0] != '-') break;
    if (t == "-c" || t == "-C" || t == "--git-dir" || t == "--work-tree" || t == "--config-env" ||
        t.starts_with("--git-dir=") || t.starts_with("--work-tree=") ||
        t.starts_with("--config-env=") || t.starts_with("--exec-path="))
      return true;
    if (t == "--namespace" || t == "--super-prefix") {
      ++j;
      continue;
    }
    if (t.starts_with("--namespace=") || t.starts_with("--super-prefix=") ||
        t.starts_with("--list-cmds="))
      continue;
    static constexpr std::string_view kFlags =
        "-p --paginate -P --no-pager --bare --no-replace-objects --literal-pathspecs "
        "--glob-pathspecs "
        "--noglob-pathspecs --icase-pathspecs --no-optional-locks --no-advice -v --version -h "
        "--help "
        "--html-path --man-path --info-path --exec-path ";
    if (listed(kFlags, t)) continue;
    return true;
  }
  if (j >= n) return false;
  const ShellWord& sub = words[j];
  if (!sub.literal) return true;
  const OptionTable* table = table_for("git " + sub.text);
  if (!table) table = table_for("git");
  return read_options(*table, words, j + 1);
}

}  // namespace option_reading

bool has_dangerous_option(const ShellCommand& words) {
  namespace o = option_reading;
  if (words.empty()) return false;
  if (!words[0].literal) return true;
  const std::string_view name = o::base_name(words[0].text);
  if (name == "git") return o::read_git(words);
  const o::OptionTable* table = o::table_for(name);
  if (!table) return false;
  return o::read_options(*table, words, 1);
}

bool has_dangerous_option(std::string_view segment) {
  auto commands = read_commands(segment);
  if (!commands) return true;
  return std::any_of(commands->begin(), commands->end(),
                     [](const ShellCommand& c) { return has_dangerous_option(c); });
}

}  // namespace velk::assistant::tools::local
