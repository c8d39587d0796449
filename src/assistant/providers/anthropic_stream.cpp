/*
 * Translates the server-sent events of an Anthropic answer into provider events. A frame first
 * tries the remembered shape of the last delta, then a forward scan if it is a
 * content_block_delta, and last a full JSON parse. The three routes share one SseState and must
 * have the same effect for the same frame. Tool input arrives in pieces that are collected per
 * block index, and the call is emitted when its block stops. Frames therefore have to be handed
 * over in arrival order, with one state per answer.
 */
#include "assistant/providers/anthropic_stream.h"

#include <fmt/format.h>

#include "assistant/providers/tool_arguments.h"
#include "core/log.h"

namespace velk::assistant::providers::anthropic {
namespace {

constexpr std::string_view kAnthropicStreamTarget = "velk_lib::assistant::providers::anthropic";
namespace pe = provider_event;

using sse::count;
using sse::member;
using sse::string_member;
using Str = json::ForwardScan::Str;

// Both message_start and content_block_start call this. The flag ensures that whichever comes
// first emits Start and later ones add no second.
void start(SseState& state, std::vector<StreamItem>& out) {
  if (state.started) return;
  state.started = true;
  out.push_back(pe::Start{});
}

// Handles a fully parsed frame. Event names not listed below, and deltas or blocks without a
// string "type", produce nothing, so new kinds do not break the stream.
void on_event(std::string_view event, const Json& data, SseState& state,
              std::vector<StreamItem>& out) {
  // A missing index counts as block 0. The clamp matters where size_t is narrower than 64 bits:
  // with 32 bits, 4294967296 would otherwise wrap to 0 and hit the wrong block.
  std::size_t index = 0;
  if (auto i = count(data, "index"))
    index = static_cast<std::size_t>(std::min<std::uint64_t>(*i, SIZE_MAX));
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
      log::warn(kAnthropicStreamTarget,
                "anthropic: redacted_thinking block dropped (not round-tripped)");
      return;
    }
    if (*type != "tool_use") return;
    // This must precede the resize, as the index comes from the provider. Index 1024 passes and
    // gives at most 1025 entries; 1025 ends in an error. The check also keeps index + 1 from
    // wrapping to 0.
    if (index > kMaxBlockIndex) {
      out.push_back(std::unexpected(ProviderError::request(
          fmt::format("the provider sent content block index {}, more than the {} allowed", index,
                      kMaxBlockIndex))));
      state.fatal = true;
      return;
    }
    // Slots are addressed by block index, not by tool count. A first tool block at index 2 leaves
    // slots 0 and 1 with empty ids, which content_block_stop skips.
    if (entries.size() < index + 1) entries.resize(index + 1);
    auto& entry = entries[index];
    if (const auto* id = string_member(*block, "id")) entry.id = *id;
    if (const auto* name = string_member(*block, "name")) entry.name = *name;
    // An empty object must not be stored: later pieces are appended to this text, and "{}"
    // followed by {"a":1} would no longer be one JSON value.
    if (const Json* input = member(*block, "input"); input && input->is_object() && !input->empty())
      entry.input = json::dump(json::sorted(*input));
  } else if (event == "content_block_delta") {
    const Json* delta = member(data, "delta");
    if (!delta) return;
    const auto* type = string_member(*delta, "type");
    if (!type) return;
    if (*type == "text_delta") {
      if (const auto* t = string_member(*delta, "text"); t && !t->empty())
        out.push_back(pe::TextDelta{*t});
    } else if (*type == "thinking_delta") {
      if (const auto* t = string_member(*delta, "thinking"); t && !t->empty())
        out.push_back(pe::ThinkingDelta{*t});
    } else if (*type == "signature_delta") {
      if (const auto* t = string_member(*delta, "signature"); t && !t->empty())
        out.push_back(pe::ThinkingSignature{*t});
    } else if (*type == "input_json_delta") {
      // Pieces for a block beyond the list, one that no tool_use start made room for, are dropped.
      if (const auto* t = string_member(*delta, "partial_json"); t && index < entries.size())
        entries[index].input += *t;
    }
  } else if (event == "content_block_stop") {
    // Text and thinking blocks also send a stop. They have no slot or one with an empty id, so
    // only tool blocks emit a call, once their input text is whole.
    if (index < entries.size() && !entries[index].id.empty()) {
      const auto& entry = entries[index];
      out.push_back(
          pe::ToolCall{entry.id, entry.name, parse_tool_arguments(entry.name, entry.input)});
    }
  } else if (event == "message_delta") {
    // Usage can come both here and in message_start, and each is passed on as its own event
    // without being added up.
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

// A plain enum, because the kind is stored in the shape and handed to apply_delta as an int.
enum ShapeKind { kText, kThinking, kSignature, kPartialJson };

// One string of a content_block_delta, of the delta type `kind`.
void apply_delta(int kind, std::optional<std::uint64_t> index, const Str& value, SseState& state,
                 std::vector<StreamItem>& out) {
  // Tool input is only collected here and emits no event. A missing index means block 0, as in
  // on_event.
  if (kind == kPartialJson) {
    const auto i = static_cast<std::size_t>(std::min<std::uint64_t>(index.value_or(0), SIZE_MAX));
    if (i < state.tool_uses.size()) state.tool_uses[i].input += json::ForwardScan::decode(value);
    return;
  }
  // An empty string has empty raw text too, so this check matches the one in on_event without
  // decoding first.
  if (value.raw.empty()) return;
  std::string s = json::ForwardScan::decode(value);
  if (kind == kText)
    out.push_back(pe::TextDelta{std::move(s)});
  else if (kind == kThinking)
    out.push_back(pe::ThinkingDelta{std::move(s)});
  else
    out.push_back(pe::ThinkingSignature{std::move(s)});
}

// The content_block_delta frame, the bulk of every answer, read without a
// document tree; false, having changed nothing, when the whole parse must
// decide. `frame` is the frame when `data` lies in it (one data line),
// else empty.
bool scan_block_delta(std::string_view data, std::string_view frame, SseState& state,
                      std::vector<StreamItem>& out) {
  json::ForwardScan r(data);
  std::optional<std::uint64_t> index;
  // All candidate strings are noted before one is picked, because "type" may follow the text, as
  // in {"text":"hi","type":"text_delta"}.
  Str type, text, thinking, signature, partial_json;
  auto delta = [&](std::string_view key) {
    if (key == "type") return r.string_or_skip(type);
    if (key == "text") return r.string_or_skip(text);
    if (key == "thinking") return r.string_or_skip(thinking);
    if (key == "signature") return r.string_or_skip(signature);
    if (key == "partial_json") return r.string_or_skip(partial_json);
    return r.skip();
  };
  const bool ok = r.object([&](std::string_view key) {
    if (key == "index") return r.count(index);
    if (key == "delta") return r.peek() == '{' ? r.object(delta) : r.skip();
    return r.skip();
  }) && r.finish();
  // State and output are untouched up to here, so the caller can safely run the full parse on the
  // same data.
  if (!ok) return false;
  if (!type.present) return true;
  const std::string kind = json::ForwardScan::decode(type);
  const Str* value = nullptr;
  ShapeKind shape = kText;
  if (kind == "text_delta")
    value = &text, shape = kText;
  else if (kind == "thinking_delta")
    value = &thinking, shape = kThinking;
  else if (kind == "signature_delta")
    value = &signature, shape = kSignature;
  else if (kind == "input_json_delta")
    value = &partial_json, shape = kPartialJson;
  // True means the frame is dealt with: an unknown delta type, or one without its string, emits
  // nothing, just as in on_event.
  if (!value || !value->present) return true;
  // The next delta most likely differs from this one in that string only.
  if (!frame.empty()) state.shape.remember(frame, value->raw, shape, index);
  apply_delta(shape, index, *value, state, out);
  return true;
}

// Ties one SseState to one stream. The stream learns through complete() that message_stop was seen
// and through fatal() that a block index was out of range.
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

// The quick route comes first: when the frame fits the remembered shape, kind and index are taken
// from that earlier delta and only the string is new.
void parse_sse_frame(std::string_view frame, SseState& state, std::vector<StreamItem>& out) {
  if (Str s; state.shape.match(frame, s)) {
    apply_delta(state.shape.kind(), state.shape.index(), s, state, out);
    return;
  }
  // next_field consumes `frame` as it goes, so the full view is kept for remembering the shape
  // later.
  const std::string_view whole = frame;
  std::string_view event;
  // A frame's data lines are joined; the usual frame has one, read in place.
  std::string_view data;
  std::string joined;
  sse::Field field;
  while (sse::next_field(frame, field)) {
    if (field.name == "event" && field.value.starts_with(' ')) {
      event = sse::trim(field.value);
    } else if (field.name == "data") {
      const std::string_view piece = sse::trim(field.value);
      if (piece.empty()) continue;
      if (data.empty()) {
        data = piece;
        continue;
      }
      // Text is copied only once a second data line appears. `data` is set again after each append
      // because growing `joined` may move its buffer.
      if (joined.empty()) joined = data;
      joined += piece;
      data = joined;
    }
  }
  if (event == "ping" || data.empty()) return;
  // With several data lines, `data` lies in `joined` and not in the frame, so an empty view is
  // passed and no shape is remembered.
  if (event == "content_block_delta" &&
      scan_block_delta(data, joined.empty() ? whole : std::string_view(), state, out))
    return;
  // A frame that is not valid JSON is logged and skipped. The state stays as it was, and later
  // frames are still read.
  auto parsed = json::parse(data);
  if (!parsed) {
    log::warn(kAnthropicStreamTarget,
              fmt::format("Failed to parse Anthropic SSE JSON: {} (event: {}, data: {})",
                          parsed.error().text(), event, data));
    return;
  }
  on_event(event, *parsed, state, out);
}

// The stream takes ownership of the body and gets a new Parser, so no tool slots or shape carry
// over from another answer.
ProviderStreamPtr sse_to_provider_events(std::unique_ptr<sse::ChunkSource> body) {
  return std::make_unique<sse::SseStream>(std::move(body), std::make_unique<Parser>());
}

}  // namespace velk::assistant::providers::anthropic
