// Manual compaction driven end to end through velk-cmd: a workspace and its
// session made by commands, the history written into the workspace database
// from outside, the summary asked of the loopback model endpoint.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "core/process.h"
#include "support/fake_model_server.h"
#include "support/keyring_session.h"
#include "support/temp_home.h"

namespace velk {
namespace {

using testing::FakeModelServer;
using testing::KeyringSession;
using testing::Reply;
using testing::run_velk_cmd;
using testing::TempHome;

// Compacts a stored conversation twice through velk-cmd and checks the answers, the request the
// model received, the rows and the printed event. Each command runs in a velk-cmd process of its
// own, so state passes between them only through the temporary home and the keyring. In between,
// the sqlite3 tool writes messages and a run into the database and reads results back. The second
// compaction starts from the summary the first one stored, so the steps depend on their order.
std::string sqlite(const std::string& file, const std::string& sql) {
  // The timeout is set before the SQL runs, so a database that is still locked is waited for up to
  // five seconds instead of failing at once.
  proc::Command command{"sqlite3", {"-batch", "-cmd", ".timeout 5000", file, sql}};
  auto out = proc::run_blocking(std::move(command));
  EXPECT_TRUE(out && out->success())
      << sql << ": " << (out ? out->stderr_text : out.error().message);
  // If sqlite3 could not be run, the failure is already recorded above and the caller gets an
  // empty string.
  return out ? out->stdout_text : std::string();
}

TEST(CompactionCmd, CompactsAStoredHistoryAndAnnouncesIt) {
  TempHome home;
  KeyringSession keyring;
  FakeModelServer server;
  const auto env = keyring.env();
  // One command for each process, so the id can be 1 every time. The whole run is returned because
  // the event lines are needed later as well as the answer.
  auto one = [&](const std::string& cmd, const Json& args) {
    Json line{{"id", 1}, {"cmd", cmd}, {"args", args}};
    auto ran = run_velk_cmd(home, json::dump(line) + "\n", env);
    EXPECT_EQ(ran.exit_code, 0) << ran.stderr_text;
    return ran;
  };

  const Json workspace = one("workspace_create", Json::object()).answer(1);
  ASSERT_TRUE(workspace.contains("ok")) << json::dump(workspace);
  const std::string workspace_id = workspace["ok"];
  // This is the step that creates the session the messages are attached to.
  const Json got =
      one("workspace_get_or_create_session", {{"workspaceId", workspace_id}}).answer(1);
  ASSERT_TRUE(got.contains("ok")) << json::dump(got);
  const std::string session_id = got["ok"]["session"]["id"];
  const Json conn = one("provider_connection_create", {{"request",
                                                        {{"name", "Local"},
                                                         {"protocolId", "openai"},
                                                         {"apiKey", "sk-local"},
                                                         {"baseUrl", server.url()},
                                                         {"modelId", "local-1"}}}})
                        .answer(1);
  ASSERT_TRUE(conn.contains("ok")) << json::dump(conn);
  const std::string connection_id = conn["ok"]["id"];

  const std::string db =
      (home.user_home() / ".velk" / "workspaces" / workspace_id / ".velk" / "data.sqlite").string();
  // Checks, before anything is written, that this is the database the app uses: it must already
  // hold the one session made above.
  ASSERT_EQ(sqlite(db, "SELECT count(*) FROM assistant_sessions"), "1\n");
  // A question, its answer and a newer question, at times 1 to 3. The first compaction should
  // cover the finished exchange and leave the last message alone.
  sqlite(
      db,
      fmt::format(
          "INSERT INTO assistant_messages (id, session_id, role, content_json, created_at) VALUES "
          "('m1', '{0}', '\"user\"', '[{{\"type\":\"text\",\"text\":\"Plan the trip\"}}]', 1), "
          "('m2', '{0}', '\"assistant\"', '[{{\"type\":\"text\",\"text\":\"Rome, then "
          "Naples\"}}]', 2), "
          "('m3', '{0}', '\"user\"', '[{{\"type\":\"text\",\"text\":\"Book it\"}}]', 3)",
          session_id));

  server.push(Reply{
      .body = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Trip: Rome, Naples.\"}}]}"
              "\n\ndata: [DONE]\n\n"});
  auto ran = one("assistant_compact_session",
                 {{"sessionId", session_id}, {"connectionId", connection_id}});
  const Json answer = ran.answer(1);
  ASSERT_TRUE(answer.contains("ok")) << json::dump(answer);
  // A reference into answer, which has to stay alive as long as this is used, down to the check of
  // the event.
  const Json& c = answer["ok"]["compaction"];
  // m1 to m2 is covered and m3, the latest user message, is not. The stored input count of 2
  // checked below agrees with this.
  EXPECT_EQ(c["sourceFromMessageId"], "m1");
  EXPECT_EQ(c["sourceToMessageId"], "m2");
  EXPECT_EQ(c["status"], "completed");
  EXPECT_EQ(c["modelId"], "local-1");

  // The summariser got the key from the keyring and the transcript.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].headers["authorization"], "Bearer sk-local");
  // The body is compared as raw JSON, so the line break after the heading appears as a backslash
  // and an n. Each message in the transcript is headed by its role and id.
  EXPECT_NE(server.requests()[0].body.find("[assistant message m2]\\nRome, then Naples"),
            std::string::npos);

  // Stored: the completed record and the summary message.
  EXPECT_EQ(
      sqlite(db,
             "SELECT status, source_to_message_id, input_message_count FROM assistant_compactions"),
      "\"completed\"|m2|2\n");
  EXPECT_EQ(sqlite(db, fmt::format("SELECT role FROM assistant_messages WHERE id = '{}'",
                                   answer["ok"]["summaryMessage"]["id"].get<std::string>())),
            "\"system\"\n");

  // The event line.
  bool announced = false;
  // The compaction in the event must equal the one in the answer, so a listener learns the same as
  // the caller.
  for (const auto& line : ran.lines)
    if (line.contains("event") && line["event"] == "assistant://event" &&
        line["payload"]["event"]["type"] == "session_compacted")
      announced = line["payload"]["event"]["payload"]["compaction"] == c;
  EXPECT_TRUE(announced);

  // A run left running by an earlier process is failed when the next one
  // opens the database, so it does not hold compaction back for ever. The
  // second compaction covers the first summary and the message after it.
  sqlite(db, fmt::format("INSERT INTO assistant_runs (id, session_id, status, trigger, "
                         "connection_id, protocol_id, "
                         "model_id, notices_json, started_at) VALUES ('r1', '{}', '\"running\"', "
                         "'\"user_message\"', "
                         "'{}', 'openai', 'local-1', '[]', 4)",
                         session_id, connection_id));
  // The second compaction asks the model again, so it needs a reply of its own.
  server.push(Reply{
      .body = "data: {\"choices\":[{\"index\":0,\"delta\":{\"content\":\"Booked.\"}}]}\n\ndata: "
              "[DONE]\n\n"});
  const Json again =
      one("assistant_compact_session", {{"sessionId", session_id}, {"connectionId", connection_id}})
          .answer(1);
  ASSERT_TRUE(again.contains("ok")) << json::dump(again);
  // The range now begins at the earlier summary and not at m1: messages already summarised are not
  // sent through again one by one.
  EXPECT_EQ(again["ok"]["compaction"]["sourceFromMessageId"], answer["ok"]["summaryMessage"]["id"]);
  EXPECT_EQ(again["ok"]["compaction"]["sourceToMessageId"], "m3");
  // The query has no condition and returns a single row, so the compactions themselves left no
  // entry among the runs.
  EXPECT_EQ(sqlite(db, "SELECT status, error FROM assistant_runs"),
            "\"failed\"|App restarted while running\n");
}

}  // namespace
}  // namespace velk
