// The terminal commands end to end through velk-cmd: real shells on real
// pseudo-terminals, their output decoded from the channel's messages.
#include "commands/terminal.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "core/base64.h"
#include "core/host_command.h"
#include "core/json.h"
#include "support/cmd_session.h"
#include "support/env_var.h"
#include "support/eventually.h"
#include "support/temp_home.h"
#include "terminals/terminals.h"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Command answers carry no channel, so the check for the key must come before it is read. A
// message without a type counts as an empty type and matches none of those asked for.
bool on_channel(const Json& line, const std::string& name, const char* type) {
  return line.contains("channel") && line["channel"] == name &&
         line["message"].value("type", "") == type;
}

// Bytes that do not decode are reported as a failure and count as no output, so a waiting caller
// goes on with the next message.
std::string decoded(const Json& line) {
  auto bytes = base64_decode(line["message"]["dataB64"].get<std::string>());
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes ? *bytes : std::string();
}

// One velk-cmd with terminals opened on channels of their own.
class Terminals {
 public:
  explicit Terminals(const TempHome& home, std::map<std::string, std::string> env = {})
      : cmd(home, env) {}

  // Opens an 80 by 24 terminal that reports on channel `name` and returns its session id. Members
  // of `extra` are laid over the defaults and may replace them. A refusal is recorded as a failure
  // and gives an empty id.
  std::string open(const std::string& name, const Json& extra = Json::object()) {
    Json args = {{"cols", 80}, {"rows", 24}, {"onEvent", {{"$channel", name}}}};
    args.update(extra);
    Json answer = call("terminal_open", args);
    EXPECT_TRUE(answer.contains("ok")) << json::dump(answer);
    return answer.contains("ok") ? answer["ok"].get<std::string>() : std::string();
  }

  // Sends one request and waits for the answer with its id before returning, so calls made through
  // here never overlap. A test that wants a command in flight sends through `cmd` itself, with an
  // id this counter will not reach.
  Json call(const std::string& name, const Json& args) {
    int id = next_++;
    cmd.send(id, name, args);
    return cmd.answer(id);
  }

  void type(const std::string& session, const std::string& text) {
    Json answer = call("terminal_write", {{"sessionId", session}, {"data", text}});
    // call() has already moved the counter on, so the id just used is one less.
    EXPECT_EQ(answer, (Json{{"id", next_ - 1}, {"ok", nullptr}}));
  }

  // Waits until the channel's output so far holds `needle`; all of it.
  std::string output_with(const std::string& name, const std::string& needle) {
    return output_where(
        name, [&](const std::string& out) { return out.find(needle) != std::string::npos; });
  }
  std::string output_where(const std::string& name,
                           const std::function<bool(const std::string&)>& done) {
    // The pieces are joined before `done` is asked, because the text looked for may be split over
    // two messages.
    std::string joined;
    cmd.wait_for([&](const Json& line) {
      if (on_channel(line, name, "output")) joined += decoded(line);
      return done(joined);
    });
    return joined;
  }

  // Gives the message alone, without its channel, so it can be compared with a plain exit record.
  Json exit_of(const std::string& name, std::chrono::milliseconds timeout = 30s) {
    return cmd.wait_for([&](const Json& line) { return on_channel(line, name, "exit"); },
                        timeout)["message"];
  }

  CmdSession cmd;

 private:
  int next_ = 1;
};

class TerminalShells : public ::testing::TestWithParam<const char*> {};

// The shell named by SHELL, and the fallback when SHELL names nothing.
INSTANTIATE_TEST_SUITE_P(Shells, TerminalShells, ::testing::Values("/bin/sh", ""));

