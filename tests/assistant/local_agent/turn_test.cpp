// The CLI turn with a scripted driver: its bookkeeping of the CLI's own
// session, its retries (a lost session, a context limit recovered through
// compaction by the fake CLI), its end states and what a failed turn
// removes, each with its texts and the order of its events.
#include "assistant/local_agent/turn.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "assistant/engine/compaction.h"
#include "assistant/engine/turn.h"
#include "assistant/local_agent/outcome.h"
#include "core/ids.h"
#include "core/log.h"
#include "support.h"

namespace velk::assistant::local_agent {
namespace {

namespace cp = content_part;

using testing::answers;
using testing::fails;
using testing::ok;
namespace compaction = engine::compaction;

// The Claude result line the one-shot summary reads.
Json summary_line(const std::string& text) {
  // One script step for the fake CLI: an object whose single key "out_json" holds the line, here a
  // result line with `text` as its result. script() writes such steps one per line.
  return {{"out_json", {{"type", "result"}, {"result", text}}}};
}

// Stores the run's generated trigger message unless an earlier attempt did.
testing::Step with_trigger(testing::Step next) {
  // The returned coroutine reads `next` from its closure, so the Step must outlive the run.
  // ScriptedDriver::run ensures this by moving the step into its own frame before awaiting it.
  return [next](DriverCall& call) -> boost::asio::awaitable<DriverResult> {
    if (!call.trigger_message) {
      std::vector<ContentPart> content{content_part::Text{"It is time for the report."}};
      Json source = {{"source", "claude-code-trigger"}};
      auto stored = co_await store::create_message(call.deps.db, call.session.id, MessageRole::User,
                                                   std::move(content), std::move(source));
      // What is stored here has to survive into the retry: the slot is empty on the first attempt
      // and filled on the second, so two wrapped steps in one turn leave one trigger. A failed
      // store leaves the slot empty and goes on to `next`, which a test then notices by its
      // message count.
      if (stored) call.trigger_message = std::move(*stored);
    }
    co_return co_await next(call);
  };
}

// GoogleTest builds a new fixture for each TEST_F, so database, driver and emitter start empty
// there. Within one test they accumulate over the turns, which is why the tests clear `seen` and
// the emitter between parts.
class CliTurn : public testing::CliTurnTest {};

// The driver runs twice in one turn: the first attempt resumes the stored id, the CLI's text marks
// that session as lost, and the second attempt gets a newly minted id. A third attempt would find
// no step and fail with "no step scripted".
TEST_F(CliTurn, ALostSessionIsRetriedOnceWithAFreshOne) {
  set_cli_session("old-id", "claude-code");
  driver_->steps = {with_trigger(fails("No conversation found with session ID old-id")),
                    with_trigger(answers("hello", RunUsage{3, 4, {}, 7}))};
  const auto r = stored_run();
  ASSERT_TRUE(turn(r.id));
  EXPECT_EQ(messages().size(), 2u);  // the trigger once, and the answer
  ASSERT_EQ(driver_->seen.size(), 2u);
  EXPECT_EQ(driver_->seen[0].claude->session_id, "old-id");
  EXPECT_FALSE(driver_->seen[0].claude->new_session);
  EXPECT_TRUE(driver_->seen[1].claude->new_session);
  EXPECT_NE(driver_->seen[1].claude->session_id, "old-id");
  // session() reads the row back from the database. The fixture's session_ still holds "old-id" at
  // this point, as the turn does not go through it.
  EXPECT_EQ(session().context.cli_session_id, driver_->seen[1].claude->session_id);
  EXPECT_EQ(run(r.id).status, RunStatus::Completed);
  EXPECT_EQ(run(r.id).usage, (RunUsage{3, 4, std::nullopt, 7}));
  // The lost first attempt leaves no event of its own. The one message_created belongs to the
  // answer: with_trigger writes straight to the store, which announces nothing.
  EXPECT_EQ(emitter_->types(),
            (std::vector<std::string>{"run_started", "message_created",
                                      "assistant_message_completed", "run_completed"}));
  // The same token across both attempts, and it ends with the turn.
  EXPECT_EQ(driver_->seen[0].token, driver_->seen[1].token);
  EXPECT_EQ(driver_->seen[0].base_url, "http://127.0.0.1:9/mcp");
  // During the turn this header finds the run's binding, as the notice test below relies on; once
  // the turn has returned, the same token must find none.
  local_mcp::HttpHead head{"POST", "/mcp", {{"Authorization", "Bearer " + driver_->seen[0].token}}};
  EXPECT_FALSE(server_->binding_from_head(&head));

  // A second loss in one turn fails it with the CLI's text.
  emitter_->clear();
  driver_->seen.clear();
  // The ids "a" and "b" match nothing in the session. A loss is recognised by the phrase alone, so
  // both attempts count as lost, and the second one is final.
  driver_->steps = {fails("No conversation found with session ID a"),
                    fails("No conversation found with session ID b")};
  const auto trigger = message(MessageRole::User, {cp::Text{"hi"}});
  const auto again = stored_run();
  auto failed = turn(again.id, trigger.id);
  ASSERT_FALSE(failed);
  // The caller gets the text with the error kinds in front of it, while the run's row below keeps
  // the CLI's bare words.
  EXPECT_EQ(failed.error().text(),
            "provider error: provider request failed: No conversation found with session ID b");
  EXPECT_EQ(driver_->seen.size(), 2u);
  EXPECT_EQ(run(again.id).error, "No conversation found with session ID b");
  // No step reached the assistant message, so the one deletion is the user's "hi", passed to the
  // turn as its trigger. It comes after run_failed.
  EXPECT_EQ(emitter_->types(),
            (std::vector<std::string>{"run_started", "run_failed", "message_deleted"}));
}

TEST_F(CliTurn, TheCliSessionIdInTheSessionContext) {
  struct Case {
    std::optional<std::string> id, provider;
    // Whether the turn has to make up a new id instead of resuming the stored one.
    bool minted;
    std::optional<std::string> stored_provider;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, true, "claude-code"},
      {"kept", "claude-code", false, "claude-code"},
      {"kept", std::nullopt, false, "claude-code"},    // the provider is stored, the id resumed
      {"codex-thread", "codex", true, "claude-code"},  // another CLI's: cleared first
      {std::nullopt, "codex", true, "claude-code"},    // a provider alone clears nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.value_or("-") + "/" + c.provider.value_or("-"));
    // Writes both fields even when they are empty, so the id the previous case's turn stored
    // cannot leak into this one.
    set_cli_session(c.id, c.provider);
    driver_->seen.clear();
    driver_->steps = {answers("ok")};
    ASSERT_TRUE(turn(stored_run().id));
    const auto& seen = *driver_->seen.at(0).claude;
    EXPECT_EQ(seen.new_session, c.minted);
    if (c.minted) {
      // A minted id has to be a UUID already in the form parse_uuid returns, so parsing it changes
      // nothing.
      EXPECT_EQ(parse_uuid(seen.session_id), seen.session_id);
    } else {
      EXPECT_EQ(seen.session_id, *c.id);
    }
    // The id handed to the driver and the one stored must agree in both kinds of case, or the next
    // turn would resume a different CLI session.
    EXPECT_EQ(session().context.cli_session_id, seen.session_id);
    EXPECT_EQ(session().context.cli_session_provider, c.stored_provider);
  }

