// The backend driven end to end through velk-cmd, as the integration tests of
// every subsystem do.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <string>

#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "support/temp_home.h"

namespace velk {
namespace {

using testing::run_velk_cmd;
using testing::TempHome;

// One process reads all four lines, and a bad line costs only its own error answer, so the exit
// code is still 0. The first request carries no id, which is why its answer is read by position
// and the others by id.
TEST(VelkCmd, UnknownNamesAndArgumentErrors) {
  TempHome home;
  // Names are matched exactly: a capital letter or a trailing space makes an unknown command.
  // 70000 is above 65535, the largest u16. The last request has both an extra key and a missing
  // one, and the answer reports the missing one.
  auto run = run_velk_cmd(
      home,
      "{\"cmd\":\"Skills_list\",\"args\":{}}\n"
      "{\"id\":1,\"cmd\":\"skills_list \",\"args\":{}}\n"
      "{\"id\":2,\"cmd\":\"terminal_resize\",\"args\":{\"sessionId\":\"s\",\"cols\":70000,\"rows\":"
      "2}}\n"
      "{\"id\":3,\"cmd\":\"workspace_set_title\",\"args\":{\"workspaceId\":\"w\",\"extra\":1}}\n");
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  // Must stop the test on failure, since lines[0] of an empty vector would be undefined behaviour.
  ASSERT_FALSE(run.lines.empty());
  // Comparing the whole text also shows that no id is made up for a request that had none.
  EXPECT_EQ(json::dump(run.lines[0]), R"({"err":"Command Skills_list not found"})");
  // The error repeats the name as it was sent, so its trailing space gives two spaces before "not
  // found".
  EXPECT_EQ(run.answer(1)["err"], "Command skills_list  not found");
  EXPECT_EQ(run.answer(2)["err"],
            "invalid args `cols` for command `terminal_resize`: invalid value: integer `70000`, "
            "expected u16");
  EXPECT_EQ(run.answer(3)["err"],
            "invalid args `title` for command `workspace_set_title`: command workspace_set_title "
            "missing required key title");
}

TEST(VelkCmd, ChannelArgumentsBecomeChannels) {
  TempHome home;
  // A channel handle is accepted where a channel is declared; anything else is refused.
  auto run = run_velk_cmd(
      home,
      "{\"id\":1,\"cmd\":\"install_app_update\",\"args\":{\"onEvent\":{\"$channel\":\"u\"}}}\n"
      "{\"id\":2,\"cmd\":\"install_app_update\",\"args\":{\"onEvent\":{\"channel\":\"u\"}}}\n");
  ASSERT_EQ(run.exit_code, 0);
  // Past the arguments: the install itself refuses on an unpackaged build.
  EXPECT_EQ(run.answer(1)["err"],
            "This Linux install is not managed by a VELK self-updater bundle.");
  // Without the dollar sign the key is ordinary data, so the object counts as a plain map and is
  // refused before the install is tried.
  EXPECT_EQ(
      run.answer(2)["err"],
      "invalid args `onEvent` for command `install_app_update`: invalid type: map, expected a "
      "channel");
}

// The new-agent form's defaults: a read-only grant of the user's home and
// the built-in read-only command prefixes, with the shell off.
TEST(VelkCmd, WorkspaceAgentDefaultExecution) {
  TempHome home;
  auto run = run_velk_cmd(home, "{\"id\":1,\"cmd\":\"workspace_agent_default_execution\"}\n");
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  const Json answer = run.answer(1);
  // The reference taken next points into answer, and every later check reads through it, so the
  // test stops here if the call failed.
  ASSERT_TRUE(answer.contains("ok")) << json::dump(answer);
  const Json& d = answer["ok"];
  // Vector equality also compares order, so this pins the order in which the sections are written;
  // sorted by name, filesystem would come first.
  std::vector<std::string> keys;
  for (const auto& [key, value] : d.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"sandbox", "filesystem", "shell", "web"}));
  EXPECT_EQ(json::dump(d["filesystem"]["extraPaths"]),
            R"([{"path":")" + home.user_home().string() + R"(","access":"read_only"}])");
  EXPECT_EQ(d["shell"]["mode"], "off");
  // Fatal on a mismatch because index 25, the last of 26 entries, is read below.
  ASSERT_EQ(d["shell"]["allowedCommandPrefixes"].size(), 26u);
  EXPECT_EQ(d["shell"]["allowedCommandPrefixes"][0], "pwd");
  EXPECT_EQ(d["shell"]["allowedCommandPrefixes"][25], "git remote -v");
  EXPECT_EQ(d["shell"]["blockedCommandPrefixes"].size(), 10u);
  EXPECT_EQ(d["web"]["enabled"], false);
}