TEST_P(TerminalShells, RunsInItsDirectoryAtItsSizeAndEndsWithTheShellsCode) {
  TempHome home;
  TempDir dir("velk terminal dir");
  Terminals t(home, {{"SHELL", GetParam()}});
  Json created = t.call("workspace_create", {{"title", "Shells"}});
  ASSERT_TRUE(created.contains("ok")) << json::dump(created);
  const std::string workspace = created["ok"].get<std::string>();

  // A directory of nothing but blanks counts as none given, and the shell starts in the
  // workspace's own directory.
  const std::string in_workspace = t.open("w", {{"workspaceId", workspace}, {"cwd", " \t"}});
  // The blanks around the path are cut off, as the output of pwd shows further down.
  const std::string in_dir =
      t.open("d", {{"workspaceId", workspace}, {"cwd", "  " + dir.path().string() + " "}});
  // An unknown workspace is no reason to refuse: the shell starts in the user's home.
  const std::string at_home = t.open("h", {{"workspaceId", "no-such-workspace"}});
  EXPECT_NE(in_workspace, in_dir);

  t.type(in_workspace, "pwd\r");
  // canonical() throws if the directory does not exist, so this also checks that the workspace was
  // made on disk.
  auto root = fs::canonical(home.user_home() / ".velk" / "workspaces" / workspace);
  // Each needle ends in a line break, which the shell's echo of the typed
  // line and its prompt never put there.
  t.output_with("w", root.string() + "\r\n");
  t.type(in_dir, "pwd\r");
  t.output_with("d", dir.path().string() + "\r\n");
  t.type(at_home, "pwd; echo $0\r");
  t.output_with("h", home.user_home().string() + "\r\n");
  // $0 is the name the shell was started under, here its full path. The empty parameter stands for
  // a SHELL that is set but empty.
  const std::string shell = *GetParam() ? GetParam() : "/bin/bash";
  t.output_with("h", shell + "\r\n");

  t.type(in_dir, "stty size\r");
  // stty prints the rows before the columns, so 80 columns by 24 rows reads "24 80", and the size
  // after the resize reads "41 132".
  t.output_with("d", "24 80\r\n");
  EXPECT_EQ(t.call("terminal_resize", {{"sessionId", in_dir}, {"cols", 132}, {"rows", 41}})["ok"],
            Json());
  t.type(in_dir, "stty size; echo $TERM $COLORTERM\r");
  t.output_with("d", "41 132\r\n");
  t.output_with("d", "xterm-256color truecolor\r\n");

  // The text has no line break and the shell ends right behind it, so it may still be waiting to
  // be sent when the end is noticed. It must go out before the exit message does.
  t.type(in_dir, "printf 'last words'; exit 3\r");
  Json exit = t.exit_of("d");
  EXPECT_EQ(exit, (Json{{"type", "exit"}, {"code", 3}}));
  // Everything the shell wrote came before its exit message, which is the
  // channel's last.
  std::vector<Json> lines = t.cmd.lines();
  std::string before_exit;
  // The branches below are tried in this order: an exit message counts as an exit even when it is
  // a second one, and whatever else the channel carries after the first exit counts as late.
  std::size_t exits = 0, after_exit = 0;
  for (const auto& line : lines) {
    if (on_channel(line, "d", "exit"))
      ++exits;
    else if (exits && line.contains("channel") && line["channel"] == "d")
      ++after_exit;
    else if (on_channel(line, "d", "output"))
      before_exit += decoded(line);
  }
  EXPECT_NE(before_exit.find("last words"), std::string::npos);
  EXPECT_EQ(exits, 1u);

  // Ended, not closed: still registered and still written to.
  Json late = t.call("terminal_write", {{"sessionId", in_dir}, {"data", "x"}});
  // Whether the write to the ended shell succeeds is left open. Only the answer for an
  // unregistered session is ruled out, and a success reads as an empty error here.
  EXPECT_NE(late.value("err", ""), "No such terminal session") << json::dump(late);
  // A size of zero by zero is accepted too, even though the shell has ended.
  EXPECT_EQ(t.call("terminal_resize", {{"sessionId", in_dir}, {"cols", 0}, {"rows", 0}})["ok"],
            Json());

  // The second round closes a session that is already gone, which is answered like the first.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(t.call("terminal_close", {{"sessionId", in_dir}})["ok"], Json());
  EXPECT_EQ(after_exit, 0u);
  // The sessions "w" and "h" are still open at this point, so velk-cmd must also leave with code 0
  // while shells are running.
  EXPECT_EQ(t.cmd.finish(), 0);
}

