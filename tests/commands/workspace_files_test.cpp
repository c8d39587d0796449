// The read side of the file browser and the image commands, in process
// through the command table and end to end through velk-cmd, on real trees
// with links leading out of the workspace and staying inside it.
#include "commands/workspace_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/base64.h"
#include "core/files.h"
#include "support/cmd_session.h"
#include "support/readdir_fault.h"
#include "support/recording_shell.h"
#include "support/temp_home.h"
#include "workspace_commands_fixture.h"

namespace velk::testing {
namespace {

namespace fs = std::filesystem;
using namespace velk::commands;

// Missing parent folders are made first, so a test can name a nested path in one call. A file
// already there is truncated and replaced.
void write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // next line of a test can read the bytes.
  std::ofstream(p, std::ios::binary) << bytes;
}

// The smallest PNG: its signature is all the store looks at is that it has bytes.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "tiny";

// Gives each test a new workspace with two plain files, two links that lead out and one that stays
// in. The helpers below put the workspace id into a request and run it through the command table,
// so a test states only the fields it is about.
class WorkspaceFiles : public WorkspaceCommandsTest {
 protected:
  WorkspaceFiles() {
    id_ = create();
    root_ = root(id_);
    outside_ = home_.root() / "outside";
    write(outside_ / "secret.txt", "secret");
    write(root_ / "a.txt", "alpha");
    write(root_ / "docs" / "readme.md", "# read me");
    // Leaving the workspace is tried in two ways: link_out is itself the file asked for, while
    // dir_out is a folder that a longer path such as dir_out/secret.txt passes through. The first
    // needs the last path component checked, the second the ones before it.
    fs::create_symlink(outside_ / "secret.txt", root_ / "link_out");
    fs::create_symlink(outside_, root_ / "dir_out");
    fs::create_symlink(root_ / "a.txt", root_ / "link_in");
  }

  // Takes the fields by value, so adding the id never changes the caller's object. The result is
  // the argument object of the commands that take their record under the key "request".
  Json req(Json fields) {
    fields["workspaceId"] = id_;
    return Json{{"request", std::move(fields)}};
  }
  std::string err_of(const std::string& cmd, Json fields) {
    return err(cmd, req(std::move(fields)));
  }
  Json ok_of(const std::string& cmd, Json fields) { return ok(cmd, req(std::move(fields))); }

  // The error_code form of the iterator makes a missing images folder an empty list instead of an
  // exception. A test can therefore ask for the stored images before the first one exists.
  std::vector<fs::path> stored_images() {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_ / ".velk" / "images", ec))
      out.push_back(e.path());
    return out;
  }

  std::string id_;
  fs::path root_, outside_;
};

// ---- request records -------------------------------------------------------

