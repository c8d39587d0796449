// The configuration manager against real files: first start, untouched
// second starts, refused files left as they were, and changes that are in
// force only once they are on disk.
#include "config/config_manager.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/bundled.h"
#include "config/config_home.h"

namespace velk {
namespace {

namespace fs = std::filesystem;

// The address the default source is expected to have once .git is added.
constexpr const char* kRepo = "https://code.example/velk/skills";

// Reads in binary mode, so comparisons are byte for byte. A file that cannot be opened gives an
// empty string, so a test that cares whether it exists has to ask separately.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The directory must exist already. The stream closes on return, so the text has been handed to
// the system before the next line of the test reads it.
void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// The mask keeps the permission bits and drops the file type. If stat fails, the zeroed struct
// gives 0, which matches none of the modes expected here.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Puts the file's modification time far in the past, so that any rewrite
// shows without depending on the clock's resolution.
fs::file_time_type age(const fs::path& p) {
  auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  fs::last_write_time(p, old);
  // Read back instead of returning the value that was set, because a file system may store it more
  // coarsely and a later comparison for equality would fail.
  return fs::last_write_time(p);
}

// Each test gets its own home. ConfigManager::create takes no arguments and finds that home
// through the environment, so home_ has to be built before a manager is started.
class Manager : public ::testing::Test {
 protected:
  testing::ConfigHome home_;
  config::bundled::ScopedSkillsRepos repos_{{kRepo, "https://code.example/former/skills"}};

  // Throws on failure because a gtest ASSERT needs a function that returns void. The exception
  // then fails the test with the diagnostic text.
  ConfigManager start() {
    auto m = ConfigManager::create();
    if (!m) throw std::runtime_error(m.error().diagnostic());
    return std::move(*m);
  }

  // A started home whose file needs nothing at the next start.
  std::string settled() {
    // The manager is dropped at once; what matters is the file it wrote, which already contains
    // the default source.
    start();
    return read_file(home_.config());
  }
};

TEST_F(Manager, FirstStartWritesTheDefaultsWithTheDefaultSource) {
  // The fixture leaves this directory out, so the manager has to create it as well as the file.
  ASSERT_FALSE(fs::exists(home_.velk()));
  auto m = start();
  EXPECT_EQ(m.path(), home_.config());
  ASSERT_TRUE(fs::exists(home_.config()));
  // The directory and the file are open to their owner alone.
  EXPECT_EQ(mode_of(home_.velk()), 0700u);
  EXPECT_EQ(mode_of(home_.config()), 0600u);
  // A save writes a temporary file and renames it over the real one, so none may be left after a
  // success.
  EXPECT_FALSE(fs::exists(home_.velk() / "config.json.tmp"));

  const AppConfig c = m.get();
  EXPECT_EQ(read_file(home_.config()), app_config_to_text(c));
  AppConfig expected = AppConfig::defaults();
  ASSERT_EQ(c.skill_sources.size(), 1u);
  // The source has a fresh id and fresh times that no constant could match. They are copied over
  // for the comparison, and the source is then checked by itself below.
  expected.skill_sources = c.skill_sources;
  EXPECT_EQ(c, expected);
  const auto& source = c.skill_sources[0];
  EXPECT_EQ(source.name, "VELK Skills");
  EXPECT_TRUE(source.enabled);
  EXPECT_EQ(std::get<skill_source_kind::Git>(source.source),
            (skill_source_kind::Git{std::string(kRepo) + ".git", std::nullopt,
                                    (home_.velk() / "cache/skill-sources/velk-skills").string()}));
}

TEST_F(Manager, SecondStartLeavesAnUnchangedFileAlone) {
  // A key this version does not know survives a start, but not a change.
  const std::string text = settled();
  // Cuts the opening brace off the saved text and puts it back with an extra key behind it, so the
  // file stays valid JSON and differs from what the manager would write.
  const std::string with_extra = "{\n  \"fromTheFuture\": [1, {\"a\": null}]," + text.substr(1);
  write_file(home_.config(), with_extra);
  const auto mtime = age(home_.config());

  auto m = start();
  EXPECT_EQ(read_file(home_.config()), with_extra);
  EXPECT_EQ(fs::last_write_time(home_.config()), mtime);

  // A change writes the file anew from the typed configuration, which has no place for the extra
  // key.
  ASSERT_TRUE(m.update([](AppConfig& c) { c.scheduler_paused = true; }));
  const std::string after = read_file(home_.config());
  EXPECT_EQ(after.find("fromTheFuture"), std::string::npos);
  EXPECT_NE(after.find("\"schedulerPaused\": true"), std::string::npos);
}

TEST_F(Manager, LoadRepairsProviderIdsAndRestoresTheDefaultSource) {
  fs::create_directories(home_.velk());
  // The three entries cover the repair: a has only providerId, b has only protocolId, and c has
  // neither. The missing one is filled from the other, so a gets openai twice and b codex twice,
  // while c stays empty without being refused.
  write_file(home_.config(), R"({"providerConnections": [
    {"id":"a","name":"A","providerId":"openai","authMode":"developer_api_key","secretRef":"s","modelId":"m","enabled":true,"createdAt":1,"updatedAt":1},
    {"id":"b","name":"B","protocolId":"codex","authMode":"subscription_login","secretRef":"s","modelId":"","enabled":true,"createdAt":1,"updatedAt":1},
    {"id":"c","name":"C","authMode":"subscription_login","secretRef":"s","modelId":"","enabled":false,"createdAt":1,"updatedAt":1}
  ]})");
  auto m = start();
  const auto conns = m.get_provider_connections();
  ASSERT_EQ(conns.size(), 3u);
  EXPECT_EQ(conns[0].protocol_id, "openai");
  EXPECT_EQ(conns[0].provider_id, "openai");
  EXPECT_EQ(conns[1].protocol_id, "codex");
  EXPECT_EQ(conns[1].provider_id, "codex");
  EXPECT_EQ(conns[2].protocol_id, "");
  EXPECT_EQ(conns[2].provider_id, "");
  EXPECT_EQ(m.get_skill_sources().size(), 1u);
  // The repaired ids and the added source must have reached the file during the start, not just
  // memory.
  EXPECT_EQ(read_file(home_.config()), app_config_to_text(m.get()));

