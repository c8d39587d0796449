// The JSON forms of the conversation records: what each reader accepts and
// refuses (with the texts users see), what the writers leave out, and the
// comparisons the workspace commands save sessions by.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "assistant/records/message.h"
#include "assistant/records/requests.h"
#include "assistant/records/run.h"
#include "assistant/records/session.h"
#include "commands/args.h"
#include "core/codec.h"

namespace velk::assistant {
namespace {

// One row of the tables below. The first character of the expectation decides which kind of row it
// is, so no separate flag is needed.
struct Case {
  std::string input;
  std::string expected;  // the text written back, or the error
};

// Reads each input from text; a case whose expectation starts with "{" or
// "[" must read and write back as that text, any other must fail with it.
template <class T>
void check_text_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto r = json::from_text<T>(c.input);
    // An empty expectation counts as a refusal. A value written as a bare word or number cannot be
    // expected here, which is why the enum tests wrap their values in a list.
    const bool should_read = !c.expected.empty() && (c.expected[0] == '{' || c.expected[0] == '[');
    if (should_read) {
      // A failed ASSERT returns from this helper only: the remaining rows are skipped, but the
      // calling test goes on with its next table.
      ASSERT_TRUE(r.has_value()) << c.input << " -> " << r.error();
      // Compares text and not values, so key order, left-out keys and number forms are all part of
      // the check.
      EXPECT_EQ(json::to_text(*r), c.expected) << "input: " << c.input;
    } else {
      ASSERT_FALSE(r.has_value()) << c.input << " read as " << json::to_text(*r);
      EXPECT_EQ(r.error(), c.expected) << "input: " << c.input;
    }
  }
}

// The value path (command arguments): no locations in the errors.
template <class T>
void check_value_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto v = json::parse(c.input);
    // The input must be valid JSON here, as parsing happens before the reader under test. Syntax
    // errors, trailing characters and repeated keys therefore belong in the text tables.
    ASSERT_TRUE(v.has_value()) << c.input;
    // The reader starts from a parsed value, where positions in the text are no longer known, so
    // the expected errors end without a line and column.
    auto r = json::from_value<T>(*v);
    const bool should_read = !c.expected.empty() && (c.expected[0] == '{' || c.expected[0] == '[');
    if (should_read) {
      ASSERT_TRUE(r.has_value()) << c.input << " -> " << r.error();
      EXPECT_EQ(json::to_text(*r), c.expected) << "input: " << c.input;
    } else {
      ASSERT_FALSE(r.has_value()) << c.input << " read as " << json::to_text(*r);
      EXPECT_EQ(r.error(), c.expected) << "input: " << c.input;
    }
  }
}

// The execution member as written for a default configuration. It is written even when the input
// leaves it out, so the expected context texts below contain it, and a change of any default has
// to be made here too.
constexpr std::string_view kDefaultExecution =
    R"({"sandbox":{"network":"enabled","sessionBus":"allow"},"filesystem":{"extraPaths":[]},)"
    R"("shell":{"mode":"off","allowedCommandPrefixes":[],"blockedCommandPrefixes":["rm","sudo",)"
    R"("chmod","chown","dd","mkfs","mount","umount","shutdown","reboot"]},"web":{"enabled":false}})";

// The smallest text a context is written as: two empty lists and the execution settings. The
// optional members and the empty roster leave no keys.
std::string default_context_text() {
  return R"({"toolScopes":[],"mcpServerIds":[],"execution":)" + std::string(kDefaultExecution) +
         "}";
}

// Checks the defaults in three ways, since a member missing from the equality or from the writer
// would slip past one of them alone.
TEST(SessionContext, EmptyObjectIsTheDefaultContext) {
  auto c = json::from_text<SessionContext>("{}");
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(*c, SessionContext{});
  EXPECT_EQ(c->execution, ExecutionCapabilityConfig::defaults());
  EXPECT_EQ(json::to_text(*c), default_context_text());
}

// Each row ends in the one written form, whichever way the input was spelled: as an object in any
// key order or as an array by position.
TEST(SessionContext, ReadsAndWritesBack) {
  const std::string defaults = default_context_text();
  // Starts with a comma and leaves the outer object open, so a row can add further keys after the
  // execution settings before closing it.
  const std::string tail = R"(,"execution":)" + std::string(kDefaultExecution);
  // The delegation record with its keys in writing order and without its two optional members. In
  // the array form those are the second and fifth elements, so ["c",null,"s","r",null,"a","t"]
  // gives this text.
  const std::string call =
      R"({"callId":"c","callerSessionId":"s","callerRunId":"r","calleeAgentId":"a","exposedToolName":"t"})";
  // In the positional form of the context, workspaceId is the third element, the two lists are the
  // fourth and fifth, execution is the sixth and the roster is the thirteenth.
  check_text_cases<SessionContext>({
      // Unknown keys are skipped and gone on writing; null optionals are absent.
      {R"({"future":{"deep":[1,2]},"spaceId":null,"roomId":"r"})",
       R"({"roomId":"r","toolScopes":[],"mcpServerIds":[])" + tail + "}"},
      // The delegation record with only its required keys, and with both
      // optionals null in its array form.
      {R"({"interAgentCall":{"exposedToolName":"t","calleeAgentId":"a","callerRunId":"r","callerSessionId":"s","callId":"c","extra":1}})",
       R"({"toolScopes":[],"mcpServerIds":[])" + tail + R"(,"interAgentCall":)" + call + "}"},
      {R"({"interAgentCall":["c",null,"s","r",null,"a","t"]})",
       R"({"toolScopes":[],"mcpServerIds":[])" + tail + R"(,"interAgentCall":)" + call + "}"},
      // An empty text is a present value.
      {R"({"interAgentCall":["c","","s","r","","a","t"]})",
       R"({"toolScopes":[],"mcpServerIds":[])" + tail +
           R"(,"interAgentCall":{"callId":"c","callerAgentId":"","callerSessionId":"s","callerRunId":"r","callerToolCallId":"","calleeAgentId":"a","exposedToolName":"t"}})"},
      {R"({"interAgentCall":null})", defaults},
      // A roster entry as an array of five leaves the description out.
      {R"({"workspaceAgents":[["w","d","Ann","manager",true]]})",
       R"({"toolScopes":[],"mcpServerIds":[])" + tail +
           R"(,"workspaceAgents":[{"id":"w","agentDefinitionId":"d","displayName":"Ann","role":"manager","isDefault":true}]})"},
      {R"({"workspaceAgents":[]})", defaults},
      // The positional form: twelve elements leave the roster empty.
      {R"([null,null,"w",["fs"],[],{},null,null,null,null,null,null])",
       R"({"workspaceId":"w","toolScopes":["fs"],"mcpServerIds":[])" + tail + "}"},
      {R"([null,null,null,[],[],{},null,null,null,null,null,null,[["w","d","n","member",false,"x"]]])",
       R"({"toolScopes":[],"mcpServerIds":[])" + tail +
           R"(,"workspaceAgents":[{"id":"w","agentDefinitionId":"d","displayName":"n","role":"member","isDefault":false,"description":"x"}]})"},
      {"  {}  ", defaults},
  });
}

