// The file tools on a real directory tree: what a path resolves to, the
// escapes that must fail with nothing touched outside the grants, reads by
// characters, atomic writes, listing and globbing with their limits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "assistant/tools/glob.h"
#include "assistant/tools/local_access.h"
#include "assistant/tools/local_files.h"
#include "core/files.h"
#include "core/json.h"
#include "support/temp_home.h"

namespace velk::assistant::tools::local {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read_file(const fs::path& p) { return files::read(p).value_or("<missing>"); }

class FileTools : public ::testing::Test {
 protected:
  FileTools() {
    root_ = dir_.path() / "ws";
    outside_ = dir_.path() / "outside";
    fs::create_directories(root_);
    fs::create_directories(outside_);
  }

  ToolExecutionContext context(std::vector<FilesystemPathGrant> extra = {}) {
    SessionContext session;
    session.agent_workspace_id = "w";
    session.execution.filesystem.extra_paths = std::move(extra);
    return ToolExecutionContext::build("s", "r", "c", {}, session, root_, lists_);
  }

  testing::TempDir dir_;
  fs::path root_, outside_;
  RunLists lists_ = RunLists::create();
};

TEST(FileAccess, PathsResolveLexicallyAgainstTheGrants) {
  GrantList grants = {{"/w/ws1", FilesystemPathAccess::ReadWrite},
                      {"/w/ws1/docs", FilesystemPathAccess::ReadOnly},
                      {"/w/ws1", FilesystemPathAccess::ReadOnly},
                      {"/data", FilesystemPathAccess::ReadOnly}};
  struct Case {
    std::string path;
    bool write;
    std::string expected;  // the path, or the error
  };
  const std::vector<Case> cases = {
      {"notes/a.md", false, "/w/ws1/notes/a.md"},
      {"./notes/../a.md", true, "/w/ws1/a.md"},
      {"", false, "/w/ws1"},
      {"~/x", false, "/w/ws1/~/x"},
      {"..", false, "Path /w is outside the agent's allowed filesystem grants"},
      {"/w/ws10/x", false, "Path /w/ws10/x is outside the agent's allowed filesystem grants"},
      {"/../w/ws1/docs/a.md", false, "/w/ws1/docs/a.md"},
      {"docs/a.md", true, "Path /w/ws1/docs/a.md is not writable for this agent"},
      {"b.md", true, "/w/ws1/b.md"},
      {"/data/x", true, "Path /data/x is not writable for this agent"},
  };
  for (const auto& c : cases) {
    auto r = resolve_allowed_path(c.path, grants, c.write);
    EXPECT_EQ(r ? r->string() : r.error(), c.expected) << c.path;
  }
  EXPECT_EQ(resolve_allowed_path("a", {}, false).error(),
            "No filesystem grants are configured for this agent");
  EXPECT_EQ(normalize_path("a//b/./c/"), fs::path("a/b/c"));

  // The mask keeps a home grant out of the workspaces' parent.
  std::optional<fs::path> mask = fs::path("/home/ann/Work");
  EXPECT_TRUE(grant_masked_for_candidate("/home/ann", "/home/ann/Work/ws2/x", mask));
  EXPECT_TRUE(grant_masked_for_candidate("/home/ann", "/home/ann/Work", mask));
  EXPECT_FALSE(grant_masked_for_candidate("/home/ann", "/home/ann/notes.txt", mask));
  EXPECT_FALSE(grant_masked_for_candidate("/home/ann/Work", "/home/ann/Work/ws2/x", mask));
}

TEST_F(FileTools, GrantListDropsRepeatsAndKeepsOrder) {
  auto c = context({{root_.string(), FilesystemPathAccess::ReadOnly, std::nullopt},
                    {root_.string(), FilesystemPathAccess::ReadWrite, std::nullopt},
                    {outside_.string(), FilesystemPathAccess::ReadOnly, std::nullopt}});
  c.add_session_grant({outside_.string(), FilesystemPathAccess::ReadOnly, std::nullopt});
  c.add_session_grant(
      {(dir_.path() / "missing").string(), FilesystemPathAccess::ReadWrite, std::nullopt});
  auto grants = filesystem_grants(c);
  ASSERT_TRUE(grants) << grants.error();
  ASSERT_EQ(grants->size(), 4u);
  EXPECT_EQ((*grants)[1].access, FilesystemPathAccess::ReadOnly);
  EXPECT_EQ((*grants)[2].path, outside_);
  EXPECT_TRUE(fs::is_directory(root_ / ".velk/memory/journal"));
  // The root's own read-write entry is as deep as the read-only repeat.
  EXPECT_TRUE(fs_write(c, {"x.txt", "x", false}));
}

// Every escape is refused, and nothing outside the workspace is created or
// changed.
TEST_F(FileTools, EscapesAreRefused) {
  write_file(outside_ / "secret", "keep");
  fs::create_symlink(outside_, root_ / "to_outside");
  fs::create_symlink("/etc", root_ / "etc");
  fs::create_symlink(outside_ / "new", root_ / "dangling");
  fs::create_directories(root_ / ".velk");
  write_file(root_ / ".velk/config.json", "{}");
  auto c = context();
  const std::string out = " is outside the agent's allowed filesystem grants";
  struct Case {
    std::string tool, path, expected;
  };
  const std::vector<Case> cases = {
      {"write", "../outside/x", "Path " + (outside_ / "x").string() + out},
      {"write", (outside_ / "secret").string(), "Path " + (outside_ / "secret").string() + out},
      {"write", "to_outside/secret", "Path " + (root_ / "to_outside/secret").string() + out},
      {"write", "etc/velk-should-not-exist",
       "Path " + (root_ / "etc/velk-should-not-exist").string() + out},
      {"write", "dangling", "Path " + (root_ / "dangling").string() + out},
      {"write", "to_outside/deeper/x", "Path " + (root_ / "to_outside/deeper/x").string() + out},
      {"read", "to_outside/secret", "Path " + (root_ / "to_outside/secret").string() + out},
      {"read", "etc/hostname", "Path " + (root_ / "etc/hostname").string() + out},
      {"list", "to_outside", "Path " + (root_ / "to_outside").string() + out},
      {"write", ".velk/config.json",
       "Path " + (root_ / ".velk/config.json").string() +
           " is the workspace's own metadata and cannot be written by tools."},
      {"write", "./.velk/../.velk/data.sqlite-wal",
       "Path " + (root_ / ".velk/data.sqlite-wal").string() +
           " is the workspace's own metadata and cannot be written by tools."},
  };
  for (const auto& k : cases) {
    std::expected<Json, std::string> r;
    if (k.tool == "write")
      r = fs_write(c, {k.path, "pwned", true});
    else if (k.tool == "read")
      r = fs_read(c, {k.path, {}, {}});
    else
      r = fs_list(c, {k.path, false, {}});
    ASSERT_FALSE(r) << k.tool << " " << k.path << " -> " << json::dump(*r);
    EXPECT_EQ(r.error(), k.expected) << k.tool << " " << k.path;
  }
  EXPECT_EQ(read_file(outside_ / "secret"), "keep");
  EXPECT_FALSE(fs::exists(outside_ / "new"));
  EXPECT_FALSE(fs::exists(outside_ / "deeper"));
  EXPECT_FALSE(fs::exists("/etc/velk-should-not-exist"));
  EXPECT_EQ(read_file(root_ / ".velk/config.json"), "{}");
  // The outside and not-writable refusals are shown to the user; the
  // metadata refusals are not.
  EXPECT_EQ(c.take_notices().size(), cases.size() - 2);
  EXPECT_TRUE(fs_write(c, {".velk/memory/notes.md", "ok", false}));
}

// A NUL byte ends the name the system call sees: the refusal comes before
// any comparison, so the metadata it would reach stays as it was. The lock
// and the journal are metadata like the configuration and the database.
TEST_F(FileTools, NulBytesAndEveryMetadataNameAreRefused) {
  const std::vector<std::string> metadata = {"config.json",         "data.sqlite",
                                             "data.sqlite-wal",     "data.sqlite-shm",
                                             "data.sqlite-journal", "lock"};
  for (const auto& m : metadata) write_file(root_ / ".velk" / m, "keep " + m);
  auto c = context();
  const std::string nul(1, '\0');
  auto nul_text = [](const std::string& shown) {
    return "Path " + shown + " contains a NUL byte, which no file name can hold.";
  };
  struct Case {
    std::string tool, path, expected;
  };
  std::vector<Case> cases = {
      {"write", ".velk/config.json" + nul, nul_text(".velk/config.json\\0")},
      {"write", ".velk/data.sqlite" + nul, nul_text(".velk/data.sqlite\\0")},
      {"write", ".velk/lock" + nul + "x", nul_text(".velk/lock\\0x")},
      {"write", nul + "/etc/passwd", nul_text("\\0/etc/passwd")},
      {"read", ".velk/config.json" + nul + ".txt", nul_text(".velk/config.json\\0.txt")},
      {"list", ".velk" + nul, nul_text(".velk\\0")},
      {"glob", "**/*" + nul, nul_text("**/*\\0")},
  };
  for (const auto& m : metadata)
    cases.push_back({"write", ".velk/" + m,
                     "Path " + (root_ / ".velk" / m).string() +
                         " is the workspace's own metadata and cannot be written by tools."});
  for (const auto& k : cases) {
    std::expected<Json, std::string> r;
    if (k.tool == "write")
      r = fs_write(c, {k.path, "pwned", true});
    else if (k.tool == "read")
      r = fs_read(c, {k.path, {}, {}});
    else if (k.tool == "list")
      r = fs_list(c, {k.path, false, {}});
    else
      r = fs_glob(c, {k.path, {}});
    ASSERT_FALSE(r) << k.tool << " " << json::dump(*r);
    EXPECT_EQ(r.error(), k.expected) << k.tool;
  }
  for (const auto& m : metadata) EXPECT_EQ(read_file(root_ / ".velk" / m), "keep " + m);
  EXPECT_TRUE(c.take_notices().empty());
}

// Writes that change a repository's own files wait for the user: fs_write
// alone refuses them and names the place it would write.
TEST_F(FileTools, WritesIntoAGitRepositorysOwnFilesNeedApproval) {
  auto make_git_dir = [](const fs::path& d) {
    write_file(d / "HEAD", "ref: refs/heads/main\n");
    write_file(d / "config", "[core]\n");
    fs::create_directories(d / "objects");
    fs::create_directories(d / "refs");
  };
  make_git_dir(root_ / "repo/.git");
  make_git_dir(root_ / "bare.git");
  make_git_dir(root_ / "elsewhere");
  write_file(root_ / "halfway/HEAD", "ref: refs/heads/main\n");
  fs::create_directories(root_ / "halfway/objects");
  fs::create_symlink(root_ / "repo/.git", root_ / "cfg");
  write_file(root_ / "repo/src/a.txt", "a");
  auto c = context();
  const auto real_root = fs::canonical(root_);
  struct Case {
    std::string path;
    std::optional<fs::path> gated;  // where it really is, when it needs approval
  };
  const std::vector<Case> cases = {
      {"repo/.git/config", real_root / "repo/.git/config"},
      {"repo/.git/hooks/pre-commit", real_root / "repo/.git/hooks/pre-commit"},
      {"repo/.git/info/attributes", real_root / "repo/.git/info/attributes"},
      {"./repo/src/../.git/config", real_root / "repo/.git/config"},
      {"cfg/config", real_root / "repo/.git/config"},        // through a link
      {"repo/.GIT/config", real_root / "repo/.GIT/config"},  // a case-folding file system
      {"wt/.git", real_root / "wt/.git"},                    // a `gitdir:` file
      {"bare.git/config", real_root / "bare.git/config"},    // a bare repository
      {"elsewhere/hooks/post-checkout", real_root / "elsewhere/hooks/post-checkout"},
      {"halfway/refs/heads/main",
       real_root / "halfway/refs/heads/main"},  // the write that makes one
      {"halfway/notes.txt", std::nullopt},
      {"repo/src/a.txt", std::nullopt},
      {"repo/.gitignore", std::nullopt},
      {"repo/.github/workflow.yml", std::nullopt},
  };
  const std::string evil = "[core]\n\tfsmonitor = touch pwned\n";
  for (const auto& k : cases) {
    FsWriteParams params{k.path, evil, true};
    EXPECT_EQ(git_write_needing_approval(c, params), k.gated) << k.path;
    auto r = fs_write(c, params);
    if (k.gated) {
      ASSERT_FALSE(r) << k.path;
      EXPECT_EQ(r.error(),
                "Path " + normalize_path(root_ / k.path).string() +
                    " is part of a git repository's own files (configuration, hooks); writing it "
                    "needs the user's approval.")
          << k.path;
    } else {
      EXPECT_TRUE(r) << k.path << ": " << r.error();
    }
  }
  EXPECT_EQ(read_file(root_ / "repo/.git/config"), "[core]\n");
  EXPECT_FALSE(fs::exists(root_ / "repo/.git/hooks"));
  EXPECT_FALSE(fs::exists(root_ / "wt"));
}

// A file that was fine at one call and is a link out at the next.
TEST_F(FileTools, LinkSwappedInBetweenCalls) {
  auto c = context();
  ASSERT_TRUE(fs_write(c, {"f.txt", "one", false}));
  ASSERT_TRUE(fs_read(c, {"f.txt", {}, {}}));
  write_file(outside_ / "target", "outside");
  fs::remove(root_ / "f.txt");
  fs::create_symlink(outside_ / "target", root_ / "f.txt");
  EXPECT_FALSE(fs_read(c, {"f.txt", {}, {}}));
  EXPECT_FALSE(fs_write(c, {"f.txt", "two", false}));
  EXPECT_EQ(read_file(outside_ / "target"), "outside");
  // A link inside the workspace that stays inside is fine to read, but a
  // write never goes through a link.
  write_file(root_ / "real.txt", "inside");
  fs::create_symlink(root_ / "real.txt", root_ / "alias.txt");
  EXPECT_EQ((*fs_read(c, {"alias.txt", {}, {}}))["content"], "inside");
  auto w = fs_write(c, {"alias.txt", "changed", false});
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().starts_with("Failed to write ")) << w.error();
  EXPECT_EQ(read_file(root_ / "real.txt"), "inside");
}

