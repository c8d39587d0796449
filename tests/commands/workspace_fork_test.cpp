// Forking a workspace through the command table and velk-cmd: the copied
// configuration with fresh ids, the files without the source's own, a
// fresh database, the marker, and the new workspace found by id at once
// and after a restart.
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>

#include "commands/workspace.h"
#include "core/files.h"
#include "core/ids.h"
#include "support/cmd_session.h"
#include "support/temp_home.h"
#include "workspace_commands_fixture.h"

namespace velk::testing {
namespace fork_test {
namespace {

namespace fs = std::filesystem;

// Makes the parent folders on the way and replaces an existing file; the temporary stream is
// closed before the call returns.
void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Adds what the fork tests need to the shared workspace fixture: a way to fork and get the new id,
// a look at the folders on disk and at the database, and a way to change a stored configuration
// without a command for it.
class Fork : public WorkspaceCommandsTest {
 protected:
  fs::path outside() const { return home_.root() / "outside"; }
  std::string fork(Json fields) {
    return ok("workspace_fork", {{"request", std::move(fields)}}).get<std::string>();
  }

  // A set has a fixed order, so the folders before and after a refused fork can be compared
  // whatever order the directory is read in.
  std::set<std::string> workspace_dirs() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(workspaces()))
      out.insert(e.path().filename().string());
    return out;
  }

  // Returns -1 when the database cannot be opened or the query fails, a value no count can have.
  // An expected 0 therefore also proves that the table exists.
  int rows(const std::string& id, const std::string& table) {
    auto pool = rt::block_on(state().workspace_db(id));
    EXPECT_TRUE(pool) << pool.error();
    if (!pool) return -1;
    auto n = rt::block_on((*pool)->run([table](SQLite::Database& db) {
      // The table name is joined into the text because SQLite can bind values as parameters, but
      // not names of tables.
      return db.execAndGet("SELECT COUNT(*) FROM " + table).getInt();
    }));
    return n ? *n : -1;
  }

