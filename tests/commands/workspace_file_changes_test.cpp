// The changing side of the file browser through the command table and
// velk-cmd: writing, deleting, moving and copying on real trees with links
// leading out of the workspace, protected folders and names already taken.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "commands/workspace_files.h"
#include "core/files.h"
#include "support/cmd_session.h"
#include "support/temp_home.h"
#include "workspace_commands_fixture.h"

namespace velk::testing {
namespace file_changes {
namespace {

namespace fs = std::filesystem;

// An existing file is replaced whole, because ofstream truncates by default. The temporary stream
// closes at the end of the statement, so the bytes can be read by whatever runs next.
void put(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Lists one level only: names without their folder, dot names included, and a link under its own
// name rather than its target's. Comparing the whole set also catches entries that were added,
// which a check for one known file would miss.
std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Gives each test a new workspace holding plain files, a protected folder and links of different
// kinds, beside a folder that no command may reach. Tests send fields through ok_of or err_of,
// which wrap them with req and go through the command table, then look at the real files on disk.
// Since the tree is built in the constructor, a test may delete or move parts of it without
// affecting the next test.
class FileChanges : public WorkspaceCommandsTest {
 protected:
  FileChanges() {
    // The workspace has to exist first: its id decides root_, and every path below is built from
    // root_. The base constructor has already started the state that create() calls into.
    id_ = create();
    root_ = root(id_);
    outside_ = home_.root() / "outside";
    put(outside_ / "secret.txt", "secret");
    put(root_ / "a.txt", "alpha");
    put(root_ / "docs" / "readme.md", "# read me");
    fs::create_directories(root_ / "archive");
    fs::create_directories(root_ / "node_modules" / "pkg");
    // The four links cover different refusals. link_out and dir_out lead out of the workspace, as
    // a file and as a folder. velk_alias gives the protected `.velk` a second name. link_in stays
    // inside, so a write to it can't be refused for its target's place, only for being a link.
    fs::create_symlink(outside_ / "secret.txt", root_ / "link_out");
    fs::create_directory_symlink(outside_, root_ / "dir_out");
    fs::create_directory_symlink(root_ / ".velk", root_ / "velk_alias");
    fs::create_symlink(root_ / "a.txt", root_ / "link_in");
  }

  Json req(Json fields) {
    // A copy names its two workspaces itself, so the presence of sourceWorkspaceId tells it apart.
    // Any other request gets this test's workspace, replacing a workspaceId the caller may have
    // put in.
    if (!fields.contains("sourceWorkspaceId")) fields["workspaceId"] = id_;
    return Json{{"request", std::move(fields)}};
  }
  // Fails the test if the command succeeds, and then returns an empty string, so a comparison with
  // the expected text fails as well.
  std::string err_of(const std::string& cmd, Json fields) {
    return err(cmd, req(std::move(fields)));
  }
  Json ok_of(const std::string& cmd, Json fields) { return ok(cmd, req(std::move(fields))); }

  // The outside and the workspace's own files as they were made.
  void expect_untouched() {
    // Comparing the full set of names shows that nothing was created outside, and the content
    // check below shows that nothing was written through link_out. A test that ends with this call
    // must itself leave a.txt, node_modules/pkg and the workspace configuration alone.
    EXPECT_EQ(names(outside_), (std::set<std::string>{"secret.txt"}));
    EXPECT_EQ(*files::read(outside_ / "secret.txt"), "secret");
    EXPECT_EQ(*files::read(root_ / "a.txt"), "alpha");
    EXPECT_TRUE(fs::exists(root_ / ".velk" / "config.json"));
    EXPECT_TRUE(fs::is_directory(root_ / "node_modules" / "pkg"));
  }

  std::string id_;
  fs::path root_, outside_;
};

// ---- paths every command refuses ---------------------------------------------

TEST_F(FileChanges, EveryCommandRefusesPathsLeadingOutAndProtectedNamesWithItsText) {
  const std::string r = root_.string();
  // Write errors name the full path, while the other commands name the path as it was sent, less
  // the blanks around it. In a write a leading ".." is already resolved in the text, so "../x.txt"
  // is reported as up + "/x.txt", but "docs/../b.txt" keeps its ".." after the root.
  const std::string up = root_.parent_path().string();
  // The fields leave out what the loop or req adds: the workspace id, and the content of a write.
  struct Case {
    const char* cmd;
    Json fields;
    std::string error;
  };
  // One case a line reads as the table it is.
  // clang-format off
  const std::vector<Case> cases = {
      {"workspace_write_file", {{"path", "../x.txt"}}, "Path " + up + "/x.txt is outside the workspace root"},
      {"workspace_write_file", {{"path", "/etc/x"}}, "Path /etc/x is outside the workspace root"},
      {"workspace_write_file", {{"path", "docs/../b.txt"}}, "Path " + r + "/docs/../b.txt is outside the workspace root"},
      {"workspace_write_file", {{"path", "dir_out/x.txt"}}, "Path " + r + "/dir_out/x.txt resolves outside the workspace root"},
      {"workspace_write_file", {{"path", "link_out"}}, "Path " + r + "/link_out resolves outside the workspace root"},
      {"workspace_write_file", {{"path", "link_in"}}, "Failed to write " + r + "/link_in: " + files::os_error(ELOOP)},
      {"workspace_write_file", {{"path", ""}}, "Failed to write " + r + ": " + files::os_error(EISDIR)},
      {"workspace_write_file", {{"path", "docs"}}, "Failed to write " + r + "/docs: " + files::os_error(EISDIR)},
      {"workspace_write_file", {{"path", "a.txt/x"}}, "Failed to prepare " + r + "/a.txt: " + files::os_error(ENOTDIR)},

      {"workspace_delete_path", {{"path", " \t"}}, "Cannot delete the workspace root."},
      {"workspace_delete_path", {{"path", "."}}, "Cannot delete the workspace root."},
      {"workspace_delete_path", {{"path", "docs/.."}}, "Path docs/.. is outside the workspace root"},
      {"workspace_delete_path", {{"path", "docs/../a.txt"}}, "Path docs/../a.txt is outside the workspace root"},
      {"workspace_delete_path", {{"path", "../" + root_.filename().string()}}, "Path ../" + root_.filename().string() + " is outside the workspace root"},
      {"workspace_delete_path", {{"path", "/etc/hosts"}}, "Path /etc/hosts is outside the workspace root"},
      {"workspace_delete_path", {{"path", "node_modules"}}, "Refusing to delete a protected path: node_modules"},
      {"workspace_delete_path", {{"path", " node_modules/pkg "}}, "Refusing to delete a protected path: node_modules/pkg"},
      {"workspace_delete_path", {{"path", "./.velk"}}, "Refusing to delete a protected path: ./.velk"},
      {"workspace_delete_path", {{"path", r + "/.velk/config.json"}}, "Refusing to delete a protected path: " + r + "/.velk/config.json"},
      {"workspace_delete_path", {{"path", "velk_alias/config.json"}}, "Refusing to delete a protected path: velk_alias/config.json"},
      {"workspace_delete_path", {{"path", "dir_out/secret.txt"}}, "Path dir_out/secret.txt resolves outside the workspace root"},
      {"workspace_delete_path", {{"path", "missing"}}, "Path not found: missing: " + files::os_error(ENOENT)},
      {"workspace_delete_path", {{"path", "nowhere/x"}}, "Path not found: nowhere/x: " + files::os_error(ENOENT)},

      {"workspace_move_path", {{"path", "docs/../a.txt"}, {"destDirPath", "archive"}}, "Path docs/../a.txt is outside the workspace root"},
      {"workspace_move_path", {{"path", "/etc/hosts"}, {"destDirPath", ""}}, "Path /etc/hosts is outside the workspace root"},
      {"workspace_move_path", {{"path", "dir_out/secret.txt"}, {"destDirPath", ""}}, "Path dir_out/secret.txt resolves outside the workspace root"},
      {"workspace_move_path", {{"path", "link_out"}, {"destDirPath", "archive"}}, "Refusing to copy a symlink: link_out"},
      {"workspace_move_path", {{"path", "node_modules/pkg"}, {"destDirPath", ""}}, "Refusing to copy a protected path: node_modules/pkg"},
      {"workspace_move_path", {{"path", "velk_alias/config.json"}, {"destDirPath", ""}}, "Refusing to copy a protected path: velk_alias/config.json"},
      {"workspace_move_path", {{"path", "a.txt"}, {"destDirPath", "archive/.."}}, "Path archive/.. is outside the workspace root"},
      {"workspace_move_path", {{"path", "a.txt"}, {"destDirPath", "build/out"}}, "Refusing to move into a protected path: build/out"},
      {"workspace_move_path", {{"path", "a.txt"}, {"destDirPath", "velk_alias"}}, "Refusing to move into a symlink: velk_alias"},
      {"workspace_move_path", {{"path", "a.txt"}, {"destDirPath", "velk_alias/memory"}}, "Refusing to move into a protected path: velk_alias/memory"},
      {"workspace_move_path", {{"path", "a.txt"}, {"destDirPath", "dir_out"}}, "Refusing to move into a symlink: dir_out"},
      {"workspace_move_path", {{"path", "a.txt"}, {"destDirPath", "docs/readme.md"}}, "Destination is not a folder: docs/readme.md"},
      {"workspace_move_path", {{"path", "a.txt"}, {"destDirPath", "gone"}}, "Destination folder not found: gone: " + files::os_error(ENOENT)},
      {"workspace_move_path", {{"path", "docs"}, {"destDirPath", "docs"}}, "Cannot move a folder into itself or one of its subfolders."},

      {"workspace_copy_path", {{"sourceWorkspaceId", id_}, {"destWorkspaceId", id_}, {"path", "../x"}}, "Path ../x is outside the workspace root"},
      {"workspace_copy_path", {{"sourceWorkspaceId", id_}, {"destWorkspaceId", id_}, {"path", "docs/../a.txt"}}, "Path docs/../a.txt is outside the workspace root"},
      {"workspace_copy_path", {{"sourceWorkspaceId", id_}, {"destWorkspaceId", id_}, {"path", "dir_out"}}, "Refusing to copy a symlink: dir_out"},
      {"workspace_copy_path", {{"sourceWorkspaceId", id_}, {"destWorkspaceId", id_}, {"path", "dir_out/secret.txt"}}, "Path dir_out/secret.txt resolves outside the workspace root"},
      {"workspace_copy_path", {{"sourceWorkspaceId", id_}, {"destWorkspaceId", id_}, {"path", ".velk"}}, "Refusing to copy a protected path: .velk"},
      {"workspace_copy_path", {{"sourceWorkspaceId", id_}, {"destWorkspaceId", id_}, {"path", ""}}, "Cannot copy the workspace root."},
      {"workspace_copy_path", {{"sourceWorkspaceId", id_}, {"destWorkspaceId", "nope"}, {"path", "a.txt"}}, "Workspace not found: nope"},
  };
  // clang-format on
  for (const auto& c : cases) {
    // The table is const, so the fields are copied before the content is added. A write without
    // content would be refused for the missing field and its path rule would not be tested.
    Json fields = c.fields;
    // The string_view makes this a comparison of text; two plain char pointers would be compared
    // by address.
    if (std::string_view(c.cmd) == "workspace_write_file") fields["content"] = "pwned";
    EXPECT_EQ(err_of(c.cmd, fields), c.error) << c.cmd << " " << json::dump(fields);
  }
  // One check after the whole table is enough, because no case may change anything: a single
  // refused command that still had an effect shows up here.
  expect_untouched();
  // b.txt is where "docs/../b.txt" would land if the ".." were simply resolved, and x.txt is where
  // "../x.txt" would land if it were held at the root.
  EXPECT_FALSE(fs::exists(root_ / "b.txt"));
  EXPECT_FALSE(fs::exists(root_ / "x.txt"));
  // The fixture makes archive empty and several refused moves name it as their destination, so any
  // entry here would be a move that went through.
  EXPECT_EQ(names(root_ / "archive"), std::set<std::string>{});
}

// ---- writing and deleting ------------------------------------------------------

TEST_F(FileChanges, WritesMakeTheirFoldersAnswerThePathAsSentAndKeepTheMode) {
  // Neither a nor a/b exists yet, so the write has to make both levels before the file.
  EXPECT_EQ(ok_of("workspace_write_file", {{"path", "a/b/c.txt"}, {"content", "deep"}}),
            "a/b/c.txt");
  EXPECT_EQ(*files::read(root_ / "a" / "b" / "c.txt"), "deep");
  // Blanks are part of the name; "." parts are dropped.
  EXPECT_EQ(ok_of("workspace_write_file", {{"path", " spaced.txt "}, {"content", "s"}}),
            " spaced.txt ");
  // Writing differs from deleting, moving and copying here: those trim the blanks around a path,
  // as " tree " and " notes.md " show in later tests.
  EXPECT_EQ(*files::read(root_ / " spaced.txt "), "s");
  EXPECT_EQ(ok_of("workspace_write_file", {{"path", "./docs/./new.md"}, {"content", ""}}),
            "./docs/./new.md");
  // The answer repeats the "." parts but the file is at docs/new.md. Empty content is valid and
  // makes an empty file.
  EXPECT_EQ(*files::read(root_ / "docs" / "new.md"), "");

  ::chmod((root_ / "a.txt").c_str(), 0640);
  // The mode was set to 0640 just before, so a write that swapped in a new file without carrying
  // the mode over would be noticed below.
  EXPECT_EQ(ok_of("workspace_write_file", {{"path", "a.txt"}, {"content", "é"}}), "a.txt");
  EXPECT_EQ(*files::read(root_ / "a.txt"), "é");
  EXPECT_EQ(fs::status(root_ / "a.txt").permissions() & fs::perms::mask, fs::perms(0640));

  // Writes into `.velk` are the file browser's to make, the configuration included.
  const std::string config = *files::read(root_ / ".velk" / "config.json");
  EXPECT_EQ(ok_of("workspace_write_file", {{"path", ".velk/config.json"}, {"content", config}}),
            ".velk/config.json");
  // A link among the parent folders is followed as long as it stays inside the workspace, and the
  // file arrives in the real `.velk`. Only a link as the last part is refused, as with link_in in
  // the table above.
  EXPECT_EQ(ok_of("workspace_write_file", {{"path", "velk_alias/memory/n.md"}, {"content", "n"}}),
            "velk_alias/memory/n.md");
  EXPECT_EQ(*files::read(root_ / ".velk" / "memory" / "n.md"), "n");
  // Loading fails the test if the configuration was damaged by the writes into `.velk`.
  EXPECT_EQ(load(id_).id, id_);
}

TEST_F(FileChanges, DeletesRemoveFoldersWholeAndLinksAsLinks) {
  put(root_ / "tree" / "x" / "y.txt", "y");
  // Both links inside the tree lead outside. A delete that followed them would remove secret.txt,
  // which expect_untouched would report at the end.
  fs::create_directory_symlink(outside_, root_ / "tree" / "x" / "escape");
  fs::create_symlink(outside_ / "secret.txt", root_ / "tree" / "file-link");
  // Protection from deletion covers node_modules at the top level, which the table shows being
  // refused. The one below src may be deleted.
  put(root_ / "src" / "node_modules" / "m.js", "m");

  EXPECT_EQ(ok_of("workspace_delete_path", {{"path", " tree "}}), Json());
  EXPECT_FALSE(fs::exists(root_ / "tree"));
  EXPECT_EQ(ok_of("workspace_delete_path", {{"path", "dir_out"}}), Json());
  // exists() on the plain path follows the link, so a link left behind with a missing target would
  // look deleted. symlink_status asks about the link itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "dir_out")));
  // Deleting the alias removes only the link, although paths that go through it are refused as
  // protected. The last check of this test shows that the real `.velk` still has its contents.
  EXPECT_EQ(ok_of("workspace_delete_path", {{"path", "velk_alias"}}), Json());
  EXPECT_EQ(ok_of("workspace_delete_path", {{"path", "src/node_modules"}}), Json());
  // Deleting an entry leaves its parent in place, even when that parent becomes empty.
  EXPECT_TRUE(fs::is_directory(root_ / "src"));
  EXPECT_FALSE(fs::exists(root_ / "src" / "node_modules"));
  EXPECT_EQ(ok_of("workspace_delete_path", {{"path", "docs/readme.md"}}), Json());
  EXPECT_TRUE(fs::is_directory(root_ / "docs"));
  expect_untouched();
  EXPECT_TRUE(fs::is_directory(root_ / ".velk" / "memory" / "journal"));
}

TEST_F(FileChanges, ATreeNestedPastWhatAPathCanNameIsDeletedWholeAndCopiedNoDeeperThanThat) {
  // Each level adds "/d", two bytes, so 7,000 levels make a path of over 14,000 bytes, well past
  // the 4,096 that Linux accepts in one call. The depth also has to stay above the 6,000
  // descriptors allowed below, so that a walk holding one open per level would run out.
  constexpr int kDepth = 7'000;
  // Stays in force until the test ends, so the copy, the search and the delete all run under the
  // lower limit. nest() is not hindered by it, as it holds at most two folders open at a time.
  FewerOpenFiles fewer(6'000);
  nest(root_ / "deep", kDepth);
  const std::string other = create();

  // The copy works with destination paths and stops at the first folder whose path is too long, so
  // the error must end with ENAMETOOLONG and not with a shortage of descriptors. That path is
  // thousands of characters long, hence only its start is compared and the failure output is cut
  // to 300.
  const std::string copied =
      err_of("workspace_copy_path",
             {{"sourceWorkspaceId", id_}, {"path", "deep"}, {"destWorkspaceId", other}});
  EXPECT_TRUE(
      copied.starts_with("Failed to create `" + (root(other) / "deep" / "d" / "d").string()))
      << copied.substr(0, 300);
  EXPECT_TRUE(copied.ends_with(files::os_error(ENAMETOOLONG))) << copied.substr(0, 300);
  // A failed copy takes back what it had already made, so no half-copied folder holds the name.
  EXPECT_FALSE(fs::exists(root(other) / "deep"));

  // bottom.txt does exist, but lies deeper than the search reaches. The command must still succeed
  // with an empty list rather than fail on the deep tree.
  EXPECT_EQ(ok_of("workspace_search_artifacts", {{"query", "bottom"}}), Json::array());

  // Unlike the copy, the delete has to get all the way down, because a folder can only be removed
  // once it is empty.
  EXPECT_EQ(ok_of("workspace_delete_path", {{"path", "deep"}}), Json());
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "deep")));
  expect_untouched();
}

// ---- moving ----------------------------------------------------------------------

TEST_F(FileChanges, MovesTakeTheFirstFreeNameAndNeverReplace) {
  // archive already holds "a.txt" and "a (1).txt", so the number counts up to the first gap: "a
  // (2).txt". It goes before the extension.
  put(root_ / "docs" / "a.txt", "moving");
  put(root_ / "archive" / "a.txt", "first");
  put(root_ / "archive" / "a (1).txt", "second");
  EXPECT_EQ(ok_of("workspace_move_path", {{"path", "docs/a.txt"}, {"destDirPath", " archive "}}),
            "archive/a (2).txt");
  EXPECT_EQ(*files::read(root_ / "archive" / "a (2).txt"), "moving");
  EXPECT_EQ(*files::read(root_ / "archive" / "a.txt"), "first");
  EXPECT_EQ(*files::read(root_ / "archive" / "a (1).txt"), "second");
  EXPECT_FALSE(fs::exists(root_ / "docs" / "a.txt"));

  // Already there: nothing moves.
  EXPECT_EQ(ok_of("workspace_move_path", {{"path", "a.txt"}, {"destDirPath", ""}}), "a.txt");
  // The same rule below the top level. If the file's own entry counted as a taken name, the answer
  // would be "archive/a (3).txt", since the plain name, (1) and (2) are all in use by now.
  EXPECT_EQ(ok_of("workspace_move_path", {{"path", "archive/a.txt"}, {"destDirPath", "archive"}}),
            "archive/a.txt");

  // The leading dot does not start an extension: the whole of ".env" is the name, so the number
  // goes at the end and gives ".env (1)", not " (1).env".
  put(root_ / ".env", "top");
  put(root_ / "archive" / ".env", "there");
  EXPECT_EQ(ok_of("workspace_move_path", {{"path", ".env"}, {"destDirPath", "archive"}}),
            "archive/.env (1)");

  // Folders: into a sibling whose name merely begins the same, not into themselves.
  put(root_ / "src" / "lib" / "x.c", "x");
  fs::create_directories(root_ / "src2");
  // The destination lies inside the folder being moved, which would cut the folder off from the
  // tree.
  EXPECT_EQ(err_of("workspace_move_path", {{"path", "src"}, {"destDirPath", "src/lib"}}),
            "Cannot move a folder into itself or one of its subfolders.");
  // "src2" starts with the text "src", so a check on the plain string prefix would refuse this
  // move. The comparison has to go by whole path parts.
  EXPECT_EQ(ok_of("workspace_move_path", {{"path", "src"}, {"destDirPath", "src2"}}), "src2/src");
  EXPECT_EQ(*files::read(root_ / "src2" / "src" / "lib" / "x.c"), "x");
  // Moving a folder named like a protected folder's parent is fine; into `.velk` is not.
  EXPECT_EQ(err_of("workspace_move_path", {{"path", "src2"}, {"destDirPath", ".velk"}}),
            "Refusing to move into a protected path: .velk");
}

// ---- copying ---------------------------------------------------------------------

TEST_F(FileChanges, ACopyToAnotherWorkspaceLandsAtItsTopLevelUnderAFreeName) {
  const std::string other = create();
  const fs::path dest = root(other);
  put(root_ / "notes.md", "ours");
  // The same name in the destination workspace forces a numbered one, and the different contents
  // show which file is which afterwards.
  put(dest / "notes.md", "theirs");
  EXPECT_EQ(ok_of("workspace_copy_path",
                  {{"sourceWorkspaceId", id_}, {"path", " notes.md "}, {"destWorkspaceId", other}}),
            "notes (1).md");
  EXPECT_EQ(*files::read(dest / "notes (1).md"), "ours");
  EXPECT_EQ(*files::read(dest / "notes.md"), "theirs");

  // A folder: protected subfolders and links stay behind, a file named .git comes
  // along, setuid goes.
  put(root_ / "proj" / "main.c", "int main;");
  // As a folder .git is protected and left out with everything in it; as a plain file of the same
  // name, made under web below, it is copied.
  put(root_ / "proj" / ".git" / "HEAD", "ref");
  put(root_ / "proj" / "web" / "node_modules" / "x.js", "x");
  put(root_ / "proj" / "web" / ".git", "gitdir: elsewhere");
  put(root_ / "proj" / "bin" / "tool", "tool");
  ::chmod((root_ / "proj" / "bin" / "tool").c_str(), 04750);
  // Links inside a copied folder are skipped without an error, whereas a link named directly as
  // the path to copy is refused.
  fs::create_symlink(outside_ / "secret.txt", root_ / "proj" / "secret");
  fs::create_directory_symlink(outside_, root_ / "proj" / "web" / "out");
  // An empty folder of the same name is enough to count as taken: the copy goes to "proj (1)" and
  // is not merged into it.
  fs::create_directories(dest / "proj");
  EXPECT_EQ(ok_of("workspace_copy_path",
                  {{"sourceWorkspaceId", id_}, {"path", "proj"}, {"destWorkspaceId", other}}),
            "proj (1)");
  std::set<std::string> copied;
  // The iterator does not descend into linked folders by default, so a link copied by mistake
  // would be listed as "web/out" itself and break the comparison.
  for (auto it = fs::recursive_directory_iterator(dest / "proj (1)");
       it != fs::recursive_directory_iterator(); ++it)
    copied.insert(it->path().lexically_relative(dest / "proj (1)").generic_string());
  // Against the source, .git with its HEAD, secret, web/node_modules and web/out are missing.
  // Their parent folder web is still copied with what remains.
  EXPECT_EQ(copied, (std::set<std::string>{"main.c", "web", "web/.git", "bin", "bin/tool"}));
  // The tool was given mode 04750. The mask keeps the setuid bit in the comparison, so 0750 shows
  // both that the bit is gone and that the ordinary permissions were kept.
  EXPECT_EQ(fs::status(dest / "proj (1)" / "bin" / "tool").permissions() & fs::perms::mask,
            fs::perms(0750));

  // Within one workspace the entry is duplicated at the top level.
  EXPECT_EQ(
      ok_of("workspace_copy_path",
            {{"sourceWorkspaceId", id_}, {"path", "docs/readme.md"}, {"destWorkspaceId", id_}}),
      "readme.md");
  // The same request again now finds readme.md taken by the first copy. The source in docs does
  // not count, as it is in another folder.
  EXPECT_EQ(
      ok_of("workspace_copy_path",
            {{"sourceWorkspaceId", id_}, {"path", "docs/readme.md"}, {"destWorkspaceId", id_}}),
      "readme (1).md");
  EXPECT_EQ(*files::read(root_ / "readme (1).md"), "# read me");
}

TEST_F(FileChanges, CopiesAndMovesRunningAtOnceNeverShareAName) {
  put(root_ / "docs" / "report.pdf", "pdf");
  constexpr int kCopies = 6;
  std::vector<std::future<CallResult>> copies;
  // call_async returns without waiting, and no answer is collected until all the requests are
  // sent, so the copies can overlap.
  for (int i = 0; i < kCopies; ++i)
    copies.push_back(call_async(
        "workspace_copy_path",
        req({{"sourceWorkspaceId", id_}, {"path", "docs/report.pdf"}, {"destWorkspaceId", id_}})));
  std::set<std::string> answered;
  for (auto& f : copies) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error();
    // Equal answers would fall together in the set, so a size of six means that each copy was
    // given its own name.
    answered.insert(r->get<std::string>());
  }
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kCopies));
  for (const auto& name : answered) EXPECT_EQ(*files::read(root_ / name), "pdf") << name;

  // Moves of one name from different folders into one folder at once.
  std::vector<std::future<CallResult>> moves;
  for (int i = 0; i < kCopies; ++i) {
    // Each file holds its own index, so the contents can later tell which of the identically named
    // files arrived.
    put(root_ / ("from" + std::to_string(i)) / "same.txt", std::to_string(i));
    moves.push_back(call_async(
        "workspace_move_path",
        req({{"path", "from" + std::to_string(i) + "/same.txt"}, {"destDirPath", "archive"}})));
  }
  std::set<std::string> moved;
  for (auto& f : moves) {
    auto r = f.get();
    ASSERT_TRUE(r) << r.error();
    moved.insert(r->get<std::string>());
  }
  EXPECT_EQ(moved.size(), static_cast<std::size_t>(kCopies));
  // archive starts empty in the fixture, so the count is exactly the files moved in.
  EXPECT_EQ(names(root_ / "archive").size(), static_cast<std::size_t>(kCopies));
  std::set<std::string> contents;
  for (const auto& name : names(root_ / "archive"))
    contents.insert(*files::read(root_ / "archive" / name));
  // Six different contents mean that no move replaced another's file and none arrived twice.
  EXPECT_EQ(contents.size(), static_cast<std::size_t>(kCopies));
}

