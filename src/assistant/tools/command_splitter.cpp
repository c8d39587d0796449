/*
 * Reads a shell command line in two ways that do not depend on each other. `split_command` cuts
 * the text into segments that keep their source wording, marking as opaque those whose leading
 * words do not tell what they run. `read_commands` parses the line with a recursive `Reader`,
 * which follows substitutions and gathers the words of the commands it finds, at whatever depth,
 * into one flat list. Both give up cautiously: unbalanced text becomes a single opaque segment in
 * the first, and no result at all in the second. `shell_readable_bytes` is a separate check on the
 * characters of the line.
 */
#include "assistant/tools/command_splitter.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "assistant/tools/prefix_detector.h"
#include "config/text.h"

namespace velk::assistant::tools {

// Gives the width of the blank at `i`, or 0, so that a caller can test and advance with one value.
// `i` must be below `s.size()`.
std::size_t shell_blank_at(std::string_view s, std::size_t i) {
  // dash splits words at space and tab only (and ends a command at a line
  // feed); every other byte, a Unicode space too, belongs to a word.
  char c = s[i];
  return c == ' ' || c == '\t' || c == '\n' ? 1 : 0;
}

// The views point into `s` and are valid only as long as its buffer. Quotes mean nothing here: `a
// "b c"` gives the three words `a`, `"b` and `c"`. Runs of blanks give no empty words.
std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> out;
  // `npos` means that no word is open; otherwise `start` is where the current one began.
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t w = shell_blank_at(s, i);
    if (w) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += w;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

namespace command_splitter {

// Blank text is dropped here, so callers may end a segment at every separator: the empty piece
// between the two semicolons of `a;;b` leaves no trace.
void push_segment(std::vector<Segment>& segments, std::string_view text, bool opaque) {
  std::string_view t = config::trim_white_space(text);
  if (t.empty()) return;
  segments.push_back({opaque ? SegmentKind::Opaque : SegmentKind::Simple, std::string(t)});
}

// Returns a view of the literal rather than of `word`, so the result may outlive the text that was
// looked up.
std::optional<std::string_view> compound_opener_kw(std::string_view word) {
  for (std::string_view k : {"if", "for", "case", "while", "until", "select"})
    if (word == k) return k;
  return std::nullopt;
}

}  // namespace command_splitter

namespace {

using command_splitter::push_segment;

// A segment whose first word after assignments is one of these turns opaque: either the word is
// shell syntax, or it runs something named in its arguments, so a match on the leading words would
// say little.
constexpr std::string_view kOpaqueLeading[] = {
    ".",     "sh",    "if",     "fi",     "do",     "in",      "zsh",     "ksh",      "env",
    "for",   "bash",  "dash",   "fish",   "eval",   "time",    "nice",    "exec",     "then",
    "elif",  "else",  "done",   "case",   "esac",   "xargs",   "watch",   "nohup",    "while",
    "until", "break", "source", "select", "return", "timeout", "taskset", "function", "continue"};

std::string_view first_word(std::string_view s) {
  auto w = split_words(s);
  return w.empty() ? std::string_view() : w.front();
}

}  // namespace

// Works in three passes: a character scan that cuts at separators outside quotes and brackets, a
// check of each segment's leading word, and a merge of compound commands such as `if ... fi` into
// one segment.
std::vector<Segment> split_command(std::string_view s) {
  std::vector<Segment> segments;
  bool escape = false, single = false, dbl = false, back = false, opaque = false;
  // Whether the next character starts a word as /bin/sh reads it: only
  // there does a number sign open a comment and a brace a group. An
  // escaped blank is part of a word, so `pwd \ #; x` runs x.
  bool word_start = true, word_start_before_escape = true;
  // Counts open brackets of all kinds together; any closing bracket lowers it. While it is above
  // zero, separators are ordinary text, so `(a; b)` stays one segment.
  int depth = 0;
  std::string cur;
  // Resets the whole scan state, `opaque` included, so that one segment's marks do not leak into
  // the next. A separator also starts a word, which is why the number sign in `ls;#x` opens a
  // comment.
  auto end_segment = [&] {
    push_segment(segments, cur, opaque);
    cur.clear();
    escape = single = dbl = back = opaque = false;
    word_start = true;
    depth = 0;
  };
  const std::size_t n = s.size();
  std::size_t i = 0;
  bool stopped = false;
  while (i < n && !stopped) {
    char c = s[i];
    // The zero at the end of the input matches none of the lookahead tests, so they need no bounds
    // check of their own.
    char nx = i + 1 < n ? s[i + 1] : '\0';
    if (escape) {
      // Only a line feed continues the line; an escaped carriage return is
      // a character of the word, as in sh.
      if (c == '\n') {
        // Removes the backslash that was already copied, so the two lines join without a gap. The
        // segment's text then no longer occurs literally in `s`, which matters for the range
        // search further down.
        if (!cur.empty()) cur.pop_back();
        // The joined line goes on where the backslash stood: after a blank a number sign still
        // opens a comment, after a letter it belongs to the word.
        if (!single && !dbl && !back && depth == 0) word_start = word_start_before_escape;
      } else {
        cur += c;
      }
      escape = false;
      ++i;
      continue;
    }
    // Each unescaped character uses up the flag; a blank or the end of a segment sets it again.
    const bool at_word_start = word_start;
    word_start = false;
    if (single) {
      cur += c;
      if (c == '\'') single = false;
      ++i;
      continue;
    }
    if (dbl) {
      cur += c;
      if (c == '`')
        back = opaque = true;
      else if (c == '\\')
        escape = true;
      else if (c == '"')
        dbl = false;
      else if (c == '$' && nx == '(') {
        cur += nx;
        ++i;
        ++depth;
        // Double quotes do not stop a substitution from running, so the segment cannot count as
        // simple.
        opaque = true;
      }
      ++i;
      continue;
    }
    if (back) {
      cur += c;
      if (c == '`')
        back = false;
      else if (c == '\\')
        escape = true;
      ++i;
      continue;
    }
    if (depth > 0) {
      cur += c;
      if (c == '"')
        dbl = true;
      else if (c == '\'')
        single = true;
      else if (c == '\\')
        escape = true;
      else if (c == '`')
        back = opaque = true;
      else if (c == '$' && nx == '{') {
        cur += nx;
        ++i;
        ++depth;
      } else if (c == '$' && nx == '(') {
        cur += nx;
        ++i;
        ++depth;
        opaque = true;
      } else if (c == '(' || c == '[' || c == '{') {
        ++depth;
      } else if (c == ')' || c == ']' || c == '}') {
        --depth;
      }
      ++i;
      continue;
    }
    switch (c) {
      case ' ':
      case '\t':
        cur += c;
        word_start = true;
        ++i;
        break;
      case '\r':
        // A carriage return is a word character for sh; before a line feed
        // it is taken with the line break, so that CRLF lines split.
        if (nx == '\n') {
          end_segment();
          i += 2;
        } else {
          cur += c;
          ++i;
        }
        break;
      case '\n':
      case ';':
        end_segment();
        ++i;
        break;
      case '&':
        // Has to be tested before the lone `&`, which would end the segment and tear `a &>f`
        // apart.
        if (nx == '>') {
          cur += "&>";
          i += 2;
          opaque = true;
          while (i < n && (s[i] == '-' || s[i] == '>' || s[i] == '|')) cur += s[i++];
        } else if (nx == '&') {
          end_segment();
          i += 2;
        } else {
          end_segment();
          ++i;
        }
        break;
      case '|':
        end_segment();
        // Takes both characters of `||` and `|&`, one for a plain pipe.
        i += (nx == '|' || nx == '&') ? 2 : 1;
        break;
      case '"':
        cur += c;
        dbl = true;
        ++i;
        break;
      case '\'':
        cur += c;
        single = true;
        ++i;
        break;
      case '\\':
        cur += c;
        escape = true;
        word_start_before_escape = at_word_start;
        ++i;
        break;
      case '`':
        cur += c;
        back = opaque = true;
        ++i;
        break;
      case '#':
        if (at_word_start) {
          // Jumps to the line feed and not past it, so that the next round ends the segment there.
          // Without a line feed the scan stops, and the text before the comment is pushed by the
          // final `end_segment`.
          std::size_t lf = s.find('\n', i);
          if (lf == std::string_view::npos)
            stopped = true;
          else
            i = lf;
        } else {
          cur += c;
          ++i;
        }
        break;
      case '$':
        if (nx == '(' && i + 2 < n && s[i + 2] == '(') {
          cur += "$((";
          i += 3;
          // Both parentheses have been consumed, so two closing ones are needed: `$((1+2))` goes
          // 2, 1, 0. Arithmetic alone leaves the segment simple; a `$(` inside it makes it opaque
          // in the `depth > 0` branch.
          depth = 2;
        } else if (nx == '(') {
          cur += "$(";
          i += 2;
          depth = 1;
          opaque = true;
        } else if (nx == '{') {
          cur += "${";
          i += 2;
          depth = 1;
        } else {
          cur += c;
          ++i;
        }
        break;
      case '(':
        cur += c;
        depth = 1;
        opaque = true;
        ++i;
        break;
      // With no bracket open, a closing one is plain text and must not push `depth` below zero.
      case ')':
      case ']':
      case '}':
        cur += c;
        ++i;
        break;
      case '[':
        cur += c;
        // Marks a test or a pattern but opens no depth, so a `[` without its partner does not make
        // the whole line count as unbalanced.
        opaque = true;
        ++i;
        break;
      case '{':
        // Inside a word, as in `a{b,c}`, the brace opens no group and is copied as text.
        if (!at_word_start) {
          cur += c;
        } else {
          cur += c;
          depth = 1;
          opaque = true;
        }
        ++i;
        break;
      case '<':
      case '>': {
        // `<<<` is excluded because it has no body; it goes on to the general redirection code
        // below.
        if (c == '<' && nx == '<' && !(i + 2 < n && s[i + 2] == '<')) {
          // A here-document.
          cur += "<<";
          i += 2;
          if (i < n && s[i] == '-') cur += s[i++];
          while (i < n && (s[i] == ' ' || s[i] == '\t')) cur += s[i++];
          std::string delim;
          if (i < n && (s[i] == '\'' || s[i] == '"')) {
            char q = s[i];
            cur += s[i++];
            std::size_t close = s.find(q, i);
            if (close == std::string_view::npos) {
              // The delimiter's quote is not closed, so where the body ends is unknown; all the
              // remaining text goes into this opaque segment.
              cur.append(s.substr(i));
              opaque = true;
              end_segment();
              stopped = true;
              break;
            }
            delim = std::string(s.substr(i, close - i));
            cur.append(s.substr(i, close - i + 1));
            i = close + 1;
          } else {
            std::size_t j = i;
            while (j < n && s[j] != ' ' && s[j] != '\t' && s[j] != '\n' && s[j] != '\f' &&
                   s[j] != '\r')
              ++j;
            delim = std::string(s.substr(i, j - i));
            cur.append(s.substr(i, j - i));
            i = j;
          }
          if (delim.empty()) {
            opaque = true;
            break;
          }
          std::size_t lf = s.find('\n', i);
          if (lf == std::string_view::npos) {
            cur.append(s.substr(i));
            opaque = true;
            end_segment();
            stopped = true;
            break;
          }
          // The rest of the opening line stays in the segment as well, so `cat <<E | sh` with its
          // body is shown as one piece instead of being cut at the pipe.
          cur.append(s.substr(i, lf - i + 1));
          i = lf + 1;
          // Copies the body line by line, so that separators and quotes in it are not read as
          // syntax. Without a terminator the body runs to the end of the input.
          while (i < n) {
            std::size_t e = s.find('\n', i);
            std::string_view line =
                s.substr(i, e == std::string_view::npos ? std::string_view::npos : e - i);
            cur.append(line);
            if (e != std::string_view::npos) cur += '\n';
            i = e == std::string_view::npos ? n : e + 1;
            if (config::trim_white_space(line) == delim) break;
          }
          opaque = true;
          end_segment();
          break;
        }
        if (nx == '(') {
          cur += c;
          cur += nx;
          i += 2;
          depth = 1;
          opaque = true;
          break;
        }
        cur += c;
        opaque = true;
        ++i;
        // Consumes the rest of the operator here; otherwise the `&` of `2>&1` would reach the
        // outer switch and end the segment.
        while (i < n && (s[i] == '&' || s[i] == '-' || s[i] == '<' || s[i] == '>' || s[i] == '|'))
          cur += s[i++];
        break;
      }
      default:
        cur += c;
        ++i;
    }
  }
  // Something is still open, so the cuts made so far cannot be relied on. They are discarded and
  // the line is returned whole: `ls; echo "a` gives one opaque segment, not two.
  if (single || dbl || back || depth != 0) {
    std::vector<Segment> whole;
    push_segment(whole, s, true);
    return whole;
  }
  end_segment();

  // Leading wrappers and keywords.
  for (auto& seg : segments) {
    if (seg.kind != SegmentKind::Simple) continue;
    // Only the first word that is no assignment is judged: `A=1 env x` turns opaque, `ls env`
    // stays simple.
    for (auto w : split_words(seg.text)) {
      if (prefix_detector::is_env_assignment(w)) continue;
      if (std::find(std::begin(kOpaqueLeading), std::end(kOpaqueLeading), w) !=
          std::end(kOpaqueLeading))
        seg.kind = SegmentKind::Opaque;
      break;
    }
  }

  // Compound commands become one opaque segment each.
  bool any_opener = std::any_of(segments.begin(), segments.end(), [](const Segment& g) {
    return command_splitter::compound_opener_kw(first_word(g.text)).has_value();
  });
  if (!any_opener) return segments;
  struct Range {
    std::size_t start = 0, end = 0;
    bool found = false;
  };
  std::vector<Range> ranges;
  std::size_t offset = 0;
  for (const auto& g : segments) {
    // Segments are in source order, so each search starts after the previous match; the second `x`
    // of `x; x` is not mapped to the first. A segment joined over a line continuation is not
    // found, gets no range and leaves `offset` where it was.
    std::size_t p = s.find(g.text, offset);
    if (p == std::string_view::npos) {
      ranges.push_back({});
    } else {
      ranges.push_back({p, p + g.text.size(), true});
      offset = p + g.text.size();
    }
  }
  std::vector<Segment> out;
  std::size_t k = 0;
  while (k < segments.size()) {
    auto opener = command_splitter::compound_opener_kw(first_word(segments[k].text));
    if (!opener) {
      out.push_back(segments[k++]);
      continue;
    }
    // Holds the openers still waiting for their closing word. For `if a; then b; fi; c` the scan
    // starts at `if a`, empties the stack at `fi` and merges those three segments, leaving `c` on
    // its own.
    std::vector<std::string_view> stack{*opener};
    std::size_t j = k + 1;
    for (; j < segments.size() && !stack.empty(); ++j) {
      auto w = first_word(segments[j].text);
      if (auto o = command_splitter::compound_opener_kw(w))
        stack.push_back(*o);
      else if (w == "fi" && stack.back() == "if")
        stack.pop_back();
      else if (w == "esac" && stack.back() == "case")
        stack.pop_back();
      else if (w == "done" && (stack.back() == "for" || stack.back() == "while" ||
                               stack.back() == "until" || stack.back() == "select"))
        stack.pop_back();
      // Leaves before `++j`, so that `j` still names the closing segment whose end the merge
      // needs.
      if (stack.empty()) break;
    }
    if (stack.empty() && j < segments.size() && ranges[k].found && ranges[j].found &&
        ranges[j].end > ranges[k].start) {
      // Copied from the source rather than glued together from the segments, so the separators
      // between them are kept.
      push_segment(out, s.substr(ranges[k].start, ranges[j].end - ranges[k].start), true);
      k = j + 1;
    } else {
      // No closing word or no known position: the segment is passed on unmerged. It is opaque
      // already, since every opener is also in `kOpaqueLeading`.
      out.push_back(segments[k++]);
    }
  }
  return out;
}

}  // namespace velk::assistant::tools

