// Names that never replace an entry, copies that never write through a
// link, and the descriptor walks that create and remove trees, on real
// directories with links planted where a name is about to be taken.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "support/readdir_fault.h"
#include "support/temp_home.h"

namespace velk::unique_files_test {
namespace {

namespace fs = std::filesystem;

// Writes the bytes as given and creates missing parents on the way. An existing file is truncated
// and a link at the path is followed, so only call it on names the test owns. A failed open or
// write is not reported here; it shows up in a later read.
void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// A sorted set of bare names, so comparisons do not depend on the order the directory yields them.
// Entries are listed, not resolved: a dangling link counts like a file.
std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A failed open marks the test as failed but still returns the empty descriptor. The caller has to
// keep the returned object alive for as long as it passes the raw number on.
UniqueFd open_dir(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_TRUE(fd) << dir;
  return fd;
}

// Attempt 0 leaves the name as it is; later attempts put the number before the last dot. In
// "..hidden.md" that is the dot before "md", giving "..hidden (3).md". The only dot of ".env" is
// its first character, so the whole name is the stem and the number goes at the end. "notes."
// keeps its bare dot after the number, and the last case uses the largest 32-bit attempt.
TEST(UniqueNames, CandidatesSplitAtTheLastDotThatDoesNotStartTheName) {
  struct Case {
    const char* name;
    std::uint32_t attempt;
    const char* candidate;
  };
  const Case cases[] = {
      {"report.txt", 0, "report.txt"},
      {"report.txt", 1, "report (1).txt"},
      {"report.txt", 2, "report (2).txt"},
      {"archive.tar.gz", 1, "archive.tar (1).gz"},
      {"docs", 1, "docs (1)"},
      {".env", 1, ".env (1)"},
      {"notes.", 1, "notes (1)."},
      {"Makefile", 12, "Makefile (12)"},
      {"..hidden.md", 3, "..hidden (3).md"},
      {"a b.c d", 1, "a b (1).c d"},
      {"x", 4294967295u, "x (4294967295)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(files::candidate_name(c.name, c.attempt), c.candidate) << c.name << " " << c.attempt;
    EXPECT_EQ(files::destination_candidate("/w/dir", c.name, c.attempt),
              fs::path("/w/dir") / c.candidate);
  }
}

// The first three candidates are taken by a file, a directory and a link in turn, so the new file
// has to end at number 3 and the folder after it at 4.
TEST(UniqueNames, AnyEntryTakesTheNameADanglingLinkIncludedAndNothingIsWrittenThroughIt) {
  testing::TempHome home(false);
  const fs::path dir = home.root() / "d";
  const fs::path outside = home.root() / "outside.txt";
  put(dir / "a.txt", "old");
  fs::create_directory(dir / "a (1).txt");
  // A check that follows links would find nothing behind this one and call the name free. Creating
  // through it would then make outside.txt, which the test later expects to be absent.
  fs::create_symlink(outside, dir / "a (2).txt");  // dangling
  auto fd = open_dir(dir);

  auto file = files::create_unique_at(fd.get(), "a.txt", files::EntryKind::File, 0666);
  ASSERT_TRUE(file) << file.error().error;
  EXPECT_EQ(file->name, "a (3).txt");
  // The kind asked for does not matter to the search: a folder steps over files, and over the "a
  // (3).txt" just made.
  auto folder = files::create_unique_at(fd.get(), "a.txt", files::EntryKind::Directory, 0777);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->name, "a (4).txt");
  EXPECT_TRUE(fs::is_directory(dir / "a (4).txt"));
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(*files::read(dir / "a.txt"), "old");

  // A name must be a single component. The slash is refused as EINVAL, not looked up, which would
  // have given ENOENT for the missing "no".
  auto refused = files::create_unique_at(fd.get(), "no/such", files::EntryKind::File, 0666);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error, EINVAL);
}

// Eight threads compete for the same name while "src.txt" is already taken. Looking for a free
// name and then creating it in a separate step could let two of them settle on the same one.
TEST(UniqueNames, CopiesRunningAtOnceEndUnderDistinctNames) {
  testing::TempHome home(false);
  const fs::path dir = home.root() / "d";
  put(home.root() / "src.txt", "payload");
  put(dir / "src.txt", "taken");
  constexpr int kCopies = 8;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes only its own element and the vector never
  // reallocates under them. The results are read after the joins.
  std::vector<std::expected<fs::path, std::string>> made(kCopies);
  for (int i = 0; i < kCopies; ++i)
    threads.emplace_back([&, i] {
      made[i] = files::copy_to_unique_destination(home.root() / "src.txt", dir, "src.txt");
    });
  for (auto& t : threads) t.join();
  std::set<fs::path> paths;
  for (const auto& m : made) {
    ASSERT_TRUE(m) << m.error();
    paths.insert(*m);
    EXPECT_EQ(*files::read(*m), "payload");
  }
  EXPECT_EQ(paths.size(), static_cast<std::size_t>(kCopies));
  EXPECT_EQ(*files::read(dir / "src.txt"), "taken");
  EXPECT_EQ(entries(dir).size(), static_cast<std::size_t>(kCopies + 1));
  // Nothing frees a name during the run, so eight copies that leave no gaps use the numbers 1 to
  // 8, and the highest must be among them.
  EXPECT_TRUE(paths.contains(dir / "src (8).txt"));
}

// The source is named through a link, and the copy must be a regular file with the target's bytes.
// The target is setuid (04755) so that a copied mode would show.
TEST(UniqueNames, ImportHelperFollowsASourceLinkAndGivesTheModeOfANewFile) {
  testing::TempHome home(false);
  const fs::path dir = home.root() / "d";
  put(home.root() / "real.sh", "#!/bin/sh");
  ::chmod((home.root() / "real.sh").c_str(), 04755);
  fs::create_symlink(home.root() / "real.sh", home.root() / "alias.sh");
  fs::create_directories(dir);
  auto made = files::copy_to_unique_destination(home.root() / "alias.sh", dir, "alias.sh");
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, dir / "alias.sh");
  EXPECT_FALSE(fs::is_symlink(*made));
  EXPECT_EQ(*files::read(*made), "#!/bin/sh");
  struct stat st {};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  // The mask covers setuid, setgid and sticky. The nine permission bits are not checked here.
  EXPECT_EQ(st.st_mode & 07000, 0u);