TEST(WorkspaceFileRecords, ReadFromAnObjectOrAnArrayAndRefuseMalformedOnesWithTheReadersTexts) {
  struct Case {
    const char* text;
    const char* error;  // a fragment, or nullptr
  };
  // Unknown keys are ignored, and an explicit null counts the same as leaving the optional path
  // out. The array form is stricter: each position must be present, so ["w",null] is read while
  // ["w"] is refused, even though path is optional.
  const Case list[] = {
      {R"({"workspaceId":"w"})", nullptr},
      {R"({"workspaceId":"w","path":null,"pth":"x"})", nullptr},
      {R"(["w",null])", nullptr},
      {R"(["w"])", "struct WorkspaceListDirRequest with 2 elements"},
      {R"(["w","p","q"])", "fewer elements in array"},
      {R"({"path":"p"})", "missing field `workspaceId`"},
      {R"({"workspaceId":"w","path":3})", "invalid type"},
      {R"({"workspaceId":"w","workspaceId":"v"})", "duplicate field `workspaceId`"},
      {R"("w")", "struct WorkspaceListDirRequest"},
  };
  for (const auto& c : list) {
    auto r = json::from_text<WorkspaceListDirRequest>(c.text);
    // Rows without an error fragment must parse, and must come out with the path unset. The rows
    // with one go on to the text check below.
    if (!c.error) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(r->workspace_id, "w");
      EXPECT_FALSE(r->path);
      continue;
    }
    // This has to stop the test rather than note a failure, because the next line reads the error,
    // which is there only when parsing failed.
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << c.text << ": " << r.error();
  }

  // One row per record: its array form, one element short, a required
  // member left out, and a member of the wrong type.
  struct Shape {
    const char* array;
    const char* short_array;
    const char* expecting;
    const char* missing_object;
    const char* missing;
    const char* wrong_type;
  };
  // The order of the rows must match the check calls below, which pick them by index. In the first
  // row the misspelt key "paht" is ignored as unknown, so what gets reported is the missing path.
  // In the last row filename is optional, yet the array form still wants all four elements.
  const Shape shapes[] = {
      {R"(["w","p"])", R"(["w"])", "struct WorkspaceReadFileRequest with 2 elements",
       R"({"workspaceId":"w","paht":"p"})", "missing field `path`",
       R"({"workspaceId":"w","path":[]})"},
      {R"(["w","q"])", R"(["w"])", "struct WorkspaceSearchArtifactsRequest with 2 elements",
       R"({"workspaceId":"w"})", "missing field `query`", R"({"workspaceId":1,"query":"q"})"},
      {R"(["w","p","d"])", R"(["w","p"])", "struct WorkspaceDownloadRequest with 3 elements",
       R"({"workspaceId":"w","path":"p"})", "missing field `destination`",
       R"({"workspaceId":"w","path":"p","destination":null})"},
      {R"(["w","p","c"])", R"(["w","p"])", "struct WorkspaceWriteFileRequest with 3 elements",
       R"({"workspaceId":"w","path":"p"})", "missing field `content`",
       R"({"workspaceId":"w","path":"p","content":false})"},
      {R"(["w","p"])", R"([])", "struct WorkspaceDeletePathRequest with 2 elements",
       R"({"path":"p"})", "missing field `workspaceId`", R"({"workspaceId":"w","path":{}})"},
      {R"(["w","p","v"])", R"(["w"])", "struct WorkspaceCopyPathRequest with 3 elements",
       R"({"sourceWorkspaceId":"w","path":"p"})", "missing field `destWorkspaceId`",
       R"({"sourceWorkspaceId":"w","path":"p","destWorkspaceId":7})"},
      {R"(["w","p","d"])", R"(["w","p"])", "struct WorkspaceMovePathRequest with 3 elements",
       R"({"workspaceId":"w","destDirPath":"d"})", "missing field `path`",
       R"({"workspaceId":"w","path":"p","destDirPath":1.5})"},
      {R"(["w","AA==","image/png",null])", R"(["w","AA==","image/png"])",
       "struct WorkspaceStoreImageRequest with 4 elements",
       R"({"workspaceId":"w","dataBase64":"AA=="})", "missing field `mediaType`",
       R"({"workspaceId":"w","dataBase64":"AA==","mediaType":"image/png","filename":1})"},
  };
  // The tag argument only carries the record type: it is passed by value, so decltype gives the
  // plain type to parse into. One body can then test all eight records.
  auto check = [](auto tag, const Shape& s) {
    using T = decltype(tag);
    EXPECT_TRUE(json::from_text<T>(s.array)) << s.array;
    auto short_read = json::from_text<T>(s.short_array);
    // Inside a lambda a failed ASSERT returns from the lambda alone, so a broken record does not
    // keep the following ones from being checked.
    ASSERT_FALSE(short_read) << s.short_array;
    EXPECT_NE(short_read.error().find(s.expecting), std::string::npos) << short_read.error();
    auto missing = json::from_text<T>(s.missing_object);
    ASSERT_FALSE(missing) << s.missing_object;
    EXPECT_NE(missing.error().find(s.missing), std::string::npos) << missing.error();
    auto wrong = json::from_text<T>(s.wrong_type);
    ASSERT_FALSE(wrong) << s.wrong_type;
    EXPECT_NE(wrong.error().find("invalid type"), std::string::npos) << wrong.error();
  };
  // Each record is paired by hand with its row; a row inserted in the middle of the table shifts
  // all the indexes after it.
  check(WorkspaceReadFileRequest{}, shapes[0]);
  check(WorkspaceSearchArtifactsRequest{}, shapes[1]);
  check(WorkspaceDownloadRequest{}, shapes[2]);
  check(WorkspaceWriteFileRequest{}, shapes[3]);
  check(WorkspaceDeletePathRequest{}, shapes[4]);
  check(WorkspaceCopyPathRequest{}, shapes[5]);
  check(WorkspaceMovePathRequest{}, shapes[6]);
  check(WorkspaceStoreImageRequest{}, shapes[7]);

  // Empty data and a made-up media type still parse. The record checks only shape and types; the
  // command itself refuses such values later, with its own texts.
  auto image = json::from_text<WorkspaceStoreImageRequest>(
      R"({"workspaceId":"w","dataBase64":"","mediaType":"m"})");
  ASSERT_TRUE(image);
  EXPECT_FALSE(image->filename);
  auto same = json::from_text<WorkspaceReadFileRequest>(R"({"workspaceId":"w","path":"p"})");
  // Both spellings of the same request must give the same path, which ties the element order of
  // the array form to the named fields.
  auto as_array = json::from_text<WorkspaceReadFileRequest>(R"(["w","p"])");
  ASSERT_TRUE(same && as_array);
  EXPECT_EQ(same->path, as_array->path);
}