  // Loads, changes and saves the configuration on disk. A failed ASSERT returns from this helper
  // only; the calling test goes on and fails at its own checks.
  void edit(const std::string& id, const std::function<void(WorkspaceConfig&)>& change) {
    WorkspaceConfig config = load(id);
    change(config);
    ASSERT_TRUE(config::workspace_config::save(root(id), config));
  }
};

TEST_F(Fork, TheForkCopiesTheConfigurationWithFreshIdsAndTheScheduleOff) {
  const std::string source = create("Research");
  ok("workspace_create_agent", {{"request", {{"workspaceId", source}, {"name", "Writer"}}}});
  // Sets the fields a fork must reset (stars, times, schedule) and those it must keep or translate
  // to values unlike the defaults, so that a mistake either way is visible.
  edit(source, [](WorkspaceConfig& c) {
    // The default is the second agent on purpose: if the fork simply fell back to its first agent,
    // the check further down would notice.
    c.default_agent_id = c.agents.back().id;
    c.preferred_provider_connection_id = "pc-1";
    c.starred_at = 5;
    c.last_opened_at = 6;
    c.last_run_completed_at = 7;
    c.schedule = {true, true, schedule_kind::Cron{"0 9 * * 1", "Europe/Paris"}, 123};
  });
  const WorkspaceConfig before = load(source);
  ASSERT_EQ(before.agents.size(), 2u);

  // Taken just before the fork, as a lower bound that shows the creation time is new and not
  // copied.
  const std::int64_t started = now_ms();
  const std::string id =
      fork({{"workspaceId", source}, {"title", "  Second look  "}, {"prompt", nullptr}});
  EXPECT_NE(id, source);
  EXPECT_TRUE(parse_uuid(id));
  const WorkspaceConfig forked = load(id);
  EXPECT_EQ(forked.id, id);
  EXPECT_EQ(forked.title, "Second look");
  EXPECT_EQ(forked.version, before.version);
  EXPECT_GE(forked.created_at, started);
  EXPECT_EQ(forked.updated_at, forked.created_at);
  EXPECT_EQ(forked.starred_at, 0);
  EXPECT_EQ(forked.last_opened_at, 0);
  EXPECT_EQ(forked.last_run_completed_at, 0);
  EXPECT_EQ(forked.preferred_provider_connection_id, "pc-1");
  // The cron rule and its time zone are kept, but both flags are off and the last value is empty,
  // so the copy does not inherit a schedule that is switched on.
  EXPECT_EQ(
      forked.schedule,
      (WorkspaceSchedule{false, false, schedule_kind::Cron{"0 9 * * 1", "Europe/Paris"}, {}}));
  ASSERT_EQ(forked.agents.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // Starts from the source's agent and replaces only the id and the two times. The comparison of
    // whole objects then shows that nothing else about the agent changed.
    WorkspaceAgent expected = before.agents[i];
    EXPECT_NE(forked.agents[i].id, expected.id);
    EXPECT_TRUE(parse_uuid(forked.agents[i].id));
    EXPECT_EQ(forked.agents[i].created_at, forked.created_at);
    EXPECT_EQ(forked.agents[i].updated_at, forked.created_at);
    expected.id = forked.agents[i].id;
    expected.created_at = expected.updated_at = forked.created_at;
    EXPECT_EQ(forked.agents[i], expected);
  }
  // The default agent is carried over by position: the second agent of the source becomes the
  // second of the fork, under its new id. The old id would name no agent in the fork.
  EXPECT_EQ(forked.default_agent_id, forked.agents[1].id);
  // Forking must leave the source's configuration as it was.
  EXPECT_EQ(load(source), before);

  // Found by id at once, and by a fresh start that scans the directories.
  EXPECT_EQ(state().workspace_root(id), root(id));
  EXPECT_EQ(ok("workspace_list_agents", {{"workspaceId", id}}).size(), 2u);
  start();
  EXPECT_EQ(state().workspace_root(id), root(id));
  // The roster lists the default agent, the copy of the source's, first.
  EXPECT_EQ(ok("workspace_list_agents", {{"workspaceId", id}})[0]["id"], forked.default_agent_id);
}

TEST_F(Fork, TitlesPromptsAndDefaultAgentFallBackAsTheyShould) {
  const std::string source = create("Base");
  const std::string source_agent = load(source).agents[0].id;
  // The default now names no agent, so there is no position to carry over and the fork has to fall
  // back to its first agent.
  edit(source, [](WorkspaceConfig& c) { c.default_agent_id = "nobody"; });
  for (Json title : {Json(nullptr), Json(" \t\n")}) {
    // A prompt of nothing but white space counts as none, which is why the marker must have no
    // prompt heading.
    Json fields{{"workspaceId", source}, {"prompt", " \n "}};
    // The null round leaves the title out; the other sends a blank one. Both must give the
    // source's title with " (Fork)" added.
    if (!title.is_null()) fields["title"] = title;
    const std::string id = fork(fields);
    const WorkspaceConfig forked = load(id);
    EXPECT_EQ(forked.title, "Base (Fork)");
    EXPECT_EQ(forked.default_agent_id, forked.agents[0].id);
    EXPECT_NE(forked.default_agent_id, source_agent);
    const std::string marker = *files::read(root(id) / ".velk" / "memory" / "fork.md");
    EXPECT_EQ(marker.find("## Fork Prompt"), std::string::npos) << marker;
  }

  // No agents: nothing is made.
  edit(source, [](WorkspaceConfig& c) { c.agents.clear(); });
  // Taken before the refused forks and compared after them, here and at the end of the test, to
  // show that they leave no folder behind.
  const auto dirs = workspace_dirs();
  EXPECT_EQ(err("workspace_fork", {{"request", {{"workspaceId", source}}}}),
            "Source workspace has no agents to fork");
  EXPECT_EQ(workspace_dirs(), dirs);

  EXPECT_EQ(err("workspace_fork", {{"request", {{"workspaceId", "nope"}}}}),
            "Workspace not found: nope");
  const std::string missing = err("workspace_fork", {{"request", {{"title", "x"}}}});
  EXPECT_NE(missing.find("missing field `workspaceId`"), std::string::npos) << missing;
  const std::string wrong = err("workspace_fork", {{"request", "w"}});
  EXPECT_NE(wrong.find("struct WorkspaceForkRequest"), std::string::npos) << wrong;

  set_app_config([&](AppConfig& c) {
    c.workspace_dirs = {workspaces().string(), (home_.root() / "more").string()};
  });
  // The source gets an agent again; otherwise the fork would fail for lack of agents and the
  // choice between two configured directories would not be what is tested.
  edit(source, [](WorkspaceConfig& c) { c.agents.push_back(WorkspaceAgent::new_manager("m", 1)); });
  EXPECT_EQ(err("workspace_fork", {{"request", {{"workspaceId", source}}}}),
            "Workspace directory must be selected.");
  EXPECT_EQ(workspace_dirs(), dirs);
}

TEST_F(Fork, TheForkTakesTheFilesButNotTheSourcesDatabaseImagesOrConversations) {
  const std::string source = create("Files");
  const fs::path from = root(source);
  // Gives the source a conversation, so that the count of 0 in the fork means something.
  ok("workspace_get_or_create_session", {{"workspaceId", source}});
  ASSERT_EQ(rows(source, "assistant_sessions"), 1);
  put(from / "report.md", "findings");
  put(from / ".velk" / "images" / "shot.png", "png");
  put(from / ".velk" / "memory" / "notes.md", "remember");
  // Only the .velk folder at the root is special. One deeper in the tree is ordinary content and
  // must be copied, config.json included.
  put(from / "sub" / ".velk" / "config.json", "not a workspace's");
  put(outside() / "secret.txt", "secret");
  fs::create_symlink(outside() / "secret.txt", from / "leak.txt");
  fs::create_directory_symlink(outside(), from / "sub" / "leak-dir");
  // The source's database is open with a write-ahead log while it is forked, so there are side
  // files present that the fork must not take along.
  ASSERT_TRUE(fs::exists(from / ".velk" / "data.sqlite-wal"));

  const std::string id =
      fork({{"workspaceId", source}, {"prompt", "  Compare the two.\nThen decide.  "}});
  const fs::path to = root(id);
  EXPECT_EQ(*files::read(to / "report.md"), "findings");
  EXPECT_EQ(*files::read(to / ".velk" / "memory" / "notes.md"), "remember");
  EXPECT_EQ(*files::read(to / "sub" / ".velk" / "config.json"), "not a workspace's");
  EXPECT_FALSE(fs::exists(to / ".velk" / "images"));
  // symlink_status looks at the link itself. Following it could make a copied link whose target is
  // gone look as if nothing had been copied.
  EXPECT_FALSE(fs::exists(fs::symlink_status(to / "leak.txt")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(to / "sub" / "leak-dir")));
  EXPECT_TRUE(fs::is_directory(to / ".velk" / "memory" / "journal"));
  // The configuration in the fork's folder must carry the new id; a plain copy of the file would
  // still have the source's.
  EXPECT_EQ(load(id).id, id);
  EXPECT_EQ(rows(id, "assistant_sessions"), 0);
  EXPECT_EQ(rows(id, "assistant_runs"), 0);
  EXPECT_EQ(rows(id, "workspace_tasks"), 0);
  EXPECT_EQ(rows(source, "assistant_sessions"), 1);

  const std::string marker = *files::read(to / ".velk" / "memory" / "fork.md");
  // The whole marker must match. Only the time is left open: a date and time with an optional
  // fraction, in UTC. The prompt is trimmed at both ends but keeps its inner line break.
  const std::regex expected(
      "# Fork Context\n\nThis workspace was forked from `Files` \\(`" + source +
      "`\\) at \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?\\+00:00\\.\n\nThe new workspace "
      "id is `" +
      id +
      "`\\. Copied memories and artifacts are historical context; if they mention the source "
      "workspace id or "
      "path, translate them to this workspace only when still applicable\\.\n\n## Fork "
      "Prompt\n\nCompare the "
      "two\\.\nThen decide\\.\n");
  EXPECT_TRUE(std::regex_match(marker, expected)) << marker;

  // A fork of the fork gets its own marker in place of the copied one.
  const std::string again = fork({{"workspaceId", id}});
  const std::string second = *files::read(root(again) / ".velk" / "memory" / "fork.md");
  EXPECT_NE(second.find("(`" + id + "`)"), std::string::npos) << second;
  // The copied marker held the id of the first source, so its absence shows that the marker was
  // replaced and not added to.
  EXPECT_EQ(second.find(source), std::string::npos) << second;
}

TEST_F(Fork, AForkOfATreeNestedPastWhatAPathCanNameFailsThereInsteadOfRecursingOn) {
  const std::string source = create("Deep");
  FewerOpenFiles fewer(6'000);
  // Each level adds at least a slash and one character, so 7,000 levels need over 14,000 bytes,
  // far more than the 4,096 Linux allows for a path.
  nest(root(source) / "deep", 7'000);
  const std::string e = err("workspace_fork", {{"request", {{"workspaceId", source}}}});
  // A failure text may contain a very long path, so only its first 300 characters are printed.
  EXPECT_TRUE(e.starts_with("Failed to create " + workspaces().string())) << e.substr(0, 300);
  EXPECT_TRUE(e.ends_with(files::os_error(ENAMETOOLONG))) << e.substr(0, 300);
  // The tree is removed by name from an open descriptor of the root, because its deepest folders
  // cannot be reached by one full path.
  auto base = UniqueFd(::open(root(source).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(files::remove_tree_at(base.get(), "deep"));
}

TEST(WorkspaceForkCmd, AForkAnswersItsIdAndIsListedAfterARestart) {
  TempHome home;
  std::string id;
  {
    // The block ends the first session before the second one starts on the same home, so the
    // second can only know the fork from the disk.
    CmdSession cmd(home);
    cmd.send(1, "workspace_create", {{"title", "Origin"}});
    const std::string source = cmd.answer(1)["ok"].get<std::string>();
    // Here "default" stands in for an id and leads to the workspace just created, as the title
    // "Origin (Fork)" below shows. Null for prompt and title counts as not given.
    cmd.send(2, "workspace_fork",
             {{"request", {{"workspaceId", "default"}, {"prompt", nullptr}, {"title", nullptr}}}});
    Json forked = cmd.answer(2);
    ASSERT_TRUE(forked.contains("ok")) << json::dump(forked);
    id = forked["ok"].get<std::string>();
    EXPECT_NE(id, source);
    cmd.send(3, "workspace_list_agents", {{"workspaceId", id}});
    // The new workspace had a single agent, so its fork has one as well.
    EXPECT_EQ(cmd.answer(3)["ok"].size(), 1u);
    EXPECT_EQ(cmd.finish(), 0);
  }
  CmdSession cmd(home);
  cmd.send(1, "workspace_list", Json::object());
  Json listed = cmd.answer(1);
  ASSERT_TRUE(listed.contains("ok")) << json::dump(listed);
  // Looks the fork up by its id, since the list also holds the original and its order is not what
  // is tested.
  bool found = false;
  for (const auto& w : listed["ok"])
    if (w["id"] == id) {
      found = true;
      EXPECT_EQ(w["title"], "Origin (Fork)");
    }
  EXPECT_TRUE(found) << json::dump(listed);
  EXPECT_EQ(cmd.finish(), 0);
}

}  // namespace
}  // namespace fork_test
}  // namespace velk::testing
