/*
 * Sends skill source and template commands as named calls with JSON arguments through the command
 * table, then compares the answers with the saved configuration, the checkouts in the cache and
 * the workspace files. Small local bare repositories let git do its real work on them. The state
 * is built by start() from what is on disk, including the index of workspaces, so a test that
 * writes workspaces by hand must call start() again before the commands can find them. The last
 * test sends the same kind of calls as lines of JSON through velk_cmd instead.
 */
#include <gtest/gtest.h>
#include <sys/file.h>

#include <future>

#include "app/app_state.h"
#include "commands/command_table.h"
#include "config/agent_templates.h"
#include "config/bundled.h"
#include "config/workspace_config.h"
#include "core/ids.h"
#include "core/log.h"
#include "db/workspace_db.h"
#include "support/skill_fixture.h"

namespace velk::testing {
namespace {

using skill_source_kind::Git;

// A started application state in a fresh home, its default skill source
// pointing at a local bare repository, and calls through the command table.
class SkillCommandsTest : public SkillTest {
 protected:
  // The repository override is set in the initialiser list, so it is in force before start() loads
  // the configuration with its default source.
  SkillCommandsTest()
      : repos_(config::bundled::SkillsRepos{(scratch() / "default").string(),
                                            (scratch() / "former").string()}) {
    make_bare_repo(scratch() / "default.git", {{"self-reflection/SKILL.md", "# Self reflection\n"}},
                   scratch() / "default-work");
    // Two skills, one in a folder and one at the top of the repository. Later tests rely on both:
    // they are listed as "lint" and "root" and counted as 2.
    make_bare_repo(scratch() / "other.git",
                   {{"lint/SKILL.md", "# Lint\n"}, {"SKILL.md", "# Other\n"}},
                   scratch() / "other-work");
    // Must exist before start(), which scans for workspaces.
    fs::create_directories(workspaces());
    start();
  }

  fs::path workspaces() const { return home().user_home() / ".velk" / "workspaces"; }

  // (Re)starts the state from the files on disk.
  void start() {
    // The order matters: the scan reads the manager's configuration, so it has to happen before
    // the manager is moved into the state. If loading fails, the previous state stays in place.
    auto manager = ConfigManager::create();
    ASSERT_TRUE(manager) << manager.error().text();
    auto index = WorkspaceIndex::scan(manager->get());
    app_.state = std::make_shared<AppState>(std::move(*manager), std::move(index));
  }

  CallResult call(const std::string& name, Json args = Json::object()) {
    // A promise can be moved but not copied; holding it by shared pointer keeps the callback
    // copyable and the promise alive until the answer arrives.
    auto promise = std::make_shared<std::promise<CallResult>>();
    auto future = promise->get_future();
    Call c{
        name, std::move(args), [promise](CallResult r) { promise->set_value(std::move(r)); }, {}};
    EXPECT_TRUE(dispatch(app_, std::move(c))) << name;
    // Blocks until the command has answered. A test that must act while a command is still running
    // has to dispatch it by itself, as the refresh test does.
    return future.get();
  }

  AppConfig config() {
    // Returns a copy, so a snapshot taken before a command does not change with it.
    return *app_.state->config_manager.with([](ConfigManager& m) { return m.get(); });
  }
  SkillSourceConfig default_source() {
    // The loop binds to a member of the temporary copy, which keeps that whole copy alive until
    // the loop ends.
    for (const auto& s : config().skill_sources)
      if (config::bundled::is_bundled_source_at(s, config::bundled::bundled_skills_root()))
        return s;
    ADD_FAILURE() << "no default source";
    return {};
  }

  // Returns the source as the command answered it. Callers take the new id and the checkout's
  // local_path from there; after a failure they get null.
  Json add_git(const fs::path& repo, const std::string& name = "Other") {
    auto r = call("skill_source_add",
                  {{"request", {{"name", name}, {"kind", "git"}, {"uri", repo.string()}}}});
    EXPECT_TRUE(r) << r.error();
    return r ? *r : Json();
  }

  AppHandle app_;

