#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/files.h"
#include "support/temp_home.h"

namespace velk {
namespace {

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  testing::TempHome home(false);
  auto path = home.root() / "config.json";
  ASSERT_TRUE(files::write_atomic(path, "first"));
  ASSERT_TRUE(files::write_atomic(path, "second, longer"));
  EXPECT_EQ(files::read(path).value(), "second, longer");
  EXPECT_FALSE(std::filesystem::exists(home.root() / "config.json.tmp"));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// One buffer reused across files of every size: each read holds exactly its
// file, whether it fits the room left by the last one or not.
TEST(Files, ReadIntoAReusedBufferHoldsExactlyEachFile) {
  testing::TempHome home(false);
  std::string big(200000, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  const std::string contents[] = {big, "short", "", big.substr(0, 70000), std::string(5000, 'y'), big};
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

TEST(Files, PrivateDirectoriesAre0700) {
  testing::TempHome home(false);
  auto dir = home.root() / "ws" / ".velk";
  ::umask(022);
  ASSERT_TRUE(files::create_private_dir(dir));
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  ASSERT_TRUE(files::create_private_dir(dir));  // an existing one is tightened
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace velk
