/*
 * Compares exact JSON text to pin down what the OpenAI and Anthropic request builders send, and
 * checks the helpers around them: tool-argument parsing, image support of a connection, timestamps
 * and the reading of connection requests. Small functions build message parts, and most tests run
 * a table of cases through one function under test, naming the failing case or its input in the
 * message. Objects dumped here come out with their keys sorted, so expectations must be written in
 * sorted order whatever order the input had. The parts, messages and requests are built in memory.
 */
#include "assistant/providers/wire.h"

#include <gtest/gtest.h>

#include "assistant/providers/anthropic.h"
#include "assistant/providers/openai.h"
#include "assistant/providers/tool_arguments.h"
#include "assistant/records/provider_requests.h"
#include "core/log.h"

namespace velk::assistant::providers {
namespace {

namespace cp = assistant::content_part;
using assistant::MessageRole;
using Part = assistant::ContentPart;

// Only "img-1" can be resolved; cases use "img-2" for an image whose data is not available. The
// builders put this base64 text into the body as it stands.
const Images kPng = {{"img-1", ResolvedImage{"image/png", "iVBORw0KGgo="}}};

Part text(std::string t) { return cp::Text{std::move(t)}; }
Part thinking(std::string t, std::optional<std::string> sig = {}) {
  return cp::Thinking{std::move(t), std::move(sig)};
}
// The arguments must be valid JSON, because the parse result is dereferenced without a check.
// Writing them with unsorted keys lets a case show that the output sorts them.
Part tool_use(std::string id, std::string name, const char* args) {
  return cp::ToolUse{std::move(id), std::move(name), *json::parse(args)};
}
// Times are milliseconds since the Unix epoch: 1714557600250 comes out as
// 2024-05-01T10:00:00.250+00:00. Left out, they are written as null rather than dropped.
Part tool_result(std::string id, const char* payload, std::optional<std::int64_t> started = {},
                 std::optional<std::int64_t> completed = {}) {
  return cp::ToolResult{std::move(id), *json::parse(payload), started, completed};
}
// Only the id matters to these tests: the image data in the expected bodies comes from the
// resolved images, not from the path given here.
Part image(std::string id) {
  return cp::Image{std::move(id), ".velk/images/x.png", "image/png",
                   std::nullopt,  std::nullopt,         std::nullopt};
}

TEST(OpenAiWire, Messages) {
  struct Case {
    const char* name;
    MessageRole role;
    std::vector<Part> parts;
    const char* expected;
  };
  // Content stays a plain string unless an image resolves; then it becomes a list, from which an
  // empty text is left out. Thinking is sent only beside a tool call, and there
  // `reasoning_content` is present even when empty. Tool arguments travel as a string holding
  // JSON, with keys sorted at both depths: {"z":1,"a":{"y":2,"b":3}} becomes
  // {"a":{"b":3,"y":2},"z":1}. A tool message answers for its first part alone, so "c2" does not
  // appear.
  const Case cases[] = {
      {"system joins texts without separator",
       MessageRole::System,
       {text("a"), text(""), text("b")},
       R"({"content":"ab","role":"system"})"},
      {"user text then resolved image",
       MessageRole::User,
       {text("look"), image("img-1")},
       R"({"content":[{"text":"look","type":"text"},{"image_url":{"url":"data:image/png;base64,iVBORw0KGgo="},"type":"image_url"}],"role":"user"})"},
      {"image without resolution: plain text",
       MessageRole::User,
       {text("look"), image("img-2")},
       R"({"content":"look","role":"user"})"},
      {"empty text and image: image only",
       MessageRole::User,
       {text(""), image("img-1")},
       R"({"content":[{"image_url":{"url":"data:image/png;base64,iVBORw0KGgo="},"type":"image_url"}],"role":"user"})"},
      {"assistant tool call with thinking, no text",
       MessageRole::Assistant,
       {thinking("plan", "sig"), tool_use("c1", "read", R"({"z":1,"a":{"y":2,"b":3}})")},
       R"({"reasoning_content":"plan","role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":{\"b\":3,\"y\":2},\"z\":1}","name":"read"},"id":"c1","type":"function"}]})"},
      {"assistant tool call, text and no thinking",
       MessageRole::Assistant,
       {text("ok"), tool_use("c1", "read", "{}")},
       R"({"content":"ok","reasoning_content":"","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"read"},"id":"c1","type":"function"}]})"},
      {"assistant thinking only: plain, thinking dropped",
       MessageRole::Assistant,
       {thinking("plan")},
       R"({"content":"","role":"assistant"})"},
      {"tool result without times",
       MessageRole::Tool,
       {tool_result("c1", R"({"ok":true,"a":1})")},
       R"({"content":"{\"completedAt\":null,\"payload\":{\"a\":1,\"ok\":true},\"startedAt\":null}","role":"tool","tool_call_id":"c1"})"},
      {"tool result with times, only the first part",
       MessageRole::Tool,
       {tool_result("c1", R"("done")", 1714557600000, 1714557600250), tool_result("c2", "1")},
       R"({"content":"{\"completedAt\":\"2024-05-01T10:00:00.250+00:00\",\"payload\":\"done\",\"startedAt\":\"2024-05-01T10:00:00+00:00\"}","role":"tool","tool_call_id":"c1"})"},
      {"tool role without leading result",
       MessageRole::Tool,
       {text("x"), tool_result("c1", "1")},
       R"({"content":"x","role":"tool"})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json::dump(openai::build_message({c.role, c.parts}, kPng)), c.expected) << c.name;
}

