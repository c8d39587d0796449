// The workspace task rows on a real workspace database: load, insert, the
// merging update, the session linked in one transaction and the
// acknowledgement, looked at from outside with the sqlite3 shell.
#include "assistant/store/tasks.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "assistant/store/repository.h"
#include "core/ids.h"
#include "db/db_support.h"

namespace velk::assistant {
namespace {

namespace tasks = store::tasks;
using testing::PoolPtr;
using testing::shell;

// Runs a store coroutine to completion and hands back its value. An error is thrown with its text,
// so the test fails at the call itself and no later line reads a value that isn't there.
template <class T>
T task_ok(boost::asio::awaitable<std::expected<T, std::string>> task) {
  auto r = rt::block_on(std::move(task));
  if (!r) throw std::runtime_error("store operation failed: " + r.error());
  // With a void `T` there is no value to move out, so `if constexpr` drops the return and one
  // helper serves both kinds of operation.
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The counterpart of task_ok for calls that must fail. An unexpected success comes back as
// "(succeeded)", so the comparison in the test fails with readable text instead of reading an
// error that doesn't exist.
template <class T>
std::string task_err(boost::asio::awaitable<std::expected<T, std::string>> task) {
  auto r = rt::block_on(std::move(task));
  return r ? std::string("(succeeded)") : r.error();
}

// Tests change rows through `pool_` and check them either through the store or through `sql`,
// which goes to the same database file by another way and so doesn't depend on the store's own
// reading code.
class TaskRows : public testing::DbTest {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test goes on with a null pool.
  void SetUp() override {
    pool_ = testing::open_ok(root());
    ASSERT_TRUE(pool_);
  }
  // The statement goes to the shell as written. Tests splice in only ids from new_uuid, which hold
  // no quotes. Output has `|` between columns and a newline after each row.
  std::string sql(const std::string& statement) { return shell(file(), statement); }
  std::string insert(std::string title = "T", std::string instructions = "I",
                     std::optional<std::string> creator = std::nullopt) {
    // The values are matched to the fields by position, so their order must follow NewTask. The
    // closing 100 is the time that shows up as both `created_at` and `updated_at`.
    tasks::NewTask t{new_uuid(),       std::move(creator),      "member", "member-def",
                     std::move(title), std::move(instructions), 100};
    // Copied before the move below, after which `t.id` can no longer be relied on.
    std::string id = t.id;
    task_ok(tasks::insert_task(pool_, std::move(t)));
    return id;
  }

  PoolPtr pool_;
};

TEST_F(TaskRows, AnInsertedTaskLoadsAsStoredWithModelTextVerbatim) {
  // Text the model wrote reaches the columns as it is, never as SQL.
  const std::string title = "Robert'); DROP TABLE workspace_tasks;-- \"q\"";
  // Quotes of both kinds, a comment marker, a newline and whole statements: spliced into SQL text,
  // any of these would change what runs.
  const std::string instructions =
      "a; b\n'c' \"d\" -- e\nSELECT 1; DELETE FROM assistant_sessions;";
  const std::string id = insert(title, instructions);
  // The insert names no workspace. "ws" is given with the load and comes back in the row.
  auto row = task_ok(tasks::load_task(pool_, "ws", id));
  EXPECT_EQ(row.id, id);
  EXPECT_EQ(row.workspace_id, "ws");
  EXPECT_EQ(row.title, title);
  EXPECT_EQ(row.instructions, instructions);
  EXPECT_EQ(row.status, "queued");
  EXPECT_EQ(row.created_by_workspace_agent_id, std::nullopt);
  EXPECT_EQ(row.assigned_to_workspace_agent_id, "member");
  EXPECT_EQ(row.assigned_agent_definition_id, "member-def");
  EXPECT_EQ(row.created_at, 100);
  EXPECT_EQ(row.updated_at, 100);
  EXPECT_EQ(row.completed_at, std::nullopt);
  EXPECT_EQ(row.session_id, std::nullopt);
  // Asked from outside the store: the table still exists, so the DROP TABLE inside the title
  // stayed plain text.
  EXPECT_EQ(sql("SELECT count(*) FROM workspace_tasks;"), "1\n");

  EXPECT_EQ(task_err(tasks::load_task(pool_, "ws", "missing")),
            "Workspace task not found: missing");
  // A status this program never writes comes back as stored.
  sql(fmt::format("UPDATE workspace_tasks SET status = 'Weird status' WHERE id = '{}';", id));
  EXPECT_EQ(task_ok(tasks::load_task(pool_, "ws", id)).status, "Weird status");
}

TEST_F(TaskRows, UpdatesMergeOptionalFieldsAndAlwaysWriteTheError) {
  const std::string id = insert();
  // Fills the fields that the next update leaves out, plus an error which that update has to
  // clear.
  task_ok(tasks::update_task_status(
      pool_, id, {.status = "running", .session_id = "s1", .run_id = "r1", .error = "oops"}));
  task_ok(tasks::update_task_status(pool_, id,
                                    {.status = "completed",
                                     .result_summary = "done",
                                     .result_json = Json{{"summary", "done"}, {"a", 1}},
                                     .completed = true}));
  auto first = task_ok(tasks::load_task(pool_, "ws", id));
  EXPECT_EQ(first.status, "completed");
  EXPECT_EQ(first.session_id, "s1");  // kept
  EXPECT_EQ(first.run_id, "r1");
  EXPECT_EQ(first.error, std::nullopt);  // cleared
  EXPECT_EQ(first.result_summary, "done");
  // The object was built with `summary` first, but the stored text has sorted keys, so `a` leads.
  EXPECT_EQ(first.result_json, R"({"a":1,"summary":"done"})");
  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(first.completed_at);
  EXPECT_EQ(*first.completed_at, first.updated_at);

  // Without `completed` the stored completion time stays; with it, it moves.
  sql(fmt::format("UPDATE workspace_tasks SET completed_at = 5, updated_at = 5 WHERE id = '{}';",
                  id));
  // Both times were just set to 5 by hand, so a kept value can be told from a written one:
  // `completed_at` must still be 5, while `updated_at` must have moved past it.
  task_ok(tasks::update_task_status(pool_, id, {.status = "failed", .error = "late"}));
  auto kept = task_ok(tasks::load_task(pool_, "ws", id));
  EXPECT_EQ(kept.completed_at, 5);
  EXPECT_GT(kept.updated_at, 5);
  EXPECT_EQ(kept.result_summary, "done");
  task_ok(tasks::update_task_status(pool_, id, {.status = "failed", .completed = true}));
  auto moved = task_ok(tasks::load_task(pool_, "ws", id));
  // Comparing with `updated_at`, which this update rewrites, shows that the old 5 is gone without
  // needing to know the clock.
  EXPECT_EQ(moved.completed_at, moved.updated_at);

  // An id with no row is no error and changes nothing.
  const std::string before = sql("SELECT * FROM workspace_tasks;");
  task_ok(tasks::update_task_status(pool_, "missing", {.status = "failed"}));
  EXPECT_EQ(sql("SELECT * FROM workspace_tasks;"), before);
}

TEST_F(TaskRows, TheTaskSessionIsStoredAndLinkedTogetherOrNotAtAll) {
  const std::string id = insert();
  SessionContext context;
  context.automation_id = "member";
  AssistantSession session{new_uuid(), SessionKind::BackgroundJob, "Task: T", context, 7, 7};
  auto stored = task_ok(tasks::create_session_and_link_task(pool_, session, id));
  EXPECT_EQ(stored, session);
  EXPECT_EQ(task_ok(store::get_session(pool_, session.id)), session);
  EXPECT_EQ(task_ok(tasks::load_task(pool_, "ws", id)).session_id, session.id);
  // A task session is not listed among the user's conversations.
  EXPECT_TRUE(task_ok(store::list_non_task_sessions(pool_)).empty());

  // A session id already taken fails the insert: the link is not made.
  const std::string other = insert();
  // The same session object again, so its id collides. Only the start of the message is compared,
  // as the rest is the database's own wording.
  EXPECT_EQ(task_err(tasks::create_session_and_link_task(pool_, session, other))
                .starts_with("Failed to create assistant session: "),
            true);
  EXPECT_EQ(task_ok(tasks::load_task(pool_, "ws", other)).session_id, std::nullopt);

  // A link that fails leaves no session behind.
  sql("CREATE TRIGGER refuse_link BEFORE UPDATE OF session_id ON workspace_tasks "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // A new id, so the session insert can succeed and only the trigger stops the link. Without a
  // shared transaction this session would stay in the table.
  AssistantSession fresh{new_uuid(), SessionKind::BackgroundJob, "Task: U", context, 8, 8};
  EXPECT_EQ(task_err(tasks::create_session_and_link_task(pool_, fresh, other)),
            "Failed to link session to workspace task: refused");
  EXPECT_EQ(task_ok(store::get_session(pool_, fresh.id)), std::nullopt);
}

TEST_F(TaskRows, AcknowledgingSetsBothTimesOfAnExistingTask) {
  const std::string id = insert();
  // The caller supplies the time, so both columns can be checked for an exact number.
  task_ok(tasks::acknowledge_task(pool_, id, 4242));
  EXPECT_EQ(
      sql(fmt::format("SELECT attention_acknowledged_at, updated_at, status FROM workspace_tasks "
                      "WHERE id = '{}';",
                      id)),
      "4242|4242|queued\n");
  // A second acknowledgement overwrites the first time rather than keeping it.
  task_ok(tasks::acknowledge_task(pool_, id, 4343));
  EXPECT_EQ(sql("SELECT attention_acknowledged_at, updated_at FROM workspace_tasks;"),
            "4343|4343\n");
  // An unknown id is an error here, whereas update_task_status accepts one silently.
  EXPECT_EQ(task_err(tasks::acknowledge_task(pool_, "nope", 1)), "Workspace task not found: nope");
}

}  // namespace
}  // namespace velk::assistant
