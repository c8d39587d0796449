/*
 * Checks how a program and its arguments become a command to run, inside a Flatpak sandbox and
 * outside it. A marker path decides which: a test points it into its own temporary directory, then
 * build() turns SpawnOptions into program, arguments, working directory and variables. The first
 * two tests look at the decision and the built fields alone; the last two also run the command and
 * read what the child printed. The marker path is shared by the process, so it has to be set
 * before build() and put back afterwards.
 */
#include "core/host_command.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/runtime.h"
#include "support/temp_home.h"

namespace velk::host {
namespace {

namespace fs = std::filesystem;

class TempDir : public testing::TempDir {
 public:
  TempDir() : testing::TempDir("velk-host") {}
};

// Points the Flatpak marker at a path of the test's own while it lives.
class MarkerAt {
 public:
  explicit MarkerAt(const fs::path& p) { set_flatpak_info_path_for_testing(p); }
  // Resetting in the destructor also covers a test that leaves early through a failed ASSERT, so
  // the next test starts from the usual path.
  ~MarkerAt() { reset_flatpak_info_path_for_testing(); }
};

// A stand-in for flatpak-spawn that prints its working directory, then each
// argument on a line of its own, then the one variable the tests set.
fs::path install_recording_stub(const fs::path& bin) {
  fs::create_directories(bin);
  auto stub = bin / "flatpak-spawn";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement.
  // Linux refuses to execute a file still open for writing, so the script has to be closed before
  // a test starts it.
  std::ofstream(stub) << "#!/bin/sh\n"
                         "pwd\n"
                         "for a in \"$@\"; do printf '%s\\n' \"$a\"; done\n"
                         "printf 'VAR=%s\\n' \"$VELK_HOST_TEST_VAR\"\n";
  fs::permissions(stub, fs::perms::owner_all);
  return stub;
}

// Splits at newlines and drops them. A final newline adds no empty line, but one in the middle
// does: "a\n\nb\n" gives a, an empty string and b. Empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    // With no newline left, end is npos and the huge count is cut by substr to what remains.
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

TEST(HostCommand, FlatpakMarkerIsAnyEntryReachedThroughLinks) {
  TempDir dir;
  fs::create_directory(dir.path() / "a-directory");
  std::ofstream(dir.path() / "a-file") << "[Application]\n";
  fs::create_symlink(dir.path() / "a-file", dir.path() / "link-to-file");
  fs::create_symlink(dir.path() / "nothing", dir.path() / "dangling");
  struct Case {
    const char* name;
    bool expected;
  } cases[] = {
      {"missing", false},     {"a-file", true},    {"a-directory", true},
      {"link-to-file", true}, {"dangling", false},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so the previous marker is reset before the next is set. The dangling
    // row expects false because following the link reaches nothing.
    MarkerAt marker(dir.path() / c.name);
    EXPECT_EQ(in_flatpak(), c.expected) << c.name;
  }
}

TEST(HostCommand, BuildsTheCommandForEachPlacement) {
  TempDir dir;
  std::ofstream(dir.path() / "flatpak-info") << "";
  const SpawnOptions git_like{
      .placement = Placement::BeforeHost,
      .directory = fs::path("/repo/checkout"),
      .env = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_ASKPASS", "true"}},
  };
  // B comes before A to show that the options keep the order given, while env_set is a map and
  // compares sorted. The value 1=one has an equals sign of its own and has to pass unchanged.
  const SpawnOptions cli_like{
      .placement = Placement::AfterHost,
      .env = {{"B", "2"}, {"A", "1=one"}},
      .cwd = fs::path("/work/here"),
  };
  struct Case {
    const char* name;
    bool sandboxed;
    SpawnOptions options;
    std::vector<std::string> args;
    std::string program;
    std::vector<std::string> argv;
    std::optional<fs::path> cwd;
    std::map<std::string, std::string> env_set;
  } cases[] = {
      {"options before --host",
       true,
       git_like,
       {"fetch", "--all"},
       "flatpak-spawn",
       {"--directory=/repo/checkout", "--env=GIT_TERMINAL_PROMPT=0", "--env=GIT_ASKPASS=true",
        "--host", "git", "fetch", "--all"},
       std::nullopt,
       {}},
      {"no directory",
       true,
       SpawnOptions{.placement = Placement::BeforeHost, .env = git_like.env},
       {"clone", "uri", "path"},
       "flatpak-spawn",
       {"--env=GIT_TERMINAL_PROMPT=0", "--env=GIT_ASKPASS=true", "--host", "git", "clone", "uri",
        "path"},
       std::nullopt,
       {}},
      {"options after --host, env in order",
       true,
       cli_like,
       {"-p"},
       "flatpak-spawn",
       {"--host", "--env=B=2", "--env=A=1=one", "git", "-p"},
       fs::path("/work/here"),
       {}},
      {"bare",
       true,
       SpawnOptions{},
       {"-c", "echo $HOME"},
       "flatpak-spawn",
       {"--host", "git", "-c", "echo $HOME"},
       std::nullopt,
       {}},
      {"outside: directory becomes cwd",
       false,
       git_like,
       {"fetch"},
       "git",
       {"fetch"},
       fs::path("/repo/checkout"),
       {{"GIT_ASKPASS", "true"}, {"GIT_TERMINAL_PROMPT", "0"}}},
      {"outside: cwd kept",
       false,
       cli_like,
       {},
       "git",
       {},
       fs::path("/work/here"),
       {{"A", "1=one"}, {"B", "2"}}},
  };
  for (const auto& c : cases) {
    MarkerAt marker(c.sandboxed ? dir.path() / "flatpak-info" : dir.path() / "absent");
    auto cmd = build("git", c.args, c.options);
    EXPECT_EQ(cmd.program, c.program) << c.name;
    EXPECT_EQ(cmd.args, c.argv) << c.name;
    EXPECT_EQ(cmd.cwd, c.cwd) << c.name;
    EXPECT_EQ(cmd.env_set, c.env_set) << c.name;
  }
}

TEST(HostCommand, SandboxedCommandsRunThroughFlatpakSpawnOnPath) {
  TempDir dir;
  std::ofstream(dir.path() / "flatpak-info") << "";
  auto bin = dir.path() / "bin";
  install_recording_stub(bin);
  auto work = dir.path() / "work";
  fs::create_directory(work);
  MarkerAt marker(dir.path() / "flatpak-info");

  // The first expected line is the stub's working directory: the test's own for BeforeHost, where
  // directory travels as an option, and work for AfterHost, where cwd is where the stub starts.
  struct Case {
    const char* name;
    SpawnOptions options;
    std::vector<std::string> expected;
  } cases[] = {
      {"before",
       SpawnOptions{.placement = Placement::BeforeHost,
                    .directory = work,
                    .env = {{"VELK_HOST_TEST_VAR", "x y"}}},
       {fs::current_path().string(), "--directory=" + work.string(), "--env=VELK_HOST_TEST_VAR=x y",
        "--host", "sh", "-c", "echo $HOME", "VAR="}},
      {"after, started in cwd",
       SpawnOptions{
           .placement = Placement::AfterHost, .env = {{"VELK_HOST_TEST_VAR", "x y"}}, .cwd = work},
       {work.string(), "--host", "--env=VELK_HOST_TEST_VAR=x y", "sh", "-c", "echo $HOME", "VAR="}},
  };
  for (auto& c : cases) {
    auto cmd = build("sh", {"-c", "echo $HOME"}, c.options);
    // bin goes first so that the stub is found before an installed flatpak-spawn.
    cmd.env_set["PATH"] = bin.string() + ":" + std::getenv("PATH");
    auto out = rt::block_on(proc::run(cmd));
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message;
    // The variables travel as options; flatpak-spawn itself does not get them.
    EXPECT_EQ(lines_of(out->stdout_text), c.expected) << c.name;
  }

  // Without flatpak-spawn the start fails visibly.
  auto cmd = build("sh", {"-c", "true"});
  // This directory is not created, so the search finds no flatpak-spawn.
  cmd.env_set["PATH"] = (dir.path() / "empty").string();
  auto missing = rt::block_on(proc::run(cmd));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, proc::Error::Kind::NotFound);
}

TEST(HostCommand, OutsideTheSandboxTheProgramRunsDirectly) {
  TempDir dir;
  MarkerAt marker(dir.path() / "absent");
  // The shell reports both effects: directory has become its working directory, and env its real
  // variables.
  auto cmd = build("sh", {"-c", "pwd; printf '%s\\n' \"$VELK_HOST_TEST_VAR\""},
                   SpawnOptions{.placement = Placement::BeforeHost,
                                .directory = dir.path(),
                                .env = {{"VELK_HOST_TEST_VAR", "direct"}}});
  auto out = rt::block_on(proc::run(cmd));
  ASSERT_TRUE(out.has_value()) << out.error().message;
  EXPECT_EQ(out->stdout_text, dir.path().string() + "\ndirect\n");
}

}  // namespace
}  // namespace velk::host