TEST_F(FileTools, ReadsCountCharacters) {
  std::string hundred;
  for (int i = 0; i < 50; ++i) hundred += "é€";  // 100 characters of 2 and 3 bytes
  write_file(root_ / "u.txt", hundred);
  auto c = context();
  struct Case {
    std::optional<std::uint64_t> offset, limit;
    std::string content;
    std::uint64_t eff_offset, eff_limit;
    bool truncated;
  };
  const std::vector<Case> cases = {
      {90, 20, hundred.substr(45 * 5), 90, 20, false},
      {500, 20, "", 100, 20, false},
      {0, 1, "é", 0, 1, true},
      {1, 2, "€é", 1, 2, true},
      {{}, 999999, hundred, 0, 200000, false},
      {99, 1, "€", 99, 1, false},
  };
  for (const auto& k : cases) {
    auto r = fs_read(c, {"u.txt", k.offset, k.limit});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["content"], k.content);
    EXPECT_EQ((*r)["offset"], k.eff_offset);
    EXPECT_EQ((*r)["limit"], k.eff_limit);
    EXPECT_EQ((*r)["truncated"], k.truncated) << k.offset.value_or(0);
  }
  write_file(root_ / "big.txt", std::string(30000, 'a'));
  auto big = fs_read(c, {"big.txt", {}, {}});
  EXPECT_EQ((*big)["content"].get<std::string>().size(), 20000u);
  EXPECT_EQ((*big)["truncated"], true);

  write_file(root_ / "bad.txt", "ok\xff");
  EXPECT_EQ(
      fs_read(c, {"bad.txt", {}, {}}).error(),
      "Failed to read " + (root_ / "bad.txt").string() + ": stream did not contain valid UTF-8");
  EXPECT_TRUE(fs_read(c, {".velk", {}, {}}).error().starts_with("Failed to read "));
  // A FIFO would block a plain read for ever.
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(fs_read(c, {"fifo", {}, {}}).error(),
            "Failed to read " + (root_ / "fifo").string() + ": not a regular file");
}

