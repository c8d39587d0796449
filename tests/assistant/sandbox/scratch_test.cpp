/*
 * Checks scratch directories that live under one shared root, one per workspace path: how a path
 * becomes a directory name, when contents are emptied or kept, and which entries may be deleted.
 * Each fixture test gets its own temporary home, while the record of directories prepared in this
 * run and the clock override are process-wide and are reset around it. The sweep and trash tests
 * lay out files first and then call ensure_session_scratch for a workspace not yet prepared,
 * because that first use is what sets off the cleaning.
 */
#include "assistant/sandbox/scratch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "core/ids.h"
#include "core/log.h"
#include "support/temp_home.h"

namespace velk::assistant::sandbox::scratch {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the text is written out before the
// caller goes on. Parent directories are not created, and a failed open goes unreported.
void touch(const fs::path& p, const std::string& text = "x") { std::ofstream(p) << text; }

// Sets a path's modification time (links followed) to `unix_ns`.
void set_mtime(const fs::path& p, std::int64_t unix_ns) {
  // Both slots get the same value, so the access time moves along with the modification time. A
  // failed assertion here returns from this helper, not from the test that called it.
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = unix_ns / 1'000'000'000;
  times[0].tv_nsec = times[1].tv_nsec = unix_ns % 1'000'000'000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

TEST(ScratchId, NameAndHash) {
  // FNV-1a 64 of "a" is the hash's published test vector.
  EXPECT_EQ(workspace_scratch_id("a"), "a-af63dc4c8601ec8c");
  // A path with no last component takes the name "ws"; the hash still covers the path itself.
  EXPECT_EQ(workspace_scratch_id("/"), "ws-af63a24c860189fe");

  // The name group may itself contain hyphens; the match stays unambiguous because the last 16
  // characters must be the hash.
  std::regex form(R"(([A-Za-z0-9_.-]+)-([0-9a-f]{16}))");
  struct Case {
    fs::path ws;
    std::string name;
  };
  // A character outside the allowed set becomes one underscore, so the two-byte é gives "Caf_",
  // and so does a stray invalid byte. Names stop at 40 characters: 50 x's leave 40, and 38 y's
  // plus two é's fill it exactly.
  const std::vector<Case> cases = {
      {"/home/u/projects/My Project (2)", "My_Project__2_"},
      {"/home/u/Café", "Caf_"},
      {"/home/u/" + std::string(50, 'x'), std::string(40, 'x')},
      {"/home/u/" + std::string(38, 'y') + "éé", std::string(38, 'y') + "__"},
      {"/home/u/ws1/", "ws1"},
      {"/home/u/bad\xff", "bad_"},
      {"/home/u/..", "ws"},
  };
  for (const auto& c : cases) {
    auto id = workspace_scratch_id(c.ws);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(id, m, form)) << id;
    EXPECT_EQ(m[1], c.name) << c.ws;
    EXPECT_TRUE(is_scratch_id(id)) << id;
  }
  // Same folder name elsewhere: another id; the same path: the same id.
  EXPECT_NE(workspace_scratch_id("/a/ws"), workspace_scratch_id("/b/ws"));
  EXPECT_EQ(workspace_scratch_id("/a/ws"), workspace_scratch_id("/a/ws"));

  // Rejected in turn for a missing hash, an empty name, uppercase hex digits and a space in the
  // name.
  EXPECT_FALSE(is_scratch_id("notes"));
  EXPECT_FALSE(is_scratch_id("-0123456789abcdef"));
  EXPECT_FALSE(is_scratch_id("a-0123456789ABCDEF"));
  EXPECT_FALSE(is_scratch_id("a b-0123456789abcdef"));
  EXPECT_TRUE(is_trash_name(new_uuid()));
  EXPECT_FALSE(is_trash_name("not-a-uuid"));
}

class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops what an earlier test in the same process recorded, so that each test begins like a new
    // run. The root is not created here, which lets a test choose the state it is found in.
    forget_prepared_for_testing();
    root = home.user_home() / "projects" / ".scratch";
    ws = home.user_home() / "projects" / "ws1";
    fs::create_directories(ws);
  }
  void TearDown() override {
    // Clears the fixed time the sweep test sets, which would otherwise reach later tests.
    set_now_for_testing(std::nullopt);
    forget_prepared_for_testing();
  }

  testing::TempHome home;
  fs::path root, ws;
};

