// A message sent through velk-cmd and answered by a model endpoint on
// loopback (OpenAI-compatible and Anthropic), with the key in a real
// keyring: the events velk-cmd prints while its input stays open, and the
// rows the run leaves in the workspace database.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/app_state.h"
#include "assistant/store/repository.h"
#include "core/json.h"
#include "core/runtime.h"
#include "support/cmd_session.h"
#include "support/eventually.h"
#include "support/fake_model_server.h"
#include "support/keyring_session.h"
#include "support/sse_script.h"
#include "support/temp_home.h"

namespace velk {
namespace {

using namespace assistant;
using testing::CmdSession;
using testing::FakeModelServer;
using testing::Reply;
namespace sse = testing::sse;

// Drives velk-cmd as a child process against a model server in this process, and checks both the
// events it prints and the rows it stores. A test that needs the model queues its replies first.
// Then set_up makes the workspace and connection in one short velk-cmd run and adds a session by
// opening the database here. A CmdSession sends messages and waits for events while its input
// stays open, and finish ends it. Only then may rows open the database, since the workspace's lock
// is held by one process at a time.
class AssistantCmd : public ::testing::Test {
 protected:
  // A workspace, a connection to `server` and a session in the workspace.
  // `program`: the CLI's command, for the CLI protocols.
  void set_up(const std::string& protocol, FakeModelServer& server,
              const std::string& program = "") {
    // The ids 1 and 2 are what the answers are looked up by below, as the two commands go out in
    // one run.
    Json create_ws = {{"id", 1}, {"cmd", "workspace_create"}, {"args", {{"title", "Chat"}}}};
    Json request = {{"name", "Fake"},
                    {"protocolId", protocol},
                    {"apiKey", "sk-e2e-key"},
                    {"baseUrl", server.url()},
                    {"modelId", "fake-model"}};
    // The CLI protocols get a request of their own, without a key and without the server's
    // address. This is why their tests can expect the server never to be asked.
    if (protocol == "claude-code" || protocol == "opencode")
      request = {{"name", "CLI"},
                 {"protocolId", protocol},
                 {"authMode", "subscription_login"},
                 {"modelId", "sonnet"}};
    // For a CLI protocol, baseUrl carries the command to run. Left empty, the field is not sent at
    // all.
    if (!program.empty()) request["baseUrl"] = program;
    Json create_conn = {
        {"id", 2}, {"cmd", "provider_connection_create"}, {"args", {{"request", request}}}};
    // The keyring's environment must be the same here and in the later CmdSession: the key is
    // saved by this process and read by that one.
    auto made = testing::run_velk_cmd(
        home_, json::dump(create_ws) + "\n" + json::dump(create_conn) + "\n", keyring_.env());
    ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
    ASSERT_TRUE(made.answer(1).contains("ok")) << json::dump(made.answer(1));
    ASSERT_TRUE(made.answer(2).contains("ok")) << json::dump(made.answer(2));
    workspace_ = made.answer(1)["ok"];
    connection_ = made.answer(2)["ok"]["id"];

    // velk-cmd has exited, so the workspace's lock is free for this process.
    auto pool = rt::block_on(open_workspace_db(root()));
    ASSERT_TRUE(pool) << pool.error();
    SessionContext context;
    context.workspace_id = workspace_;
    context.agent_workspace_id = workspace_;
    // The pool is local to set_up, so it is gone before the test starts its CmdSession on the same
    // workspace.
    auto session =
        rt::block_on(store::create_session(*pool, SessionKind::Interactive, std::nullopt, context));
    ASSERT_TRUE(session) << session.error();
    session_ = session->id;
  }
  std::filesystem::path root() const {
    return home_.user_home() / ".velk" / "workspaces" / workspace_;
  }

  Json send_args(const std::string& text) const {
    return {{"sessionId", session_}, {"message", text}, {"connectionId", connection_}};
  }
  // The order of the tests matters: an answer line has no "event" key, and the first test stops it
  // before the payload is indexed. An empty run_id accepts the event of any run.
  static bool is_event(const Json& line, const std::string& type, const std::string& run_id = "") {
    return line.contains("event") && line["event"] == "assistant://event" &&
           line["payload"]["event"]["type"] == type &&
           (run_id.empty() || line["payload"]["runId"] == run_id);
  }
  // Takes the payloads that assistant_events gives, not whole lines as is_event does. Events of
  // other runs are dropped and the printed order is kept, so a test can compare the full sequence.
  static std::vector<std::string> types(const std::vector<Json>& events,
                                        const std::string& run_id) {
    std::vector<std::string> out;
    for (const auto& e : events)
      if (e["runId"] == run_id) out.push_back(e["event"]["type"]);
    return out;
  }

