/*
 * Runs clone, update, refusal and removal of git skill sources against real repositories built in
 * a scratch directory. The fixture makes a bare repository plus a work tree; push_change on the
 * work tree moves the remote, and the next sync has to carry that change into the checkout below
 * cache_root(). A first sync clones and records the checkout's path in the source, and later syncs
 * and discovery rely on that path, so the order of calls on one source matters. Where the exact
 * arguments, a timeout or a silent failure matter, a shell script takes the place of git or
 * flatpak-spawn on PATH.
 */
#include "config/skill_git.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "config/skills.h"
#include "core/host_command.h"
#include "core/runtime.h"
#include "support/skill_fixture.h"

namespace velk::testing {
namespace {

using config::sync_git_skill_source;
using skill_source_kind::Git;

// The reference points into s, so it shows what a later sync stored there. std::get throws if the
// source is not a Git one.
const Git& git_of(const SkillSourceConfig& s) { return std::get<Git>(s.source); }

class GitSyncTest : public SkillTest {
 protected:
  // Two skills go into the first commit, one at the top and one in review/, which is why a fresh
  // clone is expected to yield two.
  GitSyncTest() {
    make_bare_repo(bare(), {{"SKILL.md", "# Top\n"}, {"review/SKILL.md", "# Review v1\n"}}, work());
  }
  fs::path bare() const { return scratch() / "skills.git"; }
  fs::path work() const { return scratch() / "work"; }

