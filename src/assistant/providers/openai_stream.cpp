/*
 * Turns OpenAI-style answer chunks into provider events. sse_to_provider_events gives a Parser to
 * an sse::SseStream, which hands it one frame at a time; parse_sse_frame then tries three
 * readings, cheapest first: a replay of the last remembered shape, the forward scan in scan_chunk,
 * and a whole JSON parse for parse_chunk. They share one SseState, so Start goes out once and the
 * pieces of tool calls gather by index until flush_tool_calls makes ToolCall items of them. A
 * change to what one reading emits has to be made in the others too.
 */
#include "assistant/providers/openai_stream.h"

#include <fmt/format.h>

#include "assistant/providers/tool_arguments.h"
#include "core/log.h"

namespace velk::assistant::providers::openai {
namespace {

constexpr std::string_view kOpenaiStreamTarget = "velk_lib::assistant::providers::openai";
namespace pe = provider_event;

using sse::count;
using sse::member;
using sse::string_member;
using Str = json::ForwardScan::Str;

// One element of delta.tool_calls, from either reading of a chunk.
struct ToolDelta {
  std::optional<std::uint64_t> index;
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};

// An id, name or arguments member that is missing or no string stays empty, which apply_tool_delta
// takes as nothing new for that part of the call.
ToolDelta tool_delta(const Json& e) {
  ToolDelta d;
  d.index = count(e, "index");
  if (const auto* id = string_member(e, "id")) d.id = *id;
  if (const Json* function = member(e, "function")) {
    if (const auto* name = string_member(*function, "name")) d.name = *name;
    if (const auto* args = string_member(*function, "arguments")) d.arguments = *args;
  }
  return d;
}

// Applies one element of delta.tool_calls; false when its index is out of
// bounds (the stream then ends).
bool apply_tool_delta(ToolDelta e, SseState& state, std::vector<StreamItem>& out) {
  std::size_t index = 0;
  if (e.index) {
    if (*e.index > kMaxToolCallIndex) {
      out.push_back(std::unexpected(ProviderError::request(
          fmt::format("the provider sent tool call index {}, more than the {} allowed", *e.index,
                      kMaxToolCallIndex))));
      // Makes parse_sse_frame stop reading and SseStream end once this error item is out.
      state.fatal = true;
      return false;
    }
    index = static_cast<std::size_t>(*e.index);
  }
  auto& calls = state.partial_tool_calls;
  // Indices may skip ahead: index 2 on an empty list makes three slots, and 0 and 1 keep an empty
  // id until their own pieces come.
  if (calls.size() < index + 1) calls.resize(index + 1);
  auto& call = calls[index];
  // Servers repeat the call with an empty id in later chunks: that is
  // still the same call, not a new one without an id.
  if (e.id && !e.id->empty()) call.id = std::move(*e.id);
  // The name replaces the earlier one, but arguments arrive in pieces and are joined: {"a" and
  // then :1} make {"a":1}.
  if (e.name) call.name = std::move(*e.name);
  if (e.arguments) call.arguments += *e.arguments;
  return true;
}

void start(SseState& state, std::vector<StreamItem>& out) {
  if (!state.start_pending) return;
  state.start_pending = false;
  out.push_back(pe::Start{});
}

// Kept as an int in sse::Shape, where a negative kind means that nothing is remembered, so these
// must stay at zero or above.
enum ShapeKind { kContent, kReasoning, kArguments };

// A chunk of the remembered shape: its one string is all that is new.
void replay(const sse::Shape& shape, const Str& value, SseState& state,
            std::vector<StreamItem>& out) {
  start(state, out);
  // Empty text gives no item, as in the other readings, but empty arguments still go on, since
  // they may create the call's slot.
  if (value.raw.empty() && shape.kind() != kArguments) return;
  std::string s = json::ForwardScan::decode(value);
  switch (shape.kind()) {
    case kContent:
      out.push_back(pe::TextDelta{std::move(s)});
      break;
    case kReasoning:
      out.push_back(pe::ThinkingDelta{std::move(s)});
      break;
    default:
      apply_tool_delta(ToolDelta{shape.index(), std::nullopt, std::nullopt, std::move(s)}, state,
                       out);
  }
}

// The usual chunk (a delta of text, thinking or tool calls) read without a
// document tree. False, having changed nothing, for any other chunk: an
// error or usage member, or a shape the reader does not take on; the
// whole parse then decides. `frame` is the frame when the chunk is all
// there is in it, else empty.
bool scan_chunk(std::string_view text, std::string_view frame, SseState& state,
                std::vector<StreamItem>& out) {
  // Up to the check of ok the callbacks write only to these locals, so a chunk refused halfway
  // leaves state and out untouched for parse_chunk.
  json::ForwardScan r(text);
  Str finish, content, reasoning;
  std::vector<ToolDelta> tools;
  auto decoded = [](Str& s, std::optional<std::string>& to) {
    if (s.present) to = json::ForwardScan::decode(s);
    return true;
  };
  Str tool_args;  // of the last tool call
  auto function = [&](ToolDelta& d) {
    return r.object([&](std::string_view key) {
      Str s;
      if (key == "name") return r.string_or_skip(s) && decoded(s, d.name);
      if (key == "arguments") return r.string_or_skip(tool_args) && decoded(tool_args, d.arguments);
      return r.skip();
    });
  };
  auto tool = [&](std::size_t) {
    if (r.peek() != '{') return false;
    ToolDelta d;
    const bool ok = r.object([&](std::string_view key) {
      Str s;
      if (key == "index") return r.count(d.index);
      if (key == "id") return r.string_or_skip(s) && decoded(s, d.id);
      if (key == "function") return r.peek() == '{' ? function(d) : r.skip();
      return r.skip();
    });
    tools.push_back(std::move(d));
    return ok;
  };
  auto delta = [&](std::string_view key) {
    if (key == "content") return r.string_or_skip(content);
    if (key == "reasoning_content") return r.string_or_skip(reasoning);
    if (key == "tool_calls") return r.peek() == '[' ? r.array(tool) : r.skip();
    return r.skip();
  };
  auto choice = [&](std::string_view key) {
    if (key == "finish_reason") return r.string_or_skip(finish);
    if (key == "delta") return r.peek() == '{' ? r.object(delta) : r.skip();
    return r.skip();
  };
  auto first_choice = [&](std::size_t i) {
    // Only the first choice is used, as in parse_chunk; the others are stepped over.
    return i == 0 && r.peek() == '{' ? r.object(choice) : r.skip();
  };
  const bool ok = r.object([&](std::string_view key) {
    if (key == "choices") return r.peek() == '[' ? r.array(first_choice) : r.skip();
    // A null error or usage says nothing and passes. With a value the scan fails, so that
    // parse_chunk makes the Error or Usage item.
    if (key == "error" || key == "usage") return r.null();
    return r.skip();
  }) && r.finish();
  if (!ok) return false;

  // A chunk of one varying string (text, thinking, or a tool call's next
  // arguments) is the shape the next chunks will most likely have too.
  if (!frame.empty() && !finish.present &&
      content.present + reasoning.present + tools.size() == 1) {
    // A tool call chunk with an id or a name is not remembered, because replay passes on only the
    // index and the arguments.
    if (content.present)
      state.shape.remember(frame, content.raw, kContent);
    else if (reasoning.present)
      state.shape.remember(frame, reasoning.raw, kReasoning);
    else if (tool_args.present && !tools[0].id && !tools[0].name)
      state.shape.remember(frame, tool_args.raw, kArguments, tools[0].index);
  }

  start(state, out);
  if (finish.present && json::ForwardScan::decode(finish) == "tool_calls")
    flush_tool_calls(state.partial_tool_calls, out);
  if (!content.raw.empty()) out.push_back(pe::TextDelta{json::ForwardScan::decode(content)});
  if (!reasoning.raw.empty())
    out.push_back(pe::ThinkingDelta{json::ForwardScan::decode(reasoning)});
  // After a fatal index the remaining elements are dropped, yet the result is true: the chunk has
  // been applied, and a second reading would repeat its items.
  for (auto& d : tools)
    if (!apply_tool_delta(std::move(d), state, out)) break;
  return true;
}

void parse_chunk(const Json& chunk, SseState& state, std::vector<StreamItem>& out) {
  start(state, out);
  // An error reported in the middle of the answer fails it.
  if (const Json* error = member(chunk, "error"); error && !error->is_null()) {
    // Takes the message if it is a string, then the error itself if that is one, else its JSON:
    // {"error":"busy"} gives busy. Fatal is not set, so the rest of this chunk and later frames
    // are still read.
    const auto* message = string_member(*error, "message");
    out.push_back(pe::Error{message              ? *message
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
          if (!apply_tool_delta(tool_delta(e), state, out)) return;
    }
  }
  if (const Json* usage = member(chunk, "usage"); usage && !usage->is_null()) {
    // A count that is missing, negative or no integer stays empty rather than zero. This stands
    // outside the choices, so a chunk with an empty choices list still reports its usage.
    pe::Usage u;
    u.input_tokens = count(*usage, "prompt_tokens");
    u.output_tokens = count(*usage, "completion_tokens");
    if (const Json* details = member(*usage, "completion_tokens_details"))
      u.reasoning_tokens = count(*details, "reasoning_tokens");
    u.total_tokens = count(*usage, "total_tokens");
    out.push_back(u);
  }
}

// Keeps the state of one answer between frames. An instance serves a single stream, since done and
// fatal are not reset.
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
    // Slots that were only skipped over, or never got an id, have no call to report.
    if (call.id.empty()) continue;
    Json arguments = parse_tool_arguments(call.name, call.arguments);
    out.push_back(pe::ToolCall{std::move(call.id), std::move(call.name), std::move(arguments)});
  }
  // Keeps calls from going out twice: after a finish_reason of tool_calls, the flush at [DONE]
  // finds an empty list.
  partial.clear();
}

void parse_sse_frame(std::string_view frame, SseState& state, std::vector<StreamItem>& out) {
  // The frame is compared as a whole, so a match needs no field splitting and no walk through the
  // JSON.
  if (Str s; !state.fatal && state.shape.match(frame, s)) {
    replay(state.shape, s, state, out);
    return;
  }
  const std::string_view whole = frame;
  sse::Field field;
  while (!state.fatal && sse::next_field(frame, field)) {
    // Each data line is a chunk of its own, not joined with the next one; other fields are passed
    // over.
    if (field.name != "data") continue;
    const std::string_view value = sse::trim(field.value);
    if (value.empty()) continue;
    if (value == "[DONE]") {
      flush_tool_calls(state.partial_tool_calls, out);
      // Makes Parser::complete true, so the end of the body is no error; the body is still read up
      // to there.
      state.done = true;
      out.push_back(pe::Done{});
      continue;
    }
    // True when this line starts the frame and nothing follows it. Only then does a match of the
    // whole frame later stand for this one chunk.
    const bool alone = field.name.data() == whole.data() && frame.empty();
    if (scan_chunk(value, alone ? whole : std::string_view(), state, out)) continue;
    auto chunk = json::parse(value);
    if (!chunk) {
      log::warn(kOpenaiStreamTarget, fmt::format("Failed to parse SSE JSON: {} (data: {})",
                                                 chunk.error().text(), value));
      continue;
    }
    parse_chunk(*chunk, state, out);
  }
}

ProviderStreamPtr sse_to_provider_events(std::unique_ptr<sse::ChunkSource> body) {
  return std::make_unique<sse::SseStream>(std::move(body), std::make_unique<Parser>());
}

}  // namespace velk::assistant::providers::openai