TEST(AnthropicWire, RequestBody) {
  CompletionRequest req;
  req.model = "claude-sonnet-4-5";
  req.images = kPng;
  // Seven messages go in and three come out. System text moves to the top-level `system` list, and
  // a message left with no usable part disappears. Of the three thinking parts in the first
  // assistant message only the one with both text and signature survives; images in system or
  // assistant messages are dropped. The tool message turns into a user message that carries both
  // of its results, unlike the OpenAI form, which keeps one.
  req.messages = {
      {MessageRole::System, {text("be brief"), image("img-1")}},
      {MessageRole::System, {image("img-1")}},  // no text: no block
      {MessageRole::User, {text(""), text("hi"), image("img-1"), image("img-2"), thinking("t")}},
      {MessageRole::User, {image("img-2")}},  // nothing left: message left out
      {MessageRole::Assistant,
       {thinking("unsigned"), thinking("", "sig"), thinking("signed", "sig"), text("ok"),
        tool_use("t1", "read", R"({"b":1,"a":2})"), image("img-1")}},
      {MessageRole::Assistant, {thinking("only unsigned"), tool_result("t0", "1")}},
      {MessageRole::Tool, {tool_result("t1", R"("ok")"), tool_result("t2", R"({"z":0,"a":[1]})")}},
  };
  // Adjacent literals join into one text, split here at message borders. The request sets no token
  // limit, so 8192 is the builder's own value.
  EXPECT_EQ(
      json::dump(anthropic::build_request_body(req)),
      R"({"max_tokens":8192,"messages":[)"
      R"({"content":[{"text":"hi","type":"text"},{"source":{"data":"iVBORw0KGgo=","media_type":"image/png","type":"base64"},"type":"image"}],"role":"user"},)"
      R"({"content":[{"signature":"sig","thinking":"signed","type":"thinking"},{"text":"ok","type":"text"},{"id":"t1","input":{"a":2,"b":1},"name":"read","type":"tool_use"}],"role":"assistant"},)"
      R"({"content":[{"content":"\"ok\"","tool_use_id":"t1","type":"tool_result"},{"content":"{\"a\":[1],\"z\":0}","tool_use_id":"t2","type":"tool_result"}],"role":"user"}],)"
      R"("model":"claude-sonnet-4-5","stream":true,"system":[{"text":"be brief","type":"text"}]})");
}

