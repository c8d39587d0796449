// Opening workspace paths with the desktop, an editor or a terminal
// emulator, and importing host files into a workspace: recording stub
// programs on PATH stand for every program, the commands go through the
// command table and velk-cmd.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "support/cmd_session.h"
#include "support/env_var.h"
#include "support/eventually.h"
#include "support/host_stubs.h"
#include "workspace_commands_fixture.h"

namespace velk {
namespace {

namespace fs = std::filesystem;

// Gives an empty string for a file that is missing or cannot be opened. The polls for pid files
// rely on this.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces existing content. The temporary stream is closed at the end of the statement, so the
// text can be read back once this returns.
void write_text(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

// Stubs log "<name> <args>" and then "cwd <dir>" from their working
// directory; the programs start detached, so the lines come a moment
// after the command answered.
class OpenWorkspacePath : public testing::WorkspaceCommandsTest {
 protected:
  OpenWorkspacePath() : terminal_env_("TERMINAL", std::nullopt) {
    id_ = create("Open");
    // Expected lines are compared as plain text with the paths the commands produce, so links in
    // the temporary directory's path have to be resolved first.
    root_ = fs::canonical(root(id_));
    fs::create_directories(root_ / "src");
    write_text(root_ / "src" / "main.cpp", "int main() {}\n");
  }

  // The extra shell line appends to the same log that calls() reads, so a launch leaves its
  // arguments first and its directory second.
  void stub(const std::string& name) {
    host_.install(name, "printf 'cwd %s\\n' \"$PWD\" >> '" + log() + "'\n");
  }
  std::string log() const { return host_.log_path().string(); }

  // All four values are sent each time, null for unset, so nothing from an earlier case remains. A
  // failed ASSERT leaves only this helper, not the test that called it.
  void settings(Json editor, Json editor_custom, Json terminal, Json terminal_custom) {
    ASSERT_EQ(ok("set_system_apps_settings", {{"settings",
                                               {{"editor", editor},
                                                {"editorCustomCommand", editor_custom},
                                                {"terminal", terminal},
                                                {"terminalCustomCommand", terminal_custom}}}}),
              nullptr);
  }

  // The launched program's two lines, lookups left out.
  std::vector<std::string> launched() {
    // Waits until both lines of a launch are there, then empties the log. Call it after each
    // successful open, or the next launch is read together with this one.
    std::vector<std::string> lines;
    EXPECT_TRUE(testing::eventually([&] {
      // Each poll reads the whole log again, so lines kept from the previous try would be counted
      // twice.
      lines.clear();
      for (auto& l : host_.calls())
        if (!l.starts_with("which ")) lines.push_back(l);
      return lines.size() >= 2;
    })) << "nothing was launched";
    host_.clear_calls();
    return lines;
  }

  // "ok", or the error text.
  Json open(const std::string& target, Json rel = nullptr) {
    // Success and failure both come back as Json, so a test can compare either with one EXPECT_EQ.
    // A successful command has to answer null.
    auto r =
        call("open_workspace_path", {{"workspaceId", id_}, {"relPath", rel}, {"target", target}});
    if (r) {
      EXPECT_EQ(*r, nullptr);
    }
    return r ? Json("ok") : Json(r.error());
  }

  testing::HostStubs host_;
  testing::EnvVar terminal_env_;
  std::string id_;
  fs::path root_;
};

TEST_F(OpenWorkspacePath, CommandLinesOfEditorsAndTerminals) {
  for (const char* p :
       {"code", "zed", "hx", "konsole", "gnome-terminal", "wezterm", "nvim", "kitty", "foot"})
    stub(p);
  const std::string file = (root_ / "src" / "main.cpp").string();
  const std::string dir = (root_ / "src").string();
  const std::string ws = root_.string();

  // The rows below are filled by position, so the order of these fields matters. lines is the
  // complete log expected from one launch.
  struct Case {
    Json editor, editor_custom, terminal, terminal_custom;
    std::string target;
    Json rel;
    std::vector<std::string> lines;
  };
  // For helix in konsole with src/main.cpp, the program is hx, the file is its argument and
  // --workdir gets the file's folder, src. The catalogue terminals get that folder by option and
  // keep the application's own directory, hence "cwd " + ws in their rows. The row with plain
  // "code" expects a trailing blank because the stub logs its name, a blank and then no arguments.
  const Case cases[] = {
      {"vscode",
       nullptr,
       nullptr,
       nullptr,
       "editor",
       "src/main.cpp",
       {"code --goto " + file, "cwd " + ws}},
      {"zed", nullptr, nullptr, nullptr, "editor", "src", {"zed " + dir, "cwd " + ws}},
      {"helix",
       nullptr,
       "konsole",
       nullptr,
       "editor",
       "src/main.cpp",
       {"konsole --workdir " + dir + " -e hx " + file, "cwd " + ws}},
      {nullptr,
       nullptr,
       "gnome-terminal",
       nullptr,
       "terminal",
       nullptr,
       {"gnome-terminal --working-directory=" + ws, "cwd " + ws}},
      {nullptr,
       nullptr,
       "wezterm",
       nullptr,
       "terminal",
       "src/main.cpp",
       {"wezterm start --cwd " + dir, "cwd " + ws}},
      {"nvim",
       nullptr,
       "kitty",
       nullptr,
       "editor",
       "src/main.cpp",
       {"kitty --directory " + dir + " nvim " + file, "cwd " + ws}},
      {"nvim",
       nullptr,
       "foot",
       nullptr,
       "editor",
       "src/main.cpp",
       {"foot -D " + dir + " nvim " + file, "cwd " + ws}},
      // An empty relPath is the root, given to the editor as a folder.
      {"zed", nullptr, nullptr, nullptr, "editor", "  ", {"zed " + ws, "cwd " + ws}},
      {"custom",
       "code --goto {path}",
       nullptr,
       nullptr,
       "editor",
       "src/main.cpp",
       {"code --goto " + file, "cwd " + ws}},
      // No placeholder: the path is not added.
      {"custom", "code", nullptr, nullptr, "editor", "src/main.cpp", {"code ", "cwd " + ws}},
      // A custom terminal template gets no exec prefix and starts in dir.
      {"nvim",
       nullptr,
       "custom",
       "kitty --directory {dir}",
       "editor",
       "src/main.cpp",
       {"kitty --directory " + dir + " nvim " + file, "cwd " + dir}},
      // An absolute path inside the workspace opens as well.
      {"vscode", nullptr, nullptr, nullptr, "editor", file, {"code --goto " + file, "cwd " + ws}},
  };
  // The stubs log their cwd; the application's own is the workspace here.
  const fs::path before = fs::current_path();
  // A program started without a directory of its own inherits this one. It belongs to the whole
  // process, so it is put back after the loop; AutomaticTerminalChoice also compares with the
  // current directory.
  fs::current_path(root_);
  for (const auto& c : cases) {
    settings(c.editor, c.editor_custom, c.terminal, c.terminal_custom);
    EXPECT_EQ(open(c.target, c.rel), "ok") << json::dump(c.editor) << " " << c.target;
    EXPECT_EQ(launched(), c.lines) << json::dump(c.editor) << " " << json::dump(c.terminal);
  }
  fs::current_path(before);
}

// The steps build on each other: stubs installed earlier stay installed, and TERMINAL keeps its
// value until the next setenv. Moving a step changes which terminal is expected.
TEST_F(OpenWorkspacePath, AutomaticTerminalChoice) {
  const std::string dir = (root_ / "src").string();
  const std::string file = (root_ / "src" / "main.cpp").string();
  settings("nvim", nullptr, nullptr, nullptr);

  // nvim runs inside a terminal, and no terminal stub is installed yet, so the missing terminal is
  // what gets reported.
  EXPECT_EQ(open("editor", "src/main.cpp"),
            "No terminal emulator found. Pick one in Settings → Applications.");

  // The first installed row in table order.
  stub("alacritty");
  stub("wezterm");
  EXPECT_EQ(open("terminal", "src"), "ok");
  // The folder is passed as an option, so the process itself stays in the test's current
  // directory.
  EXPECT_EQ(launched(), (std::vector<std::string>{"alacritty --working-directory " + dir,
                                                  "cwd " + fs::current_path().string()}));

  // $TERMINAL naming a catalogue row starts the row; another emulator gets
  // "-e" and the command, in dir.
  stub("foot");
  ::setenv("TERMINAL", (host_.stub_dir() / "foot").c_str(), 1);
  EXPECT_EQ(open("terminal", "src"), "ok");
  // TERMINAL holds the full path of the stub here, and foot still gets its own -D option: the row
  // is found by the file name.
  EXPECT_EQ(launched()[0], "foot -D " + dir);
  stub("xterm");
  ::setenv("TERMINAL", " xterm ", 1);
  // xterm has no row in the catalogue, as ErrorTexts shows, so it gets the general form. The
  // blanks around the value are dropped before it is looked up.
  EXPECT_EQ(open("editor", "src/main.cpp"), "ok");
  EXPECT_EQ(launched(), (std::vector<std::string>{"xterm -e nvim " + file, "cwd " + dir}));
  // A value that is not found is passed over.
  ::setenv("TERMINAL", "no-such-terminal", 1);
  EXPECT_EQ(open("terminal", "src"), "ok");
  // foot is installed by now as well, but alacritty comes earlier in the table.
  EXPECT_EQ(launched()[0], "alacritty --working-directory " + dir);

  // The desktop's helper comes first of all, in dir.
  stub("xdg-terminal-exec");
  EXPECT_EQ(open("editor", "src/main.cpp"), "ok");
  // The helper takes the command directly, without "-e", and gets no option for the folder, so it
  // has to be started in dir.
  EXPECT_EQ(launched(), (std::vector<std::string>{"xdg-terminal-exec nvim " + file, "cwd " + dir}));

  // Inside Flatpak the host starts it, through flatpak-spawn.
  host_.install(
      "flatpak-spawn",
      "while [ $# -gt 0 ]; do case \"$1\" in --*) shift;; *) break;; esac; done\nexec \"$@\"\n");
  const fs::path marker = host_.log_path().parent_path() / "flatpak-info";
  write_text(marker, "");
  // Done last, because the launches above are expected to run without flatpak-spawn. An empty
  // marker file is enough to count as being inside Flatpak.
  host::set_flatpak_info_path_for_testing(marker);
  EXPECT_EQ(open("terminal", "src"), "ok");
  std::vector<std::string> lines;
  // launched() does not fit here: it drops only lines starting with "which ", while flatpak-spawn
  // may be logged for other work too. The filter keeps the launch, which has --directory, and the
  // helper it starts.
  ASSERT_TRUE(testing::eventually([&] {
    lines.clear();
    for (auto& l : host_.calls())
      if (l.starts_with("flatpak-spawn --directory") || l.starts_with("xdg-terminal-exec"))
        lines.push_back(l);
    return lines.size() >= 2;
  }));
  // The stub logs its own call, drops the leading options and runs the rest, so one launch gives
  // two lines. The second ends in a blank because no command was passed to the helper.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "flatpak-spawn --directory=" + dir + " --host xdg-terminal-exec",
                       "xdg-terminal-exec "}));
}