namespace velk::assistant::tools {

namespace {

// Limits how deeply `list` may nest; beyond it the read fails. The outermost list is level 1, each
// `$(` adds one level and each backquoted part adds two.
constexpr int kMaxNesting = 32;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_operator_char(char c) {
  return c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>';
}

// The equals sign must lie in the unquoted start of the word, since quoting the name makes it a
// command word. `A=$x` has the plain start `A=` and counts; `"A"=1` has a plain start of length 0
// and does not.
bool is_assignment(const ShellWord& w) {
  auto eq = w.text.find('=');
  return eq != std::string::npos && eq < w.plain_prefix &&
         prefix_detector::is_env_assignment(w.text);
}

// Reads a command line the way dash does, far enough to know every
// simple command it starts; see read_commands.
class Reader {
 public:
  // `s` is held as a view and must outlive the reader. `out` is shared with nested readers, so
  // their commands land in the same list.
  Reader(std::string_view s, std::vector<ShellCommand>& out, int depth)
      : s_(s), out_(out), depth_(depth) {}

  // Up to the end, or with `closing` up to the `)` that closes a
  // substitution.
  bool list(bool closing) {
    // A false result anywhere means the line could not be followed and ends the entire read, which
    // is why the failing paths do not restore `depth_`.
    if (++depth_ > kMaxNesting) return false;
    std::vector<ShellWord> words;
    // `paren` counts open subshells, whose commands go into the same flat list. `case_open` tells
    // the `)` after a case pattern from one that closes the substitution.
    int paren = 0, case_open = 0;
    auto flush = [&] {
      finish(words, case_open);
      words.clear();
    };
    const std::size_t n = s_.size();
    while (pos_ < n) {
      const char c = s_[pos_];
      if (is_blank(c)) {
        ++pos_;
      } else if (c == '\\' && pos_ + 1 < n && s_[pos_ + 1] == '\n') {
        pos_ += 2;
      } else if (c == '\n') {
        flush();
        ++pos_;
        // Bodies begin right after the line feed, so this must follow the step over it.
        if (!heredoc_bodies()) return false;
      } else if (c == '#') {
        while (pos_ < n && s_[pos_] != '\n') ++pos_;
      } else if (c == ';' || c == '&' || c == '|') {
        // `&&`, `||` and `;;` need no handling of their own: the second character flushes an empty
        // word list, which adds no command.
        flush();
        ++pos_;
      } else if (c == '(') {
        flush();
        ++paren;
        ++pos_;
      } else if (c == ')') {
        // Must come before the tests below, because `finish` updates `case_open`. In `$(case x in
        // a) ls;; esac)` the first `)` flushes `case` and is taken as the pattern's; the last one
        // flushes `esac`, brings the count back to 0 and closes the substitution.
        flush();
        ++pos_;
        if (paren > 0) {
          --paren;
        } else if (case_open == 0) {
          --depth_;
          // Outside a substitution nothing is left for this parenthesis to close, so the read
          // fails.
          return closing;
        }
      } else if (c == '<' || c == '>') {
        if (!redirection(words)) return false;
      } else {
        ShellWord w;
        if (!word(w)) return false;
        // Digits touching the operator are a descriptor and no argument: `ls 2>f` gives the word
        // `ls` alone, while `echo 2 >f` keeps the `2`.
        const bool fd_number =
            pos_ < n && (s_[pos_] == '<' || s_[pos_] == '>') && w.plain && !w.text.empty() &&
            std::all_of(w.text.begin(), w.text.end(), [](char d) { return d >= '0' && d <= '9'; });
        if (!fd_number) words.push_back(std::move(w));
      }
    }
    flush();
    --depth_;
    // Reaching the end inside a substitution or an open subshell is a failure.
    return !closing && paren == 0;
  }

