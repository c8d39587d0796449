// The system's one strict JSON reader and writer.
//
// nlohmann's ordered_json is the value type (it keeps member order, so records
// write their keys in declared order). Parsing is ours: duplicate keys are
// refused, nesting is limited to 127 levels, and errors carry the texts and
// the line/column positions the rest of the system shows to users.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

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
  std::string message;            // without location
  std::vector<PathElem> path;     // value the error belongs to
  Anchor anchor = Anchor::End;
  std::size_t line = 0;           // 0: no location known
  std::size_t column = 0;

  // The message with " at line L column C" when a location is known.
  std::string text() const;
};

// Parses a whole document. Refuses empty input, trailing text, duplicate keys
// and nesting deeper than kMaxDepth, with line and column.
std::expected<Json, Error> parse(std::string_view text);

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

// A copy of `value` whose objects have their members sorted by key (byte
// order), at every depth: the form free JSON values are stored and sent in.
Json sorted(const Json& value);

// How a value is named in "invalid type: {}, expected {}" texts:
// null, boolean `true`, integer `5`, floating point `1.5`, string "x",
// sequence, map.
std::string describe(const Json& value);

// The JSON string literal of `text` (quotes included), for messages.
std::string quote(std::string_view text);

}  // namespace json
}  // namespace velk
