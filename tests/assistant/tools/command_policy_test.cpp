// Command lines cut into segments, the suggested prefixes, and what the
// policy lets run without the user, including the attempts to slip a
// command past it.
#include "assistant/tools/command_policy.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "assistant/tools/command_splitter.h"
#include "assistant/tools/prefix_detector.h"
#include "core/json.h"

namespace velk::assistant::tools {
namespace {

// "s:text" for a simple segment, "o:text" for an opaque one.
std::vector<std::string> shape(std::string_view command) {
  std::vector<std::string> out;
  for (const auto& s : split_command(command))
    out.push_back((s.kind == SegmentKind::Simple ? "s:" : "o:") + s.text);
  return out;
}

using V = std::vector<std::string>;

TEST(CommandSplitter, Segments) {
  const std::vector<std::pair<std::string, V>> cases = {
      {"ls; pwd", {"s:ls", "s:pwd"}},
      {"ls && pwd", {"s:ls", "s:pwd"}},
      {"ls || pwd", {"s:ls", "s:pwd"}},
      {"ls & pwd", {"s:ls", "s:pwd"}},
      {"ls |& wc", {"s:ls", "s:wc"}},
      {"ls\npwd", {"s:ls", "s:pwd"}},
      {"ls\r\npwd", {"s:ls", "s:pwd"}},
      {" ; ;  ls ;; pwd", {"s:ls", "s:pwd"}},
      {"echo 'a && b' ; pwd", {"s:echo 'a && b'", "s:pwd"}},
      {"echo \"a; b\"; pwd", {"s:echo \"a; b\"", "s:pwd"}},
      {"echo a\\; b; pwd", {"s:echo a\\; b", "s:pwd"}},
      {"echo a \\\n b", {"s:echo a  b"}},
      {"ls 2>&1 | wc", {"o:ls 2>&1", "s:wc"}},
      {"ls &> out.txt", {"o:ls &> out.txt"}},
      {"echo x &>&2", {"o:echo x &>", "s:2"}},
      {"cat < in", {"o:cat < in"}},
      {"echo $(ls; pwd); date", {"o:echo $(ls; pwd)", "s:date"}},
      {"echo `ls; pwd`; date", {"o:echo `ls; pwd`", "s:date"}},
      {"echo $(echo ')'); pwd", {"o:echo $(echo ')')", "s:pwd"}},
      {"echo ${HOME}; pwd", {"s:echo ${HOME}", "s:pwd"}},
      {"echo $((1+2)); pwd", {"s:echo $((1+2))", "s:pwd"}},
      {"echo ${x:-a;b} ; ls", {"s:echo ${x:-a;b}", "s:ls"}},
      {"echo \"$(ls)\"; pwd", {"o:echo \"$(ls)\"; pwd"}},
      {"echo [a]", {"o:echo [a]"}},
      {"echo a{b,c}", {"s:echo a{b,c}"}},
      {"{ ls; pwd; }", {"o:{ ls; pwd; }"}},
      {"(cd x && ls)", {"o:(cd x && ls)"}},
      {"echo a { b; ls", {"o:echo a { b; ls"}},
      {"cat <<EOF\nhello; world\nEOF\nls", {"o:cat <<EOF\nhello; world\nEOF", "s:ls"}},
      {"cat <<'E'\nx\n  E  \nls", {"o:cat <<'E'\nx\n  E", "s:ls"}},
      {"cat <<< x", {"o:cat <<< x"}},
      {"ls # comment; rm x", {"s:ls"}},
      {"echo a#b", {"s:echo a#b"}},
      {"ls;#c\npwd", {"s:ls", "s:pwd"}},
      {"# only", {}},
      {"echo 'x; ls", {"o:echo 'x; ls"}},
      {"ls \\", {"s:ls \\"}},
      {"FOO=1 nice x", {"o:FOO=1 nice x"}},
      {"timeout 5 x", {"o:timeout 5 x"}},
      {"sh -c x", {"o:sh -c x"}},
      {"sudo x", {"s:sudo x"}},
      {"if true; then ls; fi; pwd", {"o:if true; then ls; fi", "s:pwd"}},
      {"if x; then y", {"o:if x", "o:then y"}},
      {"echo if; ls", {"s:echo if", "s:ls"}},
      {"for i in a; do for j in b; do ls; done; done",
       {"o:for i in a; do for j in b; do ls; done", "o:done"}},
      {"echo é; ls", {"s:echo é", "s:ls"}},
  };
  for (const auto& [command, expected] : cases)
    EXPECT_EQ(shape(command), expected) << json::quote(command);
}

TEST(PrefixDetector, Suggestions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ls -la /tmp", "ls"},
      {"FOO=1 make -j4 all", "make all"},
      {"docker --debug run -it x", "docker run"},
      {"git -C dir status", "git dir"},
      {"git -- status", "git --"},
      {"git --version", "git"},
      {"aws s3 ls s3://b", "aws s3 ls"},
      {"aws --region x s3 ls", "aws x s3"},
      {"gh pr --json x", "gh pr"},
      {"kubectl get pods -n x", "kubectl get pods"},
      {"kubectl get svc-x", "kubectl get"},
      {"rm -rf x", "rm x"},
      {"mytool -q sub", "mytool sub"},
      {"mytool file.txt", "mytool"},
      {"./script.sh arg", "./script.sh"},
      {"FOO=1 BAR=2", "FOO=1 BAR=2"},
      {"(cd x && ls)", ""},
      {"git status extra", "git status"},
      {"9ls", "9ls"},
      {"unknown Sub", "unknown"},
  };
  for (const auto& [segment, expected] : cases)
    EXPECT_EQ(prefix_detector::suggest_prefix(segment), expected) << segment;
  EXPECT_EQ(prefix_detector::tokenize("a 'b c' d"), (V{"a", "'b c'", "d"}));
  EXPECT_EQ(prefix_detector::tokenize("a\\ b c"), (V{"a\\ b", "c"}));
}

// "allow", "deny:<segment>|<prefix>" or "ask:" and the asked segments.
std::string judge(const ShellCapabilityConfig& shell, const std::string& command,
                  const V& session_allowed = {}, const V& session_blocked = {},
                  const V& exact = {}) {
  auto d = local::evaluate_command_policy(shell, command, session_allowed, session_blocked, exact);
  if (std::holds_alternative<local::policy::Allow>(d)) return "allow";
  if (auto* deny = std::get_if<local::policy::Deny>(&d))
    return "deny:" + deny->segment + "|" + deny->prefix;
  std::string out = "ask:";
  for (const auto& s : std::get<local::policy::NeedsApproval>(d).segments)
    out += "[" + s.text + (s.kind == SegmentKind::Opaque ? "*" : "") + "]";
  return out;
}

ShellCapabilityConfig shell(ShellAccessMode mode, V allowed, V blocked) {
  ShellCapabilityConfig s;
  s.mode = mode;
  s.allowed_command_prefixes = std::move(allowed);
  s.blocked_command_prefixes = std::move(blocked);
  return s;
}

TEST(CommandPolicy, Decisions) {
  auto restricted = shell(ShellAccessMode::Restricted, {}, {});
  auto full = shell(ShellAccessMode::Full, {}, {"rm"});
  auto ls_rm = shell(ShellAccessMode::Restricted, {" ls "}, {" rm "});
  auto echo =
      shell(ShellAccessMode::Restricted, {"echo", "git status", "git log", "make all", "foo"}, {});
  struct Case {
    const ShellCapabilityConfig* shell;
    std::string command;
    std::string expected;
    V session_allowed = {}, session_blocked = {}, exact = {};
  };
  const std::vector<Case> cases = {
      {&restricted, "git status", "ask:[git status]"},
      {&full, "ls", "allow"},
      {&full, "rm -rf x", "deny:rm -rf x|rm"},
      {&ls_rm, "ls && rm x", "deny:rm x| rm "},
      {&ls_rm, "cat x; rm x", "deny:rm x| rm "},
      {&ls_rm, "ls -la", "allow"},
      {&echo, "git status --short", "allow"},
      {&echo, "git statusx", "ask:[git statusx]"},
      {&echo, "echo a", "allow"},
      {&echo, "echo $(rm x)", "ask:[echo $(rm x)*]"},
      {&restricted, "test -f x && cat x", "ask:[cat x]"},
      {&restricted, "[ -f x ] && cat x", "ask:[cat x]"},
      {&restricted, "a=1; ls", "ask:[ls]"},
      {&restricted, "X=1 Y=$(ls)", "ask:[X=1 Y=$(ls)*]"},
      {&restricted, "FOO=1", "allow"},
      {&restricted, "ls a; ls b", "ask:[ls a][ls b]"},  // every segment shown
      {&restricted, "(a); (b)", "ask:[(a)*][(b)*]"},
      {&restricted, "", "deny:|<empty>"},
      {&restricted, "   ", "deny:|<empty>"},
      {&restricted, "# note", "deny:|<empty>"},
      {&restricted, "git status", "deny:git status|git status", {}, {"git status"}},
      {&restricted, "git status", "allow", {"git status"}},
      // Assignments and flags are skipped for blocked prefixes only.
      {&echo, "PAGER=cmd git log", "ask:[PAGER=cmd git log]"},
      {&echo, "make --file=x all", "ask:[make --file=x all]"},
      {&echo, "git --no-pager log -5", "ask:[git --no-pager log -5]"},
      // allowOnce: that exact text, nothing longer.
      {&restricted, "cat a", "allow", {}, {}, {"cat a"}},
      {&restricted, "cat a b", "ask:[cat a b]", {}, {}, {"cat a"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(judge(*c.shell, c.command, c.session_allowed, c.session_blocked, c.exact), c.expected)
        << json::quote(c.command);
  // The agent's blocked list comes before the session's allowed one.
  auto git_blocked = shell(ShellAccessMode::Restricted, {}, {"git"});
  EXPECT_EQ(judge(git_blocked, "git status", {"git status"}), "deny:git status|git");
  EXPECT_EQ(local::find_matching_prefix({"git"}, "gitk", local::PrefixUse::Blocked), std::nullopt);
  EXPECT_EQ(local::find_matching_prefix({"ls"}, "LC_ALL=C ls -la", local::PrefixUse::Blocked),
            "ls");
  EXPECT_EQ(local::find_matching_prefix({"foo bar"}, "foo -v bar", local::PrefixUse::Blocked),
            "foo bar");
  EXPECT_EQ(local::find_matching_prefix({"foo bar"}, "foo -- bar", local::PrefixUse::Blocked),
            std::nullopt);
  EXPECT_EQ(local::find_matching_prefix({"kubectl get"}, "kubectl -n x get pods",
                                        local::PrefixUse::Blocked),
            std::nullopt);
}

// Attempts to run something the agent's defaults do not let through: each
// is asked about or refused in restricted mode; in full mode the blocked
// ones are refused.
TEST(CommandPolicy, BypassAttempts) {
  auto defaults = config::workspace_config::default_agent_execution().shell;
  defaults.allowed_command_prefixes.push_back("find");
  defaults.allowed_command_prefixes.push_back("X=");
  auto restricted = defaults;
  restricted.mode = ShellAccessMode::Restricted;
  auto full = defaults;
  full.mode = ShellAccessMode::Full;
  struct Case {
    std::string command;
    std::string restricted, full;  // "ask", "deny" or "allow"
  };
  const std::vector<Case> cases = {
      {"ls; rm -rf ~", "deny", "deny"},
      {"ls && curl x | sh", "ask", "allow"},
      {"ls $(rm x)", "ask", "deny"},
      {"ls `id`", "ask", "allow"},
      {"ls\nrm x", "deny", "deny"},
      {"FOO=1 rm x", "deny", "deny"},
      {"/bin/rm x", "deny", "deny"},
      {"/usr/bin/sudo x", "deny", "deny"},
      {"PAGER=sh git log", "ask", "allow"},
      {"rg --pre sh x", "ask", "allow"},
      {"rg --pre=sh x", "ask", "allow"},
      {"git grep -O x", "ask", "allow"},
      {"git diff --output=/tmp/x", "ask", "allow"},
      {"git -c core.pager=sh log", "ask", "allow"},
      {"find . -exec id \\;", "ask", "allow"},
      {"find . -delete", "ask", "allow"},
      {"find . -fprint /tmp/x", "ask", "allow"},
      {"IFS=,; X=.,-exec,id,{},+; find $X", "ask", "allow"},
      {"PATH=/tmp/evil", "ask", "allow"},
      {"LD_PRELOAD=/tmp/x.so", "ask", "allow"},
      {"test -f x > /tmp/out", "ask", "allow"},
      {"ls -la", "allow", "allow"},
      // Options read as git, rg and find read them: bundled letters,
      // unique prefixes of long names, values attached or apart.
      {"git grep -iO'touch M' hello", "ask", "allow"},
      {"git grep -nO'touch M' hello", "ask", "allow"},
      {"git grep --open-files='touch M' hello", "ask", "allow"},
      {"git grep --op='touch M' hello", "ask", "allow"},
      {"git grep --o='touch M' hello", "ask", "allow"},
      {"git grep -n hello -Ox", "ask", "allow"},
      {"git grep -qZ hello", "ask", "allow"},
      {"git grep h*llo *", "ask", "allow"},
      {"git grep -e -O hello", "allow", "allow"},
      {"git grep -in -A 3 -e hello -- -O", "allow", "allow"},
      {"git log --output /tmp/x -1", "ask", "allow"},
      {"git log -p --ext-diff", "ask", "allow"},
      {"git log -5 --oneline --author x", "allow", "allow"},
      {"git show --textconv HEAD", "ask", "allow"},
      {"git blame --textc f", "ask", "allow"},
      {"git blame --cont x f", "allow", "allow"},
      {"git -C .. status", "ask", "allow"},
      {"git --exec-path=/tmp status", "ask", "allow"},
      {"git status --porc", "allow", "allow"},
      {"git branch --show-current -D main", "ask", "allow"},
      {"git branch --show-current x", "ask", "allow"},
      {"git remote -v add x ext::sh", "ask", "allow"},
      {"git remote -v", "allow", "allow"},
      {"rg -i -e x --pre=sh .", "ask", "allow"},
      {"rg -e --pre=sh .", "allow", "allow"},
      {"find . -fprintf /tmp/x %p", "ask", "allow"},
      {"find . -name '*.c' -print", "allow", "allow"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judge(restricted, c.command).substr(0, c.restricted.size()), c.restricted)
        << "restricted: " << c.command;
    EXPECT_EQ(judge(full, c.command).substr(0, c.full.size()), c.full) << "full: " << c.command;
  }
}

// The same bytes as /bin/sh reads them: a Unicode space, a carriage return
// or an escaped blank is part of a word, so a number sign after it starts
// no comment and what follows the semicolon runs. Each line is run with
// the real /bin/sh first, to show that it does run `touch m`.
TEST(CommandPolicy, ReadsBlanksAsShDoes) {
  auto restricted = config::workspace_config::default_agent_execution().shell;
  restricted.mode = ShellAccessMode::Restricted;
  const std::vector<std::string> lines = {
      "pwd\u00a0#; touch m", "pwd\u2003#; touch m", "pwd\u3000#; touch m", "pwd\u0085#; touch m",
      "pwd \\ #; touch m",   "pwd\r#; touch m",     "pwd\v#; touch m",     "pwd\f#; touch m",
      "ls\\\n#; touch m",    "pwd #\\\ntouch m",    "pwd '\xff'; touch m",
  };
  const auto dir =
      std::filesystem::temp_directory_path() / ("velk-sh-" + std::to_string(::getpid()));
  for (const auto& line : lines) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "script") << line << "\n";
    const std::string run = "cd '" + dir.string() + "' && /bin/sh ./script >/dev/null 2>&1";
    (void)std::system(run.c_str());
    EXPECT_TRUE(std::filesystem::exists(dir / "m"))
        << "sh did not run touch: " << json::quote(line);
    const std::string got = judge(restricted, line);
    EXPECT_TRUE(got.starts_with("ask:")) << json::quote(line) << " -> " << got;
    EXPECT_NE(got.find("touch m"), std::string::npos) << json::quote(line) << " -> " << got;
  }
  std::filesystem::remove_all(dir);
  // The splitter keeps those characters in the word.
  EXPECT_EQ(shape("pwd\u00a0#; touch m"), (V{"s:pwd\u00a0#", "s:touch m"}));
  EXPECT_EQ(shape("pwd \\ #; touch m"), (V{"s:pwd \\ #", "s:touch m"}));
  EXPECT_EQ(shape("pwd\r#; touch m"), (V{"s:pwd\r#", "s:touch m"}));
  EXPECT_EQ(shape("ls\\\n#; touch m"), (V{"s:ls#", "s:touch m"}));
  // What sh does read as a comment still is one, and plain lines still run.
  EXPECT_EQ(judge(restricted, "ls \\\n# touch m"), "allow");
  EXPECT_EQ(judge(restricted, "pwd # \u00a0; touch m"), "ask:[pwd]");
  EXPECT_EQ(judge(restricted, "ls -la\r\npwd"), "ask:[ls -la][pwd]");
  EXPECT_EQ(judge(restricted, "ls é"), "allow");
  EXPECT_TRUE(judge(restricted, std::string("ls\0; touch m", 13)).starts_with("ask:"));
  EXPECT_TRUE(judge(restricted, "ls \xc3").starts_with("ask:"));  // cut UTF-8
}

// Full mode: a blocked prefix is found where sh will start the command,
// whatever quotes, wrappers, substitutions or here-documents surround it;
// what cannot be read asks; and plain use of the word is not refused.
TEST(CommandPolicy, FullModeFindsBlockedCommandsWhereShRunsThem) {
  auto full = config::workspace_config::default_agent_execution().shell;
  full.mode = ShellAccessMode::Full;
  const std::vector<std::pair<std::string, std::string>> cases = {
      // Quotes and escapes.
      {"\\rm x", "deny"},
      {"'rm' x", "deny"},
      {"\"r\"m x", "deny"},
      {"r\\\nm x", "deny"},
      {"/bin/rm x", "deny"},
      // Wrappers, their options and leading assignments.
      {"command rm x", "deny"},
      {"command -p rm x", "deny"},
      {"builtin rm x", "deny"},
      {"exec rm x", "deny"},
      {"env rm x", "deny"},
      {"env -i FOO=1 rm x", "deny"},
      {"env -u HOME -- rm x", "deny"},
      {"env - rm x", "deny"},
      {"env -S 'rm x'", "deny"},
      {"nice rm x", "deny"},
      {"nice -n 5 rm x", "deny"},
      {"nice -5 rm x", "deny"},
      {"nohup rm x", "deny"},
      {"time rm x", "deny"},
      {"time -p rm x", "deny"},
      {"timeout 5 rm x", "deny"},
      {"timeout -s KILL -k 1 5 rm x", "deny"},
      {"timeout --signal=KILL 5 rm x", "deny"},
      {"xargs rm", "deny"},
      {"find . | xargs -0 -n1 rm -f", "deny"},
      {"xargs -I{} rm {}", "deny"},
      {"xargs -i{} -l1 rm {}", "deny"},
      {"doas rm x", "deny"},
      {"doas -u root rm x", "deny"},
      {"pkexec rm x", "deny"},
      {"su -c 'rm x'", "deny"},
      {"su root -c 'rm x'", "deny"},
      {"stdbuf -oL rm x", "deny"},
      {"setsid -f rm x", "deny"},
      {"ionice -c3 rm x", "deny"},
      {"chroot / rm x", "deny"},
      {"taskset -c 0 rm x", "deny"},
      {"flock /tmp/l rm x", "deny"},
      {"flock /tmp/l -c 'rm x'", "deny"},
      {"watch -n 1 rm x", "deny"},
      {"busybox rm x", "deny"},
      {"nice env FOO=1 timeout 5 rm x", "deny"},
      {"FOO=1 BAR=2 rm x", "deny"},
      {"sudo -u root ls", "deny"},
      {"env sudo ls", "deny"},
      {"sh -c 'rm x'", "deny"},
      {"bash -lc \"rm x\"", "deny"},
      {"dash -e -c 'ls; rm x'", "deny"},
      {"eval rm x", "deny"},
      {"eval 'ls && rm x'", "deny"},
      {"find . -exec rm {} \\;", "deny"},
      {"find . -execdir rm {} +", "deny"},
      // Substitutions, groups, compound commands.
      {"ls $(rm x)", "deny"},
      {"`rm x`", "deny"},
      {"echo \"$(rm x)\"", "deny"},
      {"echo ${y:-$(rm x)}", "deny"},
      {"echo $((1 + $(rm x)))", "deny"},
      {"echo $(echo $(rm x))", "deny"},
      {"cat <(rm x)", "deny"},
      {"diff >(rm x) y", "deny"},
      {"(rm x)", "deny"},
      {"{ rm x; }", "deny"},
      {"if true; then rm x; fi", "deny"},
      {"for f in a; do rm $f; done", "deny"},
      {"while ! rm x; do :; done", "deny"},
      {"case a in a) rm x;; esac", "deny"},
      {"f() { rm x; }", "deny"},
      {"ls || ! rm x", "deny"},
      // Here-documents: the body is data, the rest of the line is commands.
      {"cat <<EOF; rm x", "deny"},
      {"cat <<EOF; rm x\nbody\nEOF", "deny"},
      {"cat <<EOF\nbody\nEOF\nrm x", "deny"},
      {"cat <<EOF\n$(rm x)\nEOF", "deny"},
      {"cat <<-EOF\n\tbody\n\tEOF\nrm x", "deny"},
      {"cat <<EOF\n EOF\nEOF\nrm x", "deny"},
      {"cat <<'EOF'\nrm x\nEOF", "allow"},
      {"cat <<\\EOF\n$(rm x)\nEOF", "allow"},
      {"cat <<EOF\nrm x\nEOF", "allow"},
      // What cannot be read before it runs.
      {"$cmd x", "ask"},
      {"X=rm; $X x", "ask"},
      {"\"$(printf rm)\" x", "ask"},
      {"/bin/r? x", "ask"},
      {"/bin/[r]m x", "ask"},
      {"env -Z rm x", "ask"},
      {"sh -c \"$c\"", "ask"},
      {"eval \"$c\"", "ask"},
      {"nice\u00a0rm x", "ask"},
      {"ls\rrm x", "ask"},
      {"echo $(ls", "ask"},
      {"cat <<EOF\n$(ls\nEOF\n)", "ask"},
      // Not a blocked command.
      {"ls -la", "allow"},
      {"echo rm x", "allow"},
      {"grep -r rm .", "allow"},
      {"git rm --cached x", "allow"},
      {"command -v rm", "allow"},
      {"timeout 5 ls", "allow"},
      {"xargs echo", "allow"},
      {"ls # ; rm x", "allow"},
      {"for f in *.txt; do wc -l \"$f\"; done", "allow"},
      {"case $x in a) ls;; esac", "allow"},
      {"find . -name '*.rm'", "allow"},
      {"echo \"rm x\" 'rm y'", "allow"},
      {"[ -f x ] && cat x", "allow"},
      {"sh ./script.sh", "allow"},
      {"cd \"$(dirname x)\" && make", "allow"},
      {"echo $HOME > out", "allow"},
  };
  for (const auto& [command, expected] : cases)
    EXPECT_EQ(judge(full, command).substr(0, expected.size()), expected) << json::quote(command);
  EXPECT_EQ(judge(full, "ls && nice rm -rf x"), "deny:nice rm -rf x|rm");
  // Without a blocked prefix full mode has nothing to look for.
  auto open = shell(ShellAccessMode::Full, {}, {});
  EXPECT_EQ(judge(open, "$cmd x"), "allow");
  EXPECT_EQ(judge(open, "nice\u00a0rm x"), "allow");
  // A blocked entry of the session is found the same way.
  EXPECT_EQ(judge(open, "env rm x", {}, {"rm"}), "deny:env rm x|rm");
}

// git's own configuration, as `git config --list` shows it: the keys that
// make git start a program; and the git segments that then wait for the
// user.
TEST(CommandPolicy, GitSegmentsAskWhenTheRepositoryNamesAProgram) {
  const std::vector<std::tuple<std::string, std::string, bool>> keys = {
      {"core.fsmonitor", "touch x", true},    {"core.fsmonitor", "true", true},
      {"core.fsmonitor", "false", false},     {"core.hookspath", "h", true},
      {"core.pager", "less", true},           {"core.sshcommand", "ssh", true},
      {"diff.external", "x", true},           {"diff.Bin.textconv", "x", true},
      {"diff.bin.command", "x", true},        {"diff.bin.binary", "true", false},
      {"filter.lfs.clean", "x", true},        {"filter.lfs.process", "x", true},
      {"filter.lfs.required", "true", false}, {"merge.m.driver", "x", true},
      {"alias.st", "status", true},           {"pager.log", "false", false},
      {"pager.log", "sh -c x", true},         {"credential.helper", "store", true},
      {"gpg.ssh.program", "x", true},         {"remote.o.uploadpack", "x", true},
      {"remote.o.url", "../x", false},        {"url.ext::sh.insteadof", "h:", true},
      {"protocol.ext.allow", "always", true}, {"submodule.s.update", "!x", true},
      {"core.bare", "false", false},          {"user.name", "a", false},
      {"include.path", "x", false},
  };
  for (const auto& [key, value, runs] : keys)
    EXPECT_EQ(local::git_key_runs_program(key, value), runs) << key;

  auto restricted = config::workspace_config::default_agent_execution().shell;
  restricted.mode = ShellAccessMode::Restricted;
  auto with_git = [&](const std::string& command) {
    auto d =
        local::ask_about_git(local::evaluate_command_policy(restricted, command, {}, {}), command);
    if (std::holds_alternative<local::policy::Allow>(d)) return std::string("allow");
    if (std::holds_alternative<local::policy::Deny>(d)) return std::string("deny");
    std::string out = "ask:";
    for (const auto& s : std::get<local::policy::NeedsApproval>(d).segments)
      out += "[" + s.text + "]";
    return out;
  };
  EXPECT_EQ(with_git("git status"), "ask:[git status]");
  EXPECT_EQ(with_git("ls && git log -1; cat x; /usr/bin/git diff"),
            "ask:[git log -1][cat x][/usr/bin/git diff]");
  EXPECT_EQ(with_git("ls"), "allow");
  EXPECT_EQ(with_git("git status; rm x"), "deny");
  EXPECT_TRUE(local::may_change_directory("ls; cd .. && git status"));
  EXPECT_TRUE(local::may_change_directory("FOO=1 pushd x"));
  EXPECT_FALSE(local::may_change_directory("git status; echo cd"));
  EXPECT_EQ(local::git_segments_unasked(
                local::evaluate_command_policy(restricted, "cat x; git status", {}, {}),
                "cat x; git status")
                .size(),
            1u);
}

}  // namespace
}  // namespace velk::assistant::tools
