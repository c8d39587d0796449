#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "assistant/providers/anthropic_stream.h"
#include "assistant/providers/openai_stream.h"
#include "core/log.h"
#include "stream_support.h"

namespace velk::assistant::providers {
namespace {

using testing::chunked;
using testing::drain;
using ::testing::ElementsAre;
using testing::fixture;
using testing::MemorySource;
using Lines = std::vector<std::string>;

const Lines kOpenAiText = {"Start", R"(TextDelta("Hello"))", R"(TextDelta(", world"))",
                           "Usage(12, 3, 0, 15)", "Done"};
const Lines kOpenAiTools = {"Start",
                            R"(ThinkingDelta("Need the file."))",
                            R"(ToolCall("call_a1", "read_file", {"path":"notes.txt"}))",
                            R"(ToolCall("call_b2", "list_dir", {"a":2,"z":1}))",
                            "Usage(40, 20, 7, 60)",
                            "Done"};
const Lines kAnthropicTools = {"Start",
                               "Usage(25, 1, None, None)",
                               R"(ThinkingDelta("Look at the file."))",
                               R"(ThinkingSignature("c2lnLTE="))",
                               R"(TextDelta("Reading "))",
                               R"(TextDelta("it now."))",
                               R"(ToolCall("toolu_01", "read_file", {"path":"notes.txt"}))",
                               "Usage(None, 42, None, None)",
                               "Done"};

std::string crlf(const std::string& body) {
  std::string out;
  for (char c : body) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

Lines openai(std::unique_ptr<sse::ChunkSource> body) {
  auto stream = openai::sse_to_provider_events(std::move(body));
  return drain(*stream);
}
Lines anthropic(std::unique_ptr<sse::ChunkSource> body) {
  auto stream = anthropic::sse_to_provider_events(std::move(body));
  return drain(*stream);
}

TEST(SseStreams, FixturesGiveTheSameEventsWhateverTheChunking) {
  struct Case {
    const char* file;
    bool anthropic;
    const Lines* expected;
  };
  for (const Case& c : {Case{"openai_text.sse", false, &kOpenAiText},
                        Case{"openai_tools.sse", false, &kOpenAiTools},
                        Case{"anthropic_tools.sse", true, &kAnthropicTools}}) {
    const std::string body = fixture(c.file);
    ASSERT_FALSE(body.empty()) << c.file;
    for (const std::string& framed : {body, crlf(body)})
      for (std::size_t size : {framed.size(), std::size_t{1}, std::size_t{2}, std::size_t{3},
                               std::size_t{7}, std::size_t{64}}) {
        auto got = c.anthropic ? anthropic(chunked(framed, size)) : openai(chunked(framed, size));
        EXPECT_EQ(got, *c.expected)
            << c.file << " chunk " << size << (framed.size() != body.size() ? " CRLF" : "");
      }
  }
}

TEST(SseStreams, Framing) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    Lines expected;
  };
  const std::string a = R"(data: {"choices":[{"delta":{"content":"a"}}]})";
  const std::string b = R"(data: {"choices":[{"delta":{"content":"b"}}]})";
  const Case cases[] = {
      // An LF LF anywhere wins over an earlier CR LF CR LF: both data lines
      // land in one frame, and each is read on its own.
      {"lf-lf wins",
       {a + "\r\n\r\n" + b + "\n\ndata: [DONE]\n\n"},
       {"Start", R"(TextDelta("a"))", R"(TextDelta("b"))", "Done"}},
      {"three bytes CR LF CR wait",
       {a, "\r\n\r", "\ndata: [DONE]\n\n"},
       {"Start", R"(TextDelta("a"))", "Done"}},
      {"empty frames",
       {"\n\n\n\n" + a + "\n\n\n\ndata: [DONE]\n\n"},
       {"Start", R"(TextDelta("a"))", "Done"}},
      {"unterminated [DONE] tail",
       {a + "\n\ndata: [DONE]"},
       {"Start", R"(TextDelta("a"))", "Done"}},
      {"whitespace tail",
       {a + "\n\ndata: [DONE]\n\n  \r\n "},
       {"Start", R"(TextDelta("a"))", "Done"}},
      {"no space after data:", {"data:[DONE]\n\n"}, {"Done"}},
      {"comments and unknown fields",
       {": keep-alive\nid: 3\nevent: x\n\n" + a + "\n\ndata: [DONE]\n\n"},
       {"Start", R"(TextDelta("a"))", "Done"}},
  };
  for (const auto& c : cases) {
    std::vector<std::expected<std::string, std::string>> chunks(c.chunks.begin(), c.chunks.end());
    EXPECT_EQ(openai(std::make_unique<MemorySource>(std::move(chunks))), c.expected) << c.name;
  }
}

// The frame end is looked for many bytes at a time: it must be found at
// every offset, past lone LFs, and a frame with a byte over 0x7F must never
// be called plain ASCII.
TEST(SseStreams, FrameEndsAtEveryOffset) {
  for (std::size_t k = 0; k < 70; ++k)
    for (const char* filler : {"a", "a\n", "\r\n", "\xc3\xa9"}) {
      std::string frame;
      while (frame.size() < k) frame += filler;
      frame.resize(k);
      if (!frame.empty() && frame.back() == '\n') frame.back() = 'z';
      sse::Framer f;
      f.append(frame + "\n\n" + std::string(40, 'b') + "\n\n");
      const auto got = f.next_frame();
      ASSERT_TRUE(got) << k << " " << filler;
      EXPECT_EQ(*got, frame) << k << " " << filler;
      const bool ascii = std::none_of(frame.begin(), frame.end(), [](char c) { return c & 0x80; });
      if (!ascii) {
        EXPECT_FALSE(f.frame_is_ascii()) << k;
      } else if (std::string(filler) == "a") {
        EXPECT_TRUE(f.frame_is_ascii()) << k;
      }
      EXPECT_EQ(f.next_frame(), std::string(40, 'b')) << k;
      EXPECT_FALSE(f.next_frame()) << k;
    }
}

TEST(SseStreams, BadBytesAndTransportErrorsAreItemsAndTheStreamGoesOn) {
  const std::string a = R"(data: {"choices":[{"delta":{"content":"a"}}]})";
  std::vector<std::expected<std::string, std::string>> chunks = {
      "data: \xff\xfe\n\n" + a + "\n\n", std::unexpected(std::string("connection reset"))};
  auto got = openai(std::make_unique<MemorySource>(std::move(chunks)));
  ASSERT_EQ(got.size(), 5u);
  EXPECT_THAT(got[0],
              ::testing::StartsWith(
                  R"(ProviderError("provider request failed: Invalid UTF-8 in SSE frame: )"));
  EXPECT_EQ(got[1], "Start");
  EXPECT_EQ(got[2], R"(TextDelta("a"))");
  EXPECT_EQ(got[3], R"(ProviderError("provider request failed: connection reset"))");
  // The body ended without [DONE]: not a completed answer.
  EXPECT_EQ(
      got[4],
      R"(ProviderError("provider request failed: the answer stream ended before its final [DONE] event"))");
  // CR LF frames: the bad byte is seen while looking for an LF LF before
  // the first frame, and must still count against the frame it is in.
  got = openai(chunked(a + "\r\n\r\n: x\r\n\r\ndata: \"\xc3\"\r\n\r\ndata: [DONE]\r\n\r\n", 1000));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1], R"(TextDelta("a"))");
  EXPECT_EQ(
      got[2],
      R"(ProviderError("provider request failed: Invalid UTF-8 in SSE frame: invalid utf-8 sequence of 1 bytes from index 7"))");
  EXPECT_EQ(
      anthropic(chunked("event: ping\ndata: {}\n\n", 100)),
      Lines{
          R"(ProviderError("provider request failed: the answer stream ended before its final message_stop event"))"});
}