 private:
  // `delimiter` is stored without its quotes; `expands` is true when it had none, and then
  // substitutions in the body run. `strip_tabs` stands for the `<<-` form.
  struct PendingHeredoc {
    std::string delimiter;
    bool expands = true, strip_tabs = false;
  };

  // At `<` or `>`: a process substitution (a bash form; read all the same),
  // or a redirection and its target, which is no word of the command.
  bool redirection(std::vector<ShellWord>& words) {
    const std::size_t n = s_.size();
    if (pos_ + 1 < n && s_[pos_ + 1] == '(') {
      pos_ += 2;
      if (!list(true)) return false;
      // Keeps the argument's place: `diff <(a) b` still has three words. The commands inside were
      // already added by the nested `list`.
      words.push_back({"", false, false, 0});
      return true;
    }
    const bool here = s_[pos_] == '<' && pos_ + 1 < n && s_[pos_ + 1] == '<' &&
                      !(pos_ + 2 < n && s_[pos_ + 2] == '<');
    bool strip = false;
    if (here) {
      pos_ += 2;
      if (pos_ < n && s_[pos_] == '-') {
        strip = true;
        ++pos_;
      }
    } else {
      // Takes the whole operator, such as `>>`, `>|` or `>&`, so that in `2>&1` the `1` is read as
      // the target.
      while (pos_ < n && (s_[pos_] == '<' || s_[pos_] == '>' || s_[pos_] == '&' || s_[pos_] == '|'))
        ++pos_;
    }
    while (pos_ < n && is_blank(s_[pos_])) ++pos_;
    if (pos_ >= n || s_[pos_] == '\n' || is_operator_char(s_[pos_])) return false;
    ShellWord target;
    // The target is dropped from the command's words, but reading it still collects the
    // substitutions it contains.
    if (!word(target)) return false;
    if (here) {
      if (target.text.find('$') != std::string::npos || target.text.find('`') != std::string::npos)
        return false;
      // Only remembered here, because the body does not start until the current line has ended.
      pending_.push_back({target.text, target.plain, strip});
    }
    return true;
  }

