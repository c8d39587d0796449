/*
 * Runs the workspace commands by name through the shared fixture and compares their replies with
 * what is on disk, in the in-memory index and in the scheduler. A test makes a workspace with
 * create, sends commands with ok, err, call or call_async, then reads the saved configuration back
 * with load. Deletion also depends on collaborators, so small doubles for the run canceller and
 * the two request purgers are put into the state before the command is sent. Calling start again
 * stands for a restart: what a test finds afterwards must have come from the files.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/ids.h"
#include "workspace_commands_fixture.h"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;

using WorkspaceCreate = WorkspaceCommandsTest;
using WorkspaceDelete = WorkspaceCommandsTest;
using WorkspaceSettings = WorkspaceCommandsTest;

// The name repeats the id and the remaining fields keep their defaults, since the tests here look
// at nothing but which id is picked and whether it is enabled.
ProviderConnection connection(std::string id, bool enabled) {
  ProviderConnection c;
  c.id = std::move(id);
  c.name = c.id;
  c.enabled = enabled;
  return c;
}

TEST_F(WorkspaceCreate, MakesTheDirectoryConfigurationAndDatabaseAndIsKnownAtOnceAndAfterARestart) {
  const std::string id = create();
  EXPECT_TRUE(parse_uuid(id)) << id;
  EXPECT_TRUE(fs::is_directory(root(id) / ".velk" / "memory" / "journal"));
  EXPECT_TRUE(fs::is_regular_file(root(id) / ".velk" / "data.sqlite"));
  // The images directory is not part of what creation makes, so its presence here would be a
  // change of layout.
  EXPECT_FALSE(fs::exists(root(id) / ".velk" / "images"));

  const WorkspaceConfig config = load(id);
  EXPECT_EQ(config.id, id);
  EXPECT_EQ(config.title, "New Workspace");
  // Both times must come from one reading of the clock: two readings could differ and make a new
  // workspace look edited.
  EXPECT_EQ(config.created_at, config.updated_at);
  EXPECT_EQ(config.starred_at, 0);
  EXPECT_FALSE(config.preferred_provider_connection_id);
  // Stops the test when the count is wrong, because the reference taken next would otherwise point
  // past the end of the list.
  ASSERT_EQ(config.agents.size(), 1u);
  const WorkspaceAgent& manager = config.agents[0];
  EXPECT_EQ(manager.id, config.default_agent_id);
  EXPECT_NE(manager.id, id);
  EXPECT_EQ(manager.name, "Manager");
  EXPECT_TRUE(manager.enabled);
  EXPECT_TRUE(manager.provider_connection_ids.empty());
  EXPECT_EQ(manager.created_at, config.created_at);

  // Known to the index, with its pool, at once.
  EXPECT_EQ(state().workspace_root(id), root(id));
  // The outer value is the answer of the index read, and the inner lambda's result is the database
  // pool, tested here for being present.
  EXPECT_TRUE(
      state().workspace_index->read([&](const WorkspaceIndex& i) { return i.pool(id); }).value());
  ok("workspace_mark_opened", {{"workspaceId", id}});

  // The title change after the restart can succeed only if start-up found the workspace again from
  // its directory.
  start();
  ok("workspace_set_title", {{"workspaceId", id}, {"title", "Again"}});
  EXPECT_EQ(load(id).title, "Again");
}

TEST_F(WorkspaceCreate, TitlesAreStoredAsGiven) {
  // 300 characters is well over the 100 that workspace_set_title accepts. Creation applies neither
  // that limit nor the trimming, so the empty and the padded title are kept as well.
  const std::string long_title(300, 'x');
  for (Json title : {Json(""), Json(long_title), Json("  padded  ")}) {
    const std::string id = create(title);
    EXPECT_EQ(load(id).title, title.get<std::string>());
  }
  // An absent title is a null one.
  auto id = ok("workspace_create", Json::object()).get<std::string>();
  EXPECT_EQ(load(id).title, "New Workspace");
}

TEST_F(WorkspaceCreate, TwoCreationsAreTwoWorkspaces) {
  const std::string a = create(), b = create();
  EXPECT_NE(a, b);
  auto ids = state().workspace_index->read([](const WorkspaceIndex& i) { return i.size(); });
  // The count comes from the index rather than the disk, so a second creation that replaced the
  // first entry would show as 1.
  EXPECT_EQ(*ids, 2u);
  EXPECT_TRUE(fs::is_directory(root(a)) && fs::is_directory(root(b)));
}

TEST_F(WorkspaceCreate, TheFirstEnabledConnectionIsAttached) {
  set_app_config([](AppConfig& c) {
    // The order matters: "off" comes first but is disabled, "on" is the first enabled one, and
    // "later" is enabled too, so a search that took the last match would answer "later".
    c.provider_connections = {connection("off", false), connection("on", true),
                              connection("later", true)};
  });
  const WorkspaceConfig config = load(create());
  EXPECT_EQ(config.preferred_provider_connection_id, "on");
  // The chosen id goes to two places, the workspace's preference and the list of its one agent.
  // With no enabled connection both stay empty, as the first creation test shows.
  EXPECT_EQ(config.agents[0].provider_connection_ids, std::vector<std::string>{"on"});
  // Attaching the connection is part of the creation and does not count as a later edit, so the
  // two times still agree.
  EXPECT_EQ(config.created_at, config.updated_at);
}

TEST_F(WorkspaceCreate, NeedsExactlyOneWorkspaceDirectory) {
  // No directory and two directories are refused with the same message; there is no falling back
  // to the first of several.
  for (std::vector<std::string> dirs :
       {std::vector<std::string>{}, std::vector<std::string>{"~/a", "~/b"}}) {
    set_app_config([&](AppConfig& c) { c.workspace_dirs = dirs; });
    EXPECT_EQ(err("workspace_create", {{"title", nullptr}}),
              "Workspace directory must be selected.");
  }
  // The refusal comes before anything is made, neither the usual workspaces directory nor the
  // first of the two candidates under the user's home.
  EXPECT_FALSE(fs::exists(workspaces()));
  EXPECT_FALSE(fs::exists(home_.user_home() / "a"));
}

// ---- deletion -----------------------------------------------------------

// Stands in for the engine's run registry: cancelling a run records its end
// in the database, as the run's own task does once its token fires.
class RecordingRuns : public RunCanceller {
 public:
  explicit RecordingRuns(std::function<void(std::string)> on_cancel)
      : on_cancel_(std::move(on_cancel)) {}
  bool cancel_run(std::string_view run_id) override {
    {
      // The lock covers the list alone and ends with this block, so the callback below runs
      // without it and may take its time or start threads.
      std::lock_guard lock(mu);
      // The id is noted before the registration check, so a test also sees requests for runs that
      // are not registered and for which the answer is false.
      cancelled.emplace_back(run_id);
    }
    if (!is_registered(run_id)) return false;
    on_cancel_(std::string(run_id));
    return true;
  }
  // Reads the set without the lock, so a test must fill registered before it sends the command and
  // leave it alone while the command runs.
  bool is_registered(std::string_view run_id) const override {
    return registered.contains(std::string(run_id));
  }
  std::set<std::string> registered;
  std::mutex mu;
  std::vector<std::string> cancelled;

 private:
  std::function<void(std::string)> on_cancel_;
};

// A purger whose answer is fixed in advance. It notes the workspace it was asked about, passes its
// run ids to the given cancel function in list order, and returns the same ids, so a test can tell
// from the canceller's list which purger ran first.
class FixedRequests : public PendingRequestPurger {
 public:
  explicit FixedRequests(std::vector<std::string> runs) : runs_(std::move(runs)) {}
  // There is no co_await in the body, so once resumed it runs straight to its end, and the
  // cancellations are done before the caller gets the list.
  boost::asio::awaitable<std::vector<std::string>> purge_workspace_canceling_runs(
      std::string workspace_id, CancelRun cancel) override {
    purged_for.push_back(workspace_id);
    for (const auto& r : runs_) cancel(r);
    co_return runs_;
  }
  std::vector<std::string> purged_for;

 private:
  std::vector<std::string> runs_;
};

// Adds one run with the given status straight to the workspace's database, past the commands. The
// ids are pasted into the SQL text, so they must not contain a single quote.
void add_run(WorkspaceCommandsTest& t, const std::string& ws, const std::string& run,
             const std::string& status) {
  // The runs of a workspace share the one session 's'. OR IGNORE lets the second and later calls
  // pass over the row that is already there.
  t.sql(ws,
        "INSERT OR IGNORE INTO assistant_sessions (id, kind, title, context_json, created_at, "
        "updated_at) "
        "VALUES ('s', '\"interactive\"', NULL, '{}', 1, 1)");
  // The status and trigger columns hold JSON strings, so the double quotes belong to the stored
  // value: completed is stored as "completed" with its quotes.
  t.sql(ws,
        "INSERT INTO assistant_runs (id, session_id, status, trigger, connection_id, protocol_id, "
        "model_id, "
        "started_at) VALUES ('" +
            run + "', 's', '\"" + status + "\"', '\"user\"', 'c', 'p', 'm', 1)");
}

TEST_F(WorkspaceDelete, RemovesTheDirectoryTheIndexEntryTheSchedulerEntriesAndThePendingRequests) {
  // The second workspace is there to show what must survive: its directory, its index entry and
  // its scheduler entries are checked after the delete.
  const std::string keep = create();
  const std::string id = create();
  const WorkspaceConfig config = load(id);
  const std::string manager = config.default_agent_id;
  {
    // The guard lives only in this block, so the scheduler is free again before the delete is sent
    // and before it is locked once more for the checks.
    auto s = rt::block_on(state().scheduler->lock());
    s->definitions.emplace(manager, agents::AgentDefinition::create(manager, "Manager"));
    s->create_instance(manager, "", "");
    const std::string other = load(keep).default_agent_id;
    s->definitions.emplace(other, agents::AgentDefinition::create(other, "Manager"));
    s->create_instance(other, "", "");
  }
  // These four statuses are finished ones; none of them may hold up the delete.
  for (const char* status : {"completed", "completed_with_warnings", "failed", "cancelled"})
    add_run(*this, id, std::string("r-") + status, status);
  // Nothing is registered, so cancel_run notes each id, answers false and does not reach the
  // callback. A false answer from it must not fail the delete.
  auto runs = std::make_shared<RecordingRuns>([](std::string) {});
  // The id "both" is in the two lists on purpose, to show what happens to a run that waits on an
  // approval and a path grant at once.
  auto approvals = std::make_shared<FixedRequests>(std::vector<std::string>{"a", "both"});
  auto grants = std::make_shared<FixedRequests>(std::vector<std::string>{"both", "g"});
  state().run_canceller = runs;
  state().approvals_purger = approvals;
  state().path_grants_purger = grants;

  EXPECT_EQ(ok("workspace_delete", {{"workspaceId", id}}), Json(nullptr));
  EXPECT_FALSE(fs::exists(root(id)));
  EXPECT_FALSE(state().workspace_root(id));
  EXPECT_EQ(err("workspace_set_title", {{"workspaceId", id}, {"title", "x"}}),
            "Workspace not found: " + id);
  {
    auto s = rt::block_on(state().scheduler->lock());
    EXPECT_FALSE(s->definitions.contains(manager));
    // Two instances and two definitions went in; the one left of each belongs to the workspace
    // that was kept.
    EXPECT_EQ(s->instances.size(), 1u);
    EXPECT_EQ(s->definitions.size(), 1u);
  }
  EXPECT_EQ(approvals->purged_for, std::vector<std::string>{id});
  EXPECT_EQ(grants->purged_for, std::vector<std::string>{id});
  // Approvals are purged before path grants, and ids are not merged between them: a, both from the
  // first and both, g from the second give four requests.
  EXPECT_EQ(runs->cancelled, (std::vector<std::string>{"a", "both", "both", "g"}));
  EXPECT_TRUE(fs::exists(root(keep)));

  // Start-up no longer finds it.
  start();
  EXPECT_FALSE(state().workspace_root(id));
  EXPECT_TRUE(state().workspace_root(keep));
}

// Three runs cover the cases: r1 is finished, r3 is active and registered, and r2 is active but
// unknown to the canceller. Nobody could end r2, so it alone is enough for the refusal.
TEST_F(WorkspaceDelete, AnActiveRunNobodyHereRunsKeepsTheWorkspace) {
  const std::string id = create();
  add_run(*this, id, "r1", "completed");
  add_run(*this, id, "r2", "queued");
  add_run(*this, id, "r3", "running");
  auto runs = std::make_shared<RecordingRuns>([](std::string) {});
  runs->registered = {"r3"};
  state().run_canceller = runs;
  // Kept as bytes, so that even a rewrite with the same meaning but another layout or time would
  // show.
  const std::string before = *files::read(config::workspace_config::config_path(root(id)));
  EXPECT_EQ(
      err("workspace_delete", {{"workspaceId", id}}),
      "Workspace " + id +
          " has an active run. Cancel or wait for it to finish before deleting the workspace.");
  EXPECT_EQ(*files::read(config::workspace_config::config_path(root(id))), before);
  EXPECT_TRUE(state().workspace_root(id));
  // r3 could have been cancelled, yet it is not: the check for runs that cannot be ended comes
  // before the first cancellation.
  EXPECT_TRUE(runs->cancelled.empty()) << "a refused delete cancels nothing";
}

// Titles saved while the workspace is deleted: each edit saves before the
// directory goes or finds no workspace, and none enters the workspace in the
// index again, so nothing is written back into the tree being removed or
// made anew where it was (which would bring the workspace back at the next
// start, or leave a database without it). How the calls interleave differs
// from round to round.
TEST_F(WorkspaceDelete, EditsMeanwhileDoNotBringItBack) {
  for (int round = 0; round < 50; ++round) {
    const std::string id = create();
    // The delete is sent first and not waited for, so the sixteen edits overlap with it.
    auto deleted = call_async("workspace_delete", {{"workspaceId", id}});
    std::vector<std::future<CallResult>> edits;
    for (int i = 0; i < 16; ++i)
      edits.push_back(call_async("workspace_set_title",
                                 {{"workspaceId", id}, {"title", "t" + std::to_string(i)}}));
    auto done = deleted.get();
    EXPECT_TRUE(done) << "round " << round << ": " << (done ? "" : done.error());
    // An edit may succeed or fail here, so its result is not looked at. Waiting for it still
    // matters: an edit finishing after the checks below could bring the directory back unseen.
    for (auto& edit : edits) edit.get();
    EXPECT_FALSE(fs::exists(root(id))) << "round " << round;
    EXPECT_FALSE(state().workspace_root(id)) << "round " << round;
  }
  // Covers the fifty rounds together and catches leftovers under other names too, which the check
  // of a single root would miss.
  EXPECT_TRUE(fs::is_empty(workspaces()));
  start();
  EXPECT_EQ(state().workspace_index->read([](const WorkspaceIndex& i) { return i.size(); }).value(),
            std::size_t{0});
}

TEST_F(WorkspaceDelete, ARunThatStreamsIsCancelledFirst) {
  const std::string id = create();
  add_run(*this, id, "live", "running");
  add_run(*this, id, "waiting", "waiting_for_tool");
  // The callback returns at once and the database changes later, so the delete has to wait for the
  // recorded end instead of trusting the true it got from cancel_run.
  auto runs = std::make_shared<RecordingRuns>([this, id](std::string run) {
    // The run's task notices its token a moment later and records the end.
    std::thread([this, id, run] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      sql(id, "UPDATE assistant_runs SET status = '\"cancelled\"' WHERE id = '" + run + "'");
    }).detach();
  });
  // Both active runs are registered, which is the difference from the refused delete above: here
  // each can be ended, so the delete may go on.
  runs->registered = {"live", "waiting"};
  state().run_canceller = runs;
  EXPECT_EQ(ok("workspace_delete", {{"workspaceId", id}}), Json(nullptr));
  EXPECT_EQ(runs->cancelled, (std::vector<std::string>{"live", "waiting"}));
  EXPECT_FALSE(fs::exists(root(id)));
}

TEST_F(WorkspaceDelete, AliasUnknownIdsAndDamagedWorkspaces) {
  // Sent while there is no workspace yet. The empty id, the unknown id and the blank id further
  // down have three different messages.
  EXPECT_EQ(err("workspace_delete", {{"workspaceId", ""}}), "No workspace is available.");
  EXPECT_EQ(err("workspace_delete", {{"workspaceId", "nope"}}), "Workspace nope not found");

  // A delete names its workspace: "default" and a blank id stand for none,
  // however recently a workspace was used.
  const std::string older = create();
  const std::string newer = create();
  // Starring and renaming make this the workspace used last, the one a "default" that meant the
  // most recent would hit.
  ok("workspace_set_starred", {{"workspaceId", newer}, {"starred", true}});
  ok("workspace_set_title", {{"workspaceId", newer}, {"title", "newest"}});
  EXPECT_EQ(err("workspace_delete", {{"workspaceId", "default"}}), "Workspace default not found");
  // The id is trimmed before the lookup, as the message without the spaces shows, but the trimmed
  // word still names no workspace.
  EXPECT_EQ(err("workspace_delete", {{"workspaceId", " default "}}), "Workspace default not found");
  EXPECT_EQ(err("workspace_delete", {{"workspaceId", " "}}), "Workspace id cannot be empty.");
  EXPECT_TRUE(fs::exists(root(newer)));
  EXPECT_TRUE(fs::exists(root(older)));
  ok("workspace_delete", {{"workspaceId", newer}});
  EXPECT_FALSE(fs::exists(root(newer)));

  // A configuration that no longer reads leaves the scheduler alone.
  {
    auto s = rt::block_on(state().scheduler->lock());
    // The agent "x" belongs to no workspace, so it must outlive the delete below.
    s->definitions.emplace("x", agents::AgentDefinition::create("x", "X"));
  }
  // A lone brace is cut-off JSON. The agent ids cannot be read from it, so the delete removes the
  // directory without knowing which definitions were the workspace's.
  std::ofstream(config::workspace_config::config_path(root(older)), std::ios::trunc) << "{";
  ok("workspace_delete", {{"workspaceId", older}});
  EXPECT_FALSE(fs::exists(root(older)));
  EXPECT_EQ(rt::block_on(state().scheduler->lock())->definitions.size(), 1u);

  // A directory already removed by hand.
  const std::string gone = create();
  // With the directory gone there is nothing left to read or remove on disk; the delete must still
  // succeed and drop the index entry.
  fs::remove_all(root(gone));
  ok("workspace_delete", {{"workspaceId", gone}});
  EXPECT_FALSE(state().workspace_root(gone));
}

// ---- settings -----------------------------------------------------------

TEST_F(WorkspaceSettings, TitlesAreTrimmedAndChecked) {
  const std::string id = create();
  struct Case {
    std::string title;
    std::string error;  // empty: accepted
    std::string stored;
  };
  // One hundred characters of two UTF-8 bytes each, 200 bytes in all. Its acceptance shows that
  // the limit counts characters, not bytes.
  const std::string two_byte_100 = [] {
    std::string s;
    for (int i = 0; i < 100; ++i) s += "\xC3\xA9";
    return s;
  }();
  // The second title is a no-break space, a space and a tab, so trimming must know more than ASCII
  // white space. The last two sit on either side of the limit: 100 passes and 101 does not.
  const Case cases[] = {
      {"  My words  \n", "", "My words"},
      {"\xC2\xA0 \t ", "Workspace name cannot be empty.", ""},
      {two_byte_100, "", two_byte_100},
      {std::string(100, 'a'), "", std::string(100, 'a')},
      {std::string(101, 'a'), "Workspace name must be 100 characters or less.", ""},
  };
  for (const auto& c : cases) {
    auto before = load(id);
    auto r = call("workspace_set_title", {{"workspaceId", id}, {"title", c.title}});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(load(id).title, c.stored);
      // Not strictly greater, because the creation and the edit can fall on the same tick of the
      // clock.
      EXPECT_GE(load(id).updated_at, before.updated_at);
      // The index keeps its own copy of the title, so a save that forgot to pass the new one on
      // would show here.
      auto title = state().workspace_index->read(
          [&](const WorkspaceIndex& i) { return i.locator(id)->title; });
      EXPECT_EQ(*title, c.stored);
    } else {
      EXPECT_EQ(r.error(), c.error);
      // Compares the whole configuration, so a refused title may not even move updated_at.
      EXPECT_EQ(load(id), before);
    }
  }
  // The title is judged before the workspace is looked up.
  EXPECT_EQ(err("workspace_set_title", {{"workspaceId", "unknown"}, {"title", " "}}),
            "Workspace name cannot be empty.");
}

TEST_F(WorkspaceSettings, StarAndOpenedLeaveUpdatedAtAlone) {
  const std::string id = create();
  const auto before = load(id);
  // Taking the star off a workspace that has none changes nothing in the configuration.
  ok("workspace_set_starred", {{"workspaceId", id}, {"starred", false}});
  EXPECT_EQ(load(id), before);
  ok("workspace_set_starred", {{"workspaceId", id}, {"starred", true}});
  ok("workspace_mark_opened", {{"workspaceId", id}});
  auto after = load(id);
  EXPECT_GT(after.starred_at, 0);
  EXPECT_GT(after.last_opened_at, 0);
  EXPECT_EQ(after.updated_at, before.updated_at);
  ok("workspace_set_starred", {{"workspaceId", id}, {"starred", false}});
  // Zero is the value for not starred, the same as in a new workspace.
  EXPECT_EQ(load(id).starred_at, 0);
}

TEST_F(WorkspaceSettings, ProviderGoesToTheDefaultAgentAloneAndTheIdIsExact) {
  const std::string id = create();
  WorkspaceConfig config = load(id);
  config.agents[0].provider_connection_ids = {"x", "y"};
  // A copy of the default agent under another id, with the same list x, y, so that the two differ
  // afterwards only through the command.
  WorkspaceAgent member = config.agents[0];
  member.id = "member";
  config.agents.push_back(member);
  // Saved straight to the file, past the commands. The command below must therefore work from what
  // is on disk, or the added member would be lost.
  ASSERT_TRUE(config::workspace_config::save(root(id), config));

  ok("workspace_set_provider", {{"workspaceId", id}, {"providerConnectionId", " pc "}});
  const auto after = load(id);
  EXPECT_EQ(after.preferred_provider_connection_id, " pc ");
  // The list is replaced, not extended: x and y are gone. The spaces around the id stay, unlike
  // those around a title.
  EXPECT_EQ(after.agents[0].provider_connection_ids, std::vector<std::string>{" pc "});
  EXPECT_EQ(after.agents[0].updated_at, after.updated_at);
  EXPECT_EQ(after.agents[1].provider_connection_ids, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(
      err("workspace_set_provider", {{"workspaceId", "default"}, {"providerConnectionId", "pc"}}),
      "Workspace not found: default");
}

// Every edit is one load-modify-save under the one lock: edits of different
// fields racing on one workspace all survive.
TEST_F(WorkspaceSettings, ConcurrentEditsLoseNothing) {
  const std::string id = create();
  std::vector<std::future<CallResult>> calls;
  // Sixteen calls over four commands, so each command runs four times; the titles are t0, t4, t8
  // and t12.
  for (int i = 0; i < 16; ++i) {
    switch (i % 4) {
      case 0:
        calls.push_back(call_async("workspace_set_title",
                                   {{"workspaceId", id}, {"title", "t" + std::to_string(i)}}));
        break;
      case 1:
        calls.push_back(
            call_async("workspace_set_starred", {{"workspaceId", id}, {"starred", true}}));
        break;
      case 2:
        calls.push_back(call_async("workspace_mark_opened", {{"workspaceId", id}}));
        break;
      default:
        calls.push_back(call_async("workspace_set_provider",
                                   {{"workspaceId", id}, {"providerConnectionId", "pc"}}));
    }
  }
  // The results are collected before the load below, so that the last save has happened by then.
  for (auto& c : calls) {
    auto r = c.get();
    EXPECT_TRUE(r) << r.error();
  }
  const auto config = load(id);
  // Which title comes last is open, so only the first letter is checked. It is enough, because the
  // title from creation starts with N.
  EXPECT_EQ(config.title.substr(0, 1), "t");
  EXPECT_GT(config.starred_at, 0);
  EXPECT_GT(config.last_opened_at, 0);
  EXPECT_EQ(config.preferred_provider_connection_id, "pc");
}

}  // namespace
}  // namespace velk::testing
