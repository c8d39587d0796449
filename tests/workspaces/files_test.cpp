/*
 * Exercises the workspace file helpers against real directories: resolving request strings to
 * paths under a root, classifying names, building entries, and listing, counting, searching and
 * timing trees. The fixture gives a test a fresh root with a sibling folder holding a secret file,
 * so an escape has something real to reach. Tests lay out files, links and times first, then call
 * the helpers and compare whole results, error texts included. Large flat folders probe the
 * limits, and hooks on directory reading probe trees that change or fail during a walk. Order
 * matters in the set-up, because creating an entry renews its folder's time.
 */
#include "workspaces/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/lexical_path.h"
#include "support/readdir_fault.h"
#include "support/temp_home.h"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;
using namespace velk::workspaces;

// Creates missing parent folders and replaces existing content. A failed ASSERT here leaves only
// this helper, so the calling test is marked failed but still runs on.
void touch(const fs::path& p, std::string_view bytes = "x") {
  fs::create_directories(p.parent_path());
  int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << p;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// Gives access and modification time the same value; negative seconds mean a time before 1970. A
// symlink gets the time itself and its target keeps its own, which the tree statistics test relies
// on for its link to node_modules.
void set_mtime(const fs::path& p, time_t seconds, long nanos = 0) {
  timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Makes n empty files, f0 to f(n-1), directly in dir. Each descriptor is closed before the next
// open, so even 30000 files need only one at a time.
void many_files(const fs::path& dir, int n) {
  fs::create_directories(dir);
  for (int i = 0; i < n; ++i) {
    int fd = ::open((dir / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
}

// tmp must stay declared before root and outside: members are initialised in declaration order,
// and both paths are built from tmp.path(). Being siblings, root and outside make ".." from the
// root name the temporary directory itself.
class WorkspaceFiles : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path root = tmp.path() / "ws";
  fs::path outside = tmp.path() / "outside";
  void SetUp() override {
    fs::create_directories(root);
    touch(outside / "secret.txt");
  }
};

// Runs the same requests through the read resolver and the write resolver. They differ where the
// target is missing or is a folder: reading needs an existing regular file, writing does not.
TEST_F(WorkspaceFiles, ReadAndWritePathsStayInsideTheRealRoot) {
  touch(root / "docs" / "a.md");
  touch(root / ".velk" / "config.json");
  // Three links lead out of the root and one stays inside. Only the inside one is accepted, so a
  // link is judged by where it ends and not refused for being a link.
  fs::create_directory_symlink("/etc", root / "etc-link");
  fs::create_directory_symlink(outside, root / "out-dir");
  fs::create_symlink(outside / "secret.txt", root / "secret-link.txt");
  fs::create_symlink(root / "docs" / "a.md", root / "inside-link.md");
  const std::string r = root.string();

  // A write_error of "same" expects the read_error text from both resolvers. For "docs" the read
  // must fail with "Not a file" while its empty write_error expects the write target to be
  // accepted.
  struct Case {
    std::string relative;
    std::string read_error;   // empty: read succeeds
    std::string write_error;  // empty: write target accepted
  };
  // Climbing is refused even when it ends inside, as in docs/../docs/a.md; doubled slashes, "."
  // and a trailing slash are tolerated. When the normalised path leaves the root the message shows
  // that normalised path, otherwise the joined text as given. For out-dir/new.txt the read reports
  // the missing file, while the write reports the link that leads outside.
  const std::vector<Case> cases = {
      {"..", "Path " + tmp.path().string() + " is outside the workspace root", "same"},
      {"a/../..", "Path " + tmp.path().string() + " is outside the workspace root", "same"},
      {"docs/../.velk/config.json",
       "Path " + r + "/docs/../.velk/config.json is outside the workspace root", "same"},
      {"docs/../docs/a.md", "Path " + r + "/docs/../docs/a.md is outside the workspace root",
       "same"},
      {"/etc/passwd", "Path /etc/passwd is outside the workspace root", "same"},
      {"etc-link/passwd", "Path " + r + "/etc-link/passwd resolves outside the workspace root",
       "same"},
      {"out-dir/new.txt", "File not found: " + r + "/out-dir/new.txt",
       "Path " + r + "/out-dir/new.txt resolves outside the workspace root"},
      {"secret-link.txt", "Path " + r + "/secret-link.txt resolves outside the workspace root",
       "same"},
      {"", "Not a file: " + r, ""},
      {"docs", "Not a file: " + r + "/docs", ""},
      {"docs/missing.md", "File not found: " + r + "/docs/missing.md", ""},
      {"docs//a.md/", "", ""},
      {"docs/./a.md", "", ""},
      {r + "/docs/a.md", "", ""},
      {".velk/config.json", "", ""},  // the snapshot's memory files are read this way
      {"inside-link.md", "", ""},
  };
  for (const auto& c : cases) {
    auto read = resolve_workspace_file_path(root, c.relative);
    auto write = resolve_workspace_file_target(root, c.relative);
    const std::string& want_write = c.write_error == "same" ? c.read_error : c.write_error;
    if (c.read_error.empty()) {
      // ASSERT rather than EXPECT, because the next line dereferences the result. The streamed
      // read.error() is evaluated only when the check fails, so it is never asked of a success.
      ASSERT_TRUE(read) << c.relative << ": " << read.error();
      EXPECT_TRUE(path_is_inside(*read, root)) << c.relative;
    } else {
      // A wrongly accepted path turns into the word "accepted", which equals no expected message,
      // so the check fails without reading an error that is not there.
      EXPECT_EQ(read ? "accepted" : read.error(), c.read_error) << c.relative;
    }
    if (want_write.empty())
      EXPECT_TRUE(write) << c.relative << ": " << write.error();
    else
      EXPECT_EQ(write ? "accepted" : write.error(), want_write) << c.relative;
  }
  // Paths compare element by element, so this holds only if the "." was removed from the result.
  EXPECT_EQ(*resolve_workspace_file_path(root, "docs/./a.md"), root / "docs" / "a.md");
}

// A NUL byte would cut the name the system call sees: every resolver
// refuses it before comparing, whatever the text before it names.
TEST_F(WorkspaceFiles, PathsWithANulByteAreRefusedByEveryResolver) {
  touch(root / "notes.md");
  // Built by count and character, since a std::string made from the literal "\0" would be empty.
  const std::string nul(1, '\0');
  // Read as a C string this ends at notes.md, a file that exists, so a system call would succeed
  // on it. The expected message spells the byte as a backslash and a zero, keeping the rest of the
  // text visible.
  const std::string text = "notes.md" + nul + "/../../etc";
  const std::string refused =
      "Path notes.md\\0/../../etc contains a NUL byte, which no file name can hold.";
  EXPECT_EQ(resolve_workspace_file_path(root, text).error(), refused);
  EXPECT_EQ(resolve_workspace_file_target(root, text).error(), refused);
  EXPECT_EQ(resolve_copy_source(root, text).error(), refused);
  EXPECT_EQ(resolve_artifact_destination_dir(root, "docs" + nul).error(),
            "Path docs\\0 contains a NUL byte, which no file name can hold.");
  // A yes-or-no check has no error to return, so it answers "protected" for a name with the byte;
  // the next line shows the plain name is not protected.
  EXPECT_TRUE(is_protected_artifact_path("notes.md" + nul));
  EXPECT_FALSE(is_protected_artifact_path("notes.md"));
}

TEST_F(WorkspaceFiles, CopySourcesAndMoveDestinationsRefuseRootProtectedLinkedAndClimbingPaths) {
  // Two folders that differ only in case, which needs a case-sensitive file system. Protected
  // names match exactly: node_modules is refused below and Node_Modules can be copied.
  touch(root / "src" / "Node_Modules" / "x.js");
  touch(root / "src" / "node_modules" / "pkg" / "x.js");
  touch(root / "notes.md");
  fs::create_directory_symlink(outside, root / "out");
  fs::create_symlink(root / "notes.md", root / "notes-link.md");

  struct Case {
    std::string request;
    std::string error;  // empty: accepted
  };
  // Surrounding blanks are trimmed, so " " means the root. Protection applies at any depth and
  // comes before the existence check: docs/.velk/x is refused as protected although docs does not
  // exist here. ../ws/notes.md names a file in the root but is refused for climbing.
  const std::vector<Case> sources = {
      {" ", "Cannot copy the workspace root."},
      {".", "Cannot copy the workspace root."},
      {"./", "Cannot copy the workspace root."},
      {"a/..", "Path a/.. is outside the workspace root"},
      {"docs/../.velk", "Path docs/../.velk is outside the workspace root"},
      {"docs/.velk/x", "Refusing to copy a protected path: docs/.velk/x"},
      {"../ws/notes.md", "Path ../ws/notes.md is outside the workspace root"},
      {"/etc", "Path /etc is outside the workspace root"},
      {"src/node_modules/pkg", "Refusing to copy a protected path: src/node_modules/pkg"},
      {"notes-link.md", "Refusing to copy a symlink: notes-link.md"},
      {"out/secret.txt", "Path out/secret.txt resolves outside the workspace root"},
      {"missing", "Path not found: missing: No such file or directory (os error 2)"},
      {" src/Node_Modules ", ""},
      {"./notes.md", ""},
  };
  for (const auto& c : sources) {
    auto r = resolve_copy_source(root, c.request);
    if (c.error.empty())
      ASSERT_TRUE(r) << c.request << ": " << r.error();
    else
      EXPECT_EQ(r ? "accepted" : r.error(), c.error) << c.request;
  }
  auto dir = resolve_copy_source(root, " src/Node_Modules ");
  // The result carries the canonical location and the folder's last name, with the blanks of the
  // request gone from both.
  EXPECT_EQ(dir->path, fs::canonical(root / "src" / "Node_Modules"));
  EXPECT_TRUE(dir->is_directory);
  EXPECT_EQ(dir->name, "Node_Modules");
  EXPECT_FALSE(resolve_copy_source(root, "notes.md")->is_directory);

  // Unlike a copy source, a blank destination is valid and means the root itself. build is refused
  // by name without existing, and out is refused as a link before where it leads is considered.
  const std::vector<Case> destinations = {
      {"  ", ""},
      {"src", ""},
      {"src/../src", "Path src/../src is outside the workspace root"},
      {"build", "Refusing to move into a protected path: build"},
      {"out", "Refusing to move into a symlink: out"},
      {"notes.md", "Destination is not a folder: notes.md"},
      {"nowhere", "Destination folder not found: nowhere: No such file or directory (os error 2)"},
  };
  for (const auto& c : destinations) {
    auto r = resolve_artifact_destination_dir(root, c.request);
    if (c.error.empty())
      ASSERT_TRUE(r) << c.request << ": " << r.error();
    else
      EXPECT_EQ(r ? "accepted" : r.error(), c.error) << c.request;
  }
  EXPECT_EQ(*resolve_artifact_destination_dir(root, "  "), fs::canonical(root));

  // A root reached through a link: the real locations still agree.
  fs::create_directory_symlink(root, tmp.path() / "ws-link");
  // If only the file were resolved, its real path under ws would not lie below ws-link and the
  // request would be refused as outside.
  EXPECT_TRUE(resolve_copy_source(tmp.path() / "ws-link", "notes.md"));
  EXPECT_TRUE(resolve_workspace_file_path(tmp.path() / "ws-link", "notes.md"));
}

TEST(WorkspacePaths, ProtectionRelativePathsAndNormalising) {
  // Here only the first component is matched against the protected names, so docs/.git is not
  // protected, unlike in a copy source. Text that is not a plain path downwards also counts as
  // protected: empty, absolute, starting with "./" or containing "..".
  const std::vector<std::pair<std::string, bool>> protected_for_delete = {
      {".git", true},   {".velk/config.json", true}, {"./notes.md", true}, {"/tmp", true},
      {"", true},       {"docs/../.velk", true},     {"docs/..", true},    {"docs/.git", false},
      {"Build", false}, {"notes.md", false},         {"\xff.git", false},
  };
  for (const auto& [path, want] : protected_for_delete)
    EXPECT_EQ(is_protected_artifact_path(path), want) << path;

  // Only the last component decides, by exact bytes and ignoring a trailing slash. "/" has no such
  // name and is not skipped.
  EXPECT_TRUE(should_skip_artifact_dir("/w/ws/src/target"));
  EXPECT_TRUE(should_skip_artifact_dir("src/target/"));
  EXPECT_FALSE(should_skip_artifact_dir("/w/ws/src/Target"));
  EXPECT_FALSE(should_skip_artifact_dir("/"));
  EXPECT_FALSE(should_skip_artifact_dir("node_modules\xff"));

  // The first two ".." remove b and a, the third has nothing left to remove and is dropped, and c
  // and d remain. A relative path drops a leading ".." in the same way, which leaves "../a/.."
  // empty.
  EXPECT_EQ(lexical_path::normalize("/a/./b/../../../c//d/"), fs::path("/c/d"));
  EXPECT_EQ(lexical_path::normalize("../a/.."), fs::path(""));
  EXPECT_TRUE(path_is_inside("/w/ws", "/w/ws"));
  EXPECT_TRUE(path_is_inside("/w/ws/a", "/w/ws/"));
  // The comparison goes by whole components: /w/ws is a text prefix of /w/ws2 but not its parent.
  EXPECT_FALSE(path_is_inside("/w/ws2", "/w/ws"));

  EXPECT_EQ(*workspace_relative_path("/w/ws", "/w/ws/a/b.md"), "a/b.md");
  EXPECT_EQ(*workspace_relative_path("/w/ws", "/w/ws"), "");
  EXPECT_EQ(workspace_relative_path("/w/ws", "/w/ws2/a").error(),
            "Path /w/ws2/a is outside the workspace root");
  // A name that is not UTF-8 is an error here, whereas build_file_entry replaces the bad bytes and
  // still returns an entry.
  EXPECT_EQ(workspace_relative_path("/w/ws", "/w/ws/\xff").error(),
            "Path /w/ws/\xff is not valid UTF-8");
}

TEST(WorkspaceFileKinds, ViewerMimeAndImageTypeByName) {
  struct Case {
    const char* name;
    const char* viewer;
    const char* mime;
    const char* image;  // nullptr: none
  };
  // Extensions match without regard to case and come from the last component, so dir.d/page.HTM is
  // html. The three answers are independent: image.svg has an image MIME type but opens as text,
  // and icon.bmp has one but no image media type. A leading dot alone, as in .bashrc, starts no
  // extension.
  const Case cases[] = {
      {"REPORT.PDF", "external", "application/octet-stream", nullptr},
      {"notes.Markdown", "markdown", "application/octet-stream", nullptr},
      {"notes.md", "markdown", "application/octet-stream", nullptr},
      {"Board.Dashboard.JSON", "dashboard", "application/json", nullptr},
      {"data.json", "json", "application/json", nullptr},
      {"README", "text", "application/octet-stream", nullptr},
      {".bashrc", "text", "application/octet-stream", nullptr},
      {"map.CANVAS", "canvas", "application/octet-stream", nullptr},
      {"image.svg", "text", "image/svg+xml", nullptr},
      {"index.MJS", "text", "text/javascript", nullptr},
      {"photo.JPEG", "external", "image/jpeg", "image/jpeg"},
      {"icon.bmp", "external", "image/bmp", nullptr},
      {"dir.d/page.HTM", "html", "text/html", nullptr},
      {"lib.a", "external", "application/octet-stream", nullptr},
      {"f.woff2", "external", "font/woff2", nullptr},
      {"t.parquet", "external", "application/octet-stream", nullptr},
      {"x.webp", "external", "image/webp", "image/webp"},
      {"trailing.", "text", "application/octet-stream", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(viewer_for_path(c.name), c.viewer) << c.name;
    EXPECT_EQ(mime_for_path(c.name), c.mime) << c.name;
    auto image = image_media_type_from_extension(c.name);
    // Both sides turn a missing image type into "none", so no null pointer reaches the comparison.
    EXPECT_EQ(image.value_or("none"), c.image ? c.image : "none") << c.name;
  }
}

TEST_F(WorkspaceFiles, FileEntriesDescribeRegularFilesBelowTheRoot) {
  touch(root / "docs" / "old.md", "hello");
  // One day before 1970: the expected JSON below carries a size but no time, so such a time is
  // left out of the entry.
  set_mtime(root / "docs" / "old.md", -86400);
  touch(root / "new.json", "{}");
  // The nanoseconds are cut to whole milliseconds: 1700000000 s and 123456789 ns become
  // 1700000000123.
  set_mtime(root / "new.json", 1700000000, 123456789);
  // These names hold a byte that is not valid UTF-8, so the test needs a file system that takes
  // arbitrary bytes in names.
  touch(root / "bad\xff" / "x.txt");
  touch(root / "n\xff");
  fs::create_symlink(outside / "secret.txt", root / "leak.txt");

  auto old = build_file_entry(root, root / "docs" / "old.md");
  ASSERT_TRUE(old);
  EXPECT_EQ(
      json::to_text(*old),
      R"({"path":"docs/old.md","relativePath":"docs/old.md","name":"old.md","viewer":"markdown","size":5})");
  auto fresh = build_file_entry(root, root / "new.json");
  EXPECT_EQ(fresh->updated_at, 1700000000123);

  // Bad bytes become U+FFFD in the path. The name field is stricter: when the file's own name is
  // not UTF-8 it is empty, as checked below.
  EXPECT_EQ(build_file_entry(root, root / "bad\xff" / "x.txt")->path, "bad\uFFFD/x.txt");
  auto invalid = build_file_entry(root, root / "n\xff");
  EXPECT_EQ(invalid->relative_path, "n\uFFFD");
  EXPECT_EQ(invalid->name, "");

  // No entry for a folder, a missing file, a file outside the root, or a link inside the root
  // whose target lies outside.
  EXPECT_FALSE(build_file_entry(root, root / "docs"));
  EXPECT_FALSE(build_file_entry(root, root / "missing"));
  EXPECT_FALSE(build_file_entry(root, outside / "secret.txt"));
  EXPECT_FALSE(build_file_entry(root, root / "leak.txt"));
}

TEST_F(WorkspaceFiles, CollectFilesStopsAt500AndSkipsProtectedFoldersOnlyWhenAsked) {
  many_files(root / "many", 600);
  std::vector<WorkspaceFileEntry> out;
  ASSERT_TRUE(collect_files(root / "many", root, out, false));
  // Reaching the limit is no error: the call succeeds with the first 500 of 600 files.
  EXPECT_EQ(out.size(), 500u);

  touch(root / "mem" / "a.md");
  touch(root / "mem" / "node_modules" / "b.md");
  touch(root / "mem" / "deep" / "c.md");
  // A link to a file inside the root is listed under its own name, while links to an outside file
  // or folder add nothing.
  fs::create_symlink(root / "mem" / "a.md", root / "mem" / "alias.md");
  fs::create_symlink(outside / "secret.txt", root / "mem" / "leak.md");
  fs::create_directory_symlink(outside, root / "mem" / "out");
  auto names = [&](bool skip) {
    std::vector<WorkspaceFileEntry> got;
    EXPECT_TRUE(collect_files(root / "mem", root, got, skip));
    // The entry order depends on modification times, which vary between runs, so the paths are
    // sorted again by name before they are compared.
    sort_workspace_entries(got);
    std::vector<std::string> paths;
    for (auto& e : got) paths.push_back(e.path);
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  EXPECT_EQ(names(false), (std::vector<std::string>{"mem/a.md", "mem/alias.md", "mem/deep/c.md",
                                                    "mem/node_modules/b.md"}));
  EXPECT_EQ(names(true), (std::vector<std::string>{"mem/a.md", "mem/alias.md", "mem/deep/c.md"}));
  {
    // A folder swapped for a link to the outside after its parent was listed
    // is not followed.
    AfterListing swap(root / "mem", [&] {
      // Moving the real folder away takes c.md out of the expected list, and following the new
      // link would show as mem/deep/secret.txt.
      fs::rename(root / "mem" / "deep", tmp.path() / "moved");
      fs::create_directory_symlink(outside, root / "mem" / "deep");
    });
    EXPECT_EQ(names(false),
              (std::vector<std::string>{"mem/a.md", "mem/alias.md", "mem/node_modules/b.md"}));
    EXPECT_TRUE(swap.ran());
  }

  std::vector<WorkspaceFileEntry> none;
  auto missing = collect_files(root / "nope", root, none, false);
  EXPECT_EQ(missing.error(), "Failed to read " + (root / "nope").string() +
                                 ": No such file or directory (os error 2)");
}

TEST_F(WorkspaceFiles, ChildCountsLeaveOutProtectedFoldersAndStopAt1000) {
  many_files(root / "big", 1500);
  {
    // Counted only as far as the count goes, not listed whole first.
    ReaddirFault past_the_count(root / "big", 1100);
    EXPECT_EQ(count_direct_children(root / "big"), 1000u);
    EXPECT_EQ(past_the_count.failures(), 0);
  }
  fs::create_directories(root / "deps" / ".git");
  fs::create_directories(root / "deps" / "node_modules");
  EXPECT_EQ(count_direct_children(root / "deps"), 0u);
  touch(root / "deps" / "target");  // a file of a protected name counts
  fs::create_directory_symlink(outside, root / "deps" / ".cache");
  // The file target and the link .cache count; the real folders .git and node_modules do not.
  EXPECT_EQ(count_direct_children(root / "deps"), 2u);
  EXPECT_EQ(count_direct_children(root / "nope"), 0u);
}

TEST_F(WorkspaceFiles, SearchMatchesWholeRelativePathsOutsideProtectedFolders) {
  touch(root / "Reports" / "q1.txt");
  touch(root / "Reports" / "sub" / "q2.md");
  touch(root / "ÄRGER.md");
  touch(root / "target" / "reports.txt");
  touch(root / ".velk" / "reports.md");
  fs::create_directory_symlink(root / "Reports", root / "reports-link");
  fs::create_symlink(root / "Reports" / "q1.txt", root / "reports-file-link.txt");

  // Paths are sorted because directory order is not fixed. The first argument is the folder to
  // start in and the second the root that paths are relative to, which the capped search below
  // sets apart.
  auto search = [&](std::string_view q) {
    std::vector<WorkspaceFileEntry> out;
    search_artifact_files(root, root, q, out);
    std::vector<std::string> paths;
    for (auto& e : out) paths.push_back(e.path);
    std::sort(paths.begin(), paths.end());
    return paths;
  };
  // q1.txt and q2.md match through their folder's name. The two links are not reported, although
  // collect_files does list a link to an inside file.
  EXPECT_EQ(search("reports"), (std::vector<std::string>{"Reports/q1.txt", "Reports/sub/q2.md"}));
  // Case folding reaches beyond ASCII: ä finds Ä.
  EXPECT_EQ(search("ärger"), (std::vector<std::string>{"ÄRGER.md"}));
  // An empty query matches every file the search visits: q1.txt, q2.md and ÄRGER.md.
  EXPECT_EQ(search("").size(), 3u);

  // A folder swapped for a link to the outside after its parent was listed
  // is passed over, not followed.
  touch(outside / "reports" / "secret.txt");
  {
    AfterListing swap(root, [&] {
      fs::rename(root / "Reports", tmp.path() / "moved");
      fs::create_directory_symlink(outside / "reports", root / "Reports");
    });
    // If the link were followed, Reports/secret.txt would match the query, so an empty result
    // shows the folder was passed over.
    EXPECT_EQ(search("reports"), std::vector<std::string>{});
    EXPECT_TRUE(swap.ran());
  }

  many_files(root / "many", 1200);
  std::vector<WorkspaceFileEntry> capped;
  search_artifact_files(root / "many", root, "f", capped);
  EXPECT_EQ(capped.size(), 1000u);
}

TEST(WorkspaceEntryOrder, FilesNewestFirstAndFoldersBeforeFilesByLowerCaseName) {
  // Times 9 and 5 put c before b. The two entries without a time come last, ordered by path, so
  // "0" precedes "a".
  std::vector<WorkspaceFileEntry> files(4);
  files[0].path = "a";
  files[1].path = "b", files[1].updated_at = 5;
  files[2].path = "0";
  files[3].path = "c", files[3].updated_at = 9;
  sort_workspace_entries(files);
  std::vector<std::string> order;
  for (auto& f : files) order.push_back(f.path);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "0", "a"}));

  // Folders lead whatever their names, then lower-cased names decide, putting b.txt before C.txt.
  // Ab and aB are equal in lower case and stay in that order, which is both their input order and
  // their byte order.
  std::vector<WorkspaceDirEntry> dir = {{"C.txt", "C.txt", "file"}, {"B", "B", "directory"},
                                        {"b.txt", "b.txt", "file"}, {"a", "a", "directory"},
                                        {"Ab", "Ab", "file"},       {"aB", "aB", "file"}};
  sort_dir_entries(dir);
  std::vector<std::string> names;
  for (auto& e : dir) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "B", "Ab", "aB", "b.txt", "C.txt"}));
}