  // The repair alone is enough to rewrite the file.
  AppConfig c = m.get();
  // The file already holds the default source at this point, so one cleared id is the only reason
  // left to save.
  c.provider_connections[0].protocol_id.clear();
  write_file(home_.config(), app_config_to_text(c));
  const auto mtime = age(home_.config());
  auto again = start();
  EXPECT_NE(fs::last_write_time(home_.config()), mtime);
  EXPECT_EQ(again.get(), m.get());
}

// One file that must be refused, with the exact error text expected for it.
struct Refused {
  std::string content;
  std::string error;
};

TEST_F(Manager, AFileThatDoesNotReadIsRefusedAndLeftAsItWas) {
  fs::create_directories(home_.velk());
  const Refused cases[] = {
      {"", "Failed to parse config: EOF while parsing a value at line 1 column 0"},
      {"{", "Failed to parse config: EOF while parsing an object at line 1 column 1"},
      {"{\"version\": 1}\n{}", "Failed to parse config: trailing characters at line 2 column 1"},
      {R"({"skillSources":[{"id":"k","name":"n","source":{"kind":"Git","uri":"u"},"createdAt":"c","updatedAt":"u"}]})",
       "Failed to parse config: unknown variant `Git`, expected `local` or `git` at line 1 column "
       "71"},
      {"{\"workspaceDirs\": [\"\xff\"]}",
       "Failed to read config file: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write_file(home_.config(), c.content);
    // Aged after each write, so that a rewrite with the same bytes would still show in the time.
    const auto mtime = age(home_.config());
    auto m = ConfigManager::create();
    ASSERT_FALSE(m.has_value()) << c.content;
    EXPECT_EQ(m.error().text(), c.error);
    EXPECT_EQ(read_file(home_.config()), c.content);
    EXPECT_EQ(fs::last_write_time(home_.config()), mtime);
    EXPECT_FALSE(fs::exists(home_.velk() / "config.json.tmp"));
  }
  // The file of the last case is still in place, so this start meets the invalid bytes again. That
  // counts as an Io error, not a Parse one.
  EXPECT_EQ(ConfigManager::create().error().kind, ConfigError::Kind::Io);
}

TEST_F(Manager, UnreachableFilesAreIoErrors) {
  // Makes a directory where the file should be, and the home above it on the way. Opening the home
  // works then, and the read is the step that fails.
  fs::create_directories(home_.config());
  auto m = ConfigManager::create();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().text(), "Failed to read config file: Is a directory (os error 21)");
  EXPECT_EQ(m.error().diagnostic(),
            R"x(Io { operation: "read config file", source: "Is a directory (os error 21)" })x");

  // Now the home itself is a plain file, so the start fails one step earlier, while creating the
  // directory.
  fs::remove_all(home_.velk());
  write_file(home_.velk(), "a file where the home should be");
  m = ConfigManager::create();
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().kind, ConfigError::Kind::Io);
  EXPECT_EQ(m.error().operation, "create config directory");
  // Only the beginning is compared, since the rest is the system's own wording.
  EXPECT_TRUE(m.error().text().starts_with("Failed to create config directory: "))
      << m.error().text();
}