TEST_F(WorkspaceFiles, AMalformedRequestFailsBeforeTheBodyRuns) {
  // The array holds the id but no path. The error must name both the record that could not be read
  // and the command it was meant for, so a caller can tell which call went wrong.
  const std::string e = err("workspace_read_file", Json{{"request", Json::array({id_})}});
  EXPECT_NE(e.find("struct WorkspaceReadFileRequest with 2 elements"), std::string::npos) << e;
  EXPECT_NE(e.find("workspace_read_file"), std::string::npos) << e;
  // Here the "request" key itself is absent, which is a different failure from a malformed record
  // under it.
  const std::string missing = err("workspace_list_dir", Json::object());
  EXPECT_NE(missing.find("request"), std::string::npos) << missing;
}

// ---- paths -----------------------------------------------------------------

TEST_F(WorkspaceFiles, EveryCommandRefusesPathsLeadingOutOfTheWorkspaceWithItsText) {
  const std::string r = root_.string();
  const std::string dest = (home_.root() / "saved.txt").string();
  // The expected text is a std::string and not a literal, because many of the texts contain the
  // temporary root, known only at run time.
  struct Case {
    const char* cmd;
    const char* path;
    std::string error;
  };
  // There are two styles of refusal. Listing and the base64 read tell a path that is outside as
  // written ("is outside") from one that leaves through a link ("resolves outside"). The text read
  // and the download answer "File not found" with the path as it was given, whatever the reason. A
  // ".." is refused even where it would lead back inside, as in docs/../docs.
  const Case cases[] = {
      {"workspace_list_dir", "../other",
       "Path " + (root_.parent_path() / "other").string() + " is outside the workspace root"},
      {"workspace_list_dir", "docs/../docs",
       "Path " + r + "/docs/../docs is outside the workspace root"},
      {"workspace_list_dir", "/etc", "Path /etc is outside the workspace root"},
      {"workspace_list_dir", "dir_out",
       "Path " + r + "/dir_out resolves outside the workspace root"},
      {"workspace_list_dir", "a.txt", "Not a directory: a.txt"},
      {"workspace_read_file", "../other", "File not found: ../other"},
      {"workspace_read_file", "docs/../a.txt", "File not found: docs/../a.txt"},
      {"workspace_read_file", "link_out", "File not found: link_out"},
      {"workspace_read_file", "dir_out/secret.txt", "File not found: dir_out/secret.txt"},
      {"workspace_read_file", "docs", "File not found: docs"},
      {"workspace_read_file", "missing.txt", "File not found: missing.txt"},
      {"workspace_read_file_base64", "../other",
       "Path " + (root_.parent_path() / "other").string() + " is outside the workspace root"},
      {"workspace_read_file_base64", "docs/../a.txt",
       "Path " + r + "/docs/../a.txt is outside the workspace root"},
      {"workspace_read_file_base64", "link_out",
       "Path " + r + "/link_out resolves outside the workspace root"},
      {"workspace_read_file_base64", "docs", "Not a file: " + r + "/docs"},
      {"workspace_read_file_base64", "missing.txt", "File not found: " + r + "/missing.txt"},
      {"workspace_download_file", "../other", "File not found: ../other"},
      {"workspace_download_file", "link_out", "File not found: link_out"},
      {"workspace_download_file", "dir_out/secret.txt", "File not found: dir_out/secret.txt"},
  };
  for (const auto& c : cases) {
    Json fields{{"path", c.path}};
    // The download record requires a destination. Without it the call would fail while the request
    // is parsed and the path would never be looked at.
    if (std::string_view(c.cmd) == "workspace_download_file") fields["destination"] = dest;
    EXPECT_EQ(err_of(c.cmd, fields), c.error) << c.cmd << " " << c.path;
  }
  // All refused downloads shared this destination, so one check shows that none of them created
  // it.
  EXPECT_FALSE(fs::exists(dest));

  // A link that stays inside is read where it leads.
  EXPECT_EQ(ok_of("workspace_read_file", {{"path", "link_in"}})["content"], "alpha");
  // The base64 read has its own error texts for bad paths, so following an inside link is checked
  // for it separately.
  EXPECT_EQ(ok_of("workspace_read_file_base64", {{"path", "link_in"}})["base64"],
            base64_encode("alpha"));
  // The search finds nothing through the link to the outside folder.
  EXPECT_EQ(ok_of("workspace_search_artifacts", {{"query", "secret"}}), Json::array());
}

// ---- listing ---------------------------------------------------------------