 private:
  config::bundled::ScopedSkillsRepos repos_;
};

TEST_F(SkillCommandsTest, AddValidatesItsRequest) {
  // The kind is trimmed and lower-cased before it is judged: " GIT " counts as git and "Svn" is
  // reported as 'svn'. A kind left out or null means local, hence the complaint about the path,
  // while a blank one is refused as ''. A URI that starts with '-' would be read by git as an
  // option.
  struct Case {
    Json request;
    std::string error;
  } cases[] = {
      {{{"name", "  "}}, "Skill source name is required."},
      {{{"name", "n"}}, "Skill source path is required."},
      {{{"name", "n"}, {"kind", nullptr}, {"path", " "}}, "Skill source path is required."},
      {{{"name", "n"}, {"kind", " GIT "}}, "Git skill source URI is required."},
      {{{"name", "n"}, {"kind", "  "}},
       "Unsupported skill source kind ''. Expected 'local' or 'git'."},
      {{{"name", "n"}, {"kind", "Svn"}},
       "Unsupported skill source kind 'svn'. Expected 'local' or 'git'."},
      {{{"name", "n"}, {"kind", "git"}, {"uri", "--upload-pack=touch x"}},
       "Git skill source URI must not begin with '-'."},
  };
  auto before = config();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    auto r = call("skill_source_add", {{"request", c.request}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(config(), before);
  // The cache directory may be missing or empty, but no refused request may leave anything in it.
  EXPECT_FALSE(fs::exists(cache_root()) && !fs::is_empty(cache_root()));

  // The array form, values left out at its end.
  auto local =
      call("skill_source_add", {{"request", {" Mine ", "local", (scratch() / "mine").string()}}});
  // By position the values are name, kind and path. The name is trimmed, and the directory need
  // not exist: "mine" is never created in this test.
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ((*local)["name"], "Mine");
  EXPECT_EQ((*local)["source"], Json({{"kind", "local"}, {"path", (scratch() / "mine").string()}}));
}

TEST_F(SkillCommandsTest, GitAddClonesIntoTheCacheOrAddsNothing) {
  auto before = config();
  auto failed = call(
      "skill_source_add",
      {{"request", {{"name", "X"}, {"kind", "git"}, {"uri", (scratch() / "nope.git").string()}}}});
  ASSERT_FALSE(failed);
  // The message is git's own, passed on to the caller; only its beginning is compared.
  EXPECT_TRUE(failed.error().starts_with("fatal: repository")) << failed.error();
  EXPECT_EQ(config(), before);
  EXPECT_TRUE(!fs::exists(cache_root()) || fs::is_empty(cache_root()));

  // A clone whose configuration cannot be saved leaves no checkout either:
  // nothing would ever refer to it.
  const fs::path blocker = home().velk_home() / "config.json.tmp";
  fs::create_directories(blocker / "x");
  auto unsaved =
      call("skill_source_add",
           {{"request",
             {{"name", "Other"}, {"kind", "git"}, {"uri", (scratch() / "other.git").string()}}}});
  ASSERT_FALSE(unsaved);
  EXPECT_TRUE(unsaved.error().starts_with("Failed to add skill source: ")) << unsaved.error();
  EXPECT_EQ(config(), before);
  // Stricter than the check above: is_empty throws for a missing path, so the cache directory must
  // be there and hold nothing.
  EXPECT_TRUE(fs::is_empty(cache_root()));
  // The obstacle has to go before the same source can be added successfully below.
  fs::remove_all(blocker);

  auto added = call("skill_source_add", {{"request",
                                          {{"name", "Other"},
                                           {"kind", "git"},
                                           {"uri", (scratch() / "other.git").string()},
                                           {"reference", "   "}}}});
  ASSERT_TRUE(added) << added.error();
  std::string id = (*added)["id"];
  // The blank reference was treated as none, so the source has no such key. The checkout directory
  // is named after the new source's id.
  EXPECT_EQ((*added)["source"],
            Json({{"kind", "git"},
                  {"uri", (scratch() / "other.git").string()},
                  {"local_path", (home().velk_home() / "cache" / "skill-sources" / id).string()}}));
  // The answer must match the saved entry, and a new source goes to the end of the list.
  EXPECT_EQ(config().skill_sources.back(), *json::from_value<SkillSourceConfig>(*added));

  auto list = call("skills_list");
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& s : *list) ids.push_back(s["id"]);
  // A skill id is the source id, a colon and the folder name, or "root" for a SKILL.md at the top.
  // The default source adds nothing, as it has no checkout yet.
  EXPECT_EQ(ids, (std::vector<std::string>{id + ":lint", id + ":root"}));

  // The catalogue: sources in configured order, the default one managed.
  auto catalog = call("skills_catalog");
  ASSERT_TRUE(catalog);
  ASSERT_EQ((*catalog)["sources"].size(), 2u);
  EXPECT_EQ((*catalog)["sources"][0]["managedKind"], "bundled");
  EXPECT_EQ((*catalog)["sources"][1]["managedKind"], nullptr);
  EXPECT_EQ((*catalog)["diagnostics"][0]["ok"], false);  // the default source is not cloned here
  EXPECT_EQ((*catalog)["diagnostics"][1]["skillCount"], 2);
  auto sources = call("skill_sources_list");
  ASSERT_TRUE(sources);
  for (const auto& s : *sources) EXPECT_EQ(s["readOnly"], true);
  EXPECT_EQ(*sources, (*catalog)["sources"]);
}

TEST_F(SkillCommandsTest, EnableRefreshAndTheDefaultSource) {
  auto def = default_source();
  auto off = call("skill_source_set_enabled", {{"request", {{"id", def.id}, {"enabled", false}}}});
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ((*off)["enabled"], false);
  // Two plain values make a JSON array, so this is the positional form: first the id, then the
  // enabled flag.
  auto missing = call("skill_source_set_enabled", {{"request", {"nope", true}}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Skill source not found: nope");

  // Refreshing the (disabled) default source clones it and keeps it disabled.
  auto refreshed = call("skill_source_refresh", {{"id", def.id}});
  ASSERT_TRUE(refreshed) << refreshed.error();
  EXPECT_EQ((*refreshed)["enabled"], false);
  EXPECT_TRUE(
      fs::exists(config::bundled::default_source_checkout_dir() / "self-reflection" / "SKILL.md"));

  auto refused = call("skill_source_delete", {{"id", def.id}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "The default VELK skills source is app-managed and cannot be deleted.");
  // The refusal must come before anything is removed, so the checkout made by the refresh is still
  // there.
  EXPECT_TRUE(fs::exists(config::bundled::default_source_checkout_dir()));

  auto local = call("skill_source_add", {{"request", {{"name", "L"}, {"path", "/nowhere"}}}});
  ASSERT_TRUE(local);
  auto r = call("skill_source_refresh", {{"id", (*local)["id"]}});
  ASSERT_TRUE(r);
  // Refreshing a local source may change its time stamp and nothing else. The old stamp is copied
  // over so that the rest can be compared as a whole.
  Json same = *r;
  same["updatedAt"] = (*local)["updatedAt"];
  EXPECT_EQ(same, *local);
  EXPECT_EQ(call("skill_source_refresh", {{"id", "nope"}}).error(), "Skill source not found: nope");
}

TEST_F(SkillCommandsTest, RefreshKeepsWhatChangedWhileGitRan) {
  auto git = add_git(scratch() / "other.git");
  // A git that waits for the test before fetching, then hands over to the
  // real one (found on PATH once its own directory is taken off the front).
  fs::path stubs = scratch() / "stubs";
  fs::path go = scratch() / "go";
  fs::path waiting = scratch() / "waiting";
  // When the first argument is fetch, the script creates the "waiting" file and then polls for
  // "go" up to 3000 times at 0.01 s, about 30 seconds. Cutting PATH at its first colon turns
  // "/stubs:/usr/bin" into "/usr/bin"; without that, the exec would start this script again and
  // again.
  write_script(stubs / "git", "if [ \"$1\" = fetch ]; then touch '" + waiting.string() +
                                  "'\n"
                                  "  i=0; while [ ! -e '" +
                                  go.string() +
                                  "' ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i+1)); done\n"
                                  "fi\nPATH=${PATH#*:}; export PATH; exec git \"$@\"\n");
  ScopedPathPrefix path(stubs);

  // Dispatched by hand because call() would block on the answer, and the test could then never
  // release the waiting git.
  auto promise = std::make_shared<std::promise<CallResult>>();
  auto future = promise->get_future();
  Call c{"skill_source_refresh",
         {{"id", git["id"]}},
         [promise](CallResult r) { promise->set_value(std::move(r)); },
         {}};
  ASSERT_TRUE(dispatch(app_, std::move(c)));
  // Waits up to 3000 times 10 ms for the fetch to begin. Only then is the refresh surely in the
  // middle of its git work.
  for (int i = 0; i < 3000 && !fs::exists(waiting); ++i) ::usleep(10 * 1000);
  ASSERT_TRUE(fs::exists(waiting));
  // This has to succeed while the fetch is held up, so the refresh must not keep the configuration
  // locked while git runs.
  ASSERT_TRUE(call("skill_source_set_enabled", {{"request", {git["id"], false}}}));
  write_file(go, "");
  auto refreshed = future.get();
  ASSERT_TRUE(refreshed) << refreshed.error();
  // The refresh began when the source was enabled. Saving the copy it started with would switch
  // the source on again, so it has to apply its result to the current entry.
  EXPECT_EQ((*refreshed)["enabled"], false);
  EXPECT_EQ(config().skill_sources.back().enabled, false);
  EXPECT_EQ(json::to_value(config().skill_sources.back()), *refreshed);
}

TEST_F(SkillCommandsTest, DeleteSweepsAgentsAndRemovesOnlyOwnedCheckouts) {
  auto git = add_git(scratch() / "other.git");
  std::string git_id = git["id"];
  fs::path checkout = std::string(git["source"]["local_path"]);
  fs::path mine = scratch() / "mine";
  write_file(mine / "tip" / "SKILL.md", "# Tip\n");
  auto local = call("skill_source_add", {{"request", {{"name", "Mine"}, {"path", mine.string()}}}});
  ASSERT_TRUE(local);
  std::string def_id = default_source().id;

  // One workspace whose agents hold skills of the git source; one broken.
  std::string ws_id = new_uuid();
  fs::path ws_root = workspaces() / ws_id;
  auto ws = WorkspaceConfig::create(ws_id, "W", 1000, "m");
  // The first agent holds one skill of the source to be deleted and one of the default source, so
  // the sweep has to pick between them.
  ws.agents[0].selected_skills = config::workspace_config::skill_ids_to_refs(
      std::vector<std::string>{git_id + ":lint", def_id + ":self-reflection"}, config());
  // A time far in the past, so that any stamp from the real clock is later.
  ws.agents[0].updated_at = 1000;
  // The second agent holds nothing from the git source. The same object is compared after the
  // deletion, so even its time stamp has to stay at 1000.
  auto other = ws.agents[0];
  other.id = "a2";
  other.selected_skills = config::workspace_config::skill_ids_to_refs(
      std::vector<std::string>{def_id + ":x"}, config());
  ws.agents.push_back(other);
  ASSERT_TRUE(config::workspace_config::save(ws_root, ws));
  // A workspace the index knows whose file breaks afterwards is skipped.
  std::string broken_id = new_uuid();
  // Saved as a valid file first so that the scan in start() takes it into the index; it is spoiled
  // only after that.
  ASSERT_TRUE(config::workspace_config::save(workspaces() / broken_id,
                                             WorkspaceConfig::create(broken_id, "B", 9000, "m")));
  start();
  write_file(workspaces() / broken_id / ".velk" / "config.json", "{ not json");

  // Capturing has to begin before the command runs, or the warning about the skipped workspace
  // would be missed.
  log::Capture logs;
  auto deleted = call("skill_source_delete", {{"id", git_id}});
  ASSERT_TRUE(deleted) << deleted.error();
  auto skipped = logs.find("Skipping workspace whose configuration cannot be loaded");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].field("workspace_id"), broken_id);
  EXPECT_EQ(*deleted, nullptr);
  auto after = config::workspace_config::load(ws_root);
  ASSERT_TRUE(after);
  EXPECT_EQ(config::workspace_config::refs_to_skill_ids(after->agents[0].selected_skills, config()),
            std::vector<std::string>{def_id + ":self-reflection"});
  EXPECT_GT(after->agents[0].updated_at, 1000);
  EXPECT_EQ(after->agents[1], other);
  // The workspace and the agent that changed carry the same time stamp.
  EXPECT_EQ(after->updated_at, after->agents[0].updated_at);
  EXPECT_FALSE(fs::exists(checkout));
  // The unreadable file is left exactly as it was, not replaced by a fresh configuration.
  EXPECT_EQ(read_file(workspaces() / broken_id / ".velk" / "config.json"), "{ not json");

  // Unknown ids change nothing; a local source's directory stays.
  std::string before = read_file(config::workspace_config::config_path(ws_root));
  EXPECT_EQ(call("skill_source_delete", {{"id", "nope"}}).error(), "Skill source not found: nope");
  EXPECT_EQ(read_file(config::workspace_config::config_path(ws_root)), before);
  // Deleting a local source drops only its entry. The directory belongs to the user, unlike a
  // checkout in the cache.
  ASSERT_TRUE(call("skill_source_delete", {{"id", (*local)["id"]}}));
  EXPECT_TRUE(fs::exists(mine / "tip" / "SKILL.md"));
  EXPECT_EQ(config().skill_sources.size(), 1u);
}

// A workspace that another instance has open is changed only once that
// instance lets it go; one whose agents hold none of the source's skills
// never stands in the way.
TEST_F(SkillCommandsTest, DeleteWaitsForAWorkspaceOpenInAnotherInstance) {
  auto git = add_git(scratch() / "other.git");
  std::string git_id = git["id"];
  // Saves a workspace whose single listed agent holds the given skills and returns its root
  // directory.
  auto make = [&](std::vector<std::string> skills) {
    std::string id = new_uuid();
    auto ws = WorkspaceConfig::create(id, "W", 1000, "m");
    ws.agents[0].selected_skills = config::workspace_config::skill_ids_to_refs(skills, config());
    EXPECT_TRUE(config::workspace_config::save(workspaces() / id, ws));
    return workspaces() / id;
  };
  const auto holding = make({git_id + ":lint"});
  const auto unrelated = make({});
  // Both workspaces were written behind the state's back, so it is loaded again to get them into
  // the index.
  start();
  auto lock_of = [](const fs::path& root) {
    auto lock = files::LockFile::open(db::workspace_lock_file(root));
    // A flock lock belongs to the opened file and not to the process, so holding it here looks to
    // the command like another instance. LOCK_NB fails at once instead of waiting.
    EXPECT_TRUE(lock && lock->lock(LOCK_EX | LOCK_NB));
    return lock;
  };
  auto other = lock_of(holding);
  // Stays locked to the end of the test. The second deletion succeeds all the same, because it has
  // no reason to change this workspace.
  auto other_unrelated = lock_of(unrelated);
  const std::string before = read_file(config::workspace_config::config_path(holding));

  // A refused deletion is all or nothing: the workspace file, the source's entry and its checkout
  // all stay, and no database file is created in the workspace.
  auto refused = call("skill_source_delete", {{"id", git_id}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "Workspace " + holding.string() + " is open in another VELK instance.");
  EXPECT_EQ(read_file(config::workspace_config::config_path(holding)), before);
  EXPECT_FALSE(fs::exists(db::workspace_db_file(holding)));
  EXPECT_EQ(config().skill_sources.back().id, git_id);
  EXPECT_TRUE(fs::exists(std::string(git["source"]["local_path"])));

  // Assigning an error destroys the lock object held until now, which lets the workspace go.
  other = std::unexpected(std::string());
  auto deleted = call("skill_source_delete", {{"id", git_id}});
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_TRUE(config::workspace_config::load(holding)->agents[0].selected_skills.empty());
  EXPECT_NE(config().skill_sources.back().id, git_id);
}

TEST_F(SkillCommandsTest, AgentTemplatesResolveAgainstTheDefaultSource) {
  std::string def_id = default_source().id;
  // Templates must resolve even when the default source is switched off.
  ASSERT_TRUE(call("skill_source_set_enabled", {{"request", {def_id, false}}}));
  auto r = call("agent_templates_list");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 2u);
  const Json& reviewer = (*r)[0];
  EXPECT_EQ(reviewer["id"], "code-reviewer");
  EXPECT_EQ(reviewer["name"], "Code Reviewer");
  // The ids are built from the source's id and the skill names in the template without looking for
  // the skills: the default repository here contains only self-reflection.
  EXPECT_EQ(
      reviewer["defaultSkillIds"],
      Json({def_id + ":code-review-checklist", def_id + ":review-simplicity-and-failure-modes",
            def_id + ":unbiased-second-opinion", def_id + ":self-reflection"}));
  EXPECT_EQ(reviewer["defaultExecution"]["shell"]["mode"], "restricted");
  EXPECT_EQ(reviewer["defaultExecution"]["shell"]["allowedCommandPrefixes"].size(), 12u);
  EXPECT_EQ(reviewer["defaultExecution"]["shell"]["blockedCommandPrefixes"],
            json::to_value(types::default_restricted_shell_blocklist()));
  EXPECT_EQ((*r)[1]["id"], "sow-tracker");
  EXPECT_EQ((*r)[1]["defaultSkillIds"],
            Json({def_id + ":sow-workflow", def_id + ":self-reflection"}));

  auto templates = config::bundled::load_bundled_agent_templates();
  ASSERT_TRUE(templates);
  // An empty configuration has no default source to take an id from, so resolving stops and names
  // the first skill it could not place.
  auto unresolved = config::agent_templates::resolve_template((*templates)[0], AppConfig{});
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error(),
            "Bundled skill source is not registered; cannot resolve 'code-review-checklist'.");

  // README is passed over because of its name; its content would not parse. The unknown key "x" is
  // ignored, and a template without execution settings gets the defaults. The result is sorted, so
  // "a" comes first although "z" was given first.
  config::bundled::TemplateDocument docs[] = {
      {"README", "not json"},
      {"z.json", R"({"id":"z","name":"Z","description":"d"})"},
      {"a.json", R"({"id":"a","name":"A","description":"d","x":1})"}};
  auto loaded = config::bundled::load_bundled_agent_templates(docs);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ((*loaded)[0].id, "a");
  EXPECT_EQ((*loaded)[0].default_execution, ExecutionCapabilityConfig{});
  // One document is passed at a time, so that each error is seen by itself: first a byte that
  // cannot occur in UTF-8, then an object without a name.
  config::bundled::TemplateDocument bad[] = {{"bad.json", "\xff"}, {"b.json", R"({"id":"b"})"}};
  EXPECT_EQ(config::bundled::load_bundled_agent_templates(std::span(bad, 1)).error(),
            "Bundled template is not UTF-8: bad.json");
  EXPECT_TRUE(config::bundled::load_bundled_agent_templates(std::span(bad + 1, 1))
                  .error()
                  .starts_with("Failed to parse bundled template b.json: missing field `name`"));
}

TEST_F(SkillCommandsTest, VelkCmdReachesTheBodies) {
  // One JSON request per line; answers are found by their id. The source is added before its
  // directory exists.
  auto run = run_velk_cmd(
      home(), R"({"id":1,"cmd":"skill_source_add","args":{"request":{"name":"L","path":")" +
                  (scratch() / "cli").string() +
                  R"("}}})"
                  "\n"
                  R"({"id":2,"cmd":"skill_sources_list"})"
                  "\n");
  // Written between the two runs. The second one finds the skill through the configuration the
  // first one saved, which shows that the directory is read when skills are listed.
  write_file(scratch() / "cli" / "SKILL.md", "# Cli\n");
  auto list = run_velk_cmd(home(), R"({"id":3,"cmd":"skills_list"})"
                                   "\n");
  ASSERT_TRUE(run.answer(1).contains("ok")) << run.stderr_text;
  ASSERT_TRUE(list.answer(3).contains("ok")) << list.stderr_text;
  std::string id = run.answer(1)["ok"]["id"];
  ASSERT_EQ(list.answer(3)["ok"].size(), 1u);
  EXPECT_EQ(list.answer(3)["ok"][0]["id"], id + ":root");
}

}  // namespace
}  // namespace velk::testing
