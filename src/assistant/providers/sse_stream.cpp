#include "assistant/providers/sse_stream.h"

#include <fmt/format.h>

namespace velk::assistant::providers::sse {

void SseStream::take_frame(std::string_view frame) {
  if (framer_.frame_is_ascii()) {
    parser_->parse(frame, pending_);
    return;
  }
  if (auto bad = utf8_error(frame)) {
    pending_.push_back(
        std::unexpected(ProviderError::request("Invalid UTF-8 in SSE frame: " + *bad)));
    return;
  }
  parser_->parse(frame, pending_);
}

void SseStream::end() {
  ended_ = true;
  body_.reset();
}

bool SseStream::parse_buffered() {
  pending_.clear();
  next_pending_ = 0;
  while (auto frame = framer_.next_frame()) {
    take_frame(*frame);
    if (parser_->fatal()) {
      end();
      return true;
    }
    if (!pending_.empty()) return true;
  }
  return false;
}

boost::asio::awaitable<std::optional<StreamItem>> SseStream::next() {
  if (next_pending_ == pending_.size()) {
    if (ended_) co_return std::nullopt;
    // Frames are parsed as they are asked for, so that an item is taken
    // while its frame is still in the cache and its text is freed before
    // the next one is made: the allocator then hands the same block back.
    if (!parse_buffered()) co_await refill();
    if (next_pending_ == pending_.size()) co_return std::nullopt;
  }
  co_return std::move(pending_[next_pending_++]);
}

boost::asio::awaitable<void> SseStream::refill() {
  for (;;) {
    if (framer_.buffered() > kMaxFrameBytes) {
      end();
      pending_.push_back(std::unexpected(ProviderError::request(
          fmt::format("the provider sent an event of more than {} MiB", kMaxFrameBytes >> 20))));
      co_return;
    }
    auto chunk = co_await body_->next_chunk();
    if (chunk && *chunk) {
      framer_.append(std::move(**chunk));
      if (parse_buffered()) co_return;
      continue;
    }
    if (chunk) {
      pending_.push_back(std::unexpected(ProviderError::request(chunk->error())));
      co_return;
    }
    // The end of the body: the unterminated tail is the last frame.
    end();
    const std::string rest = framer_.take_rest();
    if (auto bad = utf8_error(rest)) {
      pending_.push_back(
          std::unexpected(ProviderError::request("Invalid UTF-8 in SSE frame: " + *bad)));
    } else if (auto tail = trim(rest); !tail.empty()) {
      parser_->parse(tail, pending_);
    }
    if (!parser_->complete() && !parser_->fatal())
      pending_.push_back(std::unexpected(ProviderError::request(parser_->incomplete_text())));
    co_return;
  }
}

}  // namespace velk::assistant::providers::sse