TEST_F(WorkspaceFiles, ListingHidesProtectedFoldersAndLinksAndCountsChildren) {
  // Each entry stands for one rule: node_modules is a protected folder, build is a file that
  // merely has a protected name, alias is a link, and Z is a folder whose name sorts after the
  // file A.
  const fs::path dir = root_ / "pkg";
  fs::create_directories(dir / "node_modules" / "x");
  write(dir / "build", "a file named build");
  fs::create_symlink(dir / "build", dir / "alias");
  fs::create_directories(dir / "Z");
  write(dir / "b", "b");
  write(dir / "A", "A");

  Json listed = ok_of("workspace_list_dir", {{"path", "pkg"}});
  std::vector<std::string> names;
  for (const auto& e : listed) names.push_back(e["name"].get<std::string>());
  // Of the six entries node_modules and alias are dropped, which leaves Z, A, b and build. It must
  // stop here on a mismatch, since the lines below index into the list.
  ASSERT_EQ(names.size(), 4u) << json::dump(listed);
  // The folder Z comes first although the file A has the lower name, so folders are listed before
  // files.
  EXPECT_EQ(names.front(), "Z");
  EXPECT_EQ(names.back(), "build");
  // Comparing the whole object also shows what a folder entry lacks: there is no viewer key. Size
  // and time are null for a folder, and the empty Z counts 0 children.
  EXPECT_EQ(listed[0], (Json{{"path", "pkg/Z"},
                             {"name", "Z"},
                             {"kind", "directory"},
                             {"size", nullptr},
                             {"updatedAt", nullptr},
                             {"childCount", 0}}));
  // Finding the text at position 0 means the entry starts with it, which fixes the order of the
  // keys as well as their values. The expected text stops before updatedAt, whose value depends on
  // when the test wrote the file.
  EXPECT_EQ(json::dump(listed[1]).find(
                R"({"path":"pkg/A","name":"A","kind":"file","viewer":"text","size":1,)"),
            0u)
      << json::dump(listed[1]);
  EXPECT_TRUE(listed[1]["updatedAt"].is_number_integer());
  // The key is present for files too, but null, so a reader can tell "not a folder" from a folder
  // with 0 children.
  EXPECT_TRUE(listed[1]["childCount"].is_null());

  // Seen from the root: pkg holds the file, the link, Z, b and A, not node_modules.
  for (Json path : {Json(nullptr), Json("")}) {
    Json fields = Json::object();
    // A null in the loop means the key is left out altogether; the empty string is sent as it is.
    // Both must list the workspace root.
    if (!path.is_null()) fields["path"] = path;
    Json top = ok_of("workspace_list_dir", fields);
    bool seen_pkg = false;
    for (const auto& e : top) {
      EXPECT_NE(e["name"], ".velk");
      EXPECT_NE(e["name"], "link_out");
      EXPECT_NE(e["name"], "dir_out");
      if (e["name"] == "pkg") {
        seen_pkg = true;
        // The count is one higher than the four entries listed inside pkg, because the link alias
        // is counted here but not shown there.
        EXPECT_EQ(e["childCount"], 5);
      }
    }
    // Without this a listing that lacked pkg would pass, since the count above would never be
    // compared.
    EXPECT_TRUE(seen_pkg);
  }
  // The array form gives the optional path as null.
  EXPECT_EQ(ok("workspace_list_dir", Json{{"request", Json::array({id_, nullptr})}}).size(),
            ok_of("workspace_list_dir", Json::object()).size());
}

TEST_F(WorkspaceFiles, AListingThatBreaksDownFailsAsAWhole) {
  const fs::path dir = root_ / "flaky";
  for (int i = 0; i < 5; ++i) write(dir / ("f" + std::to_string(i)), "x");
  ReaddirFault fault(dir, 2);
  // The answer must be an error and not the entries read before the fault; a shortened list would
  // look like a complete one to the caller.
  const std::string e = err_of("workspace_list_dir", {{"path", "flaky"}});
  EXPECT_EQ(e, "Failed to inspect directory entry: " + files::os_error(EIO));
  // One failure shows that the injected fault was really met, and that the command did not run
  // into it again by starting over.
  EXPECT_EQ(fault.failures(), 1);
}

// ---- reading ---------------------------------------------------------------