  // The rows, read after velk-cmd has exited.
  struct Rows {
    std::vector<AssistantMessage> messages;
    std::vector<AssistantRun> runs;
    std::vector<ToolInvocation> tool_calls;
  };
  // The tests index the messages by position, the user's first, so they rely on list_messages
  // returning them in the order of the conversation.
  Rows rows() {
    auto pool = rt::block_on(open_workspace_db(root()));
    EXPECT_TRUE(pool) << pool.error();
    Rows r;
    r.messages = *rt::block_on(store::list_messages(*pool, session_));
    r.runs = *rt::block_on(store::list_runs(*pool, session_));
    r.tool_calls = *rt::block_on(store::list_tool_calls(*pool, session_, std::nullopt));
    return r;
  }
  // Joins the text parts alone; parts of another kind, such as a tool call, add nothing. The
  // result is the same whether an answer is stored as one part or several.
  static std::string text_of(const AssistantMessage& m) {
    std::string out;
    for (const auto& p : m.content)
      if (auto* t = std::get_if<content_part::Text>(&p)) out += t->text;
    return out;
  }

  // Both are shared by the set-up run and the CmdSession, which is how the second process finds
  // what the first one saved.
  testing::TempHome home_;
  testing::KeyringSession keyring_;
  std::string workspace_, connection_, session_;
};

TEST_F(AssistantCmd, ASentMessageIsAnsweredInOrderAndStored) {
  FakeModelServer server;
  server.push(Reply{.body = sse::openai_text({"Hel", "lo", "!"})});
  set_up("openai", server);
  CmdSession cmd(home_, keyring_.env());
  cmd.send(1, "assistant_send_message", send_args("hello"));
  const Json sent = cmd.answer(1);
  ASSERT_TRUE(sent.contains("ok")) << json::dump(sent);
  const std::string run_id = sent["ok"]["run"]["id"];
  // The run has to be seen complete before finish: at the end of its input velk-cmd waits for
  // answers but not for runs, so closing earlier could cut this one off.
  ASSERT_FALSE(
      cmd.wait_for([&](const Json& l) { return is_event(l, "run_completed", run_id); }).is_null());
  EXPECT_EQ(cmd.finish(), 0);

  // The first message_created is the user's message, the second the assistant's still empty
  // answer. The three deltas match the three pieces "Hel", "lo" and "!", which are stored joined
  // as "Hello!".
  EXPECT_EQ(
      types(cmd.assistant_events(), run_id),
      (std::vector<std::string>{"message_created", "run_queued", "run_started", "message_created",
                                "assistant_delta", "assistant_delta", "assistant_delta",
                                "assistant_message_completed", "run_completed"}));
  auto r = rows();
  ASSERT_EQ(r.messages.size(), 2u);
  EXPECT_EQ(text_of(r.messages[0]), "hello");
  EXPECT_EQ(text_of(r.messages[1]), "Hello!");
  ASSERT_EQ(r.runs.size(), 1u);
  EXPECT_EQ(r.runs[0].status, RunStatus::Completed);
  EXPECT_EQ(r.runs[0].model_id, "fake-model");
  // The key was given only to the set-up run, so finding it in the header shows it went through
  // the keyring to another process.
  EXPECT_EQ(server.requests().at(0).headers["authorization"], "Bearer sk-e2e-key");
}

TEST_F(AssistantCmd, MessagesSentAtOnceRunOneAtATimeAndAreAllAnswered) {
  FakeModelServer server;
  // This one reply has to do for however many calls the ten messages lead to.
  server.push(Reply{.body = sse::openai_text({"done"})});
  set_up("openai", server);
  CmdSession cmd(home_, keyring_.env());
  // velk-cmd runs the lines of its input at once.
  for (int i = 0; i < 10; ++i)
    cmd.send(i, "assistant_send_message", send_args("q" + std::to_string(i)));
  int queued = 0;
  for (int i = 0; i < 10; ++i) {
    const Json a = cmd.answer(i);
    ASSERT_TRUE(a.contains("ok")) << json::dump(a);
    queued += a["ok"]["queued"].get<bool>() ? 1 : 0;
  }
  // Done once every user message has been sent to the model.
  auto all_asked = [&] {
    // The texts are q0 to q9, one digit each, so none is the beginning of another. With an
    // eleventh message, "q1" would also be found inside "q10".
    std::string bodies;
    for (const auto& req : server.requests()) bodies += req.body;
    for (int i = 0; i < 10; ++i)
      if (bodies.find("q" + std::to_string(i)) == std::string::npos) return false;
    return true;
  };
  ASSERT_FALSE(
      cmd.wait_for([&](const Json& l) { return is_event(l, "run_completed") && all_asked(); })
          .is_null());
  // Read once all ten questions have reached the model, so no further call is due. The replies
  // hold only text, so each run makes one call and this is also the number of runs expected.
  const std::size_t calls = server.requests().size();
  // Counts from zero because this wait goes through the lines from the first again, including
  // completions that the wait above has already passed.
  std::size_t ended = 0;
  ASSERT_FALSE(
      cmd.wait_for([&](const Json& l) { return is_event(l, "run_completed") && ++ended == calls; })
          .is_null());
  EXPECT_EQ(cmd.finish(), 0);
  // Shows that messages really arrived during a run. If none had been queued, the check for
  // overlapping runs below would prove little.
  EXPECT_GT(queued, 0);

  // Replays the events as a counter: up at a start, down at any of the three endings. Two
  // overlapping runs would bring the highest value to 2.
  int running = 0, most = 0;
  for (const auto& e : cmd.assistant_events()) {
    const std::string t = e["event"]["type"];
    if (t == "run_started") most = std::max(most, ++running);
    if (t == "run_completed" || t == "run_failed" || t == "run_cancelled") --running;
  }
  EXPECT_EQ(most, 1);
  auto r = rows();
  for (const auto& run : r.runs) EXPECT_EQ(run.status, RunStatus::Completed);
  EXPECT_EQ(r.runs.size(), calls);
  // Ten user messages plus one answer for each call. Messages that waited together may share a
  // call: if two calls covered all ten, there would be 12 rows.
  EXPECT_EQ(r.messages.size(), 10u + calls);
}

TEST_F(AssistantCmd, AToolCallIsExecutedAndTheModelAskedAgain) {
  FakeModelServer server;
  // The replies are used in the order they are pushed: the first makes the run call the tool, the
  // second answers the request that carries the tool's result.
  server.push(
      Reply{.body = sse::openai_tool_call("call_9", "history_query",
                                          {{"sql", "SELECT role FROM assistant_messages"}})});
  server.push(Reply{.body = sse::openai_text({"One user message so far."})});
  set_up("openai", server);
  CmdSession cmd(home_, keyring_.env());
  cmd.send(1, "assistant_send_message", send_args("what is in the history?"));
  const std::string run_id = cmd.answer(1)["ok"]["run"]["id"];
  ASSERT_FALSE(
      cmd.wait_for([&](const Json& l) { return is_event(l, "run_completed", run_id); }).is_null());
  EXPECT_EQ(cmd.finish(), 0);

  // This works after finish because the lines already printed can still be searched; the event
  // came before run_completed.
  const Json completed =
      cmd.wait_for([](const Json& l) { return is_event(l, "tool_call_completed"); });
  EXPECT_EQ(completed["payload"]["event"]["payload"]["tool_call"]["id"], "call_9");
  auto r = rows();
  ASSERT_EQ(r.tool_calls.size(), 1u);
  EXPECT_EQ(r.tool_calls[0].status, ToolCallStatus::Completed);
  // The question, the assistant's message with the tool call, the tool's result, and the final
  // answer, in that order.
  ASSERT_EQ(r.messages.size(), 4u);
  EXPECT_EQ(r.messages[2].role, MessageRole::Tool);
  EXPECT_EQ(text_of(r.messages[3]), "One user message so far.");
  // The tool's rows went back to the model.
  EXPECT_NE(server.requests().at(1).body.find("\"tool_call_id\":\"call_9\""), std::string::npos);
}

TEST_F(AssistantCmd, CancelDuringTheStreamEndsTheRunWithThePartialText) {
  FakeModelServer server;
  // The stream is held open after its last piece, so the run cannot complete by itself and only
  // the cancel ends it.
  server.push(Reply{.body = sse::openai_text({"half an ", "answer"}, false), .hold_open = true});
  set_up("openai", server);
  CmdSession cmd(home_, keyring_.env());
  cmd.send(1, "assistant_send_message", send_args("go on forever"));
  const std::string run_id = cmd.answer(1)["ok"]["run"]["id"];
  // Waits for the second piece, not just any delta. Cancelling after "half an " could store a
  // shorter text than the one checked at the end.
  ASSERT_FALSE(cmd.wait_for([&](const Json& l) {
                    return is_event(l, "assistant_delta", run_id) &&
                           l["payload"]["event"]["payload"]["text"] == "answer";
                  })
                   .is_null());
  const auto asked = std::chrono::steady_clock::now();
  cmd.send(2, "assistant_cancel_run", {{"runId", run_id}});
  ASSERT_FALSE(
      cmd.wait_for([&](const Json& l) { return is_event(l, "run_cancelled", run_id); }).is_null());
  // The time is printed and not checked, so a slow machine does not fail the test.
  std::printf(
      "velk-cmd: cancel sent to run_cancelled printed: %.1f ms\n",
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked).count());
  EXPECT_EQ(cmd.answer(2)["ok"]["id"], run_id);
  EXPECT_EQ(cmd.finish(), 0);