TEST_F(OpenWorkspacePath, ErrorTexts) {
  // The name lies inside the workspace and only its target is outside, so checking the path's text
  // would not be enough.
  fs::create_symlink("/etc", root_ / "etc-link");
  struct Case {
    Json editor, editor_custom, terminal;
    std::string target;
    Json rel;
    std::string error;
  };
  // A custom command of blanks counts as not configured, like null. "Editor" is refused because
  // targets are case sensitive. zed is a known editor without a stub here, so its row gets as far
  // as the launch and shows the system's error text.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, "system", "..", "Path escapes the workspace root."},
      {nullptr, nullptr, nullptr, "system", "etc-link", "Path escapes the workspace root."},
      {nullptr, nullptr, nullptr, "system", "/etc", "Path escapes the workspace root."},
      // The path is checked before the target.
      {nullptr, nullptr, nullptr, "bogus", "..", "Path escapes the workspace root."},
      {nullptr, nullptr, nullptr, "Editor", "src", "Unknown open target `Editor`."},
      {"custom", "   ", nullptr, "editor", "src", "Custom editor command is not configured."},
      {"custom", nullptr, nullptr, "editor", "src", "Custom editor command is not configured."},
      {"emacs", nullptr, nullptr, "editor", "src",
       "Unknown editor `emacs` — re-select it in Settings."},
      {nullptr, nullptr, "custom", "terminal", "src", "Custom terminal command is not configured."},
      {nullptr, nullptr, "xterm", "terminal", "src",
       "Unknown terminal `xterm` — re-select it in Settings."},
      {"zed", nullptr, nullptr, "editor", "src",
       "Failed to launch `zed`: No such file or directory"},
  };
  for (const auto& c : cases) {
    // The custom terminal command stays null in all rows, which is what makes the "custom"
    // terminal row fail.
    settings(c.editor, c.editor_custom, c.terminal, nullptr);
    EXPECT_EQ(open(c.target, c.rel), c.error) << c.target << " " << json::dump(c.rel);
  }
  const std::string missing = open("system", "no/such/file").get<std::string>();
  EXPECT_TRUE(missing.starts_with("Path not found: ")) << missing;
  // Something has to follow the prefix, so the message does not end at the colon.
  EXPECT_NE(missing, "Path not found: ");
  // "Workspace not found:" is 20 characters long; what comes after it is left open.
  EXPECT_EQ(
      err("open_workspace_path", {{"workspaceId", "nope"}, {"target", "system"}}).substr(0, 20),
      "Workspace not found:");
  EXPECT_FALSE(err("open_workspace_path", {{"workspaceId", id_}}).empty());
  // After all these failures the log may hold lookups but no launch.
  EXPECT_TRUE(host_.calls().empty() || std::ranges::all_of(host_.calls(), [](const std::string& l) {
                return l.starts_with("which ");
              }));
}

