// How stored message content, tool definitions and tool calls look on each
// protocol's wire: OpenAI-compatible Chat Completions, Anthropic Messages,
// and the plain-text prompt of an agent CLI. Every JSON object written here
// lists its members sorted by key; JSON written as text is compact.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "assistant/providers/types.h"

namespace velk::assistant::providers {

using Images = std::map<std::string, ResolvedImage>;
using Parts = std::vector<assistant::ContentPart>;

// Whether images may be sent on this connection: the catalogue entry's
// capabilities, else the agent CLI's model list, else only the two HTTP
// protocols.
bool connection_supports_images(const ProviderConnection& connection);

// "2024-05-01T10:00:00.250+00:00" (no fraction when the milliseconds are
// zero); nothing for a time outside years 0 to 9999.
std::optional<std::string> rfc3339_utc(std::int64_t unix_ms);

namespace openai {

std::string joined_texts(const Parts& parts);           // every text part, empty ones included
std::string joined_nonempty_texts(const Parts& parts);  // text parts with text
std::string joined_thinking(const Parts& parts);
// {"type":"image_url","image_url":{"url":"data:...;base64,..."}} per image
// part that has a resolved image.
std::vector<Json> image_parts(const Parts& parts, const Images& images);
// {"function":{"arguments":"<json text>","name":...},"id":...,"type":"function"}
// per tool_use part.
std::vector<Json> tool_calls(const Parts& parts);
// The "content" text of a tool message answering with `result`.
std::string tool_result_content(const assistant::content_part::ToolResult& result);
Json tool_definition(const assistant::tools::ToolDefinition& tool);

}  // namespace openai

namespace anthropic {

// Text parts with text and images with a resolved image, in part order.
std::vector<Json> user_content_parts(const Parts& parts, const Images& images);
// Text with text, thinking with a signature and text, tool_use.
std::vector<Json> assistant_content_parts(const Parts& parts);
// One tool_result block per tool_result part.
std::vector<Json> tool_content_parts(const Parts& parts);
Json tool_definition(const assistant::tools::ToolDefinition& tool);

}  // namespace anthropic

namespace cli {

// What one part adds to a one-shot prompt; nothing for thinking.
std::optional<std::string> input_message_text(const assistant::ContentPart& part);

// The fixed model list of an agent CLI ("claude-code", "codex",
// "opencode"); nothing for any other id.
std::optional<std::vector<ModelInfo>> models_for_provider(std::string_view id);

}  // namespace cli

}  // namespace velk::assistant::providers