// A workspace made, edited by many calls at once, found again after a
// restart, and deleted, each step in a process of its own.
TEST(VelkCmd, WorkspaceLifecycle) {
  TempHome home;
  // A null title is accepted; the edits below give the workspace its name.
  auto created =
      run_velk_cmd(home, "{\"id\":1,\"cmd\":\"workspace_create\",\"args\":{\"title\":null}}\n");
  ASSERT_EQ(created.exit_code, 0) << created.stderr_text;
  ASSERT_TRUE(created.answer(1).contains("ok")) << json::dump(created.answer(1));
  const std::string id = created.answer(1)["ok"].get<std::string>();
  // The workspace directory has a .velk of its own, apart from the one in the home that holds all
  // workspaces.
  const auto root = home.user_home() / ".velk" / "workspaces" / id;
  EXPECT_TRUE(std::filesystem::is_regular_file(root / ".velk" / "data.sqlite"));

  std::string edits;
  // i % 4 picks one of four edits, so each is sent four times within the same input. Request ids
  // are i + 1: titles are 1, 5, 9 and 13, stars 2, 6, 10 and 14, and so on.
  for (int i = 0; i < 16; ++i) {
    const std::string n = std::to_string(i + 1);
    switch (i % 4) {
      case 0:
        // The spaces around the title are trimmed before it is saved, as the check for "Renamed"
        // shows. The id "default" reaches the only workspace there is.
        edits += "{\"id\":" + n +
                 ",\"cmd\":\"workspace_set_title\",\"args\":{\"workspaceId\":\"default\",\"title\":"
                 "\" Renamed \"}}\n";
        break;
      case 1:
        // An empty id also resolves to the only workspace here, although a delete refuses it.
        edits += "{\"id\":" + n +
                 ",\"cmd\":\"workspace_set_starred\",\"args\":{\"workspaceId\":\"\",\"starred\":"
                 "true}}\n";
        break;
      case 2:
        edits += "{\"id\":" + n +
                 ",\"cmd\":\"workspace_mark_opened\",\"args\":{\"workspaceId\":\"" + id + "\"}}\n";
        break;
      default:
        edits += "{\"id\":" + n +
                 ",\"cmd\":\"workspace_set_provider\",\"args\":{\"workspaceId\":\"" + id +
                 "\",\"providerConnectionId\":\"pc\"}}\n";
    }
  }
  // Only spaces remain, so after trimming the title is empty and the call is refused. It must also
  // leave the name set by the other calls alone.
  edits += "{\"id\":17,\"cmd\":\"workspace_set_title\",\"args\":{\"workspaceId\":\"" + id +
           "\",\"title\":\"   \"}}\n";
  auto edited = run_velk_cmd(home, edits);
  ASSERT_EQ(edited.exit_code, 0) << edited.stderr_text;
  // The whole object is compared, so repeated edits must each succeed and add no further keys to
  // the answer.
  for (int i = 1; i <= 16; ++i)
    EXPECT_EQ(edited.answer(i), Json::parse(R"({"id":)" + std::to_string(i) + R"(,"ok":null})"));
  EXPECT_EQ(edited.answer(17)["err"], "Workspace name cannot be empty.");
  // The process has exited by now, so these checks see what reached the disk rather than what it
  // held in memory.
  const Json config = json::parse(*files::read(root / ".velk" / "config.json")).value();
  EXPECT_EQ(config["title"], "Renamed");
  EXPECT_GT(config["starredAt"].get<std::int64_t>(), 0);
  EXPECT_GT(config["lastOpenedAt"].get<std::int64_t>(), 0);
  EXPECT_EQ(config["preferredProviderConnectionId"], "pc");
  // Setting the workspace's provider also sets it on the first agent. Requests 4, 8, 12 and 16 all
  // send "pc", yet the list holds it once, so a repeat adds no duplicate.
  EXPECT_EQ(config["agents"][0]["providerConnectionIds"], Json::parse(R"(["pc"])"));

  auto deleted = run_velk_cmd(
      home, "{\"id\":1,\"cmd\":\"workspace_delete\",\"args\":{\"workspaceId\":\"" + id + "\"}}\n");
  EXPECT_EQ(json::dump(deleted.answer(1)), R"({"id":1,"ok":null})");
  EXPECT_FALSE(std::filesystem::exists(root));
  // With no workspace left the two ids fail differently: a concrete id is reported as not found,
  // while "default" has nothing to stand for.
  auto after = run_velk_cmd(
      home, "{\"id\":1,\"cmd\":\"workspace_mark_opened\",\"args\":{\"workspaceId\":\"" + id +
                "\"}}\n"
                "{\"id\":2,\"cmd\":\"workspace_delete\",\"args\":{\"workspaceId\":\"default\"}}\n");
  EXPECT_EQ(after.answer(1)["err"], "Workspace not found: " + id);
  EXPECT_EQ(after.answer(2)["err"], "No workspace is available.");
}