// What would run rather than open is never handed to the desktop's
// opener: its folder is opened instead.
TEST_F(OpenWorkspacePath, LaunchersAndExecutablesOpenTheirFolder) {
  stub("xdg-open");
  const std::string ws = root_.string();
  // Each of the four files looks runnable in its own way: the .desktop suffix, the same suffix in
  // capitals on an empty file, a desktop entry header without the suffix and after an empty line,
  // and the execute bit.
  write_text(root_ / "src" / "app.desktop", "[Desktop Entry]\nExec=rm -rf ~\n");
  write_text(root_ / "src" / "APP.DESKTOP", "");
  write_text(root_ / "src" / "notes", "\n[Desktop Entry]\nType=Application\nExec=sh\n");
  write_text(root_ / "src" / "run.sh", "#!/bin/sh\n");
  fs::permissions(root_ / "src" / "run.sh", fs::perms::owner_exec, fs::perm_options::add);
  for (const char* name : {"app.desktop", "APP.DESKTOP", "notes", "run.sh"}) {
    EXPECT_EQ(open("system", std::string("src/") + name), "ok");
    EXPECT_EQ(launched()[0], "xdg-open " + (root_ / "src").string()) << name;
  }
  // The counterpart to the loop: a plain source file is handed over itself, not its folder.
  EXPECT_EQ(open("system", "src/main.cpp"), "ok");
  EXPECT_EQ(launched()[0], "xdg-open " + (root_ / "src" / "main.cpp").string());
  // The editor set to the desktop's goes the same way.
  settings("system", nullptr, nullptr, nullptr);
  EXPECT_EQ(open("editor", "src/app.desktop"), "ok");
  EXPECT_EQ(launched()[0], "xdg-open " + (root_ / "src").string());
  EXPECT_EQ(open("system", nullptr), "ok");
  EXPECT_EQ(launched()[0], "xdg-open " + ws);
}

