// The OpenAI-compatible Chat Completions answer stream: frames of "data:"
// lines, each a JSON chunk, ended by "data: [DONE]".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/providers/events.h"
#include "assistant/providers/sse_stream.h"

namespace velk::assistant::providers::openai {

// Tool calls are addressed by their streamed index; a larger one ends the
// stream rather than growing the list without bound.
inline constexpr std::size_t kMaxToolCallIndex = 1024;

struct PartialToolCall {
  std::string id;
  std::string name;
  std::string arguments;
};

struct SseState {
  bool start_pending = true;
  std::vector<PartialToolCall> partial_tool_calls;
  bool done = false;   // "[DONE]" arrived
  bool fatal = false;  // an error that ends the stream was reported
  sse::Shape shape;    // of the last plain delta chunk
};

// The items of one frame, appended to `out` in order.
void parse_sse_frame(std::string_view frame, SseState& state, std::vector<StreamItem>& out);
// Empties the partial calls: one ToolCall per call with a non-empty id.
void flush_tool_calls(std::vector<PartialToolCall>& partial, std::vector<StreamItem>& out);

// The answer stream over a successful response's body.
ProviderStreamPtr sse_to_provider_events(std::unique_ptr<sse::ChunkSource> body);

}  // namespace velk::assistant::providers::openai