// Value errors come without a location and text errors with one. The column is that of the last
// character read: for the repeated toolScopes key, column 29 is the closing quote of the second
// key.
TEST(SessionContext, RefusesWithTheReaderTexts) {
  // Null stands for absent only in optional members. Lists and execution may be left out but not
  // given as null. In the array form only the roster may be missing at the end, so eleven elements
  // are refused although twelve are read. Of several missing fields the first in declared order is
  // named, which is callId when only calleeAgentId is given.
  check_value_cases<SessionContext>({
      {R"({"toolScopes":null})", "invalid type: null, expected a sequence"},
      {R"({"execution":null})", "invalid type: null, expected struct ExecutionCapabilityConfig"},
      {R"({"workspaceAgents":null})", "invalid type: null, expected a sequence"},
      {R"({"spaceId":5})", "invalid type: integer `5`, expected a string"},
      {"5", "invalid type: integer `5`, expected struct SessionContext"},
      {"null", "invalid type: null, expected struct SessionContext"},
      {R"([null,null,null,[],[],{},null,null,null,null,null])",
       "invalid length 11, expected struct SessionContext with 13 elements"},
      {R"([null,null,null,[],[],{},null,null,null,null,null,null,[],1])",
       "invalid length 14, expected fewer elements in array"},
      {R"({"interAgentCall":5})",
       "invalid type: integer `5`, expected struct InterAgentCallContext"},
      {R"({"interAgentCall":"x"})",
       "invalid type: string \"x\", expected struct InterAgentCallContext"},
      {R"({"interAgentCall":{"callId":"c","callerSessionId":"s","calleeAgentId":"a","exposedToolName":"t"}})",
       "missing field `callerRunId`"},
      {R"({"interAgentCall":{"calleeAgentId":"a"}})", "missing field `callId`"},
      {R"({"interAgentCall":["c",null,"s","r",null,"a"]})",
       "invalid length 6, expected struct InterAgentCallContext with 7 elements"},
      {R"({"interAgentCall":["c",null,"s","r",null,"a","t",1]})",
       "invalid length 8, expected fewer elements in array"},
      {R"({"workspaceAgents":[{"id":"w","agentDefinitionId":"d","displayName":"n","role":"r","isDefault":"true"}]})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"workspaceAgents":[{"id":5}]})", "invalid type: integer `5`, expected a string"},
      {R"({"workspaceAgents":[["w","d","n","r"]]})",
       "invalid length 4, expected struct WorkspaceAgentSummary with 6 elements"},
      {R"({"workspaceAgents":[["w","d","n","r",true,null,1]]})",
       "invalid length 7, expected fewer elements in array"},
      {R"({"workspaceAgents":["w"]})",
       "invalid type: string \"w\", expected struct WorkspaceAgentSummary"},
  });
  // Keys given twice exist only in text, at any depth.
  check_text_cases<SessionContext>({
      {R"({"toolScopes":[],"toolScopes":[]})", "duplicate field `toolScopes` at line 1 column 29"},
      {R"({"interAgentCall":{"callId":"c","callId":"c"}})",
       "duplicate field `callId` at line 1 column 40"},
      {R"({"workspaceAgents":[{"role":"x","role":"x"}]})",
       "duplicate field `role` at line 1 column 38"},
      {"{} x", "trailing characters at line 1 column 4"},
  });
}

// The workspace commands decide by this comparison, so a member that it overlooked would make a
// change look like no change.
TEST(SessionContext, EqualityIsMemberByMemberInOrder) {
  SessionContext a;
  a.mcp_server_ids = {"x", "y"};
  a.workspace_agents = {{"1", "d1", "One", "manager", true, std::nullopt},
                        {"2", "d2", "Two", "member", false, "two"}};
  // A full copy is the starting point, and b is set back to it before each further change, so
  // every inequality below rests on a single difference.
  SessionContext b = a;
  EXPECT_EQ(a, b);
  // The same ids in another order make a different context: the lists are compared as sequences,
  // not as sets.
  std::swap(b.mcp_server_ids[0], b.mcp_server_ids[1]);
  EXPECT_NE(a, b);
  b = a;
  // The roster is compared in order as well.
  std::swap(b.workspace_agents[0], b.workspace_agents[1]);
  EXPECT_NE(a, b);
  b = a;
  b.cli_session_id = "s";
  EXPECT_NE(a, b);
  b = a;
  // An empty description differs from an absent one, just as the readers keep an empty text as a
  // present value.
  b.workspace_agents[0].description = "";
  EXPECT_NE(a, b);
  b = a;
  // A change two levels down has to reach the outer comparison.
  b.execution.web.enabled = true;
  EXPECT_NE(a, b);
}

