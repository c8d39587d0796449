// The pieces of strict JSON that both readers of src/core share, the
// document parser (json.cpp) and the forward scanner (json_scan.cpp): where
// a run of plain string bytes ends, what an escape is and stands for, what
// a number and a literal look like. They are here once so that the two
// cannot come to disagree; nothing outside src/core includes this.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "core/json.h"

namespace velk::json::grammar {

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }

// The first quote, backslash or control character from `p` on, or `end`.
// Bytes of 0x80 and more stop the run too unless `kHighPlain` (the caller
// knows the text is valid UTF-8, so they need no closer look). Sixteen bytes
// are tested at a time where the processor has SSE2 (every x86-64), else
// eight (a match may be flagged falsely only after a true one, so the byte
// loop finds the exact place).
template <bool kHighPlain>
inline const char* plain_end(const char* p, const char* end) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  for (; end - p >= 16; p += 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // As signed bytes, those of 0x80 or more are negative, so one signed
    // comparison below 0x20 finds them with the control characters.
    const __m128i low = kHighPlain ? _mm_cmpeq_epi8(_mm_min_epu8(w, _mm_set1_epi8(0x1F)), w)
                                   : _mm_cmplt_epi8(w, _mm_set1_epi8(0x20));
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)), low);
    if (const int mask = _mm_movemask_epi8(special))
      return p + __builtin_ctz(static_cast<unsigned>(mask));
  }
#endif
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  for (; end - p >= 8; p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t special = (kHighPlain ? 0 : (w & kHighs)) | zero_byte(w ^ (kOnes * '"')) |
                                  zero_byte(w ^ (kOnes * '\\')) |
                                  ((w - kOnes * 0x20) & ~w & kHighs);
    if (special) break;
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || (!kHighPlain && c >= 0x80)) break;
  }
  return p;
}

// Four hex digits at `p` into `v`; `p` moves past each digit it reads. The
// failure's text otherwise.
inline const char* hex4(const char*& p, const char* end, std::uint32_t& v) {
  v = 0;
  for (int i = 0; i < 4; ++i) {
    if (p >= end) return "EOF while parsing a string";
    const char c = *p++;
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return "invalid escape";
    v = (v << 4) | static_cast<std::uint32_t>(d);
  }
  return nullptr;
}

// The escape whose backslash is at `p`: `p` moves past it and what it
// stands for is appended to `out` when there is one. A high surrogate must
// be followed by the escape of a low one, which it joins into one code
// point; a low one alone is refused. On a malformed escape the failure's
// text, `p` left where the parser reports it.
inline const char* escape(const char*& p, const char* end, std::string* out) {
  ++p;
  if (p >= end) return "EOF while parsing a string";
  char plain;
  switch (*p++) {
    case '"':
      plain = '"';
      break;
    case '\\':
      plain = '\\';
      break;
    case '/':
      plain = '/';
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u': {
      std::uint32_t cp;
      if (const char* err = hex4(p, end, cp)) return err;
      if (cp >= 0xDC00 && cp <= 0xDFFF) return "lone leading surrogate in hex escape";
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (end - p < 2 || p[0] != '\\' || p[1] != 'u')
          return p >= end ? "EOF while parsing a string" : "unexpected end of hex escape";
        p += 2;
        std::uint32_t low;
        if (const char* err = hex4(p, end, low)) return err;
        if (low < 0xDC00 || low > 0xDFFF) return "lone leading surrogate in hex escape";
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      if (out) append_utf8(*out, cp);
      return nullptr;
    }
    default:
      return "invalid escape";
  }
  if (out) *out += plain;
  return nullptr;
}

// The rest of `word` (a literal whose first byte is at `p`): `p` moves past
// what matches. The failure's text otherwise.
inline const char* literal(const char*& p, const char* end, std::string_view word) {
  ++p;
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (p >= end) return "EOF while parsing a value";
    if (*p++ != word[i]) return "expected ident";
  }
  return nullptr;
}

// What a well-formed number is made of.
struct Number {
  const char* start;   // the sign or first digit
  const char* digits;  // the integer part's digits
  const char* digits_end;
  bool negative = false;
  bool fraction = false;
  bool exponent = false;
  bool integer() const { return !fraction && !exponent; }
};

// The number at `p` (a minus sign or a digit): `p` moves past it. False on
// a malformed one, `p` at the byte that breaks it.
inline bool number(const char*& p, const char* end, Number& n) {
  n.start = p;
  n.negative = p < end && *p == '-';
  if (n.negative) ++p;
  auto digit = [&] { return p < end && *p >= '0' && *p <= '9'; };
  if (!digit()) return false;
  n.digits = p;
  if (*p == '0') {
    ++p;
    if (digit()) return false;
  } else {
    while (digit()) ++p;
  }
  n.digits_end = p;
  n.fraction = p < end && *p == '.';
  if (n.fraction) {
    ++p;
    if (!digit()) return false;
    while (digit()) ++p;
  }
  n.exponent = p < end && (*p == 'e' || *p == 'E');
  if (n.exponent) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (!digit()) return false;
    while (digit()) ++p;
  }
  return true;
}

// The value of a non-negative integer that fits 64 bits; "-0" is one too,
// the integer zero. Other numbers have none.
inline std::optional<std::uint64_t> unsigned_value(const Number& n) {
  if (!n.integer()) return std::nullopt;
  if (n.negative) {
    if (n.digits_end - n.digits == 1 && *n.digits == '0') return 0;
    return std::nullopt;
  }
  std::uint64_t v = 0;
  if (std::from_chars(n.digits, n.digits_end, v).ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace velk::json::grammar
