// The agent CLI's prompt: the fresh-session context's budgets against whole
// expected texts (the pure half), and the prompt and system text read from
// a real workspace database (the store half).
#include "assistant/local_agent/prompt.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assistant/engine/compaction.h"
#include "assistant/engine/support.h"
#include "assistant/store/queue.h"
#include "core/log.h"
#include "core/utf8.h"
#include "db/db_support.h"
#include "support/recording_services.h"

namespace velk::assistant::local_agent::prompt_test {
namespace {

using engine::testing::EngineTest;
using engine::testing::ok;

// The fixed wording is written out here, not taken from the code under test, so a change to the
// prompt's text has to be made in both places.
const std::string kIntro =
    "This is a new CLI session. VELK has carried forward the conversation context below. Continue "
    "from it; do not treat the current prompt in isolation.";
const std::string kAdvice =
    "\n\nIf the current prompt is a short reference such as `1`, `yes`, `that`, or `continue`, "
    "resolve it from the recent conversation above. If the needed detail is not present, use the "
    "read-only `history_query` tool before asking the user to repeat context.";
// The marker is 59 bytes long and counts towards the summary's limit, as does the 14-byte cut mark
// in front of it.
const std::string kMarker = "\n\n[... middle of oversized compacted summary omitted ...]\n\n";
// Its 14 bytes explain many numbers below: a limit of 1200 leaves 1186 bytes of text, and a limit
// of 6000 leaves 5986.
const std::string kCut = "...[truncated]";

// `n` counts repetitions and not bytes: `rep("€", 8)` is 24 bytes long.
std::string rep(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

ContentPart text(std::string t) { return content_part::Text{std::move(t)}; }
ContentPart thinking(std::string t) { return content_part::Thinking{std::move(t), std::nullopt}; }
ContentPart use(std::string id, std::string name, Json args) {
  return content_part::ToolUse{std::move(id), std::move(name), std::move(args)};
}
ContentPart result(std::string id, Json payload) {
  return content_part::ToolResult{std::move(id), std::move(payload), std::nullopt, std::nullopt};
}
// An image has no text of its own. The carried conversation shows it as `[image]`, while
// `message_text` leaves it out.
ContentPart image() {
  return content_part::Image{"0b6c1a8e-3c1f-4d0b-9a57-6f1a2b3c4d5e",
                             ".velk/images/0b6c1a8e-3c1f-4d0b-9a57-6f1a2b3c4d5e.png",
                             "image/png",
                             std::nullopt,
                             std::nullopt,
                             std::nullopt};
}
// Sets only the role and the content. The pure functions tested with it need neither an id nor a
// database.
AssistantMessage msg(MessageRole role, std::vector<ContentPart> content) {
  AssistantMessage m;
  m.role = role;
  m.content = std::move(content);
  return m;
}
AssistantMessage user(std::string t) { return msg(MessageRole::User, {text(std::move(t))}); }

// Each section has to bring its own leading blank line. With an empty `sections` the prompt's
// heading follows the introduction directly.
std::string wrapped(const std::string& sections, const std::string& prompt) {
  return kIntro + sections + "\n\nCurrent user/task prompt to answer:\n" + prompt + kAdvice;
}
// This heading applies only when there is no summary. With one the wording changes to `after that
// summary`, so the cases with both write the heading out themselves.
std::string recent_section(const std::string& recent) {
  return "\n\nRecent conversation in this VELK session (oldest to newest):\n" + recent;
}

// ---- cuts ----------------------------------------------------------------

TEST(CliPromptCut, TextCutsKeepTheBudgetAndTheCharacters) {
  // Budgets are in bytes and include the cut mark. A text that fits is returned whole. If it does
  // not fit, a budget of up to 14 leaves the bare `[truncated]`, and from 15 on there is room for
  // some text plus the 14-byte mark.
  struct Case {
    std::string text;
    std::size_t budget;
    std::string expected;
  };
  const std::string letters = "abcdefghijklmnopqrstuvwxyz";
  // With 26 letters and a budget of 20, 20 - 14 = 6 bytes remain, hence `abcdef`. Where the
  // remaining bytes end inside a character, that character is dropped whole.
  const std::vector<Case> cases = {
      {"hello", 5, "hello"},          {"", 0, ""},
      {letters, 14, "[truncated]"},   {letters, 3, "[truncated]"},
      {letters, 15, "a" + kCut},      {letters, 20, "abcdef" + kCut},
      {rep("€", 8), 20, "€€" + kCut},  // 6 bytes left: two whole characters
      {rep("€", 8), 19, "€" + kCut},   // 5 bytes left: back to one
      {rep("😀", 5), 17, kCut},         // 3 bytes left: no character fits
  };
  for (const auto& c : cases)
    EXPECT_EQ(truncate_cli_context_text(c.text, c.budget), c.expected)
        << c.text.size() << " bytes, budget " << c.budget;

  // Every cut position through characters of one to four bytes.
  const std::string mixed = rep("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 6);  // a é € 😀
  // One unit is 1 + 2 + 3 + 4 = 10 bytes, so the text has 60. Budgets from 0 to 61 cover the bare
  // mark, a cut at each offset inside each kind of character, the exact fit and one byte more than
  // needed.
  for (std::size_t budget = 0; budget <= mixed.size() + 1; ++budget) {
    const std::string cut = truncate_cli_context_text(mixed, budget);
    EXPECT_TRUE(utf8::is_valid(cut)) << "budget " << budget;
    if (budget >= mixed.size()) {
      EXPECT_EQ(cut, mixed);
    } else if (budget < 15) {
      EXPECT_EQ(cut, "[truncated]");
    } else {
      ASSERT_LE(cut.size(), budget);
      // Takes the mark off again, so that the kept text can be checked as an unchanged beginning
      // of the input.
      const std::string head = cut.substr(0, cut.size() - kCut.size());
      EXPECT_EQ(cut.substr(head.size()), kCut);
      EXPECT_TRUE(mixed.starts_with(head));
      // At most 3 bytes may be given up to reach a character boundary, which happens when a 4-byte
      // character lacks just one. Losing 4 or more would mean that a character which fitted was
      // dropped.
      EXPECT_GT(head.size() + 4, budget - kCut.size()) << "cut back further than a character";
    }
  }
}

TEST(CliPromptCut, ToolJsonIsCutAt1200Bytes) {
  // Short arguments come back as their plain JSON text, without any mark.
  const Json short_args = {{"q", "x"}};
  EXPECT_EQ(truncate_cli_context_json(short_args), R"({"q":"x"})");
  // {"q":" is 6 bytes, so 1180 letters reach 1186.
  const Json long_args = {{"q", rep("x", 1300)}};
  // The cut applies to the serialized text, so the closing quote and brace are lost. The outcome
  // is meant for reading and can no longer be parsed as JSON.
  EXPECT_EQ(truncate_cli_context_json(long_args), "{\"q\":\"" + rep("x", 1180) + kCut);
  // A 1200-byte text is whole: {"q":" and "} around 1192 letters.
  const Json exact = {{"q", rep("x", 1192)}};
  EXPECT_EQ(truncate_cli_context_json(exact), "{\"q\":\"" + rep("x", 1192) + "\"}");
  // Two-byte characters after the 7 bytes of {"qq":" straddle byte 1186:
  // the cut falls before the character, never inside.
  const Json wide = {{"qq", rep("é", 700)}};
  // 7 + 2 * 589 = 1185 bytes are kept. The next character would take bytes 1185 and 1186 counted
  // from 0, one more than the 1186 bytes available.
  EXPECT_EQ(truncate_cli_context_json(wide), "{\"qq\":\"" + rep("é", 589) + kCut);
}

// ---- the summary ---------------------------------------------------------

TEST(CliPromptSummary, OversizedSummaryKeepsHeadMarkerAndTail) {
  struct Case {
    std::string name;
    std::string summary;
    std::string expected_summary;
  };
  const std::string exact = "S" + rep("x", 63998) + "E";
  // 42613 + 74 + 21314 = 64001 bytes, one too many. The 74 middle bytes give way to the cut mark
  // and the marker, 14 + 59 = 73 bytes, which brings the text to exactly 64000.
  const std::string over = rep("H", 42613) + rep("M", 74) + rep("T", 21314);
  const std::string euros = rep("€", 21334);  // 64002 bytes
  const std::string emoji = rep("😀", 16001);  // 64004 bytes
  // Blanks around the summary are removed before it is measured, so the first case stays whole. In
  // the multi-byte cases the head is rounded down and the tail's start is rounded up to a
  // character boundary. Both only shorten the text: the euro case ends at 42612 + 73 + 21312 =
  // 63997 bytes.
  const std::vector<Case> cases = {
      {"exactly 64000 bytes, trimmed", "\n  " + exact + " \t\n", exact},
      {"one byte over", over, rep("H", 42613) + kCut + kMarker + rep("T", 21314)},
      // Head cut back from 42613 to 42612, tail start moved from 42688 to
      // 42690 (21312 bytes).
      {"three-byte characters", euros, rep("€", 14204) + kCut + kMarker + rep("€", 7104)},
      // Head 42612 bytes, tail start 42690 -> 42692.
      {"four-byte characters", emoji, rep("😀", 10653) + kCut + kMarker + rep("😀", 5328)},
  };
  for (const auto& c : cases) {
    // No recent messages are given, so the summary is the only section and the whole text can be
    // predicted.
    const std::string got = fresh_cli_session_context_prompt(c.summary, {}, "Go on");
    EXPECT_EQ(got, wrapped("\n\nEarlier compacted summary:\n" + c.expected_summary, "Go on"))
        << c.name;
    // The limit holds for the summary with its marks, not for the heading or the wrapper around
    // it.
    EXPECT_LE(c.expected_summary.size(), 64000u) << c.name;
    EXPECT_TRUE(utf8::is_valid(got)) << c.name;
  }
}

// ---- the fresh-session text ----------------------------------------------

TEST(CliPromptFresh, SectionsByWhatIsCarriedForward) {
  // The fields follow the function's own arguments: summary, recent messages, current prompt, and
  // then the complete text expected from them.
  struct Case {
    std::string name;
    std::optional<std::string> summary;
    std::vector<AssistantMessage> recent;
    std::string prompt;
    std::string expected;
  };
  const std::vector<AssistantMessage> chat = {user("Hi"),
                                              msg(MessageRole::Assistant, {text("Hello")})};
  const std::string chat_text = "user message:\nHi\n\nassistant message:\nHello";
  // A section appears only if something is left to show in it. Blank summaries, blank parts and
  // thoughts drop out, and a message with nothing left loses its label as well. The introduction,
  // the current prompt and the advice stay in each case.
  const std::vector<Case> cases = {
      {"recent only, prompt trimmed", std::nullopt, chat, "  1 \n",
       wrapped(recent_section(chat_text), "1")},
      {"summary and recent", "Sum", chat, "go",
       wrapped("\n\nEarlier compacted summary:\nSum"
               "\n\nRecent conversation after that summary (oldest to newest):\n" +
                   chat_text,
               "go")},
      {"summary only", " Sum ", {}, "go", wrapped("\n\nEarlier compacted summary:\nSum", "go")},
      {"blank summary is absent", " \n\t ", chat, "go", wrapped(recent_section(chat_text), "go")},
      {"nothing renders",
       std::nullopt,
       {msg(MessageRole::Assistant, {thinking("hm")})},
       "go",
       wrapped("", "go")},
      {"thinking left out, image shown",
       std::nullopt,
       {msg(MessageRole::Assistant, {thinking("secret plan")}), msg(MessageRole::User, {image()})},
       "go",
       wrapped(recent_section("user message:\n[image]"), "go")},
      {"tool arguments cut, blank parts dropped",
       std::nullopt,
       {msg(MessageRole::System, {text("  "), text(" rules "), text("\n")}),
        msg(MessageRole::Assistant, {use("c1", "search", Json{{"q", rep("x", 1300)}})}),
        msg(MessageRole::Tool, {result("c1", Json{{"ok", true}})})},
       "go",
       wrapped(recent_section(
                   "system message:\nrules\n\nassistant message:\n[tool call: search {\"q\":\"" +
                   rep("x", 1180) + kCut + "]\n\ntool message:\n[tool result: {\"ok\":true}]"),
               "go")},
      // The body is cut to 6000, then the labelled text again to 6000.
      {"message body cut to 6000",
       std::nullopt,
       {user(rep("b", 7000)), user("next")},
       "go",
       wrapped(
           recent_section("user message:\n" + rep("b", 5972) + kCut + "\n\nuser message:\nnext"),
           "go")},
  };
  // In the 7000-byte case the body is first cut to 5986 letters plus the mark. With its 14-byte
  // label it is 6014 bytes long and is cut again: 14 + 5972 + 14 = 6000. The first mark lies in
  // the part that is removed, so only one remains.
  for (const auto& c : cases)
    EXPECT_EQ(fresh_cli_session_context_prompt(c.summary, c.recent, c.prompt), c.expected)
        << c.name;
}

TEST(CliPromptFresh, LogsTheComponentSizesInCharacters) {
  // The capture has to exist before the call, because the record is written while the prompt is
  // being built.
  log::Capture capture;
  // Only the log record matters here, so the returned text is dropped. The multi-byte characters
  // tell characters from bytes: `€€` is 2 characters but 6 bytes.
  fresh_cli_session_context_prompt("  €€ ", {user("Hi")}, " é ");
  const auto records = capture.find("Prepared fresh CLI session context components");
  // Exactly one record is required before the first one is read.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Info);
  EXPECT_EQ(records[0].target, "velk::cli_session");
  EXPECT_EQ(records[0].field("compacted_summary_chars"), "2");
  EXPECT_EQ(records[0].field("recent_context_chars"), "16");  // "user message:\nHi"
  EXPECT_EQ(records[0].field("current_prompt_chars"), "3");   // as passed, untrimmed
}

// ---- choosing the recent conversation -------------------------------------

// A tool message answering `id` with a short result and a long text.
AssistantMessage long_tool(const std::string& id) {
  // The short result comes first, so the id that ties the message to its call is not affected by
  // the length of the text after it.
  return msg(MessageRole::Tool, {result(id, "r"), text(rep("y", 7000))});
}
// Its rendering: the body cut to 6000 and the labelled text again.
std::string long_tool_text() {
  const std::string labelled = "tool message:\n[tool result: \"r\"]\n" + rep("y", 7000);
  // Cutting the uncut labelled text once gives the same result as the two cuts in the code: 5986
  // bytes of label and body followed by the 14-byte mark, 6000 in all.
  return labelled.substr(0, 5986) + kCut;
}

TEST(CliPromptRecent, SelectionByGroupsBudgetAndCount) {
  // Compares the rendered conversation alone, without introduction, headings or prompt. An
  // expected text also shows which messages were left out.
  struct Case {
    std::string name;
    std::vector<AssistantMessage> recent;
    std::string expected;
  };
  // The cases are built step by step because most of them need loops for their messages and
  // expected texts.
  std::vector<Case> cases;
  {
    // Oldest to newest: an assistant with calls c1 and c2, a tool message
    // answering both, one answering c3, then five full user messages
    // (30010 bytes). The lone tool message fits; the first group does not.
    Case c{"tool messages join the group whose calls they answer", {}, {}};
    // This message and the tool message answering c1 and c2 can only be taken or left together. A
    // tool result without its call, or a call without its result, would make no sense to the
    // reader.
    c.recent.push_back(msg(
        MessageRole::Assistant,
        {text(rep("a", 5000)), use("c1", "t", Json::object()), use("c2", "t", Json::object())}));
    c.recent.push_back(msg(MessageRole::Tool, {result("c1", "ok"), result("c2", "ok")}));
    // No message here calls c3, so this one forms a group of its own and is judged by its own
    // size.
    c.recent.push_back(msg(MessageRole::Tool, {result("c3", "z")}));
    // Label and letters make 14 + 5972 = 5986 bytes, and the mark brings each message to 6000.
    const std::string full_user = "user message:\n" + rep("u", 5986 - 14) + kCut;
    for (int i = 0; i < 5; ++i) c.recent.push_back(user(rep("u", 6000)));
    // Selection runs from the newest message back, but the result reads from oldest to newest, so
    // the lone tool message stands first.
    c.expected = "tool message:\n[tool result: \"z\"]";
    for (int i = 0; i < 5; ++i) c.expected += "\n\n" + full_user;
    cases.push_back(std::move(c));
  }
  // The newest group alone is over budget: an assistant with six calls whose
  // text is `n` bytes (rendered n + 127) and six tool texts of 6000; after
  // the fifth, 1861 - n bytes are left for the sixth.
  struct Oversized {
    // The bytes left for the sixth tool text. The numbers add up to a budget of 32000: the
    // assistant message n + 127, five tool texts of 6000, six separators of 2 and the 1861 - n
    // left over.
    std::size_t left;
    std::string last;  // what becomes of the sixth tool text
  };
  // The rest is used by the same rule as the plain cuts: up to 14 bytes give the bare mark, 15
  // leave room for one letter, and 40 leave 26 bytes, which is `tool message:` with its line break
  // and `[tool result`. With 0 bytes the separator is omitted too.
  for (const auto& [left, last] : std::vector<Oversized>{
           {10, "\n\n[truncated]"},
           {14, "\n\n[truncated]"},
           {15, "\n\nt" + kCut},
           {40, "\n\ntool message:\n[tool result" + kCut},
           {0, ""},  // the budget is spent: nothing of the sixth
       }) {
    // The assistant's text is sized to leave the wanted rest. For 40 bytes left it has 1821
    // letters.
    const std::size_t n = 1861 - left;
    Case c{"oversized newest group, " + std::to_string(left) + " bytes left", {}, {}};
    // Shows that nothing older is added once the newest group has used up the budget, however
    // short it is.
    c.recent.push_back(user("older, left out"));
    std::vector<ContentPart> calls = {text(rep("a", n))};
    // The ids c1 to c6 are answered by the six tool messages below, which makes all seven messages
    // one group. The newest group is shown in part when it is too large, instead of being dropped.
    for (int i = 1; i <= 6; ++i) calls.push_back(use("c" + std::to_string(i), "t", Json::object()));
    c.recent.push_back(msg(MessageRole::Assistant, std::move(calls)));
    for (int i = 1; i <= 6; ++i) c.recent.push_back(long_tool("c" + std::to_string(i)));
    c.expected = "assistant message:\n" + rep("a", n) + rep("\n[tool call: t {}]", 6);
    for (int i = 0; i < 5; ++i) c.expected += "\n\n" + long_tool_text();
    c.expected += last;
    cases.push_back(std::move(c));
  }
  {
    // Fifteen single texts leave the count at 15, so the older group of
    // four is still taken whole; then the count is over and the oldest
    // message stays out although the budget would allow it.
    Case c{"a group crossing 15 texts is taken whole", {}, {}};
    c.recent.push_back(user("first"));
    // One assistant message and three answers are 4 texts, so the count goes from 15 to 19. The
    // limit is checked between groups and not inside one.
    c.recent.push_back(msg(MessageRole::Assistant,
                           {text("plan"), use("c1", "t", Json::object()),
                            use("c2", "t", Json::object()), use("c3", "t", Json::object())}));
    for (const char* id : {"c1", "c2", "c3"})
      c.recent.push_back(msg(MessageRole::Tool, {result(id, id)}));
    for (int i = 1; i <= 15; ++i) c.recent.push_back(user("m" + std::to_string(i)));
    c.expected =
        "assistant message:\nplan\n[tool call: t {}]\n[tool call: t {}]\n[tool call: t {}]"
        "\n\ntool message:\n[tool result: \"c1\"]\n\ntool message:\n[tool result: \"c2\"]"
        "\n\ntool message:\n[tool result: \"c3\"]";
    for (int i = 1; i <= 15; ++i) c.expected += "\n\nuser message:\nm" + std::to_string(i);
    cases.push_back(std::move(c));
  }
  {
    // At 15 texts the selection still goes on, so the sixteenth is taken. After that the count is
    // over the limit and `m1` stays out, although it is short.
    Case c{"sixteen single texts end the selection", {}, {}};
    for (int i = 1; i <= 17; ++i) c.recent.push_back(user("m" + std::to_string(i)));
    for (int i = 2; i <= 17; ++i)
      c.expected += (i > 2 ? "\n\n" : "") + std::string("user message:\nm") + std::to_string(i);
    cases.push_back(std::move(c));
  }
  {
    // Messages that render to nothing neither cost nor count.
    Case c{"an older group that does not fit ends the selection", {}, {}};
    // This message would fit into what is left, but the one after it does not. The selection stops
    // there and does not skip ahead, so the conversation shown has no gap in it.
    c.recent.push_back(user("oldest"));
    c.recent.push_back(user(rep("o", 6000)));
    // Each renders to 5014 bytes. With a 2-byte separator each, six take 30096 of the 32000 bytes,
    // and the 1904 left are too few for the 6000 of the next older one.
    for (int i = 0; i < 6; ++i) c.recent.push_back(user(rep("u", 5000)));
    c.recent.push_back(msg(MessageRole::Assistant, {thinking("only thoughts")}));
    for (int i = 0; i < 6; ++i)
      c.expected += (i ? "\n\n" : "") + std::string("user message:\n") + rep("u", 5000);
    cases.push_back(std::move(c));
  }
  for (const auto& c : cases) EXPECT_EQ(render_cli_fresh_context(c.recent), c.expected) << c.name;
}

// ---- the prompt's own renderings -------------------------------------------

TEST(CliPromptText, MessagesAndQueuedMessages) {
  const Json long_args = {{"q", rep("x", 1300)}};
  // Holds one part of each kind used here, to show how this rendering differs from the carried
  // conversation: thoughts are included, the arguments are not cut at 1200 bytes, and the image
  // disappears without leaving an empty paragraph.
  const AssistantMessage mixed =
      msg(MessageRole::Assistant, {text("a"), thinking("b"), use("c1", "search", long_args),
                                   result("c1", Json{{"hits", 2}}), image()});
  EXPECT_EQ(message_text(mixed), "a\n\nb\n\nTool use `search`: {\"q\":\"" + rep("x", 1300) +
                                     "\"}\n\nTool result: {\"hits\":2}");
  // Text parts are joined by a blank line, and the image between them adds no second one.
  EXPECT_EQ(provider_message_text({MessageRole::User, {text("one"), image(), text("two")}}),
            "one\n\ntwo");

  const std::string header =
      "The user sent these additional messages while you were working. Respond to them in order:";
  struct Case {
    std::string name;
    std::vector<AssistantMessage> queued;
    std::string expected;
  };
  // A single message is passed on exactly as written, without header or trimming. With several,
  // the number is the position in the queue, so leaving out a blank second message still gives
  // numbers 1 and 3. An empty queue yields the bare header.
  const std::vector<Case> cases = {
      {"one message is its text", {user(" only ")}, " only "},
      {"two are numbered",
       {user("first"), user("second")},
       header + "\n\nMessage 1:\nfirst\n\nMessage 2:\nsecond"},
      {"a blank one keeps its number",
       {user("first"), msg(MessageRole::User, {image()}), user(" third ")},
       header + "\n\nMessage 1:\nfirst\n\nMessage 3:\n third "},
      {"none", {}, header},
  };
  for (const auto& c : cases) EXPECT_EQ(queued_messages_prompt(c.queued), c.expected) << c.name;
}

// ---- from the store --------------------------------------------------------

class CliPromptStore : public EngineTest {
 protected:
  // Waits for the asynchronous preparation to finish. `Codex` appears in the error texts, and
  // `codex` is the start of a stored trigger message's source. The slot is passed by reference, so
  // a test can hand the same one to a second attempt.
  std::expected<std::string, std::string> prepare(RunTrigger trigger, const std::string& run_id,
                                                  bool fresh, TriggerMessageSlot& slot) {
    return rt::block_on(
        prepare_prompt(deps_, session_, trigger, run_id, "codex", "Codex", fresh, slot));
  }
  // For tests that do not look at the trigger message: the slot lives for this one call, so
  // nothing is remembered between two calls.
  std::expected<std::string, std::string> prepare(const std::string& run_id, bool fresh) {
    TriggerMessageSlot slot;
    return prepare(RunTrigger::UserMessage, run_id, fresh, slot);
  }
  // A completed compaction of [from, to] whose summary message holds `summary`.
  void compact(const AssistantMessage& from, const AssistantMessage& to,
               const std::string& summary) {
    // The summary message has to be stored first, because completing the compaction needs its id.
    // The source metadata marks it as written by the compaction and not as part of the
    // conversation.
    auto stored = ok(store::create_message(deps_.db, session_.id, MessageRole::System,
                                           {text(summary)}, Json{{"source", "velk-compaction"}}));
    AssistantCompaction compaction;
    // Derived from the summary message's id, so each compaction made in a test gets a different
    // one.
    compaction.id = "k-" + stored.id;
    compaction.session_id = session_.id;
    compaction.source_from_message_id = from.id;
    compaction.source_to_message_id = to.id;
    compaction.protocol_id = "codex";
    compaction.model_id = "m";
    compaction.created_at = 1;
    ok(store::create_compaction(deps_.db, compaction));
    ok(store::complete_compaction(deps_.db, compaction.id, stored.id, 2));
  }
  // Only puts the message in the queue. It becomes part of a run's prompt after a test has marked
  // it as delivered to that run, which is why the stored message and its id are returned.
  AssistantMessage queue(const std::string& text_value) {
    return ok(store::create_user_message_with_content(deps_.db, session_.id, {text(text_value)},
                                                      std::string("conn")));
  }
};

TEST_F(CliPromptStore, PromptComesFromQueueElseLastUserMessage) {
  const auto r = run();
  // With neither a queued nor a user message there is nothing to ask, and the preparation fails
  // instead of sending an empty prompt.
  EXPECT_EQ(prepare(r.id, false),
            std::unexpected(std::string("No user message found for Codex run")));

  message(MessageRole::User, {text("  first  ")});
  message(MessageRole::Assistant, {text("answer")});
  message(MessageRole::User, {text("  second  ")});
  // The latest user message is chosen, even with an assistant message between the two. Its blanks
  // are kept; only the wrapper of a fresh session trims the prompt.
  EXPECT_EQ(prepare(r.id, false), "  second  ");  // untrimmed without the wrapper

  const auto q1 = queue("more");
  const auto q2 = queue("and this");
  const auto other = queue("for another run");
  // Delivered messages take precedence over the last user message, and only those delivered to
  // this run count. The third goes to a different run and must not appear.
  ok(store::mark_queued_messages_delivered(deps_.db, session_.id, r.id, {q1.id, q2.id}));
  ok(store::mark_queued_messages_delivered(deps_.db, session_.id, run().id, {other.id}));
  EXPECT_EQ(prepare(r.id, false),
            "The user sent these additional messages while you were working. Respond to them in "
            "order:\n\nMessage 1:\nmore\n\nMessage 2:\nand this");
}

TEST_F(CliPromptStore, TriggerMessageIsStoredOncePerTurn) {
  // The name ends up in the sentence that asks for the next pass, which the test looks for below.
  session_.context.automation_name = "Daily digest";
  const auto r = run();
  TriggerMessageSlot slot;
  // A scheduled run has no question from a user, so the preparation writes one, stores it as a
  // user message and leaves it in the slot.
  const auto first = prepare(RunTrigger::Scheduled, r.id, false, slot);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(slot);
  EXPECT_TRUE(first->starts_with("--- New scheduled run at ")) << *first;
  EXPECT_NE(first->find("Run the next scheduled pass for Daily digest now."), std::string::npos);

  // The stored message, the slot and the returned prompt must agree, because a retry takes the
  // question from the slot.
  auto stored = ok(store::list_messages(deps_.db, session_.id));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], *slot);
  EXPECT_EQ(stored[0].role, MessageRole::User);
  EXPECT_EQ(stored[0].provider_metadata, (Json{{"source", "codex-trigger"}}));
  EXPECT_EQ(message_text(stored[0]), *first);
  const auto events = emitter_->events();
  // One event announces the new message and names both the run and the message, so a listener can
  // match it with the stored one.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"]["type"], "message_created");
  EXPECT_EQ(events[0]["runId"], r.id);
  EXPECT_EQ(events[0]["event"]["payload"]["message"]["id"], stored[0].id);

  // The retry of the same turn asks the same and stores nothing.
  EXPECT_EQ(prepare(RunTrigger::Scheduled, r.id, false, slot), *first);
  // The filled slot is what prevents a second message. Both the stored messages and the emitted
  // events must stay at one.
  EXPECT_EQ(ok(store::list_messages(deps_.db, session_.id)).size(), 1u);
  EXPECT_EQ(emitter_->events().size(), 1u);
}

TEST_F(CliPromptStore, FreshSessionCarriesSummaryAndRecentHistory) {
  const auto r = run();
  // With just one message the wrapper would only repeat the question, so even a fresh session gets
  // the plain text, blanks included.
  message(MessageRole::User, {text("  only this  ")});
  // One renderable message and no summary: the prompt as it is.
  EXPECT_EQ(prepare(r.id, true), "  only this  ");

  // More than one message can now be rendered, so the wrapper appears. The current question is
  // then shown twice, as the last recent message and as the prompt to answer, trimmed in both
  // places.
  message(MessageRole::Assistant, {text("Done.")});
  message(MessageRole::User, {text(" next ")});
  EXPECT_EQ(prepare(r.id, true),
            wrapped(recent_section("user message:\nonly this\n\nassistant message:\nDone.\n\nuser "
                                   "message:\nnext"),
                    "next"));

  // A compaction of the first two: the summary replaces them, and the
  // summary message itself is not shown as conversation.
  auto all = ok(store::list_messages(deps_.db, session_.id));
  // The range includes both ends: the first question and its answer are covered, and `next` stays
  // outside.
  compact(all[0], all[1], "They asked for one thing.");
  // Only one recent message is left, yet the wrapper stays, because a summary is worth carrying
  // forward by itself.
  EXPECT_EQ(
      prepare(r.id, true),
      wrapped("\n\nEarlier compacted summary:\nThey asked for one thing."
              "\n\nRecent conversation after that summary (oldest to newest):\nuser message:\nnext",
              "next"));
}

TEST_F(CliPromptStore, BlankSummaryCountsAsAbsent) {
  const auto r = run();
  const auto first = message(MessageRole::User, {text("old")});
  const auto second = message(MessageRole::Assistant, {text("older answer")});
  message(MessageRole::User, {text("new")});
  // The compaction still covers both older messages although its summary is blank. They do not
  // come back, which leaves `new` as the only message to show.
  compact(first, second, " \n\t ");
  // The summary and one renderable message: nothing to carry forward.
  EXPECT_EQ(prepare(r.id, true), "new");
}

TEST_F(CliPromptStore, StoreErrorsEndThePreparation) {
  const auto r = run();
  message(MessageRole::User, {text("hi")});
  // The user message is already in place, so without this step the preparation would succeed.
  // Dropping the table makes reading the queue fail.
  velk::testing::exec(deps_.db, "DROP TABLE assistant_message_queue");
  const auto failed = prepare(r.id, false);
  ASSERT_FALSE(failed);
  // The store's own text follows this prefix and is not compared. An error while reading the queue
  // must end the preparation and not be treated as an empty queue.
  EXPECT_TRUE(failed.error().starts_with("Failed to list delivered queued messages: "))
      << failed.error();
}

TEST_F(CliPromptStore, SystemTextCarriesTheRunningAgentsInstructions) {
  session_.context.automation_id = "a1";
  session_.context.automation_name = "Daily digest";
  // Reads `deps_` anew on each call, so the same lambda gives the text before and after the
  // services are set.
  auto text_of = [&] {
    return rt::block_on(system_prompt_text(deps_, session_, RunTrigger::ManualAutomation));
  };
  // Without the application behind the handle: no instructions.
  const std::string bare = text_of();
  EXPECT_NE(bare.find("This session belongs to the automation `Daily digest`."), std::string::npos);
  EXPECT_EQ(bare.find("Agent instructions:"), std::string::npos);

  auto services = std::make_shared<velk::testing::RecordingServices>();
  // The description is stored under a pair of ids, the second of which is the automation id set
  // above. The recorded call at the end shows the same pair.
  services->descriptions[{"w1", "a1"}] = "Be brief.";
  deps_.app.services_double = services;
  const std::string described = text_of();
  EXPECT_NE(described.find("\nAgent instructions:\nBe brief.\n"), std::string::npos);
  // Compares the whole list of recorded calls, so the description must be asked for exactly once
  // and nothing else may be recorded.
  EXPECT_EQ(services->asked(), std::vector<std::string>{"agent_description(w1, a1)"});
}

}  // namespace
}  // namespace velk::assistant::local_agent::prompt_test
