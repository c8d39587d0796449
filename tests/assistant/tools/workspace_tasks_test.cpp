// The workspace task tools through the tool router on a real application
// state and workspace database: the roster the tools see, the refusals,
// the blocked assignment, the stored task session and the end states of
// task runs. The engine's turn is replaced by a scripted one (the seam the
// engine installs at start-up); the real turn runs in the end-to-end test.
#include "assistant/tools/workspace_tasks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "assistant/store/repository.h"
#include "assistant/store/tasks.h"
#include "assistant/tools/router.h"
#include "commands/workspace_commands_fixture.h"
#include "core/ids.h"
#include "support/eventually.h"

namespace velk::assistant::tools {
namespace {

namespace wt = workspace_tasks;

// Runs the workspace task tools against a real workspace database and saved configuration, with
// the model's turn scripted. A test sets the script, assigns a task, usually through the router,
// and polls until the task leaves `queued` and `running`. Meanwhile the scripted turn writes
// messages and a run status into the same database, and the tools derive the task's end from them.
// Attention events are gathered on the side, under a lock, so that a test can poll them while a
// run emits. The script itself has no lock and may change only between tasks.
class NamedEvents : public EventEmitter {
 public:
  void emit(std::string_view name, const Json& payload) override {
    std::lock_guard lock(mu_);
    if (name == wt::kTaskAttentionEvent) attention_.push_back(payload);
  }
  // Returns a copy, so callers can index and compare without holding the lock while more events
  // arrive.
  std::vector<Json> attention() {
    std::lock_guard lock(mu_);
    return attention_;
  }

 private:
  std::mutex mu_;
  std::vector<Json> attention_;
};

// What the scripted turn does to the run it is given.
struct TurnScript {
  // One inner vector per message, stored in this order; a message can hold several parts, text or
  // tool use.
  std::vector<std::vector<ContentPart>> assistant_messages;
  std::optional<RunStatus> run_status = RunStatus::Completed;  // none: the run is deleted
  // `run_error` is stored with the run, while `engine_error` is what the turn itself returns. They
  // are independent, so a turn can fail while its run still says `Running`.
  std::optional<std::string> run_error;
  std::optional<std::string> engine_error;
};

// Stands in for the engine's turn. It leaves behind what a real turn would leave in the database,
// messages and a run status, and then reports success or an engine error.
class ScriptedTurns : public wt::TaskTurns {
 public:
  TurnScript script;  // set while no task runs

  std::vector<std::string> runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }

  // The parameters are taken by value because this is a coroutine: the copies live in its frame
  // and stay valid across each `co_await`, whatever happens to the caller's arguments.
  boost::asio::awaitable<std::expected<void, std::string>> run_turn(AssistantDeps deps,
                                                                    std::string session_id,
                                                                    std::string,
                                                                    std::string run_id) override {
    {
      // The inner block releases the lock before the first `co_await`. A `std::mutex` must be
      // unlocked by the thread that locked it, and a coroutine may resume on another one.
      std::lock_guard lock(mu_);
      runs_.push_back(run_id);
    }
    for (auto& parts : script.assistant_messages)
      (void)co_await store::create_message(deps.db, session_id, MessageRole::Assistant, parts,
                                           std::nullopt);
    if (script.run_status) {
      (void)co_await store::update_run_status(deps.db, run_id, *script.run_status,
                                              script.run_error);
    } else {
      // The id is captured by copy because the closure is moved into the pool's call and must not
      // depend on this frame's variables.
      auto remove = [run_id](SQLite::Database& db) {
        SQLite::Statement s(db, "DELETE FROM assistant_runs WHERE id = ?");
        s.bind(1, run_id);
        s.exec();
      };
      (void)co_await deps.db->run(std::move(remove));
    }
    // Returned last, after messages and status are written, so a case can combine stored text with
    // a failing engine.
    if (script.engine_error) co_return std::unexpected(*script.engine_error);
    co_return std::expected<void, std::string>{};
  }

