// The system's one strict JSON reader and writer.
//
// nlohmann's ordered_json is the value type (it keeps member order, so records
// write their keys in declared order). Parsing is ours: duplicate keys are
// refused, nesting is limited to 127 levels, and errors carry the texts and
// the line/column positions the rest of the system shows to users.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velk {

using Json = nlohmann::ordered_json;

namespace json {

inline constexpr int kMaxDepth = 127;

// One step from a value to a member or element, used to locate decoding
// errors in the source text after the fact.
using PathElem = std::variant<std::string, std::size_t>;

// Where, relative to the value the path names, an error is reported.
enum class Anchor {
  End,    // just after the value (the usual place)
  Start,  // just before the value
};

struct Error {
  std::string message;         // without location
  std::vector<PathElem> path;  // value the error belongs to
  Anchor anchor = Anchor::End;
  std::size_t line = 0;  // 0: no location known
  std::size_t column = 0;

  // The message with " at line L column C" when a location is known.
  std::string text() const;
};

// Parses a whole document. Refuses empty input, trailing text, duplicate keys
// and nesting deeper than kMaxDepth, with line and column.
std::expected<Json, Error> parse(std::string_view text);

// A pull reader over one document, for decoding straight into records
// without building the whole tree first. It accepts exactly what `parse`
// accepts, but says only whether it could go on: any failure (bad syntax,
// a repeated key, nesting past kMaxDepth) makes every later call fail, and
// the texts and positions of errors are left to `parse`. Keys and values
// are read in document order; a member or element read as a tree goes
// through the same parser.
class Reader {
 public:
  enum class Kind { Null, Boolean, Number, String, Array, Object, None };
  enum class Step { Item, End, Fail };

  explicit Reader(std::string_view text) : text_(text) {}

  // The kind of the next value (after white space); None at the end of the
  // text, on a character no value starts with, and once failed.
  Kind peek();
  bool failed() const { return failed_; }

  // Opens the container the next value is.
  bool begin_object();
  bool begin_array();
  // Before each member: its key, or End when the object closes. `first` is
  // true before the first member only. The caller reads the value next.
  // `key` views the text, or `scratch` when the key has escapes; it is
  // good until the next call.
  Step next_key(bool first, std::string_view& key, std::string& scratch);
  // Before each element: Item when one follows, or End.
  Step next_element(bool first);

  // The next value, which must be a string; `out` is replaced.
  bool read_string(std::string& out);
  // The same as a view of the text, or of `scratch` when it has escapes.
  bool read_string_view(std::string_view& out, std::string& scratch);
  // The next value, whatever it is, as a tree.
  bool read_value(Json& out);
  // True when only white space is left.
  bool at_end();

 private:
  bool fail() {
    failed_ = true;
    return false;
  }
  void skip_ws() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
      ++pos_;
    }
  }
  // The string whose opening quote is at pos_, into `out`; false on a
  // malformed one.
  bool take_string(std::string& out);
  bool take_string_view(std::string_view& out, std::string& scratch);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = kMaxDepth + 1;  // containers still allowed, as parse counts them
  bool failed_ = false;
};

// Empties a value bottom-up before it is dropped. nlohmann's destructor
// flattens a tree into a heap stack that grows as it goes; for the many
// small documents of a scan that allocation (past malloc's small sizes)
// costs more than the rest of the teardown.
void clear_deep(Json& value);

// Fills in line/column for an error found while decoding a value parsed from
// `text`, by finding the value its path names.
void locate(Error& error, std::string_view text);

// Compact (no white space) and pretty (two-space indent) writers. Members
// keep their order. Non-finite numbers are written as null; invalid UTF-8
// is replaced by U+FFFD.
std::string dump(const Json& value);
std::string dump_pretty(const Json& value);
// The compact form appended to `out`, for texts that wrap a value.
void dump_append(std::string& out, const Json& value);

// True when every object in `value`, at every depth, has its members in
// the order `sorted` gives them.
bool is_sorted(const Json& value);

// A copy of `value` whose objects have their members sorted by key (byte
// order), at every depth: the form free JSON values are stored and sent in.
Json sorted(const Json& value);

// How a value is named in "invalid type: {}, expected {}" texts:
// null, boolean `true`, integer `5`, floating point `1.5`, string "x",
// sequence, map.
std::string describe(const Json& value);

// The JSON string literal of `text` (quotes included), for messages.
std::string quote(std::string_view text);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, std::uint32_t code_point);

}  // namespace json
}  // namespace velk