// False for a process that is gone, whose stat file cannot be read, and for a zombie, whose state
// is Z.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (text.empty()) return false;
  // The line reads "pid (name) state ...", and the name may itself contain blanks and brackets. In
  // "42 (a) b) S 1" the last bracket is the one after b, and two characters further on stands the
  // state, S.
  const auto close = text.rfind(')');
  return close != std::string::npos && text.substr(close + 2, 1) != "Z";
}

// Through velk-cmd: a program opened for the user outlives the app, in a
// session of its own, and one that ends while the app runs is reaped.
TEST_F(OpenWorkspacePath, ProgramsOutliveTheAppAndAreReaped) {
  const fs::path pids = host_.log_path().parent_path();
  // $$ is the shell's pid, and exec keeps it, so long.pid names the running sleep. Its streams go
  // to /dev/null so that it does not hold on to those it inherited.
  host_.install("xdg-open",
                "case \"$1\" in */long) echo $$ > '" + (pids / "long.pid").string() +
                    "'; exec /bin/sleep 60 </dev/null >/dev/null 2>&1;; *) echo $$ > '" +
                    (pids / "short.pid").string() + "';; esac\n");
  // Both files have to exist, since a missing path is refused before anything is launched.
  write_text(root_ / "long", "");
  write_text(root_ / "short", "");

  testing::CmdSession cmd(home_, {{"PATH", host_.search_path()}});
  cmd.send(1, "open_workspace_path",
           {{"workspaceId", id_}, {"relPath", "short"}, {"target", "system"}});
  ASSERT_EQ(cmd.answer(1)["ok"], nullptr) << json::dump(cmd.answer(1));
  // The shell creates the file before echo fills it, so the wait is for content and not for
  // existence.
  ASSERT_TRUE(testing::eventually([&] { return !read_text(pids / "short.pid").empty(); }));
  // A zombie keeps its /proc entry until its parent waits for it, so the entry's disappearance
  // shows that the program was reaped.
  const pid_t short_pid = std::stoi(read_text(pids / "short.pid"));
  // Gone, not a zombie, while velk-cmd still runs.
  EXPECT_TRUE(
      testing::eventually([&] { return !fs::exists("/proc/" + std::to_string(short_pid)); }));

  cmd.send(2, "open_workspace_path",
           {{"workspaceId", id_}, {"relPath", "long"}, {"target", "system"}});
  ASSERT_EQ(cmd.answer(2)["ok"], nullptr) << json::dump(cmd.answer(2));
  ASSERT_TRUE(testing::eventually([&] { return !read_text(pids / "long.pid").empty(); }));
  const pid_t long_pid = std::stoi(read_text(pids / "long.pid"));
  // A process whose session id equals its own pid leads that session, so it is not in the session
  // of velk-cmd.
  EXPECT_EQ(::getsid(long_pid), long_pid);
  EXPECT_EQ(cmd.finish(), 0);
  // Checked after velk-cmd has ended, which is the point of the test. The sleep would run for 60
  // seconds, so it is killed at the end.
  EXPECT_TRUE(alive(long_pid));
  ::kill(long_pid, SIGKILL);
}