TEST_F(FileTools, WritesAreAtomicAndKeepTheMode) {
  auto c = context();
  auto r = fs_write(c, {"a.txt", "héllo", false});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["bytesWritten"], 6);
  ::chmod((root_ / "a.txt").c_str(), 0751);
  ASSERT_TRUE(fs_write(c, {"a.txt", "second", false}));
  struct stat st {};
  ::stat((root_ / "a.txt").c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  EXPECT_EQ(read_file(root_ / "a.txt"), "second");

  EXPECT_TRUE(fs_write(c, {"missing/b.txt", "x", false})
                  .error()
                  .starts_with("Failed to write " + (root_ / "missing/b.txt").string() +
                               ": No such file or directory"));
  EXPECT_FALSE(fs::exists(root_ / "missing"));
  ASSERT_TRUE(fs_write(c, {"missing/deep/b.txt", "x", true}));
  EXPECT_EQ(read_file(root_ / "missing/deep/b.txt"), "x");
  fs::create_directories(root_ / "dir");
  EXPECT_TRUE(fs_write(c, {"dir", "x", false}).error().starts_with("Failed to write "));
  // A failed write leaves no temporary behind.
  for (const auto& e : fs::directory_iterator(root_))
    EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();
}

TEST_F(FileTools, ListingAndGlobbing) {
  for (int i = 0; i < 200; ++i) write_file(root_ / "many" / fmt::format("f{:03}.md", i), "");
  write_file(root_ / ".hidden.md", "");
  write_file(root_ / "sub/deep/x.md", "");
  fs::create_symlink(root_ / "sub", root_ / "link");
  auto c = context();

  auto many = fs_list(c, {"many", false, {}});
  ASSERT_TRUE(many) << many.error();
  EXPECT_EQ((*many)["entries"].size(), 200u);
  EXPECT_EQ((*many)["truncated"], true);
  EXPECT_EQ((*fs_list(c, {"many", false, 5000}))["limit"], 2000);
  auto tree = fs_list(c, {"sub", true, {}});
  EXPECT_EQ(json::dump((*tree)["entries"]),
            R"([{"kind":"directory","path":")" + (root_ / "sub/deep").string() +
                R"("},{"kind":"file","path":")" + (root_ / "sub/deep/x.md").string() + R"("}])");
  auto link = fs_list(c, {"link", false, {}});
  EXPECT_EQ((*link)["entries"].size(), 1u);  // the link's target, listed
  auto one = fs_list(c, {".hidden.md", true, {}});
  EXPECT_EQ(json::dump((*one)["entries"]),
            R"([{"kind":"file","path":")" + (root_ / ".hidden.md").string() + R"("}])");
  // Names that are not UTF-8, in a folder whose name is not either: each
  // entry reads as its whole path's text would.
  const fs::path odd = root_ / "odd\xff";
  write_file(odd / "n\xfe.md", "");
  fs::create_directories(odd / "in\xc3");
  auto odd_list = fs_list(c, {"odd\xff", false, {}});
  ASSERT_TRUE(odd_list) << odd_list.error();
  EXPECT_EQ((*odd_list)["entries"],
            (Json::array({Json{{"kind", "directory"}, {"path", agent_path_string(odd / "in\xc3")}},
                          Json{{"kind", "file"}, {"path", agent_path_string(odd / "n\xfe.md")}}})));
  EXPECT_EQ((*odd_list)["path"], agent_path_string(odd));

  auto top = fs_glob(c, {" *.md ", {}});
  ASSERT_TRUE(top) << top.error();
  EXPECT_EQ(json::dump((*top)["matches"]),
            R"([{"kind":"file","path":")" + (root_ / ".hidden.md").string() + R"("}])");
  EXPECT_EQ((*top)["pattern"], " *.md ");
  auto deep = fs_glob(c, {"**/x.md", {}});
  EXPECT_EQ((*deep)["matches"].size(), 1u);  // not again through the link
  EXPECT_EQ(fs_glob(c, {"   ", {}}).error(), "Glob pattern cannot be empty");
  EXPECT_EQ(fs_glob(c, {"a**", {}}).error(),
            "Invalid glob pattern: Pattern syntax error near position 1: recursive wildcards must "
            "form a single path component");
  EXPECT_EQ(fs_glob(c, {"/etc/*.conf", {}}).error(),
            "Pattern /etc/*.conf is outside the agent's allowed filesystem grants");
  EXPECT_EQ(c.take_notices().size(), 1u);
  auto file_grant =
      context({{(root_ / ".hidden.md").string(), FilesystemPathAccess::ReadOnly, std::nullopt}});
  EXPECT_TRUE(fs_glob(file_grant, {"*", {}})
                  .error()
                  .starts_with("Failed to list " + (root_ / ".hidden.md").string()));
}

