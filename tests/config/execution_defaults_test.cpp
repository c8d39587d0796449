// The capabilities a new agent starts with, and the cleaning of the allowed
// prefixes.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "config/config_home.h"
#include "config/execution.h"
#include "core/codec.h"

namespace velk {
namespace {

// The fixture is built before each test body runs, so the HOME value a body sets afterwards is the
// one default_agent_execution() reads.
class AgentDefaults : public ::testing::Test {
 protected:
  testing::ConfigHome home_;
};

TEST_F(AgentDefaults, HomeGrantAndBuiltinPrefixes) {
  ::setenv("HOME", "/home/ann", 1);
  auto d = config::workspace_config::default_agent_execution();
  EXPECT_EQ(
      json::to_text(d),
      R"({"sandbox":{"network":"enabled","sessionBus":"allow"},)"
      R"("filesystem":{"extraPaths":[{"path":"/home/ann","access":"read_only"}]},)"
      R"("shell":{"mode":"off","allowedCommandPrefixes":["pwd","cd","ls","rg","grep","head","tail","wc","file","stat","du","df","date","whoami","uname","which","git status","git diff","git log","git show","git rev-parse","git ls-files","git grep","git blame","git branch --show-current","git remote -v"],)"
      R"("blockedCommandPrefixes":["rm","sudo","chmod","chown","dd","mkfs","mount","umount","shutdown","reboot"]},)"
      R"("web":{"enabled":false}})");
  // A second call must give an equal record, so the default may hold nothing made per call, such
  // as a fresh id or a time.
  EXPECT_EQ(d, config::workspace_config::default_agent_execution());
  // The built-in list has to be trimmed and free of repeats already: cleaning it must return the
  // same entries in the same order.
  EXPECT_EQ(d.shell.effective_allowed_command_prefixes(), d.shell.allowed_command_prefixes);
  // Only the grant and the allowed prefixes differ from the record default.
  auto base = d;
  base.filesystem.extra_paths.clear();
  base.shell.allowed_command_prefixes.clear();
  EXPECT_EQ(base, ExecutionCapabilityConfig::defaults());
}

TEST_F(AgentDefaults, HomeTextIsTakenAsItIs) {
  for (const char* home : {"/home/ann/", "relative/home", "/home/\xff"}) {
    ::setenv("HOME", home, 1);
    auto d = config::workspace_config::default_agent_execution();
    ASSERT_EQ(d.filesystem.extra_paths.size(), 1u) << home;
    // The byte 0xFF cannot occur in UTF-8, so it comes back as U+FFFD, the bytes EF BF BD. The
    // trailing slash and the relative path pass through unchanged.
    const std::string want = std::string(home) == "/home/\xff" ? "/home/\xEF\xBF\xBD" : home;
    EXPECT_EQ(d.filesystem.extra_paths[0].path, want);
    EXPECT_FALSE(d.filesystem.extra_paths[0].origin.has_value());
  }
}

TEST_F(AgentDefaults, EmptyHomeFallsBackToTheUserDatabase) {
  ::setenv("HOME", "", 1);
  const passwd* pw = ::getpwuid(::getuid());
  auto d = config::workspace_config::default_agent_execution();
  // The expected result depends on the account running the test. When the database gives no home
  // either, there is no grant at all rather than one with an empty path.
  if (pw && pw->pw_dir && *pw->pw_dir) {
    ASSERT_EQ(d.filesystem.extra_paths.size(), 1u);
    EXPECT_EQ(d.filesystem.extra_paths[0].path, pw->pw_dir);
  } else {
    EXPECT_TRUE(d.filesystem.extra_paths.empty());
  }
}

TEST_F(AgentDefaults, EffectivePrefixesTrimDropEmptyAndRepeats) {
  ShellCapabilityConfig shell;
  // Adjacent literals join into one entry. They are split because a hex escape takes every hex
  // digit after it, so "\x80df" would swallow the d and f. The no-break space alone trims to
  // nothing and is dropped, and the ideographic space and line separator around df are trimmed.
  // Inner spaces and case count, so three git entries remain.
  shell.allowed_command_prefixes = {" ls ",
                                    "ls",
                                    "",
                                    "   ",
                                    "git status",
                                    "Git Status",
                                    "git  status",
                                    "\tpwd\n",
                                    "\xC2\xA0",
                                    "\xE3\x80\x80"
                                    "df"
                                    "\xE2\x80\xA8",
                                    "pwd",
                                    "a\xC2\xA0"
                                    "b"};
  // The copy shows that cleaning works on the returned list and leaves the stored prefixes as they
  // were.
  const auto stored = shell;
  EXPECT_EQ(shell.effective_allowed_command_prefixes(),
            (std::vector<std::string>{"ls", "git status", "Git Status", "git  status", "pwd", "df",
                                      "a\xC2\xA0"
                                      "b"}));
  EXPECT_EQ(shell, stored);
  EXPECT_TRUE(ShellCapabilityConfig{}.effective_allowed_command_prefixes().empty());
}

}  // namespace
}  // namespace velk