McpServerConfig server(std::string id, std::string name) {
  // The id is overwritten with a chosen one, so that a test can add two servers with the same id.
  auto s = McpServerConfig::create(std::move(name), mcp_transport::Http{"https://x/mcp", {}});
  s.id = std::move(id);
  return s;
}

ProviderConnection connection(std::string id, std::string name) {
  ProviderConnection c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.protocol_id = c.provider_id = "openai";
  c.secret_ref = "provider-connection::" + c.id;
  return c;
}

TEST_F(Manager, ListOperationsFollowTheFirstMatchAndAlwaysSave) {
  auto m = start();
  ASSERT_TRUE(m.add_mcp_server(server("dup", "first")));
  // Adding does not look for an id that is already taken: both entries are kept, in the order they
  // came.
  ASSERT_TRUE(m.add_mcp_server(server("dup", "second")));
  ASSERT_TRUE(m.add_mcp_server(server("other", "third")));
  EXPECT_EQ(m.get_mcp_server("dup")->name, "first");
  EXPECT_EQ(m.get_mcp_server("DUP"), std::nullopt);  // ids compare byte for byte

  ASSERT_TRUE(m.update_mcp_server("dup", [](McpServerConfig& s) { s.name = "edited"; }));
  auto servers = m.get_mcp_servers();
  EXPECT_EQ(servers[0].name, "edited");
  EXPECT_EQ(servers[1].name, "second");

  // Operations that find nothing still rewrite the file.
  struct Op {
    const char* name;
    std::function<bool()> run;
  };
  // Each entry returns true when the call gave the expected answer. A remove that finds nothing
  // succeeds with false, and an update that finds nothing succeeds as well; neither is an error.
  const Op ops[] = {
      {"remove_mcp_server", [&] { return m.remove_mcp_server("none").value() == false; }},
      {"update_mcp_server",
       [&] {
         return m.update_mcp_server("none", [](McpServerConfig& s) { s.name = "x"; }).has_value();
       }},
      {"remove_skill_source", [&] { return m.remove_skill_source("none").value() == false; }},
      {"update_provider_connection",
       [&] { return m.update_provider_connection(connection("none", "n")).has_value(); }},
      {"remove_provider_connection",
       [&] { return m.remove_provider_connection("none").value() == false; }},
      {"clear_ai_provider", [&] { return m.clear_ai_provider().has_value(); }},
  };
  for (const auto& op : ops) {
    const AppConfig before = m.get();
    // Aged again for every operation, because the rewrite by the one before has set a new time.
    const auto mtime = age(home_.config());
    EXPECT_TRUE(op.run()) << op.name;
    EXPECT_EQ(m.get(), before) << op.name;
    EXPECT_NE(fs::last_write_time(home_.config()), mtime) << op.name;
  }

  // A remove takes out each entry with the id, unlike get and update, which stop at the first: of
  // dup, dup, other only other is left.
  EXPECT_EQ(m.remove_mcp_server("dup").value(), true);
  ASSERT_EQ(m.get_mcp_servers().size(), 1u);
  EXPECT_EQ(m.get_mcp_servers()[0].id, "other");

  ASSERT_TRUE(m.add_provider_connection(connection("p", "one")));
  ASSERT_TRUE(m.add_provider_connection(connection("p", "two")));
  // Matches by the id inside the given connection and replaces the first such entry; the second
  // keeps its name.
  ASSERT_TRUE(m.update_provider_connection(connection("p", "renamed")));
  auto conns = m.get_provider_connections();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0].name, "renamed");
  EXPECT_EQ(conns[1].name, "two");
  EXPECT_EQ(m.get_provider_connection("p")->name, "renamed");
  EXPECT_EQ(m.remove_provider_connection("p").value(), true);
  EXPECT_TRUE(m.get_provider_connections().empty());

  ASSERT_TRUE(m.set_ai_provider(ai_provider::Custom{"agent", {"--fast"}, std::nullopt}));
  EXPECT_EQ(m.get_ai_provider(),
            AiProvider(ai_provider::Custom{"agent", {"--fast"}, std::nullopt}));
  ASSERT_TRUE(m.clear_ai_provider());
  EXPECT_EQ(m.get_ai_provider(), std::nullopt);

  // What is in memory is what a restart reads.
  EXPECT_EQ(start().get(), m.get());
}