// What the UI sends: "default" names no workspace for a delete, however
// recently one was used; the workspace stays, and its own id deletes it.
TEST(VelkCmd, DeleteOfDefaultRemovesNoWorkspace) {
  TempHome home;
  auto created = run_velk_cmd(home, R"({"id":1,"cmd":"workspace_create","args":{"title":"Kept"}})"
                                    "\n");
  const std::string id = created.answer(1)["ok"].get<std::string>();
  const auto root = home.user_home() / ".velk" / "workspaces" / id;
  // Opening the workspace first makes it the one most recently used, so a delete that fell back to
  // recent use would remove it and fail the checks below.
  auto refused =
      run_velk_cmd(home, R"({"id":1,"cmd":"workspace_mark_opened","args":{"workspaceId":")" + id +
                             R"("}})"
                             "\n"
                             R"({"id":2,"cmd":"workspace_delete","args":{"workspaceId":"default"}})"
                             "\n"
                             R"({"id":3,"cmd":"workspace_delete","args":{"workspaceId":""}})"
                             "\n");
  EXPECT_EQ(refused.answer(2)["err"], "Workspace default not found");
  EXPECT_EQ(refused.answer(3)["err"], "Workspace id cannot be empty.");
  EXPECT_TRUE(std::filesystem::exists(root / ".velk" / "config.json"));
  // Shows that the refusals above came from the ids sent and not from the workspace, which its own
  // id still deletes.
  auto deleted =
      run_velk_cmd(home, R"({"id":1,"cmd":"workspace_delete","args":{"workspaceId":")" + id +
                             R"("}})"
                             "\n");
  EXPECT_EQ(json::dump(deleted.answer(1)), R"({"id":1,"ok":null})");
  EXPECT_FALSE(std::filesystem::exists(root));
}