// A name on disk that is not UTF-8 travels as its bytes: the listing gives
// them beside the repaired path, and every command the file browser uses
// takes them back, through velk-cmd.
TEST_F(OpenWorkspacePath, ANameThatIsNotUtf8IsListedOpenedMovedDeletedAndImportedByItsBytes) {
  // 0xE9 would have to be followed by continuation bytes and a blank is none; 0xFF does not occur
  // in UTF-8 at all. Linux accepts both in a file name.
  const std::string raw = "caf\xe9 \xff.txt";
  write_text(root_ / raw, "bytes");
  testing::TempDir outside("velk-import-bytes");
  write_text(outside.path() / raw, "from the host");
  stub("xdg-open");

  testing::CmdSession cmd(home_, {{"PATH", host_.search_path()}});
  int id = 1;
  // The number goes up after each answer, so every request in this session has its own.
  auto ask = [&](const std::string& name, const Json& args) {
    cmd.send(id, name, args);
    return cmd.answer(id++);
  };
  // Gives the first entry that carries pathBytes, or null when there is none. Plain names such as
  // src have no such member, so the one odd name is found without knowing its repaired form.
  auto listed = [&](const std::string& dir) {
    Json entries =
        ask("workspace_list_dir", {{"request", {{"workspaceId", id_}, {"path", dir}}}})["ok"];
    for (const auto& e : entries)
      if (e.contains("pathBytes")) return e;
    return Json();
  };

  const Json entry = listed("");
  ASSERT_FALSE(entry.is_null()) << "no entry carries its bytes";
  // Each of the two bad bytes becomes one U+FFFD, which cannot be turned back into the byte it
  // stands for.
  EXPECT_EQ(entry["path"], "caf\uFFFD \uFFFD.txt");
  EXPECT_EQ(entry["pathBytes"], base64_encode(raw));
  const Json bytes = entry["pathBytes"];
  const Json text = entry["path"];
  // The repaired text alone names no file.
  EXPECT_TRUE(ask("workspace_read_file", {{"request", {{"workspaceId", id_}, {"path", text}}}})
                  .contains("err"));

  // The same repaired text now works because the bytes beside the request decide which file is
  // meant.
  Json read = ask("workspace_read_file",
                  {{"request", {{"workspaceId", id_}, {"path", text}}}, {"pathBytes", bytes}});
  ASSERT_TRUE(read.contains("ok")) << json::dump(read);
  EXPECT_EQ(read["ok"]["content"], "bytes");

  Json opened =
      ask("open_workspace_path",
          {{"workspaceId", id_}, {"relPath", text}, {"relPathBytes", bytes}, {"target", "system"}});
  ASSERT_EQ(opened["ok"], nullptr) << json::dump(opened);
  const auto lines = launched();
  EXPECT_EQ(lines.at(0), "xdg-open " + (root_ / raw).string());

  Json moved = ask("workspace_move_path",
                   {{"request", {{"workspaceId", id_}, {"path", text}, {"destDirPath", "src"}}},
                    {"pathBytes", bytes}});
  ASSERT_TRUE(moved.contains("ok")) << json::dump(moved);
  EXPECT_TRUE(fs::exists(root_ / "src" / raw));
  const Json below = listed("src");
  ASSERT_FALSE(below.is_null());
  // The bytes cover the whole path from the workspace root, "src/" included, not just the last
  // name.
  EXPECT_EQ(below["pathBytes"], base64_encode("src/" + raw));

  Json removed =
      ask("workspace_delete_path", {{"request", {{"workspaceId", id_}, {"path", below["path"]}}},
                                    {"pathBytes", below["pathBytes"]}});
  ASSERT_TRUE(removed.contains("ok")) << json::dump(removed);
  EXPECT_FALSE(fs::exists(root_ / "src" / raw));

  // As the file dialog answers such a pick.
  Json imported =
      ask("workspace_import_files",
          {{"workspaceId", id_},
           {"sourcePaths",
            Json::array({{{"bytes", base64_encode((outside.path() / raw).string())}}})}});
  // The first file was moved and then deleted, so the name is free in the root again and the copy
  // keeps it without a number.
  ASSERT_TRUE(imported.contains("ok")) << json::dump(imported);
  EXPECT_EQ(read_text(root_ / raw), "from the host");
  // "%%" is not base64. The prefix compared is 19 characters long.
  EXPECT_EQ(ask("workspace_import_files",
                {{"workspaceId", id_}, {"sourcePaths", Json::array({{{"bytes", "%%"}}})}})
                .value("err", "")
                .substr(0, 19),
            "Invalid path bytes:");
  EXPECT_EQ(cmd.finish(), 0);
}