TEST(SseStreams, BadServersCannotMakeMemoryGrowWithoutBound) {
  // A frame that never ends.
  std::vector<std::expected<std::string, std::string>> chunks;
  const std::string mib(1 << 20, 'x');
  for (int i = 0; i < 17; ++i) chunks.emplace_back(i == 0 ? "data: " + mib : mib);
  chunks.emplace_back("\n\ndata: [DONE]\n\n");
  EXPECT_EQ(
      openai(std::make_unique<MemorySource>(std::move(chunks))),
      Lines{
          R"(ProviderError("provider request failed: the provider sent an event of more than 16 MiB"))"});
  // A tool-call index far past any real answer ends the stream.
  EXPECT_EQ(
      openai(chunked(R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1025,"id":"x"}]}}]})"
                     "\n\ndata: [DONE]\n\n",
                     1000)),
      (Lines{
          "Start",
          R"(ProviderError("provider request failed: the provider sent tool call index 1025, more than the 1024 allowed"))"}));
  EXPECT_EQ(
      anthropic(chunked("event: content_block_start\ndata: "
                        R"({"index":5000,"content_block":{"type":"tool_use","id":"t","name":"n"}})"
                        "\n\nevent: message_stop\ndata: {}\n\n",
                        1000)),
      (Lines{
          "Start",
          R"(ProviderError("provider request failed: the provider sent content block index 5000, more than the 1024 allowed"))"}));
}

