// History compaction on a real workspace database, with the summary asked of
// a loopback model endpoint (OpenAI-compatible) or of a stand-in agent CLI,
// and the rows looked at from outside with the sqlite3 shell.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "assistant/engine/compaction.h"
#include "assistant/store/repository.h"
#include "core/host_command.h"
#include "db/db_support.h"
#include "support/connections.h"
#include "support/fake_model_server.h"
#include "support/keyring_session.h"

namespace velk::assistant::engine::compaction {
namespace {

namespace fs = std::filesystem;
namespace repo = store;
using velk::testing::FakeModelServer;
using velk::testing::KeyringSession;
using velk::testing::Reply;

// Runs compact_session_history against a database and a scripted provider, then checks three
// things: the request sent, the rows stored and the history a provider would be given next. Each
// test adds messages to the session made in SetUp, queues a reply where one is needed, and
// compacts. On success a record and a system message holding the summary are stored, and
// provider_view puts that message in place of the messages it covers. Replies must be queued
// before compact, which blocks until the provider has answered.
template <class T>
T ok(boost::asio::awaitable<std::expected<T, std::string>> task) {
  auto r = rt::block_on(std::move(task));
  // Throws because a gtest ASSERT can only return from a void function; the exception fails the
  // running test and carries the store's error text.
  if (!r) throw std::runtime_error("operation failed: " + r.error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// One chat-completions stream: a chunk per delta, then [DONE].
std::string sse(const std::vector<std::pair<std::string, std::string>>& deltas) {
  // The key is inserted as it stands and the text is JSON-quoted, so {"content", "Hi"} becomes a
  // chunk whose delta is {"content":"Hi"}. Other keys, such as reasoning_content, pass through the
  // same way.
  std::string out;
  for (const auto& [key, text] : deltas)
    out += fmt::format("data: {{\"choices\":[{{\"index\":0,\"delta\":{{\"{}\":{}}}}}]}}\n\n", key,
                       json::quote(text));
  // The closing chunk has an empty delta and only gives the finish reason, so it adds no text to
  // the summary.
  out +=
      "data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\ndata: "
      "[DONE]\n\n";
  return out;
}

class Compaction : public velk::testing::DbTest {
 protected:
  // The path names a file that nothing here creates. The setting lives outside the fixture, so the
  // destructor has to reset it for the tests that follow.
  Compaction() { host::set_flatpak_info_path_for_testing(root() / "no-flatpak-info"); }
  ~Compaction() override { host::reset_flatpak_info_path_for_testing(); }

  void SetUp() override {
    pool_ = velk::testing::open_ok(root());
    ASSERT_TRUE(pool_);
    session_ =
        ok(repo::create_session(pool_, SessionKind::Interactive, std::nullopt, SessionContext{}));
  }

  ProviderConnection openai() const {
    return testing::hosted_connection("c1", "openai", server_.url(), "summariser-1");
  }

  AssistantMessage add(MessageRole role, std::vector<ContentPart> content) {
    return ok(repo::create_message(pool_, session_.id, role, std::move(content), std::nullopt));
  }
  AssistantMessage add_text(MessageRole role, const std::string& text) {
    return add(role, {content_part::Text{text}});
  }

  // The result is returned unopened because tests need both of its levels: the outer one holds an
  // error when compaction failed, and a successful but empty inner one means there was nothing to
  // compact.
  CompactionResult compact(const ProviderConnection& c, CompactionTrigger trigger, bool allow_small,
                           std::optional<std::string> run_id = std::nullopt,
                           std::optional<fs::path> dir = std::nullopt) {
    return rt::block_on(compact_session_history(pool_, session_, c, std::move(run_id),
                                                std::move(dir), trigger, allow_small));
  }

  // Reads the messages from the database on each call, so rows added or deleted since the last
  // call are taken into account.
  std::vector<AssistantMessage> provider_view() {
    auto stored = ok(repo::list_messages(pool_, session_.id));
    return ok(provider_history_messages(pool_, session_.id, std::move(stored)));
  }

  // Goes to the database file through the shell instead of the pool. Columns are separated by |
  // and each row ends in a newline, which the expected strings include.
  std::string sql(const std::string& statement) { return velk::testing::shell(file(), statement); }
  // Gives compactions first, then messages: "0|3\n" is no compaction and three messages.
  std::string counts() {
    return sql(
        "SELECT (SELECT count(*) FROM assistant_compactions), (SELECT count(*) FROM "
        "assistant_messages)");
  }

  KeyringSession keyring_;
  FakeModelServer server_;
  PoolPtr pool_;
  // The test's own copy of the session row. Changes to it reach the database only through a store
  // call, and changes made with sql() have to be repeated here by hand.
  AssistantSession session_;
};

TEST_F(Compaction, StoresTheSummaryAndTheProviderSeesItInPlaceOfTheWindow) {
  auto q = add_text(MessageRole::User, "What is in a.txt?");
  auto a = add(MessageRole::Assistant,
               {content_part::Thinking{"let me look", std::nullopt},
                content_part::ToolUse{"c1", "read_file", Json{{"path", "a.txt"}}}});
  auto t =
      add(MessageRole::Tool, {content_part::ToolResult{"c1", Json{{"content", "hello"}}, 1, 2}});
  auto last = add_text(MessageRole::Assistant, "It says hello.");
  // Joined, the deltas read "  The user asked. \n"; the stored summary must come out trimmed as
  // "The user asked."
  server_.push(Reply{.body = sse({{"content", "  The user"}, {"content", " asked. \n"}})});

  auto result = compact(openai(), CompactionTrigger::Manual, true);
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(*result);
  const auto& [record, summary] = **result;

  // The request: the instruction, then the transcript of the window, no
  // tools, 4096 tokens at most. Keeping 2 of 4 would start the kept part
  // with the tool result; its assistant message would leave fewer than 2
  // before it, so the window grows past the result instead.
  ASSERT_EQ(server_.requests().size(), 1u);
  const Json body = *json::parse(server_.requests()[0].body);
  EXPECT_EQ(body["model"], "summariser-1");
  EXPECT_EQ(body["max_completion_tokens"], 4096);
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_FALSE(body.contains("temperature"));
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0],
            Json({{"content", std::string(kSummarizationInstruction)}, {"role", "system"}}));
  EXPECT_EQ(body["messages"][1]["role"], "user");
  // The assistant message also held a thinking part, "let me look", which must not reach the
  // summariser.
  EXPECT_EQ(
      body["messages"][1]["content"],
      fmt::format(
          "Transcript to summarize:\n\n[user message {}]\nWhat is in a.txt?\n\n[assistant message "
          "{}]\n[tool call: read_file {{\"path\":\"a.txt\"}}]\n\n[tool message {}]\n[tool result: "
          "{{\"content\":\"hello\"}}]",
          q.id, a.id, t.id));

  // The record, completed, and the summary message.
  EXPECT_EQ(record.session_id, session_.id);
  EXPECT_EQ(record.trigger, CompactionTrigger::Manual);
  EXPECT_EQ(record.strategy, CompactionStrategy::LocalSummary);
  EXPECT_EQ(record.status, CompactionStatus::Completed);
  EXPECT_EQ(record.source_from_message_id, q.id);
  EXPECT_EQ(record.source_to_message_id, t.id);
  EXPECT_EQ(record.summary_message_id, summary.id);
  EXPECT_EQ(record.created_run_id, std::nullopt);
  EXPECT_EQ(record.protocol_id, "openai");
  EXPECT_EQ(record.model_id, "summariser-1");
  // Four messages are stored, but the window ends with the tool result, so three were summarised
  // and the last answer stays as it is.
  EXPECT_EQ(record.input_message_count, 3);
  EXPECT_TRUE(record.completed_at);
  EXPECT_EQ(record.error, std::nullopt);
  EXPECT_EQ(
      sql(fmt::format("SELECT status, trigger, strategy FROM assistant_compactions WHERE id = '{}'",
                      record.id)),
      "\"completed\"|\"manual\"|\"local_summary\"\n");

  EXPECT_EQ(summary.role, MessageRole::System);
  EXPECT_EQ(summary.content, std::vector<ContentPart>{content_part::Text{
                                 std::string(kSummaryPrefix) + "\n\nThe user asked."}});
  ASSERT_TRUE(summary.provider_metadata);
  const std::string meta = sql(fmt::format(
      "SELECT provider_metadata_json FROM assistant_messages WHERE id = '{}'", summary.id));
  // The creation time comes from the clock, so it is taken from the returned message; the other
  // values are known in advance. Comparing the raw text also fixes the key order and the spelling
  // of the stored names.
  EXPECT_EQ(
      meta,
      fmt::format(
          R"({{"compactionId":"{}","createdAt":{},"source":"velk-compaction",)"
          R"("sourceFromMessageId":"{}","sourceToMessageId":"{}","strategy":"local_summary",)"
          R"("trigger":"manual"}})"
          "\n",
          record.id, (*summary.provider_metadata)["createdAt"].get<std::int64_t>(), q.id, t.id));

  // The provider now sees the summary and what followed the window.
  auto view = provider_view();
  // Five messages are stored by now, the summary last of all. The view moves it to the front and
  // keeps only what came after the tool result.
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view[0].id, summary.id);
  EXPECT_EQ(view[1].id, last.id);