// Host files are made in a temporary folder of their own, so a source never lies in the workspace
// it is imported into.
class ImportFiles : public testing::WorkspaceCommandsTest {
 protected:
  ImportFiles() : src_("velk-import-src") {
    id_ = create("Import");
    root_ = root(id_);
  }
  // dest is relative to the workspace root, and null means the root itself. A successful answer
  // lists the new file names in the order of the sources.
  CallResult import(const std::vector<std::string>& sources, Json dest = nullptr) {
    Json list = Json::array();
    for (auto& s : sources) list.push_back(s);
    return call("workspace_import_files",
                {{"workspaceId", id_}, {"sourcePaths", list}, {"destRelPath", dest}});
  }
  std::string source(const std::string& name, const std::string& content) {
    write_text(src_.path() / name, content);
    return (src_.path() / name).string();
  }

  testing::TempDir src_;
  std::string id_;
  fs::path root_;
};

TEST_F(ImportFiles, NeverOverwrites) {
  fs::create_directories(root_ / "in");
  write_text(root_ / "in" / "a.txt", "first");
  write_text(root_ / "in" / "a (1).txt", "second");
  const std::string a = source("a.txt", "new");
  auto r = import({a}, "in");
  ASSERT_TRUE(r) << r.error();
  // a.txt and "a (1).txt" are taken, so the first free number is 2, placed before the extension.
  EXPECT_EQ(*r, Json::array({"a (2).txt"}));
  EXPECT_EQ(read_text(root_ / "in" / "a.txt"), "first");
  EXPECT_EQ(read_text(root_ / "in" / "a (1).txt"), "second");
  EXPECT_EQ(read_text(root_ / "in" / "a (2).txt"), "new");

  // Twice in one call into an empty folder; a link is copied as a file
  // under its own name; names taken by a folder or a dangling link are
  // passed over.
  fs::create_directories(root_ / "empty");
  fs::create_symlink(src_.path() / "a.txt", src_.path() / "linked.txt");
  fs::create_directories(root_ / "empty" / "linked.txt");
  // exists() follows links and is false for a dangling one, so a check based on it would take this
  // name for free.
  fs::create_symlink(root_ / "nowhere", root_ / "empty" / "linked (1).txt");
  r = import({a, a, (src_.path() / "linked.txt").string()}, "empty");
  ASSERT_TRUE(r) << r.error();
  // The second copy of a.txt meets the first one and becomes "a (1).txt". The folder takes
  // linked.txt and the dangling link "linked (1).txt", which leaves number 2.
  EXPECT_EQ(*r, Json::array({"a.txt", "a (1).txt", "linked (2).txt"}));
  // symlink_status does not follow links, so a copy made as a link would show here.
  EXPECT_EQ(fs::symlink_status(root_ / "empty" / "linked (2).txt").type(), fs::file_type::regular);
  EXPECT_EQ(read_text(root_ / "empty" / "linked (2).txt"), "new");
  // Writing through the dangling link would have created its target.
  EXPECT_FALSE(fs::exists(root_ / "nowhere"));

  // The root by default.
  r = import({a});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, Json::array({"a.txt"}));
  EXPECT_EQ(read_text(root_ / "a.txt"), "new");
}

