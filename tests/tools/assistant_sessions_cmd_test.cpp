// Sessions and their history end to end through velk-cmd: create (with a
// parent), list, get, page with ancestors, delete; the page's texts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "core/json.h"
#include "db/db_support.h"
#include "support/temp_home.h"

namespace velk {
namespace {

using testing::run_velk_cmd;
using testing::TempHome;

// Runs velk-cmd several times over one temporary home, each time with its whole input given at
// once, and looks the answers up by id. Between runs the tests write history straight into the
// workspace's SQLite file, then read it back through the commands. Commands of one run go
// concurrently, so one that needs another's result is put in a later run. The first test follows a
// parent and a child session from creation to deletion; the second compares the page with the
// plain lists over awkward texts.
std::string line(int id, const std::string& cmd, const Json& args) {
  return json::dump(Json{{"id", id}, {"cmd", cmd}, {"args", args}}) + "\n";
}

// A missing "ok" fails the test without stopping it. The caller gets a null Json, and the message
// shows the whole answer and what velk-cmd wrote to stderr.
Json ok_of(const testing::CmdRun& run, int id) {
  const Json answer = run.answer(id);
  EXPECT_TRUE(answer.contains("ok")) << id << ": " << json::dump(answer) << "\n" << run.stderr_text;
  return answer.contains("ok") ? answer["ok"] : Json();
}

TEST(AssistantSessionsCmd, CreateListGetPageDelete) {
  TempHome home;
  auto made = run_velk_cmd(home, line(1, "workspace_create", {{"title", "Chat"}}));
  ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
  const auto ws = ok_of(made, 1).get<std::string>();
  const auto db_file = home.user_home() / ".velk" / "workspaces" / ws / ".velk" / "data.sqlite";

  // The second request has no context and must be refused, while the first, in the same run, still
  // succeeds.
  auto first = run_velk_cmd(
      home,
      line(1, "assistant_create_session", {{"request", {{"context", {{"workspaceId", ws}}}}}}) +
          line(2, "assistant_create_session", {{"request", Json::object()}}));
  ASSERT_EQ(first.exit_code, 0) << first.stderr_text;
  const Json parent = ok_of(first, 1);
  EXPECT_EQ(first.answer(2)["err"],
            "Cannot create assistant session: session context has no workspace_id");
  // The event line is mixed in with the answers. The session it carries must equal the one in the
  // answer, not just share its id.
  bool announced = false;
  for (const auto& l : first.lines)
    if (l.contains("event") && l["payload"]["event"]["type"] == "session_created")
      announced = l["event"] == "assistant://event" &&
                  l["payload"]["event"]["payload"]["session"] == parent &&
                  l["payload"]["workspaceId"] == ws;
  EXPECT_TRUE(announced);

  const std::string parent_id = parent["id"].get<std::string>();
  // parentSessionId makes the first session an ancestor of this one, which the paging below
  // depends on.
  auto second = run_velk_cmd(home, line(1, "assistant_create_session",
                                        {{"request",
                                          {{"title", "Continued"},
                                           {"context", {{"workspaceId", ws}}},
                                           {"parentSessionId", parent_id}}}}));
  const Json child = ok_of(second, 1);
  const std::string child_id = child["id"].get<std::string>();

  std::string seed = "BEGIN;";
  // m0 and m1 go to the parent with times 1000 and 1001, m2 and m3 to the child with 1002 and
  // 1003. The role is stored as JSON, so its double quotes are part of the value.
  for (int i = 0; i < 4; ++i)
    seed += fmt::format(
        "INSERT INTO assistant_messages (id, session_id, role, content_json, created_at) "
        "VALUES ('m{0}', '{1}', '\"user\"', '[{{\"type\":\"text\",\"text\":\"t{0}\"}}]', {2});",
        i, i < 2 ? parent_id : child_id, 1000 + i);
  testing::shell(db_file, seed + "COMMIT;");

  // Three of the four messages fit: m1, m2 and m3. The page so crosses from the child into the
  // parent and leaves m0 for the next one.
  const Json page_request = {{"sessionId", child_id}, {"includeAncestors", true}, {"limit", 3}};
  // None of these commands changes anything, so they can share a run whatever order they are
  // carried out in.
  auto reads = run_velk_cmd(
      home, line(1, "assistant_list_sessions", Json::object()) +
                line(2, "assistant_get_session", {{"sessionId", child_id}}) +
                line(3, "assistant_load_session_messages_page", {{"request", page_request}}) +
                line(4, "assistant_load_session_messages", {{"sessionId", child_id}}) +
                line(5, "assistant_list_runs", {{"sessionId", child_id}}) +
                line(6, "assistant_list_tool_calls", {{"request", {{"sessionId", child_id}}}}) +
                line(7, "assistant_load_session_messages_page",
                     {{"request", {{"sessionId", child_id}, {"limit", -3}}}}) +
                line(8, "assistant_connection_supports_images", {{"connectionId", "none"}}));
  ASSERT_EQ(reads.exit_code, 0) << reads.stderr_text;
  EXPECT_EQ(ok_of(reads, 1).size(), 2u);
  EXPECT_EQ(ok_of(reads, 2), child);
  const Json page = ok_of(reads, 3);
  ASSERT_EQ(page["messages"].size(), 3u);
  EXPECT_EQ(page["messages"][0]["id"], "m1");
  EXPECT_EQ(page["messages"][2]["id"], "m3");
  // The cursor names the oldest message on the page. It is m1, so its session is the parent and
  // not the one asked for.
  EXPECT_EQ(page["nextCursor"],
            (Json{{"sessionId", parent_id}, {"createdAt", 1001}, {"messageId", "m1"}}));
  // The total covers the child and its ancestor, not just the three messages on this page.
  EXPECT_EQ(page["totalCount"], 4);
  // The full history does not include ancestors: only m2 and m3.
  EXPECT_EQ(ok_of(reads, 4).size(), 2u);
  EXPECT_EQ(ok_of(reads, 5), Json::array());
  EXPECT_EQ(ok_of(reads, 6), Json::array());
  // rfind with position 0 tests for a beginning. The negative limit is refused while the arguments
  // are read, and the rest of the message is left open.
  EXPECT_EQ(reads.answer(7)["err"].get<std::string>().rfind(
                "invalid args `request` for command `assistant_load_session_messages_page`: ", 0),
            0u);
  EXPECT_EQ(reads.answer(8)["err"], "Provider connection not found: none");

  // The same request with the cursor as `before` continues where the page stopped, and finds only
  // m0.
  Json next = page_request;
  next["before"] = page["nextCursor"];
  // Commands of one run go concurrently: the delete gets a run of its own.
  auto more =
      run_velk_cmd(home, line(1, "assistant_load_session_messages_page", {{"request", next}}));
  EXPECT_EQ(ok_of(more, 1)["messages"][0]["id"], "m0");
  EXPECT_FALSE(ok_of(more, 1)["hasMore"].get<bool>());
  auto deleted =
      run_velk_cmd(home, line(1, "assistant_delete_session", {{"sessionId", parent_id}}));
  EXPECT_EQ(ok_of(deleted, 1), true);

  auto after = run_velk_cmd(
      home, line(1, "assistant_get_session", {{"sessionId", parent_id}}) +
                line(2, "assistant_load_session_messages_page", {{"request", page_request}}) +
                line(3, "assistant_delete_session", {{"sessionId", parent_id}}));
  // Asking for a deleted session gives a null result, while deleting it again is an error.
  EXPECT_EQ(ok_of(after, 1), nullptr);
  // The child outlives its parent. With the link gone its page has no ancestors, so the total
  // falls from 4 to 2.
  EXPECT_EQ(ok_of(after, 2)["totalCount"], 2);
  EXPECT_FALSE(ok_of(after, 2)["hasMore"].get<bool>());
  EXPECT_EQ(after.answer(3)["err"], "Assistant session not found: " + parent_id);
  // One line of output for each SELECT: m2 and m3 are left, and no link between sessions.
  EXPECT_EQ(
      testing::shell(
          db_file,
          "SELECT COUNT(*) FROM assistant_messages; SELECT COUNT(*) FROM assistant_session_links;"),
      "2\n0\n");
}

// The page's line is the JSON of its records, as the full history and the
// tool call list give them, whatever the stored texts hold: quotes,
// backslashes, control characters, non-ASCII, and bytes that are not UTF-8
// in a text column. A row stored in another spelling comes out as its
// record says.
TEST(AssistantSessionsCmd, PageLineIsTheJsonOfItsRecords) {
  TempHome home;
  auto made = run_velk_cmd(home, line(1, "workspace_create", {{"title", "Texts"}}));
  ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
  const auto ws = ok_of(made, 1).get<std::string>();
  const auto db_file = home.user_home() / ".velk" / "workspaces" / ws / ".velk" / "data.sqlite";
  // Two sessions from the same request: the first takes rows spelled as the app writes them, the
  // second a row spelled differently.
  const Json create = {{"request", {{"context", {{"workspaceId", ws}}}}}};
  auto sessions = run_velk_cmd(home, line(1, "assistant_create_session", create) +
                                         line(2, "assistant_create_session", create));
  const std::string id = ok_of(sessions, 1)["id"].get<std::string>();
  const std::string other = ok_of(sessions, 2)["id"].get<std::string>();

  // As the app writes them, escapes and all.
  const std::string awkward = R"(q \" b \\ s / c \u0001 \u001f t \t n \n del )"
                              "\x7f"
                              R"( é 😀)";
  // fmt turns each doubled brace into a single one. The awkward text goes in with its JSON escapes
  // and holds no single quote, which would end the SQL string. CAST is what puts raw bytes into a
  // text column.
  std::string seed = fmt::format(
      "BEGIN;"
      "INSERT INTO assistant_runs (id, session_id, status, trigger, connection_id, protocol_id, "
      "model_id, "
      "started_at) VALUES ('r', '{0}', '\"completed\"', '\"user_message\"', 'c', 'p', 'm', 0);"
      "INSERT INTO assistant_tool_calls (id, run_id, session_id, tool_name, params_json, status, "
      "result_json, error, started_at, completed_at) VALUES ('c1', 'r', '{0}', 'read', "
      "'{{\"a\":{{\"b\":\"{1}\"}},\"z\":[1,2.5,null,-7]}}', '\"failed\"', '\"out\"', "
      "CAST(X'6F6BFF0A22C0AF' AS TEXT), 10, 11);"
      "INSERT INTO assistant_messages VALUES ('m0', '{0}', '\"user\"', "
      "'[{{\"type\":\"text\",\"text\":\"{1}\"}}]', NULL, 1);"
      "INSERT INTO assistant_messages VALUES ('m1', '{0}', '\"assistant\"', "
      "'[{{\"type\":\"thinking\",\"text\":\"{1}\",\"signature\":\"s\"}},{{\"type\":\"tool_use\","
      "\"tool_call_id\":\"c1\",\"tool_name\":\"read\",\"arguments\":{{\"path\":\"{1}\"}}}}]', "
      "'{{\"id\":\"{1}\",\"n\":1e-07}}', 2);"
      "INSERT INTO assistant_messages VALUES ('m2', '{0}', '\"tool\"', "
      "'[{{\"type\":\"tool_result\",\"tool_call_id\":\"c1\",\"payload\":{{\"ok\":true}},\"started_"
      "at\":10}}]', "
      "NULL, 3);"
      "INSERT INTO assistant_messages VALUES ('m3', '{2}', '\"user\"', "
      "'[ {{\"text\":\"{1}\",\"type\":\"text\"}} ]', '{{\"b\":1,\"a\":2}}', 4);"
      "COMMIT;",
      id, awkward, other);
  testing::shell(db_file, seed);

  // Pages and plain lists are read in the same run, with nothing writing in between, so they must
  // describe the same rows.
  auto reads = run_velk_cmd(
      home,
      line(1, "assistant_load_session_messages_page", {{"request", {{"sessionId", id}}}}) +
          line(2, "assistant_load_session_messages", {{"sessionId", id}}) +
          line(3, "assistant_list_tool_calls", {{"request", {{"sessionId", id}}}}) +
          line(4, "assistant_load_session_messages_page", {{"request", {{"sessionId", other}}}}) +
          line(5, "assistant_load_session_messages", {{"sessionId", other}}));
  ASSERT_EQ(reads.exit_code, 0) << reads.stderr_text;
  const Json listed = ok_of(reads, 2);
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["content"][0]["text"],
            "q \" b \\ s / c \x01 \x1f t \t n \n del \x7f \xc3\xa9 \xf0\x9f\x98\x80");
  // The error is compared by its beginning only, which leaves open how many replacement characters
  // the last invalid bytes turn into.
  const Json calls = ok_of(reads, 3);
  ASSERT_EQ(calls.size(), 1u);
  // The bytes that are not UTF-8 come out replaced.
  EXPECT_EQ(calls[0]["error"].get<std::string>().rfind("ok\xef\xbf\xbd\n\"\xef\xbf\xbd", 0), 0u);
  // The expected page is built from the answers of the two lists. It has no nextCursor, so the
  // page must leave that key out when nothing more follows.
  EXPECT_EQ(
      json::dump(ok_of(reads, 1)),
      json::dump(
          Json{{"messages", listed}, {"toolCalls", calls}, {"hasMore", false}, {"totalCount", 3}}));
  const Json respelled = ok_of(reads, 5);
  ASSERT_EQ(respelled.size(), 1u);
  // The row was stored with b before a, and comes out with a first.
  EXPECT_EQ(json::dump(respelled[0]["providerMetadata"]), R"({"a":2,"b":1})");
  // A session without tool calls still gets the toolCalls key, with an empty array.
  EXPECT_EQ(json::dump(ok_of(reads, 4)), json::dump(Json{{"messages", respelled},
                                                         {"toolCalls", Json::array()},
                                                         {"hasMore", false},
                                                         {"totalCount", 1}}));
}

}  // namespace
}  // namespace velk