  // The drivers' own operations.
  auto s = session();
  ASSERT_TRUE(rt::block_on(set_cli_session_id(deps_, s, "thread-1", "codex")));
  EXPECT_EQ(session().context.cli_session_id, "thread-1");
  EXPECT_EQ(session().context.cli_session_provider, "codex");
  // The timestamp stands in for the write: had the repeated call below updated the row, updated_at
  // could move.
  const auto before = session().updated_at;
  ASSERT_TRUE(
      rt::block_on(set_cli_session_id(deps_, s, "thread-1", "codex")));  // already so: no write
  EXPECT_EQ(session().updated_at, before);
  ASSERT_TRUE(rt::block_on(clear_cli_session_id(deps_, s)));
  EXPECT_EQ(session().context.cli_session_id, std::nullopt);
  EXPECT_EQ(session().context.cli_session_provider, std::nullopt);
  // The context's workspace "w1" is looked up in the services double, which the fixture pointed at
  // the temporary workspace.
  EXPECT_EQ(workspace_root_for_session(deps_, s), workspace_.path());
  // Changes the local copy alone; nothing is stored. An id the services have no root for gives no
  // root, not an error.
  s.context.workspace_id = "unknown";
  EXPECT_EQ(workspace_root_for_session(deps_, s), std::nullopt);
}

// A context limit on the first attempt makes the turn summarise the history, drop the CLI's
// session and try once more. The driver is scripted, so the one real process started here is the
// fake CLI that writes the summary.
TEST_F(CliTurn, AContextLimitIsRecoveredOnceByCompacting) {
  for (int i = 0; i < 3; ++i) {
    message(MessageRole::User, {cp::Text{"question " + std::to_string(i)}});
    message(MessageRole::Assistant, {cp::Text{"answer " + std::to_string(i)}});
  }
  set_cli_session("long-session", "claude-code");
  script(1, {summary_line("The user asked three questions.")});  // the summary, by the CLI itself
  driver_->steps = {fails("Prompt is too long"), answers("fresh answer")};
  const auto r = stored_run();
  ASSERT_TRUE(turn(r.id));
  // The compaction is announced between the attempts, without a run_failed for the first one: to a
  // listener it is a single run that completes.
  EXPECT_EQ(emitter_->types(),
            (std::vector<std::string>{"run_started", "session_compacted", "message_created",
                                      "assistant_message_completed", "run_completed"}));
  ASSERT_EQ(driver_->seen.size(), 2u);
  // The session handed to the second attempt already carries the new id, so the rotation was
  // applied to the turn's own copy before the retry.
  EXPECT_EQ(driver_->seen[1].cli_session_id, driver_->seen[1].claude->session_id);
  EXPECT_TRUE(driver_->seen[1].claude->new_session);  // rotated: a fresh agent session
  EXPECT_NE(driver_->seen[1].claude->session_id, "long-session");
  // Waits for the fake's record of its first start, which also proves that the summary came from a
  // process and not from the scripted driver.
  EXPECT_EQ(call_record(1)["argv"][0], "-p");  // the one-shot summary run
  const auto summary =
      emitter_->of_type("session_compacted")[0]["event"]["payload"]["summary_message"];
  EXPECT_NE(summary.dump().find("The user asked three questions."), std::string::npos);

  // After one recovery a second context limit fails with the CLI's words
  // when they already advise /compact.
  emitter_->clear();
  driver_->seen.clear();
  // The fake counts its starts over the whole test, so the summary of this second turn is start 2,
  // not 1 again.
  script(2, {summary_line("Shorter still.")});
  const std::string advice = "Context window exceeded; run `/compact` first";
  driver_->steps = {fails("prompt is too long"), fails(advice)};
  const auto second = stored_run();
  ASSERT_FALSE(turn(second.id));
  // Stored word for word, since the advice names /compact itself. A text without that advice gets
  // the longer explanation checked in the next test.
  EXPECT_EQ(run(second.id).error, advice);
  EXPECT_EQ(driver_->seen.size(), 2u);
}

TEST_F(CliTurn, AContextLimitWithNothingToCompactOrAFailedCompaction) {
  // One message: nothing to summarise.
  message(MessageRole::User, {cp::Text{"only"}});
  driver_->steps = {fails("input is too long")};
  const auto r = stored_run();
  ASSERT_FALSE(turn(r.id));
  // The expected text is built by the same function the turn uses, so this pins which outcome was
  // recorded (nothing to compact) and not the wording.
  compaction::CompactionAttempt nothing;
  nothing.record_nothing_to_compact();
  EXPECT_EQ(run(r.id).error,
            compaction::context_limit_failure_message("Claude Code", "input is too long", nothing));
  // Without a compaction there is no point in a retry, so the driver was called once.
  EXPECT_EQ(driver_->seen.size(), 1u);

  // The summariser fails: the first failure is what the user reads.
  message(MessageRole::Assistant, {cp::Text{"reply"}});
  message(MessageRole::User, {cp::Text{"more"}});
  // Makes the summary process end with code 2. With three messages added by the test there is now
  // something to summarise, so the compaction gets as far as starting it.
  script(1, {{{"err", "summariser broke"}}, {{"exit", 2}}});
  driver_->seen.clear();
  driver_->steps = {fails("input is too long")};
  const auto broken = stored_run();
  ASSERT_FALSE(turn(broken.id));
  const auto error = *run(broken.id).error;
  // The stored error has three parts, checked in turn: an opening that names the CLI, the reason
  // compaction did not help, and at the end the CLI's first error, which started it.
  EXPECT_TRUE(error.starts_with(
      "Claude Code could not complete because the conversation context is too large"))
      << error;
  EXPECT_NE(error.find("Automatic compaction failed, so the history is unchanged: "),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("\n\nProvider error: input is too long"), std::string::npos) << error;
}

// Here the size of the history sets off the compaction, before any driver runs: 40 messages of
// 3100 bytes are 124000, just over the limit. Shorter texts, say 2900 bytes for 116000 in all,
// would stay under it and test nothing.
TEST_F(CliTurn, AutomaticCompactionBeforeTheTurn) {
  // 40 messages over 120000 bytes.
  for (int i = 0; i < 40; ++i)
    message(i % 2 ? MessageRole::Assistant : MessageRole::User,
            {cp::Text{std::string(3100, 'a' + i % 26)}});
  set_cli_session("before", "claude-code");
  script(1, {{{"exit", 1}}});  // the first summary fails: logged, the turn goes on
  driver_->steps = {answers("despite")};
  ::velk::log::Capture capture;
  const auto r = stored_run();
  ASSERT_TRUE(turn(r.id));
  EXPECT_EQ(capture.find("Automatic CLI session compaction failed").size(), 1u);
  // A failed compaction must leave the CLI's session as it was, so the driver still resumes
  // "before".
  EXPECT_EQ(driver_->seen[0].claude->session_id, "before");
  // Index 1 is the place right after run_started, where the successful compaction below puts its
  // event.
  EXPECT_FALSE(emitter_->types()[1] == "session_compacted");

  script(2, {summary_line("Forty messages of letters.")});
  emitter_->clear();
  driver_->seen.clear();
  driver_->steps = {answers("after")};
  const auto compacted = stored_run();
  ASSERT_TRUE(turn(compacted.id));
  EXPECT_EQ(emitter_->types(),
            (std::vector<std::string>{"run_started", "session_compacted", "message_created",
                                      "assistant_message_completed", "run_completed"}));
  // One step was scripted and the first attempt already has a fresh session, so the rotation
  // happened ahead of the driver and not as a retry.
  EXPECT_TRUE(driver_->seen[0].claude->new_session);
  EXPECT_NE(driver_->seen[0].claude->session_id, "before");
}

TEST_F(CliTurn, UsageLimitsAndCancellation) {
  ::velk::log::Capture capture;
  // The capitals show that the match ignores case, while the run keeps the text exactly as the CLI
  // wrote it.
  driver_->steps = {fails("You've hit your session LIMIT · resets 5pm")};
  const auto limited = stored_run();
  ASSERT_FALSE(turn(limited.id));
  EXPECT_EQ(run(limited.id).error, "You've hit your session LIMIT · resets 5pm");
  const auto logged = capture.find(
      "Claude Code reported a usage/rate limit: You've hit your session LIMIT · resets 5pm");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].target, "velk::usage_limit");

  // Cancelled by the driver: open tool calls fail, usage is stored, the
  // input stays.
  emitter_->clear();
  const auto trigger = message(MessageRole::User, {cp::Text{"stop me"}});
  const auto r = stored_run();
  // Leaves an empty assistant message and a running tool call behind, then reports the
  // cancellation with the usage so far, which travels inside the error.
  driver_->steps = {[&](DriverCall& call) -> boost::asio::awaitable<DriverResult> {
    auto m = co_await ensure_assistant_message_slot(call.deps, call.session, call.run_id,
                                                    "claude-code", call.assistant_message);
    (void)m;
    (void)co_await store::create_tool_call(call.deps.db, "t1", call.run_id, call.session.id,
                                           "fs_read", Json::object(), ToolCallStatus::Running);
    co_return std::unexpected(LocalAgentRunError::cancelled(RunUsage{1, 1, {}, 2}));
  }};
  // A cancelled run is a success for the caller; the run's status alone tells it from a completed
  // one.
  ASSERT_TRUE(turn(r.id, trigger.id));
  EXPECT_EQ(run(r.id).status, RunStatus::Cancelled);
  EXPECT_EQ(run(r.id).usage, (RunUsage{1, 1, std::nullopt, 2}));
  EXPECT_EQ(emitter_->types(), (std::vector<std::string>{"run_started", "message_created",
                                                         "tool_call_failed", "run_cancelled"}));
  EXPECT_EQ(emitter_->of_type("tool_call_failed")[0]["event"]["payload"]["tool_call"]["error"],
            "Run cancelled");
  // The input and the empty assistant message. After a failure both would be removed, as the next
  // test shows; a cancellation keeps them.
  EXPECT_EQ(messages().size(), 2u);

  // Cancelled before the turn starts: announced, cancelled, no driver.
  emitter_->clear();
  driver_->seen.clear();
  rt::CancellationToken early;
  early.cancel();
  const auto e = stored_run();
  // The token is cancelled before the turn sees it. No step is scripted either, so a driver call
  // would show up as a failed run.
  ASSERT_TRUE(turn(e.id, std::nullopt, early));
  EXPECT_EQ(emitter_->types(), (std::vector<std::string>{"run_started", "run_cancelled"}));
  EXPECT_TRUE(driver_->seen.empty());
}