TEST(OpenAiFrames, ToolCallAssembly) {
  struct Case {
    const char* name;
    std::string body;
    Lines expected;
  };
  auto data = [](const std::string& json) { return "data: " + json + "\n\n"; };
  const Case cases[] = {
      {"halves of one object",
       data(
           R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":"{\"a\""}}]}}]})") +
           data(
               R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"","function":{"arguments":":1}"}}]}}]})") +
           "data: [DONE]\n\n",
       {"Start", R"(ToolCall("c1", "f", {"a":1}))", "Done"}},
      {"index 2 first: entries without id are dropped",
       data(
           R"({"choices":[{"delta":{"tool_calls":[{"index":2,"id":"c3","function":{"name":"g","arguments":"  "}}]}}]})") +
           "data: [DONE]\n\n",
       {"Start", R"(ToolCall("c3", "g", {}))", "Done"}},
      {"finish flushes before the same chunk's deltas",
       data(
           R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"f","arguments":"{}"}}]}}]})") +
           data(
               R"({"choices":[{"finish_reason":"tool_calls","delta":{"tool_calls":[{"index":0,"id":"c2","function":{"name":"h","arguments":"[1]"}}]}}]})") +
           "data: [DONE]\n\n",
       {"Start", R"(ToolCall("c1", "f", {}))", R"(ToolCall("c2", "h", [1]))", "Done"}},
      {"invalid arguments are kept raw",
       data(
           R"({"choices":[{"delta":{"tool_calls":[{"id":"c1","function":{"name":"f","arguments":"{\"a\":"}}]}}]})") +
           "data: [DONE]\n\n",
       {"Start", R"(ToolCall("c1", "f", {"invalid_json":"{\"a\":"}))", "Done"}},
      {"usage only, and a mid-stream error",
       data(R"({"choices":[],"usage":{"prompt_tokens":1,"completion_tokens":-1}})") +
           data(R"({"error":{"message":"overloaded"}})") + "data: [DONE]\n\n",
       {"Start", "Usage(1, None, None, None)", R"(Error("overloaded"))", "Done"}},
      {"data that is not JSON is skipped",
       "data: {nope\n\n" + data(R"({"choices":[{"delta":{"content":""}}]})") + "data: [DONE]\n\n",
       {"Start", "Done"}},
  };
  for (const auto& c : cases) {
    log::Capture logs;
    EXPECT_EQ(openai(chunked(c.body, 5)), c.expected) << c.name;
    if (std::string(c.name) == "invalid arguments are kept raw") {
      auto warned = logs.records();
      ASSERT_EQ(std::count_if(warned.begin(), warned.end(),
                              [](const log::Record& r) {
                                return r.message.starts_with(
                                           "tool `f`: arguments are not valid JSON (") &&
                                       r.message.ends_with("); preserving raw text");
                              }),
                1);
    }
  }
}