// The roster through velk-cmd: the manager first, agents made, changed and
// removed in the workspace's file, sixteen at once losing none, and the
// manager's one session.
TEST(VelkCmd, WorkspaceRosterAndSession) {
  TempHome home;
  auto created = run_velk_cmd(home, R"({"id":1,"cmd":"workspace_create","args":{"title":"Crew"}})"
                                    "\n");
  ASSERT_TRUE(created.answer(1).contains("ok")) << created.stderr_text;
  const std::string id = created.answer(1)["ok"].get<std::string>();
  const auto config_file = home.user_home() / ".velk" / "workspaces" / id / ".velk" / "config.json";
  // Reads the file again on each call, so each check sees what the last process left; a copy kept
  // from earlier would be stale after the next run.
  auto file = [&] { return json::parse(*files::read(config_file)).value(); };
  // Taken before any agent is added, when the workspace has only its manager.
  const std::string manager = file()["defaultAgentId"].get<std::string>();
  // The quotes are part of w, so it is spliced in as a complete JSON string, while the agent ids
  // get their quotes from the text around them.
  const std::string w = "\"" + id + "\"";

  std::string input;
  for (int i = 1; i <= 16; ++i)
    input += R"({"id":)" + std::to_string(i) +
             R"(,"cmd":"workspace_create_agent","args":{"request":{"workspaceId":)" + w +
             R"(,"name":"A)" + std::to_string(i) +
             R"("}}})"
             "\n";
  auto made = run_velk_cmd(home, input);
  ASSERT_EQ(made.exit_code, 0) << made.stderr_text;
  std::vector<std::string> agents;
  // Answers are looked up by request id, so agents[0] is the agent named A1 and agents[1] is A2,
  // in whatever order the answers were written.
  for (int i = 1; i <= 16; ++i) {
    ASSERT_TRUE(made.answer(i).contains("ok")) << json::dump(made.answer(i));
    agents.push_back(made.answer(i)["ok"]["id"].get<std::string>());
  }
  // Sixteen new agents and the manager make 17. If one create overwrote another's change to the
  // file, the count would be lower.
  EXPECT_EQ(file()["agents"].size(), 17u);

  // Index 1 of the file is the first agent after the manager, not necessarily agents[1]. Its
  // settings serve only as a valid execution object for the update request.
  const Json exec = file()["agents"][1]["execution"];
  // Only the first two requests change the roster. The others delete the manager, read and enable
  // an agent that does not exist, and create one under an id already in use.
  auto edited = run_velk_cmd(
      home,
      R"({"id":1,"cmd":"workspace_update_agent","args":{"request":{"workspaceId":)" + w +
          R"(,"agentId":")" + agents[0] +
          R"(","name":"Renamed","description":"Finds things","selectedSkillIds":[],"selectedMcpServerIds":["m"],"providerConnectionIds":[],"execution":)" +
          json::dump(exec) +
          R"(,"enabled":false}}})"
          "\n"
          R"({"id":2,"cmd":"workspace_delete_agent","args":{"workspaceId":)" +
          w + R"(,"agentId":")" + agents[1] +
          R"("}})"
          "\n"
          R"({"id":3,"cmd":"workspace_delete_agent","args":{"workspaceId":)" +
          w + R"(,"agentId":")" + manager +
          R"("}})"
          "\n"
          R"({"id":4,"cmd":"workspace_get_agent","args":{"workspaceId":)" +
          w +
          R"(,"agentId":"nobody"}})"
          "\n"
          R"({"id":5,"cmd":"workspace_set_agent_enabled","args":{"request":{"workspaceId":)" +
          w +
          R"(,"agentId":"nobody","enabled":true}}})"
          "\n"
          R"({"id":6,"cmd":"workspace_create_agent","args":{"request":{"workspaceId":)" +
          w + R"(,"name":"Dup","id":")" + agents[2] +
          R"("}}})"
          "\n");
  EXPECT_EQ(edited.answer(1)["ok"]["name"], "Renamed");
  EXPECT_EQ(json::dump(edited.answer(2)), R"({"id":2,"ok":null})");
  EXPECT_EQ(edited.answer(3)["err"],
            "Cannot delete the workspace's manager agent. Designate a different manager first.");
  // Reading an unknown agent is a success with a null result, whereas changing one, as the next
  // check shows, is an error.
  EXPECT_EQ(json::dump(edited.answer(4)), R"({"id":4,"ok":null})");
  EXPECT_EQ(edited.answer(5)["err"], "Workspace agent not found: nobody");
  EXPECT_EQ(edited.answer(6)["err"], "Workspace agent already exists: " + agents[2]);
  const Json stored = file();
  // 17 less the one deleted agent: the refused delete and the refused duplicate must not change
  // the count.
  ASSERT_EQ(stored["agents"].size(), 16u);
  for (const auto& a : stored["agents"]) {
    EXPECT_NE(a["id"], agents[1]);
    if (a["id"] == agents[0]) {
      EXPECT_EQ(a["name"], "Renamed");
      EXPECT_EQ(a["enabled"], false);
      // The request sends server ids as plain strings, but the file keeps each as an object with
      // an id.
      EXPECT_EQ(a["selectedMcpServers"], Json::parse(R"([{"id":"m"}])"));
    }
  }

  // Both "default" and null stand for the only workspace, whose id the session then carries.
  auto listed = run_velk_cmd(
      home, R"({"id":1,"cmd":"workspace_list_agents","args":{"workspaceId":"default"}})"
            "\n"
            R"({"id":2,"cmd":"workspace_get_or_create_session","args":{"workspaceId":null}})"
            "\n");
  const Json roster = listed.answer(1)["ok"];
  ASSERT_EQ(roster.size(), 16u);
  EXPECT_EQ(roster[0]["id"], manager);
  EXPECT_EQ(roster[0]["role"], "manager");
  const Json session = listed.answer(2)["ok"]["session"];
  // The session takes its title from the workspace, which was created as "Crew".
  EXPECT_EQ(session["title"], "Crew");
  EXPECT_EQ(session["context"]["workspaceId"], id);
  EXPECT_EQ(session["context"]["automationId"], manager);
  ASSERT_EQ(session["context"]["workspaceAgents"].size(), 16u);
  EXPECT_EQ(session["context"]["workspaceAgents"][0]["id"], manager);

  // A new process names the workspace by its real id and must get an equal session back, so the
  // first one was kept and not made anew.
  auto again = run_velk_cmd(
      home,
      R"({"id":1,"cmd":"workspace_get_or_create_session","args":{"workspaceId":)" + w + "}}\n");
  EXPECT_EQ(again.answer(1)["ok"]["session"], session);
}