TEST_F(CliTurn, WhatAFailedTurnRemovesAndKeeps) {
  // Unanswered (an empty message only): the text trigger and the message go.
  const auto text = message(MessageRole::User, {cp::Text{"hi"}});
  driver_->steps = {[](DriverCall& call) -> boost::asio::awaitable<DriverResult> {
    (void)co_await ensure_assistant_message_slot(call.deps, call.session, call.run_id,
                                                 "claude-code", call.assistant_message);
    co_return std::unexpected(LocalAgentRunError::failed("boom"));
  }};
  ASSERT_FALSE(turn(stored_run().id, text.id));
  // The two deletions are the empty assistant message and its text trigger, both after run_failed.
  EXPECT_EQ(emitter_->types(),
            (std::vector<std::string>{"run_started", "message_created", "run_failed",
                                      "message_deleted", "message_deleted"}));
  EXPECT_TRUE(messages().empty());

  // A trigger with an image stays.
  const auto image =
      message(MessageRole::User,
              {cp::Text{"see"}, cp::Image{"i1", ".velk/images/i1.png", "image/png", {}, {}, {}}});
  driver_->steps = {fails("boom")};
  ASSERT_FALSE(turn(stored_run().id, image.id));
  // The count is the image message alone, since the first part left the session empty.
  EXPECT_EQ(messages().size(), 1u);

  // A non-empty answer keeps everything; its unfinished tool call fails.
  emitter_->clear();
  const auto asked = message(MessageRole::User, {cp::Text{"again"}});
  // The flush writes "partial" without completing the message, hence assistant_message_updated and
  // no completed event below. That bit of content is what makes the turn count as answered.
  driver_->steps = {[](DriverCall& call) -> boost::asio::awaitable<DriverResult> {
    auto m = co_await ensure_assistant_message_slot(call.deps, call.session, call.run_id,
                                                    "claude-code", call.assistant_message);
    std::vector<ContentPart> parts{cp::Text{"partial"}};
    std::optional<Clock::time_point> last;
    co_await flush_assistant_message_content(call.deps, call.session, call.run_id, *m, parts, last);
    (void)co_await store::create_tool_call(call.deps.db, "t2", call.run_id, call.session.id,
                                           "fs_read", Json::object(), ToolCallStatus::Pending);
    co_return std::unexpected(LocalAgentRunError::failed("exit 1"));
  }};
  ASSERT_FALSE(turn(stored_run().id, asked.id));
  // The image message from before, "again" and the partial answer.
  EXPECT_EQ(messages().size(), 3u);
  EXPECT_EQ(emitter_->types(),
            (std::vector<std::string>{"run_started", "message_created", "assistant_message_updated",
                                      "tool_call_failed", "run_failed"}));
  // A failed run gives its open tool calls this text; a cancelled one gives them "Run cancelled".
  EXPECT_EQ(emitter_->of_type("tool_call_failed")[0]["event"]["payload"]["tool_call"]["error"],
            std::string(kToolCallUnfinished));
}