// Deltas are read without a document tree, and a frame shaped like the one
// before costs only its new string; both must say what the whole parse says,
// or leave the frame to it.
TEST(OpenAiFrames, QuickReadingAgreesWithTheWholeParse) {
  struct Case {
    const char* name;
    std::vector<std::string> data;  // one data line each
    Lines expected;
    bool warns = false;  // the whole parse refused a line
  };
  auto content = [](const std::string& json_string) {
    return R"({"id":"c","choices":[{"index":0,"delta":{"content":)" + json_string +
           R"(},"finish_reason":null}]})";
  };
  const Case cases[] = {
      {"escapes",
       {content(R"("a\n\"\\\/\u00e9\ud83d\ude00\t")")},
       {"Start", R"(TextDelta("a\n\"\\/é😀\t"))", "Done"}},
      {"duplicate keys are refused",
       {R"({"choices":[{"delta":{"content":"a","content":"b"}}]})"},
       {"Done"},
       true},
      {"a lone surrogate is refused", {content(R"("\udc00")")}, {"Done"}, true},
      {"trailing comma is refused",
       {R"({"choices":[{"delta":{"content":"a"},}]})"},
       {"Done"},
       true},
      {"not an object", {"[1]", R"("x")"}, {"Start", "Done"}},
      {"null and other types",
       {content("null"), content("5"), R"({"error":null,"usage":null,"choices":[{"delta":null}]})"},
       {"Start", "Done"}},
      {"second choice ignored",
       {R"({"choices":[{"delta":{"content":"a"}},{"delta":{"content":"b"}}]})"},
       {"Start", R"(TextDelta("a"))", "Done"}},
      {"usage and exponents go to the whole parse",
       {R"({"choices":[],"usage":{"prompt_tokens":1e1,"completion_tokens":2,"total_tokens":3}})"},
       {"Start", "Usage(None, 2, None, 3)", "Done"}},
      // The same shape again, but its "string" is two members: the second
      // frame repeats a key, which the whole parse refuses.
      {"shape with a different middle",
       {content(R"("a")"), content(R"("a","content":"b")"), content(R"("c\"")")},
       {"Start", R"(TextDelta("a"))", R"(TextDelta("c\""))", "Done"},
       true},
      // A chunk that shares its frame with another line is no shape for
      // the frames after it: the other line's items would be lost.
      {"a chunk beside another line",
       {content(R"("a")") + "\ndata: " + R"({"choices":[],"usage":{"prompt_tokens":1}})",
        content(R"("c")") + "\ndata: " + R"({"choices":[],"usage":{"prompt_tokens":1}})"},
       {"Start", R"(TextDelta("a"))", "Usage(1, None, None, None)", R"(TextDelta("c"))",
        "Usage(1, None, None, None)", "Done"}},
      {"tool-call index forms",
       {R"({"choices":[{"delta":{"tool_calls":[{"index":-0,"id":"z","function":{"name":"f","arguments":""}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":1.0,"function":{"arguments":"[1"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":1.0,"function":{"arguments":"]"}}]}}]})",
        R"({"choices":[{"delta":{"tool_calls":[{"index":-3,"function":{"arguments":""}}]}}]})"},
       {"Start", R"(ToolCall("z", "f", [1]))", "Done"}},
  };
  for (const auto& c : cases) {
    std::string body;
    for (const auto& d : c.data) body += "data: " + d + "\n\n";
    body += "data: [DONE]\n\n";
    log::Capture logs;
    EXPECT_EQ(openai(chunked(body, body.size())), c.expected) << c.name;
    const auto records = logs.records();
    const bool warned = std::any_of(records.begin(), records.end(), [](const log::Record& r) {
      return r.message.starts_with("Failed to parse SSE JSON: ");
    });
    EXPECT_EQ(warned, c.warns) << c.name;
  }
}

TEST(AnthropicFrames, RepeatedDeltaShapes) {
  auto delta = [](const std::string& type, const std::string& key, const std::string& value) {
    return R"(event: content_block_delta
data: {"type":"content_block_delta","index":0,"delta":{"type":")" +
           type + R"(",")" + key + R"(":)" + value + "}}\n\n";
  };
  const std::string body =
      "event: content_block_start\ndata: "
      R"({"index":0,"content_block":{"type":"tool_use","id":"t","name":"n","input":{}}})"
      "\n\n" +
      delta("input_json_delta", "partial_json", R"("{\"a\"")") +
      delta("input_json_delta", "partial_json", R"(":1")") +
      delta("input_json_delta", "partial_json", R"("}")") +
      "event: content_block_stop\ndata: {\"index\":0}\n\n" + delta("text_delta", "text", R"("x")") +
      delta("text_delta", "text", R"("")") + delta("text_delta", "text", R"("y\u0021")") +
      "event: message_stop\ndata: {}\n\n";
  EXPECT_EQ(anthropic(chunked(body, body.size())),
            (Lines{"Start", R"(ToolCall("t", "n", {"a":1}))", R"(TextDelta("x"))",
                   R"(TextDelta("y!"))", "Done"}));
}