TEST_F(Manager, UpdateAnswersTheEditsValueAndCopiesAreDeep) {
  auto m = start();
  const std::string id = m.get_skill_sources()[0].id;
  // The result has two layers. The outer one says whether the save worked, and the inner optional
  // is the edit's own answer, empty if no source had the id.
  auto changed = m.update([&](AppConfig& c) -> std::optional<SkillSourceConfig> {
    for (auto& s : c.skill_sources) {
      if (s.id == id) {
        s.enabled = false;
        return s;
      }
    }
    return std::nullopt;
  });
  ASSERT_TRUE(changed.has_value());
  ASSERT_TRUE(changed->has_value());
  EXPECT_FALSE((*changed)->enabled);

  AppConfig copy = m.get();
  // Changes to what get returned must not reach the manager; update is the way to change it.
  copy.skill_sources.clear();
  copy.workspace_dirs.push_back("/changed");
  EXPECT_EQ(m.get_skill_sources().size(), 1u);
  EXPECT_EQ(m.get().workspace_dirs, types::default_workspace_dirs());
}

TEST_F(Manager, AFailedSaveKeepsTheOldConfigurationEverywhere) {
  auto m = start();
  const AppConfig before = m.get();
  // A directory in the file's place makes the final rename fail.
  fs::remove(home_.config());
  // The directory is not empty, so it can be checked afterwards that the failed save did not clear
  // it away to make room.
  fs::create_directories(home_.config() / "inside");

  auto r = m.add_skill_source(SkillSourceConfig::new_local("Mine", "/skills"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().operation, "rename temp config file");
  EXPECT_TRUE(r.error().text().starts_with("Failed to rename temp config file: "))
      << r.error().text();
  // The edit works on a copy that takes the place of the old configuration only after the save, so
  // the added source is gone from memory too.
  EXPECT_EQ(m.get(), before);
  EXPECT_TRUE(fs::is_directory(home_.config() / "inside"));

  // The edit itself returns 7 without trouble, but the save fails, and then the caller gets the
  // error in place of the value.
  auto flag = m.update([](AppConfig& c) {
    c.scheduler_paused = true;
    return 7;
  });
  ASSERT_FALSE(flag.has_value());
  EXPECT_FALSE(m.get().scheduler_paused);

  // Once the file can be written again, the next change carries only itself.
  fs::remove_all(home_.config());
  ASSERT_EQ(m.update([](AppConfig& c) {
               c.scheduler_paused = true;
               return 7;
             }).value(),
            7);
  auto reread = app_config_from_text(read_file(home_.config()));
  ASSERT_TRUE(reread.has_value()) << reread.error();
  EXPECT_TRUE(reread->scheduler_paused);
  // The source from the failed attempt must not slip in with this later save.
  EXPECT_EQ(reread->skill_sources, before.skill_sources);
}

// The home directory cannot be written: the change must fail with the step's
// text and leave the file and memory as they were. Root writes anywhere, so
// as root the change runs in a child that has become `nobody`.
TEST_F(Manager, AHomeThatCannotBeWrittenFailsTheChange) {
  auto m = start();
  const std::string bytes = read_file(home_.config());
  const AppConfig before = m.get();
  const std::string expected = "Failed to create temp config file: Permission denied (os error 13)";

  // Answers with text instead of checking by itself, because a gtest failure in the forked child
  // would not reach the parent. "saved" and "memory changed" are answers that cannot equal the
  // expected one.
  auto attempt = [&]() -> std::string {
    auto r = m.add_skill_source(SkillSourceConfig::new_local("Mine", "/skills"));
    if (r) return "saved";
    if (!(m.get() == before)) return "memory changed: " + r.error().text();
    return r.error().text();
  };

  if (::geteuid() == 0) {
    // Reachable by `nobody`, but not writable.
    for (const auto& dir : {home_.root(), home_.user(), home_.velk()})
      fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
    // Carries the child's text to the parent. Each side closes the end it does not use; if the
    // parent kept the writing end open, its read loop would never see the end.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      // The exit code tells the failures apart: 3 means the child could not change its user, 4
      // that the text was not written whole, and 0 that it was sent.
      int code = 3;
      // The order is needed: once the user id is given up, the process no longer has the right to
      // change its groups.
      if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
        const std::string text = attempt();
        code =
            ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 4;
      }
      ::_exit(code);
    }
    ::close(fds[1]);
    std::string answer;
    char buf[512];
    // Reads to the end before waiting for the child, and appends piece by piece, since one read
    // may return just part of the text.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) answer.append(buf, n);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the child could not become nobody";
    EXPECT_EQ(answer, expected);
  } else {
    // Reading and entering stay allowed, so the change gets as far as creating the temporary file.
    // The ConfigHome destructor gives the owner all rights back before it removes the tree.
    fs::permissions(home_.velk(), fs::perms::owner_read | fs::perms::owner_exec);
    // Some systems let the user write in spite of the mode; the test would prove nothing there.
    if (::access(home_.velk().c_str(), W_OK) == 0) GTEST_SKIP() << "the home stays writable";
    EXPECT_EQ(attempt(), expected);
  }
  EXPECT_EQ(read_file(home_.config()), bytes);
  EXPECT_FALSE(fs::exists(home_.velk() / "config.json.tmp"));
}

