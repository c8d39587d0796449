/*
 * Decodes, checks, repairs and cuts UTF-8 held in string views. is_valid and lossy walk their
 * input by calling decode for one sequence at a time and dropping what it consumed, while
 * first_error applies the same rules in a loop of its own that can skip ASCII in blocks and word
 * the fault. The boundary and counting functions look only at whether a byte is a continuation
 * byte, so they work on ill-formed text too.
 */
#include "core/utf8.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>

namespace velk::utf8 {

namespace {

// How many bytes one U+FFFD stands for: a lead byte with the continuation
// bytes that follow it, up to the length the lead announces (a truncated
// sequence is one character), or a single stray byte.
std::size_t bad_prefix(std::string_view s) {
  unsigned char c = static_cast<unsigned char>(s[0]);
  // C0, C1 and F5 to FF can begin no well-formed sequence, so they count as stray bytes of length
  // 1.
  std::size_t want = (c >= 0xC2 && c <= 0xDF)   ? 2
                     : (c >= 0xE0 && c <= 0xEF) ? 3
                     : (c >= 0xF0 && c <= 0xF4) ? 4
                                                : 1;
  std::size_t n = 1;
  while (n < want && n < s.size() && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) ++n;
  return n;
}

}  // namespace

std::optional<Decoded> decode(std::string_view s) {
  if (s.empty()) return std::nullopt;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return Decoded{c, 1};
  std::size_t len;
  char32_t cp, min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() < len) return std::nullopt;
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past the last code point. C0 80 yields 0, below
  // min 0x80; ED A0 80 yields 0xD800; E2 82 AC yields 0x20AC and passes.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, len};
}

bool is_valid(std::string_view bytes) {
  while (!bytes.empty()) {
    auto d = decode(bytes);
    if (!d) return false;
    bytes.remove_prefix(d->len);
  }
  return true;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    if (auto d = decode(bytes)) {
      out.append(bytes.substr(0, d->len));
      bytes.remove_prefix(d->len);
    } else {
      out.append("\xEF\xBF\xBD");
      // At least one byte goes each time, so the loop ends. In 61 E2 82 7A the two middle bytes
      // become one U+FFFD and 7A is decoded next.
      bytes.remove_prefix(bad_prefix(bytes));
    }
  }
  return out;
}

std::optional<std::string> first_error(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Plain ASCII 32, then eight bytes at a time.
    while (i + 32 <= n) {
      std::uint64_t w[4];
      std::memcpy(w, p + i, 32);
      // A set top bit marks a non-ASCII byte; OR-ing the words tests all 32 bytes with one branch,
      // whatever the byte order.
      if (((w[0] | w[1] | w[2] | w[3]) & 0x8080808080808080ULL) != 0) break;
      i += 32;
    }
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0, min = 0;
    if ((c & 0xE0) == 0xC0)
      len = 2, cp = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0)
      len = 3, cp = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0)
      len = 4, cp = c & 0x07, min = 0x10000;
    // Counts the lead and the continuation bytes accepted after it, for the message: 61 62 E2 82
    // 7A gives 2 bytes from index 2.
    std::size_t good = 1;
    bool ok = len != 0;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if (i + k >= n) {
        return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      }
      if ((p[i + k] & 0xC0) != 0x80)
        ok = false;
      else
        cp = (cp << 6) | (p[i + k] & 0x3F), ++good;
    }
    // The shape was right but the value is not, so just the lead is blamed: ED A0 80 is reported
    // as 1 byte, though lossy replaces all three together.
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false, good = 1;
    if (!ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", good, i);
    i += len;
  }
  return std::nullopt;
}

namespace {
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

std::size_t floor_boundary(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return text.size();
  while (pos > 0 && is_continuation_byte(text[pos])) --pos;
  return pos;
}

// A pos past the end comes back unchanged, where floor_boundary returns the size.
std::size_t ceil_boundary(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_continuation_byte(text[pos])) ++pos;
  return pos;
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if (!is_continuation_byte(c)) ++n;
  return n;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace velk::utf8