// A word may also be given as an object with that word as its single key and null as its value. It
// is written back as the plain word.
TEST(SessionKind, WordsAndObjectForm) {
  // Words are matched with exact case. An unknown word is reported at its closing quote, so in
  // ["Interactive"] the column is 14. A second key in the object form is reported at the closing
  // brace, here column 43.
  check_text_cases<std::vector<SessionKind>>({
      {R"(["interactive","background_job",{"background_job":null}])",
       R"(["interactive","background_job","background_job"])"},
      {R"(["Interactive"])",
       "unknown variant `Interactive`, expected `interactive` or `background_job` at line 1 column "
       "14"},
      {R"([{"background_job":true}])",
       "invalid type: boolean `true`, expected unit variant at line 1 column 23"},
      {R"([{"interactive":null,"background_job":null}])",
       "invalid value: map, expected map with a single key at line 1 column 43"},
      {"[7]", "invalid type: integer `7`, expected string or map at line 1 column 2"},
  });
}

// The title is optional and leaves no key when absent, while the kind and both times are written
// regardless.
TEST(AssistantSession, WritesTitleOnlyWhenPresent) {
  AssistantSession s;
  s.id = "s1";
  s.kind = SessionKind::BackgroundJob;
  s.created_at = 1;
  s.updated_at = 2;
  EXPECT_EQ(json::to_text(s), R"({"id":"s1","kind":"background_job","context":)" +
                                  default_context_text() + R"(,"createdAt":1,"updatedAt":2})");
  s.title = "T";
  // The first 50 characters end inside the word context. That is enough to show that the title
  // stands between kind and context, without repeating the long execution text.
  EXPECT_EQ(json::to_text(s).substr(0, 50),
            R"({"id":"s1","kind":"background_job","title":"T","co)");
}

}  // namespace
}  // namespace velk::assistant

namespace velk::assistant {
namespace {

// The type member selects the variant and may stand anywhere in the object, but it is written
// first. In the array form it has to be the first element.
TEST(ContentPart, ReadsEveryFormAndWritesTypeFirst) {
  // Missing arguments of a tool_use are read as null and written as null, so that key appears even
  // when the input had none. Null width, height, filename or signature count as absent and are
  // dropped. The height 4294967295 is the largest 32-bit value and must survive unchanged.
  check_text_cases<ContentPart>({
      {R"({"type":"text","text":"hi"})", R"({"type":"text","text":"hi"})"},
      {R"({"text":"hi","type":"text"})", R"({"type":"text","text":"hi"})"},
      // Keys of another variant and unknown keys are skipped.
      {R"({"type":"text","path":"p","text":"a","zz":[1]})", R"({"type":"text","text":"a"})"},
      {R"({"type":"thinking","text":"t"})", R"({"type":"thinking","text":"t"})"},
      {R"({"type":"thinking","text":"t","signature":null})", R"({"type":"thinking","text":"t"})"},
      {R"({"type":"tool_use","tool_call_id":"c","tool_name":"n"})",
       R"({"type":"tool_use","tool_call_id":"c","tool_name":"n","arguments":null})"},
      // Free JSON keeps its objects sorted by key at every depth.
      {R"({"type":"tool_use","tool_call_id":"c","tool_name":"n","arguments":{"b":1,"a":[{"z":1,"y":2.5}]}})",
       R"({"type":"tool_use","tool_call_id":"c","tool_name":"n","arguments":{"a":[{"y":2.5,"z":1}],"b":1}})"},
      {R"({"type":"tool_result","tool_call_id":"c","payload":null})",
       R"({"type":"tool_result","tool_call_id":"c","payload":null})"},
      {R"({"type":"tool_result","tool_call_id":"c","payload":{"ok":true},"started_at":1,"completed_at":-2})",
       R"({"type":"tool_result","tool_call_id":"c","payload":{"ok":true},"started_at":1,"completed_at":-2})"},
      {R"({"type":"image","id":"i","path":"p","media_type":"image/png"})",
       R"({"type":"image","id":"i","path":"p","media_type":"image/png"})"},
      {R"({"type":"image","id":"i","path":"p","media_type":"m","width":null,"height":4294967295})",
       R"({"type":"image","id":"i","path":"p","media_type":"m","height":4294967295})"},
      // The array forms: the tag, then the members in order.
      {R"(["text","hi"])", R"({"type":"text","text":"hi"})"},
      {R"(["tool_use","c","n"])",
       R"({"type":"tool_use","tool_call_id":"c","tool_name":"n","arguments":null})"},
      {R"(["image","i","p","m"])", R"({"type":"image","id":"i","path":"p","media_type":"m"})"},
      {R"(["image","i","p","m",null,1,2])",
       R"({"type":"image","id":"i","path":"p","media_type":"m","width":1,"height":2})"},
  });
  // A payload may be null but not missing, unlike arguments. Integer members refuse any number
  // written with a fraction, even 1.0, and widths from -1 down or 4294967296 up are out of range.
  // Lengths in the array errors leave out the tag: ["image","i","p"] counts as 2, and the row with
  // eight elements counts as 7.
  check_value_cases<ContentPart>({
      {R"({"type":"image","id":"i","path":"p","media_type":"m","width":-1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type":"image","id":"i","path":"p","media_type":"m","width":1.5})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"type":"image","id":"i","path":"p","media_type":"m","width":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type":"image","id":"i","media_type":"m"})", "missing field `path`"},
      {R"({"type":"image"})", "missing field `id`"},
      {R"({"type":"tool_result","tool_call_id":"c"})", "missing field `payload`"},
      {R"({"type":"tool_result","tool_call_id":"c","payload":1,"started_at":1.0})",
       "invalid type: floating point `1.0`, expected i64"},
      {R"({"type":"redacted_thinking"})",
       "unknown variant `redacted_thinking`, expected one of `text`, `thinking`, `tool_use`, "
       "`tool_result`, `image`"},
      {R"({"type":"Text","text":"a"})",
       "unknown variant `Text`, expected one of `text`, `thinking`, `tool_use`, `tool_result`, "
       "`image`"},
      {R"({"type":7})", "invalid type: integer `7`, expected variant identifier"},
      {R"({"text":"a"})", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"(["text"])", "invalid length 0, expected struct variant ContentPart::Text with 1 element"},
      {R"(["thinking"])",
       "invalid length 0, expected struct variant ContentPart::Thinking with 2 elements"},
      {R"(["tool_use","c"])",
       "invalid length 1, expected struct variant ContentPart::ToolUse with 3 elements"},
      {R"(["tool_result","c"])",
       "invalid length 1, expected struct variant ContentPart::ToolResult with 4 elements"},
      {R"(["image","i","p"])",
       "invalid length 2, expected struct variant ContentPart::Image with 6 elements"},
      {R"(["image","i","p","m",null,1,2,3])", "invalid length 7, expected fewer elements in array"},
      {R"("text")", "invalid type: string \"text\", expected internally tagged enum ContentPart"},
      {"5", "invalid type: integer `5`, expected internally tagged enum ContentPart"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum ContentPart"},
      {"null", "invalid type: null, expected internally tagged enum ContentPart"},
  });
  // A repeated key is refused even when both values agree, as with the type given twice here. The
  // column is the closing quote of the second key.
  check_text_cases<ContentPart>({
      {R"({"type":"text","type":"text","text":"a"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":"text","text":"a","text":"b"})", "duplicate field `text` at line 1 column 32"},
  });
}

