// Sessions and their history end to end through velk-cmd: create (with a
// parent), list, get, page with ancestors, delete.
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

std::string line(int id, const std::string& cmd, const Json& args) {
  return json::dump(Json{{"id", id}, {"cmd", cmd}, {"args", args}}) + "\n";
}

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

  auto first = run_velk_cmd(
      home,
      line(1, "assistant_create_session", {{"request", {{"context", {{"workspaceId", ws}}}}}}) +
          line(2, "assistant_create_session", {{"request", Json::object()}}));
  ASSERT_EQ(first.exit_code, 0) << first.stderr_text;
  const Json parent = ok_of(first, 1);
  EXPECT_EQ(first.answer(2)["err"],
            "Cannot create assistant session: session context has no workspace_id");
  bool announced = false;
  for (const auto& l : first.lines)
    if (l.contains("event") && l["payload"]["event"]["type"] == "session_created")
      announced = l["event"] == "assistant://event" &&
                  l["payload"]["event"]["payload"]["session"] == parent &&
                  l["payload"]["workspaceId"] == ws;
  EXPECT_TRUE(announced);

  const std::string parent_id = parent["id"].get<std::string>();
  auto second = run_velk_cmd(home, line(1, "assistant_create_session",
                                        {{"request",
                                          {{"title", "Continued"},
                                           {"context", {{"workspaceId", ws}}},
                                           {"parentSessionId", parent_id}}}}));
  const Json child = ok_of(second, 1);
  const std::string child_id = child["id"].get<std::string>();

  std::string seed = "BEGIN;";
  for (int i = 0; i < 4; ++i)
    seed += fmt::format(
        "INSERT INTO assistant_messages (id, session_id, role, content_json, created_at) "
        "VALUES ('m{0}', '{1}', '\"user\"', '[{{\"type\":\"text\",\"text\":\"t{0}\"}}]', {2});",
        i, i < 2 ? parent_id : child_id, 1000 + i);
  testing::shell(db_file, seed + "COMMIT;");

  const Json page_request = {{"sessionId", child_id}, {"includeAncestors", true}, {"limit", 3}};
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
  EXPECT_EQ(page["nextCursor"],
            (Json{{"sessionId", parent_id}, {"createdAt", 1001}, {"messageId", "m1"}}));
  EXPECT_EQ(page["totalCount"], 4);
  EXPECT_EQ(ok_of(reads, 4).size(), 2u);
  EXPECT_EQ(ok_of(reads, 5), Json::array());
  EXPECT_EQ(ok_of(reads, 6), Json::array());
  EXPECT_EQ(reads.answer(7)["err"].get<std::string>().rfind(
                "invalid args `request` for command `assistant_load_session_messages_page`: ", 0),
            0u);
  EXPECT_EQ(reads.answer(8)["err"], "Provider connection not found: none");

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
  EXPECT_EQ(ok_of(after, 1), nullptr);
  EXPECT_EQ(ok_of(after, 2)["totalCount"], 2);
  EXPECT_FALSE(ok_of(after, 2)["hasMore"].get<bool>());
  EXPECT_EQ(after.answer(3)["err"], "Assistant session not found: " + parent_id);
  EXPECT_EQ(
      testing::shell(
          db_file,
          "SELECT COUNT(*) FROM assistant_messages; SELECT COUNT(*) FROM assistant_session_links;"),
      "2\n0\n");
}

}  // namespace
}  // namespace velk
