#include "core/json_scan.h"

#include "core/json_grammar.h"

namespace velk::json {

bool ForwardScan::string(Str& out) {
  if (p_ == end_ || *p_ != '"') return false;
  const char* begin = ++p_;
  bool escaped = false;
  for (;;) {
    p_ = grammar::plain_end<true>(p_, end_);
    if (p_ == end_ || static_cast<unsigned char>(*p_) < 0x20) return false;
    if (*p_ == '"') break;
    escaped = true;
    if (grammar::escape(p_, end_, nullptr)) return false;
  }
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

bool ForwardScan::literal(std::string_view word) { return !grammar::literal(p_, end_, word); }

bool ForwardScan::null() { return peek() == 'n' && literal("null"); }

bool ForwardScan::number(std::optional<std::uint64_t>* integer) {
  grammar::Number n;
  // Exponents may take a number out of range, and long numbers past the
  // few hundred digits of a double: the whole parse decides about those.
  if (!grammar::number(p_, end_, n) || n.exponent || p_ - n.start > 300) return false;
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
    case '{': return object([this](std::string_view) { return skip(); });
    case '[': return array([this](std::size_t) { return skip(); });
    case 'n': return literal("null");
    case 't': return literal("true");
    case 'f': return literal("false");
    default: return number(nullptr);
  }
}

}  // namespace velk::json
