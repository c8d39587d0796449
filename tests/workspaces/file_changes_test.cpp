// The changing side of the file rules on real trees: links swapped in
// between the check and the copy or move, a move onto another file system
// (a tmpfs mounted in a mount namespace of the test's own), and the fork's
// copy of a workspace's durable files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "core/files.h"
#include "support/readdir_fault.h"
#include "support/temp_home.h"
#include "workspaces/files.h"

namespace velk::file_changes_test {
namespace {

namespace fs = std::filesystem;
using namespace velk::workspaces;

void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::set<std::string> tree(const fs::path& dir) {
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it)
    out.insert(it->path().lexically_relative(dir).generic_string() + (it->is_symlink() ? "@" : ""));
  return out;
}

class FileChanges : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path root = fs::canonical(tmp.path()) / "ws";
  fs::path outside = fs::canonical(tmp.path()) / "outside";
  void SetUp() override {
    put(outside / "secret.txt", "secret");
    put(root / "docs" / "a.txt", "alpha");
    fs::create_directories(root / "archive");
  }
};

TEST_F(FileChanges, ALinkSwappedInAfterTheCheckIsNeverFollowedOut) {
  // The copy's source folder becomes a link to the outside.
  auto source = resolve_copy_source(root, "docs/a.txt");
  ASSERT_TRUE(source) << source.error();
  fs::rename(root / "docs", root / "docs.real");
  fs::create_directory_symlink(outside, root / "docs");
  fs::copy_file(outside / "secret.txt", outside / "a.txt");
  auto copied = copy_artifact_to_unique_destination(root, *source, root);
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error(), "Failed to open `" + (root / "docs" / "a.txt").string() +
                                "`: " + files::os_error(ENOTDIR));
  EXPECT_FALSE(fs::exists(root / "a.txt"));

  // The move's destination becomes a link to the outside.
  auto moving = resolve_copy_source(root, "docs.real/a.txt");
  auto destination = resolve_artifact_destination_dir(root, "archive");
  ASSERT_TRUE(moving && destination);
  fs::remove(root / "archive");
  fs::create_directory_symlink(outside, root / "archive");
  auto moved = move_artifact_to_unique_destination(root, moving->path, *destination, moving->name);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "Failed to move `" + moving->path.string() + "` to `" +
                               (root / "archive" / "a.txt").string() +
                               "`: " + files::os_error(ENOTDIR));
  EXPECT_EQ(*files::read(root / "docs.real" / "a.txt"), "alpha");
  EXPECT_EQ(*files::read(outside / "a.txt"), "secret");

  // A link planted at the name a write is about to replace is refused, even
  // one that stays inside.
  fs::create_symlink(root / "docs.real" / "a.txt", root / "notes.md");
  EXPECT_EQ(write_workspace_file(root, "notes.md", "x").error(),
            "Failed to write " + (root / "notes.md").string() + ": " + files::os_error(ELOOP));
  EXPECT_EQ(*files::read(root / "docs.real" / "a.txt"), "alpha");
}

TEST_F(FileChanges, AFolderCopyThatFailsLeavesNoTraceBehind) {
  put(root / "docs" / "deep" / "one.txt", "1");
  put(root / "docs" / "deep" / "two.txt", "2");
  fs::create_directories(root / "docs (1)");
  auto source = resolve_copy_source(root, "docs");
  ASSERT_TRUE(source);
  {
    testing::ReaddirFault fault(root / "docs" / "deep", 1);
    auto copied = copy_artifact_to_unique_destination(root, *source, root);
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error(), "Failed to read `" + (root / "docs" / "deep").string() +
                                  "`: " + files::os_error(EIO));
  }
  EXPECT_FALSE(fs::exists(root / "docs (2)"));
  EXPECT_TRUE(fs::is_directory(root / "docs (1)"));
  auto again = copy_artifact_to_unique_destination(root, *source, root);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, root / "docs (2)");
  EXPECT_EQ(tree(root / "docs (2)"),
            (std::set<std::string>{"a.txt", "deep", "deep/one.txt", "deep/two.txt"}));
}

