// The strict reader's fast mode: a forward-only scan over a document for a
// few of its members, which builds no tree and copies nothing but what the
// caller decodes. It reads strings, numbers and literals through the same
// grammar as `json::parse` (core/json_grammar.h), so it cannot take a text
// the parser refuses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace velk::json {

// The "id" member of a JSON-RPC message that `parse` refused (nesting past
// its limit, say): the top level of the object is walked with a depth count
// alone, strings passed by their quotes and escapes, and only the id's own
// value, a number or a string, is parsed. None when the text is not an
// object or holds no readable id at its top level. It lets a peer's
// unreadable answer fail the request it answers instead of leaving it
// waiting.
std::optional<Json> rpc_id_of(std::string_view text);

// Every step answers false when the text holds something the scan does not
// take on (exponents, escaped keys, nesting past 32 levels, more than 16
// members in an object) or that is not strict JSON (duplicate keys
// included); the caller then parses the text whole, which gives the same
// result or the same failure. The text must be valid UTF-8 already: bytes
// of 0x80 and more inside strings are passed over unchecked.
class ForwardScan {
 public:
  // A string's bytes between its quotes, escapes still in place (and
  // well-formed: `decode` gives what `parse` would).
  struct Str {
    std::string_view raw;
    bool escaped = false;
    bool present = false;  // the member was there and a string
  };

  explicit ForwardScan(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // The first byte of the next value, 0 at the end.
  char peek() {
    ws();
    return p_ < end_ ? *p_ : '\0';
  }
  // An object: `member(key)` reads each member's value.
  template <class F>
  bool object(F&& member);
  // An array: `element(index)` reads each element.
  template <class F>
  bool array(F&& element);
  // The string that starts right here (no white space before it).
  bool string(Str& out);
  // A string into `out`, any other value skipped (`out` stays absent).
  bool string_or_skip(Str& out) { return peek() == '"' ? string(out) : skip(); }
  bool null();
  // A count (a non-negative integer that fits 64 bits, as `parse` reads
  // it); other values are skipped and leave `out` empty.
  bool count(std::optional<std::uint64_t>& out);
  bool skip();
  // Nothing but white space is left.
  bool finish() { return peek() == '\0' && p_ == end_; }

  // The string's text, escapes decoded.
  static std::string decode(const Str& s);

 private:
  static constexpr int kMaxDepth = 32;
  static constexpr std::size_t kMaxKeys = 16;

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool literal(std::string_view word);
  // A number, its value into `integer` when it is a count.
  bool number(std::optional<std::uint64_t>* integer);

  const char* p_;
  const char* end_;
  int depth_ = 0;
};

template <class F>
bool ForwardScan::object(F&& member) {
  if (peek() != '{' || depth_ == kMaxDepth) return false;
  ++p_;
  ++depth_;
  if (peek() == '}') {
    ++p_;
    --depth_;
    return true;
  }
  // Duplicate keys fail the whole parse, so they must fail here too. (Left
  // uninitialised: zeroing the array costs more than reading the object.)
  struct Key {
    const char* data;
    std::size_t size;
  };
  Key keys[kMaxKeys];
  std::size_t n = 0;
  for (;;) {
    Str key;
    if (peek() != '"' || !string(key) || key.escaped || n == kMaxKeys) return false;
    for (std::size_t i = 0; i < n; ++i)
      if (keys[i].size == key.raw.size() &&
          std::memcmp(keys[i].data, key.raw.data(), key.raw.size()) == 0)
        return false;
    keys[n++] = {key.raw.data(), key.raw.size()};
    if (peek() != ':') return false;
    ++p_;
    if (!member(key.raw)) return false;
    const char c = peek();
    if (c != ',' && c != '}') return false;
    ++p_;
    if (c == '}') break;
  }
  --depth_;
  return true;
}

template <class F>
bool ForwardScan::array(F&& element) {
  if (peek() != '[' || depth_ == kMaxDepth) return false;
  ++p_;
  ++depth_;
  if (peek() == ']') {
    ++p_;
    --depth_;
    return true;
  }
  for (std::size_t i = 0;; ++i) {
    if (!element(i)) return false;
    const char c = peek();
    if (c != ',' && c != ']') return false;
    ++p_;
    if (c == ']') break;
  }
  --depth_;
  return true;
}

}  // namespace velk::json