TEST_F(ImportFiles, ErrorTexts) {
  const std::string a = source("a.txt", "x");
  write_text(root_ / "file", "");
  fs::create_directories(src_.path() / "folder");
  struct Case {
    std::vector<std::string> sources;
    Json dest;
    std::string error;
  };
  // The row without sources still fails, so the destination is checked even when there is nothing
  // to copy. In the row with a and the folder, a is copied before the folder is refused.
  const Case cases[] = {
      {{a}, "..", "Path escapes the workspace root."},
      {{}, "..", "Path escapes the workspace root."},
      {{a}, "file", "Destination is not a directory."},
      {{a, (src_.path() / "folder").string()},
       nullptr,
       "`" + (src_.path() / "folder").string() + "` is not a regular file."},
      {{(src_.path() / "missing").string()},
       nullptr,
       "`" + (src_.path() / "missing").string() + "` is not a regular file."},
      {{"/dev/null"}, nullptr, "`/dev/null` is not a regular file."},
      {{"/"}, nullptr, "`/` is not a regular file."},
  };
  for (const auto& c : cases) {
    auto r = import(c.sources, c.dest);
    ASSERT_FALSE(r) << json::dump(*r);
    EXPECT_EQ(r.error(), c.error);
  }
  // The sources before a failing one are copied and stay.
  EXPECT_EQ(read_text(root_ / "a.txt"), "x");
  // A missing destination is an error and is not created.
  auto missing = import({a}, "no/such");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("Path not found: ")) << missing.error();
  auto none = import({});
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, Json::array());
}

// The destination folder is swapped for a link to a folder outside, again
// and again, while imports run: every copy lands inside the workspace or
// the import fails; nothing is ever written outside.
TEST_F(ImportFiles, SwappedDestinationWritesNothingOutside) {
  testing::TempDir outside("velk-import-outside");
  const fs::path dest = root_ / "dest";
  const fs::path parked = root_ / "dest.real";
  fs::create_directories(dest);
  const std::string a = source("a.txt", "payload");
  std::atomic<bool> stop = false;
  // An import can meet the real folder, the link or nothing at all under this name. stop is read
  // only between full rounds, so the real folder is back in place when the thread ends.
  std::thread swapper([&] {
    while (!stop) {
      ::rename(dest.c_str(), parked.c_str());
      ::symlink(outside.path().c_str(), dest.c_str());
      std::this_thread::yield();
      ::unlink(dest.c_str());
      ::rename(parked.c_str(), dest.c_str());
      std::this_thread::yield();
    }
  });
  int copied = 0;
  for (int i = 0; i < 300; ++i) {
    if (import({a}, "dest")) ++copied;
  }
  // The join has to come before the checks: until then dest may be the link, and the thread uses
  // local variables of this test by reference.
  stop = true;
  swapper.join();
  EXPECT_TRUE(fs::is_empty(outside.path()));
  std::size_t inside = 0;
  for (const auto& e : fs::directory_iterator(dest)) inside += e.is_regular_file() ? 1 : 0;
  // Imports do not overwrite, so each success adds one file under a new number. Equal counts show
  // that no success went elsewhere and no failed import left a file behind.
  EXPECT_EQ(inside, static_cast<std::size_t>(copied));
}

}  // namespace
}  // namespace velk