TEST_F(CliTurn, ACompletedRunKeepsItsNoticesAndFailsUnfinishedToolCalls) {
  driver_->steps = {[this](DriverCall& call) -> boost::asio::awaitable<DriverResult> {
    // A tool call over MCP adds a notice to the run's lists.
    local_mcp::HttpHead head{"POST", "/mcp", {{"Authorization", "Bearer " + call.mcp_token}}};
    // Looks the binding up by the token as a request to the server would. Its notice list is
    // shared with the turn, so what is added here ends up on the stored run. If the lookup fails,
    // nothing is added and the notice count below fails the test.
    auto bound = server_->binding_from_head(&head);
    if (bound)
      (void)bound->binding.lists.notices->with([](std::vector<RunNotice>& notices) {
        notices.push_back(RunNotice{RunNoticeKind::CommandDenied, "rm was denied", 1});
      });
    (void)co_await store::create_tool_call(call.deps.db, "t3", call.run_id, call.session.id,
                                           "shell", Json::object(), ToolCallStatus::Running);
    // The temporary Step lives until the end of this statement, and so for the whole of the
    // awaited run.
    co_return co_await answers("done")(call);
  }};
  const auto r = stored_run();
  ASSERT_TRUE(turn(r.id));
  EXPECT_EQ(run(r.id).status, RunStatus::CompletedWithWarnings);
  ASSERT_EQ(run(r.id).notices.size(), 1u);
  EXPECT_EQ(run(r.id).notices[0].message, "rm was denied");
  // The open tool call is closed after the answer is complete but before the run is announced as
  // ended. The warnings show in the run's status; the event is still run_completed.
  EXPECT_EQ(emitter_->types(), (std::vector<std::string>{"run_started", "message_created",
                                                         "assistant_message_completed",
                                                         "tool_call_failed", "run_completed"}));

  driver_->steps = {answers("plain")};
  const auto plain = stored_run();
  ASSERT_TRUE(turn(plain.id));
  // The notice belonged to the earlier run's binding, so the next run in the same session starts
  // without it.
  EXPECT_EQ(run(plain.id).status, RunStatus::Completed);
}