  // The message names the path that failed to open: the source in this case, the target directory
  // in the next.
  EXPECT_EQ(files::copy_to_unique_destination(home.root() / "gone", dir, "gone").error(),
            "Failed to open `" + (home.root() / "gone").string() + "`: " + files::os_error(ENOENT));
  EXPECT_EQ(files::copy_to_unique_destination(home.root() / "real.sh", dir / "none", "x").error(),
            "Failed to open `" + (dir / "none").string() + "`: " + files::os_error(ENOENT));
  // A name too long for the file system fails at the creation, naming the candidate.
  const std::string long_name(300, 'n');
  // Only a taken name leads to another attempt. This error ends the search at attempt 0, so the
  // message carries the name without a number.
  EXPECT_EQ(
      files::copy_to_unique_destination(home.root() / "real.sh", dir, long_name).error(),
      "Failed to create `" + (dir / long_name).string() + "`: " + files::os_error(ENAMETOOLONG));
}

// The result has three outcomes: true for a copy made, false for a source that is not a regular
// file, and an errno value for a failure. Comparing with true or false therefore also fails on an
// error.
TEST(DescriptorTrees, FileCopiesKeepPermissionBitsButNeverSetuidAndNeverReplace) {
  testing::TempHome home(false);
  const fs::path from = home.root() / "from", to = home.root() / "to";
  put(from / "tool", "bin");
  ::chmod((from / "tool").c_str(), 06751);
  put(from / "plain", "p");
  ::chmod((from / "plain").c_str(), 0604);
  // The link leads to a regular, readable file, so a false result for it can only come from its
  // being a link.
  fs::create_symlink(from / "plain", from / "link");
  ::mkfifo((from / "pipe").c_str(), 0644);
  put(home.root() / "victim", "keep");
  fs::create_directories(to);
  fs::create_symlink(home.root() / "victim", to / "planted");
  auto f = open_dir(from), t = open_dir(to);

  EXPECT_EQ(files::copy_file_at(f.get(), "tool", t.get(), "tool"), true);
  struct stat st {};
  ASSERT_EQ(::lstat((to / "tool").c_str(), &st), 0);
  // From 06751 the setuid and setgid bits (06000) are dropped and 0751 stays, including the
  // execute bits.
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(files::copy_file_at(f.get(), "plain", t.get(), "plain"), true);
  ASSERT_EQ(::lstat((to / "plain").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  // Neither a link nor a pipe is copied, and the pipe is never waited on.
  EXPECT_EQ(files::copy_file_at(f.get(), "link", t.get(), "link"), false);
  EXPECT_EQ(files::copy_file_at(f.get(), "pipe", t.get(), "pipe"), false);
  // A link planted at the target is not written through, an existing file not replaced.
  EXPECT_EQ(files::copy_file_at(f.get(), "plain", t.get(), "planted").error(), EEXIST);
  EXPECT_EQ(files::copy_file_at(f.get(), "tool", t.get(), "plain").error(), EEXIST);
  EXPECT_EQ(*files::read(home.root() / "victim"), "keep");
  EXPECT_EQ(*files::read(to / "plain"), "p");
  // The skipped link and pipe leave no empty file behind, and the planted link is still in its
  // place.
  EXPECT_EQ(entries(to), (std::set<std::string>{"tool", "plain", "planted"}));
}

TEST(DescriptorTrees, TreesAreMadeAndRemovedWithoutFollowingALink) {
  testing::TempHome home(false);
  const fs::path base = home.root() / "base", outside = home.root() / "outside";
  put(outside / "keep.txt", "keep");
  fs::create_directories(base / "a");
  fs::create_directory_symlink(outside, base / "a" / "out");
  auto fd = open_dir(base);

  auto made = files::open_dirs_creating_at(fd.get(), "a/b/c/");
  ASSERT_TRUE(made);
  EXPECT_TRUE(fs::is_directory(base / "a" / "b" / "c"));
  // "out" leads to a real directory, yet it is refused as ENOTDIR because the walk does not go
  // through links.
  EXPECT_EQ(files::open_dirs_creating_at(fd.get(), "a/out/new").error(), ENOTDIR);
  EXPECT_EQ(files::open_dirs_creating_at(fd.get(), "a/../x").error(), EINVAL);
  EXPECT_FALSE(fs::exists(outside / "new"));

  put(base / "a" / "b" / "c" / "f.txt", "f");
  fs::create_symlink(outside / "keep.txt", base / "a" / "b" / "file-link");
  // The tree now holds a link to a directory and a link to a file. Both must be unlinked
  // themselves, leaving what they point to.
  ASSERT_TRUE(files::remove_tree_at(fd.get(), "a"));
  EXPECT_FALSE(fs::exists(base / "a"));
  EXPECT_EQ(*files::read(outside / "keep.txt"), "keep");

  // Here the link is the very name to remove, not something met further down.
  fs::create_directory_symlink(outside, base / "dir-link");
  ASSERT_TRUE(files::remove_tree_at(fd.get(), "dir-link"));
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_EQ(files::remove_tree_at(fd.get(), "gone").error(), ENOENT);
  EXPECT_EQ(files::remove_tree_at(fd.get(), "..").error(), EINVAL);
}

// The walk is inside b when b changes parents. Climbing by ".." would then lead into "elsewhere",
// whose files bear the same names as those in a, and removal would go on there.
TEST(DescriptorTrees, AFolderMovedOutOfATreeBeingRemovedEndsTheRemovalThere) {
  testing::TempHome home(false);
  const fs::path base = home.root() / "base";
  for (int i = 0; i < 8; ++i) {
    put(base / "a" / ("x" + std::to_string(i)), "in the tree");
    put(base / "elsewhere" / ("x" + std::to_string(i)), "keep");
  }
  fs::create_directories(base / "a" / "b" / "c");
  auto fd = open_dir(base);
  // Once b is listed, it moves: the way back up from it no longer leads to a.
  testing::AfterListing move(base / "a" / "b",
                             [&] { fs::rename(base / "a" / "b", base / "elsewhere" / "b"); });
  // The error reports that b is no longer found under a.
  EXPECT_EQ(files::remove_tree_at(fd.get(), "a").error(), ENOENT);
  EXPECT_TRUE(move.ran());
  // The descriptor still refers to b after the move, so the work already begun inside it is
  // finished and c is gone.
  EXPECT_FALSE(fs::exists(base / "elsewhere" / "b" / "c"));
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(*files::read(base / "elsewhere" / ("x" + std::to_string(i))), "keep") << i;
}

}  // namespace
}  // namespace velk::unique_files_test