  // `plain_prefix` stops growing at the first quote, escape or expansion: `a"b"c` has the text
  // `abc` and a plain prefix of 1.
  void append_plain(ShellWord& w, char c) {
    w.text += c;
    if (w.plain) w.plain_prefix = w.text.size();
  }

  // Builds the word with quotes removed; an expansion adds nothing to the text and clears
  // `literal` instead. Returns false when a quote or substitution is not closed.
  bool word(ShellWord& w) {
    const std::size_t n = s_.size();
    while (pos_ < n) {
      const char c = s_[pos_];
      if (is_blank(c) || c == '\n' || is_operator_char(c)) break;
      if (c == '\\') {
        if (pos_ + 1 >= n) {
          append_plain(w, c);
          ++pos_;
        } else if (s_[pos_ + 1] == '\n') {
          pos_ += 2;
        } else {
          w.plain = false;
          w.text += s_[pos_ + 1];
          pos_ += 2;
        }
      } else if (c == '\'') {
        auto close = s_.find('\'', pos_ + 1);
        if (close == std::string_view::npos) return false;
        w.plain = false;
        w.text.append(s_.substr(pos_ + 1, close - pos_ - 1));
        pos_ = close + 1;
      } else if (c == '"') {
        if (!double_quoted(w)) return false;
      } else if (c == '$') {
        if (!dollar(w)) return false;
      } else if (c == '`') {
        if (!backquoted(w)) return false;
      } else {
        // Quoted characters do not come this way, so `'*'` stays literal while a bare `*` does
        // not.
        if (c == '*' || c == '?') w.literal = false;
        if (c == '[') {
          // A pattern only with its closing bracket in the same word.
          std::size_t j = pos_ + 1;
          while (j < n && !is_blank(s_[j]) && s_[j] != '\n' && !is_operator_char(s_[j]) &&
                 s_[j] != ']')
            ++j;
          if (j < n && s_[j] == ']') w.literal = false;
        }
        append_plain(w, c);
        ++pos_;
      }
    }
    return true;
  }

