#include "assistant/providers/openai_stream.h"

#include <fmt/format.h>

#include "assistant/providers/tool_arguments.h"
#include "core/log.h"

namespace velk::providers::openai {
namespace {

constexpr std::string_view kTarget = "velk_lib::providers::openai";
namespace pe = provider_event;

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

std::optional<std::uint64_t> count(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return std::nullopt;
}

const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Applies one element of delta.tool_calls; false when its index is out of
// bounds (the stream then ends).
bool apply_tool_delta(const Json& e, SseState& state, std::vector<StreamItem>& out) {
  std::size_t index = 0;
  if (auto i = count(e, "index")) {
    if (*i > kMaxToolCallIndex) {
      out.push_back(std::unexpected(ProviderError::request(fmt::format(
          "the provider sent tool call index {}, more than the {} allowed", *i, kMaxToolCallIndex))));
      state.fatal = true;
      return false;
    }
    index = static_cast<std::size_t>(*i);
  }
  auto& calls = state.partial_tool_calls;
  if (calls.size() < index + 1) calls.resize(index + 1);
  auto& call = calls[index];
  // Servers repeat the call with an empty id in later chunks: that is
  // still the same call, not a new one without an id.
  if (const auto* id = string_member(e, "id"); id && !id->empty()) call.id = *id;
  if (const Json* function = member(e, "function")) {
    if (const auto* name = string_member(*function, "name")) call.name = *name;
    if (const auto* args = string_member(*function, "arguments")) call.arguments += *args;
  }
  return true;
}

void parse_chunk(const Json& chunk, SseState& state, std::vector<StreamItem>& out) {
  if (state.start_pending) {
    state.start_pending = false;
    out.push_back(pe::Start{});
  }
  // An error reported in the middle of the answer fails it.
  if (const Json* error = member(chunk, "error"); error && !error->is_null()) {
    const auto* message = string_member(*error, "message");
    out.push_back(pe::Error{message ? *message
                                    : error->is_string() ? error->get<std::string>()
                                                         : json::dump(*error)});
  }
  if (const Json* choices = member(chunk, "choices");
      choices && choices->is_array() && !choices->empty()) {
    const Json& c = (*choices)[0];
    if (const auto* reason = string_member(c, "finish_reason"); reason && *reason == "tool_calls")
      flush_tool_calls(state.partial_tool_calls, out);
    if (const Json* delta = member(c, "delta")) {
      if (const auto* text = string_member(*delta, "content"); text && !text->empty())
        out.push_back(pe::TextDelta{*text});
      if (const auto* text = string_member(*delta, "reasoning_content"); text && !text->empty())
        out.push_back(pe::ThinkingDelta{*text});
      if (const Json* calls = member(*delta, "tool_calls"); calls && calls->is_array())
        for (const auto& e : *calls)
          if (!apply_tool_delta(e, state, out)) return;
    }
  }
  if (const Json* usage = member(chunk, "usage"); usage && !usage->is_null()) {
    pe::Usage u;
    u.input_tokens = count(*usage, "prompt_tokens");
    u.output_tokens = count(*usage, "completion_tokens");
    if (const Json* details = member(*usage, "completion_tokens_details"))
      u.reasoning_tokens = count(*details, "reasoning_tokens");
    u.total_tokens = count(*usage, "total_tokens");
    out.push_back(u);
  }
}

class Parser final : public sse::FrameParser {
 public:
  void parse(std::string_view frame, std::vector<StreamItem>& out) override {
    parse_sse_frame(frame, state_, out);
  }
  bool complete() const override { return state_.done; }
  bool fatal() const override { return state_.fatal; }
  std::string incomplete_text() const override {
    return "the answer stream ended before its final [DONE] event";
  }

 private:
  SseState state_;
};

}  // namespace

void flush_tool_calls(std::vector<PartialToolCall>& partial, std::vector<StreamItem>& out) {
  for (auto& call : partial) {
    if (call.id.empty()) continue;
    Json arguments = parse_tool_arguments(call.name, call.arguments);
    out.push_back(pe::ToolCall{std::move(call.id), std::move(call.name), std::move(arguments)});
  }
  partial.clear();
}

void parse_sse_frame(std::string_view frame, SseState& state, std::vector<StreamItem>& out) {
  while (!frame.empty() && !state.fatal) {
    const auto nl = frame.find('\n');
    std::string_view line = frame.substr(0, nl);
    frame = nl == std::string_view::npos ? std::string_view() : frame.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.starts_with("data:")) continue;
    line.remove_prefix(5);
    const std::string_view value = trim(line);
    if (value.empty()) continue;
    if (value == "[DONE]") {
      flush_tool_calls(state.partial_tool_calls, out);
      state.done = true;
      out.push_back(pe::Done{});
      continue;
    }
    auto chunk = json::parse(value);
    if (!chunk) {
      log::warn(kTarget, fmt::format("Failed to parse SSE JSON: {} (data: {})", chunk.error().text(),
                                     value));
      continue;
    }
    parse_chunk(*chunk, state, out);
  }
}

ProviderStreamPtr sse_to_provider_events(std::unique_ptr<sse::ChunkSource> body) {
  return std::make_unique<sse::SseStream>(std::move(body), std::make_unique<Parser>());
}

}  // namespace velk::providers::openai