TEST_F(Manager, ConcurrentChangesAllReachTheFile) {
  // One manager is shared by the threads, and each change is a whole load of edit and save. Two
  // that overlapped could both start from the same list, and one source would be lost.
  auto m = start();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(m.add_skill_source(
            SkillSourceConfig::new_local("s", "/skills/" + std::to_string(t * 10 + i))));
    });
  }
  for (auto& t : threads) t.join();
  // Four threads add ten sources each, numbered 0 to 39, and the default source from the first
  // start makes 41.
  EXPECT_EQ(m.get_skill_sources().size(), 41u);
  EXPECT_EQ(app_config_from_text(read_file(home_.config())).value(), m.get());
}

TEST_F(Manager, AnEditThatThrowsPoisonsTheManager) {
  auto m = start();
  // The exception reaches the caller unchanged. From then on the manager refuses reads as well as
  // changes, because the edit stopped at an unknown point.
  EXPECT_THROW(m.update([](AppConfig&) -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_THROW(m.get(), ConfigLockPoisoned);
  EXPECT_THROW(m.clear_ai_provider(), ConfigLockPoisoned);
}

TEST(ConfigErrorText, NamesTheStep) {
  EXPECT_EQ(
      ConfigError::io("sync temp config file", "No space left on device (os error 28)").text(),
      "Failed to sync temp config file: No space left on device (os error 28)");
  EXPECT_EQ(ConfigError::parse("x at line 1 column 2").text(),
            "Failed to parse config: x at line 1 column 2");
  EXPECT_EQ(ConfigError::serialize("bad").text(), "Failed to serialize config: bad");
  // The diagnostic form escapes the quote inside the message, so the text stays readable as one
  // quoted string.
  EXPECT_EQ(ConfigError::parse("q\"").diagnostic(), R"(Parse { source: "q\"" })");
}

}  // namespace
}  // namespace velk
