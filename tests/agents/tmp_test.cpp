// The application's temporary directory: where it is, how it is cleared, and
// the lease that keeps one instance from clearing what another one uses.
#include "agents/tmp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "core/log.h"
#include "core/process.h"
#include "core/runtime.h"
#include "support/temp_home.h"

namespace velk::agents::tmp {
namespace {

namespace fs = std::filesystem;

// ours() keeps only records with this target, so messages logged by other code do not disturb the
// counts.
constexpr std::string_view kTarget = "velk_lib::agents::tmp";
constexpr const char* kInUse = "Temporary directory in use by another instance; not cleared";

// XDG_CONFIG_HOME points into a temporary home during each test, so clearing works on paths below
// it and not on the user's real configuration.
class TmpDirTest : public ::testing::Test {
 protected:
  TmpDirTest() {
    // The value is copied before set_xdg changes the environment, since setenv may invalidate the
    // pointer from getenv. If the variable was unset, old_xdg_ stays empty and the destructor
    // unsets it again.
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) old_xdg_ = v;
    set_xdg(config().string());
  }
  ~TmpDirTest() override { set_xdg(old_xdg_); }

  // No value removes the variable, while an empty string sets it to empty. The tests treat these
  // as separate cases.
  static void set_xdg(const std::optional<std::string>& value) {
    if (value)
      ::setenv("XDG_CONFIG_HOME", value->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
  }

  fs::path config() const { return home_.root() / "xdg"; }
  fs::path velk_dir() const { return config() / "velk"; }
  fs::path tmp() const { return velk_dir() / "tmp"; }
  // The lock file lies beside the directory, not inside it, so clearing the tree does not delete
  // the file that instances lock.
  fs::path lock_file() const { return velk_dir() / "tmp.lock"; }

  static void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
  }

  static std::vector<log::Record> ours(const log::Capture& cap) {
    std::vector<log::Record> out;
    for (auto& r : cap.records())
      if (r.target == kTarget) out.push_back(r);
    return out;
  }

  // lstat looks at a link itself and not its target. The mask drops the file type and keeps the
  // permission bits, so the result compares directly with values such as 0700.
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  testing::TempHome home_;
  std::optional<std::string> old_xdg_;
};

TEST_F(TmpDirTest, TheConfigurationDirectoryIsXdgOnlyWhenAbsolute) {
  auto dot_config = home_.user_home() / ".config";
  // Only an absolute path is taken. Relative, empty and unset values all fall back to .config in
  // the home directory.
  const std::pair<std::optional<std::string>, fs::path> cases[] = {
      {config().string(), config()},
      {"relative/config", dot_config},
      {"", dot_config},
      {std::nullopt, dot_config},
  };
  for (const auto& [xdg, expected] : cases) {
    set_xdg(xdg);
    EXPECT_EQ(config_dir(), expected) << xdg.value_or("<unset>");
    // The variable changes between rows, so both functions must read it on each call and not
    // remember an earlier answer.
    EXPECT_EQ(tmp_dir(), expected / "velk" / "tmp");
  }
}

TEST_F(TmpDirTest, NoDirectoryMeansNothingDoneAndNothingLogged) {
  log::Capture cap;
  clear_tmp_dir();
  EXPECT_TRUE(ours(cap).empty());
  // Clearing must not create the parent directories as a side effect.
  EXPECT_FALSE(fs::exists(config()));
}

TEST_F(TmpDirTest, TheWholeTreeGoesButLinksAreNotFollowed) {
  touch(tmp() / "mcp.json");
  touch(tmp() / "a" / "b" / "deep.json");
  auto outside = home_.root() / "outside";
  touch(outside / "keep.txt");
  // The link sits inside the tree, so a removal that followed it would delete keep.txt.
  fs::create_directory_symlink(outside, tmp() / "a" / "link");

  log::Capture cap;
  clear_tmp_dir();

  // symlink_status does not follow links, so even a dangling link left at the path would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp())));
  EXPECT_TRUE(fs::is_directory(velk_dir()));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  auto records = ours(cap);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Debug);
  EXPECT_EQ(records[0].message, "Cleared velk tmp directory");
  EXPECT_EQ(records[0].field("path"), tmp().string());
}

