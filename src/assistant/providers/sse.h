// Server-sent events: cutting a response body into frames and turning the
// frames into provider events through a protocol's frame parser.
//
// Frames end at the first LF LF in the buffered bytes or, when there is
// none, at the first CR LF CR LF. Each frame must be strict UTF-8. The
// unterminated tail at the end of the body is trimmed and parsed as a last
// frame. Error items do not end the stream, with three exceptions that
// guard against a bad server: a frame over 16 MiB, a parser's fatal error
// (an absurd tool-call index) and a body that ends before the protocol's
// final event, each reported as one error item after which the stream ends.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "assistant/providers/events.h"
#include "assistant/providers/http.h"

namespace velk::providers::sse {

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

// One protocol's frame parser with its per-stream state.
class FrameParser {
 public:
  virtual ~FrameParser() = default;
  // Appends the frame's items, in order, to `out`.
  virtual void parse(std::string_view frame, std::vector<StreamItem>& out) = 0;
  // Whether the protocol's final event has been seen.
  virtual bool complete() const = 0;
  // Set after an error that must end the stream.
  virtual bool fatal() const = 0;
  // The failure reported when the body ends before the final event.
  virtual std::string incomplete_text() const = 0;
};

// Cuts frames out of one growable buffer.
class Framer {
 public:
  void append(std::string_view bytes);
  // The next complete frame, without its separator.
  std::optional<std::string_view> next_frame();
  // Everything still buffered; the buffer is then empty.
  std::string take_rest();
  std::size_t buffered() const { return buf_.size() - start_; }

 private:
  std::string buf_;
  std::size_t start_ = 0;     // bytes before this were handed out
  std::size_t lf_scan_ = 0;   // no LF LF starts before start_ + this
  std::size_t crlf_scan_ = 0; // no CR LF CR LF starts before start_ + this
};

// Empty when `bytes` is strict UTF-8, else the decoder's description
// ("invalid utf-8 sequence of 1 bytes from index 3").
std::optional<std::string> utf8_error(std::string_view bytes);

// The provider stream over a body and a parser.
class SseStream final : public ProviderStream {
 public:
  SseStream(std::unique_ptr<ChunkSource> body, std::unique_ptr<FrameParser> parser)
      : body_(std::move(body)), parser_(std::move(parser)) {}

  boost::asio::awaitable<std::optional<StreamItem>> next() override;

 private:
  // Parses one frame (or the tail) into pending_.
  void take_frame(std::string_view frame);

  std::unique_ptr<ChunkSource> body_;
  std::unique_ptr<FrameParser> parser_;
  Framer framer_;
  std::vector<StreamItem> pending_;
  std::size_t next_pending_ = 0;
  bool ended_ = false;
};

}  // namespace velk::providers::sse
