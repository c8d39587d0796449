/*
 * Reduces one command segment to the words that stand for it as a prefix. The segment is cut into
 * tokens, leading environment assignments are skipped, and the program word then decides, largely
 * by table, how many words after it belong. Tokens keep their quotes and backslashes as typed,
 * while flags before the second word are dropped, so the result need not be a literal start of the
 * segment. An empty result means that no prefix was found.
 */
#include "assistant/tools/prefix_detector.h"

#include <algorithm>
#include <cctype>

#include "assistant/tools/command_splitter.h"
#include "config/text.h"

namespace velk::assistant::tools::prefix_detector {

namespace {

// Programs followed by operands rather than a subcommand, so `cat notes.txt` is reduced to `cat`.
constexpr std::string_view kSingleWord[] = {
    "ls",      "cat",      "less",     "more",     "head",    "tail",   "cp",      "mv",
    "ln",      "mkdir",    "rmdir",    "touch",    "stat",    "file",   "wc",      "sort",
    "uniq",    "tr",       "cut",      "tee",      "rev",     "tac",    "grep",    "egrep",
    "fgrep",   "rg",       "ag",       "ack",      "find",    "fd",     "locate",  "which",
    "whereis", "readlink", "realpath", "basename", "dirname", "pwd",    "echo",    "printf",
    "date",    "whoami",   "hostname", "uname",    "id",      "uptime", "free",    "df",
    "du",      "ps",       "kill",     "killall",  "pidof",   "top",    "htop",    "nproc",
    "true",    "false",    "sleep",    "yes",      "seq",     "expr",   "ping",    "traceroute",
    "host",    "dig",      "nslookup", "curl",     "wget",    "nc",     "diff",    "patch",
    "tar",     "gzip",     "gunzip",   "zip",      "unzip",   "md5sum", "sha1sum", "sha256sum",
    "base64",  "hexdump",  "xxd"};

constexpr std::string_view kSubcommandTools[] = {
    "git",  "docker",    "podman",     "npm",   "yarn",    "pnpm", "cargo",   "make",
    "go",   "terraform", "tofu",       "helm",  "flatpak", "apt",  "apt-get", "dpkg",
    "yum",  "dnf",       "pacman",     "snap",  "pip",     "pip3", "pipx",    "poetry",
    "uv",   "systemctl", "journalctl", "brew",  "rustup",  "deno", "bun",     "tsc",
    "ruff", "black",     "mypy",       "pytest"};

constexpr std::string_view kTwoLevel[] = {"aws",   "gcloud", "az",     "gh",    "glab",
                                          "doctl", "fly",    "heroku", "vercel"};

template <std::size_t N>
bool in(const std::string_view (&table)[N], std::string_view w) {
  return std::find(std::begin(table), std::end(table), w) != std::end(table);
}

}  // namespace

// A table changed without its count stops the build here.
static_assert(std::size(kSingleWord) == 83);
static_assert(std::size(kSubcommandTools) == 36);

bool is_single_word_command(std::string_view word) { return in(kSingleWord, word); }

// `git commit -m "a b"` gives four tokens, the last with its quotes on. A quote left open runs to
// the end of the text and is still returned as a token.
std::vector<std::string> tokenize(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  enum { None, Single, Double } quote = None;
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (quote == Single) {
      cur += c;
      if (c == '\'') quote = None;
      ++i;
    } else if (quote == Double) {
      cur += c;
      // The escaped character goes in with its backslash, so `\"` does not close the string;
      // inside single quotes a backslash is an ordinary character.
      if (c == '\\' && i + 1 < s.size()) {
        cur += s[i + 1];
        i += 2;
        continue;
      }
      if (c == '"') quote = None;
      ++i;
    } else if (std::size_t w = shell_blank_at(s, i)) {
      if (!cur.empty()) out.push_back(std::exchange(cur, {}));
      i += w;
    } else {
      cur += c;
      if (c == '"')
        quote = Double;
      else if (c == '\'')
        quote = Single;
      else if (c == '\\' && i + 1 < s.size()) {
        cur += s[i + 1];
        i += 2;
        continue;
      }
      ++i;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// `A=` and `_x=1` count; `=x`, `1A=x` and `A+=1` do not.
bool is_env_assignment(std::string_view t) {
  auto eq = t.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  auto name = t.substr(0, eq);
  if (!(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

bool is_subcommand_shaped(std::string_view t) {
  if (t.empty() || t.size() > 25 || !(t[0] >= 'a' && t[0] <= 'z')) return false;
  return std::all_of(t.begin() + 1, t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool is_flag(std::string_view t) { return !t.empty() && t[0] == '-' && t != "-" && t != "--"; }

std::string suggest_prefix(std::string_view segment) {
  auto tokens = tokenize(segment);
  std::string trimmed(config::trim_white_space(segment));
  if (tokens.empty()) return trimmed;
  std::size_t k = 0;
  while (k < tokens.size() && is_env_assignment(tokens[k])) ++k;
  if (k == tokens.size()) return trimmed;
  const std::string& w = tokens[k];
  // Tested ahead of the first character, which would turn `./run.sh` and `~/bin/x` away with an
  // empty result.
  if (w.find('/') != std::string::npos || w[0] == '~') return w;
  unsigned char first = static_cast<unsigned char>(w[0]);
  if (!(std::isalnum(first) || first == '_')) return "";
  if (in(kSingleWord, w)) return w;
  std::size_t xi = k + 1;
  while (xi < tokens.size() && is_flag(tokens[xi])) ++xi;
  // Nothing but flags after the program, or nothing at all: `node --version` gives `node`.
  if (xi >= tokens.size()) return w;
  const std::string& x = tokens[xi];
  // The second word is taken in any shape: `cargo --locked build` gives `cargo build`, and `pytest
  // tests/a.py` stays whole.
  if (in(kSubcommandTools, w)) return w + " " + x;
  if (in(kTwoLevel, w) || w == "kubectl") {
    // `gh pr list` keeps three words, `gh pr --web` two. For kubectl a hyphen rules the third word
    // out: `kubectl get pods` stays whole, `kubectl logs web-1` becomes `kubectl logs`.
    if (xi + 1 < tokens.size()) {
      const std::string& y = tokens[xi + 1];
      if (!is_flag(y) && is_subcommand_shaped(y) &&
          (w != "kubectl" || y.find('-') == std::string::npos))
        return w + " " + x + " " + y;
    }
    return w + " " + x;
  }
  // For an unlisted program the next word must look like a subcommand: `foo build` stays, `python3
  // a.py` becomes `python3`.
  if (is_subcommand_shaped(x)) return w + " " + x;
  return w;
}

}  // namespace velk::assistant::tools::prefix_detector
