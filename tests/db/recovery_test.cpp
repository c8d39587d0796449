// Start-up recovery: what an earlier process left active is failed once,
// with the fixed texts, and nothing else moves.
#include "core/ids.h"
#include "core/log.h"
#include "db_support.h"

namespace velk::testing {
namespace {

// Plants half-finished rows through the sqlite3 shell, opens the workspace again so that recovery
// runs, and reads the outcome back from the file and from the captured log. SetUp has to create
// the tables first, and no pool may still be held when the open under test starts, since an open
// of a live pool joins it and recovers nothing. Status text is stored in two forms: the assistant
// tables keep JSON strings with their quotes, while workspace_tasks keeps bare words, and the
// expected results depend on that difference. The last test stops recovery at each of its steps in
// turn to pin down their order.
constexpr const char* kRunsMessage =
    "Recovered {} stale runs and {} stale tool calls from previous session";

// What a process that died in the middle of work leaves behind.
constexpr const char* kInterrupted = R"sql(
INSERT INTO assistant_sessions VALUES ('s', 'chat', NULL, '{}', 1, 1);
INSERT INTO assistant_runs (id, session_id, status, trigger, connection_id, protocol_id, model_id, error,
    started_at, completed_at) VALUES
  ('running', 's', '"running"', '"user"', 'c', 'p', 'm', NULL, 1, NULL),
  ('queued', 's', '"queued"', '"user"', 'c', 'p', 'm', NULL, 1, NULL),
  ('waiting', 's', '"waiting_for_tool"', '"user"', 'c', 'p', 'm', 'earlier text', 1, NULL),
  ('completed', 's', '"completed"', '"user"', 'c', 'p', 'm', NULL, 1, 7),
  ('cancelled', 's', '"cancelled"', '"user"', 'c', 'p', 'm', NULL, 1, 8),
  ('bare', 's', 'running', '"user"', 'c', 'p', 'm', NULL, 1, NULL);
INSERT INTO assistant_tool_calls VALUES
  ('pending', 'running', 's', 'read', '{}', '"pending"', NULL, NULL, 1, NULL),
  ('busy', 'completed', 's', 'shell', '{}', '"running"', NULL, 'old', 1, NULL),
  ('done', 'completed', 's', 'read', '{}', '"completed"', NULL, NULL, 1, 9);
INSERT INTO assistant_compactions (id, session_id, trigger, strategy, status, protocol_id, model_id,
    created_at) VALUES ('k', 's', '"manual"', '"local_summary"', '"running"', 'p', 'm', 1);
INSERT INTO workspace_tasks (id, assigned_to_workspace_agent_id, assigned_agent_definition_id, title,
    instructions, status, error, created_at, updated_at) VALUES
  ('quota', 'a', 'd', 'T', 'I', 'running', 'quota exceeded', 1, 1),
  ('plain', 'a', 'd', 'T', 'I', 'running', NULL, 1, 1),
  ('queued', 'a', 'd', 'T', 'I', 'queued', NULL, 1, 1),
  ('blocked', 'a', 'd', 'T', 'I', 'blocked', NULL, 1, 1),
  ('completed', 'a', 'd', 'T', 'I', 'completed', NULL, 1, 1);
)sql";

class RecoveryTest : public DbTest {
 protected:
  // The shell scripts insert into tables that only an open creates, so each test starts from a
  // migrated file without rows.
  void SetUp() override {
    ASSERT_TRUE(open_ok(root()));  // schema only; the pool is dropped
  }
};

TEST_F(RecoveryTest, FailsWhatWasActiveAndNothingElse) {
  shell(file(), kInterrupted);
  // These two readings bracket the open, so the completion time that recovery writes can be
  // checked as a range rather than an exact value.
  auto before = now_ms();
  log::Capture capture;
  ASSERT_TRUE(open_ok(root()));
  auto after = now_ms();

  // The three quoted active states become failed and get a completion time. The row 'waiting'
  // shows that a run's earlier error text is replaced. The row 'bare' stays as it was because its
  // status lacks the JSON quotes and so matches none of the stored states.
  EXPECT_EQ(shell(file(),
                  "SELECT id, status, ifnull(error, 'NULL'), completed_at IS NOT NULL "
                  "FROM assistant_runs ORDER BY id;"),
            R"(bare|running|NULL|0
cancelled|"cancelled"|NULL|1
completed|"completed"|NULL|1
queued|"failed"|App restarted while running|1
running|"failed"|App restarted while running|1
waiting|"failed"|App restarted while running|1
)");
  // The shell ends its output with a newline, at which stoll simply stops.
  auto completed =
      std::stoll(shell(file(), "SELECT completed_at FROM assistant_runs WHERE id = 'running';"));
  EXPECT_GE(completed, before);
  EXPECT_LE(completed, after);
  EXPECT_EQ(shell(file(), "SELECT completed_at FROM assistant_runs WHERE id = 'completed';"),
            "7\n");

  // A failed call keeps no completion time: it never completed.
  EXPECT_EQ(shell(file(),
                  "SELECT id, status, ifnull(error, 'NULL'), ifnull(completed_at, 'NULL') "
                  "FROM assistant_tool_calls ORDER BY id;"),
            R"(busy|"failed"|App restarted while running|NULL
done|"completed"|NULL|9
pending|"failed"|App restarted while running|NULL
)");
  // Compactions are outside recovery: a running one keeps its status.
  EXPECT_EQ(shell(file(), "SELECT status FROM assistant_compactions;"), "\"running\"\n");

  // An unset completed_at makes the comparison NULL, which the shell prints as nothing, hence the
  // empty field for 'blocked' and 'completed'. For a swept task, 1|1 means that both times are the
  // same and later than the planted 1. Unlike a run, a task keeps an error it already had, as
  // 'quota' shows.
  EXPECT_EQ(shell(file(),
                  "SELECT id, status, ifnull(error, 'NULL'), updated_at = completed_at, "
                  "updated_at > 1 FROM workspace_tasks ORDER BY id;"),
            R"(blocked|blocked|NULL||0
completed|completed|NULL||0
plain|failed|task interrupted by app restart|1|1
queued|failed|task interrupted by app restart|1|1
quota|failed|quota exceeded|1|1
)");

  // Three runs are 'running', 'queued' and 'waiting'; two calls are 'pending' and 'busy'. The call
  // 'busy' belongs to a completed run, so calls are chosen by their own status and not by their
  // run's.
  auto runs = capture.find("Recovered 3 stale runs and 2 stale tool calls from previous session");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].level, log::Level::Info);
  EXPECT_EQ(runs[0].target, "velk_lib::assistant::store");
  // The three are 'quota', 'plain' and 'queued': the text speaks of 'running', but queued tasks
  // are swept and counted too.
  auto tasks = capture.find(
      "Marked 3 workspace_tasks as failed (orphaned 'running' state from previous app session)");
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].level, log::Level::Info);
  EXPECT_EQ(tasks[0].target, "velk_lib::db");

  // A second open finds nothing left to do.
  auto settled = shell(file(), ".dump");
  log::Capture second;
  ASSERT_TRUE(open_ok(root()));
  // Comparing whole dumps also catches a time or error text that is written again without a change
  // of status.
  EXPECT_EQ(shell(file(), ".dump"), settled);
  EXPECT_TRUE(second.records().empty());
}

