// Delegation end to end through velk-cmd with model endpoints on loopback:
// the manager assigns a task to a member, which answers in its own session
// on its own connection; an agent without a connection gets a blocked task
// and the user's attention; the manager reads the result back; the user
// acknowledges the blocked task and the fleet list stops counting it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "core/json.h"
#include "support/cmd_session.h"
#include "support/fake_model_server.h"
#include "support/keyring_session.h"
#include "support/sse_script.h"
#include "support/temp_home.h"

namespace velk {
namespace {

using testing::CmdSession;
using testing::FakeModelServer;
namespace sse = testing::sse;

// The last tool result the model was sent, as the JSON the tool answered.
Json last_tool_result(const testing::RecordedRequest& request) {
  auto body = json::parse(request.body);
  if (!body) return Json();
  Json found;
  for (const auto& m : (*body)["messages"])
    if (m.value("role", "") == "tool" && m["content"].is_string()) {
      auto parsed = json::parse(m["content"].get<std::string>());
      found = parsed ? *parsed : Json(m["content"]);
      // The result travels in an envelope with the call's times.
      if (found.is_object() && found.contains("payload")) found = Json(found["payload"]);
    }
  return found;
}

bool is_assistant_event(const Json& line, const std::string& type) {
  return line.contains("event") && line["event"] == "assistant://event" &&
         line["payload"]["event"]["type"] == type;
}

TEST(WorkspaceTasksCmd, TheManagerDelegatesReadsTheResultAndTheUserAcknowledges) {
  testing::TempHome home;
  testing::KeyringSession keyring;
  FakeModelServer manager_model, member_model;
  const auto env = keyring.env();
  int next_id = 1;
  auto one = [&](const std::string& cmd, const Json& args) {
    Json line{{"id", 1}, {"cmd", cmd}, {"args", args}};
    auto ran = testing::run_velk_cmd(home, json::dump(line) + "\n", env);
    EXPECT_EQ(ran.exit_code, 0) << ran.stderr_text;
    const Json answer = ran.answer(1);
    EXPECT_TRUE(answer.contains("ok")) << cmd << ": " << json::dump(answer);
    return answer["ok"];
  };
  auto connection = [&](const std::string& name, const FakeModelServer& server) {
    return one("provider_connection_create", {{"request",
                                               {{"name", name},
                                                {"protocolId", "openai"},
                                                {"apiKey", "sk-" + name},
                                                {"baseUrl", server.url()},
                                                {"modelId", name + "-model"}}}})["id"]
        .get<std::string>();
  };

  const std::string workspace = one("workspace_create", {{"title", "Delegation"}});
  const std::string manager_conn = connection("manager", manager_model);
  const std::string member_conn = connection("member", member_model);
  one("workspace_create_agent", {{"request",
                                  {{"workspaceId", workspace},
                                   {"id", "researcher"},
                                   {"name", "Researcher"},
                                   {"providerConnectionIds", {member_conn}}}}});
  one("workspace_create_agent",
      {{"request", {{"workspaceId", workspace}, {"id", "idle"}, {"name", "Idle"}}}});
  one("workspace_set_provider",
      {{"workspaceId", workspace}, {"providerConnectionId", manager_conn}});
  const std::string session =
      one("workspace_get_or_create_session", {{"workspaceId", workspace}})["session"]["id"];

  const std::string instructions =
      "List the files; then say 'done' \"now\" -- DROP TABLE workspace_tasks;";
  manager_model.push(
      testing::Reply{.body = sse::openai_tool_call("call_1", "workspace_assignTask",
                                                   {{"workspaceAgentId", "researcher"},
                                                    {"title", "Inventory"},
                                                    {"instructions", instructions}})});
  manager_model.push(testing::Reply{
      .body = sse::openai_tool_call(
          "call_2", "workspace_assignTask",
          {{"workspaceAgentId", "idle"}, {"title", "Idle work"}, {"instructions", "Wait."}})});
  manager_model.push(testing::Reply{.body = sse::openai_text({"Delegated."})});
  member_model.push(testing::Reply{.body = sse::openai_text({"Found ", "3 files."})});

  CmdSession cmd(home, env);
  auto send = [&](const std::string& name, const Json& args) {
    const int id = ++next_id;
    cmd.send(id, name, args);
    return cmd.answer(id);
  };
  const Json sent =
      send("assistant_send_message",
           {{"sessionId", session}, {"message", "Take stock."}, {"connectionId", manager_conn}});
  ASSERT_TRUE(sent.contains("ok")) << json::dump(sent);
  const std::string manager_run = sent["ok"]["run"]["id"];

  // The blocked task calls for the user at once.
  const Json attention = cmd.wait_for([](const Json& l) {
    return l.contains("event") && l["event"] == "workspace://task-attention";
  });
  ASSERT_FALSE(attention.is_null());
  EXPECT_EQ(attention["payload"]["status"], "blocked");
  EXPECT_EQ(attention["payload"]["title"], "Idle work");
  EXPECT_EQ(attention["payload"]["error"], "Agent 'Idle' has no active provider connection.");
  EXPECT_EQ(attention["payload"]["workspaceId"], workspace);

  // Both runs end: the manager's and the member's in its own session.
  ASSERT_FALSE(cmd.wait_for([&](const Json& l) {
                    return is_assistant_event(l, "run_completed") &&
                           l["payload"]["runId"] == manager_run;
                  })
                   .is_null());
  const Json member_end = cmd.wait_for([&](const Json& l) {
    return is_assistant_event(l, "run_completed") && l["payload"]["runId"] != manager_run;
  });
  ASSERT_FALSE(member_end.is_null());
  EXPECT_NE(member_end["payload"]["sessionId"], session);

  // What the manager was told: the stored task, then the blocked one.
  ASSERT_EQ(manager_model.requests().size(), 3u);
  const Json assigned = last_tool_result(manager_model.requests()[1]);
  ASSERT_EQ(assigned["ok"], true) << json::dump(assigned);
  const std::string task_id = assigned["task"]["id"];
  EXPECT_EQ(assigned["task"]["instructions"], instructions);
  EXPECT_EQ(assigned["task"]["assignedToWorkspaceAgentId"], "researcher");
  const Json blocked = last_tool_result(manager_model.requests()[2]);
  EXPECT_EQ(blocked["ok"], true);
  EXPECT_EQ(blocked["task"]["status"], "blocked");
  const std::string blocked_id = blocked["task"]["id"];

  // The member got the instructions verbatim, on its own connection.
  ASSERT_EQ(member_model.requests().size(), 1u);
  EXPECT_EQ(member_model.requests()[0].headers["authorization"], "Bearer sk-member");
  EXPECT_NE(member_model.requests()[0].body.find(json::dump(Json(instructions)).substr(1, 40)),
            std::string::npos);

  // The task ends just after its run.
  std::string status;
  for (int i = 0; i < 200 && status != "completed"; ++i) {
    const Json snap = send("workspace_get_snapshot", {{"workspaceId", workspace}});
    for (const auto& t : snap["ok"]["tasks"])
      if (t["id"] == task_id) status = t["status"];
    if (status != "completed") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(status, "completed");

  manager_model.push(testing::Reply{
      .body = sse::openai_tool_call("call_3", "workspace_getTaskResult", {{"taskId", task_id}})});
  manager_model.push(testing::Reply{.body = sse::openai_text({"The researcher found 3 files."})});
  const Json again =
      send("assistant_send_message",
           {{"sessionId", session}, {"message", "Any news?"}, {"connectionId", manager_conn}});
  ASSERT_TRUE(again.contains("ok")) << json::dump(again);
  const std::string second_run = again["ok"]["run"]["id"];
  ASSERT_FALSE(cmd.wait_for([&](const Json& l) {
                    return is_assistant_event(l, "run_completed") &&
                           l["payload"]["runId"] == second_run;
                  })
                   .is_null());
  ASSERT_EQ(manager_model.requests().size(), 5u);
  const Json result = last_tool_result(manager_model.requests()[4]);
  EXPECT_EQ(result["ok"], true) << json::dump(result);
  EXPECT_EQ(result["task"]["status"], "completed");
  EXPECT_EQ(result["task"]["resultSummary"], "Found 3 files.");
  EXPECT_EQ(result["task"]["resultJson"], (Json{{"summary", "Found 3 files."}}));
  EXPECT_EQ(result["task"]["sessionId"], member_end["payload"]["sessionId"]);

  // The blocked task counts until the user acknowledges it.
  auto attention_count = [&] {
    const Json list = send("workspace_list", Json::object());
    for (const auto& w : list["ok"])
      if (w["id"] == workspace) return w["attentionTaskCount"].get<std::int64_t>();
    return std::int64_t{-1};
  };
  EXPECT_EQ(attention_count(), 1);
  const Json ack = send("workspace_acknowledge_task",
                        {{"request", {{"workspaceId", workspace}, {"taskId", blocked_id}}}});
  EXPECT_TRUE(ack.contains("ok") && ack["ok"].is_null()) << json::dump(ack);
  EXPECT_EQ(attention_count(), 0);
  const Json unknown =
      send("workspace_acknowledge_task",
           {{"request", {{"workspaceId", workspace}, {"taskId", "no-such-task"}}}});
  EXPECT_EQ(unknown["err"], "Workspace task not found: no-such-task");
  EXPECT_EQ(cmd.finish(), 0);
}

// Every request body the endpoint got that carries `text`.
std::size_t requests_with(const FakeModelServer& server, const std::string& text) {
  std::size_t n = 0;
  for (const auto& r : server.requests())
    if (r.body.find(text) != std::string::npos) ++n;
  return n;
}

// A manager whose model gives the manager itself a task in every turn: each
// task session's assignment is refused as a circle, and the manager's own
// chat session, which may delegate to itself, is held to four task runs at
// once; the refusals reach the model as the tool's answer, nothing more is
// stored or run, and once the runs end the bound is free again.
TEST(WorkspaceTasksCmd, AManagerDelegatingToItselfInEveryTurnRunsDry) {
  testing::TempHome home;
  testing::KeyringSession keyring;
  FakeModelServer chat_model, task_model;
  const auto env = keyring.env();
  CmdSession cmd(home, env);
  int next_id = 0;
  auto send = [&](const std::string& name, const Json& args) {
    const int id = ++next_id;
    cmd.send(id, name, args);
    const Json answer = cmd.answer(id);
    EXPECT_TRUE(answer.contains("ok")) << name << ": " << json::dump(answer);
    return answer["ok"];
  };
  auto connection = [&](const std::string& name, const FakeModelServer& server) {
    return send("provider_connection_create", {{"request",
                                                {{"name", name},
                                                 {"protocolId", "openai"},
                                                 {"apiKey", "sk-" + name},
                                                 {"baseUrl", server.url()},
                                                 {"modelId", name + "-model"}}}})["id"]
        .get<std::string>();
  };
  const std::string workspace = send("workspace_create", {{"title", "Loop"}});
  const std::string chat_conn = connection("chat", chat_model);
  const std::string task_conn = connection("task", task_model);
  // The manager's tasks run on its own connection; the user talks to it on
  // another, so that the two sides' scripts stay apart.
  send("workspace_set_provider", {{"workspaceId", workspace}, {"providerConnectionId", task_conn}});
  const Json bound = send("workspace_get_or_create_session", {{"workspaceId", workspace}});
  const std::string session = bound["session"]["id"];
  const std::string manager = bound["session"]["context"]["automationId"];

  // Tool call ids are unique in the store, so every scripted call has its own.
  auto delegate = [&](const std::string& id) {
    return testing::Reply{
        .body = sse::openai_tool_call("call_" + id, "workspace_assignTask",
                                      {{"workspaceAgentId", manager},
                                       {"title", "Again " + id},
                                       {"instructions", "Delegate this to yourself."}})};
  };
  for (int n = 1; n <= 6; ++n) chat_model.push(delegate(std::to_string(n)));
  chat_model.push(testing::Reply{.body = sse::openai_text({"Delegated."})});
  // The tasks' model delegates four times, then every answer waits for the
  // test: the task runs stay in flight until it lets them end.
  for (int n = 1; n <= 4; ++n) task_model.push(delegate("t" + std::to_string(n)));
  const std::string held = sse::openai_text({"I stop here."}, false);
  auto let_go = std::make_shared<std::atomic<bool>>(false);
  task_model.push(testing::Reply{.body = held,
                                 .release = let_go,
                                 .tail = sse::openai_text({"I stop here."}).substr(held.size())});

  const Json sent =
      send("assistant_send_message",
           {{"sessionId", session}, {"message", "Keep delegating."}, {"connectionId", chat_conn}});
  const std::string chat_run = sent["run"]["id"];
  ASSERT_FALSE(cmd.wait_for([&](const Json& l) {
                    return is_assistant_event(l, "run_completed") &&
                           l["payload"]["runId"] == chat_run;
                  })
                   .is_null());

  // Four assignments stored and started; the fifth and sixth were refused.
  const std::string at_once =
      "Task not assigned: this workspace already runs 4 delegated tasks at once, the most it "
      "allows.";
  ASSERT_EQ(chat_model.requests().size(), 7u);
  for (std::size_t i = 1; i <= 4; ++i)
    EXPECT_EQ(last_tool_result(chat_model.requests()[i])["ok"], true) << i;
  EXPECT_EQ(requests_with(chat_model, at_once), 2u);
  EXPECT_EQ(send("workspace_get_snapshot", {{"workspaceId", workspace}})["tasks"].size(), 4u);

  // Every assignment made in a task session comes back refused.
  const std::string circle = "Task not assigned: Manager (" + manager +
                             ") already works on a task of this chain of delegation";
  std::set<std::string> refused_calls;
  ASSERT_FALSE(cmd.wait_for([&](const Json& l) {
                    if (!is_assistant_event(l, "tool_call_failed")) return false;
                    const Json& call = l["payload"]["event"]["payload"]["tool_call"];
                    EXPECT_NE(call["sessionId"], session);
                    if (call["error"].get<std::string>().starts_with(circle))
                      refused_calls.insert(call["id"].get<std::string>());
                    return refused_calls.size() == 4;
                  })
                   .is_null());
  EXPECT_EQ(send("workspace_get_snapshot", {{"workspaceId", workspace}})["tasks"].size(), 4u);

  // The tasks' model gives up; the four runs end, and nothing else ran.
  let_go->store(true);
  std::set<std::string> ended;
  ASSERT_FALSE(cmd.wait_for([&](const Json& l) {
                    if (is_assistant_event(l, "run_completed") && l["payload"]["runId"] != chat_run)
                      ended.insert(l["payload"]["runId"].get<std::string>());
                    return ended.size() == 4;
                  })
                   .is_null());
  // Each refusal went back to the model, which asked once more.
  EXPECT_EQ(requests_with(task_model, circle), 4u);
  const Json tasks = send("workspace_get_snapshot", {{"workspaceId", workspace}})["tasks"];
  ASSERT_EQ(tasks.size(), 4u);
  for (const auto& t : tasks) {
    EXPECT_EQ(t["assignedToWorkspaceAgentId"], manager);
    EXPECT_TRUE(ended.contains(t["runId"].get<std::string>())) << json::dump(t);
  }

  // With the runs over, the bound is free again.
  chat_model.push(delegate("7"));
  chat_model.push(testing::Reply{.body = sse::openai_text({"Once more."})});
  const Json again =
      send("assistant_send_message",
           {{"sessionId", session}, {"message", "One more."}, {"connectionId", chat_conn}});
  const std::string again_run = again["run"]["id"];
  ASSERT_FALSE(cmd.wait_for([&](const Json& l) {
                    return is_assistant_event(l, "run_completed") &&
                           l["payload"]["runId"] == again_run;
                  })
                   .is_null());
  EXPECT_EQ(last_tool_result(chat_model.requests()[8])["ok"], true);
  EXPECT_EQ(cmd.finish(), 0);
}

}  // namespace
}  // namespace velk
