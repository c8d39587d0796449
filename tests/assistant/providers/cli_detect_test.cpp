#include "assistant/providers/cli_detect.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/host_command.h"
#include "core/host_probe.h"
#include "support/env_var.h"
#include "support/temp_home.h"

namespace velk::assistant::providers::test {
namespace {

namespace fs = std::filesystem;

using host::command_exists;
using host::command_exists_at_path;
using host::get_home_dir;
using host::get_host_command;
using host::resolve_command_path;
using velk::testing::EnvVar;

// Creates missing parent directories and replaces any earlier content, so a test can rewrite the
// same script between cases. The mode is set explicitly either way, so the executable bit never
// depends on the umask or on a previous file.
inline void write_file(const fs::path& p, const std::string& text, bool executable) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement. A script
  // still open for writing could fail to start.
  std::ofstream(p) << text;
  fs::permissions(
      p, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

// A controlled host for the probes: a temporary HOME, a PATH made of a stub
// directory (first) and a directory holding only the real `which`, `sh`,
// `test` and `cat`, and the Flatpak marker under the test's control.
// Everything is put back when the fixture ends, since the tests of this
// binary share one process.
class HostFixture : public ::testing::Test {
 protected:
  HostFixture()
      : bins_("velk-providers"),
        stubs_(bins_.path() / "stubs"),
        tools_(bins_.path() / "tools"),
        log_(bins_.path() / "flatpak-spawn.log"),
        path_("PATH", stubs_.string() + ":" + tools_.string()) {
    fs::create_directories(stubs_);
    fs::create_directories(tools_);
    // Linking single tools, rather than putting /usr/bin on PATH, keeps programs really installed
    // on the machine out of the results. The first directory that has the tool wins; without the
    // break, a tool present in both would make create_symlink throw on the existing link.
    for (const char* tool : {"which", "sh", "test", "cat"}) {
      for (const char* dir : {"/usr/bin/", "/bin/"}) {
        fs::path real = std::string(dir) + tool;
        if (fs::exists(real)) {
          fs::create_symlink(real, tools_ / tool);
          break;
        }
      }
    }
    // No test creates this file, so each one starts outside the sandbox even when the test binary
    // itself runs in Flatpak.
    host::set_flatpak_info_path_for_testing(bins_.path() / "no-flatpak-info");
  }
  // The marker override is not owned by a member object, so it has to be undone by hand here.
  ~HostFixture() override { host::reset_flatpak_info_path_for_testing(); }

  fs::path home() const { return temp_home_.user_home(); }

  // A program the real `which` finds on PATH.
  fs::path install_on_path(const std::string& name) {
    write_file(stubs_ / name, "#!/bin/sh\nexit 0\n", true);
    return stubs_ / name;
  }

  // These directories are not on PATH, so `which` misses the program and only the search of the
  // user's directories can find it.
  fs::path install_in_home(const std::string& dir, const std::string& name,
                           bool executable = true) {
    auto p = home() / dir / name;
    write_file(p, "#!/bin/sh\nexit 0\n", executable);
    return p;
  }

  // Only switches the marker; it installs no flatpak-spawn. Without
  // install_recording_flatpak_spawn or another stub, every host probe fails to start. The switch
  // lasts until the fixture ends, so a test checks its unsandboxed behaviour first.
  void enter_sandbox() {
    write_file(bins_.path() / "flatpak-info", "[Application]\n", false);
    host::set_flatpak_info_path_for_testing(bins_.path() / "flatpak-info");
  }

  // A flatpak-spawn that logs its arguments (one call a line, each argument
  // followed by "|") and then runs the rest of its command line here, which
  // plays the host.
  void install_recording_flatpak_spawn() {
    // For `flatpak-spawn --host which claude` the log gains `--host|which|claude|` and `which
    // claude` runs. The trailing bar keeps arguments with spaces, or empty ones, distinguishable.
    // Only the log receives the trace, so stdout stays the command's own, and exec hands back its
    // exit status unchanged.
    write_file(stubs_ / "flatpak-spawn",
               "#!/bin/sh\n"
               "for a in \"$@\"; do printf '%s|' \"$a\"; done >> '" +
                   log_.string() +
                   "'\n"
                   "printf '\\n' >> '" +
                   log_.string() +
                   "'\n"
                   "[ \"$1\" = --host ] && shift\n"
                   "exec \"$@\"\n",
               true);
  }

  // If no call was made the log does not exist, the first getline fails, and the result is empty.
  // Tests rely on that to show that nothing was spawned.
  std::vector<std::string> spawn_log() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  ::velk::testing::TempHome temp_home_;
  ::velk::testing::TempDir bins_;
  // Declaration order matters: path_ is built from stubs_ and tools_, which are built from bins_,
  // so each must come after what it reads. Destruction runs in reverse, restoring PATH before the
  // directories go away.
  fs::path stubs_, tools_, log_;
  EnvVar path_;
};

using Lines = std::vector<std::string>;

class CliDetect : public HostFixture {};

// The result order is fixed, not the order of installation or of where a program was found: with
// codex on PATH and claude only in ~/.npm/bin, claude-code still comes first. An installed gemini
// is not reported.
TEST_F(CliDetect, DetectsSupportedClisInFixedOrder) {
  struct Case {
    Lines on_path;
    Lines in_npm_bin;
    Lines expected;
  } cases[] = {
      {{}, {}, {}},
      {{"opencode"}, {}, {"opencode"}},
      {{"gemini", "opencode"}, {}, {"opencode"}},
      {{"opencode", "codex", "claude"}, {}, {"claude-code", "codex", "opencode"}},
      {{"codex"}, {"claude"}, {"claude-code", "codex"}},
  };
  for (const auto& c : cases) {
    ::velk::testing::TempDir scratch("velk-detect");
    // Each case gets its own HOME and PATH, hiding the fixture's, so programs planted for one case
    // cannot leak into the next. tools_ stays on PATH because the lookup still has to run `which`.
    EnvVar home("HOME", scratch.path().string());
    EnvVar path("PATH", (scratch.path() / "bin").string() + ":" + tools_.string());
    for (const auto& p : c.on_path) write_file(scratch.path() / "bin" / p, "#!/bin/sh\n", true);
    for (const auto& p : c.in_npm_bin)
      write_file(scratch.path() / ".npm/bin" / p, "#!/bin/sh\n", true);
    EXPECT_EQ(detect_supported_cli_providers(), c.expected)
        << ::testing::PrintToString(c.on_path) << " + " << ::testing::PrintToString(c.in_npm_bin);
  }
}

TEST_F(CliDetect, ProgramOnPathResolvesToWhatWhichPrints) {
  auto stub = install_on_path("velk-probe-tool");
  EXPECT_TRUE(command_exists("velk-probe-tool"));
  EXPECT_EQ(resolve_command_path("velk-probe-tool"), stub.string());
  EXPECT_FALSE(command_exists("velk-probe-missing"));
  EXPECT_EQ(resolve_command_path("velk-probe-missing"), std::nullopt);
}

TEST_F(CliDetect, ProgramOnlyInCargoBinIsFoundThere) {
  auto p = install_in_home(".cargo/bin", "velk-probe-tool");
  EXPECT_TRUE(command_exists("velk-probe-tool"));
  EXPECT_EQ(resolve_command_path("velk-probe-tool"), p.string());
}

// The copies are installed in a different order from the search, so the result can only come from
// the search order, where .bun/bin precedes both go/bin and .deno/bin.
TEST_F(CliDetect, EarlierUserDirectoryWins) {
  install_in_home(".deno/bin", "velk-probe-tool");
  auto first = install_in_home(".bun/bin", "velk-probe-tool");
  install_in_home("go/bin", "velk-probe-tool");
  EXPECT_EQ(resolve_command_path("velk-probe-tool"), first.string());
}

// Outside the sandbox a per-user candidate only has to be a regular file:
// the executable bit is not looked at, links are followed.
TEST_F(CliDetect, UserDirectoryCandidateMustBeARegularFile) {
  const auto bin = home() / ".local/bin";
  const auto prog = bin / "velk-probe-tool";
  fs::create_directories(bin);
  // The lambdas capture nothing, which lets them convert to plain function pointers; that is why
  // the paths are passed in as parameters.
  struct Case {
    const char* what;
    void (*make)(const fs::path& prog, const fs::path& bin);
    bool found;
  } cases[] = {
      {"non-executable file", [](const fs::path& p, const fs::path&) { write_file(p, "x", false); },
       true},
      {"directory", [](const fs::path& p, const fs::path&) { fs::create_directory(p); }, false},
      {"link to a file",
       [](const fs::path& p, const fs::path& b) {
         write_file(b / "target", "x", false);
         fs::create_symlink(b / "target", p);
       },
       true},
      {"dangling link",
       [](const fs::path& p, const fs::path& b) { fs::create_symlink(b / "nothing", p); }, false},
  };
  for (const auto& c : cases) {
    // The cases create different kinds of entry under the same name, so a leftover would make
    // create_directory or create_symlink fail.
    fs::remove_all(bin);
    fs::create_directories(bin);
    c.make(prog, bin);
    EXPECT_EQ(command_exists_at_path(prog.string()), c.found) << c.what;
    EXPECT_EQ(command_exists("velk-probe-tool"), c.found) << c.what;
    EXPECT_EQ(resolve_command_path("velk-probe-tool"),
              c.found ? std::optional<std::string>(prog.string()) : std::nullopt)
        << c.what;
  }
}

TEST_F(CliDetect, WithoutHomeOnlyWhichIsAsked) {
  // This file would be found if HOME were set. Without it there is no base for the per-user
  // directories, so the miss from `which` is final.
  install_in_home(".local/bin", "velk-probe-tool");
  EnvVar no_home("HOME", std::nullopt);
  EXPECT_FALSE(command_exists("velk-probe-tool"));
  EXPECT_EQ(resolve_command_path("velk-probe-tool"), std::nullopt);
}

TEST_F(CliDetect, ProgramWithSlashIsReturnedUncheckedAndUnprobed) {
  // The sandbox makes probing observable: any check of these paths would leave a line in the log.
  // None of the three files is created, yet each path comes back as given.
  enter_sandbox();
  install_recording_flatpak_spawn();
  for (const char* program : {"/nonexistent/velk/claude", "relative/dir/claude", "./claude"})
    EXPECT_EQ(resolve_command_path(program), program);
  EXPECT_EQ(spawn_log(), Lines{});
}

// `which` is replaced by a stub that prints a fixed output and exits with a
// fixed status; the program also sits in ~/.cargo/bin as the fallback.
TEST_F(CliDetect, ReadsTheFirstNonBlankLineOfWhich) {
  const auto fallback = install_in_home(".cargo/bin", "velk-probe-tool").string();
  // In the second case the first line is blank once trimmed, the next is trimmed to `/opt/a
  // b/tool` with its inner space kept, and `/opt/second` is ignored. Bytes that are not valid
  // UTF-8 become replacement characters. No case creates the /opt path it prints, so the answer of
  // `which` is taken without a check of the file.
  struct Case {
    std::string output;
    int status;
    std::string expected;
  } cases[] = {
      {"\n/opt/velk/bin/velk-probe-tool\n", 0, "/opt/velk/bin/velk-probe-tool"},
      {"  \r\n\t/opt/a b/tool  \r\n/opt/second\n", 0, "/opt/a b/tool"},
      {"/opt/no-newline", 0, "/opt/no-newline"},
      {"/opt/\xff\xfe/tool\n", 0, "/opt/\xEF\xBF\xBD\xEF\xBF\xBD/tool"},
      {"/opt/\xE2\x82/x\n", 0, "/opt/\xEF\xBF\xBD/x"},  // one truncated sequence, one replacement
      {"\n \r\n", 0, fallback},                         // success without a path
      {"/opt/ignored\n", 1, fallback},                  // failure, whatever it printed
  };
  for (const auto& c : cases) {
    // Passing the output through a file and `cat` keeps newlines and raw bytes away from the
    // shell's quoting rules.
    write_file(bins_.path() / "which-output", c.output, false);
    // stubs_ comes first on PATH, so this script hides the real `which` linked in tools_.
    write_file(stubs_ / "which",
               "#!/bin/sh\ncat '" + (bins_.path() / "which-output").string() + "'\nexit " +
                   std::to_string(c.status) + "\n",
               true);
    EXPECT_EQ(resolve_command_path("velk-probe-tool"), c.expected)
        << ::testing::PrintToString(c.output);
  }
}

// The sandbox case, with flatpak-spawn recording its calls and running them
// here as if here were the host.
TEST_F(CliDetect, InSandboxEveryProbeGoesThroughFlatpakSpawn) {
  enter_sandbox();
  install_recording_flatpak_spawn();
  const std::string h = home().string();

  // Nothing is installed, so the search runs to its end and the log shows the whole sequence:
  // `which`, one question for the host's home, then one `test -x` for each of the seven
  // directories.
  EXPECT_FALSE(command_exists("claude"));
  Lines expected = {"--host|which|claude|", "--host|sh|-c|echo $HOME|"};
  for (const char* dir : {".local/bin", ".bun/bin", ".npm-global/bin", ".npm/bin", ".cargo/bin",
                          "go/bin", ".deno/bin"})
    expected.push_back("--host|test|-x|" + h + "/" + dir + "/claude|");
  EXPECT_EQ(spawn_log(), expected);
}

TEST_F(CliDetect, InSandboxUserDirectoryCandidateMustBeExecutable) {
  enter_sandbox();
  install_recording_flatpak_spawn();
  const std::string h = home().string();
  // This file would be accepted outside the sandbox; here `test -x` rejects it and the search
  // moves on. It stops at the first hit, so the log has no lines for go/bin or .deno/bin.
  install_in_home(".local/bin", "velk-probe-tool", /*executable=*/false);
  auto cargo = install_in_home(".cargo/bin", "velk-probe-tool");

  EXPECT_EQ(resolve_command_path("velk-probe-tool"), cargo.string());
  EXPECT_EQ(spawn_log(), (Lines{
                             "--host|which|velk-probe-tool|",
                             "--host|sh|-c|echo $HOME|",
                             "--host|test|-x|" + h + "/.local/bin/velk-probe-tool|",
                             "--host|test|-x|" + h + "/.bun/bin/velk-probe-tool|",
                             "--host|test|-x|" + h + "/.npm-global/bin/velk-probe-tool|",
                             "--host|test|-x|" + h + "/.npm/bin/velk-probe-tool|",
                             "--host|test|-x|" + h + "/.cargo/bin/velk-probe-tool|",
                         }));
}

TEST_F(CliDetect, InSandboxOnPathIsFoundByTheHostsWhich) {
  enter_sandbox();
  install_recording_flatpak_spawn();
  auto stub = install_on_path("codex");
  EXPECT_EQ(detect_supported_cli_providers(), Lines{"codex"});
  EXPECT_EQ(resolve_command_path("codex"), stub.string());
}

// A sandbox without a working flatpak-spawn: nothing on the host can be
// asked, so nothing is found, even though the file is right there.
TEST_F(CliDetect, ProbeThatCannotStartCountsAsNotFound) {
  // PATH holds only stubs_ and tools_, so a flatpak-spawn installed on the machine cannot be
  // picked up either.
  enter_sandbox();
  const auto p = install_in_home(".local/bin", "velk-probe-tool");
  install_on_path("claude");
  EXPECT_FALSE(command_exists_at_path(p.string()));
  EXPECT_FALSE(command_exists("velk-probe-tool"));
  EXPECT_FALSE(command_exists("claude"));
  EXPECT_EQ(resolve_command_path("claude"), std::nullopt);
  EXPECT_EQ(detect_supported_cli_providers(), Lines{});
  EXPECT_EQ(get_home_dir(), home());  // falls back to HOME
}

TEST_F(CliDetect, HomeDirectory) {
  {
    EnvVar v("HOME", "/home/velk");
    EXPECT_EQ(get_home_dir(), fs::path("/home/velk"));
  }
  {
    // A HOME that is set but empty yields an empty path, which differs from the nullopt of an
    // unset one. A HOME that is not valid UTF-8 counts as having none.
    EnvVar v("HOME", "");
    EXPECT_EQ(get_home_dir(), fs::path(""));
  }
  {
    EnvVar v("HOME", "/home/\xff");
    EXPECT_EQ(get_home_dir(), std::nullopt);
  }
  {
    EnvVar v("HOME", std::nullopt);
    EXPECT_EQ(get_home_dir(), std::nullopt);
  }
  enter_sandbox();
  // The stub ignores its arguments and plays a fixed answer. The host's reply is trimmed and used
  // only if it is not blank and the exit status is zero; otherwise HOME decides.
  struct Case {
    std::string script;
    std::optional<fs::path> expected;
  } cases[] = {
      {"printf '  /var/host/home \\n'", fs::path("/var/host/home")},
      {"printf ' \\n'", fs::path("/home/velk")},                       // blank answer: HOME
      {"printf '/var/host/home\\n'; exit 1", fs::path("/home/velk")},  // failed: HOME
  };
  // Differs from the path the stub prints, so the result tells which source answered.
  EnvVar v("HOME", "/home/velk");
  for (const auto& c : cases) {
    write_file(stubs_ / "flatpak-spawn", "#!/bin/sh\n" + c.script + "\n", true);
    EXPECT_EQ(get_home_dir(), c.expected) << c.script;
  }
}

TEST_F(CliDetect, HostCommands) {
  // The names are deliberately not in alphabetical order: unsandboxed they land in a sorted map,
  // while in the sandbox the flags keep the given order. The value `x=y` shows that a further
  // equals sign passes through intact.
  const std::vector<std::pair<std::string, std::string>> env = {{"B_VAR", "2"}, {"A_VAR", "x=y"}};
  const fs::path dir = "/srv/work";

  auto plain = get_host_command("which");
  EXPECT_EQ(plain.program, "which");
  EXPECT_EQ(plain.args, Lines{});

  auto cli = build_host_cli_command("claude", env, dir);
  EXPECT_EQ(cli.program, "claude");
  EXPECT_EQ(cli.args, Lines{});
  EXPECT_EQ(cli.env_set, (std::map<std::string, std::string>{{"A_VAR", "x=y"}, {"B_VAR", "2"}}));
  EXPECT_EQ(cli.cwd, dir);
  EXPECT_EQ(build_host_cli_command("claude", {}, std::nullopt).cwd, std::nullopt);

  enter_sandbox();
  plain = get_host_command("which");
  EXPECT_EQ(plain.program, "flatpak-spawn");
  EXPECT_EQ(plain.args, (Lines{"--host", "which"}));

  cli = build_host_cli_command("/usr/bin/claude", env, dir);
  EXPECT_EQ(cli.program, "flatpak-spawn");
  EXPECT_EQ(cli.args, (Lines{"--host", "--env=B_VAR=2", "--env=A_VAR=x=y", "/usr/bin/claude"}));
  // In the sandbox the variables travel as `--env=` flags for the host process, so none are set on
  // flatpak-spawn itself. The working directory is still set on the command.
  EXPECT_TRUE(cli.env_set.empty());
  EXPECT_EQ(cli.cwd, dir);
}

TEST_F(CliDetect, LegacyProviderChecks) {
  install_in_home(".npm/bin", "gemini");
  const auto all = get_available_providers();
  // The checks below index up to 3, so a wrong size has to end the test here.
  ASSERT_EQ(all.size(), 4u);
  // Comparing the dumped text also pins the key order, and that `error` is left out when the
  // program is available.
  EXPECT_EQ(
      json::dump(json::to_value(all[2])),
      R"({"provider":{"type":"gemini"},"name":"Gemini CLI","command":"gemini","available":true})");
  EXPECT_EQ(
      json::dump(json::to_value(all[3])),
      R"({"provider":{"type":"codex"},"name":"OpenAI Codex","command":"codex","available":false,)"
      R"("error":"Command 'codex' not found. Please install OpenAI Codex."})");
  EXPECT_EQ(all[0].name, "OpenCode");
  EXPECT_EQ(all[1].command, "claude");

  // Validation hands back the provider it was given, model included. For a custom command there is
  // no display name, so the message uses the command itself in both places.
  EXPECT_EQ(validate_provider(ai_provider::Gemini{"gemini-2.5-pro"})->provider,
            AiProvider(ai_provider::Gemini{"gemini-2.5-pro"}));
  EXPECT_EQ(validate_provider(ai_provider::Custom{"velk-missing", {}, std::nullopt}).error(),
            "Command 'velk-missing' not found. Please install velk-missing.");
  // The provider name is matched with regard to case, and an unknown name gives an empty list
  // rather than an error.
  EXPECT_TRUE(get_models_for_provider("Claude").empty());
  EXPECT_EQ(get_models_for_provider("claude").front().id, "sonnet");
}

}  // namespace
}  // namespace velk::assistant::providers::test
