// Helpers for the answer-stream tests: a body made of given chunks, the
// recorded fixtures, and draining a stream into its items' debug forms.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "assistant/providers/events.h"
#include "assistant/providers/sse_stream.h"
#include "core/runtime.h"

namespace velk::assistant::providers::testing {

class MemorySource final : public sse::ChunkSource {
 public:
  explicit MemorySource(std::vector<std::expected<std::string, std::string>> chunks)
      : chunks_(std::move(chunks)) {}
  boost::asio::awaitable<std::optional<std::expected<std::string, std::string>>> next_chunk()
      override {
    if (next_ >= chunks_.size()) co_return std::nullopt;
    co_return chunks_[next_++];
  }

 private:
  std::vector<std::expected<std::string, std::string>> chunks_;
  std::size_t next_ = 0;
};

// The body cut into pieces of `size` bytes (the last may be shorter).
inline std::unique_ptr<sse::ChunkSource> chunked(const std::string& body, std::size_t size) {
  std::vector<std::expected<std::string, std::string>> chunks;
  for (std::size_t i = 0; i < body.size(); i += size) chunks.emplace_back(body.substr(i, size));
  return std::make_unique<MemorySource>(std::move(chunks));
}

inline std::string fixture(const std::string& name) {
  std::ifstream in(std::string(VELK_SOURCE_DIR) + "/tests/assistant/providers/fixtures/" + name,
                   std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> drain(ProviderStream& stream) {
  auto task = [&]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto item = co_await stream.next()) out.push_back(debug_string(*item));
    co_return out;
  };
  return rt::block_on(task());
}

}  // namespace velk::assistant::providers::testing
