// Answers carried as JSON text already written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/json.h"

namespace velk::json {

// A value whose compact text is written already: the writers here copy it
// as it stands, so an answer read from stored JSON goes out without being
// built as a tree first. Only for text that is one whole JSON value, written
// by this process or checked as such (the writers do not look at it). It is
// a binary value of a subtype of its own, which nothing else makes.
Json raw(std::string_view text);
bool is_raw(const Json& value);
std::string_view raw_text(const Json& value);
// `value` with every raw text in it parsed into a tree, for callers that
// read an answer as a tree rather than pass it on.
std::expected<Json, Error> expand(Json value);

// The JSON string literal of `text` appended to `out`, as `dump_append`
// writes a string value.
void append_quoted(std::string& out, std::string_view text);

// Reads a text only as far as it is exactly what `dump_append` writes, for
// splicing stored JSON into an answer without decoding it: any other
// spelling of the same value (white space, another escape, a repeated or
// unsorted key, "1.50") is refused, and so is any text that is not JSON.
// A refused step may have consumed part of the text; the caller gives up.
class CompactText {
 public:
  explicit CompactText(std::string_view text) : text_(text) {}

  // The exact bytes `s` next; on a mismatch nothing is consumed.
  bool literal(std::string_view s);
  // A string; `body` views what stands between its quotes, escapes as
  // written.
  bool string(std::string_view* body = nullptr);
  // An integer from `min` to `max`.
  bool integer(std::int64_t min, std::int64_t max);
  // Any value whose objects have their members sorted by key, at every
  // depth (the form free JSON values are stored in), nesting at most
  // `depth` containers.
  bool sorted_value(int depth);
  bool at_end() const { return pos_ == text_.size(); }

 private:
  bool number();
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace velk::json
