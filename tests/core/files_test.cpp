#include "core/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "core/file_names.h"
#include "support/temp_home.h"

namespace velk {
namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  testing::TempHome home(false);
  const auto dir = home.root() / "velk-home";
  fs::create_directories(dir);
  auto path = dir / "config.json";
  ASSERT_TRUE(files::write_atomic(path, "first"));
  // What a crash in the middle of a save leaves is cleared by the next one.
  std::ofstream(dir / ".config.json.234567abcdefghij.tmp") << "half a fi";
  std::ofstream(dir / ".other.json.234567abcdefghij.tmp") << "not this one's";
  ASSERT_TRUE(files::write_atomic(path, "second, longer"));
  EXPECT_EQ(files::read(path).value(), "second, longer");
  // Neither the old fixed-name temporary nor a random one is left.
  EXPECT_EQ(names_in(dir),
            (std::set<std::string>{"config.json", ".other.json.234567abcdefghij.tmp"}));
  EXPECT_EQ(mode_of(path), 0600u);
}

// Workspace trees are written by agents and tools: a link planted at the
// old temporary name or at the target itself is replaced, never written
// through, whether it points at a file or at nothing yet.
TEST(Files, AtomicWriteNeverFollowsAPlantedLink) {
  struct Case {
    std::string planted_at;
    bool outside_exists;
  };
  const Case cases[] = {{"config.json.tmp", true},
                        {"config.json.tmp", false},
                        {".config.json.abcdefghijklmnop.tmp", true},
                        {"config.json", true},
                        {"config.json", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.planted_at + (c.outside_exists ? " -> a file" : " -> nothing"));
    testing::TempHome home(false);
    const auto dir = home.root() / "ws" / ".velk";
    fs::create_directories(dir);
    const auto outside = home.root() / "outside";
    if (c.outside_exists) {
      std::ofstream(outside) << "keep me";
      ::chmod(outside.c_str(), 0644);
    }
    fs::create_symlink(outside, dir / c.planted_at);

    ASSERT_TRUE(files::write_atomic(dir / "config.json", "new"));
    EXPECT_EQ(files::read(dir / "config.json").value(), "new");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "config.json")));
    EXPECT_EQ(mode_of(dir / "config.json"), 0600u);
    EXPECT_EQ(names_in(dir), std::set<std::string>{"config.json"});
    if (c.outside_exists) {
      EXPECT_EQ(files::read(outside).value(), "keep me");
      EXPECT_EQ(mode_of(outside), 0644u);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(outside)));
    }
  }
}

// The directory-relative form, as the file tools use it: relative to the
// descriptor, whatever the path of the directory has become since.
TEST(Files, AtomicWriteAtADirectoryDescriptor) {
  testing::TempHome home(false);
  const auto dir = home.root() / "tree";
  fs::create_directories(dir);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  fs::rename(dir, home.root() / "moved");
  const auto outside = home.root() / "outside";
  std::ofstream(outside) << "keep me";
  fs::create_symlink(outside, home.root() / "moved" / "notes.md");

  ASSERT_TRUE(files::write_atomic_at(fd, "notes.md", "text", 0644));
  EXPECT_EQ(files::read(home.root() / "moved" / "notes.md").value(), "text");
  EXPECT_EQ(mode_of(home.root() / "moved" / "notes.md"), 0644u);
  EXPECT_EQ(files::read(outside).value(), "keep me");
  // A user's own file at the old temporary name is not ours to remove.
  std::ofstream(home.root() / "moved" / "notes.md.tmp") << "mine";
  ASSERT_TRUE(files::write_atomic_at(fd, "notes.md", "again"));
  EXPECT_EQ(names_in(home.root() / "moved"), (std::set<std::string>{"notes.md", "notes.md.tmp"}));

  for (std::string_view bad : {"", ".", "..", "a/b"}) {
    auto r = files::write_atomic_at(fd, bad, "x");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().step, files::WriteStep::Create);
  }
  ::close(fd);
}