// One unreadable part refuses the whole list, so a message is never read with a part silently
// dropped. A single part outside an array is not taken as a list of one.
TEST(ContentPart, ListsFailWholeAndOnlyFromArrays) {
  // The unknown variant is reported at column 56, the brace closing the second part, because the
  // tag may stand anywhere and the object is read to its end before the variant is chosen. A map
  // in place of the list is refused before anything is consumed, hence column 0.
  check_text_cases<std::vector<ContentPart>>({
      {"[]", "[]"},
      {R"( [{"type":"text","text":"a"},["text","b"]] )",
       R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])"},
      {R"({"type":"text","text":"a"})",
       "invalid type: map, expected a sequence at line 1 column 0"},
      {R"([{"type":"text","text":"a"},{"type":"redacted_thinking"}])",
       "unknown variant `redacted_thinking`, expected one of `text`, `thinking`, `tool_use`, "
       "`tool_result`, "
       "`image` at line 1 column 56"},
  });
}

// The send-message command reads its attachments through the argument reader.
TEST(ContentPart, ImagesArgumentMayBeAbsent) {
  // Gives a result with two layers: the outer one tells whether reading succeeded, the inner one
  // whether the argument was there at all.
  auto images = [](Json args) {
    return commands::Args("assistant_send_message", std::move(args), nullptr)
        .opt<std::vector<ContentPart>>("images");
  };
  // A missing key and an explicit null both succeed with no list, so a message without attachments
  // needs no special form.
  EXPECT_FALSE(images(Json::object()).value().has_value());
  EXPECT_FALSE(images(Json{{"images", nullptr}}).value().has_value());
  // An empty array is a present list with no elements, which a caller can tell apart from an
  // absent argument.
  EXPECT_TRUE(images(Json{{"images", Json::array()}}).value()->empty());
  // A wrong type is an error and is not treated as absent. The argument reader puts the argument
  // and command names in front of the plain reader text.
  EXPECT_EQ(images(Json{{"images", Json::object()}}).error(),
            "invalid args `images` for command `assistant_send_message`: invalid type: map, "
            "expected a sequence");
}

// The rendering quotes and escapes texts, so a quote and a newline inside one stay on a single
// line. Optional members are shown as None or Some(...) and are not left out as in the JSON form.
TEST(ContentPart, DebugRendering) {
  using namespace content_part;
  EXPECT_EQ(debug_string(Text{"say \"hi\"\n"}), R"(Text { text: "say \"hi\"\n" })");
  EXPECT_EQ(debug_string(Thinking{"t", std::nullopt}),
            R"(Thinking { text: "t", signature: None })");
  // Free JSON is shown as compact JSON without surrounding quotes.
  EXPECT_EQ(debug_string(ToolUse{"c", "n", Json{{"a", 1}}}),
            R"(ToolUse { tool_call_id: "c", tool_name: "n", arguments: {"a":1} })");
  // Filename and width are set and height is not, so both forms of an optional member appear in
  // one line.
  EXPECT_EQ(
      debug_string(Image{"i", "p", "image/png", "cat.png", 3, std::nullopt}),
      R"(Image { id: "i", path: "p", media_type: "image/png", filename: Some("cat.png"), width: Some(3), height: None })");
}

// Roles follow the same rules as the session kinds: exact lowercase words, or an object with one
// such key and null. With more than two words the error text says "expected one of".
TEST(MessageRole, WordsAndObjectForm) {
  check_text_cases<std::vector<MessageRole>>({
      {R"(["system","user","assistant","tool",{"user":null}])",
       R"(["system","user","assistant","tool","user"])"},
      {R"(["Tool"])",
       "unknown variant `Tool`, expected one of `system`, `user`, `assistant`, `tool` at line 1 "
       "column 7"},
  });
}