 private:
  std::mutex mu_;
  std::vector<std::string> runs_;
};

// `connections` keeps its order, which carries meaning: a task runs on the first entry that is
// configured and enabled.
WorkspaceAgent agent(std::string id, std::string name, bool enabled,
                     std::vector<std::string> connections, std::string description = "") {
  WorkspaceAgent a;
  a.id = std::move(id);
  a.name = std::move(name);
  a.description = std::move(description);
  a.enabled = enabled;
  a.provider_connection_ids = std::move(connections);
  a.created_at = 1;
  a.updated_at = 1;
  return a;
}

// The id doubles as the name and yields the model id, so `live` gives `model-live` and a stored
// run shows which connection was chosen.
ProviderConnection connection(std::string id, bool enabled) {
  ProviderConnection c;
  c.id = id;
  c.name = id;
  c.protocol_id = "openai";
  c.model_id = "model-" + id;
  c.enabled = enabled;
  return c;
}

std::vector<ContentPart> text(std::string t) { return {content_part::Text{std::move(t)}}; }

class WorkspaceTaskTools : public testing::WorkspaceCommandsTest {
 protected:
  // Sets up a manager and three members, each for a purpose: `zed` can run tasks, `bee` has only a
  // disabled connection and gets blocked tasks, and `ant` is disabled. The scripted turns are
  // installed before any test can assign a task, because an assignment may start its run at once.
  void SetUp() override {
    events_ = std::make_shared<NamedEvents>();
    app_.events = events_;
    turns_ = std::make_shared<ScriptedTurns>();
    wt::set_task_turns(turns_);

    workspace_ = create("Tasks");
    auto config = load(workspace_);
    manager_ = config.default_agent_id;
    // Finish with this reference before the members are added below: growing a vector can move its
    // elements and leave the reference dangling.
    WorkspaceAgent& m = *config.find_agent(manager_);
    m.provider_connection_ids = {"live"};
    // Members in file order that is not id order.
    config.agents.push_back(agent("zed", "Zed", true, {"off", "missing", "live", "other"},
                                  "\n   \nWrites reports.\nSecond line."));
    WorkspaceAgent writer = agent("bee", "Bee", true, {"off"});
    // Only `bee-mcp` is expected in a task session; the server paired with `true` is left out.
    writer.selected_mcp_servers = {{"bee-mcp", false}, {"bee-off", true}};
    config.agents.push_back(writer);
    // 241 characters is one more than the roster shows, so this description is the shortest that
    // gets cut.
    config.agents.push_back(agent("ant", "Ant", false, {"live"}, std::string(241, 'x')));
    ASSERT_TRUE(config::workspace_config::save(root(workspace_), config));
    // `missing` is deliberately absent. Going through `zed`'s list, `off` is disabled, `missing`
    // is unknown and `live` is the first that works, even though `other` comes earlier in this
    // configuration.
    set_app_config([](AppConfig& c) {
      c.provider_connections = {connection("other", true), connection("off", false),
                                connection("live", true)};
    });
    auto pool = rt::block_on(state().workspace_db(workspace_));
    ASSERT_TRUE(pool) << pool.error();
    pool_ = *pool;
  }
  // The turns are installed through a free function, outside the fixture, so they have to be taken
  // out again or the next test would inherit them.
  void TearDown() override { wt::set_task_turns(nullptr); }

  // The context of a call made from the manager's own session. `manager-mcp` is there so that a
  // test can show it does not leak into the session of a delegated task.
  ToolExecutionContext context(std::optional<std::string> workspace = std::nullopt) {
    SessionContext s;
    s.workspace_id = workspace ? workspace : std::optional<std::string>(workspace_);
    s.agent_workspace_id = s.workspace_id;
    s.automation_id = manager_;
    s.mcp_server_ids = {"manager-mcp"};
    s.space_id = "space";
    s.workspace_agents = {{manager_, manager_, "Manager", "manager", true, std::nullopt}};
    return ToolExecutionContext::build("caller-session", "caller-run", "call", {}, s, std::nullopt,
                                       RunLists::create());
  }
  std::expected<Json, std::string> call(const std::string& name, Json params,
                                        std::optional<ToolExecutionContext> ctx = std::nullopt) {
    AssistantDeps deps{pool_, app_};
    return rt::block_on(
        router::execute_tool(deps, ctx ? *ctx : context(), name, std::move(params)));
  }
  // A refused assignment is recorded as a test failure and gives null JSON. Tests that expect a
  // refusal use `call` instead and look at the error.
  Json assign(const std::string& agent_id, const std::string& title = "Report",
              const std::string& instructions = "Count the files.") {
    auto r =
        call("workspace_assignTask",
             {{"workspaceAgentId", agent_id}, {"title", title}, {"instructions", instructions}});
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }
  Json task(const std::string& id) {
    auto r = call("workspace_getTaskResult", {{"taskId", id}});
    EXPECT_TRUE(r) << r.error();
    return r ? (*r)["task"] : Json();
  }
  // Counts every status other than `queued` and `running` as an end, so a wait also stops on
  // `blocked` or `failed` and the test can then report the wrong status instead of timing out.
  // Each poll goes through the tool itself.
  bool ended(const std::string& id) {
    const std::string status = task(id)["status"];
    return status != "queued" && status != "running";
  }

