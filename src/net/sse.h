// Server-sent events: cutting a response body into frames and reading the
// frames' fields. The model providers turn the frames into their events
// (assistant/providers/sse_stream.h); the MCP connection reads its
// messages out of them.
//
// Frames end at the first LF LF in the buffered bytes or, when there is
// none, at the first CR LF CR LF. Each frame must be strict UTF-8; a
// frame over 16 MiB is a bad server's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_scan.h"
#include "core/utf8.h"
#include "net/http.h"

namespace velk::net::sse {

inline constexpr std::size_t kMaxFrameBytes = 16u << 20;

// The body of a response as chunks of bytes, an error text, or nothing at
// its end.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  virtual boost::asio::awaitable<std::optional<std::expected<std::string, std::string>>>
  next_chunk() = 0;
};

// A response body; dropping the source ends the request.
std::unique_ptr<ChunkSource> from_response(std::unique_ptr<http::Response> response);

// Cuts frames out of the body's chunks. A chunk is kept as it came and
// its frames read in place; only a frame begun in an earlier chunk is
// copied together.
class Framer {
 public:
  void append(std::string_view bytes);
  void append(std::string&& bytes);
  // The next complete frame, without its separator; valid until the next
  // call.
  std::optional<std::string_view> next_frame();
  // The last frame is plain ASCII, which is valid UTF-8 without a closer
  // look (false may also mean "not known").
  bool frame_is_ascii() const { return frame_ascii_; }
  // Everything still buffered; the buffer is then empty.
  std::string take_rest();
  std::size_t buffered() const {
    return buf_.size() - start_ + (joined_frame_ ? joined_.size() : 0);
  }

 private:
  // The bytes of a frame begun before `chunk` and ended in it, if its end
  // is there, into joined_; `chunk` becomes the buffer.
  bool join(std::string& chunk);
  // The first LF LF in `view` from lf_scan_ on, npos (and lf_scan_ moved
  // on) when there is none; notes in scanned_high_ any byte over 0x7F it
  // passes.
  std::size_t find_lf_lf(std::string_view view);

  std::string buf_;
  std::size_t start_ = 0;                    // bytes before this were handed out
  std::size_t lf_scan_ = 0;                  // no LF LF starts before start_ + this
  std::size_t crlf_scan_ = 0;                // no CR LF CR LF starts before start_ + this
  bool searched_ = false;                    // next_frame found no end in the buffer
  std::string joined_;                       // a frame across chunks, with its separator
  std::optional<std::size_t> joined_frame_;  // its length without it
  bool scanned_high_ = false;                // a byte before start_ + lf_scan_ may be over 0x7F
  bool frame_ascii_ = false;
};

// Empty when `bytes` is strict UTF-8, else the decoder's description
// ("invalid utf-8 sequence of 1 bytes from index 3").
inline std::optional<std::string> utf8_error(std::string_view bytes) {
  return utf8::first_error(bytes);
}

// `s` without leading and trailing " \t\r\n\f\v".
std::string_view trim(std::string_view s);

// The frame's lines one at a time, CR LF or LF ended: the next line's
// field (the part before the first colon, or the whole line) and its value
// (all after the colon, untrimmed); false once the frame is used up.
// Comment lines (": ...") come out with an empty field.
struct Field {
  std::string_view name;
  std::string_view value;
};
bool next_field(std::string_view& frame, Field& field);

// What both protocols read out of their parsed data: members by name,
// token counts (non-negative integers) and strings. The frequent frames are
// read without a tree by `json::ForwardScan`, which falls back to these when a
// frame holds more than it takes on.
const Json* member(const Json& obj, const char* key);
const std::string* string_member(const Json& obj, const char* key);
std::optional<std::uint64_t> count(const Json& obj, const char* key);

// The frames of one answer differ, as a rule, only in the one string each
// carries (the next piece of text): the bytes before and after it repeat.
// This keeps those bytes of the last such frame in full, field names and
// line ends included. A frame that begins and ends with them and has a
// well-formed string between (which holds no line end, no raw control
// character at all) is that frame with another string in its place: every
// line, every other member, and so what the frame means, is the same.
class Shape {
 public:
  // `value` is the varying string's raw bytes, a part of `frame`; `kind`
  // and `index` say what the caller does with it.
  void remember(std::string_view frame, std::string_view value, int kind,
                std::optional<std::uint64_t> index = std::nullopt);
  // The string in `frame` when it has the shape remembered.
  bool match(std::string_view frame, json::ForwardScan::Str& value) const;
  int kind() const { return kind_; }
  const std::optional<std::uint64_t>& index() const { return index_; }

 private:
  std::string prefix_;  // up to and with the opening quote
  std::string suffix_;  // from the closing quote
  int kind_ = -1;
  std::optional<std::uint64_t> index_;
};

}  // namespace velk::net::sse
