// Sending messages, run control and the follow-up queue through the command
// table, with the real turn engine, adapters and a model endpoint on
// loopback, on a real workspace database.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "assistant/engine/cli_bridge.h"
#include "assistant/engine/run_registry.h"
#include "assistant/engine/turn.h"
#include "assistant/local_agent/turn.h"
#include "assistant/store/repository.h"
#include "core/base64.h"
#include "support/connections.h"
#include "support/eventually.h"
#include "support/fake_model_server.h"
#include "support/keyring_session.h"
#include "support/sse_script.h"
#include "workspace_commands_fixture.h"

namespace velk {
namespace {

using namespace assistant;
namespace cp = content_part;
using testing::eventually;
using testing::FakeModelServer;
using testing::Reply;
namespace sse = testing::sse;

// Keeps the payloads of assistant events so a test can poll them while a run is still emitting.
// The run's task and the test may touch the list from different threads, so both sides take the
// mutex, and readers work on a copy rather than on the live vector.
class Recorder : public EventEmitter {
 public:
  void emit(std::string_view name, const Json& payload) override {
    // Events on other channels are dropped before the lock is taken, so positions such as back()
    // or front() refer to assistant events alone.
    if (name != "assistant://event") return;
    std::lock_guard lock(mu_);
    events_.push_back(payload);
  }
  std::vector<Json> events() {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock. A caller may loop over it while more events arrive, but
    // it is a snapshot, so a test that waits has to call again.
    return events_;
  }
  // "type" per event, of one run when given.
  std::vector<std::string> types(const std::string& run_id = "") {
    std::vector<std::string> out;
    // An event whose runId is null matches no given run id, so it shows up only when the filter is
    // left out. Order is that of emission, which the sequence checks rely on.
    for (const auto& e : events())
      if (run_id.empty() || e["runId"] == run_id) out.push_back(e["event"]["type"]);
    return out;
  }
  // Takes a new snapshot through types() on each call, which makes it fit for use inside
  // eventually().
  bool has(const std::string& type, const std::string& run_id) {
    for (const auto& t : types(run_id))
      if (t == type) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<Json> events_;
};

// Fixture with one workspace, one interactive session and one connection, "conn", that points at
// the loopback model server. Tests act through the command table and then read the rows through
// pool_, so what a command answers and what was stored are checked separately.
class AssistantRuns : public testing::WorkspaceCommandsTest {
 protected:
  // Members with initialisers, recorder_ and server_ among them, are ready before this body runs,
  // so the server's url can be used here. The order inside matters: the workspace must exist
  // before its database is opened, and the pool before a session is created in it.
  AssistantRuns() {
    app_.events = recorder_;
    workspace_ = create("Chat");
    auto pool = rt::block_on(state().workspace_db(workspace_));
    // EXPECT is used because gtest's fatal ASSERT macros return from the function and cannot be
    // used in a constructor. The helpers below that return a value use EXPECT for the same reason.
    EXPECT_TRUE(pool) << pool.error();
    pool_ = *pool;
    add_connection("conn", "openai", server_.url(), "model-a");
    session_ = new_session();
  }

  // Sets up both halves of a connection: the entry in the app config and its key in the keyring,
  // filed under the connection's id. Call it before a send that names the connection, since an
  // unknown id is refused.
  void add_connection(const std::string& id, const std::string& protocol, const std::string& base,
                      const std::string& model) {
    set_app_config([&](AppConfig& c) {
      auto p = testing::hosted_connection(id, protocol, base, model);
      p.name = id;
      c.provider_connections.push_back(p);
    });
    keyring_.store("local.velk.providers", "provider-connection::" + id, "sk-test-" + id);
  }
  // Creates the session straight in the store, tied to the workspace but to no automation. On a
  // store error the test is marked failed and an empty id comes back.
  std::string new_session() {
    SessionContext context;
    context.workspace_id = workspace_;
    context.agent_workspace_id = workspace_;
    auto s =
        rt::block_on(store::create_session(pool_, SessionKind::Interactive, std::nullopt, context));
    EXPECT_TRUE(s) << s.error();
    return s ? s->id : "";
  }

  // Sends through the command and returns its answer, with the keys session, run, message and
  // queued. Leaving out the session means session_. Sends that should be refused use err()
  // instead.
  Json send(const std::string& text, const std::string& session = "",
            const std::string& connection = "conn") {
    return ok("assistant_send_message", {{"sessionId", session.empty() ? session_ : session},
                                         {"message", text},
                                         {"connectionId", connection}});
  }
  // Reads the run's row afresh on each call. The result has two layers: r tells whether the store
  // call worked, *r whether the row exists. If either fails, the test is marked failed and a
  // default run is returned, so the caller does not dereference nothing.
  AssistantRun run(const std::string& id) {
    auto r = rt::block_on(store::get_run(pool_, id));
    EXPECT_TRUE(r && *r);
    return r && *r ? **r : AssistantRun{};
  }
  bool finished(const std::string& run_id) {
    const auto s = run(run_id).status;
    return s != RunStatus::Queued && s != RunStatus::Running && s != RunStatus::WaitingForTool;
  }
  // Waits until the run's final event was emitted.
  void wait_end(const std::string& run_id) {
    // Waits in two steps, because the final event is not the last thing a run's task does: a
    // failed run, for example, emits message_deleted after run_failed. Once the registration is
    // gone too, events and rows of this run can be compared exactly. A failed ASSERT here leaves
    // only this helper, and the test goes on.
    ASSERT_TRUE(eventually([&] {
      return recorder_->has("run_completed", run_id) || recorder_->has("run_failed", run_id) ||
             recorder_->has("run_cancelled", run_id);
    })) << run_id;
    // The task lets its registration go after the follow-up check.
    ASSERT_TRUE(eventually([&] { return !engine::run_registry::is_registered(run_id); }));
  }
  // Lists a session's messages, session_ by default. The tests index into the result, taking it to
  // be in conversation order with the user's message first.
  std::vector<AssistantMessage> messages(const std::string& session = "") {
    auto m = rt::block_on(store::list_messages(pool_, session.empty() ? session_ : session));
    EXPECT_TRUE(m) << m.error();
    return m ? *m : std::vector<AssistantMessage>{};
  }
  // Joins the text parts and skips the other kinds, so a message that holds only an image or a
  // tool result gives an empty string.
  static std::string text_of(const AssistantMessage& m) {
    std::string out;
    for (const auto& p : m.content)
      if (auto* t = std::get_if<cp::Text>(&p)) out += t->text;
    return out;
  }