TEST_F(RecoveryTest, CountsOnlyWhatChanged) {
  // Three stale runs and no tool calls still log the line, with a zero.
  shell(file(), R"sql(
    INSERT INTO assistant_sessions VALUES ('s', 'chat', NULL, '{}', 1, 1);
    INSERT INTO assistant_runs (id, session_id, status, trigger, connection_id, protocol_id, model_id,
        started_at) VALUES ('a', 's', '"running"', '"user"', 'c', 'p', 'm', 1),
        ('b', 's', '"queued"', '"user"', 'c', 'p', 'm', 1), ('c', 's', '"queued"', '"user"', 'c', 'p', 'm', 1);
  )sql");
  log::Capture capture;
  ASSERT_TRUE(open_ok(root()));
  // One running and two queued runs make the 3.
  EXPECT_EQ(
      capture.find("Recovered 3 stale runs and 0 stale tool calls from previous session").size(),
      1u);
  EXPECT_EQ(capture.records().size(), 1u) << "no task line without a task";
}

// SetUp has already migrated the file, so this open has neither migrations nor stale rows to
// report, and with both counts at zero the runs line is left out as well.
TEST_F(RecoveryTest, NothingActiveLogsNothing) {
  log::Capture capture;
  ASSERT_TRUE(open_ok(root()));
  EXPECT_TRUE(capture.records().empty());
}

// A statement that fails ends the open with its own text; the statements
// before it stay committed and the next open finishes the job.
TEST_F(RecoveryTest, AFailingStepFailsTheOpenAndKeepsEarlierSteps) {
  // The last two fields are the statuses expected right after the failed open, for the task
  // 'plain' and the run 'running'; the run's keeps its JSON quotes.
  struct Case {
    const char* table;
    const char* error;
    const char* tasks_after;
    const char* runs_after;
  };
  // Listed in the order in which recovery works: tasks, runs, tool calls. Each case blocks one
  // step, so the steps before it read failed and those from it on still read running.
  const Case cases[] = {
      {"workspace_tasks", "Failed to sweep orphaned workspace_tasks: refused", "running",
       "\"running\""},
      {"assistant_runs", "Failed to recover stale runs: refused", "failed", "\"running\""},
      {"assistant_tool_calls", "Failed to recover stale tool calls: refused", "failed",
       "\"failed\""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets a workspace of its own, so no rows or trigger carry over from the one before.
    auto name = "case" + std::to_string(n++);
    ASSERT_TRUE(open_ok(root(name)));
    shell(file(name), kInterrupted);
    // A row trigger fires only when a row is really updated, so kInterrupted must leave something
    // active in each of the three tables. The word 'refused' comes back as the end of the expected
    // error.
    shell(file(name), fmt::format("CREATE TRIGGER refuse BEFORE UPDATE ON {} BEGIN "
                                  "SELECT RAISE(ABORT, 'refused'); END;",
                                  c.table));

    auto failed = open_workspace(root(name));
    ASSERT_FALSE(failed) << c.table;
    EXPECT_EQ(failed.error(), c.error);
    EXPECT_EQ(shell(file(name), "SELECT status FROM workspace_tasks WHERE id = 'plain';"),
              std::string(c.tasks_after) + "\n");
    EXPECT_EQ(shell(file(name), "SELECT status FROM assistant_runs WHERE id = 'running';"),
              std::string(c.runs_after) + "\n");

    shell(file(name), "DROP TRIGGER refuse;");
    // Tool calls are the last step, so a failed 'pending' proves that this open got through the
    // steps the trigger had held up.
    ASSERT_TRUE(open_ok(root(name)));
    EXPECT_EQ(shell(file(name), "SELECT status FROM assistant_tool_calls WHERE id = 'pending';"),
              "\"failed\"\n");
  }
}

}  // namespace
}  // namespace velk::testing
