// A new workspace database, looked at from outside with the sqlite3 shell:
// its files, its tables, columns, keys and indexes, and the constraints and
// cascades that the session store relies on.
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <sys/stat.h>

#include "db/migrations.h"
#include "db_support.h"

namespace velk::testing {
namespace {

// Creates workspace databases and compares their files, schema and behaviour with fixed
// expectations. What is stored in the file is read through the sqlite3 shell, a separate
// connection, while settings that belong to one connection are asked of a lease from the pool. The
// constraint and deletion tests both start from the rows in kSeed and write through the pool,
// because SQLite enforces foreign keys only on connections that have switched them on. A change to
// a migration that alters a table, key or index has to be matched in the expected listings here.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  // A failed stat is reported but does not end the test; the zeroed struct then makes the function
  // return 0 rather than garbage.
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Keeps the permission bits only, since st_mode also carries the file type.
  return st.st_mode & 0777;
}

using SchemaTest = DbTest;

TEST_F(SchemaTest, NewDatabaseIsPrivateAndInWal) {
  auto pool = open_ok(root());
  ASSERT_TRUE(pool);
  EXPECT_EQ(mode_of(root() / ".velk"), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
  // The log and its index exist while a connection is open (the open closes
  // the one that migrated).
  auto lease = pool->acquire();
  ASSERT_TRUE(lease);
  // SQLite creates the log and its index with the permissions of the database file, so these
  // follow from the mode checked above.
  EXPECT_EQ(mode_of(file().string() + "-wal"), 0600u);
  EXPECT_EQ(mode_of(file().string() + "-shm"), 0600u);
  // WAL mode is recorded in the database file itself, so the shell's own connection sees it too,
  // unlike the settings below.
  EXPECT_EQ(shell(file(), "PRAGMA journal_mode;"), "wal\n");

  // Set per connection, so asked of one of the pool's.
  EXPECT_EQ(lease->db().execAndGet("PRAGMA foreign_keys").getInt(), 1);
  EXPECT_EQ(lease->db().execAndGet("PRAGMA synchronous").getInt(), 1);  // NORMAL
  // In milliseconds: a connection waits up to five seconds for another's lock before it reports
  // the database as busy.
  EXPECT_EQ(lease->db().execAndGet("PRAGMA busy_timeout").getInt(), 5000);
}

TEST_F(SchemaTest, LastHolderClosesTheConnections) {
  auto pool = open_ok(root());
  ASSERT_TRUE(pool);
  // The lease is a temporary that ends with this statement. Without it no connection would have
  // been opened through this pool, and there would be no log file for the checks below to watch.
  ASSERT_TRUE(pool->acquire());  // given back, kept idle
  auto clone = pool;
  // Drops one of two references, so the idle connection must stay open and its log must still be
  // there.
  pool.reset();
  EXPECT_TRUE(std::filesystem::exists(file().string() + "-wal"));
  // The file is checked straight after this, so the connections have to be closed by the time the
  // last reference is gone, not at some later moment.
  clone.reset();
  // SQLite removes the log when its last connection closes.
  EXPECT_FALSE(std::filesystem::exists(file().string() + "-wal"));
}

TEST_F(SchemaTest, NewDatabaseHasExactlyTheFiveMigrationsSchema) {
  ASSERT_TRUE(open_ok(root()));

  // Each line reads table, column, type, NOT NULL, default, position in the primary key. So
  // `version|BIGINT|0||1` is a column without NOT NULL or default that is the key. SQLite does not
  // take a TEXT primary key to be NOT NULL, which is why the id columns show 0. Sorting by cid
  // keeps the declared column order, on which the INSERT statements without a column list depend.
  EXPECT_EQ(shell(file(),
                  "SELECT m.name, p.name, p.type, p.\"notnull\", ifnull(p.dflt_value, ''), p.pk "
                  "FROM sqlite_master m JOIN pragma_table_info(m.name) p "
                  "WHERE m.type = 'table' ORDER BY m.name, p.cid;"),
            R"(_velk_migrations|version|BIGINT|0||1
_velk_migrations|description|TEXT|1||0
_velk_migrations|installed_on|TIMESTAMP|1|CURRENT_TIMESTAMP|0
_velk_migrations|success|BOOLEAN|1||0
_velk_migrations|checksum|BLOB|1||0
_velk_migrations|execution_time|BIGINT|1||0
assistant_compactions|id|TEXT|0||1
assistant_compactions|session_id|TEXT|1||0
assistant_compactions|trigger|TEXT|1||0
assistant_compactions|strategy|TEXT|1||0
assistant_compactions|status|TEXT|1||0
assistant_compactions|source_from_message_id|TEXT|0||0
assistant_compactions|source_to_message_id|TEXT|0||0
assistant_compactions|summary_message_id|TEXT|0||0
assistant_compactions|created_run_id|TEXT|0||0
assistant_compactions|protocol_id|TEXT|1||0
assistant_compactions|model_id|TEXT|1||0
assistant_compactions|input_message_count|INTEGER|1|0|0
assistant_compactions|created_at|INTEGER|1||0
assistant_compactions|completed_at|INTEGER|0||0
assistant_compactions|error|TEXT|0||0
assistant_message_queue|message_id|TEXT|0||1
assistant_message_queue|session_id|TEXT|1||0
assistant_message_queue|connection_id|TEXT|1||0
assistant_message_queue|status|TEXT|1||0
assistant_message_queue|queued_at|INTEGER|1||0
assistant_message_queue|delivered_run_id|TEXT|0||0
assistant_message_queue|delivered_at|INTEGER|0||0
assistant_messages|id|TEXT|0||1
assistant_messages|session_id|TEXT|1||0
assistant_messages|role|TEXT|1||0
assistant_messages|content_json|TEXT|1||0
assistant_messages|provider_metadata_json|TEXT|0||0
assistant_messages|created_at|INTEGER|1||0
assistant_runs|id|TEXT|0||1
assistant_runs|session_id|TEXT|1||0
assistant_runs|status|TEXT|1||0
assistant_runs|trigger|TEXT|1||0
assistant_runs|connection_id|TEXT|1||0
assistant_runs|protocol_id|TEXT|1||0
assistant_runs|model_id|TEXT|1||0
assistant_runs|usage_json|TEXT|0||0
assistant_runs|error|TEXT|0||0
assistant_runs|notices_json|TEXT|0||0
assistant_runs|started_at|INTEGER|1||0
assistant_runs|completed_at|INTEGER|0||0
assistant_session_links|child_session_id|TEXT|0||1
assistant_session_links|parent_session_id|TEXT|1||0
assistant_session_links|kind|TEXT|1||0
assistant_session_links|created_at|INTEGER|1||0
assistant_sessions|id|TEXT|0||1
assistant_sessions|kind|TEXT|1||0
assistant_sessions|title|TEXT|0||0
assistant_sessions|context_json|TEXT|1||0
assistant_sessions|created_at|INTEGER|1||0
assistant_sessions|updated_at|INTEGER|1||0
assistant_tool_calls|id|TEXT|0||1
assistant_tool_calls|run_id|TEXT|1||0
assistant_tool_calls|session_id|TEXT|1||0
assistant_tool_calls|tool_name|TEXT|1||0
assistant_tool_calls|params_json|TEXT|1||0
assistant_tool_calls|status|TEXT|1||0
assistant_tool_calls|result_json|TEXT|0||0
assistant_tool_calls|error|TEXT|0||0
assistant_tool_calls|started_at|INTEGER|1||0
assistant_tool_calls|completed_at|INTEGER|0||0
workspace_tasks|id|TEXT|0||1
workspace_tasks|created_by_workspace_agent_id|TEXT|0||0
workspace_tasks|assigned_to_workspace_agent_id|TEXT|1||0
workspace_tasks|assigned_agent_definition_id|TEXT|1||0
workspace_tasks|title|TEXT|1||0
workspace_tasks|instructions|TEXT|1||0
workspace_tasks|status|TEXT|1||0
workspace_tasks|result_summary|TEXT|0||0
workspace_tasks|result_json|TEXT|0||0
workspace_tasks|error|TEXT|0||0
workspace_tasks|session_id|TEXT|0||0
workspace_tasks|run_id|TEXT|0||0
workspace_tasks|created_at|INTEGER|1||0
workspace_tasks|updated_at|INTEGER|1||0
workspace_tasks|completed_at|INTEGER|0||0
workspace_tasks|attention_acknowledged_at|INTEGER|0||0
workspace_tasks|user_response|TEXT|0||0
workspace_tasks|user_response_at|INTEGER|0||0
)");

  // Each line reads table, column, referenced table, referenced column, action on delete. The join
  // leaves out tables without foreign keys, so the absence of workspace_tasks is part of the
  // expectation: its session_id and run_id are plain text, and a task outlives both.
  EXPECT_EQ(shell(file(),
                  "SELECT m.name, f.\"from\", f.\"table\", f.\"to\", f.on_delete "
                  "FROM sqlite_master m JOIN pragma_foreign_key_list(m.name) f "
                  "WHERE m.type = 'table' ORDER BY m.name, f.\"from\";"),
            R"(assistant_compactions|created_run_id|assistant_runs|id|SET NULL
assistant_compactions|session_id|assistant_sessions|id|CASCADE
assistant_compactions|source_from_message_id|assistant_messages|id|SET NULL
assistant_compactions|source_to_message_id|assistant_messages|id|SET NULL
assistant_compactions|summary_message_id|assistant_messages|id|SET NULL
assistant_message_queue|delivered_run_id|assistant_runs|id|SET NULL
assistant_message_queue|message_id|assistant_messages|id|CASCADE
assistant_message_queue|session_id|assistant_sessions|id|CASCADE
assistant_messages|session_id|assistant_sessions|id|CASCADE
assistant_runs|session_id|assistant_sessions|id|CASCADE
assistant_session_links|child_session_id|assistant_sessions|id|CASCADE
assistant_session_links|parent_session_id|assistant_sessions|id|CASCADE
assistant_tool_calls|run_id|assistant_runs|id|CASCADE
assistant_tool_calls|session_id|assistant_sessions|id|CASCADE
)");

  // Every index we made: its table, its key columns in order, and that it is
  // neither UNIQUE nor partial.
  EXPECT_EQ(
      shell(file(),
            "SELECT l.name, m.name, l.\"unique\", l.partial, "
            "(SELECT group_concat(k, ',') FROM (SELECT x.name || "
            "CASE x.\"desc\" WHEN 1 THEN ' DESC' ELSE '' END AS k "
            "FROM pragma_index_xinfo(l.name) x WHERE x.key = 1 ORDER BY x.seqno)) "
            "FROM sqlite_master m JOIN pragma_index_list(m.name) l "
            "WHERE m.type = 'table' AND l.origin = 'c' ORDER BY l.name;"),
      R"(idx_assistant_compactions_session_created|assistant_compactions|0|0|session_id,created_at DESC
idx_assistant_compactions_session_status|assistant_compactions|0|0|session_id,status,created_at DESC
idx_assistant_message_queue_delivered_run|assistant_message_queue|0|0|delivered_run_id,queued_at
idx_assistant_message_queue_session_status|assistant_message_queue|0|0|session_id,status,queued_at
idx_assistant_messages_session|assistant_messages|0|0|session_id,created_at
idx_assistant_runs_session|assistant_runs|0|0|session_id,started_at
idx_assistant_session_links_parent|assistant_session_links|0|0|parent_session_id,created_at DESC
idx_assistant_tool_calls_run|assistant_tool_calls|0|0|run_id,started_at
idx_workspace_tasks_assigned_agent|workspace_tasks|0|0|assigned_to_workspace_agent_id,updated_at DESC
idx_workspace_tasks_status|workspace_tasks|0|0|status,updated_at DESC
)");
  // Nothing else: no views, no triggers.
  EXPECT_EQ(
      shell(file(), "SELECT count(*) FROM sqlite_master WHERE type NOT IN ('table', 'index');"),
      "0\n");

  // One bookkeeping row per migration, in order, with its checksum and time.
  std::string expected;
  // The fixed fields are success, a checksum of 48 bytes (length() counts bytes for a BLOB) and 1
  // for a time that is not negative. The rows are read back by version, so the list itself must be
  // in ascending version order for the two texts to agree.
  for (const auto& m : db::workspace_migrations()) {
    expected += fmt::format("{}|{}|1|48|1\n", m.version, m.description);
  }
  EXPECT_EQ(shell(file(),
                  "SELECT version, description, success, length(checksum), execution_time >= 0 "
                  "FROM _velk_migrations ORDER BY version;"),
            expected);
  // The pool of the first open was a temporary and is gone, so a new one is needed to read the
  // checksums.
  auto pool = open_ok(root());
  auto lease = pool->acquire();
  ASSERT_TRUE(lease);
  // Recomputing each checksum from the migration's SQL ties the stored row to the text that was
  // run; the length check above would accept any 48 bytes.
  for (const auto& m : db::workspace_migrations()) {
    SQLite::Statement q(lease->db(), "SELECT checksum FROM _velk_migrations WHERE version = ?");
    q.bind(1, m.version);
    // The statement has to be stepped onto its row before a column can be read, and a missing
    // version fails here.
    ASSERT_TRUE(q.executeStep());
    auto col = q.getColumn(0);
    // A checksum is binary and may contain zero bytes, so the string is built from pointer and
    // length; from the pointer alone it would end at the first zero.
    EXPECT_EQ(std::string(static_cast<const char*>(col.getBlob()), col.getBytes()),
              db::checksum(m.sql))
        << m.version;
  }
}

// Rows the constraint cases below build on.
constexpr const char* kSeed = R"sql(
INSERT INTO assistant_sessions VALUES ('s1', 'chat', NULL, '{}', 1, 1), ('s2', 'chat', NULL, '{}', 1, 1);
INSERT INTO assistant_messages VALUES ('m1', 's1', 'user', '[]', NULL, 1), ('m2', 's1', 'assistant', '[]', NULL, 2);
INSERT INTO assistant_runs VALUES ('r1', 's1', '"completed"', '"user"', 'c', 'p', 'model', NULL, NULL, NULL, 1, 2);
INSERT INTO assistant_tool_calls VALUES ('t1', 'r1', 's1', 'read', '{}', '"completed"', NULL, NULL, 1, 2);
INSERT INTO assistant_message_queue VALUES ('m1', 's1', 'c', 'delivered', 1, 'r1', 2);
INSERT INTO assistant_compactions VALUES ('k1', 's1', '"manual"', '"local_summary"', '"completed"',
    'm1', 'm2', 'm2', 'r1', 'p', 'model', 2, 3, 4, NULL);
INSERT INTO assistant_session_links VALUES ('s2', 's1', 'rotation', 5);
INSERT INTO workspace_tasks (id, assigned_to_workspace_agent_id, assigned_agent_definition_id, title,
    instructions, status, session_id, run_id, created_at, updated_at)
    VALUES ('w1', 'a', 'd', 'T', 'I', 'queued', 's1', 'r1', 1, 1);
)sql";

TEST_F(SchemaTest, ConstraintsHoldTheStoredForms) {
  auto pool = open_ok(root());
  ASSERT_TRUE(pool);
  // Foreign keys already apply to these rows, so kSeed inserts parents before children: sessions,
  // messages and runs, then what refers to them.
  exec(pool, kSeed);

  // `accepted` says whether the insert should go through, not why it is refused.
  struct Case {
    const char* sql;
    bool accepted;
  };
  // The order matters, because accepted rows stay for the cases after them. The first 'k2' is
  // refused and the second, with the same id, is taken, so only the quotes around running made the
  // difference; the two 'm2' rows do the same the other way round. Session 's2' already has a
  // parent from kSeed, and child_session_id is the primary key, so a second link for it fails. For
  // the 'fork' link both sessions exist and 's1' has no parent yet, which leaves its kind as the
  // reason.
  const Case cases[] = {
      // Compaction enums hold JSON text, quotes included.
      {"INSERT INTO assistant_compactions (id, session_id, trigger, strategy, status, protocol_id, "
       "model_id, "
       "created_at) VALUES ('k2', 's1', '\"manual\"', '\"local_summary\"', 'running', 'p', 'm', 1)",
       false},
      {"INSERT INTO assistant_compactions (id, session_id, trigger, strategy, status, protocol_id, "
       "model_id, "
       "created_at) VALUES ('k2', 's1', '\"manual\"', '\"local_summary\"', '\"running\"', 'p', "
       "'m', 1)",
       true},
      {"INSERT INTO assistant_compactions (id, session_id, trigger, strategy, status, protocol_id, "
       "model_id, "
       "created_at) VALUES ('k3', 's1', 'manual', '\"local_summary\"', '\"running\"', 'p', 'm', 1)",
       false},
      {"INSERT INTO assistant_compactions (id, session_id, trigger, strategy, status, protocol_id, "
       "model_id, "
       "created_at) VALUES ('k3', 's1', '\"error_recovery\"', 'local_summary', '\"running\"', 'p', "
       "'m', 1)",
       false},
      // The queue and the links hold bare words.
      {"INSERT INTO assistant_message_queue VALUES ('m2', 's1', 'c', '\"pending\"', 1, NULL, NULL)",
       false},
      {"INSERT INTO assistant_message_queue VALUES ('m2', 's1', 'c', 'pending', 1, NULL, NULL)",
       true},
      {"INSERT INTO assistant_session_links VALUES ('s2', 's1', 'rotation', 6)",
       false},  // one parent
      {"INSERT INTO assistant_session_links VALUES ('s1', 's2', 'fork', 6)", false},
      // Foreign keys are enforced on pool connections.
      {"INSERT INTO assistant_messages VALUES ('m9', 'nobody', 'user', '[]', NULL, 1)", false},
      {"INSERT INTO assistant_runs VALUES ('r9', 's1', '\"queued\"', '\"user\"', 'c', 'p', 'm', "
       "NULL, NULL, "
       "NULL, 1, NULL)",
       true},
  };
  // One lease serves all cases, so they run one after another on a single connection with foreign
  // keys on.
  auto lease = pool->acquire();
  ASSERT_TRUE(lease);
  for (const auto& c : cases) {
    bool accepted = true;
    try {
      // Outside a transaction each insert commits or fails by itself, so a refused one leaves
      // nothing behind that could affect the next.
      lease->db().exec(c.sql);
    } catch (const SQLite::Exception&) {
      // Any SQLite error counts as refused. A new refused case therefore says most beside an
      // accepted one that differs only in the value under test.
      accepted = false;
    }
    EXPECT_EQ(accepted, c.accepted) << c.sql;
  }
}

TEST_F(SchemaTest, DeletionsCarryWhatReferencesThem) {
  auto pool = open_ok(root());
  ASSERT_TRUE(pool);
  // The rows refer to each other across the tables: 'r1' is named by a tool call, a queue entry, a
  // compaction and a task. One deletion thus shows several actions at once.
  exec(pool, kSeed);

  // In compaction 'k1', 'm2' is both the end of the source range and the summary, while 'm1' is
  // its start. Two columns are therefore cleared, the third stays, and the compaction itself
  // survives. The deletion has to go through the pool, as a connection without foreign keys would
  // leave the old ids in place.
  exec(pool, "DELETE FROM assistant_messages WHERE id = 'm2'");
  EXPECT_EQ(shell(file(),
                  "SELECT source_from_message_id, ifnull(source_to_message_id, 'NULL'), "
                  "ifnull(summary_message_id, 'NULL') FROM assistant_compactions;"),
            "m1|NULL|NULL\n");

  // The run takes its tool call with it, but the queue entry and the compaction only lose their
  // reference to it.
  exec(pool, "DELETE FROM assistant_runs WHERE id = 'r1'");
  EXPECT_EQ(shell(file(), "SELECT count(*) FROM assistant_tool_calls;"), "0\n");
  // ifnull separates a kept row with a cleared column, printed as NULL, from a deleted row, which
  // would print nothing at all.
  EXPECT_EQ(shell(file(), "SELECT ifnull(delivered_run_id, 'NULL') FROM assistant_message_queue;"),
            "NULL\n");
  EXPECT_EQ(shell(file(), "SELECT ifnull(created_run_id, 'NULL') FROM assistant_compactions;"),
            "NULL\n");

  // Deleted last, because the session would take along the rows whose cleared columns are checked
  // above. The link goes too, although 's1' is its parent and not its child: both of its columns
  // cascade.
  exec(pool, "DELETE FROM assistant_sessions WHERE id = 's1'");
  // The first number adds up five tables and is 0 only if each of them is empty. The remaining
  // session is 's2', which was merely linked to 's1', and the remaining task is 'w1', which no
  // foreign key ties to the deleted session or run.
  EXPECT_EQ(
      shell(file(),
            "SELECT (SELECT count(*) FROM assistant_messages) + (SELECT count(*) FROM "
            "assistant_runs) + "
            "(SELECT count(*) FROM assistant_message_queue) + "
            "(SELECT count(*) FROM assistant_compactions) + "
            "(SELECT count(*) FROM assistant_session_links), "
            "(SELECT count(*) FROM assistant_sessions), (SELECT count(*) FROM workspace_tasks);"),
      "0|1|1\n");
}

}  // namespace
}  // namespace velk::testing
