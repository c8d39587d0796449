/*
 * Compiles a glob pattern into components, one per `/`-separated piece, and tests whole paths
 * against them. Pattern and path go through the same `decode` and `split`, so wildcards count code
 * points rather than bytes and never cross a slash. `compile` reports bad syntax as a message;
 * `matches` then runs a table over components and path parts, calling `match_component` for one
 * pair at a time, while `**` is handled in the table itself.
 */
#include "assistant/tools/glob.h"

#include <fmt/format.h>

namespace velk::assistant::tools::local {

namespace {

// UTF-8 to code points; a byte that starts no valid sequence stands for
// itself, so any text can be matched.
std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length; 0 marks a byte that cannot start a sequence, such
    // as a stray continuation byte.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    // The mask drops the length bits: for C3 A9, 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 gives
    // U+00E9.
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Only the lead byte is consumed, so the bytes after it are decoded afresh.
    if (!ok) {
      out.push_back(c);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += len;
  }
  return out;
}

// Empty pieces are kept: "a/" gives "a" and "", and an empty text gives one empty piece. A leading
// or trailing slash therefore has to be present in both pattern and path.
std::vector<std::u32string> split(const std::u32string& s) {
  std::vector<std::u32string> out(1);
  for (char32_t c : s) {
    if (c == U'/')
      out.emplace_back();
    else
      out.back().push_back(c);
  }
  return out;
}

std::string error_at(std::size_t pos, std::string_view what) {
  return fmt::format("Pattern syntax error near position {}: {}", pos, what);
}

}  // namespace

std::expected<GlobPattern, std::string> GlobPattern::compile(std::string_view pattern) {
  std::u32string p = decode(pattern);
  GlobPattern out;
  std::size_t pos = 0;  // character position of the component's start
  for (const auto& comp : split(p)) {
    Component c;
    if (comp == U"**") {
      c.recursive = true;
      out.components_.push_back(std::move(c));
      pos += comp.size() + 1;
      continue;
    }
    for (std::size_t i = 0; i < comp.size(); ++i) {
      char32_t ch = comp[i];
      if (ch == U'*') {
        // Reached only when `**` is not the whole component: "a/b**" fails at position 3, counted
        // in characters from 0. A literal star is written `[*]`, since there is no escape
        // character.
        if (i + 1 < comp.size() && comp[i + 1] == U'*') {
          if (i + 2 < comp.size() && comp[i + 2] == U'*')
            return std::unexpected(
                error_at(pos + i + 2, "wildcards are either regular `*` or recursive `**`"));
          return std::unexpected(
              error_at(pos + i, "recursive wildcards must form a single path component"));
        }
        c.tokens.push_back({Token::Star});
      } else if (ch == U'?') {
        c.tokens.push_back({Token::Any});
      } else if (ch == U'[') {
        Token t{Token::Set};
        std::size_t j = i + 1;
        if (j < comp.size() && comp[j] == U'!') {
          t.negated = true;
          ++j;
        }
        bool closed = false;
        bool first = true;
        while (j < comp.size()) {
          // A `]` in first place is a member, so "[]a]" holds `]` and `a`.
          if (comp[j] == U']' && !first) {
            closed = true;
            break;
          }
          char32_t lo = comp[j];
          // A `-` just before the closing bracket is no range: "[a-]" holds `a` and `-`.
          if (j + 2 < comp.size() && comp[j + 1] == U'-' && comp[j + 2] != U']') {
            char32_t hi = comp[j + 2];
            if (hi < lo) return std::unexpected(error_at(pos + j, "invalid range pattern"));
            t.ranges.push_back({lo, hi});
            j += 3;
          } else {
            t.ranges.push_back({lo, lo});
            ++j;
          }
          first = false;
        }
        if (!closed || t.ranges.empty())
          return std::unexpected(error_at(pos + i, "invalid range pattern"));
        c.tokens.push_back(std::move(t));
        // Leaves `i` on the `]`; the loop's increment steps past it.
        i = j;
      } else {
        c.tokens.push_back({Token::Literal, ch});
      }
    }
    out.components_.push_back(std::move(c));
    pos += comp.size() + 1;
  }
  return out;
}

bool GlobPattern::match_component(const std::vector<Token>& tokens, std::size_t ti,
                                  const std::u32string& s, std::size_t si) {
  // Iterative matching with one backtrack point per star (classic wildcard
  // match): linear in practice, never exponential.
  std::size_t star_t = std::string::npos, star_s = 0;
  while (si < s.size()) {
    if (ti < tokens.size()) {
      const Token& t = tokens[ti];
      if (t.kind == Token::Star) {
        star_t = ti++;
        star_s = si;
        continue;
      }
      bool ok = false;
      if (t.kind == Token::Any)
        ok = true;
      else if (t.kind == Token::Literal)
        ok = t.ch == s[si];
      else {
        bool in = false;
        for (auto [lo, hi] : t.ranges)
          if (s[si] >= lo && s[si] <= hi) in = true;
        ok = in != t.negated;
      }
      if (ok) {
        ++ti;
        ++si;
        continue;
      }
    }
    // On a mismatch the latest star takes one more character and matching resumes after it. For
    // `*ab` on "aab", `b` fails at index 1, the star takes the first `a`, and "ab" then fits.
    if (star_t == std::string::npos) return false;
    ti = star_t + 1;
    si = ++star_s;
  }
  while (ti < tokens.size() && tokens[ti].kind == Token::Star) ++ti;
  return ti == tokens.size();
}

bool GlobPattern::matches(std::string_view text) const {
  auto parts = split(decode(text));
  // reachable[i]: pattern components before i can match the text parts
  // before j, for the current j; a table over components and parts.
  const std::size_t n = components_.size(), m = parts.size();
  // The extra row and column stand for no components and no parts. Row i writes only to row i + 1,
  // so one ascending pass is enough.
  std::vector<std::vector<char>> ok(n + 1, std::vector<char>(m + 1, 0));
  ok[0][0] = 1;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= m; ++j) {
      if (!ok[i][j]) continue;
      if (components_[i].recursive) {
        for (std::size_t k = j; k <= m; ++k) ok[i + 1][k] = 1;
      } else if (j < m && match_component(components_[i].tokens, 0, parts[j], 0)) {
        ok[i + 1][j + 1] = 1;
      }
    }
  }
  // Both sides must be used up, so a pattern never matches just part of a path.
  return ok[n][m];
}

}  // namespace velk::assistant::tools::local
