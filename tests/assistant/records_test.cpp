// The JSON forms of the conversation records: what each reader accepts and
// refuses (with the texts users see), what the writers leave out, and the
// comparisons the workspace commands save sessions by.
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

#include "assistant/message.h"
#include "assistant/requests.h"
#include "assistant/run.h"
#include "assistant/session.h"
#include "commands/args.h"
#include "core/codec.h"

namespace velk::assistant {
namespace {

struct Case {
  std::string input;
  std::string expected;  // the text written back, or the error
};

// Reads each input from text; a case whose expectation starts with "{" or
// "[" must read and write back as that text, any other must fail with it.
template <class T>
void check_text_cases(const std::vector<Case>& cases) {
  // A failed ASSERT returns from this helper only: the remaining cases of the table are skipped,
  // but the calling test goes on with its next statement.
  for (const auto& c : cases) {
    auto r = json::from_text<T>(c.input);
    // An empty expectation counts as a refusal, and the error text would then have to be empty
    // too. A type that writes as a bare string or number cannot be tested directly, since its text
    // starts with neither bracket.
    const bool should_read = !c.expected.empty() && (c.expected[0] == '{' || c.expected[0] == '[');
    if (should_read) {
      ASSERT_TRUE(r.has_value()) << c.input << " -> " << r.error();
      EXPECT_EQ(json::to_text(*r), c.expected) << "input: " << c.input;
    } else {
      // The streamed operands are evaluated only when the assertion fails, so `*r` is touched only
      // when there is a value, just as `r.error()` above is read only when there is none.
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
    // The input has to be well-formed JSON, since only the conversion from a value is under test
    // here. Syntax errors and duplicate keys belong in the text check.
    ASSERT_TRUE(v.has_value()) << c.input;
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

// Keys stand in the order the writer emits them, which is not alphabetical. Nearly every
// expectation of a written context below includes this text, so a changed default in the execution
// settings has to be changed here as well.
constexpr std::string_view kDefaultExecution =
    R"({"sandbox":{"network":"enabled","sessionBus":"allow"},"filesystem":{"extraPaths":[]},)"
    R"("shell":{"mode":"off","allowedCommandPrefixes":[],"blockedCommandPrefixes":["rm","sudo",)"
    R"("chmod","chown","dd","mkfs","mount","umount","shutdown","reboot"]},"web":{"enabled":false}})";

std::string default_context_text() {
  return R"({"toolScopes":[],"mcpServerIds":[],"execution":)" + std::string(kDefaultExecution) + "}";
}

// Ties three sources of the defaults together: the reader filling in missing keys, the
// default-constructed context and `ExecutionCapabilityConfig::defaults()`. If one drifts, a
// context saved as "{}" would change its meaning.
TEST(SessionContext, EmptyObjectIsTheDefaultContext) {
  auto c = json::from_text<SessionContext>("{}");
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(*c, SessionContext{});
  EXPECT_EQ(c->execution, ExecutionCapabilityConfig::defaults());
  EXPECT_EQ(json::to_text(*c), default_context_text());
}

TEST(SessionContext, ReadsAndWritesBack) {
  const std::string defaults = default_context_text();
  // Begins with a comma because `execution` follows `mcpServerIds` in the written text; the
  // delegation record and the roster come after it.
  const std::string tail = R"(,"execution":)" + std::string(kDefaultExecution);
  // The delegation record as written without its two optional keys. The first input that expects
  // it gives the keys in reverse, which shows that the written order does not depend on the order
  // read.
  const std::string call = R"({"callId":"c","callerSessionId":"s","callerRunId":"r","calleeAgentId":"a","exposedToolName":"t"})";
  // The two lists and `execution` are written even when they hold nothing but defaults, while
  // absent optionals and an empty roster are left out. So `"workspaceAgents":[]` writes back
  // exactly like "{}".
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

// A missing key and a null are not the same: null is accepted for optional members, but refused
// for lists and for `execution`, which may simply be absent. Positions in the text errors point at
// the last character read: in {"toolScopes":[],"toolScopes":[]} the second key runs from column 18
// to its closing quote at column 29, so the duplicate is noticed before its value is read.
TEST(SessionContext, RefusesWithTheReaderTexts) {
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
      {R"({"interAgentCall":5})", "invalid type: integer `5`, expected struct InterAgentCallContext"},
      {R"({"interAgentCall":"x"})", "invalid type: string \"x\", expected struct InterAgentCallContext"},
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
      {R"({"workspaceAgents":["w"]})", "invalid type: string \"w\", expected struct WorkspaceAgentSummary"},
  });
  // Keys given twice exist only in text, at any depth.
  check_text_cases<SessionContext>({
      {R"({"toolScopes":[],"toolScopes":[]})", "duplicate field `toolScopes` at line 1 column 29"},
      {R"({"interAgentCall":{"callId":"c","callId":"c"}})", "duplicate field `callId` at line 1 column 40"},
      {R"({"workspaceAgents":[{"role":"x","role":"x"}]})", "duplicate field `role` at line 1 column 38"},
      {"{} x", "trailing characters at line 1 column 4"},
  });
}

// Order counts in both lists: a context with the same entries swapped is a different one.
TEST(SessionContext, EqualityIsMemberByMemberInOrder) {
  SessionContext a;
  a.mcp_server_ids = {"x", "y"};
  a.workspace_agents = {{"1", "d1", "One", "manager", true, std::nullopt}, {"2", "d2", "Two", "member", false, "two"}};
  SessionContext b = a;
  EXPECT_EQ(a, b);
  std::swap(b.mcp_server_ids[0], b.mcp_server_ids[1]);
  EXPECT_NE(a, b);
  // Starting again from `a` before each change keeps the differences apart, so every check rests
  // on a single member.
  b = a;
  std::swap(b.workspace_agents[0], b.workspace_agents[1]);
  EXPECT_NE(a, b);
  b = a;
  b.cli_session_id = "s";
  EXPECT_NE(a, b);
  b = a;
  // The first agent had no description, so this compares an absent text with an empty one; they
  // must differ, as they also do in the written form.
  b.workspace_agents[0].description = "";
  EXPECT_NE(a, b);
  b = a;
  b.execution.web.enabled = true;
  EXPECT_NE(a, b);
}

TEST(SessionKind, WordsAndObjectForm) {
  // The kinds are wrapped in a list because a lone kind writes as a quoted word, which the helper
  // would take for an expected error. The object form with a null value is accepted on reading but
  // is not kept: it writes back as the plain word.
  check_text_cases<std::vector<SessionKind>>({
      {R"(["interactive","background_job",{"background_job":null}])",
       R"(["interactive","background_job","background_job"])"},
      {R"(["Interactive"])",
       "unknown variant `Interactive`, expected `interactive` or `background_job` at line 1 column 14"},
      {R"([{"background_job":true}])", "invalid type: boolean `true`, expected unit variant at line 1 column 23"},
      {R"([{"interactive":null,"background_job":null}])",
       "invalid value: map, expected map with a single key at line 1 column 43"},
      {"[7]", "invalid type: integer `7`, expected string or map at line 1 column 2"},
  });
}

TEST(AssistantSession, WritesTitleOnlyWhenPresent) {
  AssistantSession s;
  s.id = "s1";
  s.kind = SessionKind::BackgroundJob;
  // Different values, so that swapped timestamps would show in the text.
  s.created_at = 1;
  s.updated_at = 2;
  EXPECT_EQ(json::to_text(s), R"({"id":"s1","kind":"background_job","context":)" + default_context_text() +
                                  R"(,"createdAt":1,"updatedAt":2})");
  s.title = "T";
  // Fifty characters end inside the key `context`, which is enough to show that the title stands
  // directly between the kind and the context.
  EXPECT_EQ(json::to_text(s).substr(0, 50), R"({"id":"s1","kind":"background_job","title":"T","co)");
}

}  // namespace
}  // namespace velk::assistant
