// The manual compaction command through the command table, on a started
// application state with a real workspace database, the loopback model
// endpoint and a stand-in agent CLI.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "assistant/engine/compaction.h"
#include "assistant/engine/session_gate.h"
#include "assistant/store/repository.h"
#include "core/host_command.h"
#include "support/connections.h"
#include "support/eventually.h"
#include "support/fake_model_server.h"
#include "support/keyring_session.h"
#include "workspace_commands_fixture.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
namespace repo = assistant::store;
using assistant::AssistantSession;
using assistant::MessageRole;
using assistant::RunStatus;
using testing::FakeModelServer;
using testing::KeyringSession;
using testing::Reply;

// Keeps the events in the order they arrive. The mutex lets commands emit from other threads; the
// tests read `events` directly, once the command has answered.
class RecordingEmitter final : public EventEmitter {
 public:
  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex);
    // The name arrives as a view, so it is copied into a string that can outlive the call.
    events.emplace_back(std::string(event), payload);
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;
};

// Stands for a front end that can't be reached. The exception's text matters: the last test finds
// it again at the end of the command's error.
struct ThrowingEmitter final : EventEmitter {
  void emit(std::string_view, const Json&) override {
    throw std::runtime_error("the window is gone");
  }
};

// Builds a streamed chat answer: one chunk holding the whole text, then the end marker.
// `json::quote` adds the quotation marks and escapes, so the literal around it has none; "ok"
// becomes `"content":"ok"`.
std::string summary_stream(const std::string& text) {
  return "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":" + json::quote(text) +
         "}}]}\n\ndata: [DONE]\n\n";
}