TEST_F(TmpDirTest, ARelativeXdgIsIgnoredForTheHomesConfig) {
  set_xdg("relative/config");
  auto under_home = home_.user_home() / ".config" / "velk" / "tmp";
  touch(under_home / "old.json");

  log::Capture cap;
  clear_tmp_dir();

  EXPECT_FALSE(fs::exists(under_home));
  ASSERT_EQ(cap.find("Cleared velk tmp directory").size(), 1u);
  EXPECT_EQ(cap.find("Cleared velk tmp directory")[0].field("path"), under_home.string());
}

TEST_F(TmpDirTest, ALinkAtThePathIsRemovedAndItsTargetKept) {
  auto elsewhere = home_.root() / "elsewhere";
  touch(elsewhere / "precious.txt");
  fs::create_directories(velk_dir());
  // Here the temporary path itself is the link. Removing it must take away the link and not walk
  // into the directory behind it.
  fs::create_directory_symlink(elsewhere, tmp());

  log::Capture cap;
  clear_tmp_dir();

  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp())));
  EXPECT_TRUE(fs::exists(elsewhere / "precious.txt"));
  EXPECT_EQ(cap.find("Cleared velk tmp directory").size(), 1u);
}

TEST_F(TmpDirTest, ARemovalThatFailsWarnsAndKeepsGoing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root removes read-only directories";
  touch(tmp() / "stuck" / "file");
  // Without write permission the directory can be listed, but the file in it cannot be unlinked,
  // so the removal fails partway.
  fs::permissions(tmp() / "stuck", fs::perms::owner_read | fs::perms::owner_exec);

  log::Capture cap;
  clear_tmp_dir();
  // The permissions come back before the assertions, which may leave the test early, so that the
  // tree can be deleted afterwards.
  fs::permissions(tmp() / "stuck", fs::perms::owner_all);

  auto records = ours(cap);
  // A single record means that the warning replaces the success message and does not come in
  // addition to it.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].message, "Failed to clear velk tmp directory");
  EXPECT_EQ(records[0].field("path"), tmp().string());
  EXPECT_EQ(records[0].field("error"), "Permission denied (os error 13)");
}

// --- the lease ---------------------------------------------------------------

TEST_F(TmpDirTest, TheFirstLeaseMakesAPrivateDirectoryAndLockFile) {
  // The lease is a temporary and is released at the end of this statement. The lock file stays
  // behind, which is why its mode can be read below.
  EXPECT_TRUE(acquire_tmp_dir_and_clear().held());
  EXPECT_EQ(mode_of(velk_dir()), 0700u);
  EXPECT_EQ(mode_of(lock_file()), 0600u);
  EXPECT_FALSE(fs::exists(tmp())) << "the directory is not made here";
}

TEST_F(TmpDirTest, OnlyTheFirstLeaseClears) {
  touch(tmp() / "left-over");
  auto first = acquire_tmp_dir_and_clear();
  ASSERT_TRUE(first.held());
  EXPECT_FALSE(fs::exists(tmp()));

  // A second instance while the first runs: the first one's files stay.
  touch(tmp() / "in-use");
  // The capture starts after the first lease, so the message from that clearing is not recorded.
  log::Capture cap;
  // Two leases in one process stand in for two instances. This works because the locks conflict
  // per opened file, not per process.
  auto second = acquire_tmp_dir_and_clear();
  ASSERT_TRUE(second.held());
  EXPECT_TRUE(fs::exists(tmp() / "in-use"));
  auto in_use = cap.find(kInUse);
  ASSERT_EQ(in_use.size(), 1u);
  EXPECT_EQ(in_use[0].level, log::Level::Debug);
  EXPECT_EQ(in_use[0].field("path"), tmp().string());

  // A moved lease still holds; only when every holder is gone does the
  // next start clear.
  auto moved = std::move(second);
  EXPECT_TRUE(moved.held());
  // The moved-from lease no longer holds anything, so its destruction cannot release the lock
  // under the new owner.
  EXPECT_FALSE(second.held());
  // Assigning an empty lease releases the first one, but the moved one still holds the lock, so
  // the acquisition on the next line must leave the file alone.
  first = TmpDirLease();
  EXPECT_TRUE(acquire_tmp_dir_and_clear().held());
  EXPECT_TRUE(fs::exists(tmp() / "in-use"));
  // This releases the last holder, so the next acquisition finds the lock free and clears.
  moved = TmpDirLease();
  auto last = acquire_tmp_dir_and_clear();
  EXPECT_TRUE(last.held());
  EXPECT_FALSE(fs::exists(tmp()));
}