  auto r = rows();
  ASSERT_EQ(r.runs.size(), 1u);
  EXPECT_EQ(r.runs[0].status, RunStatus::Cancelled);
  ASSERT_EQ(r.messages.size(), 2u);
  // A cancelled run keeps the text it had received, unlike a failed run with no answer, whose
  // messages are deleted.
  EXPECT_EQ(text_of(r.messages[1]), "half an answer");
}

TEST_F(AssistantCmd, AtTheEndOfItsInputVelkCmdWaitsForAnswersNotForRuns) {
  FakeModelServer server;
  server.push(Reply{.body = sse::openai_text({"never ending"}, false), .hold_open = true});
  set_up("openai", server);
  CmdSession cmd(home_, keyring_.env());
  cmd.send(1, "assistant_send_message", send_args("talk"));
  const std::string run_id = cmd.answer(1)["ok"]["run"]["id"];
  // Makes sure the stream is under way when the input ends; otherwise the test could pass without
  // a run to leave behind.
  ASSERT_FALSE(cmd.wait_for([&](const Json& l) { return is_event(l, "assistant_delta", run_id); })
                   .is_null());
  // The server never ends this stream, so a velk-cmd that waited for its runs would not return
  // from here.
  EXPECT_EQ(cmd.finish(), 0);
  // The stream was ended with the process.
  EXPECT_TRUE(testing::eventually([&] { return server.closed_by_client() == 1; }));
}

TEST_F(AssistantCmd, AnHttp500FailsTheRunAndRemovesTheUnansweredMessage) {
  FakeModelServer server;
  server.push(Reply{.status = 500,
                    .reason = "Internal Server Error",
                    .content_type = "application/json",
                    .body = R"({"type":"error","error":{"type":"api_error","message":"boom"}})"});
  set_up("anthropic", server);
  CmdSession cmd(home_, keyring_.env());
  cmd.send(1, "assistant_send_message", send_args("are you there?"));
  const Json sent = cmd.answer(1);
  const std::string run_id = sent["ok"]["run"]["id"];
  // The deletion is the run's last event. Waiting only for run_failed and then finishing could end
  // the process before the deletion is printed.
  const Json deleted =
      cmd.wait_for([&](const Json& l) { return is_event(l, "message_deleted", run_id); });
  EXPECT_EQ(deleted["payload"]["event"]["payload"]["message_id"], sent["ok"]["message"]["id"]);
  EXPECT_EQ(cmd.finish(), 0);

  const auto seen = types(cmd.assistant_events(), run_id);
  // There is no second message_created: the request failed before any answer was begun, so only
  // the user's message has to be removed.
  EXPECT_EQ(seen, (std::vector<std::string>{"message_created", "run_queued", "run_started",
                                            "run_failed", "message_deleted"}));
  auto r = rows();
  EXPECT_TRUE(r.messages.empty());
  ASSERT_EQ(r.runs.size(), 1u);
  EXPECT_EQ(r.runs[0].status, RunStatus::Failed);
  // The stored error must hold both the HTTP status and the server's own message.
  EXPECT_NE(r.runs[0].error->find("HTTP 500"), std::string::npos) << *r.runs[0].error;
  EXPECT_NE(r.runs[0].error->find("boom"), std::string::npos) << *r.runs[0].error;
  // The Anthropic protocol sends the key in x-api-key, where the OpenAI one uses a bearer header.
  EXPECT_EQ(server.requests().at(0).headers["x-api-key"], "sk-e2e-key");
}

// Waits for a file the fake CLI writes (up to a bound that only turns a
// start that never came into a failure); its text.
std::string written_by_cli(const std::filesystem::path& file) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    // Opened afresh on each round. A file that is missing and one that is still empty both read as
    // empty text and lead to another try.
    std::ifstream in(file);
    std::string text(std::istreambuf_iterator<char>(in), {});
    if (!text.empty()) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Empty text means the time ran out; the callers turn it into a failed assertion.
  return {};
}

