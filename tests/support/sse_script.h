// Answer streams for the fake model server, in the wire protocols: a text
// answer cut into deltas, a tool call, and the usage and end frames (the
// Responses protocol: whole output items, then the completed response).
#pragma once

#include <string>
#include <vector>

#include "core/json.h"

namespace velk::testing::sse {

// Builds the text of server-sent-event streams for three model wire protocols. The frame functions
// turn one JSON value into one event ended by a blank line, and the text and tool-call functions
// join such events in protocol order. OpenAI chat frames carry just a data line, while the
// Anthropic and Responses frames also name the event. Nothing here keeps state or sends anything,
// and the token counts are constants, so equal input yields equal text.
inline std::string openai_frame(const Json& chunk) { return "data: " + json::dump(chunk) + "\n\n"; }

// Wraps `delta` as the single choice of one chunk. The default `finish` is JSON null, meaning the
// answer goes on; a string such as "stop" ends it.
inline Json openai_delta(const Json& delta, const Json& finish = nullptr) {
  return {{"id", "chatcmpl-1"},
          {"object", "chat.completion.chunk"},
          {"choices", Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
}

// Text deltas, a stop, usage and [DONE]; `end` false leaves the stream
// open after the deltas (for a held reply).
inline std::string openai_text(const std::vector<std::string>& deltas, bool end = true) {
  // The first chunk announces the role with empty text, so a client must accept a delta that adds
  // nothing. For the deltas "Hel" and "lo" the full stream has six frames: this one, two with
  // content, the stop, the usage and [DONE].
  std::string out = openai_frame(openai_delta({{"role", "assistant"}, {"content", ""}}));
  for (const auto& d : deltas) out += openai_frame(openai_delta({{"content", d}}));
  if (!end) return out;
  out += openai_frame(openai_delta(Json::object(), "stop"));
  // Usage comes after the finish reason in a chunk whose choices array is empty, so a client must
  // not count on a first choice in every chunk. The total is the sum of the other two, 10 + 2 =
  // 12.
  out += openai_frame(
      {{"id", "chatcmpl-1"},
       {"object", "chat.completion.chunk"},
       {"choices", Json::array()},
       {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 2}, {"total_tokens", 12}}}});
  // [DONE] is a bare marker and not JSON; sent through openai_frame it would come out in quotes.
  return out + "data: [DONE]\n\n";
}

// The whole call arrives in one delta, and no usage chunk follows. The arguments are dumped to
// text and placed in a string field, so a client has to parse twice: once for the chunk, once for
// the arguments.
inline std::string openai_tool_call(const std::string& id, const std::string& name,
                                    const Json& arguments) {
  std::string out = openai_frame(openai_delta(
      {{"tool_calls",
        Json::array({{{"index", 0},
                      {"id", id},
                      {"type", "function"},
                      {"function", {{"name", name}, {"arguments", json::dump(arguments)}}}}})}}));
  out += openai_frame(openai_delta(Json::object(), "tool_calls"));
  return out + "data: [DONE]\n\n";
}

// The callers here give the same name as `event` and as the "type" inside `data`; this function
// does not compare them.
inline std::string anthropic_frame(const std::string& event, const Json& data) {
  return "event: " + event + "\ndata: " + json::dump(data) + "\n\n";
}

inline std::string anthropic_text(const std::vector<std::string>& deltas) {
  std::string out = anthropic_frame("message_start",
                                    {{"type", "message_start"},
                                     {"message",
                                      {{"id", "msg_1"},
                                       {"type", "message"},
                                       {"role", "assistant"},
                                       {"content", Json::array()},
                                       {"usage", {{"input_tokens", 9}, {"output_tokens", 1}}}}}});
  out +=
      anthropic_frame("content_block_start", {{"type", "content_block_start"},
                                              {"index", 0},
                                              {"content_block", {{"type", "text"}, {"text", ""}}}});
  // The deltas must lie between the start and the stop of block 0. With no deltas the block still
  // opens and closes, which makes an answer with empty text.
  for (const auto& d : deltas)
    out +=
        anthropic_frame("content_block_delta", {{"type", "content_block_delta"},
                                                {"index", 0},
                                                {"delta", {{"type", "text_delta"}, {"text", d}}}});
  out += anthropic_frame("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
  // Output tokens are a running total in this protocol: the 5 here replaces the 1 from
  // message_start and is not added to it.
  out += anthropic_frame("message_delta", {{"type", "message_delta"},
                                           {"delta", {{"stop_reason", "end_turn"}}},
                                           {"usage", {{"output_tokens", 5}}}});
  return out + anthropic_frame("message_stop", {{"type", "message_stop"}});
}

// ---- the Responses protocol ------------------------------------------------

inline std::string responses_frame(const Json& event) {
  // The event line is taken from the payload's own type, so the two cannot differ. `event` must
  // therefore hold a string under "type".
  return "event: " + event["type"].get<std::string>() + "\ndata: " + json::dump(event) + "\n\n";
}

// One response made of `items`, with its creation and its completion.
inline std::string responses_reply(const std::string& id, const Json& items) {
  std::string out = responses_frame({{"type", "response.created"}, {"response", {{"id", id}}}});
  // Items are sent whole, with no partial text before them, and the completed event does not
  // repeat them, so a client has to collect them as they pass. An empty array leaves just the
  // created and completed events.
  for (const auto& item : items)
    out += responses_frame({{"type", "response.output_item.done"}, {"item", item}});
  return out +
         responses_frame(
             {{"type", "response.completed"},
              {"response",
               {{"id", id},
                {"usage", {{"input_tokens", 12}, {"output_tokens", 4}, {"total_tokens", 16}}}}}});
}

inline std::string responses_text(const std::string& text) {
  return responses_reply(
      "resp_text",
      Json::array({{{"type", "message"},
                    {"role", "assistant"},
                    {"id", "msg_1"},
                    {"content", Json::array({{{"type", "output_text"}, {"text", text}}})}}}));
}

// A call of `name`; `tool_namespace` names the group a client offered it
// in (an MCP server's tools), empty for a plain function.
inline std::string responses_function_call(const std::string& call_id, const std::string& name,
                                           const Json& arguments,
                                           const std::string& tool_namespace = "") {
  Json item = {{"type", "function_call"},
               {"call_id", call_id},
               {"name", name},
               {"arguments", json::dump(arguments)}};
  // For a plain function the key is left out altogether, not sent as an empty string.
  if (!tool_namespace.empty()) item["namespace"] = tool_namespace;
  // The array matters even for one item: responses_reply loops over what it gets, and looping over
  // the bare object would send each of its values as an item.
  return responses_reply("resp_call", Json::array({item}));
}

}  // namespace velk::testing::sse
