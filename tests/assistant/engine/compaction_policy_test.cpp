// The compaction rules on values alone: when a turn compacts on its own,
// which messages a compaction covers, the transcript the summariser reads,
// context-limit errors and the text the user then reads, and the history a
// provider sees after a compaction.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "assistant/engine/compaction.h"

namespace velk::assistant::engine::compaction {
namespace {

using R = MessageRole;

AssistantMessage message(std::string id, R role, std::vector<ContentPart> content = {}) {
  AssistantMessage m;
  m.id = std::move(id);
  m.session_id = "s";
  m.role = role;
  m.content = std::move(content);
  return m;
}

AssistantMessage text_message(std::string id, R role, std::string text) {
  return message(std::move(id), role, {content_part::Text{std::move(text)}});
}

AssistantMessage summary(std::string id, std::string source = std::string(kSummarySource)) {
  auto m = text_message(std::move(id), R::System, "summary");
  m.provider_metadata = Json{{"source", source}};
  return m;
}

// Messages named m0, m1, ... with the roles given as letters: u(ser),
// a(ssistant), t(ool), s(ystem), S(ummary).
std::vector<AssistantMessage> history(std::string_view roles) {
  std::vector<AssistantMessage> out;
  for (std::size_t i = 0; i < roles.size(); ++i) {
    const std::string id = fmt::format("m{}", i);
    switch (roles[i]) {
      case 'u':
        out.push_back(text_message(id, R::User, "q"));
        break;
      case 'a':
        out.push_back(text_message(id, R::Assistant, "a"));
        break;
      case 't':
        out.push_back(message(id, R::Tool, {content_part::ToolResult{"c", Json("ok")}}));
        break;
      case 's':
        out.push_back(text_message(id, R::System, "sys"));
        break;
      case 'S':
        out.push_back(summary(id));
        break;
    }
  }
  return out;
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// A text message whose rendering is exactly `bytes` long.
AssistantMessage sized(std::string id, std::size_t bytes) {
  return text_message(std::move(id), R::User, std::string(bytes, 'x'));
}

TEST(CompactionPolicy, AutomaticCompactionCountsMessagesAndBytes) {
  // 40 messages of 2984 rendered bytes + 16 each make 120000 exactly.
  auto at_threshold = [](std::size_t last_bytes) {
    std::vector<AssistantMessage> m;
    for (int i = 0; i < 39; ++i) m.push_back(sized(fmt::format("m{}", i), 2984));
    m.push_back(sized("last", last_bytes));
    return m;
  };
  EXPECT_TRUE(should_auto_compact(at_threshold(2984), {}));
  EXPECT_FALSE(should_auto_compact(at_threshold(2983), {}));
  EXPECT_FALSE(should_auto_compact({}, {}));

  // 39 messages never do, whatever their size.
  std::vector<AssistantMessage> huge;
  for (int i = 0; i < 39; ++i) huge.push_back(sized(fmt::format("m{}", i), 1'000'000));
  EXPECT_FALSE(should_auto_compact(huge, {}));

  // Summaries neither count towards the 40 nor add bytes.
  auto with_summary = at_threshold(2984);
  with_summary.back() = summary("last");
  with_summary.back().content = {content_part::Text{std::string(1'000'000, 'x')}};
  EXPECT_FALSE(should_auto_compact(with_summary, {}));
  auto below_with_summary = at_threshold(2983);
  below_with_summary.push_back(with_summary.back());
  EXPECT_FALSE(should_auto_compact(below_with_summary, {}));

  // The tool definitions count: name, description and compact schema.
  tools::ToolDefinition tool{"abc", "de", Json{{"k", 1}}};  // 3 + 2 + 7 bytes
  auto short_by_12 = at_threshold(2984 - 12);
  EXPECT_FALSE(should_auto_compact(short_by_12, {}));
  EXPECT_TRUE(should_auto_compact(short_by_12, {tool}));
  EXPECT_FALSE(should_auto_compact(at_threshold(2984 - 13), {tool}));
}

TEST(CompactionPolicy, WindowSelection) {
  struct Case {
    std::string name;
    std::string roles;
    bool allow_small;
    std::optional<std::size_t> window;  // how many candidates it covers
  };
  const std::string u39 = repeat("u", 39);
  const std::string u40 = repeat("u", 40);
  // Candidate 24 of 40 is the second of three tool results (23, 24, 25).
  // Of 40, split 24 falls on the second of the tool results 23 to 25, whose
  // assistant message (22) would leave fewer than 24.
  const std::string tools_at_split = repeat("u", 22) + "attt" + repeat("u", 14);
  // Of 45, split 29 falls on the second of 28 to 30, asked for at 27.
  const std::string tools_back = repeat("u", 27) + "attt" + repeat("u", 14);
  // Of 19 on request, split 3 falls on the second of 2 to 4, asked for at 1.
  const std::string tools_small = "uattt" + repeat("u", 14);
  const std::vector<Case> cases = {
      {"39 candidates are too few for automatic compaction", u39, false, std::nullopt},
      {"40 candidates give the first 24", u40, false, 24},
      {"a plain system message is no candidate", "s" + u39, false, std::nullopt},
      {"a summary is a candidate", "S" + u39, false, 24},
      {"one candidate is too few even on request", "u", true, std::nullopt},
      {"two candidates are both compacted", "ua", true, 2},
      {"three keep one", "uau", true, 2},
      {"twenty keep sixteen", repeat("ua", 10), true, 4},
      {"a split inside tool results moves back to their assistant message", tools_back, false, 27},
      {"moving back below the minimum moves forward instead", tools_at_split, false, 26},
      {"on request, back to the assistant message when at least 2 stay before it",
       "uuattt" + repeat("u", 14), true, 2},
      {"on request, forward when fewer than 2 would remain", tools_small, true, 5},
      {"all kept candidates being tool results give no window", "ua" + repeat("t", 16), true,
       std::nullopt},
      {"tool results back to the first candidate leave the split", repeat("t", 20), true, 4},
  };
  for (const auto& c : cases) {
    auto w = select_compaction_window(history(c.roles), c.allow_small);
    ASSERT_EQ(w.has_value(), c.window.has_value()) << c.name;
    if (!w) continue;
    EXPECT_EQ(w->messages.size(), *c.window) << c.name;
    EXPECT_EQ(w->first_message_id, w->messages.front().id) << c.name;
    EXPECT_EQ(w->last_message_id, w->messages.back().id) << c.name;
  }

  // The window skips plain system messages but keeps their neighbours' order.
  auto w = select_compaction_window(history("usau"), true);
  ASSERT_TRUE(w);
  ASSERT_EQ(w->messages.size(), 2u);
  EXPECT_EQ(w->first_message_id, "m0");
  EXPECT_EQ(w->last_message_id, "m2");
}

TEST(CompactionPolicy, SummaryMessagesAreRecognisedByTheirSourceOnly) {
  EXPECT_TRUE(is_summary_message(summary("x")));
  EXPECT_FALSE(is_summary_message(summary("x", "velk-compaction ")));
  auto numeric = summary("x");
  numeric.provider_metadata = Json{{"source", 1}};
  EXPECT_FALSE(is_summary_message(numeric));
  auto user = summary("x");  // the role is not looked at
  user.role = R::User;
  EXPECT_TRUE(is_summary_message(user));
  EXPECT_FALSE(is_summary_message(text_message("x", R::System, "summary")));
}

TEST(CompactionPolicy, RenderingCutsAtCharacterBoundaries) {
  // 4001 bytes of JSON (quotes included) render as the first 4000.
  const Json ascii(std::string(3999, 'a'));
  EXPECT_EQ(truncate_json(ascii, 4000), "\"" + std::string(3999, 'a') + "...[truncated]");
  EXPECT_EQ(truncate_json(Json(std::string(3998, 'a')), 4000),
            "\"" + std::string(3998, 'a') + "\"");

  // A two-byte character straddling the cut is left out whole.
  const Json straddle(std::string(3998, 'a') + "é");  // bytes 3999 and 4000 (0-based) hold é
  EXPECT_EQ(truncate_json(straddle, 4000), "\"" + std::string(3998, 'a') + "...[truncated]");

  const std::vector<ContentPart> parts = {
      content_part::Text{"hello"},
      content_part::Thinking{"hidden", std::nullopt},
      content_part::Text{""},
      content_part::ToolUse{"c1", "read_file", Json{{"path", "a.txt"}}},
      content_part::ToolResult{"c1", Json{{"ok", true}}, std::nullopt, std::nullopt},
      content_part::Image{"i", ".velk/images/i.png", "image/png", std::nullopt, std::nullopt,
                          std::nullopt},
  };
  EXPECT_EQ(render_content_parts(parts, 4000, 8000),
            "hello\n\n[tool call: read_file {\"path\":\"a.txt\"}]\n[tool result: "
            "{\"ok\":true}]\n[image]");
  EXPECT_EQ(render_content_parts(parts, 3, 4),
            "hello\n\n[tool call: read_file {\"p...[truncated]]\n[tool result: "
            "{\"ok...[truncated]]\n[image]");
  EXPECT_EQ(content_text(parts), "hello\n");
}

TEST(CompactionPolicy, TranscriptKeepsHeadAndTailPastItsBudget) {
  // "[user message m0]\n" is 18 bytes.
  const std::string header = "[user message m0]\n";
  auto one = [&](std::string body) {
    return std::vector{text_message("m0", R::User, std::move(body))};
  };

  const std::string whole(96000 - header.size(), 'x');
  EXPECT_EQ(transcript_for_summary(one(whole)), "Transcript to summarize:\n\n" + header + whole);

  // One byte more: head of 32000, the marker, tail of 64000. The head's cut
  // falls inside a three-byte character, the tail's start after one.
  // The € takes bytes 31999 to 32001 of the joined text.
  const std::string body = std::string(31999 - header.size(), 'h') + "€" + std::string(63999, 't');
  ASSERT_EQ(header.size() + body.size(), 96001u);
  const std::string out = transcript_for_summary(one(body));
  const std::string joined = header + body;
  const std::string head = joined.substr(0, 31999);  // back before the €
  const std::string tail(63999, 't');                // forward past its last byte
  EXPECT_EQ(
      out,
      "Transcript to summarize. The middle was omitted because it exceeded the summarizer budget; "
      "preserve all concrete information visible here.\n\n" +
          head + "\n\n[... middle omitted during compaction ...]\n\n" + tail);

  // Several messages: each under its header, joined by a blank line.
  EXPECT_EQ(
      transcript_for_summary({text_message("a", R::User, "hi"),
                              message("b", R::Tool, {content_part::ToolResult{"c", Json(1)}})}),
      "Transcript to summarize:\n\n[user message a]\nhi\n\n[tool message b]\n[tool result: 1]");
}

TEST(CompactionPolicy, ContextLimitErrors) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"HTTP 400: This model's maximum context length is 8192 tokens", true},
      {"Prompt Is Too Long", true},
      {"prompt was too long", false},
      {"input_too_large", true},
      {"INPUT TOKENS exceed", true},
      {"request exceeds the model's window", true},
      {"the input exceeds context", true},
      {"Token Limit reached", true},
      {"rate limit exceeded", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(is_context_limit_error(text), expected) << text;
}

TEST(CompactionPolicy, ContextLimitFailureTextFollowsTheAttempt) {
  const std::string pre =
      "The request could not complete because the conversation context is too large for the "
      "provider's "
      "current turn limit. ";
  CompactionAttempt attempt;
  EXPECT_EQ(
      context_limit_failure_message("The request", "too long", attempt),
      pre +
          "VELK tried automatic compaction when possible. Run `/compact` or start a new thread, "
          "then retry.\n\nProvider error: too long");
  EXPECT_EQ(context_limit_failure_message("The request", "too long; run `/compact` first", attempt),
            "too long; run `/compact` first");

  attempt.record_nothing_to_compact();
  EXPECT_EQ(attempt.state(), CompactionAttempt::State::NothingToCompact);
  EXPECT_EQ(context_limit_failure_message("The request", "x; run `/compact`", attempt),
            pre +
                "Automatic compaction ran but found nothing it could summarize, so the history is "
                "unchanged. Compacting again will not help; start a new thread to continue.\n\n"
                "Provider error: x; run `/compact`");

  // The first failure stays; a later nothing-to-compact does not replace it.
  attempt.record_failure("first");
  attempt.record_failure("second");
  attempt.record_nothing_to_compact();
  EXPECT_EQ(
      context_limit_failure_message("Codex", "e", attempt),
      "Codex could not complete because the conversation context is too large for the provider's "
      "current turn limit. Automatic compaction failed, so the history is unchanged: first "
      "Compacting manually will most likely fail the same way; start a new thread to continue."
      "\n\nProvider error: e");

  attempt.record_success();
  EXPECT_EQ(attempt, CompactionAttempt{});
}

TEST(CompactionPolicy, ProviderErrorsAndSummaryRunIds) {
  EXPECT_EQ(provider_error_message(assistant::providers::ProviderError::not_configured()),
            "provider is not configured");
  EXPECT_EQ(provider_error_message(assistant::providers::ProviderError::not_implemented()),
            "provider transport is not implemented yet");
  EXPECT_EQ(provider_error_message(assistant::providers::ProviderError::request("HTTP 500: x")),
            "provider request failed: HTTP 500: x");

  EXPECT_EQ(compaction_summary_run_id("s1", std::string("r1")), "compaction-r1");
  const std::string outside = compaction_summary_run_id("s1", std::nullopt);
  ASSERT_TRUE(outside.starts_with("compaction-s1-")) << outside;
  EXPECT_GT(std::stoll(outside.substr(14)), 1'700'000'000'000LL);

  EXPECT_EQ(strategy_for_protocol("codex"), CompactionStrategy::SessionRotationSummary);
  EXPECT_EQ(strategy_for_protocol("Codex"), CompactionStrategy::LocalSummary);
  EXPECT_EQ(strategy_for_protocol("openai"), CompactionStrategy::LocalSummary);
}

TEST(CompactionPolicy, ProviderHistoryStartsWithTheNewestSummary) {
  auto messages = history("uaua");
  auto old_summary = summary("old");
  auto new_summary = summary("new");
  // Stored order: m0 m1 old m2 m3 new
  std::vector<AssistantMessage> stored = {messages[0], messages[1], old_summary,
                                          messages[2], messages[3], new_summary};
  AssistantCompaction c;
  c.summary_message_id = "new";
  c.source_to_message_id = "m1";
  auto ids = [](const std::vector<AssistantMessage>& ms) {
    std::string out;
    for (const auto& m : ms) out += m.id + " ";
    return out;
  };
  EXPECT_EQ(ids(provider_history_messages_with_compaction(stored, c)), "new m2 m3 ");
  EXPECT_EQ(ids(provider_history_messages_with_compaction(stored, std::nullopt)),
            "m0 m1 old m2 m3 new ");

  // A deleted summary, an unknown range end or a record without them: all.
  for (auto [summary_id, to_id] :
       std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{
           {"gone", "m1"}, {"new", "gone"}, {std::nullopt, "m1"}, {"new", std::nullopt}}) {
    c.summary_message_id = summary_id;
    c.source_to_message_id = to_id;
    EXPECT_EQ(ids(provider_history_messages_with_compaction(stored, c)), "m0 m1 old m2 m3 new ");
  }
}

}  // namespace
}  // namespace velk::assistant::engine::compaction