TEST_F(CliTurn, EarlyFailuresEndTheRunFailed) {
  // A run of another connection.
  connection("other", "claude-code");
  // The run's row names "other", while turn() asks for "cli" by default.
  const auto foreign = stored_run("other");
  auto mismatch = turn(foreign.id);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(), "run connection mismatch for run " + foreign.id);
  EXPECT_EQ(run(foreign.id).status, RunStatus::Failed);
  EXPECT_EQ(run(foreign.id).error, "run connection mismatch for run " + foreign.id);

  // There is no row to mark as failed, so the returned error is the whole result.
  EXPECT_EQ(turn("no-such-run").error().text(), "persistence error: run not found: no-such-run");
  // This run belongs to "cli", so asking for "gone" is a mismatch as well. The error names the
  // unknown connection, which shows that the connection is looked up before the run is compared
  // with it.
  const auto orphan = stored_run();
  EXPECT_EQ(turn(orphan.id, std::nullopt, {}, "gone").error().text(),
            "provider not configured: gone");
  EXPECT_EQ(run(orphan.id).status, RunStatus::Failed);

  // The own server does not start: the run fails with the turn's text.
  seams_.own_server = [](const AppHandle&)
      -> boost::asio::awaitable<
          std::expected<std::shared_ptr<local_mcp::LocalMcpRuntime>, std::string>> {
    // The changed seam stays in place for the rest of this test, as each turn() passes seams_ as
    // it then is.
    co_return std::unexpected(std::string("Failed to bind local MCP server: Address in use"));
  };
  const auto unbound = stored_run();
  EXPECT_EQ(turn(unbound.id).error().text(),
            "persistence error: Failed to bind local MCP server: Address in use");
  EXPECT_EQ(run(unbound.id).status, RunStatus::Failed);

  // A CLI without a driver: one sentence naming it; the input stays.
  connection("codex-conn", "codex");
  const auto text = message(MessageRole::User, {cp::Text{"hello codex"}});
  const auto codex = stored_run("codex-conn", "codex");
  // The own server still fails here, yet the error is about the driver: a missing driver is
  // reported ahead of the server.
  auto none = turn(codex.id, text.id, {}, "codex-conn");
  ASSERT_FALSE(none);
  EXPECT_EQ(run(codex.id).status, RunStatus::Failed);
  EXPECT_EQ(run(codex.id).error, "Codex sessions cannot run in this build yet.");
  // A text trigger would go after an ordinary failure; here the CLI never had a chance to answer,
  // so it is kept.
  EXPECT_EQ(messages().size(), 1u);
}

