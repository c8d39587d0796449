// A model provider's answer stream over server-sent events: the frames of
// net/sse.h handed to a protocol's frame parser.
//
// The unterminated tail at the end of the body is trimmed and parsed as a
// last frame. Error items do not end the stream, with three exceptions that
// guard against a bad server: a frame over sse::kMaxFrameBytes, a parser's
// fatal error (an absurd tool-call index) and a body that ends before the
// protocol's final event, each reported as one error item after which the
// stream ends.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/providers/events.h"
#include "net/sse.h"

namespace velk::assistant::providers::sse {

// The framing's names, so that the protocols write sse:: for both.
using net::sse::ChunkSource;
using net::sse::count;
using net::sse::Field;
using net::sse::Framer;
using net::sse::from_response;
using net::sse::kMaxFrameBytes;
using net::sse::member;
using net::sse::next_field;
using net::sse::Shape;
using net::sse::string_member;
using net::sse::trim;
using net::sse::utf8_error;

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

// The provider stream over a body and a parser.
class SseStream final : public ProviderStream {
 public:
  SseStream(std::unique_ptr<ChunkSource> body, std::unique_ptr<FrameParser> parser)
      : body_(std::move(body)), parser_(std::move(parser)) {}

  boost::asio::awaitable<std::optional<StreamItem>> next() override;

 private:
  // Parses one frame into pending_.
  void take_frame(std::string_view frame);
  // Empties pending_ and parses buffered frames into it up to the first
  // that gives items; false when none did.
  bool parse_buffered();
  // Reads the body until its frames give items, or to its end; pending_
  // stays empty only at the end.
  boost::asio::awaitable<void> refill();
  // Drops the body, which ends the request.
  void end();

  std::unique_ptr<ChunkSource> body_;
  std::unique_ptr<FrameParser> parser_;
  Framer framer_;
  std::vector<StreamItem> pending_;
  std::size_t next_pending_ = 0;
  bool ended_ = false;
};

}  // namespace velk::assistant::providers::sse
