// The migration runner against databases in the states it meets in the
// field: older ones, ones a newer build touched, tampered ones, and a script
// that cannot run.
#include "db/migrations.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "db_support.h"

namespace velk::testing {
namespace {

using MigrationsTest = DbTest;

// Each case opens a good database, spoils one thing in its migration table and expects the next
// open to fail with the full message. The three cases are a version the program does not have, a
// checksum that differs, and a row marked as not successful.
TEST_F(MigrationsTest, RefusesDatabasesItDoesNotKnow) {
  struct Case {
    const char* tamper;
    const char* error;
  };
  const Case cases[] = {
      {"INSERT INTO _velk_migrations (version, description, success, checksum, execution_time) "
       "VALUES (20990101000000, 'from a newer build', TRUE, x'00', 1);",
       "Workspace DB migration failed: migration 20990101000000 was previously applied but is "
       "missing in "
       "the resolved migrations"},
      {"UPDATE _velk_migrations SET checksum = x'00' WHERE version = 20260531000000;",
       "Workspace DB migration failed: migration 20260531000000 was previously applied but has "
       "been "
       "modified"},
      {"UPDATE _velk_migrations SET success = FALSE WHERE version = 20260605000000;",
       "Workspace DB migration failed: migration 20260605000000 is partially applied; fix its row "
       "in "
       "_velk_migrations, then remove the row"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A workspace per case (ws0, ws1, ws2), since the damage stays in the file and would spill
    // into the next case.
    auto name = "ws" + std::to_string(n++);
    ASSERT_TRUE(open_ok(root(name)));
    shell(file(name), c.tamper);
    // Taken after the tampering, so the comparison below covers only what the refused open itself
    // might write.
    auto before = shell(file(name), ".dump");

    auto reopened = open_workspace(root(name));
    ASSERT_FALSE(reopened) << c.tamper;
    EXPECT_EQ(reopened.error(), c.error);
    EXPECT_EQ(shell(file(name), ".dump"), before) << "a refused database is left as it was";
  }
}

// The first migration succeeds and the second fails on a table that already exists. Each must
// stand or fall by itself: the first stays recorded, the second leaves no trace.
TEST_F(MigrationsTest, FailingScriptRollsBackAndKeepsEarlierMigrations) {
  // The sqlite3 shell creates a missing database file but not its directory.
  std::filesystem::create_directories(root() / ".velk");
  // A table in the way of the second script.
  shell(file(), "CREATE TABLE assistant_message_queue (x);");

  auto pool = open_workspace(root());
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error(),
            "Workspace DB migration failed: while executing migration 20260531000000: table "
            "assistant_message_queue already exists");
  // The failed migration leaves no row at all, not even one with success unset, which would make
  // later opens stop at "partially applied".
  EXPECT_EQ(shell(file(), "SELECT version FROM _velk_migrations;"), "20260524000000\n");
  // Of the two names only assistant_sessions should be found. The queue table itself is not asked
  // for, because the test created it.
  EXPECT_EQ(shell(file(),
                  "SELECT count(*) FROM sqlite_master WHERE name IN "
                  "('assistant_sessions', 'idx_assistant_message_queue_session_status');"),
            "1\n");
}

TEST_F(MigrationsTest, OlderDatabaseGetsOnlyTheMissingRename) {
  std::filesystem::create_directories(root() / ".velk");
  {
    // Lives only in this block, so the connection is closed before the shell and the application
    // open the file.
    SQLite::Database db(file().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // All but the last of the five migrations, which gives a database from before the rename.
    auto first_four = db::workspace_migrations().first(4);
    ASSERT_TRUE(db::migrate(db, first_four));
    // These rows are written under the old column name provider_id; their values must turn up
    // under protocol_id.
    db.exec(R"sql(
      INSERT INTO assistant_sessions VALUES ('s', 'chat', NULL, '{}', 1, 1);
      INSERT INTO assistant_runs (id, session_id, status, trigger, connection_id, provider_id, model_id,
          started_at) VALUES ('r', 's', '"completed"', '"user"', 'c', 'anthropic', 'm', 1);
      INSERT INTO assistant_compactions (id, session_id, trigger, strategy, status, provider_id, model_id,
          created_at) VALUES ('k', 's', '"manual"', '"local_summary"', '"completed"', 'openai', 'm', 1);
    )sql");
  }
  // The install time and duration are included because running a migration again would change
  // them.
  auto rows =
      "SELECT version, installed_on, execution_time FROM _velk_migrations ORDER BY version;";
  auto before = shell(file(), rows);

  ASSERT_TRUE(open_ok(root()));
  auto after = shell(file(), rows);
  // Rows are ordered by version and the new one is the highest, so the old output must be an exact
  // prefix of the new.
  EXPECT_EQ(after.substr(0, before.size()), before) << "earlier migrations are not run again";
  EXPECT_EQ(shell(file(), "SELECT count(*), max(version) FROM _velk_migrations;"),
            "5|20260707000000\n");
  EXPECT_EQ(
      shell(
          file(),
          "SELECT protocol_id FROM assistant_runs; SELECT protocol_id FROM assistant_compactions;"),
      "anthropic\nopenai\n");
}

// Compares every column of the migration table across a second open, so a row rewritten with the
// same version would show too.
TEST_F(MigrationsTest, UpToDateDatabaseRunsNothing) {
  ASSERT_TRUE(open_ok(root()));
  auto rows = "SELECT * FROM _velk_migrations ORDER BY version;";
  auto before = shell(file(), rows);
  ASSERT_TRUE(open_ok(root()));
  EXPECT_EQ(shell(file(), rows), before);
}

TEST(Migrations, ChecksumIsSha384OfTheExactText) {
  // SHA-384("abc"), FIPS 180-2 appendix D.1.
  auto digest = db::checksum("abc");
  std::string hex;
  // Two digits per byte, with a leading zero: the second byte is 0 and must give "00".
  for (unsigned char c : digest) hex += fmt::format("{:02x}", c);
  EXPECT_EQ(hex,
            "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baec"
            "a134c825a7");
  // One trailing space changes the checksum, so even a whitespace edit to a script already applied
  // makes existing databases refuse to open as modified.
  EXPECT_NE(db::checksum("abc"), db::checksum("abc "));
}

}  // namespace
}  // namespace velk::testing