// Runs a repository task to its end on the calling thread and unwraps it. An error becomes an
// exception, which fails the running test at once instead of letting it go on with a missing
// value.
template <class T>
T ok_task(boost::asio::awaitable<std::expected<T, std::string>> task) {
  auto r = rt::block_on(std::move(task));
  if (!r) throw std::runtime_error("operation failed: " + r.error());
  // For `void` there is no value to move out, so the return must be dropped at compile time.
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

class CompactCommand : public testing::WorkspaceCommandsTest {
 protected:
  CompactCommand() {
    // Points the sandbox check at a path inside the test's own home, so the result doesn't depend
    // on how the test run itself is hosted. The override lives outside the fixture, which is why
    // the destructor has to undo it.
    host::set_flatpak_info_path_for_testing(home_.root() / "no-flatpak-info");
    workspace_ = create();
    app_.events = emitter_;
    // The tests read and write rows through the workspace's own pool, beside the command under
    // test, so they see what the command really stored.
    pool_ = *rt::block_on(state().workspace_db(workspace_));
    add_connection(testing::hosted_connection("hosted", "openai", server_.url(), "m-1"));
  }
  ~CompactCommand() override { host::reset_flatpak_info_path_for_testing(); }

  void add_connection(const ProviderConnection& c) {
    set_app_config([&](AppConfig& config) { config.provider_connections.push_back(c); });
  }

  // A session of the workspace with a short conversation, naming an agent
  // CLI's own conversation.
  AssistantSession session(bool in_workspace = true) {
    assistant::SessionContext context;
    if (in_workspace) context.workspace_id = workspace_;
    // Gives the tests something to find kept or cleared: a hosted model must leave these two
    // fields, an agent CLI must empty them.
    context.cli_session_id = "thread-1";
    context.cli_session_provider = "codex";
    auto s = ok_task(
        repo::create_session(pool_, assistant::SessionKind::Interactive, std::nullopt, context));
    for (const char* text : {"question", "answer", "follow-up"}) {
      const auto role = std::string(text) == "answer" ? MessageRole::Assistant : MessageRole::User;
      ok_task(repo::create_message(pool_, s.id, role, {assistant::content_part::Text{text}},
                                   std::nullopt));
    }
    // Written last, so the stored row ends at 5 whatever the message inserts did to it. Any real
    // clock value is far larger, so `updated_at > 5` later proves that the compaction touched the
    // session.
    ok_task(repo::update_session(pool_, with_updated_at(s, 5)));
    return with_updated_at(s, 5);
  }
  // Takes the session by value, so the caller's copy keeps its own time.
  static AssistantSession with_updated_at(AssistantSession s, std::int64_t t) {
    s.updated_at = t;
    return s;
  }
  // A stand-in codex running `body` before it answers "sum", as the
  // connection "codex".
  void add_codex(const std::string& body) {
    const fs::path cli = home_.root() / "bin" / "codex";
    fs::create_directories(cli.parent_path());
    // The stream is a temporary and closes at the end of this statement. The script is therefore
    // complete, and no longer open for writing, before it is made executable and run.
    std::ofstream(cli)
        << "#!/bin/sh\n"
        << body << "\necho "
        << "'{\"type\":\"item.completed\",\"item\":{\"type\":\"agent_message\",\"text\":"
           "\"sum\"}}'\n";
    fs::permissions(cli, fs::perms::owner_all);
    ProviderConnection codex;
    codex.id = "codex";
    codex.protocol_id = "codex";
    codex.provider_id = "codex";
    // For this connection the base URL holds the path of the executable, not a web address.
    codex.base_url = cli.string();
    codex.model_id = "gpt-5.4";
    add_connection(codex);
  }
  // The id must name an existing session, as the optional is dereferenced unchecked.
  AssistantSession stored(const std::string& id) { return *ok_task(repo::get_session(pool_, id)); }

  Json compact(const std::string& session_id, const std::string& connection = "hosted") {
    return ok("assistant_compact_session",
              {{"sessionId", session_id}, {"connectionId", connection}});
  }
  std::string refused(const std::string& session_id, const std::string& connection = "hosted") {
    return err("assistant_compact_session",
               {{"sessionId", session_id}, {"connectionId", connection}});
  }
  std::size_t count_rows(const std::string& table) {
    // A table name can't be bound as an SQL parameter, so it is joined into the text; callers pass
    // literals only.
    auto job = [table](SQLite::Database& db) {
      return db.execAndGet("SELECT count(*) FROM " + table).getInt();
    };
    return static_cast<std::size_t>(*rt::block_on(pool_->run(std::move(job))));
  }

  KeyringSession keyring_;
  FakeModelServer server_;
  std::shared_ptr<RecordingEmitter> emitter_ = std::make_shared<RecordingEmitter>();
  std::string workspace_;
  std::shared_ptr<db::Pool> pool_;
};

TEST_F(CompactCommand, CompactsAnnouncesAndReturnsTheCompaction) {
  const auto s = session();
  // The reply has to be queued before the command runs, because `compact` blocks until the answer
  // is there.
  server_.push(Reply{.body = summary_stream("They talked.")});
  const Json result = compact(s.id);

  ASSERT_TRUE(result.contains("compaction") && result.contains("summaryMessage"))
      << json::dump(result);
  const Json& c = result["compaction"];
  EXPECT_EQ(c["trigger"], "manual");
  EXPECT_EQ(c["strategy"], "local_summary");
  EXPECT_EQ(c["status"], "completed");
  // The session has three messages and two go into the summary, leaving one outside it.
  EXPECT_EQ(c["inputMessageCount"], 2);
  EXPECT_FALSE(c.contains("createdRunId"));
  EXPECT_EQ(c["summaryMessageId"], result["summaryMessage"]["id"]);
  EXPECT_EQ(result["summaryMessage"]["content"][0]["text"],
            std::string(assistant::engine::compaction::kSummaryPrefix) + "\n\nThey talked.");
  EXPECT_EQ(count_rows("assistant_compactions"), 1u);

  // Announced once, for the session and without a run.
  ASSERT_EQ(emitter_->events.size(), 1u);
  const auto& [name, envelope] = emitter_->events[0];
  EXPECT_EQ(name, "assistant://event");
  EXPECT_EQ(envelope["sessionId"], s.id);
  EXPECT_EQ(envelope["workspaceId"], workspace_);
  // Accepts both forms of "no run": the key left out, or present with a null value.
  EXPECT_FALSE(envelope.contains("runId") && !envelope["runId"].is_null());
  EXPECT_EQ(envelope["event"]["type"], "session_compacted");
  EXPECT_EQ(envelope["event"]["payload"]["compaction"], c);
  // The same message under two spellings: `summary_message` in the event, `summaryMessage` in the
  // command's answer.
  EXPECT_EQ(envelope["event"]["payload"]["summary_message"], result["summaryMessage"]);

  // A hosted model leaves the agent CLI's conversation alone.
  const auto after = stored(s.id);
  EXPECT_EQ(after.context.cli_session_id, "thread-1");
  EXPECT_EQ(after.context.cli_session_provider, "codex");
  EXPECT_GT(after.updated_at, 5);  // touched by the compaction itself
}

TEST_F(CompactCommand, RefusesWhileARunIsActiveAndWritesNothing) {
  const auto s = session();
  // The flag tells whether a run in that status blocks compaction. The blocking ones are tried
  // inside the loop; the finished ones are proved together by the compaction after it, which
  // succeeds with all seven runs stored.
  const std::vector<std::pair<RunStatus, bool>> cases = {{RunStatus::Queued, true},
                                                         {RunStatus::Running, true},
                                                         {RunStatus::WaitingForTool, true},
                                                         {RunStatus::Completed, false},
                                                         {RunStatus::Failed, false},
                                                         {RunStatus::Cancelled, false},
                                                         {RunStatus::CompletedWithWarnings, false}};
  for (const auto& [status, active] : cases) {
    auto run = ok_task(repo::create_run(pool_, s.id, status, assistant::RunTrigger::UserMessage,
                                        "hosted", "openai", "m-1", std::nullopt, std::nullopt));
    if (active) {
      const auto before = stored(s.id);
      EXPECT_EQ(refused(s.id), "Wait for the current assistant run to finish before compacting.");
      // Compares the whole session, so a refusal may not even move `updated_at`.
      EXPECT_EQ(stored(s.id), before);
      // The connection is looked up first.
      EXPECT_EQ(refused(s.id, "nope"), "Provider connection not found: nope");
      // Ends the blocking run, so that the next case is refused for its own status and the final
      // compaction isn't held up by a leftover.
      ok_task(repo::update_run_status(pool_, run.id, RunStatus::Cancelled, std::nullopt));
    }
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(count_rows("assistant_compactions"), 0u);
  // Still the three messages from `session()`: no summary was added.
  EXPECT_EQ(count_rows("assistant_messages"), 3u);
  EXPECT_TRUE(emitter_->events.empty());

  // Every run finished: the session compacts.
  server_.push(Reply{.body = summary_stream("ok")});
  EXPECT_TRUE(compact(s.id).contains("compaction"));

  EXPECT_EQ(refused("no-such-session"), "Assistant session not found: no-such-session");
}

TEST_F(CompactCommand, TakesTheSessionGateForTheWholeCompaction) {
  const auto s = session();
  server_.push(Reply{.body = summary_stream("ok")});
  // The test holds the session's gate itself. The optional lets it give the pass back at a chosen
  // moment with `reset()`.
  std::optional<assistant::engine::SessionGate::Pass> pass =
      rt::block_on(assistant::engine::session_gate(app_).enter(s.id));
  auto answer =
      call_async("assistant_compact_session", {{"sessionId", s.id}, {"connectionId", "hosted"}});
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // No request has gone out either, so the command waits at the gate before it asks the model, not
  // afterwards.
  EXPECT_TRUE(server_.requests().empty());
  pass.reset();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = answer.get();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->contains("compaction"));
  // With no holder and no waiter left, the gate keeps no entry for the session.
  EXPECT_EQ(assistant::engine::session_gate(app_).open_entries(), 0u);

  // The gate stays taken while the summariser works: a summariser that
  // waits for a go-ahead keeps a second decision for the session waiting.
  const fs::path started = home_.root() / "started", go = home_.root() / "go";
  // The script drains its input, reports that it has started, then polls every 20 ms for the
  // go-ahead file before it answers.
  add_codex("cat > /dev/null\ntouch '" + started.string() + "'\nwhile [ ! -f '" + go.string() +
            "' ]; do sleep 0.02; done");
  auto second =
      call_async("assistant_compact_session", {{"sessionId", s.id}, {"connectionId", "codex"}});
  // Needed for the order: once the script runs, the compaction already holds the gate. Without
  // this wait the second decision could enter first and count one row.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(started); }));
  auto decision = std::async(std::launch::async, [&] {
    auto p = rt::block_on(assistant::engine::session_gate(app_).enter(s.id));
    // Counted while the pass is still held, as `p` is released only after the return value is
    // computed.
    return count_rows("assistant_compactions");
  });
  EXPECT_EQ(decision.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  std::ofstream(go.string()) << "";
  ASSERT_EQ(decision.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // One row from the hosted compaction plus one from the CLI's makes 2; an early entry would have
  // seen 1.
  EXPECT_EQ(decision.get(), 2u);  // entered only once the second compaction was stored
  auto r2 = second.get();
  ASSERT_TRUE(r2) << r2.error();
  EXPECT_TRUE(r2->contains("compaction"));
}

TEST_F(CompactCommand, NothingToCompactAnswersAnEmptyObject) {
  auto s =
      ok_task(repo::create_session(pool_, assistant::SessionKind::Interactive, std::nullopt, {}));
  ok_task(repo::create_message(pool_, s.id, MessageRole::User,
                               {assistant::content_part::Text{"hi"}}, std::nullopt));
  // A lone message leaves nothing to summarise. That is a success with an empty object, not an
  // error, and neither the model nor the front end hears of it.
  EXPECT_EQ(compact(s.id), Json::object());
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(emitter_->events.empty());
}

TEST_F(CompactCommand, AnAgentCliStartsAFreshConversationFromTheSummary) {
  // The script records its working directory for the check below, then drains its input.
  add_codex("pwd > '" + (home_.root() / "cwd").string() + "'\ncat > /dev/null");
  const auto s = session();
  const Json result = compact(s.id, "codex");
  ASSERT_TRUE(result.contains("compaction")) << json::dump(result);
  EXPECT_EQ(result["compaction"]["strategy"], "session_rotation_summary");
  const auto after = stored(s.id);
  EXPECT_EQ(after.context.cli_session_id, std::nullopt);
  EXPECT_EQ(after.context.cli_session_provider, std::nullopt);
  EXPECT_GT(after.updated_at, 5);
  std::ifstream cwd(home_.root() / "cwd");
  std::string ran_in;
  std::getline(cwd, ran_in);
  // The expected path is resolved as well, so a symbolic link on the way to the test's home
  // doesn't spoil the comparison.
  EXPECT_EQ(fs::path(ran_in), fs::canonical(root(workspace_)));

  // A session outside any workspace compacts without a working directory.
  const auto loose = session(false);
  EXPECT_TRUE(compact(loose.id, "codex").contains("compaction"));
  EXPECT_EQ(stored(loose.id).context.cli_session_id, std::nullopt);
}

TEST_F(CompactCommand, AnEventThatCannotBeSentLeavesTheCompactionStored) {
  // Replaced before the command runs, so the announcement is the step that fails.
  app_.events = std::make_shared<ThrowingEmitter>();
  const auto s = session();
  server_.push(Reply{.body = summary_stream("ok")});
  EXPECT_EQ(refused(s.id), "Failed to emit assistant event: the window is gone");
  // The command reports an error, yet the row is there: storing comes before announcing, and a
  // failed announcement doesn't roll it back.
  EXPECT_EQ(count_rows("assistant_compactions"), 1u);
  auto stored_messages = ok_task(repo::list_messages(pool_, s.id));
  auto view = ok_task(
      assistant::engine::compaction::provider_history_messages(pool_, s.id, stored_messages));
  // Three messages, less the two summarised, plus the summary: 3 - 2 + 1 = 2, with the summary in
  // front. The stored compaction is thus in effect for the next model call, not just present as a
  // row.
  ASSERT_EQ(view.size(), 2u);
  EXPECT_TRUE(assistant::engine::compaction::is_summary_message(view[0]));
}

}  // namespace
}  // namespace velk