// An empty content list is still written as [], while absent metadata leaves no key.
TEST(AssistantMessage, WritesMetadataOnlyWhenPresent) {
  AssistantMessage m{"m1", "s1", MessageRole::Tool, {}, 5, std::nullopt};
  EXPECT_EQ(json::to_text(m),
            R"({"id":"m1","sessionId":"s1","role":"tool","content":[],"createdAt":5})");
  // The keys come out sorted. The null under a is part of the free JSON and is kept, unlike a null
  // that stands for an absent optional member.
  m.provider_metadata = Json{{"source", "x"}, {"a", nullptr}};
  m.content.push_back(content_part::Text{"hi"});
  EXPECT_EQ(
      json::to_text(m),
      R"({"id":"m1","sessionId":"s1","role":"tool","content":[{"type":"text","text":"hi"}],"createdAt":5,)"
      R"("providerMetadata":{"a":null,"source":"x"}})");
}

// A cursor has no optional members, so its array form needs exactly three elements. Negative times
// are accepted.
TEST(AssistantMessageCursor, ObjectAndArrayForms) {
  // 9223372036854775808 is one more than the largest signed 64-bit value. It is refused as out of
  // range rather than wrapped to a negative time, and 1.0 is refused as a floating point number
  // although its value is whole.
  check_value_cases<AssistantMessageCursor>({
      {R"({"sessionId":"s","createdAt":5,"messageId":"m","x":1})",
       R"({"sessionId":"s","createdAt":5,"messageId":"m"})"},
      {R"(["s",-5,"m"])", R"({"sessionId":"s","createdAt":-5,"messageId":"m"})"},
      {R"(["s",5])", "invalid length 2, expected struct AssistantMessageCursor with 3 elements"},
      {R"(["s",5,"m",1])", "invalid length 4, expected fewer elements in array"},
      {R"({"sessionId":"s","createdAt":1.0,"messageId":"m"})",
       "invalid type: floating point `1.0`, expected i64"},
      {R"({"sessionId":"s","createdAt":9223372036854775808,"messageId":"m"})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"messageId":"m"})", "missing field `sessionId`"},
      {R"("s")", "invalid type: string \"s\", expected struct AssistantMessageCursor"},
  });
}

// A default page still writes both lists, the flag and the count. The absent cursor is the one
// member without a key.
TEST(AssistantMessagePage, LeavesOutAnAbsentCursor) {
  AssistantMessagePage page;
  EXPECT_EQ(json::to_text(page),
            R"({"messages":[],"toolCalls":[],"hasMore":false,"totalCount":0})");
  // The cursor is written between the tool calls and hasMore, so the order of the keys stays fixed
  // whether or not it is there.
  page.next_cursor = AssistantMessageCursor{"s", 1, "m"};
  page.has_more = true;
  EXPECT_EQ(
      json::to_text(page),
      R"({"messages":[],"toolCalls":[],"nextCursor":{"sessionId":"s","createdAt":1,"messageId":"m"},)"
      R"("hasMore":true,"totalCount":0})");
}

// A run that has just been queued holds only the members known at its start. Completion time,
// usage and notices get their keys once they are set.
TEST(AssistantRun, FreshRunHasEightKeys) {
  AssistantRun run{"r", "s", RunStatus::Queued, RunTrigger::InterAgentCall, "c", "p", "m", 7};
  EXPECT_EQ(
      json::to_text(run),
      R"({"id":"r","sessionId":"s","status":"queued","trigger":"inter_agent_call","connectionId":"c",)"
      R"("protocolId":"p","modelId":"m","startedAt":7})");
  // Usage that is present but has no counts is written as {}, which stays distinct from a run
  // without usage.
  run.usage = RunUsage{};
  run.completed_at = 9;
  run.status = RunStatus::CompletedWithWarnings;
  // Notices are a list whose key is left out while it is empty, unlike the content list of a
  // message.
  run.notices = {{RunNoticeKind::PathGrantDenied, "no", 8}};
  EXPECT_EQ(
      json::to_text(run),
      R"({"id":"r","sessionId":"s","status":"completed_with_warnings","trigger":"inter_agent_call",)"
      R"("connectionId":"c","protocolId":"p","modelId":"m","startedAt":7,"completedAt":9,"usage":{},)"
      R"("notices":[{"kind":"path_grant_denied","message":"no","timestamp":8}]})");
}

// A result can be absent, null or a value. A tool that returned null must stay distinguishable
// from one that has not returned, so null is written here although other optional members drop it.
TEST(ToolInvocation, ResultNullIsWrittenAbsentIsNot) {
  ToolInvocation call{"t", "r", "s", "read", Json{{"z", 1}, {"a", 2}}, ToolCallStatus::Running};
  call.started_at = 3;
  EXPECT_EQ(
      json::to_text(call),
      R"({"id":"t","runId":"r","sessionId":"s","toolName":"read","params":{"a":2,"z":1},"status":"running","startedAt":3})");
  // Sets a present result whose value is null; it does not clear the result.
  call.result = Json(nullptr);
  // Searches for a fragment that includes its neighbours, which fixes the place of the key between
  // status and startedAt.
  EXPECT_NE(json::to_text(call).find(R"("status":"running","result":null,"startedAt":3)"),
            std::string::npos);
}