TEST_F(WorkspaceFiles, ThePreviewIsBoundedOnACharacterBoundaryAndMustBeText) {
  // The file is longer than the limit, so the content is cut to 200,000 bytes without an error.
  write(root_ / "long.txt", std::string(300000, 'a'));
  EXPECT_EQ(
      ok_of("workspace_read_file", {{"path", "long.txt"}})["content"].get<std::string>().size(),
      200000u);

  // The 200000th byte starts a two-byte character: it goes with it.
  write(root_ / "cut.txt", std::string(199999, 'a') + "\xc3\xa9" + std::string(10, 'b'));
  Json cut = ok_of("workspace_read_file", {{"path", "cut.txt"}});
  // The limit falls between the bytes c3 and a9. Keeping c3 alone would leave invalid UTF-8 at the
  // end, so the preview stops at 199,999 bytes instead of failing the way bin.txt does below.
  EXPECT_EQ(cut["content"].get<std::string>().size(), 199999u);
  EXPECT_EQ(cut["path"], "cut.txt");
  EXPECT_EQ(cut["viewer"], "text");

  // The byte ff cannot occur in UTF-8. At 200 bytes the file is far below the limit, so the
  // refusal comes from its contents and not from a character cut in two.
  write(root_ / "bin.txt", std::string(100, 'a') + "\xff" + std::string(99, 'a'));
  EXPECT_EQ(err_of("workspace_read_file", {{"path", "bin.txt"}}),
            (root_ / "bin.txt").string() + " does not contain UTF-8 text");

  // An empty file is valid text: it is answered with empty content, and the viewer still follows
  // from the extension.
  write(root_ / "empty.md", "");
  EXPECT_EQ(ok_of("workspace_read_file", {{"path", "empty.md"}}),
            (Json{{"path", "empty.md"}, {"viewer", "markdown"}, {"content", ""}}));
  // The base64 read answers the generic type here, although the preview above recognises the same
  // file as markdown.
  EXPECT_EQ(ok_of("workspace_read_file_base64", {{"path", "empty.md"}}),
            (Json{{"path", "empty.md"}, {"mime", "application/octet-stream"}, {"base64", ""}}));
}

TEST_F(WorkspaceFiles, TheBase64ReadTakesUpToTenMillionBytes) {
  write(root_ / "pic.PNG", kPng);
  // The extension matches in any case, so .PNG gives image/png, and a leading "./" is accepted.
  // The path comes back exactly as it was sent, not in a normalised form.
  EXPECT_EQ(json::dump(ok_of("workspace_read_file_base64", {{"path", "./pic.PNG"}})),
            R"({"path":"./pic.PNG","mime":"image/png","base64":")" + base64_encode(kPng) + R"("})");

  write(root_ / "exact.bin", std::string(kInlineBytes, 'x'));
  // The limit is inclusive. Base64 turns each started group of 3 bytes into 4 characters, so
  // 10,000,000 bytes give (10,000,000 + 2) / 3 * 4 = 13,333,336 characters.
  EXPECT_EQ(ok_of("workspace_read_file_base64", {{"path", "exact.bin"}})["base64"]
                .get<std::string>()
                .size(),
            (kInlineBytes + 2) / 3 * 4);
  // One byte more is refused by its size: a sparse file is never read.
  { std::ofstream(root_ / "big.bin"); }
  // Growing the empty file sets its size without writing the bytes, which keeps the test quick.
  // The size becomes 10,000,001, the number quoted in the error.
  fs::resize_file(root_ / "big.bin", kInlineBytes + 1);
  EXPECT_EQ(err_of("workspace_read_file_base64", {{"path", "big.bin"}}),
            (root_ / "big.bin").string() + " is too large to inline (10000001 bytes)");
}

// ---- search ----------------------------------------------------------------

TEST_F(WorkspaceFiles, SearchMatchesTheWholeLowerCasedPathOutsideProtectedFolders) {
  // Together with docs/readme.md from the fixture these files cover a match in the name, a match
  // in different case, and one where only the folder README matches. The copies in .git and
  // node_modules would match too, but lie in protected folders.
  write(root_ / "readme.md", "1");
  write(root_ / "docs" / "Readme.txt", "2");
  write(root_ / "README" / "notes.txt", "3");
  write(root_ / ".git" / "README", "hidden");
  write(root_ / "node_modules" / "readme.md", "hidden");
  write(root_ / "src" / "build", "a file with a protected name");
  // The link leads to a file inside the workspace and its own name matches, yet it must not appear
  // in the results.
  fs::create_symlink(root_ / "readme.md", root_ / "readme-link");

  // The query is trimmed and lower-cased before matching, so this one searches for "readme".
  Json found = ok_of("workspace_search_artifacts", {{"query", "  README \t"}});
  std::vector<std::string> paths;
  for (const auto& e : found) {
    paths.push_back(e["path"].get<std::string>());
    EXPECT_EQ(e["relativePath"], e["path"]);
    EXPECT_FALSE(e.contains("preview"));
  }
  // Results come newest first, and files written this close together have no dependable order by
  // time. Sorting makes the comparison stable; by byte value the capital R comes before d.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"README/notes.txt", "docs/Readme.txt",
                                             "docs/readme.md", "readme.md"}));
  // Protected names apply to folders only, so the file src/build is found.
  EXPECT_EQ(ok_of("workspace_search_artifacts", {{"query", "build"}}).size(), 1u);
  // A blank query trims to the empty string, which is contained in any path. It must answer
  // nothing instead of the whole workspace.
  EXPECT_EQ(ok_of("workspace_search_artifacts", {{"query", " \t\n"}}), Json::array());
}