TEST_F(TmpDirTest, TheLeaseIsASharedLockOtherProcessesSee) {
  // With -n the flock program exits with 1 instead of waiting when the lock is refused. When it
  // gets the lock, the result is the exit code of "true", which is 0. A command that could not be
  // run yields no value and matches neither.
  auto run_flock = [&](std::vector<std::string> args) {
    proc::Command command;
    command.program = "flock";
    command.args = std::move(args);
    auto out = proc::run_blocking(std::move(command));
    EXPECT_TRUE(out);
    return out ? std::optional<int>(out->exit_code) : std::nullopt;
  };

  {
    auto lease = acquire_tmp_dir_and_clear();
    ASSERT_TRUE(lease.held());
    // Refusing an exclusive lock while granting a shared one is what shows that the lease is
    // shared.
    EXPECT_EQ(run_flock({"-n", "-x", lock_file().string(), "true"}), 1);
    EXPECT_EQ(run_flock({"-n", "-s", lock_file().string(), "true"}), 0);
  }
  EXPECT_EQ(run_flock({"-n", "-x", lock_file().string(), "true"}), 0);

  // Another process holding a shared lock: nothing is cleared. Only flock
  // itself holds it (-o), so the lock is gone once the leader has exited.
  proc::Command holder;
  holder.program = "flock";
  // The shell prints "locked" only once flock has the lock, so reading that line is the signal to
  // go on. The read that follows waits for input and so keeps the lock held.
  holder.args = {"-o", "-s", lock_file().string(), "-c", "echo locked; read never"};
  auto child = proc::Child::spawn(std::move(holder));
  ASSERT_TRUE(child);
  auto line = rt::block_on(child->read_line_stdout());
  ASSERT_EQ(line, "locked");
  touch(tmp() / "theirs");
  {
    // The inner scope ends this lease before the last step, which needs a lock without any holder.
    log::Capture cap;
    auto lease = acquire_tmp_dir_and_clear();
    EXPECT_TRUE(lease.held());
    EXPECT_TRUE(fs::exists(tmp() / "theirs"));
    EXPECT_EQ(cap.find(kInUse).size(), 1u);
  }
  child->kill();
  // The kill alone does not mean the process has gone. Waiting for its exit ensures that its lock
  // is released before the next acquisition.
  rt::block_on(child->wait());
  EXPECT_TRUE(acquire_tmp_dir_and_clear().held());
  EXPECT_FALSE(fs::exists(tmp()));
}

TEST_F(TmpDirTest, WithoutALockNothingIsCleared) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  touch(tmp() / "maybe-someone-elses");
  // The lock file cannot be created in a directory without write permission. The temporary
  // directory inside stays writable, so the file in it could still be deleted, and its survival
  // shows that clearing was not attempted.
  fs::permissions(velk_dir(), fs::perms::owner_read | fs::perms::owner_exec);

  log::Capture cap;
  auto lease = acquire_tmp_dir_and_clear();
  fs::permissions(velk_dir(), fs::perms::owner_all);

  EXPECT_FALSE(lease.held());
  EXPECT_TRUE(fs::exists(tmp() / "maybe-someone-elses"));
  auto failed = cap.find("Failed to lock velk tmp directory");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, log::Level::Warn);
  EXPECT_EQ(failed[0].field("path"), lock_file().string());
  EXPECT_EQ(failed[0].field("error"), "Permission denied (os error 13)");
  EXPECT_TRUE(cap.find("Cleared velk tmp directory").empty());
}

}  // namespace
}  // namespace velk::agents::tmp