// Each count becomes the larger of the two reports, so merging the same report twice changes
// nothing.
TEST(RunUsage, MergeTakesMaximaAndNeverWraps) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  using U = RunUsage;
  // The counts are given by position, with the total as the fourth. Empty braces stand for a count
  // that was not reported.
  struct MergeCase {
    U self, other, expected;
  };
  // An absent count takes the other side's value, and a present one is kept against an absent one:
  // 100 merged with 80 and 5 gives 100 and 5. The rows with the largest 64-bit value would show a
  // wrap if the counts were added. In the last row the total stays 25, although the merged counts
  // add up to 40.
  const MergeCase cases[] = {
      {{100, {}, {}, {}}, {80, 5, {}, {}}, {100, 5, {}, {}}},
      {{1, 2, 3, 4}, {}, {1, 2, 3, 4}},
      {{}, {1, 2, 3, 4}, {1, 2, 3, 4}},
      {{kMax, kMax, 0, kMax}, {kMax, 1, kMax, kMax}, {kMax, kMax, kMax, kMax}},
      // The total is merged like the others, not recomputed.
      {{10, 10, {}, 20}, {30, 5, {}, 25}, {30, 10, {}, 25}},
  };
  for (const auto& c : cases) {
    // The merge changes its object in place, so it works on a copy and the untouched input can be
    // printed on failure.
    U u = c.self;
    u.merge_turn_report(c.other);
    EXPECT_EQ(u, c.expected) << json::to_text(c.self) << " + " << json::to_text(c.other);
  }
}