// One buffer reused across files of every size: each read holds exactly its
// file, whether it fits the room left by the last one or not.
TEST(Files, ReadIntoAReusedBufferHoldsExactlyEachFile) {
  testing::TempHome home(false);
  std::string big(200000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  const std::string contents[] = {big, "short", "", big.substr(0, 70000), std::string(5000, 'y'),
                                  big};
  std::string buffer;
  for (std::size_t i = 0; i < std::size(contents); ++i) {
    auto path = home.root() / ("f" + std::to_string(i));
    ASSERT_TRUE(files::write_atomic(path, contents[i]));
    ASSERT_TRUE(files::read_into(path, buffer));
    EXPECT_EQ(buffer, contents[i]) << i;
    EXPECT_EQ(files::read(path).value(), contents[i]) << i;
  }
  auto missing = files::read_into(home.root() / "missing", buffer);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(Files, FailedWriteLeavesTheTargetUntouched) {
  testing::TempHome home(false);
  auto dir = home.root() / "missing-dir";
  auto r = files::write_atomic(dir / "x.json", "data");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  // A directory where the temporary file would go: the rename target stays.
  auto path = home.root() / "keep.json";
  ASSERT_TRUE(files::write_atomic(path, "kept"));
  std::filesystem::create_directory(home.root() / "keep.json.tmp");
  EXPECT_FALSE(files::write_atomic(path, "lost"));
  EXPECT_EQ(files::read(path).value(), "kept");
}

// Only a directory the call makes gets the private mode: an existing one may
// belong to someone else and keeps its mode and owner.
TEST(Files, PrivateModeOnlyForDirectoriesThisCallCreates) {
  testing::TempHome home(false);
  ::umask(022);
  for (const auto& made : {home.root() / "ws" / ".velk", home.root() / "a" / "b" / ""}) {
    ASSERT_TRUE(files::create_private_dir(made)) << made;
    EXPECT_EQ(mode_of(made), 0700u) << made;
  }

  const auto shared = home.root() / "shared" / ".velk";
  fs::create_directories(shared);
  ::chmod(shared.c_str(), 0777);
  struct stat before {};
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(shared.c_str(), 65534, 65534), 0);  // as user nobody's would be
  }
  ASSERT_EQ(::stat(shared.c_str(), &before), 0);
  ASSERT_TRUE(files::create_private_dir(shared));
  struct stat after {};
  ASSERT_EQ(::stat(shared.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, 0777u);
  EXPECT_EQ(after.st_uid, before.st_uid);

  std::ofstream(home.root() / "file") << "x";
  auto blocked = files::create_private_dir(home.root() / "file");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");
}

// A name with a NUL byte would reach the file named by its first part: every
// helper refuses it, and the file of that first part stays as it was.
TEST(Files, NamesWithANulByteAreRefusedAndTheCutNameIsUntouched) {
  testing::TempHome home(false);
  const auto dir = home.root() / "d";
  fs::create_directories(dir);
  std::ofstream(dir / "config.json") << "keep";
  const std::string cut = std::string("config.json") + '\0' + "x";
  const fs::path with_nul = dir / cut;
  UniqueFd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(dirfd.get(), 0);
  const std::string einval = files::os_error(EINVAL);
  EXPECT_EQ(files::write_atomic_at(dirfd.get(), cut, "pwned").error().message, einval);
  EXPECT_EQ(files::write_atomic_at_keeping_mode(dirfd.get(), cut, "pwned").error().message, einval);
  EXPECT_EQ(files::write_atomic(with_nul, "pwned").error(), einval);
  EXPECT_EQ(files::read(with_nul).error(), einval);
  EXPECT_EQ(files::create_private_dir(dir / (std::string("sub") + '\0')).error(), einval);
  EXPECT_EQ(files::list_dir(dir / (std::string(".") + '\0' + "x")).error(), EINVAL);
  EXPECT_FALSE(files::LockFile::open(with_nul));
  EXPECT_TRUE(files::has_nul(cut));
  EXPECT_FALSE(files::has_nul("config.json"));
  EXPECT_EQ(files::read(dir / "config.json").value(), "keep");
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"config.json"}));
}

}  // namespace
}  // namespace velk
