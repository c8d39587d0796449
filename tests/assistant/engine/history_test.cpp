// History normalisation for providers: one table of stored histories and
// the conversation each becomes, with and without image support.
#include "assistant/engine/history.h"

#include <gtest/gtest.h>

#include "core/log.h"

namespace velk::assistant::engine {
namespace {

namespace cp = content_part;
using R = MessageRole;

// Builds a stored message in which only role, parts and id vary. The session is "s1" throughout,
// which the log test expects back as session_id; the id matters only where a log record names the
// message.
AssistantMessage m(R role, std::vector<ContentPart> content, std::string id = "m") {
  return AssistantMessage{std::move(id), "s1", role, std::move(content), 0, std::nullopt};
}
ContentPart text(std::string t) { return cp::Text{std::move(t)}; }
// The name can be replaced to test the removal of the server prefix; the arguments stay an empty
// object because render() does not print them.
ContentPart use(std::string id, std::string name = "fs_read") {
  return cp::ToolUse{std::move(id), std::move(name), Json::object()};
}
// Answers the call with the same id; that id is the only link between a result and its call.
ContentPart result(std::string id) {
  return cp::ToolResult{std::move(id), Json("ok"), std::nullopt, std::nullopt};
}
ContentPart image(std::string id) {
  return cp::Image{std::move(id), ".velk/images/x.png", "image/png", {}, {}, {}};
}

// "user[text 'a'|image i1]; assistant[use t1 fs_read]; tool[result t1]"
std::string render(const std::vector<assistant::providers::ProviderInputMessage>& messages) {
  // Indexed by the numeric value of the role, so the order here must match the enumerators of
  // MessageRole.
  static constexpr const char* kRoles[] = {"system", "user", "assistant", "tool"};
  std::string out;
  for (const auto& msg : messages) {
    if (!out.empty()) out += "; ";
    out += kRoles[static_cast<int>(msg.role)];
    out += "[";
    bool first = true;
    for (const auto& part : msg.content) {
      if (!first) out += "|";
      first = false;
      // The signature distinguishes absent from empty: none prints "-", an empty one prints
      // nothing, so thinking 'hmm' with "" ends in a space. A part of another kind would leave
      // only its separator.
      if (const auto* t = std::get_if<cp::Text>(&part))
        out += "text '" + t->text + "'";
      else if (const auto* t = std::get_if<cp::Thinking>(&part))
        out += "thinking '" + t->text + "' " + t->signature.value_or("-");
      else if (const auto* u = std::get_if<cp::ToolUse>(&part))
        out += "use " + u->tool_call_id + " " + u->tool_name;
      else if (const auto* r = std::get_if<cp::ToolResult>(&part))
        out += "result " + r->tool_call_id;
      else if (const auto* i = std::get_if<cp::Image>(&part))
        out += "image " + i->id;
    }
    out += "]";
  }
  // An empty conversation gives an empty string, which is what the cases expect where everything
  // is dropped.
  return out;
}

// One row of the table: the stored history, whether images may stay, and the conversation in the
// notation of render(). The name is printed when the row fails.
struct Case {
  const char* name;
  std::vector<AssistantMessage> history;
  bool images;  // whether the connection accepts them
  std::string expected;
};

// Each row runs on its own through the normalisation, and through the image replacement if the
// connection takes no images. Comparing rendered text checks roles, order, merging and parts at
// once.
TEST(HistoryNormalisation, Cases) {
  // Users merge by text: 'p' followed by a message with 'x' and 'y' gives 'p\n\nx\ny', a blank
  // line between messages and a line feed within the follower, whose images are lost. Assistants
  // instead keep their parts side by side. Dropping an assistant does not merge the users around
  // it, so 'q' and 'again' stay apart. A result stored before its call is dropped, which leaves
  // the call unanswered and strips it too: of t9 only the text 'now' remains. The name
  // "mcp__velk_" lacks the last underscore of the prefix and is left alone.
  const std::vector<Case> cases = {
      {"empty assistant placeholder is dropped",
       {m(R::Assistant, {text("")}), m(R::User, {text("hi")})},
       true,
       "user[text 'hi']"},
      {"thinking with text and an empty signature stays",
       {m(R::User, {text("q")}), m(R::Assistant, {cp::Thinking{"hmm", ""}})},
       true,
       "user[text 'q']; assistant[thinking 'hmm' ]"},
      {"only empty thinking counts as empty",
       {m(R::Assistant, {cp::Thinking{"", "sig"}, text("")})},
       true,
       ""},
      {"consecutive users merge",
       {m(R::User, {text("a")}), m(R::User, {text("b")})},
       true,
       "user[text 'a\n\nb']"},
      {"an image-only follower adds nothing",
       {m(R::User, {text("a")}), m(R::User, {image("i1")})},
       true,
       "user[text 'a']"},
      {"texts of the follower joined by a line feed",
       {m(R::User, {text("p")}), m(R::User, {text("x"), text("y")})},
       true,
       "user[text 'p\n\nx\ny']"},
      {"into an empty text part",
       {m(R::User, {text(""), image("i1")}), m(R::User, {text("x"), text("y")})},
       true,
       "user[text 'x\ny'|image i1]"},
      {"into the last text part",
       {m(R::User, {text("a"), image("i1"), text("b")}), m(R::User, {text("c")})},
       true,
       "user[text 'a'|image i1|text 'b\n\nc']"},
      {"a new text part when there is none",
       {m(R::User, {image("i1")}), m(R::User, {text("c")})},
       true,
       "user[image i1|text 'c']"},
      {"a result moves up to its call",
       {m(R::Assistant, {use("t1")}), m(R::User, {text("stop")}), m(R::Tool, {result("t1")})},
       true,
       "assistant[use t1 fs_read]; tool[result t1]; user[text 'stop']"},
      {"results of one call keep their stored order",
       {m(R::Assistant, {use("t1"), use("t2")}), m(R::User, {text("u")}),
        m(R::Tool, {result("t2")}), m(R::Tool, {result("t1")})},
       true,
       "assistant[use t1 fs_read|use t2 fs_read]; tool[result t2]; tool[result t1]; user[text "
       "'u']"},
      {"an unanswered call is stripped",
       {m(R::Assistant, {text("go"), use("t1"), use("t2")}), m(R::Tool, {result("t1")})},
       true,
       "assistant[text 'go'|use t1 fs_read]; tool[result t1]"},
      {"an assistant left with nothing disappears",
       {m(R::User, {text("q")}), m(R::Assistant, {use("t2")}), m(R::User, {text("again")})},
       true,
       "user[text 'q']; user[text 'again']"},
      {"a result no earlier call claims is dropped",
       {m(R::Tool, {result("t9")}), m(R::Assistant, {text("now"), use("t9")})},
       true,
       "assistant[text 'now']"},
      {"a tool message without a result is dropped",
       {m(R::Assistant, {use("t1")}), m(R::Tool, {text("?")})},
       true,
       ""},
      {"consecutive assistants merge",
       {m(R::Assistant, {text("a")}), m(R::Assistant, {text("b")})},
       true,
       "assistant[text 'a'|text 'b']"},
      {"own-server prefix removed",
       {m(R::Assistant, {use("t1", "mcp__velk__fs_read"), use("t2", "mcp__velk_")}),
        m(R::Tool, {result("t1")}), m(R::Tool, {result("t2")})},
       true,
       "assistant[use t1 fs_read|use t2 mcp__velk_]; tool[result t1]; tool[result t2]"},
      {"system messages pass through unmerged",
       {m(R::System, {text("s1")}), m(R::System, {text("s2")})},
       true,
       "system[text 's1']; system[text 's2']"},
      {"images kept for a connection that takes them",
       {m(R::User, {text("see"), image("i1")})},
       true,
       "user[text 'see'|image i1]"},
      {"images replaced for one that does not",
       {m(R::User, {text("see"), image("i1")}), m(R::Tool, {result("t1")}),
        m(R::System, {image("i2")})},
       false,
       "user[text 'see'|text '[image omitted]']; system[text '[image omitted]']"},
  };
  for (const auto& c : cases) {
    auto out = normalize_history_for_provider(c.history);
    // Works on the normalised list, not on the stored history. Each image part becomes the text
    // '[image omitted]' in its place, in system messages as well as in user messages.
    if (!c.images) out = strip_unsupported_images(std::move(out));
    // Not fatal, so one failing row does not hide the rows after it.
    EXPECT_EQ(render(out), c.expected) << c.name;
  }
}

TEST(HistoryNormalisation, DropsAreLoggedWithTheirFields) {
  // Must be in place before the call below, whose returned conversation is ignored: only the log
  // records matter here.
  log::Capture logs;
  // Four messages, each dropped or stripped for a different reason: no parts, a tool message
  // without a result, a result for t9 that no call claims, and a call t5 without a result. The ids
  // let each record be traced to its message.
  normalize_history_for_provider(
      {m(R::Assistant, {}, "empty"), m(R::Tool, {text("?")}, "no-result"),
       m(R::Tool, {result("t9")}, "orphan"), m(R::Assistant, {use("t5")}, "unanswered")});
  // The empty placeholder is logged at debug level, while the orphan result further down is a
  // warning.
  const auto placeholder = logs.find("Dropping empty assistant placeholder from provider history");
  ASSERT_EQ(placeholder.size(), 1u);
  EXPECT_EQ(placeholder[0].level, log::Level::Debug);
  EXPECT_EQ(placeholder[0].field("message_id"), "empty");
  // at(0) throws when no such record was logged, which fails the test without a separate size
  // check.
  EXPECT_EQ(logs.find("Dropping tool message with no ToolResult part").at(0).field("message_id"),
            "no-result");
  const auto orphan =
      logs.find("Dropping orphan tool message (no assistant in history claims this tool_call_id)");
  ASSERT_EQ(orphan.size(), 1u);
  EXPECT_EQ(orphan[0].level, log::Level::Warn);
  // The session id is taken from the message, where m() put "s1".
  EXPECT_EQ(orphan[0].field("session_id"), "s1");
  EXPECT_EQ(orphan[0].field("tool_call_id"), "t9");
  EXPECT_EQ(
      logs.find("Stripping orphan tool_use from assistant message (no tool_result in history)")
          .at(0)
          .field("tool_call_id"),
      "t5");
}

}  // namespace
}  // namespace velk::assistant::engine