TEST(TerminalCommands, UnknownSessionsAndBadArguments) {
  TempHome home;
  Terminals t(home);
  const std::string closed = t.open("c");
  EXPECT_EQ(t.call("terminal_close", {{"sessionId", closed}})["ok"], Json());
  // An id that never existed and one that was closed are treated alike: writing and resizing are
  // refused, closing is not.
  for (const std::string& id : {std::string("no-such-session"), closed}) {
    EXPECT_EQ(t.call("terminal_write", {{"sessionId", id}, {"data", "ls\r"}})["err"],
              "No such terminal session");
    EXPECT_EQ(t.call("terminal_resize", {{"sessionId", id}, {"cols", 10}, {"rows", 10}})["err"],
              "No such terminal session");
    EXPECT_EQ(t.call("terminal_close", {{"sessionId", id}})["ok"], Json());
  }
  // Refused by the argument reader before anything starts.
  Json bad =
      t.call("terminal_open", {{"cols", 70000}, {"rows", 24}, {"onEvent", {{"$channel", "x"}}}});
  // 70000 is more than the 65535 that fits the 16-bit columns of a terminal's size. The message
  // has to name the argument, and not just fail.
  EXPECT_NE(bad.value("err", "").find("`cols`"), std::string::npos) << json::dump(bad);
  // A bare number is no channel; open() shows the object form that is accepted.
  Json no_channel = t.call("terminal_open", {{"cols", 80}, {"rows", 24}, {"onEvent", 5}});
  EXPECT_NE(no_channel.value("err", "").find("`onEvent`"), std::string::npos)
      << json::dump(no_channel);
  // A closed session sends no exit message.
  EXPECT_EQ(t.cmd.finish(), 0);
  // Looked at only after velk-cmd has finished, when no exit message can still be on its way.
  for (const auto& line : t.cmd.lines())
    EXPECT_FALSE(on_channel(line, "c", "exit")) << json::dump(line);
}

