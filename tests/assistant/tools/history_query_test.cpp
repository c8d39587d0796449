// history_query against a real SQLite file in WAL mode, as the workspace
// pool leaves it: the text checks, the caps, and the layers that keep it
// read-only and bounded.
#include "assistant/tools/history_query.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <string>
#include <thread>

#include "core/json.h"
#include "core/runtime.h"
#include "support/temp_home.h"

namespace velk::assistant::tools {
namespace {

using namespace std::chrono_literals;
namespace hq = history_query;

// Both outcomes are checked in full: an accepted statement yields a value, a refused one must
// match its message word for word, so any rewording in the validator has to be repeated here.
TEST(HistoryQuery, StatementTextChecks) {
  const std::string several =
      "history_query accepts a single statement; remove the extra `;`-separated statement(s).";
  const std::string attach =
      "history_query does not allow ATTACH/DETACH — it can only read this workspace's conversation "
      "database.";
  auto first = [](const char* w) {
    return std::string(
               "history_query is read-only; the statement must begin with SELECT, WITH, "
               "EXPLAIN, PRAGMA, or VALUES (got `") +
           w + "`). Use it to read the conversation record, not to modify it.";
  };
  // An empty second string means the statement must be accepted. Many rows come in pairs: a
  // semicolon or the word attach counts as code, but not inside a string literal or comment, and
  // `attached` is not taken for `attach`.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT 1;", ""},
      {"  ( SELECT 1 )  ", ""},
      {"SELECT 1; -- done", ""},
      {"SELECT ';' AS x", ""},
      {"SELECT 'a''b'", ""},
      {"Select 1", ""},
      {"/* note */ SELECT 1", ""},
      {"SELECT 'attach'", ""},
      {"SELECT attached FROM t", ""},
      {"SELECT 1 /* ; DELETE FROM t */", ""},
      {"SELECT 1; SELECT 2", several},
      {"SELECT 1 --x\n; DELETE FROM t", several},
      {"SELECT attach FROM t", attach},
      {"ATTACH 'x.db' AS x", attach},
      {"DELETE FROM assistant_runs", first("delete")},
      {"123", first("<none>")},
      {"* FROM t", first("<none>")},
      {"-- only a comment", "history_query requires a non-empty SQL statement."},
  };
  for (const auto& [sql, expected] : cases) {
    auto r = hq::validate_read_only_sql(sql);
    if (expected.empty())
      EXPECT_TRUE(r) << sql << ": " << r.error();
    else
      EXPECT_EQ(r ? std::string("accepted") : r.error(), expected) << sql;
  }
}

// Keeps one writing connection open for the whole test while each query opens the same file by
// path. Rows committed through writer_ must therefore be visible to a separate reader.
class HistoryDb : public ::testing::Test {
 protected:
  HistoryDb() {
    // SQLite creates a missing database file but not its parent directory, so this has to come
    // before the open.
    std::filesystem::create_directories(dir_.path() / ".velk");
    path_ = dir_.path() / ".velk" / "data.sqlite";
    EXPECT_EQ(sqlite3_open(path_.c_str(), &writer_), SQLITE_OK);
    // The journal mode is stored in the database file, so connections opened later by path find it
    // in WAL mode too.
    exec("PRAGMA journal_mode=WAL");
    exec("CREATE TABLE t(id INTEGER, body TEXT, b BLOB, r REAL)");
  }
  // The destructor body runs before the members are destroyed, so the connection is closed before
  // dir_ goes away.
  ~HistoryDb() override { sqlite3_close(writer_); }

  // A failed ASSERT returns only from this helper. The calling test is marked as failed but
  // carries on with its next line.
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(writer_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK)
        << (err ? err : "");
  }
  // The recursive query counts from 1 to n, and printf with a precision repeats the letter:
  // body_chars of 5 stores `aaaaa`. The starting row has no condition, so n of 0 would still
  // insert one row.
  void insert_rows(int n, int body_chars = 1) {
    exec("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x < " +
         std::to_string(n) + ") INSERT INTO t SELECT x, printf('%." + std::to_string(body_chars) +
         "c', 'a'), x'0102', 1.5 FROM c");
  }
  std::expected<Json, std::string> query(const std::string& sql, std::uint64_t cap = 100) {
    return hq::run_query(path_, sql, cap);
  }
  // Counts through the writing connection, so the result does not depend on the code under test.
  int count() {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(writer_, "SELECT count(*) FROM t", -1, &st, nullptr);
    sqlite3_step(st);
    int n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    return n;
  }