TEST_F(WorkspaceFiles, SearchStopsAtAThousandNewestFirst) {
  // With 1,500 matches the answer has to be cut to 1,000; the files are empty because only their
  // paths are searched.
  for (int i = 0; i < 1500; ++i) write(root_ / "many" / ("hit" + std::to_string(i)), "");
  Json found = ok_of("workspace_search_artifacts", {{"query", "hit"}});
  ASSERT_EQ(found.size(), 1000u);
  for (std::size_t i = 1; i < found.size(); ++i) {
    const auto a = found[i - 1]["updatedAt"].get<std::int64_t>(),
               b = found[i]["updatedAt"].get<std::int64_t>();
    // Many of these files may share one timestamp, so the path decides between equals and the
    // order stays definite. Paths compare as strings: many/hit10 comes before many/hit9.
    ASSERT_TRUE(a > b || (a == b && found[i - 1]["path"].get<std::string>() <
                                        found[i]["path"].get<std::string>()));
  }
}

// ---- download --------------------------------------------------------------

TEST_F(WorkspaceFiles, DownloadCopiesWithTheSourceModeAndOverwrites) {
  ::chmod((root_ / "a.txt").c_str(), 0640);
  const fs::path dest = home_.root() / "saved.txt";
  // The old contents are 25 bytes and the new ones 5. If the destination were not truncated, the
  // tail of the old text would follow "alpha".
  write(dest, "older and longer contents");
  EXPECT_EQ(ok_of("workspace_download_file", {{"path", "a.txt"}, {"destination", dest.string()}}),
            dest.string());
  EXPECT_EQ(*files::read(dest), "alpha");
  // The existing destination takes on the source's mode, even though it was created with a mode of
  // its own.
  EXPECT_EQ(fs::status(dest).permissions() & fs::perms::mask, fs::perms(0640));
  // An agent's setuid and setgid bits stay in the workspace.
  write(root_ / "tool", "#!/bin/sh\n");
  ::chmod((root_ / "tool").c_str(), 06755);
  const fs::path tool = home_.root() / "tool";
  EXPECT_EQ(ok_of("workspace_download_file", {{"path", "tool"}, {"destination", tool.string()}}),
            tool.string());
  // The mask includes the set-id bits, so the comparison would notice them: 06755 in the workspace
  // must arrive as exactly 0755.
  EXPECT_EQ(fs::status(tool).permissions() & fs::perms::mask, fs::perms(0755));

  // The folder "no" does not exist. The download does not create parent folders and passes on the
  // system's error.
  const std::string e =
      err_of("workspace_download_file",
             {{"path", "a.txt"}, {"destination", (home_.root() / "no" / "x").string()}});
  EXPECT_EQ(e, "Failed to save file: " + files::os_error(ENOENT));
  // Saving a file over itself leaves it whole.
  EXPECT_EQ(err_of("workspace_download_file",
                   {{"path", "a.txt"}, {"destination", (root_ / "a.txt").string()}}),
            "Failed to save file: " + files::os_error(EINVAL));
  // The refusal has to come before the destination is truncated, because source and destination
  // are the same file here.
  EXPECT_EQ(*files::read(root_ / "a.txt"), "alpha");
}

// ---- images ----------------------------------------------------------------

TEST_F(WorkspaceFiles, StoringAnImageAnswersItsContentPart) {
  // A newline after the data is tolerated and the media type is accepted in any case, then
  // answered in lower case. A newline in the middle of the data is refused in the next test.
  Json part = ok_of("workspace_store_image",
                    {{"dataBase64", base64_encode(kPng) + "\n"}, {"mediaType", "IMAGE/PNG"}});
  EXPECT_EQ(part["type"], "image");
  EXPECT_EQ(part["media_type"], "image/png");
  // A file name that was not given is left out of the part, not set to null.
  EXPECT_FALSE(part.contains("filename"));
  EXPECT_FALSE(part.contains("width"));
  const std::string path = part["path"].get<std::string>();
  // The stored name is built from the id in the answer and the extension for the media type, so
  // the two fields must agree.
  EXPECT_EQ(path, ".velk/images/" + part["id"].get<std::string>() + ".png");
  EXPECT_EQ(*files::read(root_ / path), kPng);

  // The bytes are the PNG ones, yet the part says JPEG: the declared media type decides, not the
  // contents. The alias image/jpg is turned into image/jpeg, while the extension is .jpg.
  Json jpeg = ok_of(
      "workspace_store_image",
      {{"dataBase64", base64_encode(kPng)}, {"mediaType", "image/jpg"}, {"filename", "a.jpg"}});
  EXPECT_EQ(jpeg["media_type"], "image/jpeg");
  EXPECT_EQ(jpeg["filename"], "a.jpg");
  EXPECT_TRUE(jpeg["path"].get<std::string>().ends_with(".jpg"));
}