  // Members are destroyed in reverse order, so the pool goes first, then the recorder and the
  // server. A test should therefore wait for its runs to end before it returns.
  testing::KeyringSession keyring_;
  FakeModelServer server_;
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
  std::string workspace_;
  std::shared_ptr<db::Pool> pool_;
  std::string session_;
};

TEST_F(AssistantRuns, ASentMessageStreamsItsAnswerIntoTheStore) {
  // The two pieces of text become two separate assistant_delta events below, while the stored
  // answer is their concatenation.
  server_.push(Reply{.body = sse::openai_text({"Hello", ", world"})});
  const Json sent = send("hi there");
  EXPECT_EQ(sent["queued"], false);
  EXPECT_EQ(sent["session"]["id"], session_);
  EXPECT_EQ(sent["run"]["status"], "queued");
  EXPECT_EQ(sent["run"]["trigger"], "user_message");
  EXPECT_EQ(sent["run"]["modelId"], "model-a");
  const std::string run_id = sent["run"]["id"];
  wait_end(run_id);

  // The first message_created announces the user's message and already carries the run's id. The
  // second announces the assistant's message, created before its first delta arrives.
  EXPECT_EQ(recorder_->types(run_id),
            (std::vector<std::string>{"message_created", "run_queued", "run_started",
                                      "message_created", "assistant_delta", "assistant_delta",
                                      "assistant_message_completed", "run_completed"}));
  auto stored = run(run_id);
  EXPECT_EQ(stored.status, RunStatus::Completed);
  // The numbers come from the scripted stream: 10 input and 2 output tokens, 12 in total, with the
  // third field unset because the script reports nothing for it.
  EXPECT_EQ(stored.usage, (RunUsage{10, 2, std::nullopt, 12}));
  auto all = messages();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, sent["message"]["id"]);
  EXPECT_EQ(text_of(all[0]), "hi there");
  EXPECT_EQ(all[1].role, MessageRole::Assistant);
  EXPECT_EQ(text_of(all[1]), "Hello, world");

