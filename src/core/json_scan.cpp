/*
 * Reads strict JSON forward without building a tree, and separately finds a message's id with a
 * looser walk. The ForwardScan steps move one shared cursor and do not put it back when they fail,
 * so a false has to end the scan. rpc_id_of uses none of that: it works on positions in the text,
 * follows only quotes and brackets, and hands just the id's bytes to `parse`.
 */
#include "core/json_scan.h"

#include "core/json_grammar.h"

namespace velk::json {

bool ForwardScan::string(Str& out) {
  if (p_ == end_ || *p_ != '"') return false;
  const char* begin = ++p_;
  bool escaped = false;
  for (;;) {
    p_ = grammar::plain_end<true>(p_, end_);
    // A bare control byte is refused, as strict JSON wants it escaped. Past this check only a
    // closing quote or an escape remains.
    if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
    if (*p_ == '"') break;
    escaped = true;
    // With no output the escape is checked and stepped over, so an escaped quote is not taken for
    // the closing one.
    if (grammar::escape(p_, end_, nullptr)) return false;
  }
  // A view into the scanned text, which must outlive every use of `out`.
  out.raw = std::string_view(begin, static_cast<std::size_t>(p_ - begin));
  out.escaped = escaped;
  out.present = true;
  ++p_;
  return true;
}

std::string ForwardScan::decode(const Str& s) {
  if (!s.escaped) return std::string(s.raw);
  std::string out;
  out.reserve(s.raw.size());
  const char* p = s.raw.data();
  const char* end = p + s.raw.size();
  while (p < end) {
    const auto* bs =
        static_cast<const char*>(std::memchr(p, '\\', static_cast<std::size_t>(end - p)));
    if (!bs) bs = end;
    out.append(p, bs);
    p = bs;
    // The scan let only well-formed escapes through; each moves `p` on.
    if (p < end) grammar::escape(p, end, &out);
  }
  return out;
}

// The grammar's `literal` answers with an error, hence the negation.
bool ForwardScan::literal(std::string_view word) { return !grammar::literal(p_, end_, word); }

bool ForwardScan::null() { return peek() == 'n' && literal("null"); }

bool ForwardScan::number(std::optional<std::uint64_t>* integer) {
  grammar::Number n;
  // Exponents may take a number out of range, and long numbers past the
  // few hundred digits of a double: the whole parse decides about those.
  if (!grammar::number(p_, end_, n) || n.exponent || p_ - n.start > 300) return false;
  // A number that is no count still succeeds: it is consumed and `integer` stays as it was.
  if (integer)
    if (const auto v = grammar::unsigned_value(n)) *integer = v;
  return true;
}

bool ForwardScan::count(std::optional<std::uint64_t>& out) {
  const char c = peek();
  if (c == '-' || (c >= '0' && c <= '9')) return number(&out);
  return skip();
}

bool ForwardScan::skip() {
  switch (peek()) {
    case '"': {
      Str s;
      return string(s);
    }
    case '{':
      // Skipped containers take the same path as read ones, so a repeated key or too deep a
      // nesting fails the scan even inside an ignored member.
      return object([this](std::string_view) { return skip(); });
    case '[':
      return array([this](std::size_t) { return skip(); });
    case 'n':
      return literal("null");
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    default:
      return number(nullptr);
  }
}

namespace {

constexpr auto kScanNoEnd = std::string_view::npos;

bool scan_blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Past the string that starts at `at`; npos when it does not end.
std::size_t scan_past_string(std::string_view t, std::size_t at) {
  for (std::size_t i = at + 1; i < t.size(); ++i) {
    if (t[i] == '\\') {
      // Steps over the escaped character too. A backslash at the very end carries `i` past the
      // text and ends the loop.
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return kScanNoEnd;
}

// Past the value that starts at `at`, whatever its depth; npos when it
// does not end.
std::size_t scan_past_value(std::string_view t, std::size_t at) {
  const char first = t[at];
  if (first == '"') return scan_past_string(t, at);
  if (first != '{' && first != '[') {
    // Only the extent of a bare value is found here; whether it is valid is left to `parse`.
    std::size_t i = at;
    while (i < t.size() && t[i] != ',' && t[i] != '}' && !scan_blank(t[i])) ++i;
    return i;
  }
  std::size_t depth = 0;
  for (std::size_t i = at; i < t.size();) {
    const char c = t[i];
    if (c == '"') {
      i = scan_past_string(t, i);
      if (i == kScanNoEnd) return kScanNoEnd;
      continue;
    }
    if (c == '{' || c == '[') {
      // Braces and brackets share one count and are not matched by kind: {"a":[1]} goes 1, 2, 1,
      // 0. The first character opens a level, so the count cannot drop below zero.
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
    ++i;
  }
  return kScanNoEnd;
}

}  // namespace

std::optional<Json> rpc_id_of(std::string_view t) {
  std::size_t i = 0;
  auto skip_blanks = [&] {
    while (i < t.size() && scan_blank(t[i])) ++i;
  };
  skip_blanks();
  if (i == t.size() || t[i] != '{') return std::nullopt;
  ++i;
  for (;;) {
    skip_blanks();
    if (i == t.size() || t[i] != '"') return std::nullopt;
    const std::size_t key_end = scan_past_string(t, i);
    if (key_end == kScanNoEnd) return std::nullopt;
    // Leaves out both quotes. In {"id":7} the key starts at 1 and ends at 5, giving two bytes from
    // 2. The bytes are compared as written, so an escaped spelling of the key does not match.
    const std::string_view key = t.substr(i + 1, key_end - i - 2);
    i = key_end;
    skip_blanks();
    if (i == t.size() || t[i] != ':') return std::nullopt;
    ++i;
    skip_blanks();
    if (i == t.size()) return std::nullopt;
    const std::size_t start = i;
    i = scan_past_value(t, i);
    if (i == kScanNoEnd) return std::nullopt;
    if (key == "id") {
      auto id = parse(t.substr(start, i - start));
      // The first "id" settles the answer: null, a fraction or a container there gives none, and
      // later members are not looked at.
      if (id && (id->is_number_integer() || id->is_string())) return std::move(*id);
      return std::nullopt;
    }
    skip_blanks();
    if (i == t.size() || t[i] != ',') return std::nullopt;
    ++i;
  }
}

}  // namespace velk::json
