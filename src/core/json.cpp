/*
 * Reads, checks and writes JSON text. Parser builds a whole tree by recursive descent, or with no
 * output just walks the text to find where a value lies; Reader steps through the text piece by
 * piece and borrows Parser for escaped strings and whole values. CompactWriter produces the
 * compact form, and CompactText tests whether a text already has that spelling with sorted keys,
 * so the two must change together. Raw values carry finished JSON text through a tree as tagged
 * binary, which the writer copies out and expand parses. Parsers on one thread share a pair of
 * stacks for containers still being read.
 */
#include "core/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_set>

#include "core/json_grammar.h"
#include "core/json_raw.h"

namespace velk::json {

// The number of bytes follows from the size of the code point: U+00E9 takes two, 0xC3 0xA9.
// Surrogates and values past U+10FFFF are not checked for, so the caller has to rule them out.
void append_utf8(std::string& s, std::uint32_t cp) {
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

struct Location {
  std::size_t line = 1;
  std::size_t column = 0;
};

// Line and column of byte offset `index`: the column counts the bytes since
// the last line break before it, so an error "at column 0" sits before the
// first byte.
Location location_of(std::string_view text, std::size_t index) {
  Location loc;
  index = std::min(index, text.size());
  for (std::size_t i = 0; i < index; ++i) {
    if (text[i] == '\n') {
      ++loc.line;
      loc.column = 0;
    } else {
      ++loc.column;
    }
  }
  return loc;
}

// Length of the valid UTF-8 sequence starting at `pos` (which holds a byte
// of 0x80 or more), or 0: overlong forms, surrogates and code points past
// U+10FFFF are not valid.
std::size_t utf8_sequence_length(std::string_view text, std::size_t pos) {
  // b does not check bounds; cont does, and has to succeed for a byte before b reads it directly.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  std::size_t avail = text.size() - pos;
  unsigned char c = b(0);
  auto cont = [&](std::size_t i) { return i < avail && (b(i) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so the range begins at 0xC2. A stray
  // continuation byte (0x80 to 0xBF) matches no branch and ends at the final 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    // After 0xE0 a second byte below 0xA0 would encode something under U+0800, which fits in two
    // bytes. After 0xED one above 0x9F would land in the surrogates, U+D800 to U+DFFF.
    if (c == 0xE0 && b(1) < 0xA0) return 0;
    if (c == 0xED && b(1) > 0x9F) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // The same for four bytes: 0xF0 needs at least 0x90 to reach U+10000, and 0xF4 at most 0x8F to
    // stay within U+10FFFF.
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// The end of the run of plain string bytes starting at `pos`: the first quote,
// backslash, control character or byte of 0x80 or more, or the end.
std::size_t plain_run_end(std::string_view text, std::size_t pos) {
  return static_cast<std::size_t>(
      grammar::plain_end<false>(text.data() + pos, text.data() + text.size()) - text.data());
}

// The parse methods return this in an optional, where an empty one means success; a condition that
// holds on their result is therefore the failure case.
struct SyntaxError {
  std::string message;
  std::size_t index;  // byte offset the location is computed from
};

// Recursive-descent parser. When `target` is set it also records where the
// value at that path starts and ends, which is how decoding errors are
// located without keeping positions for every value.
class Parser {
 public:
  Parser(std::string_view text, const std::vector<PathElem>* target, std::size_t pos = 0)
      : text_(text), pos_(pos), target_(target) {}

  std::optional<SyntaxError> parse_document(Json* out) {
    skip_ws();
    // A container is refused once depth has come down to 1, so starting at kMaxDepth + 1 allows
    // exactly kMaxDepth nested containers.
    if (auto e = parse_value(out, kMaxDepth + 1)) return e;
    skip_ws();
    if (pos_ < text_.size()) return peek_error("trailing characters");
    return std::nullopt;
  }

  std::optional<std::size_t> target_start, target_end;

 private:
  // Reader calls parse_string and parse_value directly and takes over pos_ afterwards to go on
  // from there.
  friend class velk::json::Reader;

  std::string_view text_;
  std::size_t pos_ = 0;
  const std::vector<PathElem>* target_;
  std::vector<PathElem> path_;

  SyntaxError error(std::string msg) const { return {std::move(msg), pos_}; }
  // For errors about the byte at pos_, which has been looked at but not consumed. The index lies
  // one past it so that the column counts that byte; at the end of the text it stays at the end.
  // error, by contrast, reports pos_ as it is.
  SyntaxError peek_error(std::string msg) const {
    return {std::move(msg), std::min(text_.size(), pos_ + 1)};
  }

  // Once target_start is set nothing matches again, so the first value at the path wins. path_ is
  // kept up to date only while a target is set.
  bool at_target() const { return target_ && !target_start && path_ == *target_; }

  void skip_ws() {
    static constexpr std::uint64_t kEightSpaces = 0x2020202020202020ULL;
    while (pos_ < text_.size()) {
      // Indentation comes in long runs of spaces: eight at a time.
      std::uint64_t word;
      // memcpy reads the word at any alignment, and the size check keeps it inside the text. A
      // shorter run, or one with other white space in it, is taken byte by byte below.
      if (text_.size() - pos_ >= 8 &&
          (std::memcpy(&word, text_.data() + pos_, 8), word == kEightSpaces)) {
        pos_ += 8;
        continue;
      }
      char c = text_[pos_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++pos_;
      } else {
        break;
      }
    }
  }

  std::optional<char> peek() const {
    if (pos_ < text_.size()) return text_[pos_];
    return std::nullopt;
  }

  // `depth` counts the containers still allowed; a container opened when it
  // is used up fails the document.
  std::optional<SyntaxError> parse_value(Json* out, int depth) {
    // Asked before the value is read, and recorded only after it was read without error. Callers
    // have already skipped white space, so start is the first byte of the value itself.
    bool target_here = at_target();
    std::size_t start = pos_;
    auto c = peek();
    if (!c) return peek_error("EOF while parsing a value");
    std::optional<SyntaxError> err;
    switch (*c) {
      case 'n':
        err = parse_ident("null");
        if (!err && out) *out = nullptr;
        break;
      case 't':
        err = parse_ident("true");
        if (!err && out) *out = true;
        break;
      case 'f':
        err = parse_ident("false");
        if (!err && out) *out = false;
        break;
      case '"':
        ++pos_;
        // Straight into the value's own string: no temporary to move.
        if (out) *out = Json(Json::value_t::string);
        err = parse_string(out ? &out->get_ref<std::string&>() : nullptr);
        break;
      case '[':
        ++pos_;
        if (depth <= 1) return peek_error("recursion limit exceeded");
        err = parse_array(out, depth - 1);
        break;
      case '{':
        ++pos_;
        if (depth <= 1) return peek_error("recursion limit exceeded");
        err = parse_object(out, depth - 1);
        break;
      default:
        if (*c == '-' || (*c >= '0' && *c <= '9')) {
          err = parse_number(out);
        } else {
          return peek_error("expected value");
        }
    }
    if (!err && target_here) {
      target_start = start;
      target_end = pos_;
    }
    return err;
  }

  // Runs a grammar step (core/json_grammar.h) over the text from pos_ and
  // moves pos_ to where it stopped.
  template <class F, class... A>
  auto step(F f, A&&... a) {
    const char* p = text_.data() + pos_;
    auto r = f(p, text_.data() + text_.size(), std::forward<A>(a)...);
    pos_ = static_cast<std::size_t>(p - text_.data());
    return r;
  }

  std::optional<SyntaxError> parse_ident(std::string_view word) {
    if (const char* err = step(grammar::literal, word)) return error(err);
    return std::nullopt;
  }

  std::optional<SyntaxError> parse_number(Json* out) {
    grammar::Number n;
    if (!step(grammar::number, n)) return peek_error("invalid number");
    const bool negative = n.negative, is_float = !n.integer();
    // A pass without output checks only the grammar of a number, not whether its value fits.
    if (!out) return std::nullopt;
    const char* first = n.start;
    const char* last = text_.data() + pos_;
    if (!is_float) {
      // Negative integers go through int64 and the others through grammar::unsigned_value. One
      // that does not fit, such as -9223372036854775809, falls through to the floating point code.
      if (negative) {
        std::int64_t v;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc()) {
          *out = v;
          return std::nullopt;
        }
      } else if (const auto v = grammar::unsigned_value(n)) {
        *out = *v;
        return std::nullopt;
      }
      // Integers past 64 bits are read as floating point.
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      // Too small reads as zero; too large is an error.
      std::string_view num(first, static_cast<std::size_t>(last - first));
      // from_chars reports overflow and underflow with the same code and leaves d alone, so the
      // sign of the exponent decides: 1e-400 becomes zero, 1e400 is an error. A negative number
      // keeps its sign as -0.0.
      auto e = num.find_first_of("eE");
      bool tiny = e != std::string_view::npos && num.size() > e + 1 && num[e + 1] == '-';
      if (!tiny) return error("number out of range");
      d = negative ? -0.0 : 0.0;
    } else if (!std::isfinite(d)) {
      return error("number out of range");
    }
    *out = d;
    return std::nullopt;
  }

  std::size_t utf8_len() const { return utf8_sequence_length(text_, pos_); }

  // After the opening quote; leaves pos_ after the closing one.
  std::optional<SyntaxError> parse_string(std::string* out) {
    // Each pass copies a plain run and then handles the byte that stopped it. Once the quote,
    // control characters and bytes of 0x80 or more are dealt with, only a backslash can be left
    // for the escape step. A null out checks the string without storing it.
    while (true) {
      // Copy the run of plain bytes in one go.
      const std::size_t run = plain_run_end(text_, pos_);
      if (out) out->append(text_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= text_.size()) return error("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return std::nullopt;
      }
      if (c < 0x20) {
        ++pos_;
        return error("control character (\\u0000-\\u001F) found while parsing a string");
      }
      if (c >= 0x80) {
        std::size_t n = utf8_len();
        if (n == 0) {
          ++pos_;
          return error("invalid unicode code point");
        }
        if (out) out->append(text_.data() + pos_, n);
        pos_ += n;
        continue;
      }
      if (const char* err = step(grammar::escape, out)) return error(err);
    }
  }

  // Elements and members are gathered on the parser's stacks and moved into
  // their container once, at its final size. Growing the container itself
  // would reallocate as it fills, and an object's members (whose keys are
  // const) are copied, whole subtrees included, on every reallocation.
  std::optional<SyntaxError> parse_array(Json* out, int depth) {
    auto& elements = use_stacks().elements;
    // Nested arrays share one vector, and entries below base belong to the arrays around this one.
    // In [1,[2,3]] the inner array starts at base 1, pushes 2 and 3, moves them out and shrinks
    // the vector to 1 again; the outer array then pushes the result as its second element.
    const std::size_t base = elements.size();
    skip_ws();
    auto c = peek();
    if (!c) return peek_error("EOF while parsing a list");
    if (*c == ']') {
      ++pos_;
      if (out) *out = Json::array();
      return std::nullopt;
    }
    for (std::size_t i = 0;; ++i) {
      if (target_) path_.emplace_back(i);
      std::optional<SyntaxError> err;
      if (out) {
        // A local value rather than a slot in elements: reading it may push onto the same vector
        // and reallocate it, which would leave a reference to the slot dangling.
        Json element;
        err = parse_value(&element, depth);
        elements.push_back(std::move(element));
      } else {
        err = parse_value(nullptr, depth);
      }
      if (target_) path_.pop_back();
      if (err) return err;
      skip_ws();
      c = peek();
      if (!c) return peek_error("EOF while parsing a list");
      if (*c == ']') {
        ++pos_;
        if (out) {
          Json::array_t arr(
              std::make_move_iterator(elements.begin() + static_cast<std::ptrdiff_t>(base)),
              std::make_move_iterator(elements.end()));
          elements.resize(base);
          *out = Json(std::move(arr));
        }
        return std::nullopt;
      }
      if (*c != ',') return peek_error("expected `,` or `]`");
      ++pos_;
      skip_ws();
      c = peek();
      // Only the bracket is caught here. If the text ends after the comma, parse_value reports it
      // on the next pass.
      if (c && *c == ']') return peek_error("trailing comma");
    }
  }

  std::optional<SyntaxError> parse_object(Json* out, int depth) {
    auto& pending = use_stacks().members;
    const std::size_t base = pending.size();
    // Small objects look for a repeated key by scanning; large ones index.
    std::unordered_set<std::string> seen;
    skip_ws();
    auto c = peek();
    if (!c) return peek_error("EOF while parsing an object");
    if (*c == '}') {
      ++pos_;
      if (out) *out = Json::object();
      return std::nullopt;
    }
    std::size_t count = 0;
    while (true) {
      if (*c != '"') return peek_error("key must be a string");
      ++pos_;
      std::string key;
      if (auto err = parse_string(&key)) return err;
      bool duplicate = false;
      if (out) {
        // The first 16 keys are compared with those before them. At the sixteenth (count 15) all
        // keys so far also go into seen, so from the seventeenth on a single insert both looks up
        // and records. The scan starts at base so that keys of enclosing objects are not compared.
        if (count < 16) {
          for (std::size_t i = base; i < pending.size(); ++i) {
            if (pending[i].first == key) {
              duplicate = true;
              break;
            }
          }
          if (count == 15) {
            for (std::size_t i = base; i < pending.size(); ++i) seen.insert(pending[i].first);
            seen.insert(key);
          }
        } else {
          duplicate = !seen.insert(key).second;
        }
      }
      if (duplicate) return error(fmt::format("duplicate field `{}`", key));
      skip_ws();
      c = peek();
      if (!c) return peek_error("EOF while parsing an object");
      if (*c != ':') return peek_error("expected `:`");
      ++pos_;
      skip_ws();
      // The path needs a copy, since key itself is moved into pending once a value is stored.
      if (target_) path_.emplace_back(key);
      std::optional<SyntaxError> err;
      if (out) {
        Json value;
        err = parse_value(&value, depth);
        pending.emplace_back(std::move(key), std::move(value));
      } else {
        err = parse_value(nullptr, depth);
      }
      if (target_) path_.pop_back();
      if (err) return err;
      ++count;
      skip_ws();
      c = peek();
      if (!c) return peek_error("EOF while parsing an object");
      if (*c == '}') {
        ++pos_;
        if (out) {
          *out = Json::object();
          // Works on the vector beneath the ordered map, whose own emplace would search for an
          // equal key on every insertion. That is only right because repeated keys were refused
          // above.
          auto& members = static_cast<Json::object_t::Container&>(out->get_ref<Json::object_t&>());
          members.reserve(pending.size() - base);
          for (std::size_t i = base; i < pending.size(); ++i)
            members.emplace_back(std::move(pending[i].first), std::move(pending[i].second));
          pending.resize(base);
        }
        return std::nullopt;
      }
      if (*c != ',') return peek_error("expected `,` or `}`");
      ++pos_;
      skip_ws();
      c = peek();
      if (!c) return peek_error("EOF while parsing a value");
      if (*c == '}') return peek_error("trailing comma");
    }
  }

  // Containers being read, innermost last (see parse_array): one pair of
  // stacks per thread, kept between documents so that reading one does not
  // grow them afresh.
  struct Stacks {
    std::vector<Json> elements;
    std::vector<std::pair<std::string, Json>> members;
  };
  // One instance per thread, so parsers on different threads need no lock.
  static Stacks& stacks() {
    thread_local Stacks s;
    return s;
  }
  // Empties the stacks when the parser is done (an error leaves entries),
  // and lets go of them after an unusually large document.
  struct Release {
    Stacks& s;
    std::size_t elements_base, members_base;
    ~Release() {
      // Shrinks to the sizes found when this parser first used the stacks, not to zero, because
      // another parser on the same thread may still have entries below them. For the same reason
      // the memory is given up only when the base is 0. The limit is compared with capacity, in
      // entries and not bytes.
      s.elements.resize(elements_base);
      s.members.resize(members_base);
      constexpr std::size_t kKept = 4096;
      if (elements_base == 0 && s.elements.capacity() > kKept) std::vector<Json>().swap(s.elements);
      if (members_base == 0 && s.members.capacity() > kKept) decltype(s.members)().swap(s.members);
    }
  };
  // Taken at the first container: a string or a number alone (every key
  // and string a Reader reads) needs no stacks.
  Stacks& use_stacks() {
    if (!release_) {
      Stacks& s = stacks();
      release_.emplace(s, s.elements.size(), s.members.size());
    }
    return release_->s;
  }
  std::optional<Release> release_;
};

}  // namespace

// ---- Reader ---------------------------------------------------------------

Reader::Kind Reader::peek() {
  // Judges by the first byte alone: 't' reports Boolean even if the word turns out not to be
  // `true`, which only reading the value shows. White space is consumed, but not the value. None
  // stands for a failed reader, the end of the text and a byte that starts no value.
  if (failed_) return Kind::None;
  skip_ws();
  if (pos_ >= text_.size()) return Kind::None;
  switch (text_[pos_]) {
    case 'n':
      return Kind::Null;
    case 't':
    case 'f':
      return Kind::Boolean;
    case '"':
      return Kind::String;
    case '[':
      return Kind::Array;
    case '{':
      return Kind::Object;
    default:
      if (text_[pos_] == '-' || (text_[pos_] >= '0' && text_[pos_] <= '9')) return Kind::Number;
      return Kind::None;
  }
}

bool Reader::begin_object() {
  // Applies the same limit as Parser::parse_value. The level taken here is given back by next_key
  // when it meets the closing brace, so an object has to be read up to Step::End for depth_ to
  // balance.
  if (peek() != Kind::Object || depth_ <= 1) return fail();
  ++pos_;
  --depth_;
  return true;
}

bool Reader::begin_array() {
  if (peek() != Kind::Array || depth_ <= 1) return fail();
  ++pos_;
  --depth_;
  return true;
}

// Meant for a loop: pass first as true once, and after each Step::Item read exactly one value
// before calling again, as the next call expects a comma or the closing brace. key may point into
// the text or into scratch, so it must be used before scratch changes.
Reader::Step Reader::next_key(bool first, std::string_view& key, std::string& scratch) {
  if (failed_) return Step::Fail;
  skip_ws();
  if (pos_ >= text_.size()) return fail(), Step::Fail;
  char c = text_[pos_];
  if (c == '}') {
    // "{}" or a member before; a comma before it was refused below.
    ++pos_;
    ++depth_;
    return Step::End;
  }
  if (!first) {
    if (c != ',') return fail(), Step::Fail;
    ++pos_;
    skip_ws();
    // Requiring a quote after the comma is what refuses {"a":1,}.
    if (pos_ >= text_.size() || text_[pos_] != '"') return fail(), Step::Fail;
  } else if (c != '"') {
    return fail(), Step::Fail;
  }
  if (!take_string_view(key, scratch)) return fail(), Step::Fail;
  skip_ws();
  if (pos_ >= text_.size() || text_[pos_] != ':') return fail(), Step::Fail;
  ++pos_;
  return Step::Item;
}

Reader::Step Reader::next_element(bool first) {
  if (failed_) return Step::Fail;
  skip_ws();
  if (pos_ >= text_.size()) return fail(), Step::Fail;
  const char c = text_[pos_];
  // Accepted whatever first says, which covers both "[]" and the end after an element. As with
  // objects, the caller must read one value after every Step::Item.
  if (c == ']') {
    ++pos_;
    ++depth_;
    return Step::End;
  }
  if (!first) {
    if (c != ',') return fail(), Step::Fail;
    ++pos_;
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == ']') return fail(), Step::Fail;  // trailing comma
  }
  return Step::Item;
}

bool Reader::read_string(std::string& out) {
  if (peek() != Kind::String) return fail();
  return take_string(out) || fail();
}

bool Reader::read_string_view(std::string_view& out, std::string& scratch) {
  if (peek() != Kind::String) return fail();
  return take_string_view(out, scratch) || fail();
}

// Expects pos_ on the opening quote, which the callers have checked. On success out views the text
// itself or, when the string needed decoding, scratch; it lives no longer than the one it points
// into.
bool Reader::take_string_view(std::string_view& out, std::string& scratch) {
  // Most strings have no escape and nothing past ASCII: viewed in one go.
  const std::size_t run = plain_run_end(text_, pos_ + 1);
  if (run < text_.size() && text_[run] == '"') {
    out = text_.substr(pos_ + 1, run - pos_ - 1);
    pos_ = run + 1;
    return true;
  }
  // The rest is the parser's, from where the plain run ends.
  scratch.assign(text_.data() + pos_ + 1, run - pos_ - 1);
  // scratch already holds the plain beginning and parse_string appends to it, so this parser
  // starts at the byte that ended the run and not at the quote. For ab\ncd written with an escape,
  // "ab" is copied first and the parser adds the line break and "cd".
  Parser p(text_, nullptr, run);
  if (p.parse_string(&scratch)) return false;
  pos_ = p.pos_;
  out = scratch;
  return true;
}

bool Reader::take_string(std::string& out) {
  std::string_view view;
  if (!take_string_view(view, out)) return false;
  // out also served as scratch. If the view points into it the text is already in place; otherwise
  // it lies in the source and is copied now.
  if (view.data() != out.data()) out.assign(view);
  return true;
}

bool Reader::read_value(Json& out) {
  if (peek() == Kind::None) return fail();
  Parser p(text_, nullptr, pos_);
  // Handing on depth_ makes levels opened through the reader and those inside this value count
  // against one limit. On failure out may hold part of the value.
  if (p.parse_value(&out, depth_)) return fail();
  pos_ = p.pos_;
  return true;
}

bool Reader::at_end() {
  if (failed_) return false;
  skip_ws();
  return pos_ == text_.size();
}

namespace {

bool members_in_order(const Json::object_t& members) {
  const Json::object_t::value_type* last = nullptr;
  for (const auto& m : members) {
    // Strictly less, so two equal keys in a row also count as out of order.
    if (last && !(last->first < m.first)) return false;
    last = &m;
  }
  return true;
}

}  // namespace

bool is_sorted(const Json& value) {
  if (value.is_array()) {
    for (const auto& e : value.get_ref<const Json::array_t&>())
      if (!is_sorted(e)) return false;
    return true;
  }
  // Scalars count as sorted, and so does a raw value, whose text is not looked into.
  if (!value.is_object()) return true;
  const auto& members = value.get_ref<const Json::object_t&>();
  if (!members_in_order(members)) return false;
  for (const auto& m : members)
    if (!is_sorted(m.second)) return false;
  return true;
}

std::string Error::text() const {
  // Lines count from 1, so 0 marks an error that has no position yet; locate depends on the same
  // convention.
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

std::expected<Json, Error> parse(std::string_view text) {
  Json out;
  Parser p(text, nullptr);
  if (auto err = p.parse_document(&out)) {
    auto loc = location_of(text, err->index);
    Error e;
    e.message = std::move(err->message);
    e.line = loc.line;
    e.column = loc.column;
    return std::unexpected(std::move(e));
  }
  return out;
}

// Works from the innermost containers outward: by the time a container is cleared, its elements
// have no children left. value keeps its type and ends as an empty array or object.
void clear_deep(Json& value) {
  if (value.is_array()) {
    auto& elements = value.get_ref<Json::array_t&>();
    for (auto& e : elements) clear_deep(e);
    elements.clear();
  } else if (value.is_object()) {
    auto& members = value.get_ref<Json::object_t&>();
    for (auto& m : members) clear_deep(m.second);
    members.clear();
  }
}

void locate(Error& error, std::string_view text) {
  if (error.line != 0) return;
  // Walks the text a second time without building anything, only to find the value at error.path.
  // If the text does not parse or has no such path, the error stays without a position.
  Parser p(text, &error.path);
  if (p.parse_document(nullptr) || !p.target_start) return;
  // For {"a":"x"} and the path to a, Start gives column 5, just before the value, and End gives
  // column 8, counting its last byte.
  auto loc = location_of(text, error.anchor == Anchor::Start ? *p.target_start : *p.target_end);
  error.line = loc.line;
  error.column = loc.column;
}

namespace {

bool contains_raw(const Json& value) {
  if (value.is_binary()) return is_raw(value);
  if (value.is_array() || value.is_object())
    for (const auto& e : value)
      if (contains_raw(e)) return true;
  return false;
}

std::string nlohmann_dump(const Json& value) {
  // The arguments ask for no indentation, leave text past ASCII unescaped and replace invalid
  // UTF-8 instead of throwing.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The compact form, byte for byte what nlohmann writes, without its
// byte-at-a-time escaping: runs of plain text are copied whole. What is
// rare (floating point, invalid UTF-8, binary values) is left to nlohmann.
class CompactWriter {
 public:
  explicit CompactWriter(std::string& out) : out_(out) {}

  void value(const Json& v) {
    switch (v.type()) {
      case Json::value_t::null:
        out_ += "null";
        return;
      case Json::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return;
      case Json::value_t::number_integer:
        integer(v.get<std::int64_t>());
        return;
      case Json::value_t::number_unsigned:
        integer(v.get<std::uint64_t>());
        return;
      case Json::value_t::string:
        string(v.get_ref<const std::string&>());
        return;
      case Json::value_t::array: {
        out_ += '[';
        bool first = true;
        for (const auto& e : v.get_ref<const Json::array_t&>()) {
          if (!first) out_ += ',';
          first = false;
          value(e);
        }
        out_ += ']';
        return;
      }
      case Json::value_t::object: {
        out_ += '{';
        bool first = true;
        for (const auto& [k, e] : v.get_ref<const Json::object_t&>()) {
          if (!first) out_ += ',';
          first = false;
          string(k);
          out_ += ':';
          value(e);
        }
        out_ += '}';
        return;
      }
      case Json::value_t::binary:
        // The stored text goes out exactly as it is, neither parsed nor reformatted, so whoever
        // made the raw value answers for its being valid JSON. Any other binary is written in
        // nlohmann's own form.
        if (is_raw(v)) {
          out_ += raw_text(v);
          return;
        }
        out_ += nlohmann_dump(v);
        return;
      default:
        out_ += nlohmann_dump(v);
        return;
    }
  }

  template <class I>
  void integer(I i) {
    // The longest 64-bit integers take 20 characters, sign included, so to_chars cannot run out of
    // room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, i);
    out_.append(buf, r.ptr);
  }

  void quoted(std::string_view s) { string(s); }

 private:
  void string(std::string_view s) {
    // Remembered so that a string found invalid halfway can be undone, opening quote included, and
    // written again as a whole by nlohmann.
    const std::size_t start = out_.size();
    out_ += '"';
    std::size_t run = 0;
    for (std::size_t i = plain_run_end(s, 0); i < s.size(); i = plain_run_end(s, i)) {
      const auto c = static_cast<unsigned char>(s[i]);
      // run marks the first byte not yet copied. Everything up to the special byte is flushed
      // here, and run moves past that byte at the end of the pass.
      out_.append(s.data() + run, i - run);
      if (c >= 0x80) {
        const std::size_t n = utf8_sequence_length(s, i);
        if (n == 0) {
          // Invalid UTF-8 gets nlohmann's replacement characters.
          out_.resize(start);
          out_ += nlohmann_dump(Json(std::string(s)));
          return;
        }
        out_.append(s.data() + i, n);
        i += n;
      } else {
        escape(c);
        ++i;
      }
      run = i;
    }
    out_.append(s.data() + run, s.size() - run);
    out_ += '"';
  }

  void escape(unsigned char c) {
    switch (c) {
      case '"':
        out_ += "\\\"";
        return;
      case '\\':
        out_ += "\\\\";
        return;
      case '\b':
        out_ += "\\b";
        return;
      case '\f':
        out_ += "\\f";
        return;
      case '\n':
        out_ += "\\n";
        return;
      case '\r':
        out_ += "\\r";
        return;
      case '\t':
        out_ += "\\t";
        return;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out_.append(u, sizeof u);
      }
    }
  }

  std::string& out_;
};

}  // namespace

void dump_append(std::string& out, const Json& value) { CompactWriter(out).value(value); }

void append_quoted(std::string& out, std::string_view text) { CompactWriter(out).quoted(text); }

// Moves pos_ only on a match, which lets sorted_value try one token and then another at the same
// place.
bool CompactText::literal(std::string_view s) {
  if (text_.substr(pos_, s.size()) != s) return false;
  pos_ += s.size();
  return true;
}

bool CompactText::string(std::string_view* body) {
  if (pos_ >= text_.size() || text_[pos_] != '"') return false;
  const std::size_t start = ++pos_;
  auto hex = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  for (;;) {
    pos_ = plain_run_end(text_, pos_);
    if (pos_ >= text_.size()) return false;
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      if (body) *body = text_.substr(start, pos_ - start);
      ++pos_;
      return true;
    }
    if (c == '\\') {
      if (pos_ + 1 >= text_.size()) return false;
      const char e = text_[pos_ + 1];
      if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        pos_ += 2;
        continue;
      }
      // The writer spells other control characters \u00xx, in lower case.
      if (e != 'u' || pos_ + 6 > text_.size() || text_[pos_ + 2] != '0' || text_[pos_ + 3] != '0')
        return false;
      const int high = hex(text_[pos_ + 4]), low = hex(text_[pos_ + 5]);
      if (high < 0 || high > 1 || low < 0) return false;
      const int code = high * 16 + low;
      if (code == '\b' || code == '\t' || code == '\n' || code == '\f' || code == '\r')
        return false;
      pos_ += 6;
      continue;
    }
    if (c < 0x20) return false;
    const std::size_t n = utf8_sequence_length(text_, pos_);
    if (n == 0) return false;
    pos_ += n;
  }
}

bool CompactText::integer(std::int64_t min, std::int64_t max) {
  const std::size_t start = pos_;
  if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
  const std::size_t digits = pos_;
  while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
  // Up to 18 digits always fit an int64, so the conversion below cannot overflow. Some 19-digit
  // values would fit as well but are turned down here; number gives them a second chance. pos_ is
  // not put back on failure.
  const std::size_t n = pos_ - digits;
  // No leading zero, no "-0", nothing longer than an int64 holds.
  if (n == 0 || n > 18 || (text_[digits] == '0' && (n > 1 || digits != start))) return false;
  std::int64_t v = 0;
  std::from_chars(text_.data() + start, text_.data() + pos_, v);
  return v >= min && v <= max;
}

bool CompactText::number() {
  const std::size_t start = pos_;
  // integer stops at the first byte that is not a digit, so for 1.5 it would accept the 1 alone;
  // the check on the next byte sends such numbers to the slower comparison.
  if (integer(std::numeric_limits<std::int64_t>::min() + 1,
              std::numeric_limits<std::int64_t>::max()) &&
      (pos_ >= text_.size() || (text_[pos_] != '.' && text_[pos_] != 'e' && text_[pos_] != 'E')))
    return true;
  // Anything else is read and written again: it must come back the same.
  pos_ = start;
  auto is_part = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  while (pos_ < text_.size() && is_part(text_[pos_])) ++pos_;
  const std::string_view token = text_.substr(start, pos_ - start);
  // 1.5 comes back unchanged and passes. 1.50 comes back as 1.5 and 1e2 as 100.0, so both are
  // refused, although they are valid JSON.
  auto v = parse(token);
  if (!v || !v->is_number()) return false;
  std::string again;
  dump_append(again, *v);
  return again == token;
}

// Literals are matched with nothing skipped between them, so any white space outside a string
// makes the text fail. depth is the number of containers still allowed, and one is refused at 0,
// where Parser refuses at 1.
bool CompactText::sorted_value(int depth) {
  if (pos_ >= text_.size()) return false;
  switch (text_[pos_]) {
    case '"':
      return string();
    case 'n':
      return literal("null");
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case '[': {
      if (depth <= 0) return false;
      ++pos_;
      if (literal("]")) return true;
      do {
        if (!sorted_value(depth - 1)) return false;
      } while (literal(","));
      return literal("]");
    }
    case '{': {
      if (depth <= 0) return false;
      ++pos_;
      if (literal("}")) return true;
      std::string_view last;
      bool first = true;
      do {
        std::string_view key;
        if (!string(&key)) return false;
        // Escaped keys would sort by their unescaped bytes: left to the decoder.
        if (key.find('\\') != std::string_view::npos) return false;
        // Strictly ascending keys rule out duplicates too. Both views compare by bytes, the order
        // members_in_order and sorted use for decoded keys.
        if (!first && !(last < key)) return false;
        first = false;
        last = key;
        if (!literal(":") || !sorted_value(depth - 1)) return false;
      } while (literal(","));
      return literal("}");
    }
    default:
      return number();
  }
}

std::string dump(const Json& value) {
  std::string out;
  dump_append(out, value);
  return out;
}

std::string dump_pretty(const Json& value) {
  if (contains_raw(value)) {
    // Raw text has to become a tree before it can be indented. If it does not parse, the value is
    // written below with the raw part shown as a binary value.
    if (auto tree = expand(value)) return tree->dump(2, ' ', false, Json::error_handler_t::replace);
  }
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

namespace {
// "VR": no other binary value carries it (the app reads none from CBOR or
// the like).
constexpr std::uint64_t kRawSubtype = 0x5652;
}  // namespace

// Copies the text and does not check it; a mistake in it shows only when expand or a later reader
// parses it.
Json raw(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  return Json::binary(std::vector<std::uint8_t>(bytes, bytes + text.size()), kRawSubtype);
}

bool is_raw(const Json& value) {
  if (!value.is_binary()) return false;
  const auto& b = value.get_ref<const Json::binary_t&>();
  return b.has_subtype() && b.subtype() == kRawSubtype;
}

// The view points into the value's own bytes and ends with them. The value must be binary, so
// check is_raw first; get_ref throws for another type.
std::string_view raw_text(const Json& value) {
  const auto& b = value.get_ref<const Json::binary_t&>();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::expected<Json, Error> expand(Json value) {
  if (is_raw(value)) return parse(raw_text(value));
  if (value.is_array() || value.is_object()) {
    for (auto& e : value) {
      // Subtrees without raw text are left where they are; only the others are moved out, expanded
      // and put back. An error ends the whole expansion, and its line and column refer to the raw
      // text, not to the surrounding document.
      if (!contains_raw(e)) continue;
      auto tree = expand(std::move(e));
      if (!tree) return tree;
      e = std::move(*tree);
    }
  }
  return value;
}

Json sorted(const Json& value) {
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& v : value) out.push_back(sorted(v));
    return out;
  }
  if (!value.is_object()) return value;
  // Sorts pointers because members have const keys and cannot be swapped in place. The source
  // stays untouched, and the result is appended directly to the underlying vector as in
  // parse_object.
  std::vector<const Json::object_t::value_type*> members;
  for (const auto& m : value.get_ref<const Json::object_t&>()) members.push_back(&m);
  std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
  Json out = Json::object();
  auto& dst = static_cast<Json::object_t::Container&>(out.get_ref<Json::object_t&>());
  for (auto* m : members) dst.emplace_back(m->first, sorted(m->second));
  return out;
}

std::string quote(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string describe(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case Json::value_t::number_float: {
      double d = value.get<double>();
      std::string s = fmt::format("{}", d);
      // fmt prints 2.0 as "2", which would read like an integer; this makes it "2.0". Text with a
      // point or an exponent stays as it is, and so do infinities and NaN.
      if (std::isfinite(d) && s.find_first_of(".eE") == std::string::npos) s += ".0";
      return fmt::format("floating point `{}`", s);
    }
    case Json::value_t::string:
      return "string " + quote(value.get_ref<const std::string&>());
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

}  // namespace velk::json