  // The request: the system prompt, then the user's message, on the model.
  auto body = json::parse(server_.requests().at(0).body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["model"], "model-a");
  const auto& wire = (*body)["messages"];
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_EQ(wire[0]["role"], "system");
  EXPECT_EQ(wire[1], (Json{{"content", "hi there"}, {"role", "user"}}));
}

TEST_F(AssistantRuns, AMessageSentDuringARunIsAnsweredByAFollowUp) {
  // The server sends the body, then holds the stream until this flag turns true. That keeps the
  // first run active for as long as the test needs and avoids relying on sleeps.
  auto release = std::make_shared<std::atomic<bool>>(false);
  server_.push(
      Reply{.body = sse::openai_text({"first"}, false),
            .release = release,
            .tail = sse::openai_text({}, true).substr(sse::openai_text({}, false).size())});
  server_.push(Reply{.body = sse::openai_text({"second"})});
  const Json first = send("one");
  const std::string first_run = first["run"]["id"];
  // The first delta proves that the run is streaming and is held by the server, so the next send
  // is certain to meet an active run.
  ASSERT_TRUE(eventually([&] { return recorder_->has("assistant_delta", first_run); }));

  const Json second = send("two");
  // A send that meets an active run starts none of its own: it is marked as queued and answers
  // with the run already going.
  EXPECT_EQ(second["queued"], true);
  EXPECT_EQ(second["run"]["id"], first_run);
  // The queued message is announced with the running run's id.
  auto events = recorder_->events();
  // Looking at the last event is reliable here because the held stream gives the first run nothing
  // to emit in the meantime.
  EXPECT_EQ(events.back()["event"]["type"], "message_created");
  EXPECT_EQ(events.back()["runId"], first_run);

  release->store(true);
  wait_end(first_run);
  std::string follow;
  ASSERT_TRUE(eventually([&] {
    // The second send answered with the first run's id, so the follow-up's id has to be found from
    // the events: it is the run_queued event that belongs to another run.
    for (const auto& e : recorder_->events())
      if (e["event"]["type"] == "run_queued" && e["runId"] != first_run) follow = e["runId"];
    return !follow.empty();
  }));
  wait_end(follow);
  EXPECT_EQ(run(follow).status, RunStatus::Completed);
  auto types = recorder_->types(follow);
  // The follow-up reports which queued messages it takes before it reports itself as queued.
  EXPECT_EQ(types.front(), "queued_messages_delivered");
  auto all = messages();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(text_of(all[2]), "two");
  EXPECT_EQ(text_of(all[3]), "second");
  // The follow-up's request carries both turns.
  auto body = json::parse(server_.requests().at(1).body);
  // Four entries: the system prompt, "one", the answer "first", and "two".
  EXPECT_EQ((*body)["messages"].size(), 4u);
}

TEST_F(AssistantRuns, TenMessagesAtOnceGiveOneRunAtATimeAndEveryAnswer) {
  server_.push(Reply{.body = sse::openai_text({"ok"})});
  std::vector<std::thread> senders;
  // Sized up front so that each thread writes to its own slot and no lock is needed. The results
  // are checked after the joins, on the test's own thread.
  std::vector<CallResult> results(10);
  for (int i = 0; i < 10; ++i)
    senders.emplace_back([&, i] {
      results[i] = call("assistant_send_message", {{"sessionId", session_},
                                                   {"message", "m" + std::to_string(i)},
                                                   {"connectionId", "conn"}});
    });
  for (auto& t : senders) t.join();
  for (const auto& r : results) ASSERT_TRUE(r) << r.error();

  // Settled: no run active and nothing pending.
  ASSERT_TRUE(eventually([&] {
    // All three conditions are needed. Between two runs there may be no active run while messages
    // still wait for a follow-up, and a run's row can be final before its task has let go of the
    // registration.
    auto active = rt::block_on(store::session_has_active_run(pool_, session_));
    auto pending = rt::block_on(store::list_pending_queued_message_ids(pool_, session_));
    return active && !*active && pending && pending->empty() &&
           engine::run_registry::active_run_count() == 0;
  }));

  // Never two runs at once: every start follows the end of the one before.
  int running = 0, most = 0;
  // Replays the events as a counter: start, end, start, end gives 1, 0, 1, 0 and a peak of 1,
  // while two overlapping runs would reach 2.
  for (const auto& t : recorder_->types()) {
    if (t == "run_started") most = std::max(most, ++running);
    if (t == "run_completed" || t == "run_failed" || t == "run_cancelled") --running;
  }
  EXPECT_EQ(most, 1);
  auto runs = rt::block_on(store::list_runs(pool_, session_));
  ASSERT_TRUE(runs);
  for (const auto& r : *runs) EXPECT_EQ(r.status, RunStatus::Completed) << r.id;
  // Every user message reached the model in some request.
  std::string bodies;
  for (const auto& req : server_.requests()) bodies += req.body;
  for (int i = 0; i < 10; ++i)
    EXPECT_NE(bodies.find("m" + std::to_string(i)), std::string::npos) << i;
  // How many runs the ten sends become depends on timing, so no fixed number is expected. With no
  // tool calls in play, each run makes exactly one request.
  EXPECT_EQ(server_.requests().size(), runs->size());
}

TEST_F(AssistantRuns, AToolCallRunsThroughTheRouterAndTheLoopGoesOn) {
  // Replies are served in the order they are pushed: the first asks for a tool, the second ends
  // the loop with plain text. Swapped, the run would end before any tool was called.
  server_.push(Reply{
      .body = sse::openai_tool_call("call_1", "history_query",
                                    {{"sql", "SELECT count(*) AS n FROM assistant_messages"}})});
  server_.push(Reply{.body = sse::openai_text({"There are messages."})});
  const std::string run_id = send("how many?")["run"]["id"];
  wait_end(run_id);
  EXPECT_EQ(run(run_id).status, RunStatus::Completed);
  auto types = recorder_->types(run_id);
  const std::vector<std::string> tool_part = {"tool_call_started", "tool_call_completed",
                                              "message_created"};
  // std::search looks for the three events side by side and in this order, so the message holding
  // the tool's result must follow directly on the completed call.
  EXPECT_NE(std::search(types.begin(), types.end(), tool_part.begin(), tool_part.end()),
            types.end());

  auto calls = rt::block_on(store::list_tool_calls(pool_, session_, run_id));
  ASSERT_TRUE(calls);
  ASSERT_EQ(calls->size(), 1u);
  EXPECT_EQ((*calls)[0].status, ToolCallStatus::Completed);
  EXPECT_EQ((*calls)[0].tool_name, "history_query");
  auto all = messages();
  ASSERT_EQ(all.size(), 4u);  // user, assistant (tool use), tool, assistant
  EXPECT_EQ(all[2].role, MessageRole::Tool);
  ASSERT_EQ(all[2].content.size(), 1u);
  // std::get throws if the part is of another kind, which fails the test as well.
  const auto& result = std::get<cp::ToolResult>(all[2].content[0]);
  EXPECT_EQ(result.tool_call_id, "call_1");
  EXPECT_EQ(text_of(all[3]), "There are messages.");

  // The second request answers the call with its result.
  auto body = *json::parse(server_.requests().at(1).body);
  const auto& wire = body["messages"];
  // The system prompt, the user's message, the assistant's message with the call, and the tool's
  // answer. The call's id must be the same in the last two, as the protocol pairs calls with
  // results by it.
  ASSERT_EQ(wire.size(), 4u);
  EXPECT_EQ(wire[2]["tool_calls"][0]["id"], "call_1");
  EXPECT_EQ(wire[3]["role"], "tool");
  EXPECT_EQ(wire[3]["tool_call_id"], "call_1");
}

TEST_F(AssistantRuns, AFailedToolCallIsAnsweredAndANoticeEndsTheRunWithWarnings) {
  // The path lies outside the workspace, so the tool refuses it. The refusal goes back to the
  // model as the call's result, and the second reply then ends the run normally.
  server_.push(
      Reply{.body = sse::openai_tool_call("call_x", "fs_read", {{"path", "/etc/hostname"}})});
  server_.push(Reply{.body = sse::openai_text({"I may not read that."})});
  const std::string run_id = send("read /etc/hostname")["run"]["id"];
  wait_end(run_id);
  auto ended = run(run_id);
  // A denied path does not fail the run. It leaves a notice, and the notice turns the final status
  // from Completed into CompletedWithWarnings.
  EXPECT_EQ(ended.status, RunStatus::CompletedWithWarnings);
  ASSERT_EQ(ended.notices.size(), 1u);
  EXPECT_EQ(ended.notices[0].kind, RunNoticeKind::PathDenied);
  EXPECT_TRUE(recorder_->has("tool_call_failed", run_id));
  auto all = messages();
  ASSERT_EQ(all.size(), 4u);
  const auto& result = std::get<cp::ToolResult>(all[2].content.at(0));
  ASSERT_TRUE(result.payload.contains("error"));
  // The text the model is given and the text in the tool call's row must agree, so one is compared
  // with the other rather than with a fixed wording.
  EXPECT_EQ(result.payload["error"],
            *rt::block_on(store::list_tool_calls(pool_, session_, run_id))->at(0).error);
}

TEST_F(AssistantRuns, CancellingDuringTheStreamKeepsThePartialText) {
  // The stream stops after one piece of text and the connection stays open, so the run can end
  // through the cancel alone.
  server_.push(Reply{.body = sse::openai_text({"partial "}, false), .hold_open = true});
  const std::string run_id = send("write a lot")["run"]["id"];
  ASSERT_TRUE(eventually([&] { return recorder_->has("assistant_delta", run_id); }));

  const auto asked = std::chrono::steady_clock::now();
  const Json answer = ok("assistant_cancel_run", {{"runId", run_id}});
  // The command signals the task and answers at once with the row as it stands. The status turns
  // to cancelled later, which is why wait_end follows.
  EXPECT_EQ(answer["status"], "running");  // the run's task records the end
  wait_end(run_id);
  // Printed for information; no limit is asserted, so a slow machine does not fail the test.
  std::printf(
      "cancel to run_cancelled: %.1f ms\n",
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
  EXPECT_EQ(run(run_id).status, RunStatus::Cancelled);
  EXPECT_EQ(run(run_id).error, std::nullopt);
  auto all = messages();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(text_of(all[1]), "partial ");
  // Cancelling must also drop the connection to the endpoint. The server may notice the close a
  // little after the run has ended, hence the wait.
  ASSERT_TRUE(eventually([&] { return server_.closed_by_client() == 1; }));

  // A finished run is answered as it is, and nothing is emitted.
  const auto before = recorder_->events().size();
  // Cancelling twice is harmless: the second call reports the recorded status and leaves the event
  // list at the same length.
  EXPECT_EQ(ok("assistant_cancel_run", {{"runId", run_id}})["status"], "cancelled");
  EXPECT_EQ(recorder_->events().size(), before);

  // A queued run no task holds is cancelled by the command itself.
  auto orphan =
      rt::block_on(store::create_run(pool_, session_, RunStatus::Queued, RunTrigger::Retry, "conn",
                                     "openai", "model-a", std::nullopt, "stale"));
  ASSERT_TRUE(orphan);
  const Json cancelled = ok("assistant_cancel_run", {{"runId", orphan->id}});
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_FALSE(cancelled.contains("error"));
  EXPECT_TRUE(cancelled.contains("completedAt"));
  // Creating a run straight in the store emits nothing, so the cancel is the one event this run
  // has.
  EXPECT_EQ(recorder_->types(orphan->id), (std::vector<std::string>{"run_cancelled"}));

  EXPECT_EQ(err("assistant_cancel_run", {{"runId", "nope"}}), "Assistant run not found: nope");
}

TEST_F(AssistantRuns, AProviderFailureFailsTheRunAndDropsOnlyTextOnlyInput) {
  server_.push(Reply{.status = 500,
                     .reason = "Internal Server Error",
                     .content_type = "text/plain",
                     .body = "upstream exploded"});
  const Json sent = send("hello?");
  const std::string run_id = sent["run"]["id"];
  wait_end(run_id);
  auto failed = run(run_id);
  EXPECT_EQ(failed.status, RunStatus::Failed);
  // The message is put together from the status code, the reason phrase and the response body, so
  // all three set in the reply appear in it.
  EXPECT_EQ(failed.error,
            "provider request failed: HTTP 500 Internal Server Error: upstream exploded");
  auto types = recorder_->types(run_id);
  // The deletion comes after the run's final event. This comparison is stable because wait_end
  // also waits for the registration to go.
  EXPECT_EQ(std::vector<std::string>(types.end() - 2, types.end()),
            (std::vector<std::string>{"run_failed", "message_deleted"}));
  EXPECT_EQ(recorder_->events().back()["event"]["payload"]["message_id"], sent["message"]["id"]);
  // Both rows are gone: the user's text, which was all the message held, and the assistant's empty
  // answer.
  EXPECT_TRUE(messages().empty());

  // A message carrying an image stays; the image went out with the request.
  std::filesystem::create_directories(root(workspace_) / ".velk" / "images");
  // The stream is a temporary and closes at the end of this statement, so the bytes are on disk
  // before the send reads them.
  std::ofstream(root(workspace_) / ".velk" / "images" / "0b5e2c4a-8f1e-4c6b-9d3a-2e7f1a9c4b5d.png")
      << "PNG!";
  const Json image = {{"type", "image"},
                      {"id", "i1"},
                      {"path", ".velk/images/0b5e2c4a-8f1e-4c6b-9d3a-2e7f1a9c4b5d.png"},
                      {"media_type", "image/png"}};
  const Json with_image = ok("assistant_send_message", {{"sessionId", session_},
                                                        {"message", "look"},
                                                        {"connectionId", "conn"},
                                                        {"images", Json::array({image})}});
  wait_end(with_image["run"]["id"]);
  auto kept = messages();
  // This run gets no answer either, yet the user's message stays because it carries an image. Only
  // the empty answer is removed, which leaves one message with two parts, text and image.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].content.size(), 2u);
  EXPECT_NE(server_.requests().at(1).body.find("data:image/png;base64," + base64_encode("PNG!")),
            std::string::npos);
}

TEST_F(AssistantRuns, ABadSendIsRefusedBeforeAnythingIsWritten) {
  const Json text_part = {{"type", "text"}, {"text", "x"}};
  const Json outside = {
      {"type", "image"}, {"id", "i"}, {"path", "/etc/passwd.png"}, {"media_type", "image/png"}};
  struct Case {
    Json args;
    std::string error;
  };
  // Each case has a single fault in otherwise valid arguments: an attachment of the wrong kind, an
  // image path outside the image store, an unknown connection, and an unknown session.
  const std::vector<Case> cases = {
      {{{"sessionId", session_},
        {"message", "m"},
        {"connectionId", "conn"},
        {"images", Json::array({text_part})}},
       "assistant_send_message only accepts image attachments, got: Text { text: \"x\" }"},
      {{{"sessionId", session_},
        {"message", "m"},
        {"connectionId", "conn"},
        {"images", Json::array({outside})}},
       "assistant_send_message: image attachment path is not a workspace image-store reference "
       "(expected .velk/images/<uuid>.<ext>): \"/etc/passwd.png\""},
      {{{"sessionId", session_}, {"message", "m"}, {"connectionId", "gone"}},
       "Provider connection not found: gone"},
      {{{"sessionId", "nope"}, {"message", "m"}, {"connectionId", "conn"}},
       "Assistant session not found: nope"},
  };
  for (const auto& c : cases) EXPECT_EQ(err("assistant_send_message", c.args), c.error);
  // Checked once after all four refusals: no row, no event and no request to the model, so
  // validation has to come before the first write.
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(recorder_->events().empty());
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(AssistantRuns, RetryStartsAFreshRunOnTheNamedConnection) {
  // A second endpoint with another protocol, so that the answer's text shows which connection
  // served the retry.
  FakeModelServer other;
  other.push(Reply{.body = sse::anthropic_text({"from B"})});
  add_connection("conn-b", "anthropic", other.url(), "claude-x");
  server_.push(Reply{.body = sse::openai_text({"from A"})});
  const std::string first = send("hi")["run"]["id"];
  wait_end(first);

  EXPECT_EQ(err("assistant_retry_run", {{"runId", first}, {"connectionId", "nope"}}),
            "Provider connection not found: nope");
  const Json retried = ok("assistant_retry_run", {{"runId", first}, {"connectionId", "conn-b"}});
  EXPECT_EQ(retried["trigger"], "retry");
  EXPECT_EQ(retried["modelId"], "claude-x");
  EXPECT_EQ(retried["protocolId"], "anthropic");
  wait_end(retried["id"]);
  EXPECT_EQ(run(retried["id"]).status, RunStatus::Completed);
  auto all = messages();
  // The user's message, "from A" and "from B". A retry answers the same user message again; it
  // neither adds a copy nor removes the earlier answer.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(text_of(all[2]), "from B");

  // Never a second run beside an active one.
  auto stuck =
      rt::block_on(store::create_run(pool_, session_, RunStatus::Queued, RunTrigger::Retry, "conn",
                                     "openai", "model-a", std::nullopt, std::nullopt));
  ASSERT_TRUE(stuck);
  EXPECT_EQ(
      err("assistant_retry_run", {{"runId", first}, {"connectionId", "conn"}}),
      "This session already has an active run. Wait for it to finish or stop it before retrying.");
  auto runs = rt::block_on(store::list_runs(pool_, session_));
  // The first run, the retry and the hand-made one. The two refused retries added no row.
  EXPECT_EQ(runs->size(), 3u);
}

TEST_F(AssistantRuns, QueuedMessagesCanBeEditedOrWithdrawnWhilePending) {
  // A pending message behind a run no task holds, and one already delivered.
  auto busy =
      rt::block_on(store::create_run(pool_, session_, RunStatus::Running, RunTrigger::UserMessage,
                                     "conn", "openai", "model-a", std::nullopt, std::nullopt));
  ASSERT_TRUE(busy);
  // The hand-made run is active in the store but has no task that could finish and deliver the
  // queue, so this message stays pending throughout the test.
  const Json queued = send("draft");
  ASSERT_EQ(queued["queued"], true);
  const std::string id = queued["message"]["id"];
  const Json other = send("other");
  const std::string delivered = other["message"]["id"];
  ASSERT_TRUE(
      rt::block_on(store::mark_queued_messages_delivered(pool_, session_, busy->id, {delivered})));

  const std::string empty_error = "A queued message can't be empty — delete it instead.";
  // The session does not exist either, yet the error is about the text: blank text is refused
  // before the session is looked up.
  EXPECT_EQ(err("assistant_edit_queued_message",
                {{"sessionId", "nope"}, {"messageId", "x"}, {"text", " \t\n"}}),
            empty_error);
  const std::string edit_refused =
      "This message was already picked up by the agent and can no longer be edited.";
  EXPECT_EQ(err("assistant_edit_queued_message",
                {{"sessionId", session_}, {"messageId", delivered}, {"text", "x"}}),
            edit_refused);
  // The message is real and still pending but belongs to another session. It gets the same refusal
  // as a delivered one, so the pair of session and message must match.
  const std::string stranger = new_session();
  EXPECT_EQ(err("assistant_edit_queued_message",
                {{"sessionId", stranger}, {"messageId", id}, {"text", "x"}}),
            edit_refused);
  EXPECT_EQ(err("assistant_delete_queued_message", {{"sessionId", "nope"}, {"messageId", id}}),
            "Assistant session not found: nope");

  // Whitespace is trimmed at both ends and kept inside: "  new  text\n" is stored as "new  text"
  // with its two inner spaces.
  EXPECT_EQ(ok("assistant_edit_queued_message",
               {{"sessionId", session_}, {"messageId", id}, {"text", "  new  text\n"}}),
            nullptr);
  auto edited = rt::block_on(store::get_message(pool_, id));
  EXPECT_EQ(text_of(**edited), "new  text");
  auto last = recorder_->events().back();
  EXPECT_EQ(last["event"]["type"], "assistant_message_updated");
  EXPECT_EQ(last["event"]["payload"]["message"]["content"],
            (Json::array({{{"type", "text"}, {"text", "new  text"}}})));

  EXPECT_EQ(ok("assistant_delete_queued_message", {{"sessionId", session_}, {"messageId", id}}),
            nullptr);
  EXPECT_EQ(recorder_->events().back()["event"]["payload"]["message_id"], id);
  // The outer dereference unwraps the store's result and leaves the optional row, which must be
  // empty now.
  EXPECT_FALSE(*rt::block_on(store::get_message(pool_, id)));
  const std::string remove_refused =
      "This message was already picked up by the agent and can no longer be removed.";
  // A message already deleted is no longer pending, so a second delete is refused in the same
  // words as for a delivered one.
  EXPECT_EQ(err("assistant_delete_queued_message", {{"sessionId", session_}, {"messageId", id}}),
            remove_refused);
  EXPECT_EQ(
      err("assistant_delete_queued_message", {{"sessionId", session_}, {"messageId", delivered}}),
      remove_refused);
  EXPECT_TRUE(*rt::block_on(store::get_message(pool_, delivered)));
}

TEST_F(AssistantRuns, ABacklogWithoutARunLeavesTogetherOnTheOldestConnection) {
  FakeModelServer other;
  add_connection("conn-b", "openai", other.url(), "model-b");
  server_.push(Reply{.body = sse::openai_text({"all four"})});
  // Queued behind a run that no task holds, which is then cancelled.
  auto stuck =
      rt::block_on(store::create_run(pool_, session_, RunStatus::Running, RunTrigger::UserMessage,
                                     "conn", "openai", "model-a", std::nullopt, std::nullopt));
  ASSERT_TRUE(stuck);
  std::vector<std::string> ids;
  // Three messages wait on different connections: "a" on conn, "b" on conn-b, "c" on conn. The
  // oldest one decides, so the shared run is expected on conn.
  for (const auto& [text, connection] : {std::pair{"a", "conn"}, {"b", "conn-b"}, {"c", "conn"}}) {
    const Json r = send(text, "", connection);
    ASSERT_EQ(r["queued"], true);
    ids.push_back(r["message"]["id"]);
  }
  // Ending the blocking run this way starts no follow-up, as no task was there to check the queue.
  // The backlog stays until the next send.
  ASSERT_EQ(ok("assistant_cancel_run", {{"runId", stuck->id}})["status"], "cancelled");

  const Json fourth = send("d", "", "conn-b");
  ids.push_back(fourth["message"]["id"]);
  // The send that finds no active run takes the backlog along and starts one run for all four. It
  // asked for conn-b but gets a run on conn, the connection of "a".
  EXPECT_EQ(fourth["queued"], false);
  const std::string follow = fourth["run"]["id"];
  EXPECT_EQ(fourth["run"]["connectionId"], "conn");
  auto events = recorder_->events();
  auto created = std::find_if(events.begin(), events.end(), [&](const Json& e) {
    return e["event"]["type"] == "message_created" &&
           e["event"]["payload"]["message"]["id"] == ids[3];
  });
  ASSERT_NE(created, events.end());
  // When "d" was announced there was no run it could belong to yet, so its event carries a null
  // run id.
  EXPECT_TRUE((*created)["runId"].is_null());
  wait_end(follow);
  auto types = recorder_->types(follow);
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[0], "queued_messages_delivered");
  EXPECT_EQ(types[1], "run_queued");
  for (const auto& e : recorder_->events()) {
    if (e["runId"] == follow && e["event"]["type"] == "queued_messages_delivered") {
      // The ids must come in the order of sending, with "d" last. The check on types[0] above
      // makes sure that this event exists, so the loop cannot pass by finding nothing.
      EXPECT_EQ(e["event"]["payload"]["message_ids"], Json(ids));
    }
  }
  EXPECT_EQ(run(follow).status, RunStatus::Completed);
  EXPECT_TRUE(other.requests().empty());
}

TEST_F(AssistantRuns, AnIdleSendRefreshesTheAgentsExecutionSettings) {
  server_.push(Reply{.body = sse::openai_text({"ok"})});
  auto agents = load(workspace_).agents;
  ASSERT_FALSE(agents.empty());
  const WorkspaceAgent agent = agents.front();
  SessionContext context;
  context.workspace_id = workspace_;
  context.automation_id = agent.id;
  context.execution = agent.execution;
  // Flipping the flag makes the stored settings differ from the agent's whatever the agent's
  // default is, so a refresh is visible.
  context.execution.web.enabled = !agent.execution.web.enabled;  // stored before the agent changed
  auto stale =
      rt::block_on(store::create_session(pool_, SessionKind::Interactive, std::nullopt, context));
  ASSERT_TRUE(stale);

  const Json sent = send("hi", stale->id);
  // The answer must already show the refreshed settings, and the row read below must hold them as
  // well.
  EXPECT_EQ(sent["session"]["context"]["execution"], json::to_value(agent.execution));
  wait_end(sent["run"]["id"]);
  auto stored = rt::block_on(store::get_session(pool_, stale->id));
  EXPECT_EQ((*stored)->context.execution, agent.execution);

  // An agent that is gone leaves the stored settings alone.
  context.automation_id = "removed-agent";
  auto orphan =
      rt::block_on(store::create_session(pool_, SessionKind::Interactive, std::nullopt, context));
  const Json kept = send("hi", orphan->id);
  EXPECT_EQ(kept["session"]["context"]["execution"], json::to_value(context.execution));
  wait_end(kept["run"]["id"]);
}

TEST_F(AssistantRuns, ARunItsTurnCouldNotEndIsFailedSoTheSessionIsNotLeftBusy) {
  // The send accepts this connection because it exists in the config; the unknown protocol comes
  // to light only inside the turn.
  add_connection("odd", "no-such-protocol", server_.url(), "m");
  const Json sent = send("hello", "", "odd");
  const std::string run_id = sent["run"]["id"];
  wait_end(run_id);
  EXPECT_EQ(run(run_id).status, RunStatus::Failed);
  EXPECT_EQ(run(run_id).error, "provider error: provider is not configured");
  // The next message is answered at once rather than queued behind it.
  server_.push(Reply{.body = sse::openai_text({"fine"})});
  const Json next = send("again");
  // Had the failed run been left queued or running, this message would have waited behind it with
  // nothing to deliver it.
  EXPECT_EQ(next["queued"], false);
  wait_end(next["run"]["id"]);
  EXPECT_EQ(run(next["run"]["id"]).status, RunStatus::Completed);
}

TEST_F(AssistantRuns, AMessageThatCannotBeQueuedIsNotStoredEither) {
  auto busy =
      rt::block_on(store::create_run(pool_, session_, RunStatus::Running, RunTrigger::UserMessage,
                                     "conn", "openai", "model-a", std::nullopt, std::nullopt));
  ASSERT_TRUE(busy);
  // The trigger makes the insert into the queue table fail, while inserts into the message table
  // still work. That singles out the second of the two writes a queued send makes.
  sql(workspace_,
      "CREATE TRIGGER refuse_queue BEFORE INSERT ON assistant_message_queue "
      "BEGIN SELECT RAISE(ABORT, 'queue refused'); END");
  EXPECT_EQ(err("assistant_send_message",
                {{"sessionId", session_}, {"message", "m"}, {"connectionId", "conn"}}),
            "Failed to queue assistant message: queue refused");
  // The message must not remain when its queue entry fails, or the session would show a message
  // that no run would pick up. No event may announce it either.
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(recorder_->events().empty());
}

// ---- the engine called directly ------------------------------------------

class TurnEngine : public AssistantRuns {
 protected:
  // Runs one turn to its end on the test's own thread, so events and rows can be checked right
  // after it returns, without wait_end. With a run id given, the connection must be the one the
  // run was created with. The default token is not cancelled.
  engine::EngineResult<> turn(std::optional<std::string> run_id, std::string connection = "conn",
                              rt::CancellationToken cancel = {}) {
    engine::AssistantDeps deps{pool_, app_};
    engine::RunTurnInput input{.session_id = session_,
                               .connection_id = std::move(connection),
                               .run_id = std::move(run_id),
                               .cancel = std::move(cancel)};
    return rt::block_on(engine::run_session_turn(deps, std::move(input)));
  }
  // Writes the row a turn will pick up. It emits no event and starts no task, so what is recorded
  // for this run afterwards comes from the turn.
  AssistantRun stored_run(RunStatus status = RunStatus::Queued,
                          const std::string& connection = "conn") {
    auto r =
        rt::block_on(store::create_run(pool_, session_, status, RunTrigger::UserMessage, connection,
                                       "openai", "model-a", std::nullopt, std::nullopt));
    EXPECT_TRUE(r);
    return *r;
  }
  // Puts the message straight into the store, past the command with its events and queue, and so
  // gives the turn something to answer.
  void user_message(const std::string& text) {
    ASSERT_TRUE(rt::block_on(
        store::create_message(pool_, session_, MessageRole::User, {cp::Text{text}}, std::nullopt)));
  }
};

TEST_F(TurnEngine, WhatEndsATurnBeforeTheProviderIsAsked) {
  add_connection("conn-b", "openai", server_.url(), "m");
  const auto other = stored_run(RunStatus::Queued, "conn-b");
  // The run was created for conn-b while turn() defaults to conn. The mismatch is found before the
  // run is touched, so it stays queued.
  auto mismatch = turn(other.id);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text(), "run connection mismatch for run " + other.id);
  EXPECT_EQ(run(other.id).status, RunStatus::Queued);

  EXPECT_EQ(turn("nope").error().text(), "persistence error: run not found: nope");
  EXPECT_EQ(turn(std::nullopt, "gone").error().text(), "provider not configured: gone");

  // A token cancelled before the task starts: announced, then cancelled.
  rt::CancellationToken cancelled;
  cancelled.cancel();
  const auto early = stored_run();
  // A cancelled turn counts as success for the caller. The outcome is told by the run's events,
  // and no request leaves for the model.
  ASSERT_TRUE(turn(early.id, "conn", cancelled));
  EXPECT_EQ(recorder_->types(early.id), (std::vector<std::string>{"run_started", "run_cancelled"}));
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(TurnEngine, AnAgentCliConnectionGoesToTheBridge) {
  add_connection("cli", "claude-code", "", "sonnet");
  auto r =
      rt::block_on(store::create_run(pool_, session_, RunStatus::Queued, RunTrigger::UserMessage,
                                     "cli", "claude-code", "sonnet", std::nullopt, std::nullopt));
  ASSERT_TRUE(r);
  // The bridge start-up installs, before any CLI has its driver.
  engine::cli_bridge::set_cli_turn_bridge(local_agent::make_bridge({}));
  auto ended = turn(r->id, "cli");
  // The bridge is shared by the whole process, so it is taken out again before the first ASSERT
  // that could leave the test early and carry it into later ones.
  engine::cli_bridge::set_cli_turn_bridge(nullptr);
  ASSERT_FALSE(ended);
  EXPECT_EQ(run(r->id).status, RunStatus::Failed);
  EXPECT_EQ(run(r->id).error, "Claude Code sessions cannot run in this build yet.");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(TurnEngine, AnErrorEventDiscardsAnUnansweredTurnButKeepsAnAnswer) {
  const std::string error_frame = sse::openai_frame({{"error", {{"message", "overloaded"}}}});
  // The HTTP request itself succeeds; the error arrives as a frame inside the stream. Such an
  // error is recorded on the run, and the turn still returns success.
  server_.push(Reply{.body = error_frame});
  user_message("first");
  const auto bare = stored_run();
  ASSERT_TRUE(turn(bare.id));  // a reported error is no engine error
  EXPECT_EQ(run(bare.id).status, RunStatus::Failed);
  EXPECT_EQ(run(bare.id).error, "overloaded");
  // Without a user message id only the empty answer goes.
  ASSERT_EQ(messages().size(), 1u);

  server_.push(Reply{.body = sse::openai_text({"some text"}, false) + error_frame});
  const auto answered = stored_run();
  ASSERT_TRUE(turn(answered.id));
  auto all = messages();
  // The user's message "first" and the partial answer. The text that came before the error is
  // kept, unlike the empty answer of the first turn.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(text_of(all[1]), "some text");
}

TEST_F(TurnEngine, AContextLimitWhenOpeningRecoversOnceByCompacting) {
  // Used twice: for the first call and again for the retry after compacting, so the recovery is
  // tried and fails too.
  const Reply too_long{
      .status = 400,
      .reason = "Bad Request",
      .content_type = "application/json",
      .body = R"({"error":{"message":"This model's maximum context length is 8192 tokens"}})"};
  server_.push(too_long);
  server_.push(Reply{.body = sse::openai_text({"The user said hello twice."})});  // the summary
  server_.push(too_long);
  for (int i = 0; i < 3; ++i) user_message("hello " + std::to_string(i));
  const auto r = stored_run();
  auto ended = turn(r.id);
  // The limit is reported when the request is opened, so it comes back as an engine error, unlike
  // an error frame in a stream that has already begun.
  ASSERT_FALSE(ended);
  EXPECT_EQ(server_.requests().size(), 3u);  // call, summary, one retry
  EXPECT_TRUE(recorder_->has("session_compacted", r.id));
  EXPECT_EQ(run(r.id).status, RunStatus::Failed);
  EXPECT_EQ(*run(r.id).error,
            engine::failure_message_with_compaction_context(
                "provider request failed: HTTP 400 Bad Request: " + too_long.body, {}));
  // The engine puts its own prefix before the text stored on the run, so the expectation is built
  // from the stored text.
  EXPECT_EQ(ended.error().text(), "provider error: provider request failed: " + *run(r.id).error);
}

TEST_F(TurnEngine, CancellingWhileTheRequestIsUnansweredCancelsAndKeepsTheMessage) {
  // An endpoint that takes the connection and never answers.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at zero, so the system picks a free one when binding. getsockname then writes
  // the chosen port back into the same struct for the URL below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  ::listen(silent, 4);
  // The system completes connections for a listening socket without accept being called, so the
  // client can connect and then waits for an answer that does not come.
  add_connection("silent", "openai", "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "m");

  const Json sent = send("still there?", "", "silent");
  const std::string run_id = sent["run"]["id"];
  ASSERT_TRUE(eventually([&] { return recorder_->has("run_started", run_id); }));
  // No event marks the moment the request has gone out, so a short pause after run_started gives
  // it time to reach the waiting state.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ok("assistant_cancel_run", {{"runId", run_id}})["id"], run_id);
  wait_end(run_id);
  ::close(silent);
  EXPECT_EQ(run(run_id).status, RunStatus::Cancelled);
  auto all = messages();
  // The user's message stays although it is text only and got no answer. A provider failure
  // removes such a message; a cancel does not. The empty answer is gone in both cases.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, sent["message"]["id"]);
  EXPECT_FALSE(recorder_->has("message_deleted", run_id));
}

TEST_F(TurnEngine, CancellingDuringTheFirstToolCallStopsBeforeTheSecond) {
  // A manager session, which may ask the user: the first question waits.
  SessionContext context;
  context.workspace_id = workspace_;
  context.automation_id = "mgr";
  // The entry repeats the automation id "mgr" with the role manager, which is what lets this
  // session use ask_user.
  context.workspace_agents = {{"r1", "mgr", "Manager", "manager", true, std::nullopt}};
  auto manager =
      rt::block_on(store::create_session(pool_, SessionKind::Interactive, std::nullopt, context));
  ASSERT_TRUE(manager);
  // Builds one stream frame with one tool call. The index keeps the two calls apart within the
  // same answer, and the arguments are dumped because the protocol carries them as JSON text
  // inside a string.
  auto call = [](int index, const std::string& id, const std::string& question) {
    return sse::openai_frame(sse::openai_delta(
        {{"tool_calls",
          Json::array({{{"index", index},
                        {"id", id},
                        {"type", "function"},
                        {"function",
                         {{"name", "ask_user"},
                          {"arguments", json::dump(Json{{"question", question}})}}}}})}}));
  };
  server_.push(Reply{.body = call(0, "call_1", "Which one?") + call(1, "call_2", "And then?") +
                             sse::openai_frame(sse::openai_delta(Json::object(), "tool_calls")) +
                             "data: [DONE]\n\n"});
  const std::string run_id = send("decide with me", manager->id)["run"]["id"];
  // Nobody answers the question, so once this event is seen the first call stays open until the
  // cancel.
  ASSERT_TRUE(eventually([&] { return recorder_->has("tool_call_started", run_id); }));
  ok("assistant_cancel_run", {{"runId", run_id}});
  wait_end(run_id);

  EXPECT_EQ(run(run_id).status, RunStatus::Cancelled);
  auto calls = rt::block_on(store::list_tool_calls(pool_, manager->id, run_id));
  ASSERT_TRUE(calls);
  // Calls run one after another: the second had not begun when the cancel came, so it has no row.
  // The open one is closed as failed, so that it does not stay running.
  ASSERT_EQ(calls->size(), 1u);
  EXPECT_EQ((*calls)[0].id, "call_1");
  EXPECT_EQ((*calls)[0].status, ToolCallStatus::Failed);
  EXPECT_EQ((*calls)[0].error, "Run cancelled");
  // The loop stops with the cancel, so no second request carries the results back to the model.
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST(RequestImages, OnlyStoreFilesAreSentOncePerPart) {
  testing::TempDir root;
  std::filesystem::create_directories(root.path() / ".velk" / "images");
  const std::string name = "0b5e2c4a-8f1e-4c6b-9d3a-2e7f1a9c4b5d.png";
  { std::ofstream(root.path() / ".velk" / "images" / name, std::ios::binary) << "PNG!"; }
  // A well-formed name in the store's pattern with no file behind it, to tell a missing image
  // apart from a path that is refused for its form.
  const std::string missing = "1c6f3d5b-9a2f-4d7c-8e4b-3f8a2b0d5c6e.png";
  auto image = [](const std::string& id, const std::string& path) {
    return cp::Image{id, path, "image/png", std::nullopt, std::nullopt, std::nullopt};
  };
  // Image "a" appears in two messages, "b" has no file, and "c" points outside the image store.
  const std::vector<assistant::providers::ProviderInputMessage> messages = {
      {MessageRole::User, {cp::Text{"see"}, image("a", ".velk/images/" + name)}},
      {MessageRole::User,
       {image("a", ".velk/images/" + name), image("b", ".velk/images/" + missing),
        image("c", "../outside.png")}},
  };
  auto images = engine::resolve_request_images(root.path(), messages);
  // The result is keyed by the part's id, so the repeated "a" gives one entry. The other two are
  // left out without making the whole call fail.
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images.at("a").media_type, "image/png");
  EXPECT_EQ(images.at("a").data, base64_encode("PNG!"));
}

}  // namespace
}  // namespace velk