TEST_F(WorkspaceFiles, ImagesTheStoreRefusesWriteNothing) {
  // The limit counts decoded bytes. Both 10,000,000 and 10,000,001 bytes encode to 13,333,336
  // characters and differ only in padding, so the encoded length alone could not separate them.
  const std::string big = base64_encode(std::string(10'000'001, 'x'));
  struct Case {
    std::string data;
    const char* media_type;
    std::string error;
  };
  // The media type is echoed as given, hence the two spaces before image/svg+xml. Symbols are
  // reported by character code: 10 is the newline and 58 the colon after "data", each at offset 4.
  // In "iVBORx==" the x stands for 49, binary 110001; a final group with two padding signs uses
  // only its upper two bits, and the lower four are not zero, so it is refused. "iVBORw0" has 7
  // characters, not a multiple of 4.
  const Case cases[] = {
      {"", "image/png", "Image data is empty"},
      {big, "image/png", "Image is too large (10000001 bytes, max 10000000)"},
      {base64_encode(kPng), " image/svg+xml", "Unsupported image type:  image/svg+xml"},
      {"iVBO\nRw0K", "image/png", "Invalid base64 image data: Invalid symbol 10, offset 4."},
      {"iVBORw0", "image/png", "Invalid base64 image data: Invalid input length."},
      {"iVBORx==", "image/png", "Invalid base64 image data: Invalid last symbol 120, offset 5."},
      {"data:image/png;base64,AAAA", "image/png",
       "Invalid base64 image data: Invalid symbol 58, offset 4."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(
        err_of("workspace_store_image", {{"dataBase64", c.data}, {"mediaType", c.media_type}}),
        c.error)
        << c.error;
  // Has to be checked before the accepted image below, which does write a file.
  EXPECT_TRUE(stored_images().empty());
  // Exactly 10,000,000 bytes are still accepted, so the limit is inclusive like that of the base64
  // read.
  EXPECT_TRUE(
      ok_of("workspace_store_image", {{"dataBase64", base64_encode(std::string(10'000'000, 'x'))},
                                      {"mediaType", "image/webp"}})
          .is_object());
}

TEST_F(WorkspaceFiles, APickedImageIsStoredAndTheDialogIsAskedForImagesOnly) {
  const fs::path pictures = home_.root() / "pictures";
  // The pictures lie outside the workspace, which is fine for a picked file. The file noext has
  // the same good bytes as the photo, so only its missing extension can be the reason it is
  // refused.
  write(pictures / "photo.JPG", kPng);
  write(pictures / "noext", kPng);
  { std::ofstream(pictures / "huge.png"); }
  // One byte over the limit, made by setting the size so that nothing large is written.
  fs::resize_file(pictures / "huge.png", 10'000'001);

  auto shell = std::make_shared<RecordingShell>();
  // Puts the recording shell in place of a window: it gives the answer prepared with answer_open
  // and keeps a record of each dialog asked for.
  app_.shell = shell;
  shell->answer_open(std::vector<fs::path>{pictures / "photo.JPG"});
  // This command takes workspaceId at the top level of its arguments, not under "request" like the
  // others.
  Json part = ok("workspace_pick_and_store_image", {{"workspaceId", id_}});
  // With a picked file the media type follows from the extension, in any case, and the file name
  // is taken from the path.
  EXPECT_EQ(part["media_type"], "image/jpeg");
  EXPECT_EQ(part["filename"], "photo.JPG");
  EXPECT_EQ(*files::read(root_ / part["path"].get<std::string>()), kPng);
  auto calls = shell->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].what, "pick_open");
  // The dialog may return one file only, and its filter offers the extensions of the types the
  // store accepts.
  EXPECT_FALSE(calls[0].file.multiple);
  ASSERT_EQ(calls[0].file.filters.size(), 1u);
  EXPECT_EQ(calls[0].file.filters[0].name, "Images");
  EXPECT_EQ(calls[0].file.filters[0].extensions,
            (std::vector<std::string>{"png", "jpg", "jpeg", "gif", "webp"}));

  // Counted after the one successful pick; the comparison further down shows that neither a
  // cancelled dialog nor a failed pick added a file.
  const std::size_t stored = stored_images().size();
  shell->answer_open(std::vector<fs::path>{});
  // An empty choice means the dialog was cancelled. That is answered with null, not with an error.
  EXPECT_EQ(ok("workspace_pick_and_store_image", {{"workspaceId", id_}}), Json());
  shell->answer_open(std::vector<fs::path>{pictures / "noext"});
  EXPECT_EQ(err("workspace_pick_and_store_image", {{"workspaceId", id_}}),
            "Unsupported image type. Use PNG, JPEG, GIF, or WebP.");
  shell->answer_open(std::vector<fs::path>{pictures / "huge.png"});
  EXPECT_EQ(err("workspace_pick_and_store_image", {{"workspaceId", id_}}),
            "Image is too large (10000001 bytes, max 10000000)");
  // This file was never created. Its name passes the type check, so the failure comes from reading
  // it.
  shell->answer_open(std::vector<fs::path>{pictures / "gone.png"});
  EXPECT_EQ(err("workspace_pick_and_store_image", {{"workspaceId", id_}}),
            "Could not read image file: " + files::os_error(ENOENT));
  shell->answer_open(std::unexpected(std::string("The window is closed.")));
  // An error from the shell reaches the caller with its text unchanged.
  EXPECT_EQ(err("workspace_pick_and_store_image", {{"workspaceId", id_}}), "The window is closed.");
  EXPECT_EQ(stored_images().size(), stored);

  // An unknown workspace fails before any dialog opens.
  const auto before = shell->calls().size();
  EXPECT_EQ(err("workspace_pick_and_store_image", {{"workspaceId", "nope"}}),
            "Workspace not found: nope");
  EXPECT_EQ(shell->calls().size(), before);

  // Without a shell no dialog can be shown, so the command has to refuse with a text instead of
  // using a null pointer.
  app_.shell.reset();
  EXPECT_EQ(err("workspace_pick_and_store_image", {{"workspaceId", id_}}),
            "This action needs the application window.");
}