  // A second compaction covers the first summary and what follows it; the
  // provider then starts with the new summary only.
  auto next = add_text(MessageRole::User, "Thanks");
  server_.push(Reply{.body = sse({{"content", "Second."}})});
  auto run = ok(repo::create_run(pool_, session_.id, RunStatus::Running, RunTrigger::UserMessage,
                                 "c1", "openai", "summariser-1", std::nullopt, std::nullopt));
  // The candidates are what the provider saw: first summary, last answer, "Thanks". Of three, one
  // is kept, so the window covers the first two.
  auto second = compact(openai(), CompactionTrigger::ErrorRecovery, true, run.id);
  ASSERT_TRUE(second && *second) << (second ? "nothing" : second.error());
  const auto& [record2, summary2] = **second;
  // The range follows the provider's order, not the stored one: the first summary was stored after
  // the message that ends this window.
  EXPECT_EQ(record2.source_from_message_id, summary.id);
  EXPECT_EQ(record2.source_to_message_id, last.id);
  EXPECT_EQ(record2.created_run_id, run.id);
  EXPECT_EQ(record2.trigger, CompactionTrigger::ErrorRecovery);
  const Json body2 = *json::parse(server_.requests().at(1).body);
  EXPECT_TRUE(body2["messages"][1]["content"].get<std::string>().starts_with(fmt::format(
      "Transcript to summarize:\n\n[system message {}]\n{}", summary.id, kSummaryPrefix)));
  view = provider_view();
  // The first summary is stored after the end of the new window, yet it must not reappear beside
  // the new one, whose text already covers it.
  ASSERT_EQ(view.size(), 2u);
  EXPECT_EQ(view[0].id, summary2.id);
  EXPECT_EQ(view[1].id, next.id);

