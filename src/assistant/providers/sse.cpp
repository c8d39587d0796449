#include "assistant/providers/sse.h"

#include <cstring>

#include <fmt/format.h>

namespace velk::providers::sse {
namespace {

class ResponseSource final : public ChunkSource {
 public:
  explicit ResponseSource(std::unique_ptr<http::Response> r) : response_(std::move(r)) {}
  boost::asio::awaitable<std::optional<std::expected<std::string, std::string>>> next_chunk()
      override {
    return response_->next_chunk();
  }

 private:
  std::unique_ptr<http::Response> response_;
};

constexpr std::string_view kWhitespace = " \t\r\n\f\v";

std::string_view trim(std::string_view s) {
  const auto a = s.find_first_not_of(kWhitespace);
  if (a == std::string_view::npos) return {};
  const auto b = s.find_last_not_of(kWhitespace);
  return s.substr(a, b - a + 1);
}

}  // namespace

std::unique_ptr<ChunkSource> from_response(std::unique_ptr<http::Response> response) {
  return std::make_unique<ResponseSource>(std::move(response));
}

void Framer::append(std::string_view bytes) {
  // Move what is left to the front once most of the buffer is spent, so
  // the buffer stays about one frame long.
  if (start_ > 0 && start_ >= buf_.size() / 2) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  buf_.append(bytes);
}

std::optional<std::string_view> Framer::next_frame() {
  const std::string_view view = std::string_view(buf_).substr(start_);
  std::size_t at = std::string_view::npos, len = 0;
  if (view.size() >= 2) {
    at = view.find("\n\n", lf_scan_);
    if (at != std::string_view::npos) len = 2;
    else lf_scan_ = view.size() - 1;
  }
  if (at == std::string_view::npos && view.size() >= 4) {
    at = view.find("\r\n\r\n", crlf_scan_);
    if (at != std::string_view::npos) len = 4;
    else crlf_scan_ = view.size() - 3;
  }
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view frame = view.substr(0, at);
  start_ += at + len;
  lf_scan_ = crlf_scan_ = 0;
  return frame;
}

std::string Framer::take_rest() {
  std::string rest = buf_.substr(start_);
  buf_.clear();
  start_ = lf_scan_ = crlf_scan_ = 0;
  return rest;
}

std::optional<std::string> utf8_error(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Plain ASCII eight bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        i += 8;
        continue;
      }
    }
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint32_t cp = 0, min = 0;
    if ((c & 0xE0) == 0xC0) len = 2, cp = c & 0x1F, min = 0x80;
    else if ((c & 0xF0) == 0xE0) len = 3, cp = c & 0x0F, min = 0x800;
    else if ((c & 0xF8) == 0xF0) len = 4, cp = c & 0x07, min = 0x10000;
    std::size_t good = 1;
    bool ok = len != 0;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if (i + k >= n) {
        return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      }
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (p[i + k] & 0x3F), ++good;
    }
    if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false, good = 1;
    if (!ok) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", good, i);
    i += len;
  }
  return std::nullopt;
}

void SseStream::take_frame(std::string_view frame) {
  pending_.clear();
  next_pending_ = 0;
  if (auto bad = utf8_error(frame)) {
    pending_.push_back(std::unexpected(ProviderError::request("Invalid UTF-8 in SSE frame: " + *bad)));
    return;
  }
  parser_->parse(frame, pending_);
}

boost::asio::awaitable<std::optional<StreamItem>> SseStream::next() {
  for (;;) {
    if (next_pending_ < pending_.size()) {
      StreamItem item = std::move(pending_[next_pending_++]);
      if (parser_->fatal() && next_pending_ == pending_.size()) {
        ended_ = true;
        body_.reset();
      }
      co_return item;
    }
    if (ended_) co_return std::nullopt;
    if (auto frame = framer_.next_frame()) {
      take_frame(*frame);
      continue;
    }
    if (framer_.buffered() > kMaxFrameBytes) {
      ended_ = true;
      body_.reset();
      co_return StreamItem(std::unexpected(ProviderError::request(fmt::format(
          "the provider sent an event of more than {} MiB", kMaxFrameBytes >> 20))));
    }
    auto chunk = co_await body_->next_chunk();
    if (chunk && *chunk) {
      framer_.append(**chunk);
      continue;
    }
    if (chunk) co_return StreamItem(std::unexpected(ProviderError::request(chunk->error())));
    // The end of the body: the unterminated tail is the last frame.
    ended_ = true;
    body_.reset();
    pending_.clear();
    next_pending_ = 0;
    const std::string rest = framer_.take_rest();
    if (auto bad = utf8_error(rest)) {
      pending_.push_back(
          std::unexpected(ProviderError::request("Invalid UTF-8 in SSE frame: " + *bad)));
    } else if (auto tail = trim(rest); !tail.empty()) {
      parser_->parse(tail, pending_);
    }
    if (!parser_->complete() && !parser_->fatal())
      pending_.push_back(std::unexpected(ProviderError::request(parser_->incomplete_text())));
  }
}

}  // namespace velk::providers::sse