TEST_F(Scratch, EmptiedOnFirstUseOfARunThenKept) {
  auto dir = ensure_session_scratch(root, ws);
  ASSERT_TRUE(dir);
  EXPECT_TRUE(fs::exists(root / kMarkerName));
  touch(*dir / "left-by-first");
  EXPECT_EQ(ensure_session_scratch(root, ws), dir);
  EXPECT_TRUE(fs::exists(*dir / "left-by-first"));

  // A new run of the application finds it emptied, and the old contents
  // deleted (the delete ran at once: no run-time worker here).
  forget_prepared_for_testing();
  EXPECT_EQ(ensure_session_scratch(root, ws), dir);
  EXPECT_FALSE(fs::exists(*dir / "left-by-first"));
  // is_empty throws on a missing path, so this also shows that the trash directory itself stays.
  EXPECT_TRUE(fs::is_empty(root / kTrashName));

  // Deleted from under us during the run: made again.
  fs::remove_all(*dir);
  // The directory is still recorded as prepared at this point, so the record alone must not be
  // enough to skip creating it.
  EXPECT_EQ(ensure_session_scratch(root, ws), dir);
  EXPECT_TRUE(fs::is_directory(*dir));
}

TEST_F(Scratch, SweepTakesOnlyOldUnusedEntriesOfTheScratchForm) {
  // Times are nanoseconds since the epoch; 2e18 still fits in a signed 64-bit integer.
  const std::int64_t now = 2'000'000'000LL * 1'000'000'000;
  const std::int64_t day = 86'400LL * 1'000'000'000;
  const std::int64_t limit = kMaxAgeSeconds * 1'000'000'000;
  set_now_for_testing(now);

  // Prepared earlier in this run: stays whatever its age.
  auto used = ensure_session_scratch(root, home.user_home() / "projects" / "used");
  ASSERT_TRUE(used);
  set_mtime(*used, now - 30 * day);

  struct Entry {
    std::string name;
    std::int64_t mtime;
    bool kept;
  };
  // The limit is exclusive: an entry exactly at it stays, and one nanosecond more removes it. A
  // time in the future counts as not old, and the 30-day-old notes stay because their name lacks
  // the hash.
  const std::vector<Entry> entries = {
      {"old-0000000000000001", now - 8 * day, false},
      {"young-0000000000000002", now - 6 * day, true},
      {"edge-0000000000000003", now - limit, true},
      {"past-0000000000000004", now - limit - 1, false},
      {"future-0000000000000005", now + day, true},
      {"users-own-notes", now - 30 * day, true},  // not a name this module gives
  };
  for (const auto& e : entries) {
    fs::create_directories(root / e.name);
    touch(root / e.name / "f");
    // Has to come after the file is created, since adding an entry to a directory renews its
    // modification time.
    set_mtime(root / e.name, e.mtime);
  }
  // A link in the root is removed as a link; its target is untouched.
  auto outside = home.root() / "outside";
  fs::create_directories(outside);
  touch(outside / "keep");
  fs::create_directory_symlink(outside, root / "link-0000000000000006");
  // The age lands on the link's target, so a sweep that followed the link would find an old
  // directory there.
  set_mtime(outside, now - 9 * day);

  ASSERT_TRUE(ensure_session_scratch(root, ws));
  for (const auto& e : entries) EXPECT_EQ(fs::exists(root / e.name), e.kept) << e.name;
  EXPECT_TRUE(fs::exists(*used));
  // symlink_status looks at the link itself; a plain exists would follow it to the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "link-0000000000000006")));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_TRUE(fs::is_empty(root / kTrashName));
}