// FNV-1a, enough to tell whether two byte streams are the same.
std::uint64_t checksum(std::string_view bytes, std::uint64_t h = 1469598103934665603ull) {
  // The bytes are taken as unsigned, so values above 127 are not sign-extended into the upper
  // bits, and the product wraps at 64 bits. Passing an earlier result as `h` continues a stream in
  // pieces.
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

TEST(TerminalCommands, StreamsFiftyMegabytesWithoutLossInCoalescedMessages) {
  TempHome home;
  Terminals t(home, {{"SHELL", "/bin/sh"}});
  const std::string id = t.open("y");
  // Any output at all means that the shell is up and has shown its prompt; only then is the long
  // line typed.
  t.output_where("y", [](const std::string& prompt) { return !prompt.empty(); });
  // The markers are joined by printf, so the shell's echo of this line
  // never contains them.
  t.type(id, "printf '%s%s\\n' BEG IN; yes | head -c 50000000; printf '%s%s\\n' EN D; exit 0\r");
  t.output_with("y", "BEGIN\r\n");
  // Started when the first marker has arrived, so the time covers the stream and not the start of
  // the shell.
  const auto streaming = std::chrono::steady_clock::now();
  // Another command is answered while the stream goes on.
  t.cmd.send(900, "terminal_resize", {{"sessionId", id}, {"cols", 100}, {"rows", 30}});
  // As fast as the kernel moves bytes through a pseudo-terminal: a few
  // MB/s on a loaded virtual machine.
  EXPECT_EQ(t.exit_of("y", 300s), (Json{{"type", "exit"}, {"code", 0}}));
  const auto elapsed = std::chrono::steady_clock::now() - streaming;

  std::string all;
  std::size_t messages = 0, after_answer = 0, biggest = 0;
  bool answered = false;
  for (const auto& line : t.cmd.lines()) {
    // The lines are in the order they arrived, so the place of this answer among the output
    // messages tells whether it came during the stream.
    if (line.contains("id") && line["id"] == 900) {
      EXPECT_EQ(line["ok"], Json());
      answered = true;
    }
    if (!on_channel(line, "y", "output")) continue;
    auto bytes = decoded(line);
    biggest = std::max(biggest, bytes.size());
    all += bytes;
    ++messages;
    if (answered) ++after_answer;
  }
  EXPECT_TRUE(answered);
  // More than one, because a single message after the answer could be just the last rest of the
  // output.
  EXPECT_GT(after_answer, 1u) << "the answer came only after the stream";

  auto begin = all.find("BEGIN\r\n");
  auto end = all.find("END\r\n");
  ASSERT_NE(begin, std::string::npos);
  ASSERT_NE(end, std::string::npos);
  // Seven is the length of "BEGIN" with its carriage return and line feed. The view points into
  // `all`, which must not change while it is in use.
  std::string_view stream(all.data() + begin + 7, end - begin - 7);
  // The terminal turns each line feed into a carriage return and line feed.
  std::string expected;
  // "y" and a line feed are two bytes, so 50,000,000 bytes are 25,000,000 lines. At three bytes a
  // line the terminal delivers 75,000,000.
  for (int i = 0; i < 25'000'000; ++i) expected += "y\r\n";
  EXPECT_EQ(stream.size(), expected.size());
  // Checksums and not the texts, since a failed comparison would print both values and these are
  // 75 MB each.
  EXPECT_EQ(checksum(stream), checksum(expected));

  // Coalesced: one message a tick at most, never more than the reader may
  // hold plus one read.
  EXPECT_LE(biggest, terminals::kMaxPendingOutput + 64 * 1024);
  // A tick is 16 ms: a stream of 10 seconds has 625 of them and may use 629 messages. The four
  // extra leave room for the division rounding down and for messages from before the clock
  // started, such as the prompt and the echo.
  auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 16;
  EXPECT_LE(messages, static_cast<std::size_t>(ticks) + 4) << "messages closer than a tick apart";
  EXPECT_EQ(t.cmd.finish(), 0);
}

TEST(TerminalCommands, LeavingTheAppEndsEveryShell) {
  // Orphaned shells come to this process, which can tell ended from gone.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  TempHome home;
  std::vector<pid_t> shells;
  {
    Terminals t(home);
    for (const char* name : {"a", "b"}) {
      const std::string id = t.open(name);
      t.type(id, "echo shell=$$.\r");
      std::smatch m;
      // The echo of the typed line has "$$" where the digits belong and cannot match. The full
      // stop and line break after the digits keep a number that has only partly arrived from being
      // taken for the whole one.
      const std::regex pid("shell=([0-9]+)\\.\r\n");
      auto out =
          t.output_where(name, [&](const std::string& o) { return std::regex_search(o, pid); });
      // Searched again because the callback keeps no match. The matches point into `out`, which
      // therefore has to be a named string that outlives them.
      ASSERT_TRUE(std::regex_search(out, m, pid)) << out;
      shells.push_back(std::stoi(m[1]));
    }
    // Both shells are still open here; leaving has to end them without a terminal_close.
    EXPECT_EQ(t.cmd.finish(), 0);
  }
  for (pid_t shell : shells) {
    EXPECT_TRUE(eventually([&] {
      int status = 0;
      pid_t r = ::waitpid(shell, &status, WNOHANG);
      // waitpid gives 0 while the shell still runs as a child of this process, and its pid once it
      // has been reaped here. ECHILD means that it is no child of ours, either because someone
      // else reaped it or because it was never handed over. That alone does not prove it ended, so
      // its /proc entry must be gone too.
      return (r == shell || (r < 0 && errno == ECHILD)) &&
             !fs::exists("/proc/" + std::to_string(shell));
    })) << "shell "
        << shell << " is still there";
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// ---------------------------------------------------------------------------
// The shell's choices, in this process.

TEST(TerminalShellChoice, NativeShellAndHostLoginShell) {
  // No value means that SHELL is not set at all, which is a different case from set but empty.
  struct Case {
    std::optional<std::string> shell;
    std::string expected;
  };
  // Worked out the same way on the machine at hand, so the test also holds where there is no bash.
  const std::string fallback = fs::exists("/bin/bash") ? "/bin/bash" : "/bin/sh";
  for (const auto& c : std::vector<Case>{{"/bin/sh", "/bin/sh"},
                                         {std::nullopt, fallback},
                                         {"", fallback},
                                         {"sh", fallback},  // a bare name is not looked up
                                         {"/no/such/shell", fallback}}) {
    EnvVar shell("SHELL", c.shell);
    EXPECT_EQ(commands::native_shell(), c.expected) << c.shell.value_or("(unset)");
  }
  // The shell is the seventh field of the passwd entry. The line feed at the end does not belong
  // to it.
  EXPECT_EQ(commands::login_shell_of("me:x:1000:1000:Me,,,:/home/me:/usr/bin/zsh\n"),
            "/usr/bin/zsh");
  EXPECT_EQ(commands::login_shell_of("me:x:1000:1000::/home/me: /bin/fish "), "/bin/fish");
  // Only an absolute path is taken. A bare name, an empty field and a blank line all give no
  // value, so the caller can tell "no usable shell" from a path.
  EXPECT_EQ(commands::login_shell_of("me:x:1000:1000::/home/me:zsh"), std::nullopt);
  EXPECT_EQ(commands::login_shell_of("me:x:1000:1000::/home/me:"), std::nullopt);
  EXPECT_EQ(commands::login_shell_of("  \n"), std::nullopt);
}

TEST(TerminalShellChoice, CommandLinesInAndOutOfFlatpak) {
  // Outside Flatpak the shell is the program itself, with its directory and environment set on the
  // process. The marker in the last argument appears nowhere in the result.
  auto native = commands::build_shell_command(false, "/w s", "/bin/zsh", "velk-pty-m");
  EXPECT_EQ(native.program, "/bin/zsh");
  EXPECT_TRUE(native.args.empty());
  EXPECT_EQ(native.cwd, fs::path("/w s"));
  EXPECT_EQ(native.env_set, (std::map<std::string, std::string>{{"COLORTERM", "truecolor"},
                                                                {"TERM", "xterm-256color"}}));

  TempDir dir;
  const auto marker_file = dir.path() / ".flatpak-info";
  // The file has to exist before its path is set. The path then stays in force until it is reset,
  // which is done right after the command is built and before the checks, so nothing later in this
  // process sees it.
  std::ofstream(marker_file) << "[Application]\n";
  host::set_flatpak_info_path_for_testing(marker_file);
  auto hosted = commands::build_shell_command(true, "/w s", "/bin/zsh", "velk-pty-1234");
  host::reset_flatpak_info_path_for_testing();
  EXPECT_EQ(hosted.program, "flatpak-spawn");
  // The directory and the variables travel as options, because what is set on flatpak-spawn itself
  // is not what the shell on the host gets. script gives the shell a terminal there: -q keeps it
  // quiet, -e passes on the exit code, -c names the command, and /dev/null takes the recording.
  // The marker stands behind "#", so it shows in the command line without changing what runs.
  EXPECT_EQ(hosted.args,
            (std::vector<std::string>{"--host", "--directory=/w s", "--env=TERM=xterm-256color",
                                      "--env=COLORTERM=truecolor", "script", "-qec",
                                      "exec /bin/zsh # velk-pty-1234", "/dev/null"}));
  // Left unset, since "/w s" is a path on the host and need not exist inside the sandbox.
  EXPECT_FALSE(hosted.cwd);
  EXPECT_TRUE(hosted.env_set.empty());
}

}  // namespace
}  // namespace velk::testing