  testing::TempDir dir_;
  std::filesystem::path path_;
  sqlite3* writer_ = nullptr;
};

TEST_F(HistoryDb, AnswersWithRowAndCellCaps) {
  auto empty = query("SELECT * FROM t");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(json::dump(*empty),
            R"({"columns":[],"note":"","rowCount":0,"rows":[],"truncated":false})");

  // 150 rows against the default cap of 100: rowCount reports the rows returned, not the rows that
  // matched.
  insert_rows(150);
  auto r = query("SELECT id, body AS z, b, r, NULL AS n, id AS z FROM t ORDER BY id");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["rowCount"], 100);
  EXPECT_EQ((*r)["truncated"], true);
  EXPECT_EQ((*r)["note"],
            "Result truncated at the 100-row limit. Page through more with LIMIT/OFFSET or raise "
            "maxRows (cap 1000).");
  EXPECT_EQ(json::dump((*r)["columns"]), R"(["id","z","b","r","n","z"])");
  // Members in key order; a repeated column name keeps the later value.
  EXPECT_EQ(json::dump((*r)["rows"][0]),
            R"({"b":"<blob: 2 bytes>","id":1,"n":null,"r":1.5,"z":1})");

  // Exactly as many rows as the cap is a complete answer; truncated is set only when a further row
  // exists.
  auto exact = query("SELECT id FROM t LIMIT 100");
  EXPECT_EQ((*exact)["truncated"], false);

  // A text cell is cut by characters, not bytes.
  std::string long_text;
  // Each é takes two bytes in UTF-8, so the text is 20001 characters but 40002 bytes. Dropping two
  // bytes with substr(2) removes one whole character and leaves exactly 20000, the longest text
  // that is returned uncut.
  for (int i = 0; i < 20001; ++i) long_text += "é";
  exec("DELETE FROM t");
  exec("INSERT INTO t(id, body) VALUES (1, '" + long_text + "'), (2, '" + long_text.substr(2) +
       "')");
  auto cells = query("SELECT body FROM t ORDER BY id");
  ASSERT_TRUE(cells) << cells.error();
  std::string cut = (*cells)["rows"][0]["body"];
  EXPECT_EQ(cut, long_text.substr(2) + "…[cell truncated; 20001 chars total]");
  EXPECT_EQ((*cells)["rows"][1]["body"], long_text.substr(2));
}

TEST_F(HistoryDb, ByteBudgetKeepsTheFirstRowWhole) {
  exec(
      "INSERT INTO t(id, body) VALUES (1, printf('%.150000c', 'a')), (2, printf('%.150000c', "
      "'b'))");
  exec("INSERT INTO t(id, body) VALUES (3, printf('%.300000c', 'c'))");
  // Cells are cut at 20000 characters, so big rows are built from several
  // columns: eight make about 160000 bytes.
  auto wide = query(
      "SELECT substr(body,1,20000) a1, substr(body,1,20000) a2, substr(body,1,20000) a3, "
      "substr(body,1,20000) a4, substr(body,1,20000) a5, substr(body,1,20000) a6, "
      "substr(body,1,20000) a7, substr(body,1,20000) a8 FROM t WHERE id < 3 ORDER BY id");
  ASSERT_TRUE(wide) << wide.error();
  // Two rows of about 160000 bytes come to 320000, so the second is dropped whole rather than cut.
  EXPECT_EQ((*wide)["rowCount"], 1);
  EXPECT_EQ((*wide)["truncated"], true);
  EXPECT_EQ(
      (*wide)["note"],
      "Result truncated at the output byte limit. Narrow the columns (e.g. substr/json_extract) "
      "or add LIMIT.");
  std::string sixteen;
  // The column names must differ, because a repeated name would collapse into one member and
  // shrink the row.
  for (int i = 1; i <= 16; ++i)
    sixteen += (i > 1 ? ", " : "") + std::string("substr(body,1,20000) c") + std::to_string(i);
  auto single = query("SELECT " + sixteen + " FROM t WHERE id = 3");
  ASSERT_TRUE(single) << single.error();
  // This single row holds about 320000 bytes, as much as the two rows above together, yet it is
  // returned whole: the budget never drops the first row.
  EXPECT_EQ((*single)["rowCount"], 1);
  EXPECT_EQ((*single)["truncated"], false);
}