  bool double_quoted(ShellWord& w) {
    const std::size_t n = s_.size();
    w.plain = false;
    ++pos_;
    while (pos_ < n) {
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c == '\\' && pos_ + 1 < n) {
        const char e = s_[pos_ + 1];
        if (e == '\n') {
          pos_ += 2;
        } else if (e == '$' || e == '`' || e == '"' || e == '\\') {
          w.text += e;
          pos_ += 2;
        } else {
          // Before any other character the backslash is itself text. Only it is added here; the
          // next round reads the character after it.
          w.text += c;
          ++pos_;
        }
      } else if (c == '$') {
        if (!dollar(w)) return false;
      } else if (c == '`') {
        if (!backquoted(w)) return false;
      } else {
        w.text += c;
        ++pos_;
      }
    }
    return false;
  }

  // Skips to the bracket that closes `depth` open ones, through nested
  // substitutions and, with `quotes`, through quoted text and escapes.
  bool skip_nested(char open, char close, int depth, bool quotes) {
    const std::size_t n = s_.size();
    while (pos_ < n) {
      const char c = s_[pos_];
      // A scratch word whose text is thrown away; what counts is that reading it adds the nested
      // commands to `out_`.
      ShellWord inner;
      if (quotes && c == '\\') {
        // May step past the end when the backslash is the last character; the loop then ends and
        // the read fails.
        pos_ += 2;
      } else if (quotes && c == '\'') {
        auto end = s_.find('\'', pos_ + 1);
        if (end == std::string_view::npos) return false;
        pos_ = end + 1;
      } else if (quotes && c == '"') {
        if (!double_quoted(inner)) return false;
      } else if (c == '$') {
        if (!dollar(inner)) return false;
      } else if (c == '`') {
        if (!backquoted(inner)) return false;
      } else {
        ++pos_;
        if (c == open) ++depth;
        if (c == close && --depth == 0) return true;
      }
    }
    return false;
  }