// Covers the usage and notice records and the words for status, tool status and trigger, all of
// them without locations in the errors.
TEST(RunRecords, ReadersOfTheStoredColumns) {
  // Every count is optional in the object form, but the array form needs all four positions, with
  // null for an absent one. The largest unsigned 64-bit value is read exactly. One more no longer
  // fits an integer and is parsed as floating point, so the error speaks of a wrong type and not
  // of a range.
  check_value_cases<RunUsage>({
      {R"({"inputTokens":1,"totalTokens":null,"other":3})", R"({"inputTokens":1})"},
      {"{}", "{}"},
      {"[1,null,null,18446744073709551615]",
       R"({"inputTokens":1,"totalTokens":18446744073709551615})"},
      {"[1,2,3]", "invalid length 3, expected struct RunUsage with 4 elements"},
      {"[1,2,3,4,5]", "invalid length 5, expected fewer elements in array"},
      {R"({"outputTokens":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"outputTokens":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"outputTokens":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
  });
  // Both forms may be mixed within one list. Each notice needs all three members, and an unknown
  // kind refuses the list.
  check_value_cases<std::vector<RunNotice>>({
      {R"([{"kind":"command_denied","message":"m","timestamp":1,"x":0},["path_granted","p",2]])",
       R"([{"kind":"command_denied","message":"m","timestamp":1},{"kind":"path_granted","message":"p","timestamp":2}])"},
      {R"([{"kind":"path_denied","message":"m"}])", "missing field `timestamp`"},
      {R"([["path_denied","m"]])", "invalid length 2, expected struct RunNotice with 3 elements"},
      {R"([{"kind":"denied","message":"m","timestamp":1}])",
       "unknown variant `denied`, expected one of `command_denied`, `path_denied`, "
       "`sandbox_unavailable`, "
       "`path_granted`, `path_grant_denied`"},
      {R"({"kind":"path_denied","message":"m","timestamp":1})",
       "invalid type: map, expected a sequence"},
      {"null", "invalid type: null, expected a sequence"},
  });
  // The words are wrapped in a list because the table takes an expectation starting with a bracket
  // as one that must read. The object form with null works here as well.
  check_value_cases<std::vector<RunStatus>>({
      {R"(["queued",{"queued":null},"waiting_for_tool","cancelled"])",
       R"(["queued","queued","waiting_for_tool","cancelled"])"},
      {R"(["Queued"])",
       "unknown variant `Queued`, expected one of `queued`, `running`, `waiting_for_tool`, "
       "`completed`, "
       "`completed_with_warnings`, `failed`, `cancelled`"},
  });
  // These words belong to single tool calls and differ from those of a run: pending is valid here,
  // but queued is not.
  check_value_cases<std::vector<ToolCallStatus>>({
      {R"(["pending","failed"])", R"(["pending","failed"])"},
      {R"(["done"])",
       "unknown variant `done`, expected one of `pending`, `running`, `completed`, `failed`"},
  });
  // The error lists every accepted word, so adding a trigger changes this text too.
  check_value_cases<std::vector<RunTrigger>>({
      {R"(["user_message","workspace_task"])", R"(["user_message","workspace_task"])"},
      {R"(["cron"])",
       "unknown variant `cron`, expected one of `user_message`, `retry`, `scheduled`, "
       "`manual_automation`, "
       "`inter_agent_call`, `workspace_task`"},
  });
}

// The request records as the commands read them: through the argument reader.
template <class T>
std::expected<T, std::string> request(const std::string& command, const std::string& value) {
  // Wraps the record as the argument named request, so errors come back with the argument and
  // command in front. The value has to be valid JSON, since it is parsed before the reader under
  // test sees it.
  return commands::Args(command, Json{{"request", Json::parse(value)}}, nullptr).req<T>("request");
}

// No member of this request is required, so both an empty object and an empty array ask for a
// session with the default context.
TEST(Requests, CreateSession) {
  const std::string defaults = default_context_text();
  for (const char* form : {"{}", "[]"}) {
    auto r = request<CreateAssistantSessionRequest>("assistant_create_session", form);
    ASSERT_TRUE(r.has_value()) << r.error();
    // One condition covers all three optional members: each has to be absent and not merely empty.
    EXPECT_FALSE(r->kind || r->title || r->parent_session_id) << form;
    EXPECT_EQ(json::to_text(r->context), defaults);
  }
  // Trailing elements may be left out of the array form: a single element sets the kind and leaves
  // the rest at their defaults.
  auto kind_only =
      request<CreateAssistantSessionRequest>("assistant_create_session", R"(["interactive"])");
  ASSERT_TRUE(kind_only.has_value()) << kind_only.error();
  EXPECT_EQ(kind_only->kind, SessionKind::Interactive);
  EXPECT_FALSE(kind_only->title.has_value());
  // A null kind reads as absent, and the nested context fills its own missing members with
  // defaults.
  auto full = request<CreateAssistantSessionRequest>(
      "assistant_create_session",
      R"({"kind":null,"title":"T","context":{"workspaceId":"w"},"parentSessionId":"p"})");
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_FALSE(full->kind.has_value());
  EXPECT_EQ(full->context.workspace_id, "w");
  EXPECT_EQ(full->parent_session_id, "p");

  // The context may be missing, but a null context is refused, because it is a plain member with a
  // default and not an optional one. The row with five elements is one too long for the four
  // members.
  const Case refused[] = {
      {R"({"context":null})", "invalid type: null, expected struct SessionContext"},
      {R"({"context":"x"})", "invalid type: string \"x\", expected struct SessionContext"},
      {R"({"kind":"chat"})", "unknown variant `chat`, expected `interactive` or `background_job`"},
      {R"([null,null,{},null,null])", "invalid length 5, expected fewer elements in array"},
      {"null", "invalid type: null, expected struct CreateAssistantSessionRequest"},
  };
  for (const auto& c : refused) {
    auto r = request<CreateAssistantSessionRequest>("assistant_create_session", c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    // Each expectation holds the reader's own text, and the common prefix is added here once.
    EXPECT_EQ(r.error(),
              "invalid args `request` for command `assistant_create_session`: " + c.expected);
  }
}

// Three requests with required members. What may be left out differs for each, so the accepted
// forms come first and the refused ones follow in one table.
TEST(Requests, PageToolCallsAndUserInput) {
  auto page = request<LoadSessionMessagesPageRequest>("p", R"({"sessionId":"s","other":[1]})");
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(page->session_id, "s");
  // Tests two optionals for absence and a plain flag for false, which is its default when the key
  // is missing.
  EXPECT_FALSE(page->before || page->limit || page->include_ancestors);
  // The cursor is nested in its own array form, and the limit is the largest 32-bit value, one
  // below the one refused further down.
  auto page_arr =
      request<LoadSessionMessagesPageRequest>("p", R"(["s",["c",1,"m"],4294967295,true])");
  ASSERT_TRUE(page_arr.has_value()) << page_arr.error();
  // The extra parentheses keep the macro from taking the commas inside the braces as separate
  // arguments.
  EXPECT_EQ(page_arr->before, (AssistantMessageCursor{"c", 1, "m"}));
  EXPECT_EQ(page_arr->limit, 4294967295u);
  EXPECT_TRUE(page_arr->include_ancestors);
  // Only the session id is required, even by position, so an array of one element is enough.
  EXPECT_TRUE(request<LoadSessionMessagesPageRequest>("p", R"(["s"])").has_value());

  // The pending id and the answer are the two required members; the selections may be left off the
  // end.
  auto input = request<AssistantSubmitUserInputRequest>("u", R"(["p","a"])");
  ASSERT_TRUE(input.has_value()) << input.error();
  EXPECT_FALSE(input->selected_option_index || input->selected_option_indexes);
  // An empty answer is accepted as long as the key is there, so a reply can consist of selected
  // options alone. A null index counts as absent.
  auto picked = request<AssistantSubmitUserInputRequest>(
      "u",
      R"({"pendingId":"p","answer":"","selectedOptionIndex":null,"selectedOptionIndexes":[0,2]})");
  ASSERT_TRUE(picked.has_value()) << picked.error();
  EXPECT_EQ(picked->selected_option_indexes, (std::vector<std::uint64_t>{0, 2}));

  // A null run id means that no run was named; only the session id is required.
  auto tools = request<ListToolCallsRequest>("t", R"({"sessionId":"s","runId":null})");
  ASSERT_TRUE(tools.has_value()) << tools.error();
  EXPECT_FALSE(tools->run_id.has_value());

  // The first member names the reader a row is meant for: page, input or tools.
  struct Refusal {
    std::string which, input, error;
  };
  // includeAncestors is a plain flag, so it may be missing but not null. Limits outside 0 to
  // 4294967295 are refused and not clamped. With both required members of the input missing,
  // pendingId is named first.
  const Refusal refused[] = {
      {"page", "[]",
       "invalid length 0, expected struct LoadSessionMessagesPageRequest with 4 elements"},
      {"page", R"({"sessionId":"s","includeAncestors":null})",
       "invalid type: null, expected a boolean"},
      {"page", R"({"sessionId":"s","limit":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {"page", R"({"sessionId":"s","limit":-1})", "invalid value: integer `-1`, expected u32"},
      {"page", R"({"sessionId":"s","before":5})",
       "invalid type: integer `5`, expected struct AssistantMessageCursor"},
      {"page", R"({"limit":1})", "missing field `sessionId`"},
      {"page", R"({"sessionId":null})", "invalid type: null, expected a string"},
      {"input", R"({"pendingId":"p"})", "missing field `answer`"},
      {"input", "{}", "missing field `pendingId`"},
      {"input", R"(["p"])",
       "invalid length 1, expected struct AssistantSubmitUserInputRequest with 4 elements"},
      {"input", R"({"pendingId":"p","answer":"a","selectedOptionIndex":1.5})",
       "invalid type: floating point `1.5`, expected u64"},
      {"input", R"({"pendingId":"p","answer":"a","selectedOptionIndex":-1})",
       "invalid value: integer `-1`, expected u64"},
      {"input", R"({"pendingId":"p","answer":"a","selectedOptionIndexes":3})",
       "invalid type: integer `3`, expected a sequence"},
      {"tools", R"(["s","r","x"])", "invalid length 3, expected fewer elements in array"},
      {"tools", "[]", "invalid length 0, expected struct ListToolCallsRequest with 2 elements"},
      {"tools", "true", "invalid type: boolean `true`, expected struct ListToolCallsRequest"},
  };
  for (const auto& c : refused) {
    // Starts out as a success and takes an error only from a reader that fails. A row that is read
    // by mistake therefore stays a success and is caught by the ASSERT after the branches.
    std::expected<void, std::string> r;
    if (c.which == "page") {
      auto p = request<LoadSessionMessagesPageRequest>("cmd", c.input);
      if (!p) r = std::unexpected(p.error());
    } else if (c.which == "input") {
      auto p = request<AssistantSubmitUserInputRequest>("cmd", c.input);
      if (!p) r = std::unexpected(p.error());
    } else {
      // Any name other than page or input ends up here, so a new request type needs its own branch
      // above.
      auto p = request<ListToolCallsRequest>("cmd", c.input);
      if (!p) r = std::unexpected(p.error());
    }
    ASSERT_FALSE(r.has_value()) << c.input;
    // The command name is the same for all rows, which keeps the prefix fixed while the readers
    // differ.
    EXPECT_EQ(r.error(), "invalid args `request` for command `cmd`: " + c.error) << c.input;
  }
}

// Stored columns come from disk and arguments from the page: any bytes,
// any truncation and any depth must give an answer, never a crash.
TEST(RecordReaders, SurviveRandomTruncatedAndDeepInput) {
  // These three documents are valid and mix object and array forms, so cutting or changing them
  // reaches code deep in the readers that random text would rarely get to.
  const std::string context =
      R"({"workspaceId":"w","toolScopes":["fs"],"interAgentCall":["c",null,"s","r",null,"a","t"],)"
      R"("workspaceAgents":[{"id":"w","agentDefinitionId":"d","displayName":"n","role":"r","isDefault":true}]})";
  // The escaped character gives the cuts and changes a chance to break an escape sequence in the
  // middle.
  const std::string content =
      R"([{"type":"tool_use","tool_call_id":"c","tool_name":"n","arguments":{"a":[1,{"b":null}]}},)"
      R"(["image","i","p","m",null,1,2],{"type":"thinking","text":"\u00e9","signature":"s"}])";
  const std::string page =
      R"({"sessionId":"s","before":["s",1,"m"],"limit":5,"includeAncestors":true})";
  // The results are dropped on purpose: accepting or refusing is both fine, as long as the call
  // returns. Each text goes through all six readers, so a document also meets readers it was not
  // made for.
  auto read_all = [](const std::string& text) {
    (void)json::from_text<SessionContext>(text);
    (void)json::from_text<std::vector<ContentPart>>(text);
    (void)json::from_text<LoadSessionMessagesPageRequest>(text);
    (void)json::from_text<CreateAssistantSessionRequest>(text);
    (void)json::from_text<std::vector<RunNotice>>(text);
    (void)json::from_text<RunUsage>(text);
  };
  for (const auto* doc : {&context, &content, &page}) {
    // Runs over every proper prefix, from the empty text to the one lacking just the last
    // character.
    for (std::size_t i = 0; i < doc->size(); ++i) {
      read_all(doc->substr(0, i));
      // No prefix closes the outermost bracket, so it is never complete JSON and has to be refused
      // whatever its members are.
      EXPECT_FALSE(json::from_text<SessionContext>(doc->substr(0, i)).has_value());
    }
  }
  // The seed is fixed, so a failing input comes up again when the test is repeated with the same
  // standard library.
  std::mt19937 rng(14);
  std::uniform_int_distribution<int> byte(0, 255), len(0, 48);
  // Mostly characters with a meaning in JSON, plus letters of its words and of the type key, so
  // more of the random texts get past the first character.
  const std::string alphabet = "{}[],:\"0123456789-.eEtruefalsnl \\type";
  for (int n = 0; n < 20000; ++n) {
    std::string s;
    for (int i = len(rng); i > 0; --i)
      s += alphabet[static_cast<std::size_t>(byte(rng)) % alphabet.size()];
    // These texts have 0 to 48 characters, so the empty text is among them.
    read_all(s);
    for (const auto* doc : {&context, &content, &page}) {
      std::string mutated = *doc;
      // Replaces one byte with any value, including zero and bytes that are not valid UTF-8. The
      // position comes from a number up to 255, which covers the documents as they are; in one
      // longer than 256 bytes the end would never be changed.
      mutated[static_cast<std::size_t>(byte(rng)) % mutated.size()] = static_cast<char>(byte(rng));
      read_all(mutated);
    }
  }
  // In a content column the list and the part are two of the 127 levels.
  auto deep = [](int levels) {
    // Builds a tool result whose payload is the given number of nested empty arrays. The
    // surrounding list and object add two more levels.
    return R"([{"type":"tool_result","tool_call_id":"c","payload":)" + std::string(levels, '[') +
           std::string(levels, ']') + "}]";
  };
  // 125 levels of payload and the two around it make 127, the deepest input that is still read.
  EXPECT_TRUE(json::from_text<std::vector<ContentPart>>(deep(125)).has_value());
  // One level more makes 128 and is refused with an error instead of being cut short.
  auto refused = json::from_text<std::vector<ContentPart>>(deep(126));
  ASSERT_FALSE(refused.has_value());
  // Searching backwards from position 0 finds the text only at the very start, so this is a prefix
  // check that leaves the location after it open.
  EXPECT_EQ(refused.error().rfind("recursion limit exceeded", 0), 0u) << refused.error();
  // Far more levels than a recursive reader's stack might hold: the depth has to be counted and
  // refused on the way down, not found out by running out of stack.
  auto very_deep =
      json::from_text<SessionContext>(std::string(100000, '[') + std::string(100000, ']'));
  ASSERT_FALSE(very_deep.has_value());
  EXPECT_EQ(very_deep.error().rfind("recursion limit exceeded", 0), 0u);
}

}  // namespace
}  // namespace velk::assistant