// Every line gets exactly one answer, whatever it holds, and the driver exits
// cleanly at the end of its input.
TEST(VelkCmd, MalformedLinesAreAnsweredNeverFatal) {
  TempHome home;
  // The seed is fixed and the standard defines this generator's output, so each run builds the
  // same lines. Plain remainders are used because the library's distributions may differ between
  // implementations.
  std::mt19937 rng(3);
  std::string input;
  int lines = 0;
  const std::string good =
      R"({"cmd":"workspace_set_starred","args":{"workspaceId":"w","starred":true}})";
  for (int i = 0; i < 300; ++i) {
    std::string line;
    switch (i % 3) {
      case 0: {  // random bytes, no line breaks
        int len = 1 + static_cast<int>(rng() % 60);
        for (int k = 0; k < len; ++k) {
          char c = static_cast<char>(rng() % 256);
          // A line break would split this line in two and upset the count of expected answers.
          line += (c == '\n') ? ' ' : c;
        }
        break;
      }
      case 1:  // a truncated document
        // The length runs from 1 to good.size() - 1, so the text is never empty and always lacks
        // at least its last character.
        line = good.substr(0, 1 + rng() % (good.size() - 1));
        break;
      default:  // a document with one byte changed
        line = good;
        // 33 + 0..89 gives the characters from '!' to 'z', so no line break can appear. The new
        // byte may equal the old one or fall inside a string, so some of these lines remain valid.
        line[rng() % line.size()] = static_cast<char>(33 + rng() % 90);
    }
    // Random bytes can be nothing but blanks. Such a line is neither sent nor counted, so the
    // total covers only lines with content.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    input += line + "\n";
    ++lines;
  }
  auto run = run_velk_cmd(home, input);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(static_cast<int>(run.answers().size()), lines);
  // Either kind of answer will do, since a changed line may still be a valid request.
  for (const auto& a : run.answers()) EXPECT_TRUE(a.contains("err") || a.contains("ok"));
}

}  // namespace
}  // namespace velk

namespace velk::testing {
namespace {

// The app's own start-up, headless: --setup runs the background work too and
// waits for the storage part before exiting; a configuration it cannot read
// stops it before anything is written.
TEST(VelkCmd, StartUpWorkAndAnUnreadableConfiguration) {
  TempHome home;
  auto run = run_velk_cmd(home, "", {}, 120);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  const auto workspaces = home.user_home() / ".velk" / "workspaces";
  // Must be checked before the --setup run, which uses the same home and does create a workspace.
  EXPECT_FALSE(std::filesystem::exists(workspaces)) << "without --setup nothing is created";

  proc::Command cmd;
  cmd.program = VELK_CMD_PATH;
  cmd.args = {"--setup"};
  // These point the process at the temporary home. GIT_ALLOW_PROTOCOL is git's own variable; with
  // "file" git uses local repositories only, so no clone or fetch goes over the network.
  cmd.env_set = {{"VELK_HOME", home.velk_home().string()},
                 {"HOME", home.user_home().string()},
                 {"XDG_CONFIG_HOME", home.config_home().string()},
                 {"GIT_ALLOW_PROTOCOL", "file"},
                 {"VELK_LOG", "warn"}};
  auto out = proc::run_blocking(cmd, proc::RunOptions{.timeout = std::chrono::seconds(120)});
  // out is empty if the process could not be run, and only then is there an error to read, so the
  // message picks the source that exists.
  ASSERT_TRUE(out && out->exit_code == 0) << (out ? out->stderr_text : out.error().message);
  std::vector<std::filesystem::path> made;
  for (const auto& entry : std::filesystem::directory_iterator(workspaces))
    made.push_back(entry.path());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(std::filesystem::is_regular_file(made[0] / ".velk" / "data.sqlite"));
  EXPECT_TRUE(std::filesystem::is_directory(made[0] / ".velk" / "memory" / "journal"));

  const std::string broken = "[1, 2";
  // The stream is a temporary that ends with this statement, so the text is flushed and closed
  // before the next process starts.
  std::ofstream(home.velk_home() / "config.json", std::ios::trunc) << broken;
  // The request itself is well formed, so the exit code of 1 comes from the configuration alone.
  auto failed = run_velk_cmd(home, "{\"cmd\": \"skills_list\"}\n");
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_NE(
      failed.stderr_text.find("Failed to initialize configuration manager. Check that the config "
                              "directory is accessible."),
      std::string::npos)
      << failed.stderr_text;
  // The unreadable file must stay byte for byte as it was, neither repaired nor replaced with
  // defaults.
  EXPECT_EQ(*files::read(home.velk_home() / "config.json"), broken);
}

}  // namespace
}  // namespace velk::testing