// ---- end to end ------------------------------------------------------------

TEST(WorkspaceFilesCmd, TheCommandsAnswerThroughVelkCmd) {
  // The home is declared before the session, so it is destroyed after it and the folder outlives
  // the session that works in it.
  TempHome home;
  CmdSession cmd(home);
  cmd.send(1, "workspace_create", {{"title", "Files"}});
  Json created = cmd.answer(1);
  // Stops here if creation failed, since the id read next is needed by all that follows.
  ASSERT_TRUE(created.contains("ok")) << json::dump(created);
  const std::string id = created["ok"].get<std::string>();
  // The folder is found through the layout on disk, because the test has no access to the state
  // behind velk-cmd.
  const fs::path root = home.user_home() / ".velk" / "workspaces" / id;
  write(root / "notes" / "todo.md", "- one");
  write(root / "node_modules" / "todo.md", "hidden");
  write(home.root() / "outside.txt", "secret");
  // The link has a name that matches the listing, the read and the search below, so each of them
  // must leave it out by itself.
  fs::create_symlink(home.root() / "outside.txt", root / "notes" / "out.md");

  auto request = [&](Json fields) {
    fields["workspaceId"] = id;
    return Json{{"request", std::move(fields)}};
  };
  // Requests 2 to 8 are all sent before the first answer is taken. Each answer is asked for by its
  // number, so the checks below do not rest on the order of arrival.
  cmd.send(2, "workspace_list_dir", request({{"path", "notes"}}));
  cmd.send(3, "workspace_read_file", request({{"path", "notes/todo.md"}}));
  cmd.send(4, "workspace_read_file", request({{"path", "notes/out.md"}}));
  cmd.send(5, "workspace_search_artifacts", request({{"query", "TODO"}}));
  cmd.send(6, "workspace_store_image",
           request({{"dataBase64", base64_encode(kPng)}, {"mediaType", "image/gif"}}));
  cmd.send(7, "workspace_pick_and_store_image", {{"workspaceId", id}});
  cmd.send(8, "workspace_read_file_base64", Json{{"request", Json::array({id})}});

  Json listed = cmd.answer(2);
  ASSERT_TRUE(listed.contains("ok")) << json::dump(listed);
  ASSERT_EQ(listed["ok"].size(), 1u);
  EXPECT_EQ(listed["ok"][0]["path"], "notes/todo.md");
  EXPECT_EQ(cmd.answer(3)["ok"],
            (Json{{"path", "notes/todo.md"}, {"viewer", "markdown"}, {"content", "- one"}}));
  EXPECT_EQ(cmd.answer(4)["err"], "File not found: notes/out.md");
  Json found = cmd.answer(5);
  ASSERT_EQ(found["ok"].size(), 1u) << json::dump(found);
  EXPECT_EQ(found["ok"][0]["path"], "notes/todo.md");
  Json image = cmd.answer(6);
  ASSERT_TRUE(image.contains("ok")) << json::dump(image);
  // Read straight from the disk, which shows that the path in the answer is relative to the
  // workspace root.
  EXPECT_EQ(*files::read(root / image["ok"]["path"].get<std::string>()), kPng);
  // Under velk-cmd there is no window, so the answer is the same text as in process with the shell
  // removed.
  EXPECT_EQ(cmd.answer(7)["err"], "This action needs the application window.");
  const std::string short_array = cmd.answer(8)["err"].get<std::string>();
  EXPECT_NE(short_array.find("struct WorkspaceReadFileRequest with 2 elements"), std::string::npos)
      << short_array;
  EXPECT_TRUE(fs::is_directory(root / ".velk" / "memory" / "journal"));
  EXPECT_EQ(cmd.finish(), 0);
}

}  // namespace
}  // namespace velk::testing