  // Without a local_path the sync chooses the directory itself, cache_root() / id, and writes it
  // into the source.
  SkillSourceConfig source(std::string uri, std::optional<std::string> reference = std::nullopt,
                           std::optional<std::string> local_path = std::nullopt) const {
    return SkillSourceConfig::new_git("Repo", std::move(uri), std::move(reference),
                                      std::move(local_path));
  }
  // Reads the checkout from disk through a copy of s, so s must have been synced before, or its
  // local path is still unset.
  std::vector<config::SkillDefinition> discovered(const SkillSourceConfig& s) const {
    AppConfig c;
    c.skill_sources = {s};
    return config::discover_skills(c);
  }
};

TEST_F(GitSyncTest, ClonesIntoTheCacheThenFollowsTheRemote) {
  auto s = source(bare().string());
  ASSERT_TRUE(sync_git_skill_source(s)) << "clone";
  EXPECT_EQ(git_of(s).local_path, (cache_root() / s.id).string());
  auto skills = discovered(s);
  ASSERT_EQ(skills.size(), 2u);
  // Skills come sorted by name, taken here from their headings, so "Review v1" precedes "Top"
  // although the latter lies at the root.
  EXPECT_EQ(skills[0].id, s.id + ":review");
  EXPECT_EQ(skills[1].id, s.id + ":root");

  // The checkout now exists, so this second sync updates it in place instead of cloning.
  push_change(work(), "review/SKILL.md", "# Review v2\n");
  auto r = sync_git_skill_source(s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(cache_root() / s.id / "review" / "SKILL.md"), "# Review v2\n");

  // With a reference the checkout is forced to it, and the failing pull of
  // a detached tag does not count.
  git(work(), {"tag", "v2"});
  // The tag was set before this push and stays on the v2 commit while the branch moves on to v3.
  // Reading v2 after the sync therefore shows that the tag was checked out, not the branch tip.
  push_change(work(), "review/SKILL.md", "# Review v3\n");
  // Id and local path are carried over so that the sync meets the same checkout. The blanks around
  // v2 must be trimmed before git sees the reference.
  s = SkillSourceConfig{s.id, s.name, true, Git{git_of(s).uri, "  v2 ", git_of(s).local_path},
                        "",   ""};
  r = sync_git_skill_source(s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(cache_root() / s.id / "review" / "SKILL.md"), "# Review v2\n");

  // Without a reference a detached checkout cannot be pulled: reported.
  std::get<Git>(s.source).reference = "   ";
  // A reference of blanks only counts as none. The checkout is still detached at v2 from the sync
  // before, so the pull has no branch to follow, and its failure now decides the result.
  r = sync_git_skill_source(s);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

TEST_F(GitSyncTest, CloneWithAReferenceAndIntoAnEmptyDirectory) {
  git(work(), {"tag", "first"});
  // Moves the branch past the tag, so "# Top\n" in the clone can come only from the tagged commit.
  push_change(work(), "SKILL.md", "# Top v2\n");
  fs::path dir = cache_root() / "given";
  // An existing directory is accepted as the clone's target as long as it is empty;
  // FailedClonesAnswerGitsTextAndLeaveNoDirectory covers the one that is not.
  fs::create_directories(dir);
  auto s = source(bare().string(), "first", dir.string());
  auto r = sync_git_skill_source(s);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(read_file(dir / "SKILL.md"), "# Top\n");
}

TEST_F(GitSyncTest, RefusesPathsTheApplicationDoesNotOwnAndTouchesNothing) {
  fs::path outside = scratch() / "outside";
  write_file(outside / "keep.txt", "mine");
  fs::create_directories(cache_root());
  // By its spelling this path lies below the cache root, yet it leads out of it, so comparing path
  // text alone would let it through.
  fs::create_directory_symlink(outside, cache_root() / "sneaky");
  // The refused forms are a plain outside path, one that climbs out with "..", a link, the cache
  // root itself, and a path below the link whose last part does not exist. The last one means
  // links have to be resolved even when the full path is not there yet.
  std::vector<std::string> paths = {outside.string(),
                                    (cache_root() / ".." / ".." / "scratch" / "outside").string(),
                                    (cache_root() / "sneaky").string(), cache_root().string(),
                                    (cache_root() / "sneaky" / "deeper").string()};
  for (const auto& p : paths) {
    SCOPED_TRACE(p);
    auto s = source(bare().string(), std::nullopt, p);
    auto r = sync_git_skill_source(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Git skill source cache path is outside the VELK data directory.");
    // Removal answers success for a path it does not own, although it deletes nothing. True thus
    // means "nothing left to do", not "directory gone".
    EXPECT_TRUE(config::remove_git_cache_if_owned(s));
  }
  EXPECT_EQ(read_file(outside / "keep.txt"), "mine");
  EXPECT_FALSE(fs::exists(outside / ".git"));
  EXPECT_TRUE(fs::is_symlink(cache_root() / "sneaky"));

  // A local source's directory is never removed.
  EXPECT_TRUE(config::remove_git_cache_if_owned(local_source(outside)));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

TEST_F(GitSyncTest, FailedClonesAnswerGitsTextAndLeaveNoDirectory) {
  fs::path taken = cache_root() / "taken";
  write_file(taken / "file", "x");
  auto s = source(bare().string(), std::nullopt, taken.string());
  auto r = sync_git_skill_source(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Git skill source cache path already exists and is not empty: " + taken.string());

  auto missing = source((scratch() / "no-such.git").string());
  auto fresh = (cache_root() / missing.id).string();
  // Set by hand so that the test knows which directory to look for after the failure.
  std::get<Git>(missing.source).local_path = fresh;
  auto a = rt::block_on(config::sync_git_skill_source_blocking(missing, true));
  ASSERT_FALSE(a);
  // The comparison is exact: git's own line comes back without a prefix or a trailing newline.
  EXPECT_EQ(a.error(),
            "fatal: repository '" + (scratch() / "no-such.git").string() + "' does not exist");
  EXPECT_FALSE(fs::exists(fresh));

  // A clone that fails at its checkout is removed as well.
  auto bad_ref = source(bare().string(), "no-such-branch");
  // The address is good, so the clone itself works and fills the directory; only the checkout that
  // follows fails. The cleanup must cover this second step too.
  std::get<Git>(bad_ref.source).local_path = (cache_root() / bad_ref.id).string();
  auto b = rt::block_on(config::sync_git_skill_source_blocking(bad_ref, true));
  ASSERT_FALSE(b);
  EXPECT_NE(b.error().find("no-such-branch"), std::string::npos) << b.error();
  EXPECT_FALSE(fs::exists(cache_root() / bad_ref.id));

  // A directory that was there before the failure stays.
  auto kept = rt::block_on(config::sync_git_skill_source_blocking(s, true));
  ASSERT_FALSE(kept);
  // Only a directory made by the failing call may be removed. This one held a file beforehand and
  // has to keep it.
  EXPECT_TRUE(fs::exists(taken / "file"));
}

TEST_F(GitSyncTest, OptionLikeAddressesAndReferencesNeverReachGit) {
  fs::path stubs = scratch() / "stubs";
  fs::path log = scratch() / "git-was-run";
  // The stub logs each run as one line. For "clone -- URI PATH" the fourth argument is PATH, which
  // it creates so that the target exists afterwards, as it would after a real clone.
  write_script(stubs / "git", "echo \"$@\" >> '" + log.string() +
                                  "'\n"
                                  "if [ \"$1\" = clone ]; then mkdir -p \"$4\"; fi\n");
  ScopedPathPrefix path(stubs);
  // Two of the three values begin with a blank before the dash, so the check has to look at the
  // trimmed text. In the last case the address is fine and the reference alone must stop the run
  // before the clone.
  struct Case {
    std::string uri;
    std::optional<std::string> reference;
    std::string error;
  } cases[] = {
      {"--upload-pack=touch /tmp/pwned", std::nullopt,
       "Git skill source URI must not begin with '-'."},
      {" -u x", std::nullopt, "Git skill source URI must not begin with '-'."},
      {bare().string(), " --orphan=x", "Git skill source reference must not begin with '-'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto s = source(c.uri, c.reference);
    auto r = sync_git_skill_source(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  // The stub creates the log on its first run, so a missing log proves that none of the cases
  // started git.
  EXPECT_FALSE(fs::exists(log));

  // Stored values reach git behind the end of its options.
  auto s = source(bare().string(), "main");
  // In the clone "--" stands before the address, so what follows is not read as an option. In the
  // checkout it stands after the reference, which makes git take main as a revision and not as a
  // file name.
  ASSERT_TRUE(sync_git_skill_source(s));
  EXPECT_EQ(read_file(log), "clone -- " + bare().string() + " " + git_of(s).local_path.value() +
                                "\ncheckout --force main --\n");
}

TEST_F(GitSyncTest, GitRunsAreLimitedAndTheirFailuresWorded) {
  fs::path stubs = scratch() / "stubs";
  // exec replaces the shell with sleep, so the process started as git is itself the one that
  // outlasts the limit. Every other subcommand exits with 128 and prints nothing.
  write_script(stubs / "git", "case \"$1\" in clone) exec sleep 30;; *) exit 128;; esac\n");
  ScopedPathPrefix path(stubs);
  config::ScopedGitTimeout limit(std::chrono::seconds(1));

  auto s = source(bare().string());
  auto r = sync_git_skill_source(s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "git timed out after 1 seconds");

  auto silent = config::run_git(scratch(), {"status"});
  ASSERT_FALSE(silent);
  // With no output from git to pass on, the error is worded from the exit status instead.
  EXPECT_EQ(silent.error(), "git exited with status exit status: 128");
}

TEST_F(GitSyncTest, MissingGitIsAStartFailure) {
  fs::path empty = scratch() / "empty-bin";
  fs::create_directories(empty);
  const char* old = std::getenv("PATH");
  // Copied because the setenv below may invalidate the pointer that getenv returned. PATH is put
  // back before the assertions, as a failing ASSERT leaves the test at once.
  std::string saved = old ? old : "";
  ::setenv("PATH", empty.c_str(), 1);
  auto r = config::run_git(std::nullopt, {"--version"});
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to execute git: ")) << r.error();
}

TEST_F(GitSyncTest, InsideFlatpakGitRunsOnTheHost) {
  fs::path marker = scratch() / "flatpak-info";
  write_file(marker, "[Application]\n");
  host::set_flatpak_info_path_for_testing(marker);
  // The destructor restores the path even when an ASSERT returns early; otherwise later tests in
  // this process would still see the marker.
  struct Reset {
    ~Reset() { host::reset_flatpak_info_path_for_testing(); }
  } reset;

  // Records its arguments, then does what flatpak-spawn --host would.
  fs::path stubs = scratch() / "stubs";
  fs::path log = scratch() / "spawned";
  // Each argument is logged on its own line, with "--" closing a run. The loop then applies the
  // leading options, for example "--env=GIT_ASKPASS=true" becomes an export of GIT_ASKPASS=true,
  // and the first word that is no such option starts the command to exec.
  write_script(stubs / "flatpak-spawn",
               "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() +
                   "'; done\n"
                   "echo '--' >> '" +
                   log.string() +
                   "'\n"
                   "while :; do case \"$1\" in\n"
                   "  --directory=*) cd \"${1#--directory=}\" || exit 1;;\n"
                   "  --env=*) export \"${1#--env=}\";;\n"
                   "  --host) ;;\n"
                   "  *) break;;\n"
                   "esac; shift; done\n"
                   "exec \"$@\"\n");
  ScopedPathPrefix path(stubs);

  auto s = source(bare().string());
  ASSERT_TRUE(sync_git_skill_source(s));
  auto r = sync_git_skill_source(s);
  ASSERT_TRUE(r) << r.error();
  std::string checkout = git_of(s).local_path.value();
  // These two variables keep git from waiting for credentials: the first forbids the terminal
  // prompt, the second names a helper that answers nothing.
  std::string env = "--env=GIT_TERMINAL_PROMPT=0\n--env=GIT_ASKPASS=true\n--host\ngit\n";
  // Three runs are expected. The clone has no --directory, since no checkout exists yet; fetch and
  // pull both name it. The "--" right after clone is git's own argument, the others are the stub's
  // separators.
  EXPECT_EQ(read_file(log), env + "clone\n--\n" + bare().string() + "\n" + checkout + "\n--\n" +
                                "--directory=" + checkout + "\n" + env +
                                "fetch\n--all\n--tags\n--prune\n--\n" + "--directory=" + checkout +
                                "\n" + env + "pull\n--ff-only\n--\n");
  EXPECT_EQ(discovered(s).size(), 2u);
}

// git daemon serving the scratch directory on 127.0.0.1; stopped with the test.
class GitDaemon {
 public:
  explicit GitDaemon(const fs::path& base) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one, which getsockname then reports.
    // The socket is closed before the spawn because the daemon has to bind that port itself.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::close(fd);
    proc::Command c;
    c.program = "git";
    // --export-all serves repositories that carry no export marker file, and --base-path turns the
    // URL path /skills.git into skills.git below base.
    c.args = {"daemon",
              "--reuseaddr",
              "--export-all",
              "--listen=127.0.0.1",
              "--port=" + std::to_string(port_),
              "--base-path=" + base.string(),
              base.string()};
    auto child = proc::Child::spawn(std::move(c), {.stderr_mode = proc::StderrMode::Discard});
    // ASSERT macros cannot be used in a constructor, so a failed spawn is only recorded here and
    // child_ stays empty.
    EXPECT_TRUE(child) << (child ? "" : child.error().message);
    if (child) child_.emplace(std::move(*child));
  }
  std::string url(const std::string& repo) const {
    return "git://127.0.0.1:" + std::to_string(port_) + "/" + repo;
  }
  // Asks until the daemon answers; the attempts, not a clock, bound it.
  bool ready(const std::string& repo) const {
    // Until the daemon listens, ls-remote fails and is retried. 200 attempts with 50 ms between
    // them give at least 10 seconds of waiting.
    for (int i = 0; i < 200; ++i) {
      proc::Command c{.program = "git", .args = {"ls-remote", url(repo)}};
      auto out = proc::run_blocking(std::move(c));
      if (out && out->success()) return true;
      ::usleep(50 * 1000);
    }
    return false;
  }

 private:
  int port_ = 0;
  std::optional<proc::Child> child_;
};

TEST_F(GitSyncTest, ClonesAndUpdatesOverTheGitProtocol) {
  GitDaemon daemon(scratch());
  ASSERT_TRUE(daemon.ready("skills.git"));
  auto s = source(daemon.url("skills.git"));
  auto r = sync_git_skill_source(s);
  ASSERT_TRUE(r) << r.error();
  push_change(work(), "new/SKILL.md", "# New\n");
  r = sync_git_skill_source(s);
  ASSERT_TRUE(r) << r.error();
  // The two skills of the first commit plus the one pushed after the clone.
  EXPECT_EQ(discovered(s).size(), 3u);
}

TEST_F(GitSyncTest, RemovesOwnedCheckoutsAndAcceptsMissingOnes) {
  auto s = source(bare().string());
  ASSERT_TRUE(sync_git_skill_source(s));
  fs::path checkout = git_of(s).local_path.value();
  ASSERT_TRUE(fs::exists(checkout / ".git"));
  EXPECT_TRUE(config::remove_git_cache_if_owned(s));
  EXPECT_FALSE(fs::exists(checkout));
  // The checkout is already gone, and removing it again still succeeds, so callers need not check
  // first.
  EXPECT_TRUE(config::remove_git_cache_if_owned(s));
  EXPECT_TRUE(fs::exists(cache_root()));
}

}  // namespace
}  // namespace velk::testing
