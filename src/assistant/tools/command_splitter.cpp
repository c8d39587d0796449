#include "assistant/tools/command_splitter.h"

#include <algorithm>

#include "assistant/tools/prefix_detector.h"
#include "config/text.h"

namespace velk::assistant::tools {

std::size_t white_space_at(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return 3;
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    std::size_t w = white_space_at(s, i);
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

void push_segment(std::vector<Segment>& segments, std::string_view text, bool opaque) {
  std::string_view t = config::trim_white_space(text);
  if (t.empty()) return;
  segments.push_back({opaque ? SegmentKind::Opaque : SegmentKind::Simple, std::string(t)});
}

std::optional<std::string_view> compound_opener_kw(std::string_view word) {
  for (std::string_view k : {"if", "for", "case", "while", "until", "select"})
    if (word == k) return k;
  return std::nullopt;
}

}  // namespace command_splitter

namespace {

using command_splitter::push_segment;

bool ends_in_space(const std::string& cur) {
  if (cur.empty()) return false;
  // The last character may be a multi-byte space.
  for (std::size_t back = 1; back <= 3 && back <= cur.size(); ++back)
    if (white_space_at(cur, cur.size() - back) == back) return true;
  return false;
}

constexpr std::string_view kOpaqueLeading[] = {
    ".",    "sh",    "if",    "fi",    "do",     "in",     "zsh",     "ksh",     "env",
    "for",  "bash",  "dash",  "fish",  "eval",   "time",   "nice",    "exec",    "then",
    "elif", "else",  "done",  "case",  "esac",   "xargs",  "watch",   "nohup",   "while",
    "until", "break", "source", "select", "return", "timeout", "taskset", "function", "continue"};

std::string_view first_word(std::string_view s) {
  auto w = split_words(s);
  return w.empty() ? std::string_view() : w.front();
}

}  // namespace

std::vector<Segment> split_command(std::string_view s) {
  std::vector<Segment> segments;
  bool escape = false, single = false, dbl = false, back = false, opaque = false;
  int depth = 0;
  std::string cur;
  auto end_segment = [&] {
    push_segment(segments, cur, opaque);
    cur.clear();
    escape = single = dbl = back = opaque = false;
    depth = 0;
  };
  const std::size_t n = s.size();
  std::size_t i = 0;
  bool stopped = false;
  while (i < n && !stopped) {
    char c = s[i];
    char nx = i + 1 < n ? s[i + 1] : '\0';
    if (escape) {
      if (c == '\n' || c == '\r') {
        if (!cur.empty()) cur.pop_back();
        if (c == '\r' && nx == '\n') ++i;
      } else {
        cur += c;
      }
      escape = false;
      ++i;
      continue;
    }
    if (single) {
      cur += c;
      if (c == '\'') single = false;
      ++i;
      continue;
    }
    if (dbl) {
      cur += c;
      if (c == '`') back = opaque = true;
      else if (c == '\\') escape = true;
      else if (c == '"') dbl = false;
      else if (c == '$' && nx == '(') {
        cur += nx;
        ++i;
        ++depth;
        opaque = true;
      }
      ++i;
      continue;
    }
    if (back) {
      cur += c;
      if (c == '`') back = false;
      else if (c == '\\') escape = true;
      ++i;
      continue;
    }
    if (depth > 0) {
      cur += c;
      if (c == '"') dbl = true;
      else if (c == '\'') single = true;
      else if (c == '\\') escape = true;
      else if (c == '`') back = opaque = true;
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
      case '\n':
      case '\r':
      case ';':
        end_segment();
        ++i;
        break;
      case '&':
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
        ++i;
        break;
      case '`':
        cur += c;
        back = opaque = true;
        ++i;
        break;
      case '#':
        if (cur.empty() || ends_in_space(cur)) {
          std::size_t lf = s.find('\n', i);
          if (lf == std::string_view::npos) stopped = true;
          else i = lf;
        } else {
          cur += c;
          ++i;
        }
        break;
      case '$':
        if (nx == '(' && i + 2 < n && s[i + 2] == '(') {
          cur += "$((";
          i += 3;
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
      case ')':
      case ']':
      case '}':
        cur += c;
        ++i;
        break;
      case '[':
        cur += c;
        opaque = true;
        ++i;
        break;
      case '{':
        if (!cur.empty() && !ends_in_space(cur)) {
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
            while (j < n && s[j] != ' ' && s[j] != '\t' && s[j] != '\n' && s[j] != '\f' && s[j] != '\r') ++j;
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
          cur.append(s.substr(i, lf - i + 1));
          i = lf + 1;
          while (i < n) {
            std::size_t e = s.find('\n', i);
            std::string_view line = s.substr(i, e == std::string_view::npos ? std::string_view::npos : e - i);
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
        while (i < n && (s[i] == '&' || s[i] == '-' || s[i] == '<' || s[i] == '>' || s[i] == '|')) cur += s[i++];
        break;
      }
      default:
        cur += c;
        ++i;
    }
  }
  if (single || dbl || back || depth != 0) {
    std::vector<Segment> whole;
    push_segment(whole, s, true);
    return whole;
  }
  end_segment();

  // Leading wrappers and keywords.
  for (auto& seg : segments) {
    if (seg.kind != SegmentKind::Simple) continue;
    for (auto w : split_words(seg.text)) {
      if (prefix_detector::is_env_assignment(w)) continue;
      if (std::find(std::begin(kOpaqueLeading), std::end(kOpaqueLeading), w) != std::end(kOpaqueLeading))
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
    std::vector<std::string_view> stack{*opener};
    std::size_t j = k + 1;
    for (; j < segments.size() && !stack.empty(); ++j) {
      auto w = first_word(segments[j].text);
      if (auto o = command_splitter::compound_opener_kw(w)) stack.push_back(*o);
      else if (w == "fi" && stack.back() == "if") stack.pop_back();
      else if (w == "esac" && stack.back() == "case") stack.pop_back();
      else if (w == "done" && (stack.back() == "for" || stack.back() == "while" || stack.back() == "until" ||
                               stack.back() == "select"))
        stack.pop_back();
      if (stack.empty()) break;
    }
    if (stack.empty() && j < segments.size() && ranges[k].found && ranges[j].found && ranges[j].end > ranges[k].start) {
      push_segment(out, s.substr(ranges[k].start, ranges[j].end - ranges[k].start), true);
      k = j + 1;
    } else {
      out.push_back(segments[k++]);
    }
  }
  return out;
}

}  // namespace velk::assistant::tools