TEST_F(CliTurn, TheEngineHandsCliConnectionsToTheInstalledBridge) {
  // Without a driver for Claude Code, through the engine's own entry.
  engine::cli_bridge::set_cli_turn_bridge(make_bridge(TurnSeams{seams_.own_server, {}}));
  const auto r = stored_run();
  RunTurnInput input{.session_id = session_.id, .connection_id = "cli", .run_id = r.id};
  ASSERT_FALSE(rt::block_on(engine::run_session_turn(deps_, std::move(input))));
  // The bridge is set for the whole process and was made from a seam that captures this fixture,
  // so it must not stay installed once the test is over.
  engine::cli_bridge::set_cli_turn_bridge(nullptr);
  EXPECT_EQ(run(r.id).status, RunStatus::Failed);
  EXPECT_EQ(run(r.id).error, "Claude Code sessions cannot run in this build yet.");
}

TEST(CliTurnTexts, RecognisedFailuresAndUsage) {
  using K = CliProviderRuntime::Kind;
  const CliProviderRuntime claude(K::ClaudeCode), codex(K::Codex), opencode(K::OpenCode);
  // Each CLI has its own phrases. "Session not found" means a loss to Codex and OpenCode but not
  // to Claude Code, and in lower case to OpenCode alone.
  EXPECT_TRUE(is_session_lost_error(claude, "Error: No conversation found with session ID x"));
  EXPECT_FALSE(is_session_lost_error(claude, "Session not found"));
  EXPECT_TRUE(is_session_lost_error(codex, "Session not found"));
  EXPECT_TRUE(is_session_lost_error(codex, "thread/resume failed: gone"));
  EXPECT_TRUE(is_session_lost_error(opencode, "Session not found"));
  EXPECT_FALSE(is_session_lost_error(codex, "session not found"));
  EXPECT_TRUE(is_session_lost_error(opencode, "session not found"));

  EXPECT_TRUE(is_usage_limit_error("Rate LIMIT reached"));
  EXPECT_TRUE(is_usage_limit_error("YOU'VE HIT YOUR weekly LiMiT"));
  // "You've hit your" is not enough by itself; the line above it also has the word limit.
  EXPECT_FALSE(is_usage_limit_error("you've hit your stride"));
  EXPECT_TRUE(is_usage_limit_error("quota exceeded"));

  EXPECT_EQ(CliProviderRuntime::for_provider_id("codex"), codex);
  // Provider ids are matched with their case, unlike the usage limit texts.
  EXPECT_EQ(CliProviderRuntime::for_provider_id("Codex"), std::nullopt);
  EXPECT_EQ(claude.display_name(), "Claude Code");
  EXPECT_EQ(opencode.provider_id(), "opencode");

  std::optional<RunUsage> total;
  // Merging adds field by field, and a missing value is not a zero: 10 and 5 give 15, nothing and
  // 3 give 3, and a field that neither side reports stays empty.
  merge_run_usage(total, RunUsage{10, {}, {}, {}});
  EXPECT_EQ(total, (RunUsage{10, std::nullopt, std::nullopt, std::nullopt}));
  merge_run_usage(total, RunUsage{5, 3, {}, {}});
  EXPECT_EQ(total, (RunUsage{15, 3, std::nullopt, std::nullopt}));
}

}  // namespace
}  // namespace velk::assistant::local_agent