  // A deleted summary takes its compaction out of use: the one before it
  // applies again, and without any the provider sees every message.
  ok(repo::delete_message(pool_, summary2.id));
  view = provider_view();
  // The first summary again, then the last answer and "Thanks", the two messages after its window
  // that are not summaries.
  ASSERT_EQ(view.size(), 3u);
  EXPECT_EQ(view[0].id, summary.id);
  ok(repo::delete_message(pool_, summary.id));
  // With both summaries gone, the four original messages and "Thanks" are left, although both
  // compaction records still exist.
  EXPECT_EQ(provider_view().size(), 5u);
}

TEST_F(Compaction, NothingIsWrittenWithoutANonEmptySummary) {
  for (int i = 0; i < 3; ++i) add_text(i % 2 ? MessageRole::Assistant : MessageRole::User, "m");
  const std::string before = counts();
  ASSERT_EQ(before, "0|3\n");

  struct Case {
    std::string name;
    Reply reply;
    std::string error;
  };
  // Thinking does not count as summary text, and the blank case includes a no-break space, so
  // trimming has to go beyond ASCII. For the HTTP failure the message carries the standard phrase
  // for 500, not the server's "Oops". In the last case text has already arrived when the error
  // does; it must be dropped, not stored as a short summary.
  const std::vector<Case> cases = {
      {"only thinking", Reply{.body = sse({{"reasoning_content", "hmm"}})},
       "Compaction summary was empty"},
      {"blank text", Reply{.body = sse({{"content", " \n\t\u00a0"}})},
       "Compaction summary was empty"},
      {"an HTTP failure",
       Reply{.status = 500, .reason = "Oops", .content_type = "text/plain", .body = "down"},
       "provider request failed: HTTP 500 Internal Server Error: down"},
      {"an error inside the stream after some text",
       Reply{.body = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"partial\"}}]}\n\n"
                     "data: {\"error\":{\"message\":\"overloaded\"}}\n\ndata: [DONE]\n\n"},
       "overloaded"},
  };
  for (const auto& c : cases) {
    server_.push(c.reply);
    auto r = compact(openai(), CompactionTrigger::Manual, true);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    // Neither table may grow, so the compaction record too is written only once a usable summary
    // is there.
    EXPECT_EQ(counts(), before) << c.name;
  }

  // An unknown protocol fails before any request.
  const auto requests = server_.requests().size();
  auto unknown = openai();
  unknown.protocol_id = "gopher";
  auto r = compact(unknown, CompactionTrigger::Manual, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "provider is not configured");
  EXPECT_EQ(server_.requests().size(), requests);
  EXPECT_EQ(counts(), before);
}

TEST_F(Compaction, AFailureWhileStoringLeavesTheRecordRunningAndUnused) {
  add_text(MessageRole::User, "a");
  add_text(MessageRole::Assistant, "b");
  // The database refuses the summary message, as a full disk would.
  sql("CREATE TRIGGER refuse_summary BEFORE INSERT ON assistant_messages WHEN NEW.role = "
      "'\"system\"' "
      "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  server_.push(Reply{.body = sse({{"content", "summary"}})});
  auto r = compact(openai(), CompactionTrigger::Manual, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to create assistant message: database or disk is full");
  // The record is inserted before the summary message and completed after it, so a failure in
  // between leaves it running with no summary id.
  EXPECT_EQ(sql("SELECT status, summary_message_id IS NULL FROM assistant_compactions"),
            "\"running\"|1\n");
  auto view = provider_view();
  // The running record has no effect on the history: both original messages are still sent.
  ASSERT_EQ(view.size(), 2u);
  EXPECT_FALSE(is_summary_message(view[0]));

  // The next compaction works over the same window.
  sql("DROP TRIGGER refuse_summary");
  server_.push(Reply{.body = sse({{"content", "summary"}})});
  r = compact(openai(), CompactionTrigger::Manual, true);
  ASSERT_TRUE(r && *r) << (r ? "nothing" : r.error());
  // Both messages are in the window, since two candidates are compacted whole, so only the new
  // summary is left. The record still marked running does not get in the way.
  EXPECT_EQ(provider_view().size(), 1u);
}

TEST_F(Compaction, TooShortAHistoryAsksNoProvider) {
  add_text(MessageRole::User, "only one");
  add_text(MessageRole::System, "not a candidate");
  auto r = compact(openai(), CompactionTrigger::Manual, true);
  ASSERT_TRUE(r) << r.error();
  // Having nothing to compact is a success with an empty value, not an error. The plain system
  // message does not count, which leaves one candidate, too few even with allow_small.
  EXPECT_FALSE(*r);
  // Without the small-window rule, 3 candidates are far too few.
  add_text(MessageRole::Assistant, "two");
  add_text(MessageRole::User, "three");
  r = compact(openai(), CompactionTrigger::Automatic, false);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(counts(), "0|4\n");
}

TEST_F(Compaction, AnAgentCliSummarisesInTheWorkingDirectoryAndRotates) {
  // A stand-in codex that notes where it ran and what it read.
  const fs::path cli = root() / "bin" / "codex";
  const fs::path work = root() / "work";
  fs::create_directories(cli.parent_path());
  fs::create_directories(work);
  // The script records its directory, reads its input to the end and then prints a single event
  // with the answer. The temporary stream closes at the end of this statement, so the file is
  // complete before it is made executable and run.
  std::ofstream(cli)
      << "#!/bin/sh\npwd > '" << (root() / "cwd").string() << "'\ncat > '"
      << (root() / "stdin").string() << "'\n"
      << "echo '{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":\" "
         "codex "
         "summary \"}}'\n";
  fs::permissions(cli, fs::perms::owner_all);
  ProviderConnection codex;
  codex.id = "cx";
  codex.protocol_id = "codex";
  codex.provider_id = "codex";
  codex.base_url = cli.string();
  codex.model_id = "gpt-5.4";

  add_text(MessageRole::User, "hello");
  add_text(MessageRole::Assistant, "hi");
  auto run = ok(repo::create_run(pool_, session_.id, RunStatus::Running, RunTrigger::UserMessage,
                                 "cx", "codex", "gpt-5.4", std::nullopt, std::nullopt));
  auto r = compact(codex, CompactionTrigger::Automatic, true, run.id, work);
  ASSERT_TRUE(r && *r) << (r ? "nothing" : r.error());
  EXPECT_EQ((*r)->compaction.strategy, CompactionStrategy::SessionRotationSummary);
  EXPECT_EQ((*r)->compaction.trigger, CompactionTrigger::Automatic);
  EXPECT_EQ((*r)->summary_message.content, std::vector<ContentPart>{content_part::Text{
                                               std::string(kSummaryPrefix) + "\n\ncodex summary"}});
  std::ifstream cwd(root() / "cwd");
  std::string ran_in;
  std::getline(cwd, ran_in);
  // Compared with the canonical path because the temporary directory may be reached through a
  // symbolic link, which the shell can report resolved.
  EXPECT_EQ(fs::path(ran_in), fs::canonical(work));

  // The CLI's own conversation is forgotten once, and only when there is one.
  session_.context.cli_session_id = "thread-1";
  session_.context.cli_session_provider = "codex";
  // A value that any current clock reading exceeds, so the check below can tell that the timestamp
  // moved on.
  session_.updated_at = 5;
  session_ = ok(repo::update_session(pool_, session_));
  ok(reset_cli_session_for_rotation(pool_, session_));
  EXPECT_EQ(session_.context.cli_session_id, std::nullopt);
  EXPECT_EQ(session_.context.cli_session_provider, std::nullopt);
  EXPECT_GT(session_.updated_at, 5);
  // The reset has to change the session passed in and the stored row alike.
  EXPECT_EQ(*ok(repo::get_session(pool_, session_.id)), session_);

  // The row and the copy both get 7, and no CLI conversation is left to forget. The second reset
  // must therefore write nothing: a fresh timestamp in either place would show.
  sql(fmt::format("UPDATE assistant_sessions SET updated_at = 7 WHERE id = '{}'", session_.id));
  session_.updated_at = 7;
  ok(reset_cli_session_for_rotation(pool_, session_));
  EXPECT_EQ(session_.updated_at, 7);
  EXPECT_EQ(
      sql(fmt::format("SELECT updated_at FROM assistant_sessions WHERE id = '{}'", session_.id)),
      "7\n");
}

}  // namespace
}  // namespace velk::assistant::engine::compaction
