// The Anthropic Messages answer stream: frames of an "event:" line and
// "data:" lines, ended by "message_stop".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/providers/events.h"
#include "assistant/providers/sse_stream.h"

namespace velk::assistant::providers::anthropic {

// Content blocks are addressed by their streamed index; a tool_use block
// beyond this ends the stream rather than growing the list without bound.
inline constexpr std::size_t kMaxBlockIndex = 1024;

struct ToolUseEntry {
  std::string id;
  std::string name;
  std::string input;  // JSON text, appended piece by piece
};

struct SseState {
  bool started = false;
  std::vector<ToolUseEntry> tool_uses;
  bool stopped = false;  // "message_stop" arrived
  bool fatal = false;
  sse::Shape shape;  // of the last content_block_delta data
};

void parse_sse_frame(std::string_view frame, SseState& state, std::vector<StreamItem>& out);
// The token counts of a usage object ("input_tokens", "output_tokens").
provider_event::Usage parse_usage(const Json& usage);

ProviderStreamPtr sse_to_provider_events(std::unique_ptr<sse::ChunkSource> body);

}  // namespace velk::assistant::providers::anthropic
