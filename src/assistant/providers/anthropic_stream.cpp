#include "assistant/providers/anthropic_stream.h"

#include <fmt/format.h>

#include "assistant/providers/tool_arguments.h"
#include "core/log.h"

namespace velk::providers::anthropic {
namespace {

constexpr std::string_view kTarget = "velk_lib::providers::anthropic";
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

void start(SseState& state, std::vector<StreamItem>& out) {
  if (state.started) return;
  state.started = true;
  out.push_back(pe::Start{});
}

void on_event(std::string_view event, const Json& data, SseState& state,
              std::vector<StreamItem>& out) {
  std::size_t index = 0;
  if (auto i = count(data, "index")) index = static_cast<std::size_t>(std::min<std::uint64_t>(*i, SIZE_MAX));
  auto& entries = state.tool_uses;

  if (event == "message_start") {
    start(state, out);
    if (const Json* message = member(data, "message"); message && message->is_object())
      if (const Json* usage = member(*message, "usage")) out.push_back(parse_usage(*usage));
  } else if (event == "content_block_start") {
    start(state, out);
    const Json* block = member(data, "content_block");
    if (!block) return;
    const auto* type = string_member(*block, "type");
    if (!type) return;
    if (*type == "redacted_thinking") {
      log::warn(kTarget, "anthropic: redacted_thinking block dropped (not round-tripped)");
      return;
    }
    if (*type != "tool_use") return;
    if (index > kMaxBlockIndex) {
      out.push_back(std::unexpected(ProviderError::request(fmt::format(
          "the provider sent content block index {}, more than the {} allowed", index,
          kMaxBlockIndex))));
      state.fatal = true;
      return;
    }
    if (entries.size() < index + 1) entries.resize(index + 1);
    auto& entry = entries[index];
    if (const auto* id = string_member(*block, "id")) entry.id = *id;
    if (const auto* name = string_member(*block, "name")) entry.name = *name;
    if (const Json* input = member(*block, "input"); input && input->is_object() && !input->empty())
      entry.input = json::dump(json::sorted(*input));
  } else if (event == "content_block_delta") {
    const Json* delta = member(data, "delta");
    if (!delta) return;
    const auto* type = string_member(*delta, "type");
    if (!type) return;
    if (*type == "text_delta") {
      if (const auto* t = string_member(*delta, "text"); t && !t->empty()) out.push_back(pe::TextDelta{*t});
    } else if (*type == "thinking_delta") {
      if (const auto* t = string_member(*delta, "thinking"); t && !t->empty())
        out.push_back(pe::ThinkingDelta{*t});
    } else if (*type == "signature_delta") {
      if (const auto* t = string_member(*delta, "signature"); t && !t->empty())
        out.push_back(pe::ThinkingSignature{*t});
    } else if (*type == "input_json_delta") {
      if (const auto* t = string_member(*delta, "partial_json"); t && index < entries.size())
        entries[index].input += *t;
    }
  } else if (event == "content_block_stop") {
    if (index < entries.size() && !entries[index].id.empty()) {
      const auto& entry = entries[index];
      out.push_back(pe::ToolCall{entry.id, entry.name, parse_tool_arguments(entry.name, entry.input)});
    }
  } else if (event == "message_delta") {
    if (const Json* usage = member(data, "usage")) out.push_back(parse_usage(*usage));
  } else if (event == "message_stop") {
    state.stopped = true;
    out.push_back(pe::Done{});
  } else if (event == "error") {
    const Json* error = member(data, "error");
    const auto* message = error ? string_member(*error, "message") : nullptr;
    out.push_back(pe::Error{message ? *message : "Unknown Anthropic API error"});
  }
}

class Parser final : public sse::FrameParser {
 public:
  void parse(std::string_view frame, std::vector<StreamItem>& out) override {
    parse_sse_frame(frame, state_, out);
  }
  bool complete() const override { return state_.stopped; }
  bool fatal() const override { return state_.fatal; }
  std::string incomplete_text() const override {
    return "the answer stream ended before its final message_stop event";
  }

 private:
  SseState state_;
};

}  // namespace

pe::Usage parse_usage(const Json& usage) {
  pe::Usage u;
  u.input_tokens = count(usage, "input_tokens");
  u.output_tokens = count(usage, "output_tokens");
  return u;
}

void parse_sse_frame(std::string_view frame, SseState& state, std::vector<StreamItem>& out) {
  std::string event;
  std::string data;
  while (!frame.empty()) {
    const auto nl = frame.find('\n');
    std::string_view line = frame.substr(0, nl);
    frame = nl == std::string_view::npos ? std::string_view() : frame.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 5) continue;
    if (line.starts_with("event: ")) event = trim(line.substr(7));
    else if (line.starts_with("data:")) data += trim(line.substr(5));
  }
  if (event == "ping" || data.empty()) return;
  auto parsed = json::parse(data);
  if (!parsed) {
    log::warn(kTarget, fmt::format("Failed to parse Anthropic SSE JSON: {} (event: {}, data: {})",
                                   parsed.error().text(), event, data));
    return;
  }
  on_event(event, *parsed, state, out);
}

ProviderStreamPtr sse_to_provider_events(std::unique_ptr<sse::ChunkSource> body) {
  return std::make_unique<sse::SseStream>(std::move(body), std::make_unique<Parser>());
}

}  // namespace velk::providers::anthropic