// Statements that pass the text checks but would write, or change the
// connection, are refused by the connection itself; nothing is written.
TEST_F(HistoryDb, WritesAreRefusedByTheConnection) {
  insert_rows(3);
  // These go straight to run_query without calling validate_read_only_sql first, which is why a
  // two-statement string can be tried here as well.
  for (const char* sql :
       {"WITH x AS (SELECT 1) DELETE FROM t", "PRAGMA query_only = OFF",
        "PRAGMA journal_mode = DELETE", "EXPLAIN DELETE FROM t", "SELECT 1; DELETE FROM t"}) {
    auto r = query(sql);
    ASSERT_FALSE(r) << sql;
    // The prefix shows which layer refused: messages from the text checks start with
    // `history_query` instead.
    EXPECT_TRUE(r.error().starts_with("Query failed: ")) << sql << ": " << r.error();
  }
  EXPECT_EQ(count(), 3);
  auto info = query("PRAGMA table_info(t)");
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ((*info)["rowCount"], 4);
  // ATTACH is refused even past the text check, and creates no file.
  auto attach = query("ATTACH '" + (dir_.path() / "other.db").string() + "' AS o");
  ASSERT_FALSE(attach);
  EXPECT_TRUE(attach.error().starts_with("Query failed: ")) << attach.error();
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "other.db"));
}

TEST_F(HistoryDb, RunawayStatementsStopAtTheDeadlineOrOnCancel) {
  const std::string endless =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c";
  auto start = std::chrono::steady_clock::now();
  // count(*) gives its only row after the recursion ends, which never happens, so the row cap
  // cannot stop this statement and only the deadline can.
  auto r = hq::run_query(path_, endless, 10, 300ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error(),
      "Query failed: the statement ran longer than 0.3 seconds and was stopped; narrow it or add "
      "LIMIT");
  // A wide margin over 300ms, so a slow machine does not fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

  rt::CancellationToken token;
  // The lambda holds its own copy of the token, and cancelling that copy must reach the one passed
  // to run_query.
  std::thread canceller([token] {
    std::this_thread::sleep_for(100ms);
    token.cancel();
  });
  // With a ten-minute deadline, only the cancel can end the statement promptly, and its message
  // differs from the deadline's.
  auto cancelled = hq::run_query(path_, endless, 10, std::chrono::minutes(10), token);
  // Join before the assertions: a failed ASSERT returns at once, and destroying a thread that is
  // still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "Query failed: interrupted");

  // An endless row source is stepped only to the cap plus one.
  auto rows = hq::run_query(
      path_, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT x FROM c", 5,
      5s);
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_EQ((*rows)["rowCount"], 5);
  EXPECT_EQ((*rows)["truncated"], true);
}

TEST_F(HistoryDb, ExecuteChecksTheWorkspaceAndCreatesNothing) {
  auto run = [](const ToolExecutionContext& c, std::string sql,
                std::optional<std::uint64_t> max = {}) {
    return rt::block_on(hq::execute(c, HistoryQueryParams{std::move(sql), max}));
  };
  auto context =
      ToolExecutionContext::build("s", "r", "c", {}, {}, dir_.path(), RunLists::create());
  // Surrounding spaces and a row limit of 0 must not make the call fail.
  auto one = run(context, "  SELECT id FROM t  ", 0);
  ASSERT_TRUE(one) << one.error();

  testing::TempDir empty;
  auto missing = context;
  missing.workspace_root = empty.path();
  // A DELETE would fail the text check, so getting the missing-database message proves that the
  // file is looked for first.
  auto r = run(missing, "DELETE FROM t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Conversation database not found at " +
                           (empty.path() / ".velk/data.sqlite").string() +
                           " (nothing has been recorded for this workspace yet)");
  // Not even the .velk directory may appear in a workspace that has no record.
  EXPECT_FALSE(std::filesystem::exists(empty.path() / ".velk"));

  // A read-only open never creates the file, even when asked directly.
  auto direct = hq::run_query(empty.path() / "none.sqlite", "SELECT 1", 1);
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().starts_with("Failed to open conversation database read-only: "))
      << direct.error();
  EXPECT_FALSE(std::filesystem::exists(empty.path() / "none.sqlite"));
}

}  // namespace
}  // namespace velk::assistant::tools