// Whether the process ends within a bound that only turns a hang into a
// failure: its pidfd reports the exit itself.
bool ends(pid_t pid) {
  // A pidfd can watch a process that is not a child of this one, which waitpid cannot. Both
  // processes checked here were started by others.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means the process is already gone, which counts as ended. Another error counts as not
  // ended.
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  // The pidfd becomes readable when the process exits, and poll then returns 1. After 30 seconds
  // it returns 0 and on an error -1, and both give false.
  const bool ended = ::poll(&p, 1, 30000) == 1;
  ::close(fd);
  return ended;
}

// velk-cmd killed as a crash would kill it, in the middle of a CLI's turn:
// neither the CLI nor the child it left in its group lives on.
TEST_F(AssistantCmd, NoAgentCliProcessOutlivesAKilledApp) {
  FakeModelServer server;  // never asked
  testing::TempDir cli;
  const auto program = cli.path() / "agent";
  // exec keeps the process id, so the id Python records is that of the process the app started.
  // The stream is a temporary, closed at the end of the statement: a script still open for writing
  // could not be executed.
  std::ofstream(program) << "#!/bin/sh\nexec python3 '" << VELK_SOURCE_DIR
                         << "/tests/support/fake_cli.py' '" << cli.path().string() << "' \"$@\"\n";
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  // A helper left in the background and then a long sleep keep both processes alive while the app
  // is killed, so neither ends by itself in time to pass the test.
  std::ofstream(cli.path() / "script.jsonl") << R"({"background": 600})"
                                                "\n"
                                                R"({"sleep": 600})"
                                                "\n";
  set_up("claude-code", server, program.string());

  CmdSession cmd(home_, keyring_.env());
  cmd.send(1, "assistant_send_message", send_args("hello"));
  ASSERT_TRUE(cmd.answer(1).contains("ok"));
  // The record is written at the start, before the helper is left.
  const std::string helper_text = written_by_cli(cli.path() / "background-1.pid");
  ASSERT_FALSE(helper_text.empty()) << "the fake CLI never started";
  const pid_t helper = std::stoi(helper_text);
  auto record = json::parse(written_by_cli(cli.path() / "call-1.json"));
  ASSERT_TRUE(record) << record.error().text();
  const pid_t leader = (*record)["pid"];

  // SIGKILL cannot be caught, so velk-cmd gets no chance to stop its children; they have to end
  // without its help.
  ASSERT_EQ(::kill(cmd.pid(), SIGKILL), 0);
  cmd.finish();
  // These are EXPECTs, so that a failure still reaches the kill of the whole group below and
  // leaves no process behind.
  EXPECT_TRUE(ends(leader)) << "the CLI outlived the app";
  EXPECT_TRUE(ends(helper)) << "the CLI's child outlived the app";
  ::kill(-leader, SIGKILL);
}