TEST(Wire, ToolDefinitionsAndCliText) {
  // The same definition goes through both builders: one nests it under `function` with the schema
  // as `parameters`, the other keeps it flat with the schema as `input_schema`.
  const assistant::tools::ToolDefinition def{"read_file", "Reads a file.",
                                             *json::parse(R"({"type":"object","properties":{}})")};
  EXPECT_EQ(
      json::dump(openai::tool_definition(def)),
      R"({"function":{"description":"Reads a file.","name":"read_file","parameters":{"properties":{},"type":"object"}},"type":"function"})");
  EXPECT_EQ(
      json::dump(anthropic::tool_definition(def)),
      R"({"description":"Reads a file.","input_schema":{"properties":{},"type":"object"},"name":"read_file"})");

  struct Case {
    Part part;
    // No value means the part contributes nothing, which differs from an empty text: text("")
    // gives "", while thinking gives nullopt and so keeps the reasoning out of the prompt.
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {text(""), ""},
      {text("hello"), "hello"},
      {thinking("secret reasoning", "sig"), std::nullopt},
      {tool_use("c", "grep", R"({"z":1,"a":"x"})"), R"([tool call: grep {"a":"x","z":1}])"},
      {tool_result("c", R"({"lines":[1]})"), R"([tool result: {"lines":[1]}])"},
      {image("img-1"), "[image omitted]"},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::input_message_text(c.part), c.text);
}

TEST(Wire, ToolArguments) {
  struct Case {
    const char* raw;
    const char* expected;
    bool warns;
  };
  // Blank input counts as an empty object, and valid JSON of other types is kept as it is, without
  // being forced into an object. Input that does not parse, including "1 2" with its second value,
  // is wrapped whole under `invalid_json`, so the model's text is not lost.
  const Case cases[] = {
      {"", "{}", false},
      {" \n\t", "{}", false},
      {"[1,2]", "[1,2]", false},
      {" \"text\" ", R"("text")", false},
      {"null", "null", false},
      {R"({"b":1,"a":2})", R"({"a":2,"b":1})", false},
      {R"({"path": "a)", R"({"invalid_json":"{\"path\": \"a"})", true},
      {"1 2", R"({"invalid_json":"1 2"})", true},
  };
  for (const auto& c : cases) {
    // Created inside the loop, so that the count below covers this case's call and not the
    // warnings of earlier cases.
    log::Capture logs;
    EXPECT_EQ(json::dump(parse_tool_arguments("write_file", c.raw)), c.expected) << c.raw;
    const auto records = logs.records();
    // Only the start and the end of the message are compared; the parser's reason stands between
    // the parentheses and may change freely.
    const auto warnings = std::count_if(records.begin(), records.end(), [](const log::Record& r) {
      return r.level == log::Level::Warn &&
             r.message.starts_with("tool `write_file`: arguments are not valid JSON (") &&
             r.message.ends_with("); preserving raw text");
    });
    EXPECT_EQ(warnings, c.warns ? 1 : 0) << c.raw;
  }
}

TEST(Wire, ConnectionSupportsImages) {
  struct Case {
    const char* protocol;
    const char* provider;
    const char* model;
    bool expected;
  };
  // The answer depends on protocol, provider and model together. A provider the catalog does not
  // know is taken to support images under `openai`, and so is an unknown model under `codex`,
  // while an unlisted or empty protocol is not. Spaces around a model name do not matter, as "
  // opus " shows.
  const Case cases[] = {
      {"anthropic", "minimax", "anything", false},  // the entry's capabilities decide
      {"openai", "not-in-catalog", "m", true},
      {"openai", "openai", "gpt-4.1", true},
      {"opencode", "opencode", "default", false},
      {"opencode", "opencode", "", false},  // every listed model must support images
      {"claude-code", "claude-code", " opus ", true},
      {"codex", "codex", "unknown-model", true},
      {"gemini", "gemini", "x", false},
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    ProviderConnection conn;
    conn.protocol_id = c.protocol;
    conn.provider_id = c.provider;
    conn.model_id = c.model;
    EXPECT_EQ(connection_supports_images(conn), c.expected) << c.protocol << "/" << c.provider;
  }
}

TEST(Wire, Rfc3339) {
  EXPECT_EQ(rfc3339_utc(0), "1970-01-01T00:00:00+00:00");
  // The fraction appears only when the milliseconds are not zero, and is padded to three digits: 7
  // gives ".007".
  EXPECT_EQ(rfc3339_utc(1714557600007), "2024-05-01T10:00:00.007+00:00");
  // Times before the epoch round down to the earlier second: -1 ms is second -1 plus 999 ms. Plain
  // integer division would give second 0 and a negative fraction.
  EXPECT_EQ(rfc3339_utc(-1), "1969-12-31T23:59:59.999+00:00");
  // Values too far out for a calendar date give no text instead of overflowing.
  EXPECT_EQ(rfc3339_utc(std::numeric_limits<std::int64_t>::max()), std::nullopt);
  EXPECT_EQ(rfc3339_utc(std::numeric_limits<std::int64_t>::min()), std::nullopt);
}