TEST(AnthropicFrames, Events) {
  struct Case {
    const char* name;
    std::string body;
    Lines expected;
  };
  auto ev = [](const char* name, const std::string& json) {
    return std::string("event: ") + name + "\ndata: " + json + "\n\n";
  };
  const std::string stop = ev("message_stop", "{}");
  const Case cases[] = {
      {"two starts give one Start",
       ev("message_start", R"({"message":{"usage":null}})") +
           ev("content_block_start", R"({"index":0,"content_block":{"type":"text"}})") + stop,
       {"Start", "Usage(None, None, None, None)", "Done"}},
      {"delta before any start has no Start",
       ev("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"x"}})") + stop,
       {R"(TextDelta("x"))", "Done"}},
      {"tool_use at index 2; stop at 0 emits nothing",
       ev("content_block_start",
          R"({"index":2,"content_block":{"type":"tool_use","id":"t","name":"n","input":{}}})") +
           ev("content_block_stop", R"({"index":0})") + ev("content_block_stop", R"({"index":2})") +
           stop,
       {"Start", R"(ToolCall("t", "n", {}))", "Done"}},
      {"input given whole at the start",
       ev("content_block_start",
          R"({"index":0,"content_block":{"type":"tool_use","id":"t","name":"n","input":{"b":1,"a":2}}})") +
           ev("content_block_stop", R"({"index":0})") + stop,
       {"Start", R"(ToolCall("t", "n", {"a":2,"b":1}))", "Done"}},
      {"ping with data, data without event, redacted thinking",
       ev("ping", R"({"type":"ping"})") + "data: {\"a\":1}\n\n" +
           ev("content_block_start",
              R"({"index":0,"content_block":{"type":"redacted_thinking","data":"x"}})") +
           stop,
       {"Start", "Done"}},
      {"error events",
       ev("error", R"({"error":{"type":"overloaded_error","message":"Overloaded"}})") +
           ev("error", R"({"type":"error"})") + stop,
       {R"(Error("Overloaded"))", R"(Error("Unknown Anthropic API error"))", "Done"}},
      {"a delta over two data lines, between plain ones",
       ev("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"x"}})") +
           "event: content_block_delta\ndata: {\"index\":0,\ndata: "
           R"("delta":{"type":"text_delta","text":"y"}})"
           "\n\n" +
           ev("content_block_delta", R"({"index":0,"delta":{"type":"text_delta","text":"z"}})") +
           stop,
       {R"(TextDelta("x"))", R"(TextDelta("y"))", R"(TextDelta("z"))", "Done"}},
      {"message_delta usage and several data lines",
       "event: message_delta\ndata: {\"usage\":\ndata: {\"output_tokens\":12}}\n\n" + stop,
       {"Usage(None, 12, None, None)", "Done"}},
  };
  for (const auto& c : cases) EXPECT_EQ(anthropic(chunked(c.body, 3)), c.expected) << c.name;
}

}  // namespace
}  // namespace velk::assistant::providers