// A tree far larger than the limit: the walk stops at the limit.
TEST_F(FileTools, GlobOverAHundredThousandFilesStopsAtTheLimit) {
  for (int d = 0; d < 100; ++d) {
    fs::path dir = root_ / fmt::format("d{:02}", d);
    fs::create_directories(dir);
    for (int f = 0; f < 1000; ++f) {
      int fd = ::open((dir / fmt::format("{:03}.txt", f)).c_str(), O_CREAT | O_WRONLY, 0644);
      ::close(fd);
    }
  }
  auto c = context();
  auto r = fs_glob(c, {"**/*.txt", 50000});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["limit"], 2000);
  EXPECT_EQ((*r)["matches"].size(), 2000u);
  EXPECT_EQ((*r)["truncated"], true);
  auto list = fs_list(c, {"", true, {}});
  EXPECT_EQ((*list)["entries"].size(), 200u);
}

// The default read-only grant of the whole home does not reach the
// credential locations in it, however they are named; a grant of the key
// itself does.
TEST(FileToolsCredentials, AHomeGrantDoesNotCoverCredentialLocations) {
  testing::TempHome home;  // HOME is set before the host home is first asked for
  const fs::path user = home.user_home();
  // The host home is read once per process; ctest runs each test in its own.
  if (real_host_home() != user) GTEST_SKIP() << "the host home was read before this test set HOME";
  auto err = [](const std::expected<Json, std::string>& r) {
    return r ? std::string("accepted") : r.error();
  };
  const fs::path root = home.root() / "ws";
  fs::create_directories(root);
  write_file(user / ".ssh/id_ed25519", "KEY");
  write_file(user / "notes.txt", "notes");
  fs::create_symlink(user / ".ssh", root / "keys");
  RunLists lists = RunLists::create();
  SessionContext session;
  session.agent_workspace_id = "w";
  session.execution.filesystem.extra_paths = {
      {user.string(), FilesystemPathAccess::ReadOnly, std::nullopt}};
  auto c = ToolExecutionContext::build("s", "r", "c", {}, session, root, lists);
  const fs::path key = fs::canonical(user / ".ssh/id_ed25519");
  auto refusal = [&](const fs::path& shown) {
    return "Path " + shown.string() + " is in the credential location " + (user / ".ssh").string() +
           ", which a grant of a folder above it does not cover; it needs a grant that names it";
  };

  auto notes = fs_read(c, {(user / "notes.txt").string(), {}, {}});
  ASSERT_TRUE(notes) << notes.error();
  EXPECT_EQ((*notes)["content"], "notes");
  EXPECT_EQ(err(fs_read(c, {(user / ".ssh/id_ed25519").string(), {}, {}})),
            refusal(user / ".ssh/id_ed25519"));
  EXPECT_EQ(err(fs_read(c, {(user / ".ssh/../.ssh/id_ed25519").string(), {}, {}})),
            refusal(user / ".ssh/id_ed25519"));
  auto through_link = fs_read(c, {"keys/id_ed25519", {}, {}});
  ASSERT_FALSE(through_link);
  EXPECT_TRUE(through_link.error().find("credential location") != std::string::npos)
      << through_link.error();
  EXPECT_FALSE(fs_list(c, {(user / ".ssh").string(), false, {}}));
  EXPECT_FALSE(fs_write(c, {(user / ".ssh/authorized_keys").string(), "x", false}));
  // What the file tools ask the user for: the key itself, links followed.
  auto listed_grants = filesystem_grants(c);
  ASSERT_TRUE(listed_grants) << listed_grants.error();
  const auto& grants = *listed_grants;
  EXPECT_EQ(credential_grant_needed((user / ".ssh/id_ed25519").string(), grants, false), key);
  EXPECT_EQ(credential_grant_needed("keys/id_ed25519", grants, false), key);
  EXPECT_EQ(credential_grant_needed((user / "notes.txt").string(), grants, false), std::nullopt);
  EXPECT_EQ(credential_grant_needed("/etc/hostname", grants, false),
            std::nullopt);  // outside: no ask
  // A walk of the home neither matches nor enters them.
  auto globbed = fs_glob(c, {"**/id_ed25519", {}});
  ASSERT_TRUE(globbed) << globbed.error();
  EXPECT_TRUE((*globbed)["matches"].empty()) << json::dump(*globbed);
  auto listed = fs_list(c, {user.string(), true, {}});
  ASSERT_TRUE(listed) << listed.error();
  const std::string listing = json::dump((*listed)["entries"]);
  EXPECT_NE(listing.find((user / ".ssh").string()), std::string::npos);
  EXPECT_EQ(listing.find("id_ed25519"), std::string::npos) << listing;

  c.add_session_grant({key.string(), FilesystemPathAccess::ReadOnly, std::nullopt});
  for (const std::string& path :
       {(user / ".ssh/id_ed25519").string(), std::string("keys/id_ed25519")}) {
    auto r = fs_read(c, {path, {}, {}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["content"], "KEY");
  }
  EXPECT_EQ(credential_grant_needed("keys/id_ed25519", *filesystem_grants(c), false), std::nullopt);
}

// A credential location renamed on the host after start-up noted it is
// still refused under its new name, a file as well as a folder; a grant
// that names the new place covers it.
TEST(FileToolsCredentials, ARenamedLocationIsToldByWhatItIs) {
  testing::TempHome home;
  const fs::path user = home.user_home();
  if (real_host_home() != user) GTEST_SKIP() << "the host home was read before this test set HOME";
  const fs::path root = home.root() / "ws";
  fs::create_directories(root);
  write_file(user / ".config/gcloud/credentials.db", "GCLOUD");
  write_file(user / ".git-credentials", "https://a:b@host");
  note_credential_identities();
  fs::rename(user / ".config", user / ".config2");
  fs::rename(user / ".git-credentials", user / "saved.txt");
  RunLists lists = RunLists::create();
  SessionContext session;
  session.agent_workspace_id = "w";
  session.execution.filesystem.extra_paths = {
      {user.string(), FilesystemPathAccess::ReadOnly, std::nullopt}};
  auto c = ToolExecutionContext::build("s", "r", "c", {}, session, root, lists);
  for (const fs::path& moved : {user / ".config2/gcloud/credentials.db", user / "saved.txt"}) {
    auto r = fs_read(c, {moved.string(), {}, {}});
    ASSERT_FALSE(r) << moved;
    EXPECT_NE(r.error().find("credential location"), std::string::npos) << r.error();
  }
  c.add_session_grant(
      {(user / ".config2/gcloud").string(), FilesystemPathAccess::ReadOnly, std::nullopt});
  auto granted = fs_read(c, {(user / ".config2/gcloud/credentials.db").string(), {}, {}});
  ASSERT_TRUE(granted) << granted.error();
  EXPECT_EQ((*granted)["content"], "GCLOUD");
}

TEST(Glob, PatternLanguage) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"*.md", "a.md", true},
      {"*.md", "d/a.md", false},
      {"*", ".hidden", true},
      {"**/*.md", "a.md", true},
      {"**/*.md", "x/y/a.md", true},
      {"a/**", "a/b/c", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"?.txt", "é.txt", true},
      {"?", "/", false},
      {"[a-c]x", "bx", true},
      {"[!a-c]x", "bx", false},
      {"[*]", "*", true},
      {"{a,b}", "{a,b}", true},
      {"A*", "abc", false},
      {"/etc/*.conf", "/etc/x.conf", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b", "a/b", false},
  };
  for (const auto& c : cases) {
    auto p = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(p) << c.pattern << ": " << p.error();
    EXPECT_EQ(p->matches(c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
  EXPECT_EQ(GlobPattern::compile("[z-a]").error(),
            "Pattern syntax error near position 1: invalid range pattern");
  EXPECT_EQ(
      GlobPattern::compile("x/***").error(),
      "Pattern syntax error near position 4: wildcards are either regular `*` or recursive `**`");
}

}  // namespace
}  // namespace velk::assistant::tools::local