  std::shared_ptr<NamedEvents> events_;
  std::shared_ptr<ScriptedTurns> turns_;
  std::string workspace_, manager_;
  std::shared_ptr<db::Pool> pool_;
};

TEST_F(WorkspaceTaskTools, TheRosterListsTheManagerFirstThenMembersById) {
  auto listed = call("workspace_listAgents", Json::object());
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ((*listed)["ok"], true);
  EXPECT_EQ((*listed)["workspaceId"], workspace_);
  std::vector<std::string> ids;
  for (const auto& a : (*listed)["agents"]) ids.push_back(a["id"]);
  // The file order is manager, `zed`, `bee`, `ant`. The roster moves `bee` ahead of `zed`, keeps
  // the manager in front whatever its id, and drops the disabled `ant`.
  EXPECT_EQ(ids, (std::vector<std::string>{manager_, "bee", "zed"}));
  const Json& zed = (*listed)["agents"][2];
  // Comparing the dumped text rather than the values also checks the order of the keys.
  EXPECT_EQ(json::dump(zed), json::dump(json::sorted(zed)));
  // The description starts with two blank lines; the roster shows the first line that has text and
  // drops the rest.
  EXPECT_EQ(zed["description"], "Writes reports.");
  EXPECT_EQ(zed["role"], "member");
  // The ids are listed as configured, including the disabled and the unknown one; choosing a
  // usable connection happens only on assignment.
  EXPECT_EQ(zed["providerConnectionIds"], Json::array({"off", "missing", "live", "other"}));
  EXPECT_EQ((*listed)["agents"][1]["description"], nullptr);
  EXPECT_EQ((*listed)["agents"][0]["role"], "manager");

  auto all = call("workspace_listAgents", {{"includeDisabled", true}});
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ((*all)["agents"].size(), 4u);
  // Disabled members take their normal place by id, so `ant` comes right after the manager.
  const Json& ant = (*all)["agents"][1];
  EXPECT_EQ(ant["id"], "ant");
  EXPECT_EQ(ant["enabled"], false);
  EXPECT_EQ(ant["description"], std::string(240, 'x') + "...");
}

TEST_F(WorkspaceTaskTools, RefusalsNameWhatIsWrong) {
  // The list offered for an unknown id includes disabled agents and marks them; the list for a
  // disabled target, in the last case below, names only enabled ones.
  const std::string known =
      fmt::format("{} (Manager), ant (Ant, disabled), bee (Bee), zed (Zed)", manager_);
  struct Case {
    Json params;
    std::string error;
  };
  // The title is checked before the instructions, and a no-break space counts as blank. The agent
  // id is matched exactly: neither the leading space in ` zed` nor the capital in `Zed` is
  // forgiven, and the message repeats the id as it was given.
  const Case cases[] = {
      {{{"workspaceAgentId", "zed"}, {"title", " \t\n"}, {"instructions", ""}},
       "Task title is required."},
      {{{"workspaceAgentId", "zed"}, {"title", "T"}, {"instructions", "\u00a0 "}},
       "Task instructions are required."},
      {{{"workspaceAgentId", " zed"}, {"title", "T"}, {"instructions", "I"}},
       "Workspace agent assignment not found in this workspace:  zed. `workspaceAgentId` must be "
       "one of the "
       "workspace agent ids, not a display name. Known ids: " +
           known},
      {{{"workspaceAgentId", "Zed"}, {"title", "T"}, {"instructions", "I"}},
       "Workspace agent assignment not found in this workspace: Zed. `workspaceAgentId` must be "
       "one of the "
       "workspace agent ids, not a display name. Known ids: " +
           known},
      {{{"workspaceAgentId", "ant"}, {"title", "T"}, {"instructions", "I"}},
       fmt::format("Workspace agent assignment is disabled: ant. Enable it in the workspace's "
                   "agent settings, or "
                   "assign to one of: {} (Manager), bee (Bee), zed (Zed)",
                   manager_)},
  };
  for (const auto& c : cases) {
    auto r = call("workspace_assignTask", c.params);
    ASSERT_FALSE(r) << json::dump(c.params);
    EXPECT_EQ(r.error(), c.error);
  }
  // None of the refusals may leave a row behind. The fallback of -1 makes a failed query fail the
  // check instead of passing as zero.
  EXPECT_EQ(rt::block_on(pool_->run([](SQLite::Database& db) {
              return db.execAndGet("SELECT count(*) FROM workspace_tasks").getInt();
            })).value_or(-1),
            0);

  auto missing = call("workspace_getTaskResult", {{"taskId", "no-such-task"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Workspace task not found: no-such-task");

  // Without a workspace in the context every tool refuses alike.
  auto bare = context();
  // Both ids are cleared because the fixture's context fills both with the same workspace.
  bare.workspace_id.reset();
  bare.agent_workspace_id.reset();
  for (const auto& [name, params] : std::vector<std::pair<std::string, Json>>{
           {"workspace_listAgents", Json::object()},
           {"workspace_assignTask",
            {{"workspaceAgentId", "zed"}, {"title", "T"}, {"instructions", "I"}}},
           {"workspace_getTaskResult", {{"taskId", "t"}}}}) {
    auto r = call(name, params, bare);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), "Workspace task tools require a workspace context.") << name;
  }
}

TEST_F(WorkspaceTaskTools, ADisabledTargetWithNoOtherEnabledAgentSaysSo) {
  auto config = load(workspace_);
  // This switches off the manager as well, so the refusal has no agent left to suggest and uses
  // its other ending.
  for (auto& a : config.agents) a.enabled = false;
  ASSERT_TRUE(config::workspace_config::save(root(workspace_), config));
  auto r = call("workspace_assignTask",
                {{"workspaceAgentId", "ant"}, {"title", "T"}, {"instructions", "I"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Workspace agent assignment is disabled: ant. No other workspace agent is enabled "
            "\u2014 enable one in "
            "the workspace's agent settings.");
}

TEST_F(WorkspaceTaskTools, AnAgentWithoutAnActiveConnectionGetsABlockedTask) {
  // `bee` lists only the disabled `off`. The title's outer spaces are trimmed, while its quotes
  // and SQL text must be stored unchanged.
  auto answer = assign("bee", "  Quarterly 'report'; DROP TABLE x;  ");
  EXPECT_EQ(answer["ok"], true);
  const Json t = answer["task"];
  EXPECT_EQ(t["status"], "blocked");
  EXPECT_EQ(t["error"], "Agent 'Bee' has no active provider connection.");
  EXPECT_EQ(t["title"], "Quarterly 'report'; DROP TABLE x;");
  EXPECT_EQ(t["createdByWorkspaceAgentId"], manager_);
  // A blocked task has already ended: it carries a completion time but no session, run or result.
  EXPECT_TRUE(t["completedAt"].is_number_integer());
  EXPECT_EQ(t["sessionId"], nullptr);
  EXPECT_EQ(t["runId"], nullptr);
  EXPECT_EQ(t["resultJson"], nullptr);
  // Pins the number of fields, so one added to or removed from the task's JSON shows up here.
  EXPECT_EQ(t.size(), 16u);
  EXPECT_EQ(json::dump(t), json::dump(json::sorted(t)));
  EXPECT_TRUE(turns_->runs().empty());
  // The connection is checked before a session is created; otherwise each blocked assignment would
  // leave an empty session behind.
  EXPECT_TRUE(rt::block_on(store::list_sessions(pool_))->empty());

  auto raised = events_->attention();
  ASSERT_EQ(raised.size(), 1u);
  // Compares the complete payload, so an extra field fails too. `updatedAt` must be the stored
  // task's own value, not a second reading of the clock.
  EXPECT_EQ(json::dump(raised[0]),
            json::dump(Json{{"taskId", t["id"]},
                            {"workspaceId", workspace_},
                            {"title", t["title"]},
                            {"status", "blocked"},
                            {"summary", nullptr},
                            {"error", "Agent 'Bee' has no active provider connection."},
                            {"updatedAt", t["updatedAt"]}}));
}

TEST_F(WorkspaceTaskTools, AnAssignedTaskRunsInItsOwnSessionOnTheAgentsFirstActiveConnection) {
  // Set before the assignment, since the turn may start before `assign` returns.
  turns_->script.assistant_messages = {text("Found 12 files.")};
  const std::string instructions = "  Count files;\n  then 'report' \"back\" -- DELETE FROM x;  ";
  auto answer = assign("zed", " Report ", instructions);
  const Json t = answer["task"];
  const std::string id = t["id"];
  // The answer already names the session and the run, although the run may still be going; the
  // wait below is for its end.
  ASSERT_TRUE(t["sessionId"].is_string());
  ASSERT_TRUE(t["runId"].is_string());
  ASSERT_TRUE(testing::eventually([&] { return ended(id); }));

  const Json done = task(id);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["resultSummary"], "Found 12 files.");
  EXPECT_EQ(done["resultJson"], (Json{{"summary", "Found 12 files."}}));
  EXPECT_EQ(done["error"], nullptr);
  EXPECT_EQ(done["assignedToWorkspaceAgentId"], "zed");
  EXPECT_TRUE(events_->attention().empty());
  // Exactly one turn ran, and on the run id that the caller was given.
  EXPECT_EQ(turns_->runs(), (std::vector<std::string>{t["runId"]}));

  auto session = rt::block_on(store::get_session(pool_, t["sessionId"]));
  // Two layers are checked: the outer one says the query worked, the inner one that the session
  // exists. Both must hold before the double dereference below.
  ASSERT_TRUE(session && *session);
  EXPECT_EQ((*session)->kind, SessionKind::BackgroundJob);
  EXPECT_EQ((*session)->title, "Task: Report");
  const SessionContext& c = (*session)->context;
  EXPECT_EQ(c.automation_id, "zed");
  EXPECT_EQ(c.automation_name, "Zed");
  EXPECT_EQ(c.workspace_id, workspace_);
  EXPECT_EQ(c.agent_workspace_id, workspace_);
  EXPECT_EQ(c.space_id, "space");
  // The delegated agent gets its own MCP servers, never the caller's.
  EXPECT_TRUE(c.mcp_server_ids.empty());
  EXPECT_EQ(c.workspace_agents.size(), 1u);

  auto messages = *rt::block_on(store::list_messages(pool_, t["sessionId"]));
  ASSERT_GE(messages.size(), 1u);
  EXPECT_EQ(messages[0].role, MessageRole::User);
  // Title and instructions are trimmed only at their ends; the inner line break, its indentation
  // and the quotes reach the agent untouched.
  EXPECT_EQ(std::get<content_part::Text>(messages[0].content.at(0)).text,
            wt::task_first_message(id, "Report",
                                   "Count files;\n  then 'report' \"back\" -- DELETE FROM x;"));
  EXPECT_EQ(done["instructions"], "Count files;\n  then 'report' \"back\" -- DELETE FROM x;");

  auto run = *rt::block_on(store::get_run(pool_, t["runId"]));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->trigger, RunTrigger::WorkspaceTask);
  EXPECT_EQ(run->connection_id, "live");  // "off" is switched off, "missing" is not configured
  EXPECT_EQ(run->model_id, "model-live");
}

TEST_F(WorkspaceTaskTools, TheTaskSessionKeepsTheTargetsOwnMcpServers) {
  auto config = load(workspace_);
  // Gives `bee` a working connection; with only `off` the task would be blocked and no session
  // would exist to inspect.
  config.find_agent("bee")->provider_connection_ids = {"other"};
  ASSERT_TRUE(config::workspace_config::save(root(workspace_), config));
  const Json t = assign("bee")["task"];
  ASSERT_TRUE(testing::eventually([&] { return ended(t["id"]); }));
  auto session = rt::block_on(store::get_session(pool_, t["sessionId"]));
  ASSERT_TRUE(session && *session);
  EXPECT_EQ((*session)->context.mcp_server_ids, (std::vector<std::string>{"bee-mcp"}));
}

// The end of a task run, from the engine's outcome, the stored run and the
// session's last assistant text.
TEST_F(WorkspaceTaskTools, ATaskRunEndsAsItsRunAndItsLastTextSay) {
  using P = std::vector<ContentPart>;
  content_part::ToolUse tool_use{"call", "fs_read", Json::object()};
  struct Case {
    const char* name;
    TurnScript script;
    std::string status;
    Json summary;
    Json error;
  };
  // The summary is the last text part that is not blank, searched backwards over messages:
  // `first`, `second`, blank gives `second`, and a message with only a tool use falls back to the
  // earlier answer. If that text, after leading white space, starts with exactly `BLOCKED:`, the
  // task is blocked, even when the run failed. Otherwise a cancelled run or an engine error makes
  // it failed, and a completed run makes it completed. The error is kept beside the summary in
  // each case.
  const Case cases[] = {
      {"blocked after white space",
       {{text("\n   BLOCKED: need the API key")}},
       "blocked",
       "BLOCKED: need the API key",
       nullptr},
      {"lower-case marker", {{text("blocked: nothing")}}, "completed", "blocked: nothing", nullptr},
      {"marker without colon",
       {{text("BLOCKED nothing")}},
       "completed",
       "BLOCKED nothing",
       nullptr},
      {"tool use after text",
       {{text("earlier answer"), P{tool_use}}},
       "completed",
       "earlier answer",
       nullptr},
      {"second of two parts",
       {{P{content_part::Text{"first"}, content_part::Text{"second"}, content_part::Text{"  \n"}}}},
       "completed",
       "second",
       nullptr},
      {"no text at all", {{P{tool_use}}}, "completed", nullptr, nullptr},
      {"failed run, blocked text",
       {{text("BLOCKED: quota")}, RunStatus::Failed, "quota exceeded"},
       "blocked",
       "BLOCKED: quota",
       "quota exceeded"},
      {"cancelled run",
       {{text("partial")}, RunStatus::Cancelled, "run cancelled"},
       "failed",
       "partial",
       "run cancelled"},
      {"engine error",
       {{}, RunStatus::Running, std::nullopt, "provider error: down"},
       "failed",
       nullptr,
       "provider error: down"},
  };
  std::size_t expected_events = 0;
  for (const auto& c : cases) {
    // The previous case's task has ended by now, so no turn is reading the script while it is
    // replaced.
    turns_->script = c.script;
    const Json t = assign("zed", c.name)["task"];
    ASSERT_TRUE(testing::eventually([&] { return ended(t["id"]); })) << c.name;
    const Json done = task(t["id"]);
    EXPECT_EQ(done["status"], c.status) << c.name;
    EXPECT_EQ(done["resultSummary"], c.summary) << c.name;
    // Without a summary the result is null, not an object holding a null summary.
    const Json result = c.summary.is_null() ? Json(nullptr) : Json{{"summary", c.summary}};
    EXPECT_EQ(done["resultJson"], result) << c.name;
    EXPECT_EQ(done["error"], c.error) << c.name;
    EXPECT_TRUE(done["completedAt"].is_number_integer()) << c.name;
    if (c.status != "completed") {
      ++expected_events;
      // Waited for separately, because the final status can be visible before its event has been
      // emitted.
      ASSERT_TRUE(testing::eventually([&] {
        return events_->attention().size() == expected_events;
      })) << c.name;
      const Json e = events_->attention().back();
      EXPECT_EQ(e["taskId"], t["id"]) << c.name;
      EXPECT_EQ(e["status"], c.status) << c.name;
      EXPECT_EQ(e["summary"], c.summary) << c.name;
    }
  }
  // Four of the nine cases end blocked or failed and raise one event each; the completed ones must
  // add none.
  EXPECT_EQ(events_->attention().size(), expected_events);
  // The engine error left its run running: it is failed, not left busy.
  auto runs = *rt::block_on(store::list_sessions(pool_));
  for (const auto& s : runs)
    EXPECT_FALSE(*rt::block_on(store::session_has_active_run(pool_, s.id))) << s.id;
}

TEST_F(WorkspaceTaskTools, ARunRecordThatIsGoneFailsTheTask) {
  // The empty status makes the scripted turn delete its run row after storing the message.
  turns_->script = {{text("All done.")}, std::nullopt};
  const Json t = assign("zed")["task"];
  ASSERT_TRUE(testing::eventually([&] { return ended(t["id"]); }));
  const Json done = task(t["id"]);
  EXPECT_EQ(done["status"], "failed");
  EXPECT_EQ(done["error"], fmt::format("Task run not found: {}", t["runId"].get<std::string>()));
  // The text is still kept as the summary, although the task fails for want of its run.
  EXPECT_EQ(done["resultSummary"], "All done.");
  ASSERT_TRUE(testing::eventually([&] { return events_->attention().size() == 1; }));
}

TEST_F(WorkspaceTaskTools, AStoredResultComesBackAsJsonOrFailsTheCall) {
  // A turn that stores no message and completes its run, so the task ends without a result of its
  // own.
  turns_->script = {{}};
  const std::string id = assign("zed")["task"]["id"];
  ASSERT_TRUE(testing::eventually([&] { return ended(id); }));
  // Writes the column directly, because the tools store only their own `summary` shape. The
  // captures by reference are sound since `block_on` waits for the query to finish.
  auto set_result = [&](const std::string& text) {
    rt::block_on(pool_->run([&](SQLite::Database& db) {
      SQLite::Statement s(db, "UPDATE workspace_tasks SET result_json = ? WHERE id = ?");
      s.bind(1, text);
      s.bind(2, id);
      s.exec();
    }));
  };
  set_result(R"({"b":[1,2],"a":{"x":null}})");
  EXPECT_EQ(task(id)["resultJson"], (Json{{"a", {{"x", nullptr}}}, {"b", {1, 2}}}));
  // Any valid JSON is accepted, a bare string as well as an object.
  set_result("\"just text\"");
  EXPECT_EQ(task(id)["resultJson"], "just text");
  set_result("{not json");
  // Uses `call` because the `task` helper would record the expected error as a test failure.
  auto r = call("workspace_getTaskResult", {{"taskId", id}});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to parse task result JSON: ")) << r.error();
}

TEST_F(WorkspaceTaskTools, ACallerOutsideTheRosterLeavesTheCreatorEmpty) {
  turns_->script = {{}};
  auto ctx = context();
  ctx.automation_id = "stranger";
  auto r = call("workspace_assignTask",
                {{"workspaceAgentId", "zed"}, {"title", "T"}, {"instructions", "I"}}, ctx);
  // The router offers the tools only to the manager's session.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Tool `workspace_assignTask` is not available to this session.");
  AssistantDeps deps{pool_, app_};
  // Calls the function directly, past the router's check, to reach the case of a caller that the
  // roster does not know.
  auto direct = rt::block_on(wt::assign_task(deps, ctx, {"zed", "T", "I"}));
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ((*direct)["task"]["createdByWorkspaceAgentId"], nullptr);
  // An agent may assign a task to itself.
  auto self = assign(manager_);
  EXPECT_EQ(self["task"]["createdByWorkspaceAgentId"], manager_);
  EXPECT_EQ(self["task"]["assignedToWorkspaceAgentId"], manager_);
  // Waits for both runs so that neither is still using the scripted turns when the fixture takes
  // them out.
  ASSERT_TRUE(testing::eventually(
      [&] { return ended((*direct)["task"]["id"]) && ended(self["task"]["id"]); }));
}

TEST_F(WorkspaceTaskTools, DelegationIsBoundedByItsChainAndByTheHour) {
  turns_->script = {{}};
  AssistantDeps deps{pool_, app_};
  // Task sessions as assignment stores them, each naming the one above.
  auto task_session = [&](const std::string& above, const std::string& agent) {
    // Stores only a session, no task row, so the chain can be built while the task count stays at
    // zero. `above` is the link that the chain is followed by.
    SessionContext c;
    c.workspace_id = workspace_;
    c.agent_workspace_id = workspace_;
    c.automation_id = agent;
    c.inter_agent_call = InterAgentCallContext{
        new_uuid(), manager_, above, "run", std::nullopt, agent, "workspace_assignTask"};
    auto s = rt::block_on(
        store::create_session(pool_, SessionKind::BackgroundJob, std::string("Task"), c));
    EXPECT_TRUE(s) << s.error();
    return s ? s->id : std::string();
  };
  // Builds a chain of three levels: `one` belongs to `zed`, `two` to `bee` below it, and `three`
  // to `elsewhere` below that. It starts at `caller-session`, which is not itself a task session.
  const std::string one = task_session("caller-session", "zed");
  const std::string two = task_session(one, "bee");
  const std::string three = task_session(two, "elsewhere");
  auto count_tasks = [&]() -> std::int64_t {
    auto n = rt::block_on(pool_->run([](SQLite::Database& db) {
      return db.execAndGet("SELECT COUNT(*) FROM workspace_tasks").getInt64();
    }));
    EXPECT_TRUE(n);
    return n ? *n : -1;
  };
  auto assign_from = [&](const std::string& session, const std::string& agent) {
    auto ctx = context();
    // Only the session id changes; the caller remains the manager. What is refused therefore
    // depends on the session's chain, not on which agent calls.
    ctx.session_id = session;
    return rt::block_on(wt::assign_task(deps, ctx, {agent, "T", "I"}));
  };
  const std::string circle_zed =
      "Task not assigned: Zed (zed) already works on a task of this chain of delegation, and "
      "assigning it another "
      "would go round in a circle. Do the work in this session, or report back with what you have.";
  const std::string too_deep =
      "Task not assigned: tasks may be delegated at most 3 levels deep, and this session already "
      "works on a task "
      "at that depth. Do the work in this session, or report back with what you have.";
  struct Case {
    std::string from, agent, error;
  };
  // `two` to `zed` shows that the whole chain is searched, not just the session directly above.
  // `three` to the manager can fail only by depth, since the manager is not among `zed`, `bee` and
  // `elsewhere`.
  const Case refused[] = {
      {one, "zed", circle_zed},
      {two, "zed", circle_zed},
      {two, "bee",
       "Task not assigned: Bee (bee) already works on a task of this chain of delegation, and "
       "assigning it another "
       "would go round in a circle. Do the work in this session, or report back with what you "
       "have."},
      {three, manager_, too_deep},
  };
  for (const auto& c : refused) {
    auto r = assign_from(c.from, c.agent);
    ASSERT_FALSE(r) << c.from << " -> " << c.agent;
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(count_tasks(), 0);

  // Below the bound another agent takes it, and its session names where it
  // came from.
  auto deepest = assign_from(two, manager_);
  ASSERT_TRUE(deepest) << deepest.error();
  // Assigned from level two, this task sits at level three, the deepest allowed, and its target is
  // new to the chain.
  const Json t = (*deepest)["task"];
  auto stored = rt::block_on(store::get_session(pool_, t["sessionId"].get<std::string>()));
  ASSERT_TRUE(stored && *stored);
  const auto& origin = (*stored)->context.inter_agent_call;
  ASSERT_TRUE(origin);
  // The task's id doubles as the call id, which ties the session back to its task.
  EXPECT_EQ(origin->call_id, t["id"]);
  EXPECT_EQ(origin->caller_session_id, two);
  EXPECT_EQ(origin->caller_run_id, "caller-run");
  EXPECT_EQ(origin->caller_agent_id, manager_);
  EXPECT_EQ(origin->callee_agent_id, manager_);
  EXPECT_EQ(origin->exposed_tool_name, "workspace_assignTask");
  // That session is at the bound: it may not delegate further.
  auto beyond = assign_from(t["sessionId"], "zed");
  ASSERT_FALSE(beyond);
  // Both rules apply here: the session is at level three and `zed` is already in its chain. The
  // circle message shows that this check comes before the one for depth.
  EXPECT_EQ(beyond.error(), circle_zed);
  ASSERT_TRUE(testing::eventually([&] { return ended(t["id"]); }));

  // 30 tasks an hour, counted from the stored rows: older ones do not count.
  auto add_rows = [&](int n, std::int64_t age_ms) {
    // Inserted as `completed` rows, so they count towards the hour but not as runs in flight.
    rt::block_on(pool_->run([&](SQLite::Database& db) {
      for (int i = 0; i < n; ++i) {
        SQLite::Statement s(
            db,
            "INSERT INTO workspace_tasks (id, assigned_to_workspace_agent_id, "
            "assigned_agent_definition_id, title, instructions, status, created_at, updated_at) "
            "VALUES (?, 'zed', 'zed', 'Old', 'Old', 'completed', ?, ?)");
        s.bind(1, new_uuid());
        s.bind(2, now_ms() - age_ms);
        s.bind(3, now_ms() - age_ms);
        s.exec();
      }
    }));
  };
  // 3'601'000 ms is one hour and one second, just outside the window, so these 40 rows must not
  // matter. The 28 that are a minute old and the task assigned above make 29, which leaves room
  // for exactly one more.
  add_rows(40, 3'601'000);
  add_rows(28, 60'000);
  const Json thirtieth =
      assign("bee");  // blocked (no connection), but a task of the hour all the same
  EXPECT_EQ(thirtieth["task"]["status"], "blocked");
  const auto before = count_tasks();
  auto over = call("workspace_assignTask",
                   {{"workspaceAgentId", "zed"}, {"title", "T"}, {"instructions", "I"}});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(),
            "Task not assigned: this workspace was given 30 tasks in the last hour, the most it "
            "allows. Do the work "
            "in this session, or assign it later.");
  // The refused thirty-first assignment must not be stored, or refusals would themselves use up
  // the allowance.
  EXPECT_EQ(count_tasks(), before);
  // Polled, because a task's final status may be visible shortly before its run is taken off the
  // count.
  EXPECT_TRUE(testing::eventually([&] { return wt::task_runs_in_flight(workspace_) == 0; }));
}

}  // namespace
}  // namespace velk::assistant::tools