TEST_F(AssistantCmd, AnAgentCliSessionWhoseProgramIsMissingEndsFailedNamingTheCli) {
  FakeModelServer server;  // never asked
  // No program is given, so the CLI's default command is used. The test needs a machine where
  // opencode is not on the PATH.
  set_up("opencode", server);
  CmdSession cmd(home_, keyring_.env());
  cmd.send(1, "assistant_send_message", send_args("hello opencode"));
  const Json sent = cmd.answer(1);
  ASSERT_TRUE(sent.contains("ok")) << json::dump(sent);
  const std::string run_id = sent["ok"]["run"]["id"];
  // Nothing was answered: the user's message and the turn's empty answer
  // are both discarded after the failure, each with its own event.
  int deleted = 0;
  // The predicate counts as it goes and stops at the second deletion. The result is not checked,
  // as the full sequence below fails if one is absent.
  cmd.wait_for([&](const Json& l) {
    if (is_event(l, "message_deleted", run_id)) ++deleted;
    return deleted == 2;
  });
  EXPECT_EQ(cmd.finish(), 0);

  // Unlike after the HTTP error, the answer's message already existed when the launch failed,
  // hence a second message_created and two deletions.
  EXPECT_EQ(
      types(cmd.assistant_events(), run_id),
      (std::vector<std::string>{"message_created", "run_queued", "run_started", "message_created",
                                "run_failed", "message_deleted", "message_deleted"}));
  auto r = rows();
  ASSERT_EQ(r.runs.size(), 1u);
  EXPECT_EQ(r.runs[0].status, RunStatus::Failed);
  EXPECT_EQ(
      r.runs[0].error,
      "Failed to launch `opencode`: No such file or directory. Is OpenCode installed and on PATH?");
  EXPECT_TRUE(r.messages.empty());
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace velk