// ---- end to end ------------------------------------------------------------------

TEST(WorkspaceFileChangesCmd, TheRailsArtifactDropAndTheTreesChangesThroughVelkCmd) {
  // This test does not use the fixture: it has its own home and sends each command through a
  // CmdSession, with a number by which its answer is fetched.
  TempHome home;
  CmdSession cmd(home);
  cmd.send(1, "workspace_create", {{"title", "From"}});
  cmd.send(2, "workspace_create", {{"title", "To"}});
  // Both answers are needed before going on, since the ids in them build the paths and the later
  // requests.
  const std::string from = cmd.answer(1)["ok"].get<std::string>();
  const std::string to = cmd.answer(2)["ok"].get<std::string>();
  const fs::path workspaces = home.user_home() / ".velk" / "workspaces";
  put(workspaces / to / "plan.md", "theirs");

  auto request = [](Json fields) { return Json{{"request", std::move(fields)}}; };
  cmd.send(3, "workspace_write_file",
           request({{"workspaceId", from}, {"path", "notes/plan.md"}, {"content", "ours"}}));
  // An assertion that ends the test, because the copy and the move below both start from this
  // file.
  ASSERT_EQ(cmd.answer(3)["ok"], "notes/plan.md");
  cmd.send(
      4, "workspace_copy_path",
      request({{"sourceWorkspaceId", from}, {"path", "notes/plan.md"}, {"destWorkspaceId", to}}));
  EXPECT_EQ(cmd.answer(4)["ok"], "plan (1).md");
  // A request may also be an array of its fields in order: here workspace, path and destination
  // folder. The empty destination means the top level, so notes/plan.md becomes plan.md.
  cmd.send(5, "workspace_move_path", request(Json::array({from, "notes/plan.md", ""})));
  EXPECT_EQ(cmd.answer(5)["ok"], "plan.md");
  // The move has emptied notes, and the folder itself is still there to be deleted.
  cmd.send(6, "workspace_delete_path", request({{"workspaceId", from}, {"path", "notes"}}));
  EXPECT_EQ(cmd.answer(6)["ok"], Json());
  cmd.send(7, "workspace_delete_path", request({{"workspaceId", from}, {"path", ".velk"}}));
  EXPECT_EQ(cmd.answer(7)["err"], "Refusing to delete a protected path: .velk");
  cmd.send(8, "workspace_write_file", request({{"workspaceId", from}, {"path", "x"}}));
  // Only part of the message is compared: it has to name the field that is missing.
  EXPECT_NE(cmd.answer(8)["err"].get<std::string>().find("missing field `content`"),
            std::string::npos);
  // The session is ended, and its exit code checked, before the results are read from disk.
  EXPECT_EQ(cmd.finish(), 0);

  // The copy was taken before the move, so the file is now in both workspaces: under a numbered
  // name beside the destination's own plan.md, and at the top level of the source.
  EXPECT_EQ(*files::read(workspaces / to / "plan (1).md"), "ours");
  EXPECT_EQ(*files::read(workspaces / to / "plan.md"), "theirs");
  EXPECT_EQ(*files::read(workspaces / from / "plan.md"), "ours");
  EXPECT_FALSE(fs::exists(workspaces / from / "notes"));
}

}  // namespace
}  // namespace file_changes
}  // namespace velk::testing