TEST_F(Scratch, TrashIsEmptiedOfItsOwnEntriesOnly) {
  fs::create_directories(root / kTrashName);
  // Without the marker, a root that already has contents is refused and the trash would not be
  // looked at.
  touch(root / kMarkerName);
  // A fresh UUID is the form is_trash_name accepts, while "keep-me" is not. The nested directory
  // requires the removal to be recursive.
  auto leftover = root / kTrashName / new_uuid();
  fs::create_directories(leftover / "deep");
  auto stranger = root / kTrashName / "keep-me";
  touch(stranger);
  ASSERT_TRUE(ensure_session_scratch(root, ws));
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_TRUE(fs::exists(stranger));
}

TEST_F(Scratch, ARootNotMadeHereIsLeftAlone) {
  // The child's name has the scratch form, yet that does not make the root acceptable without a
  // marker.
  fs::create_directories(root / "old-0000000000000001");
  touch(root / "someone's file");
  log::Capture capture;
  EXPECT_FALSE(ensure_session_scratch(root, ws));
  EXPECT_TRUE(fs::exists(root / "old-0000000000000001"));
  EXPECT_FALSE(fs::exists(root / kTrashName));
  auto warned =
      capture.find("Falling back to an ephemeral sandbox temp directory: " + root.string() +
                   " exists and was not made for sandbox scratch directories");
  EXPECT_EQ(warned.size(), 1u);

  // An empty one (a crash before the marker was written) is taken over.
  fs::remove_all(root);
  fs::create_directories(root);
  EXPECT_TRUE(ensure_session_scratch(root, ws));
  EXPECT_TRUE(fs::exists(root / kMarkerName));
}

TEST_F(Scratch, UnpreparableDirectoryFallsBackAndRetries) {
  // A file where the parent of the root should be: nothing can be created.
  auto blocked_root = home.user_home() / "file-not-dir" / ".scratch";
  touch(home.user_home() / "file-not-dir");
  log::Capture capture;
  EXPECT_FALSE(ensure_session_scratch(blocked_root, home.user_home() / "file-not-dir" / "ws"));
  auto records = capture.records();
  ASSERT_FALSE(records.empty());
  // Only the beginning is compared, because the text after the colon is the reason for the
  // failure.
  EXPECT_TRUE(records.back().message.starts_with(
      "Falling back to an ephemeral sandbox temp directory: could not create " +
      blocked_root.string() + ": "))
      << records.back().message;

  // Not recorded as prepared: once the obstacle is gone, the next command
  // gets its directory.
  fs::remove(home.user_home() / "file-not-dir");
  // Neither the parent of the root nor the workspace exists now: the parents are created, and the
  // workspace path serves without being a real directory.
  EXPECT_TRUE(ensure_session_scratch(blocked_root, home.user_home() / "file-not-dir" / "ws"));
}

TEST_F(Scratch, RemoveEntryRefusesAnythingOutsideTheTree) {
  ASSERT_TRUE(ensure_session_scratch(root, ws));
  auto inner = root / workspace_scratch_id(ws) / "inner-0000000000000001";
  fs::create_directories(inner);
  touch(root / "notes.txt");
  // Each path breaks a different rule: the root itself, a valid name one level too deep, the trash
  // directory, ".." steps, a direct child with the wrong name form, and a sibling of the root.
  const std::vector<fs::path> refused = {
      root,
      inner,
      root / kTrashName,
      root / "..",
      root / kTrashName / "..",
      root / "notes.txt",
      root.parent_path() / "ws1",
  };
  for (const auto& p : refused) {
    // A new capture for each path keeps the count of one from including earlier refusals.
    log::Capture capture;
    remove_entry(root, p);
    EXPECT_EQ(
        capture.find("Refusing to remove " + p.string() + " — outside the sandbox scratch tree")
            .size(),
        1u)
        << p;
  }
  EXPECT_TRUE(fs::exists(inner));
  EXPECT_TRUE(fs::exists(root / kTrashName));
  EXPECT_TRUE(fs::exists(root / "notes.txt"));
  EXPECT_TRUE(fs::exists(ws));

  // Already gone: silent.
  log::Capture capture;
  remove_entry(root, root / "gone-0000000000000001");
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace velk::assistant::sandbox::scratch