  // At `$`: a command substitution (read as commands), arithmetic or a
  // parameter expansion (their own substitutions read too), a parameter,
  // or a plain dollar sign.
  bool dollar(ShellWord& w) {
    const std::size_t n = s_.size();
    const char nx = pos_ + 1 < n ? s_[pos_ + 1] : '\0';
    auto expanded = [&] {
      w.literal = false;
      w.plain = false;
    };
    if (nx == '(' && pos_ + 2 < n && s_[pos_ + 2] == '(') {
      expanded();
      pos_ += 3;
      // Starts at 2 for the parentheses just consumed: `$((1+(2)))` goes 2, 3, 2, 1, 0. Quotes are
      // not interpreted here, but substitutions are still followed.
      return skip_nested('(', ')', 2, false);
    }
    if (nx == '(') {
      expanded();
      pos_ += 2;
      return list(true);
    }
    if (nx == '{') {
      expanded();
      pos_ += 2;
      return skip_nested('{', '}', 1, true);
    }
    const auto u = static_cast<unsigned char>(nx);
    if (std::isalpha(u) || nx == '_') {
      expanded();
      ++pos_;
      while (pos_ < n && (std::isalnum(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '_'))
        ++pos_;
      return true;
    }
    // These parameters are one character long, so `$12` is `$1` followed by a `2`. At the end of
    // the input `nx` is zero, matches nothing, and the dollar sign is kept as text below.
    if (std::isdigit(u) || std::string_view("@*#?-$!").find(nx) != std::string_view::npos) {
      expanded();
      pos_ += 2;
      return true;
    }
    if (nx == '\'' || nx == '"') {
      // $'...' and $"..." mean something else in newer shells.
      expanded();
      // Steps over the dollar sign alone; the caller then reads the quote in the usual way, with
      // the word already marked as not literal.
      ++pos_;
      return true;
    }
    append_plain(w, '$');
    ++pos_;
    return true;
  }

  // Removes one layer of escapes and then reads the result as a line of its own. That is how
  // nested backquotes, written with a backslash, become visible to the inner reader.
  bool backquoted(ShellWord& w) {
    const std::size_t n = s_.size();
    std::string inner;
    ++pos_;
    while (pos_ < n && s_[pos_] != '`') {
      if (s_[pos_] == '\\' && pos_ + 1 < n &&
          (s_[pos_ + 1] == '$' || s_[pos_ + 1] == '`' || s_[pos_ + 1] == '\\')) {
        inner += s_[pos_ + 1];
        pos_ += 2;
      } else {
        inner += s_[pos_++];
      }
    }
    if (pos_ >= n) return false;
    ++pos_;
    w.literal = false;
    w.plain = false;
    if (depth_ + 1 > kMaxNesting) return false;
    Reader nested(inner, out_, depth_ + 1);
    return nested.list(false);
  }

  // Right after a line feed: the bodies of the here-documents opened on
  // that line. An expanding body runs its substitutions.
  bool heredoc_bodies() {
    const std::size_t n = s_.size();
    // Emptied before reading, because a substitution in a body can reach a line feed and call this
    // method again, which must not see the same documents.
    auto pending = std::exchange(pending_, {});
    for (const auto& h : pending) {
      while (pos_ < n) {
        const std::size_t lf = s_.find('\n', pos_);
        const std::size_t end = lf == std::string_view::npos ? n : lf;
        std::string_view line = s_.substr(pos_, end - pos_);
        if (h.strip_tabs)
          while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
        const std::size_t next = lf == std::string_view::npos ? n : lf + 1;
        if (line == h.delimiter) {
          pos_ = next;
          break;
        }
        while (h.expands && pos_ < end) {
          const char c = s_[pos_];
          ShellWord inner;
          if (c == '\\') {
            // Stops at the line's end, so that an escaped line feed does not count as running past
            // it.
            pos_ = std::min(pos_ + 2, end);
          } else if (c == '$') {
            if (!dollar(inner)) return false;
          } else if (c == '`') {
            if (!backquoted(inner)) return false;
          } else {
            ++pos_;
          }
          // A substitution that runs past its line: the terminator can no
          // longer be told.
          if (pos_ > end) return false;
        }
        // Lines of a body that does not expand are skipped whole. A body without a terminator runs
        // to the end of the input and is no failure.
        pos_ = next;
      }
    }
    return true;
  }

  // Strips leading assignments and reserved words and stores what is left: `then A=1 ls -l`
  // becomes `ls -l`. If nothing is left, as for a lone `A=1`, no command is added.
  void finish(const std::vector<ShellWord>& words, int& case_open) {
    std::size_t i = 0;
    for (;;) {
      while (i < words.size() && is_assignment(words[i])) ++i;
      // A quoted or escaped word is no keyword to the shell, so `"if"` is kept as a command name.
      if (i == words.size() || !words[i].plain) break;
      const std::string& t = words[i].text;
      if (t == "case") {
        ++case_open;
        return;
      }
      // These heads name a variable or a function and run nothing themselves; substitutions in
      // them were already collected while the words were read.
      if (t == "for" || t == "select" || t == "function") return;
      if (t == "esac" && case_open > 0) --case_open;
      static constexpr std::string_view kReserved[] = {"if",    "then",  "elif", "else", "fi",
                                                       "while", "until", "do",   "done", "esac",
                                                       "!",     "{",     "}"};
      if (std::find(std::begin(kReserved), std::end(kReserved), t) == std::end(kReserved)) break;
      ++i;
    }
    if (i < words.size())
      out_.emplace_back(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
  }

  std::string_view s_;
  // Shared cursor: each reading method starts at it and leaves it just after what it consumed.
  std::size_t pos_ = 0;
  // A command is stored when it ends, so inner ones come first: `echo $(ls)` gives `ls`, then
  // `echo`.
  std::vector<ShellCommand>& out_;
  int depth_;
  std::vector<PendingHeredoc> pending_;
};

// The code point of the UTF-8 sequence at `i` and its length; nothing
// for an invalid sequence.
std::optional<std::pair<char32_t, std::size_t>> utf8_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The leading bits give the length; a continuation byte in first place gives 0 and is refused.
  std::size_t len = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 0;
  if (len == 0 || i + len > s.size()) return std::nullopt;
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Smallest code point for each length, which refuses overlong forms: the bytes C0 AF decode to
  // 0x2F, below the 0x80 that two bytes require. Surrogates are refused as well.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair{cp, len};
}

// Unicode spaces, and the invisible and direction characters that make a
// line show differently from what it does.
bool misleading(char32_t cp) {
  // Examples are the zero-width space U+200B and the right-to-left override U+202E.
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 ||
         cp == 0xFEFF;
}

}  // namespace

// No value means the line could not be read, which differs from an empty list, the result for a
// line that starts no command. Commands found before a failure are dropped, so a partial list is
// not mistaken for a full one.
std::optional<std::vector<ShellCommand>> read_commands(std::string_view line) {
  std::vector<ShellCommand> out;
  Reader reader(line, out, 0);
  if (!reader.list(false)) return std::nullopt;
  return out;
}

// Accepts an empty line and refuses invalid UTF-8. Of the control characters only tab and line
// feed pass, so a line with a carriage return is refused here although `split_command` can split
// it.
bool shell_readable_bytes(std::string_view line) {
  for (std::size_t i = 0; i < line.size();) {
    auto d = utf8_at(line, i);
    if (!d) return false;
    const char32_t cp = d->first;
    if ((cp < 0x20 && cp != '\t' && cp != '\n') || (cp >= 0x7F && cp < 0xA0) || misleading(cp))
      return false;
    i += d->second;
  }
  return true;
}

}  // namespace velk::assistant::tools