TEST(ConnectionRequests, Reading) {
  struct Case {
    const char* json;
    const char* error;  // empty: reads
  };
  // Both the object and the positional form are read. In an array, optional places may be missing
  // at the end, and the error names the index of the first required place not filled:
  // ["n","openai",null] has three elements but fails with length 6, where `modelId` belongs. With
  // several fields missing from an object, the first in declared order is reported, so `name`
  // comes before `modelId`. Unknown keys such as `secretRef` are ignored.
  const Case create[] = {
      {R"({"name":"n","protocolId":"openai","modelId":"m"})", ""},
      {R"({"name":"n","protocolId":"openai","modelId":"m","apiKey":null,"authMode":null,"id":"x","secretRef":"s"})",
       ""},
      {R"({"name":"n","protocolId":"openai"})", "missing field `modelId`"},
      {R"({"protocolId":"openai"})", "missing field `name`"},
      {R"(["n","openai",null])",
       "invalid length 6, expected struct CreateProviderConnectionRequest with 8 elements"},
      {R"(["n","openai",null,null,null,null,"m"])", ""},
      {R"(["n","openai",null,null,null,null,"m",null,1])",
       "invalid length 9, expected fewer elements in array"},
      {R"("text")",
       R"(invalid type: string "text", expected struct CreateProviderConnectionRequest)"},
      {R"({"name":"n","protocolId":"o","modelId":"m","authMode":"DeveloperApiKey"})",
       "unknown variant `DeveloperApiKey`, expected one of `subscription_login`, "
       "`subscription_api_key`, `developer_api_key`, `workspace_token`"},
  };
  for (const auto& c : create) {
    auto r = json::from_value<CreateProviderConnectionRequest>(*json::parse(c.json));
    if (*c.error) {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_EQ(r.error(), c.error) << c.json;
    } else {
      ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error();
      // The accepted cases give these two as null or not at all, and both must read as absent.
      EXPECT_EQ(r->api_key, std::nullopt);
      EXPECT_EQ(r->account_label, std::nullopt);
    }
  }
  // An empty key is a present value, distinct from null or a missing key; code that tells "not
  // given" from "given as empty" depends on this.
  auto empty_key = json::from_value<CreateProviderConnectionRequest>(
      *json::parse(R"({"name":"n","protocolId":"o","modelId":"m","apiKey":""})"));
  ASSERT_TRUE(empty_key.has_value());
  EXPECT_EQ(empty_key->api_key, "");

  // Nine elements are one short: here the last place is required, unlike in the create request,
  // whose eighth element may be missing.
  auto update = json::from_value<UpdateProviderConnectionRequest>(
      *json::parse(R"(["i","n","openai",null,null,null,null,"m",null])"));
  ASSERT_FALSE(update.has_value());
  EXPECT_EQ(update.error(),
            "invalid length 9, expected struct UpdateProviderConnectionRequest with 10 elements");
  // Text is not converted to a boolean, even when it spells one.
  auto enabled_text = json::from_value<UpdateProviderConnectionRequest>(
      *json::parse(R"({"id":"i","name":"n","protocolId":"o","modelId":"m","enabled":"true"})"));
  ASSERT_FALSE(enabled_text.has_value());
  EXPECT_EQ(enabled_text.error(), R"(invalid type: string "true", expected a boolean)");

  // One element is enough because only the first of the five is required; the empty array fails at
  // index 0.
  auto probe = json::from_value<ProbeModelsRequest>(*json::parse(R"(["openai"])"));
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->protocol_id, "openai");
  auto none = json::from_value<ProbeModelsRequest>(*json::parse("[]"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), "invalid length 0, expected struct ProbeModelsRequest with 5 elements");
}

}  // namespace
}  // namespace velk::assistant::providers