// The move in a child that mounts a tmpfs inside the workspace in a mount
// namespace of its own; the parent sees the source where it was.
TEST_F(FileChanges, AMoveOntoAnotherFileSystemFailsAndLosesNothing) {
  fs::create_directories(root / "mnt");
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    auto say = [&](const std::string& text) {
      (void)!::write(out[1], text.data(), text.size());
      ::_exit(0);
    };
    if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) say("skip");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", (root / "mnt").c_str(), "tmpfs", 0, "size=1m") != 0)
      say("skip");
    auto source = resolve_copy_source(root, "docs/a.txt");
    auto destination = resolve_artifact_destination_dir(root, "mnt");
    if (!source || !destination) say("resolve: " + (source ? destination.error() : source.error()));
    auto moved =
        move_artifact_to_unique_destination(root, source->path, *destination, source->name);
    std::string report = moved ? "moved" : moved.error();
    if (!fs::is_empty(root / "mnt")) report += " (the tmpfs holds something)";
    say(report);
  }
  ::close(out[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    report.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (report == "skip") GTEST_SKIP() << "no mount namespace with a tmpfs can be had here";
  EXPECT_EQ(report, "Failed to move `" + (root / "docs" / "a.txt").string() + "` to `" +
                        (root / "mnt" / "a.txt").string() + "`: " + files::os_error(EXDEV));
  EXPECT_EQ(*files::read(root / "docs" / "a.txt"), "alpha");
}

TEST_F(FileChanges, TheForkCopyLeavesTheSourcesOwnFilesAndLinksBehind) {
  const fs::path to = fs::canonical(tmp.path()) / "fork";
  put(root / ".velk" / "config.json", "{}");
  put(root / ".velk" / "config.json.tmp", "{");
  put(root / ".velk" / "data.sqlite", "db");
  put(root / ".velk" / "data.sqlite-wal", "wal");
  put(root / ".velk" / "lock", "");
  put(root / ".velk" / "images" / "x.png", "png");
  put(root / ".velk" / "memory" / "notes.md", "remember");
  put(root / ".velk" / "memory" / "journal" / "day.md", "today");
  put(root / "sub" / ".velk" / "config.json", "nested");
  put(root / "sub" / ".velk" / "images" / "y.png", "nested image");
  put(root / "node_modules" / "pkg.js", "kept: a fork is no artifact copy");
  put(root / "run.sh", "#!/bin/sh");
  ::chmod((root / "run.sh").c_str(), 04755);
  fs::create_symlink(outside / "secret.txt", root / "docs" / "out.txt");
  fs::create_directory_symlink(outside, root / "out");
  ::mkfifo((root / "pipe").c_str(), 0644);
  // What the new workspace already has.
  put(to / ".velk" / "config.json", "new");
  put(to / ".velk" / "lock", "");
  fs::create_directories(to / ".velk" / "memory" / "journal");

  ASSERT_TRUE(copy_workspace_durable_files(root, to));
  EXPECT_EQ(tree(to),
            (std::set<std::string>{
                ".velk", ".velk/config.json", ".velk/lock", ".velk/memory", ".velk/memory/notes.md",
                ".velk/memory/journal", ".velk/memory/journal/day.md", "archive", "docs",
                "docs/a.txt", "node_modules", "node_modules/pkg.js", "run.sh", "sub", "sub/.velk",
                "sub/.velk/config.json", "sub/.velk/images", "sub/.velk/images/y.png"}));
  EXPECT_EQ(*files::read(to / ".velk" / "config.json"), "new");
  EXPECT_EQ(*files::read(to / "sub" / ".velk" / "config.json"), "nested");
  EXPECT_EQ(fs::status(to / "run.sh").permissions() & fs::perms::mask, fs::perms(0755));

  // A file the destination holds already is not written over.
  const fs::path again = fs::canonical(tmp.path()) / "again";
  put(again / "run.sh", "theirs");
  auto failed = copy_workspace_durable_files(root, again);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to copy " + (root / "run.sh").string() + " to " +
                                (again / "run.sh").string() + ": " + files::os_error(EEXIST));
  EXPECT_EQ(*files::read(again / "run.sh"), "theirs");
}

}  // namespace
}  // namespace velk::file_changes_test