TEST_F(WorkspaceFiles, ArtifactStatsCountVisitableEntriesUpToTheBound) {
  // An empty root: only its own time.
  set_mtime(root, 1600000000);
  auto empty = artifact_tree_stats(root);
  EXPECT_EQ(empty.count, 0);
  EXPECT_FALSE(empty.capped);
  EXPECT_EQ(empty.latest_modified_at, 1600000000000);
  EXPECT_EQ(artifact_tree_stats(root / "nope").latest_modified_at, 0);

  // Protected folders are neither counted, entered nor timed; links are
  // visited but not entered; a folder whose name is not UTF-8 is entered.
  touch(root / "a.txt");
  touch(root / "docs" / "b.md");
  touch(root / "target\xff" / "c.bin");
  many_files(root / "node_modules", 2000);
  touch(root / ".velk" / "config.json");
  // Entering this link would add 2000 files to the count, so a wrong walk cannot go unnoticed.
  fs::create_directory_symlink(root / "node_modules", root / "deps");
  for (auto p : {root / "a.txt", root / "docs" / "b.md", root / "docs", root / "target\xff",
                 root / "target\xff" / "c.bin", root / "deps"})
    set_mtime(p, 1600000000);
  // The newest time that may count, 1650000000 s plus 5 ms, giving 1650000000005. The protected
  // entries get later times below, so timing any of them would change the result.
  set_mtime(root / "target\xff" / "c.bin", 1650000000, 5000000);
  set_mtime(root / "node_modules", 1900000000);
  set_mtime(root / ".velk" / "config.json", 1900000000);
  set_mtime(root / ".velk", 1900000000);
  // Must follow the last creation in the root: each new entry there set the root's time to the
  // present, which would exceed the expected maximum.
  set_mtime(root, 1600000000);
  auto small = artifact_tree_stats(root);
  // Counts the files a.txt, b.md and c.bin; the folders and the link are visited but not counted.
  EXPECT_EQ(small.count, 3);
  EXPECT_FALSE(small.capped);
  EXPECT_EQ(small.latest_modified_at, 1650000000005);

  // Exactly 25000 visitable entries (one folder and 24999 files) cap the
  // walk without losing any; 30000 files count 25000.
  TempDir exact_tmp;
  // The folder d uses one of the 25000 visits but is not a counted file, hence 24999. Reaching the
  // bound exactly already reports capped, even though nothing was left out.
  many_files(exact_tmp.path() / "d", 24999);
  auto exact = artifact_tree_stats(exact_tmp.path());
  EXPECT_EQ(exact.count, 24999);
  EXPECT_TRUE(exact.capped);

  TempDir big_tmp;
  // With no subfolder each visit is a file, so the count reaches the full 25000 and the other 5000
  // are left out.
  many_files(big_tmp.path(), 30000);
  auto big = artifact_tree_stats(big_tmp.path());
  EXPECT_EQ(big.count, 25000);
  EXPECT_TRUE(big.capped);
}

}  // namespace
}  // namespace velk::testing
