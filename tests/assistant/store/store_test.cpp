// The session store on a real workspace database, its rows looked at from
// outside with the sqlite3 shell.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "assistant/store/repository.h"
#include "db/db_support.h"

namespace velk::assistant {
namespace {

namespace repo = store;
using testing::PoolPtr;
using testing::shell;

// Runs a store call to its end through `rt::block_on` and hands back the bare value. An error
// becomes an exception, which gtest reports as a failure of the running test, so the lines after
// the call never work with a missing value.
template <class T>
T ok(boost::asio::awaitable<std::expected<T, std::string>> task) {
  auto r = rt::block_on(std::move(task));
  if (!r) throw std::runtime_error("store operation failed: " + r.error());
  // For `T = void` the `if constexpr` drops this return, since such a result has no value to move
  // out; the function then just ends.
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The counterpart of `ok` for calls that are expected to fail. A call that succeeds gives the text
// "(succeeded)" instead of throwing, so the comparison in the test fails and prints both strings.
template <class T>
std::string err(boost::asio::awaitable<std::expected<T, std::string>> task) {
  auto r = rt::block_on(std::move(task));
  if (r) return "(succeeded)";
  return r.error();
}

std::vector<ContentPart> text(const std::string& t) { return {content_part::Text{t}}; }

// Each test gets its own fixture object, with a pool opened on `root()`. The helpers `session` and
// `run` write through that pool, while `sql` goes to the same database file by way of the shell,
// so a test can check or change rows without the store's code in between.
class Store : public testing::DbTest {
 protected:
  // A failed assertion leaves `SetUp` alone, but gtest then skips the test body, so no test runs
  // with an empty pool.
  void SetUp() override {
    pool_ = testing::open_ok(root());
    ASSERT_TRUE(pool_);
  }
  // The shell's output comes back as it was printed: columns joined by `|` and a newline after
  // each row. That is why the expected strings in the tests end in `\n`.
  std::string sql(const std::string& statement) { return shell(file(), statement); }
  AssistantSession session(std::optional<std::string> title = std::nullopt) {
    return ok(
        repo::create_session(pool_, SessionKind::Interactive, std::move(title), SessionContext{}));
  }
  // The default status, `Queued`, already counts as an active run for `session_has_active_run`.
  AssistantRun run(const std::string& session_id, RunStatus status = RunStatus::Queued) {
    return ok(repo::create_run(pool_, session_id, status, RunTrigger::UserMessage, "conn", "proto",
                               "model", std::nullopt, std::nullopt));
  }

  PoolPtr pool_;
};

TEST_F(Store, SessionsAsStoredAndListed) {
  auto a = session();
  EXPECT_EQ(a.created_at, a.updated_at);
  // The kind is stored as JSON text, so its double quotes are part of the column value.
  // `quote(title)` makes a missing title print as `NULL`; without it the shell would print
  // nothing, the same as for an empty string.
  EXPECT_EQ(
      sql(fmt::format(
          "SELECT kind, quote(title), context_json FROM assistant_sessions WHERE id = '{}'", a.id)),
      fmt::format("\"interactive\"|NULL|{}\n", json::to_text(SessionContext{})));
  EXPECT_EQ(ok(repo::get_session(pool_, a.id)), a);
  EXPECT_FALSE(ok(repo::get_session(pool_, "nope")).has_value());

  auto b = session("B");
  // Both sessions may have been created in the same millisecond. Pushing `a` back to time 1 makes
  // the expected order, latest update first, independent of the clock; `touch_session` then has to
  // bring `a` back to the front.
  sql(fmt::format("UPDATE assistant_sessions SET updated_at = 1 WHERE id = '{}'", a.id));
  auto listed = ok(repo::list_sessions(pool_));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].id, b.id);
  ok(repo::touch_session(pool_, a.id));
  EXPECT_EQ(ok(repo::list_sessions(pool_))[0].id, a.id);

  // A task's session is hidden; a task without a session hides nothing.
  sql(
      fmt::format("INSERT INTO workspace_tasks (id, assigned_to_workspace_agent_id, "
                  "assigned_agent_definition_id, "
                  "title, instructions, status, session_id, created_at, updated_at) VALUES "
                  "('t1', 'w', 'd', 't', 'i', 'queued', '{}', 0, 0), ('t2', 'w', 'd', 't', 'i', "
                  "'queued', NULL, 0, 0)",
                  b.id));
  // `b` belongs to task `t1`, while `t2` puts a NULL among the session ids. In SQL, `x NOT IN
  // (...)` is never true once the list holds a NULL, so a filter written that way without leaving
  // NULLs out would return no session at all, and `a` would be lost too.
  auto non_task = ok(repo::list_non_task_sessions(pool_));
  ASSERT_EQ(non_task.size(), 1u);
  EXPECT_EQ(non_task[0].id, a.id);

  // An update writes title, context and the caller's time; kind stays.
  b.title.reset();
  b.context.workspace_id = "ws";
  b.updated_at = 42;
  // Changed in the struct just to show that the update ignores it: the row read back below is
  // still `Interactive`.
  b.kind = SessionKind::BackgroundJob;
  ok(repo::update_session(pool_, b));
  auto stored = ok(repo::get_session(pool_, b.id));
  EXPECT_EQ(stored->kind, SessionKind::Interactive);
  EXPECT_FALSE(stored->title.has_value());
  EXPECT_EQ(stored->context.workspace_id, "ws");
  // `update_session` stores the time it is given, even one far in the past, whereas
  // `touch_session` takes no time from its caller.
  EXPECT_EQ(stored->updated_at, 42);
  // Ids that match no row are no error.
  AssistantSession ghost;
  ghost.id = "ghost";
  ok(repo::update_session(pool_, ghost));
  ok(repo::touch_session(pool_, "ghost"));
  // Still the two sessions from above, so updating an unknown id does not insert a row.
  EXPECT_EQ(sql("SELECT count(*) FROM assistant_sessions"), "2\n");
}

// Each case damages one column from outside, reads it through one store function and compares the
// whole error text: the label of the column, the reason and, for JSON, the position. A change of
// wording or of the parser's position counting shows up here.
TEST_F(Store, UnreadableColumnsFailWithTheirLabel) {
  // The session, messages and run are created before the backup below, so their ids, which are
  // built into the statements of the table, stay valid after each restore.
  auto a = session();
  auto m = ok(repo::create_message(pool_, a.id, MessageRole::User, text("hi"), std::nullopt));
  auto r = run(a.id);
  // Newer than `m`: a page reads a good row before it reaches the broken one.
  ok(repo::create_message(pool_, a.id, MessageRole::Assistant, text("ho"), std::nullopt));
  // `read` is a closure so that the store call happens after `corrupt` has been run, not while the
  // table is being built. It captures the test's locals by reference, which is fine as long as the
  // table is used within this test.
  struct Broken {
    std::string corrupt, error;
    std::function<std::string()> read;
  };
  // Doubled braces are fmt's escape for one brace, so '{{}}' stores `{}`. Columns in the errors
  // count from 1 within the stored text: in `{"toolScopes":null}` the `null` takes columns 15 to
  // 18, hence "column 18", and in `{} x` the stray `x` is column 4. Values written as X'..' are
  // stored as blobs and fail on their storage type, before their content is parsed.
  const Broken cases[] = {
      {fmt::format("UPDATE assistant_sessions SET kind = 'interactive' WHERE id = '{}'", a.id),
       "Failed to parse session kind: expected value at line 1 column 1",
       [&] { return err(repo::list_sessions(pool_)); }},
      {fmt::format("UPDATE assistant_sessions SET kind = 'interactive' WHERE id = '{}'", a.id),
       "Failed to parse session kind: expected value at line 1 column 1",
       [&] { return err(repo::get_session(pool_, a.id)); }},
      {fmt::format(
           "UPDATE assistant_sessions SET context_json = '{{\"toolScopes\":null}}' WHERE id = '{}'",
           a.id),
       "Failed to parse session context: invalid type: null, expected a sequence at line 1 column "
       "18",
       [&] { return err(repo::get_session(pool_, a.id)); }},
      {fmt::format("UPDATE assistant_messages SET content_json = '{{}}' WHERE id = '{}'", m.id),
       "Failed to parse message content: invalid type: map, expected a sequence at line 1 column 0",
       [&] { return err(repo::list_messages(pool_, a.id)); }},
      {fmt::format(
           "UPDATE assistant_messages SET content_json = '[{{\"type\":\"text\"}}]' WHERE id = '{}'",
           m.id),
       "Failed to parse message content: missing field `text` at line 1 column 16",
       [&] { return err(repo::list_messages_before(pool_, a.id, std::nullopt, 10)); }},
      {fmt::format("UPDATE assistant_messages SET content_json = X'5B5D' WHERE id = '{}'", m.id),
       "Failed to read column `content_json`: expected text, found blob",
       [&] { return err(repo::list_messages_before(pool_, a.id, std::nullopt, 10)); }},
      {fmt::format("UPDATE assistant_messages SET id = NULL WHERE id = '{}'", m.id),
       "Failed to read column `id`: expected text, found NULL",
       [&] { return err(repo::list_messages_before(pool_, a.id, std::nullopt, 10)); }},
      {fmt::format("UPDATE assistant_messages SET role = '\"Tool\"' WHERE id = '{}'", m.id),
       "Failed to parse message role: unknown variant `Tool`, expected one of `system`, `user`, "
       "`assistant`, "
       "`tool` at line 1 column 6",
       [&] { return err(repo::get_message(pool_, m.id)); }},
      {fmt::format("UPDATE assistant_messages SET provider_metadata_json = '{{' WHERE id = '{}'",
                   m.id),
       "Failed to parse provider metadata: EOF while parsing an object at line 1 column 1",
       [&] { return err(repo::get_message(pool_, m.id)); }},
      {fmt::format("UPDATE assistant_runs SET status = 'running' WHERE id = '{}'", r.id),
       "Failed to parse run status: expected value at line 1 column 1",
       [&] { return err(repo::list_runs(pool_, a.id)); }},
      {fmt::format("UPDATE assistant_runs SET notices_json = 'null' WHERE id = '{}'", r.id),
       "Failed to parse run notices: invalid type: null, expected a sequence at line 1 column 4",
       [&] { return err(repo::get_run(pool_, r.id)); }},
      {fmt::format("UPDATE assistant_runs SET usage_json = '{{}} x' WHERE id = '{}'", r.id),
       "Failed to parse run usage: trailing characters at line 1 column 4",
       [&] { return err(repo::get_run(pool_, r.id)); }},
      {fmt::format("UPDATE assistant_runs SET model_id = X'41' WHERE id = '{}'", r.id),
       "Failed to read column `model_id`: expected text, found blob",
       [&] { return err(repo::get_run(pool_, r.id)); }},
  };
  // The copy lies next to the database file. `.backup` and `.restore` are commands of the sqlite3
  // shell that copy a whole database, so one restore undoes whatever a case changed.
  const std::string pristine = file().string() + ".pristine";
  sql(".backup '" + pristine + "'");
  for (const auto& c : cases) {
    // The order matters: damage, read, restore. Without the restore the damage would pile up, and
    // a later case could stop at a column broken by an earlier one and report the wrong label.
    sql(c.corrupt);
    // `EXPECT_EQ` rather than an assertion, so that a mismatch still reaches the restore and the
    // remaining cases run. The statement is printed to tell which case failed.
    EXPECT_EQ(c.read(), c.error) << c.corrupt;
    sql(".restore '" + pristine + "'");
  }
}

TEST_F(Store, MessagesAndTheirMetadata) {
  auto s = session();
  // Time 0 is a marker: creating messages must move the session's `updated_at`, and the check
  // further down merely has to see that it is no longer 0.
  sql(fmt::format("UPDATE assistant_sessions SET updated_at = 0 WHERE id = '{}'", s.id));
  auto none = ok(repo::create_message(pool_, s.id, MessageRole::User, text("a"), std::nullopt));
  // Absent metadata and a JSON null are two different things. `std::nullopt` is stored as SQL
  // NULL, `Json(nullptr)` as the four-character text `null`, and reading must keep them apart.
  auto null = ok(repo::create_message(pool_, s.id, MessageRole::Assistant, {}, Json(nullptr)));
  auto sorted = ok(repo::create_message(pool_, s.id, MessageRole::Tool, {},
                                        Json{{"z", 1}, {"source", "summary"}}));
  // Ordering by `rowid` gives insertion order even if the three messages share a millisecond. The
  // last row shows that object keys are stored sorted: `z` was given first but comes after
  // `source`.
  EXPECT_EQ(
      sql("SELECT role, quote(provider_metadata_json) FROM assistant_messages ORDER BY rowid"),
      "\"user\"|NULL\n\"assistant\"|'null'\n\"tool\"|'{\"source\":\"summary\",\"z\":1}'\n");
  EXPECT_NE(sql(fmt::format("SELECT updated_at FROM assistant_sessions WHERE id = '{}'", s.id)),
            "0\n");

  // The assertion guards the dereference on the next line, and it is also the point of the check:
  // the optional is filled, and what it holds is null.
  auto read_null = ok(repo::get_message(pool_, null.id));
  ASSERT_TRUE(read_null->provider_metadata.has_value());
  EXPECT_TRUE(read_null->provider_metadata->is_null());
  EXPECT_FALSE(ok(repo::get_message(pool_, none.id))->provider_metadata.has_value());
  EXPECT_EQ(ok(repo::get_message(pool_, sorted.id)), sorted);
  EXPECT_FALSE(ok(repo::get_message(pool_, "nope")).has_value());

  auto updated = ok(repo::update_message_content(pool_, null.id, text("now")));
  EXPECT_EQ(updated.content, text("now"));
  // An update returns the row it wrote, so an unknown id is an error here. `delete_message` has
  // nothing to return and accepts an unknown id below.
  EXPECT_EQ(err(repo::update_message_content(pool_, "nope", text("x"))),
            "Failed to load updated message: no rows returned by a query that expected to return "
            "at least one row");

  // A queued message goes with its queue row.
  sql(fmt::format(
      "INSERT INTO assistant_message_queue VALUES ('{}', '{}', 'c', 'pending', 1, NULL, NULL)",
      none.id, s.id));
  ok(repo::delete_message(pool_, none.id));
  ok(repo::delete_message(pool_, "nope"));
  // Three messages were created and one deleted, which leaves two. The queue row was not deleted
  // by the test, so the 0 shows that it went along with its message.
  EXPECT_EQ(sql("SELECT (SELECT count(*) FROM assistant_message_queue), (SELECT count(*) FROM "
                "assistant_messages)"),
            "0|2\n");
}

// A free JSON value nested as deep as the reader refuses is never stored:
// every stored message must read back.
TEST_F(Store, ContentTooDeepToReadBackIsNotStored) {
  auto s = session();
  // The innermost empty array is the first level and each turn of the loop wraps one more around
  // it, so `nested(3)` is `[[[]]]`.
  auto nested = [](int levels) {
    Json v = Json::array();
    for (int i = 1; i < levels; ++i) v = Json::array({v});
    return v;
  };
  // The list and the part take two of the 127 levels.
  auto deep = [&](int levels) {
    return std::vector<ContentPart>{
        content_part::ToolResult{"c", nested(levels), std::nullopt, std::nullopt}};
  };
  // The deepest content that fits: 125 levels of value plus 2 around it make 127. It must be
  // stored and also read back equal.
  auto kept = ok(repo::create_message(pool_, s.id, MessageRole::Tool, deep(125), std::nullopt));
  EXPECT_EQ(ok(repo::get_message(pool_, kept.id))->content, deep(125));
  // One level more makes 128, which is refused on creation and, below, on update of a message that
  // already exists.
  EXPECT_EQ(err(repo::create_message(pool_, s.id, MessageRole::Tool, deep(126), std::nullopt)),
            "Failed to serialize JSON: the value nests deeper than 127 levels");
  EXPECT_EQ(err(repo::update_message_content(pool_, kept.id, deep(126))),
            "Failed to serialize JSON: the value nests deeper than 127 levels");
  // Metadata is stored without a list or part around it, so the whole limit is available to the
  // value itself and 128 is the first depth refused.
  EXPECT_EQ(err(repo::create_message(pool_, s.id, MessageRole::Tool, {}, nested(128))),
            "Failed to serialize JSON: the value nests deeper than 127 levels");
  // Just `kept` is there: neither refused creation left a row behind.
  EXPECT_EQ(sql("SELECT count(*) FROM assistant_messages"), "1\n");
}

// Messages of one millisecond keep the order they were stored in, in the
// listing and across the pages, a cursor between them included.
TEST_F(Store, SameMillisecondKeepsInsertionOrder) {
  auto s = session();
  // Ids that sort against their insertion order.
  const std::vector<std::string> ids = {"m-z", "m-a", "m-y", "m-b", "m-x"};
  // Written through the shell because the test needs full control over ids and times: the last
  // value is the creation time, 5 for all five rows.
  for (const auto& id : ids)
    sql(fmt::format("INSERT INTO assistant_messages VALUES ('{}', '{}', '\"user\"', '[]', NULL, 5)",
                    id, s.id));
  // Inserted last but one millisecond older, so it must be listed first. This shows that time
  // decides before insertion order does.
  sql(fmt::format(
      "INSERT INTO assistant_messages VALUES ('m-old', '{}', '\"user\"', '[]', NULL, 4)", s.id));
  auto all = ok(repo::list_messages(pool_, s.id));
  std::vector<std::string> listed;
  for (const auto& m : all) listed.push_back(m.id);
  EXPECT_EQ(listed, (std::vector<std::string>{"m-old", "m-z", "m-a", "m-y", "m-b", "m-x"}));

  std::vector<std::string> paged;
  // Empty for the first page, which then starts at the newest message.
  std::optional<AssistantMessageCursor> cursor;
  for (;;) {
    // Pages run from new to old. With a size of 2 they are `m-x, m-b`, then `m-y, m-a`, then `m-z,
    // m-old`, and a fourth, empty page ends the loop. The first two page borders fall inside the
    // shared millisecond, where a cursor comparing times alone would skip or repeat messages.
    auto page = ok(repo::list_messages_before(pool_, s.id, cursor, 2));
    if (page.empty()) break;
    for (const auto& m : page) paged.push_back(m.id);
    // The cursor names the last message already seen, and the next page starts behind it. It
    // carries the id as well as the time because the time alone does not tell the five messages
    // apart.
    cursor = AssistantMessageCursor{s.id, page.back().created_at, page.back().id};
  }
  EXPECT_EQ(paged, (std::vector<std::string>{"m-x", "m-b", "m-y", "m-a", "m-z", "m-old"}));
  // A cursor whose message is gone keeps its whole millisecond: nothing skipped.
  sql("DELETE FROM assistant_messages WHERE id = 'm-y'");
  auto after_gone =
      ok(repo::list_messages_before(pool_, s.id, AssistantMessageCursor{s.id, 5, "m-y"}, 10));
  // The four messages left at time 5 and `m-old` at time 4. Without the row of `m-y` its place
  // within the millisecond is unknown, so messages newer than it come back as well: a reader may
  // see some twice but misses none.
  EXPECT_EQ(after_gone.size(), 5u);
}

TEST_F(Store, SessionChainsAndParents) {
  auto parent = session(), child = session(), lone = session();
  for (int i = 0; i < 3; ++i)
    ok(repo::create_message(pool_, parent.id, MessageRole::User, text("p"), std::nullopt));
  for (int i = 0; i < 2; ++i)
    ok(repo::create_message(pool_, child.id, MessageRole::User, text("c"), std::nullopt));
  // The first column is the later session, the second the one it continues. Links are followed
  // from child to parent.
  sql(fmt::format("INSERT INTO assistant_session_links VALUES ('{}', '{}', 'rotation', 0)",
                  child.id, parent.id));
  EXPECT_EQ(ok(repo::parent_session_id(pool_, child.id)), parent.id);
  EXPECT_FALSE(ok(repo::parent_session_id(pool_, parent.id)).has_value());
  // The flag chooses between the session alone, 2 messages, and the session with its ancestors, 2
  // + 3 = 5.
  EXPECT_EQ(ok(repo::count_session_chain_messages(pool_, child.id, false)), 2u);
  EXPECT_EQ(ok(repo::count_session_chain_messages(pool_, child.id, true)), 5u);
  EXPECT_EQ(ok(repo::count_session_chain_messages(pool_, lone.id, true)), 0u);
  // A cycle of links still counts each session once.
  sql(fmt::format("INSERT INTO assistant_session_links VALUES ('{}', '{}', 'rotation', 0)",
                  parent.id, child.id));
  // The walk now goes from `parent` to `child` and back to `parent`. It has to stop at a session
  // it has already visited; otherwise it would count 3 + 2 over and over and not end.
  EXPECT_EQ(ok(repo::count_session_chain_messages(pool_, parent.id, true)), 5u);
}

// Counts taken again after each kind of write the store and the commands
// make: a count read before must never be handed out as still true.
TEST_F(Store, ChainCountsFollowEveryWrite) {
  auto parent = session(), child = session(), other = session();
  std::vector<std::string> parent_ids;
  for (int i = 0; i < 3; ++i)
    parent_ids.push_back(
        ok(repo::create_message(pool_, parent.id, MessageRole::User, text("p"), std::nullopt)).id);
  for (int i = 0; i < 2; ++i)
    ok(repo::create_message(pool_, child.id, MessageRole::User, text("c"), std::nullopt));
  // Both counts are for `child`: first with its ancestors, then alone. Calling this before and
  // after each write gives a remembered count the chance to be wrong.
  auto counts = [&] {
    return std::pair{ok(repo::count_session_chain_messages(pool_, child.id, true)),
                     ok(repo::count_session_chain_messages(pool_, child.id, false))};
  };
  // Writes through the pool, not the shell, so the change is made on one of the store's own
  // connections. The assertion leaves this lambda alone, not the test, and requires the lambda to
  // return nothing.
  auto exec = [&](std::string statement) {
    auto r = rt::block_on(pool_->run([statement](SQLite::Database& db) { db.exec(statement); }));
    ASSERT_TRUE(r) << r.error().text();
  };
  EXPECT_EQ(counts(), std::pair(2u, 2u));
  ok(repo::create_session_rotation_link(pool_, child.id, parent.id));
  // The new link changes the chain count from 2 to 2 + 3 = 5 without a message being written, so
  // watching the message table alone would not be enough.
  EXPECT_EQ(counts(), std::pair(5u, 2u));
  ok(repo::create_message(pool_, child.id, MessageRole::Assistant, text("c"), std::nullopt));
  ok(repo::create_message(pool_, other.id, MessageRole::User, text("o"), std::nullopt));
  ok(repo::create_message(pool_, parent.id, MessageRole::User, text("p"), std::nullopt));
  // One message went to each of the three sessions. `child` now has 3 and `parent` 4, together 7;
  // the one in `other` is outside the chain and must not count.
  EXPECT_EQ(counts(), std::pair(7u, 3u));
  ok(repo::delete_message(pool_, parent_ids[0]));
  EXPECT_EQ(counts(), std::pair(6u, 3u));
  // Rolled back: nothing changed, and the count says so.
  exec(fmt::format("BEGIN; DELETE FROM assistant_messages WHERE id = '{}'; ROLLBACK",
                   parent_ids[1]));
  EXPECT_EQ(counts(), std::pair(6u, 3u));
  // The newest row deleted, then a new one takes its row id.
  auto newest =
      ok(repo::create_message(pool_, child.id, MessageRole::User, text("c"), std::nullopt));
  EXPECT_EQ(counts(), std::pair(7u, 4u));
  ok(repo::delete_message(pool_, newest.id));
  ok(repo::create_message(pool_, other.id, MessageRole::User, text("o"), std::nullopt));
  // A message left `child` and one was added to `other`, so the number of rows in the table is the
  // same as at the last count. Neither that total nor the highest row id would reveal the change,
  // yet the counts must drop from 7 and 4 to 6 and 3.
  EXPECT_EQ(counts(), std::pair(6u, 3u));
  // The parent deleted: its messages and the link go with it.
  exec(fmt::format("DELETE FROM assistant_sessions WHERE id = '{}'", parent.id));
  // `parent` held 3 messages by now, 3 + 1 - 1, so the chain drops from 6 to the 3 of `child`
  // itself.
  EXPECT_EQ(counts(), std::pair(3u, 3u));
  exec(fmt::format("DELETE FROM assistant_sessions WHERE id = '{}'", child.id));
  // A session that no longer exists counts as 0 and is not an error.
  EXPECT_EQ(counts(), std::pair(0u, 0u));
}

TEST_F(Store, RunsAsStoredAndChanged) {
  auto s = session();
  auto r = run(s.id);
  // Reads the row afresh at each call. The completion time cannot be predicted, so the last column
  // merely says whether it is missing: 1 for missing, 0 for stamped.
  auto row = [&] {
    return sql(
        fmt::format("SELECT status, trigger, quote(usage_json), quote(error), quote(notices_json), "
                    "completed_at IS NULL FROM assistant_runs WHERE id = '{}'",
                    r.id));
  };
  EXPECT_EQ(row(), "\"queued\"|\"user_message\"|NULL|NULL|NULL|1\n");
  EXPECT_EQ(ok(repo::get_run(pool_, r.id)), r);
  EXPECT_TRUE(ok(repo::session_has_active_run(pool_, s.id)));

  // A status that does not end the run keeps the completion time; no error clears it.
  sql(fmt::format("UPDATE assistant_runs SET error = 'old' WHERE id = '{}'", r.id));
  auto running = ok(repo::update_run_status(pool_, r.id, RunStatus::Running, std::nullopt));
  EXPECT_FALSE(running.completed_at.has_value());
  EXPECT_FALSE(running.error.has_value());
  // `Cancelled` ends the run: the completion time is stamped, the error text is stored, and the
  // session no longer has an active run.
  auto cancelled = ok(repo::update_run_status(pool_, r.id, RunStatus::Cancelled, "stop"));
  ASSERT_TRUE(cancelled.completed_at.has_value());
  EXPECT_EQ(cancelled.error, "stop");
  EXPECT_FALSE(ok(repo::session_has_active_run(pool_, s.id)));

  // Completing: usage and notices given replace, absent or empty keep; the
  // time is stamped whatever the status.
  const std::vector<RunNotice> two = {{RunNoticeKind::PathDenied, "a", 1},
                                      {RunNoticeKind::PathGranted, "b", 2}};
  // The third usage value is left empty and its key is missing from the stored JSON checked below;
  // it is not written as null.
  auto done = ok(repo::complete_run(pool_, r.id, RunStatus::CompletedWithWarnings,
                                    RunUsage{10, 2, {}, 12}, "e", two));
  EXPECT_EQ(done.notices, two);
  EXPECT_EQ(
      row(),
      "\"completed_with_warnings\"|\"user_message\"|'{\"inputTokens\":10,\"outputTokens\":2,"
      "\"totalTokens\":12}'|'e'|'[{\"kind\":\"path_denied\",\"message\":\"a\",\"timestamp\":1},"
      "{\"kind\":\"path_granted\",\"message\":\"b\",\"timestamp\":2}]'|0\n");
  // Called with nothing to store and a status that does not end a run. Usage and notices survive
  // from the call before, but the error does not: an absent error clears the column here, as it
  // does in `update_run_status`.
  auto again =
      ok(repo::complete_run(pool_, r.id, RunStatus::Running, std::nullopt, std::nullopt, {}));
  EXPECT_EQ(again.notices, two);
  EXPECT_EQ(again.usage, (RunUsage{10, 2, {}, 12}));
  EXPECT_FALSE(again.error.has_value());
  EXPECT_TRUE(again.completed_at.has_value());

  EXPECT_EQ(err(repo::update_run_status(pool_, "nope", RunStatus::Failed, std::nullopt)),
            "Failed to load updated run: no rows returned by a query that expected to return at "
            "least one row");
  EXPECT_EQ(
      err(repo::complete_run(pool_, "nope", RunStatus::Failed, std::nullopt, std::nullopt, {})),
      "Failed to load completed run: no rows returned by a query that expected to return at least "
      "one row");
  EXPECT_FALSE(ok(repo::get_run(pool_, "nope")).has_value());

  auto newer = run(s.id);
  // Moves the second run ahead by a second, as both may have started in the same millisecond. The
  // list must then give it first.
  sql(fmt::format("UPDATE assistant_runs SET started_at = started_at + 1000 WHERE id = '{}'",
                  newer.id));
  auto runs = ok(repo::list_runs(pool_, s.id));
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0].id, newer.id);
}

TEST_F(Store, ToolCalls) {
  auto s = session(), other = session();
  auto r = run(s.id);
  // The caller chooses the id of a tool call, unlike those of sessions, messages and runs, which
  // the create functions are not given. A repeated id is therefore possible and must fail, as the
  // next call shows.
  auto t1 = ok(repo::create_tool_call(pool_, "t1", r.id, s.id, "read", Json{{"b", 1}, {"a", 2}},
                                      ToolCallStatus::Running));
  EXPECT_EQ(t1.params.dump(), R"({"a":2,"b":1})");
  EXPECT_EQ(err(repo::create_tool_call(pool_, "t1", r.id, s.id, "read", Json::object(),
                                       ToolCallStatus::Pending)),
            "Failed to create tool call: UNIQUE constraint failed: assistant_tool_calls.id");
  ok(repo::create_tool_call(pool_, "t2", r.id, s.id, "write", Json::object(),
                            ToolCallStatus::Pending));
  ok(repo::create_tool_call(pool_, "t3", r.id, s.id, "shell", Json::object(),
                            ToolCallStatus::Completed));
  // Still the parameters of the first call, so the refused duplicate did not overwrite the row.
  EXPECT_EQ(sql("SELECT params_json, status, quote(result_json) FROM assistant_tool_calls WHERE id "
                "= 't1'"),
            "{\"a\":2,\"b\":1}|\"running\"|NULL\n");

  // Running keeps the completion time, completed stamps it; no result clears it.
  auto with_result =
      ok(repo::update_tool_call(pool_, "t3", ToolCallStatus::Running, Json(nullptr), std::nullopt));
  // As with message metadata, a JSON null is a result that is present. `std::nullopt` in the next
  // update is what removes it.
  ASSERT_TRUE(with_result.result.has_value());
  EXPECT_TRUE(with_result.result->is_null());
  // `t3` was created as `Completed`, yet it has no completion time at this point; the update below
  // is what sets one.
  EXPECT_FALSE(with_result.completed_at.has_value());
  auto cleared = ok(
      repo::update_tool_call(pool_, "t3", ToolCallStatus::Completed, std::nullopt, std::nullopt));
  EXPECT_FALSE(cleared.result.has_value());
  EXPECT_TRUE(cleared.completed_at.has_value());
  EXPECT_EQ(err(repo::update_tool_call(pool_, "nope", ToolCallStatus::Failed, std::nullopt,
                                       std::nullopt)),
            "Failed to load updated tool call: no rows returned by a query that expected to return "
            "at least one "
            "row");

  // Reaches further than its name: `t2` is `Pending` and is failed along with the running `t1`.
  // `t3` has completed and is left alone. The changed calls are returned with their new state.
  auto failed = ok(repo::fail_running_tool_calls_for_run(pool_, r.id, "cancelled"));
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].id, "t1");
  EXPECT_EQ(failed[1].id, "t2");
  for (const auto& f : failed) {
    EXPECT_EQ(f.status, ToolCallStatus::Failed);
    EXPECT_EQ(f.error, "cancelled");
    EXPECT_TRUE(f.completed_at.has_value());
  }
  // Nothing is left to fail, so the result is empty and the error text "again" is not written over
  // "cancelled".
  EXPECT_TRUE(ok(repo::fail_running_tool_calls_for_run(pool_, r.id, "again")).empty());

  EXPECT_EQ(ok(repo::list_tool_calls(pool_, s.id, std::nullopt)).size(), 3u);
  EXPECT_EQ(ok(repo::list_tool_calls(pool_, s.id, r.id)).size(), 3u);
  // Session and run must both match: a run of `s` finds nothing under `other`.
  EXPECT_TRUE(ok(repo::list_tool_calls(pool_, other.id, r.id)).empty());
  // The result does not follow the order of the ids asked for, `t1` comes before `t3`, and an
  // unknown id is left out without an error. A caller has to match results by id, not by position.
  auto by_ids = ok(repo::list_tool_calls_by_ids(pool_, {"t3", "t1", "missing"}));
  ASSERT_EQ(by_ids.size(), 2u);
  EXPECT_EQ(by_ids[0].id, "t1");
  EXPECT_TRUE(ok(repo::list_tool_calls_by_ids(pool_, {})).empty());
}

TEST_F(Store, FollowUpQueue) {
  auto s = session(), other = session();
  auto r1 = run(s.id), r2 = run(s.id);
  std::vector<AssistantMessage> m;
  // The queue times come out as 7, 7, 10 and 11, with connections `conn0` to `conn3`.
  for (int i = 0; i < 4; ++i) {
    m.push_back(ok(repo::create_message(pool_, s.id, MessageRole::User, text(std::to_string(i)),
                                        std::nullopt)));
    // Two share a millisecond: they keep the order they were queued in.
    sql(
        fmt::format("INSERT INTO assistant_message_queue VALUES ('{}', '{}', 'conn{}', 'pending', "
                    "{}, NULL, NULL)",
                    m[i].id, s.id, i, i < 2 ? 7 : 8 + i));
  }
  EXPECT_TRUE(ok(repo::list_pending_queued_messages(pool_, other.id)).empty());
  auto pending = ok(repo::list_pending_queued_messages(pool_, s.id));
  ASSERT_EQ(pending.size(), 4u);
  EXPECT_EQ(pending[0], (QueuedUserMessage{m[0], "conn0"}));
  EXPECT_EQ(pending[1].message.id, m[1].id);
  EXPECT_EQ(ok(repo::list_pending_queued_message_ids(pool_, s.id)),
            (std::vector<std::string>{m[0].id, m[1].id, m[2].id, m[3].id}));

  ok(repo::mark_queued_messages_delivered(pool_, s.id, r1.id, {m[1].id}));
  // Keeps the run and the time of the first delivery as text, so that the later call can be shown
  // to change neither.
  const auto first =
      sql(fmt::format("SELECT delivered_run_id, delivered_at FROM assistant_message_queue "
                      "WHERE message_id = '{}'",
                      m[1].id));
  // m[1] was already delivered to r1 and stays with it; the wrong session changes nothing.
  ok(repo::mark_queued_messages_delivered(pool_, s.id, r2.id, {m[0].id, m[1].id, m[2].id}));
  // `m[3]` is queued in `s`, so naming it under `other` matches no row. The call succeeds all the
  // same, and `m[3]` is still pending below.
  ok(repo::mark_queued_messages_delivered(pool_, other.id, r2.id, {m[3].id}));
  EXPECT_EQ(sql(fmt::format("SELECT delivered_run_id, delivered_at FROM assistant_message_queue "
                            "WHERE message_id = '{}'",
                            m[1].id)),
            first);
  // Two of the three messages named for `r2`: `m[0]` and `m[2]`, in queue order.
  auto to_r2 = ok(repo::list_delivered_queued_messages_for_run(pool_, s.id, r2.id));
  ASSERT_EQ(to_r2.size(), 2u);
  EXPECT_EQ(to_r2[0].message.id, m[0].id);
  EXPECT_EQ(to_r2[1].connection_id, "conn2");
  EXPECT_EQ(ok(repo::list_delivered_queued_messages_for_run(pool_, s.id, r1.id)).size(), 1u);
  EXPECT_EQ(ok(repo::list_pending_queued_message_ids(pool_, s.id)),
            (std::vector<std::string>{m[3].id}));
  // Three rows are delivered with two different times: that of `m[1]` from the first call, and one
  // shared by `m[0]` and `m[2]`, which were marked together. `count(DISTINCT ...)` skips NULL, so
  // the pending row shows 0.
  EXPECT_EQ(
      sql("SELECT status, count(*), count(DISTINCT delivered_at) FROM assistant_message_queue "
          "GROUP BY status ORDER BY status"),
      "delivered|3|2\npending|1|0\n");

  // A pending row whose message cannot be read fails the whole list.
  sql(fmt::format("UPDATE assistant_messages SET content_json = 'x' WHERE id = '{}'", m[3].id));
  EXPECT_EQ(err(repo::list_pending_queued_messages(pool_, s.id)),
            "Failed to parse message content: expected value at line 1 column 1");
}

// With the pool's one connection taken, anything that reaches for the
// database fails fast: so an empty delivery that succeeds opened nothing.
TEST_F(Store, AnEmptyDeliveryTouchesNoConnection) {
  auto s = session();
  // The session has to be created while the fixture's pool is still there. The pool is then given
  // up, and the test works with its own, smaller one on the same file.
  pool_.reset();
  auto options = db::workspace_pool_options(file());
  options.max_connections = 1;
  // The second delivery below waits this long for a connection before it fails, so a short time
  // keeps the test quick.
  options.acquire_timeout = std::chrono::milliseconds(50);
  auto pool = db::Pool::open(options);
  ASSERT_TRUE(pool) << pool.error().message;
  // Held in a local until the end of the test, so that the pool's single connection stays taken
  // during both deliveries.
  auto held = (*pool)->acquire();
  ASSERT_TRUE(held);
  EXPECT_TRUE(rt::block_on(repo::mark_queued_messages_delivered(*pool, s.id, "r", {})).has_value());
  // The control for the line above: the same call with one message does need a connection and
  // fails. `rfind(prefix, 0) == 0` tests whether the text starts with the prefix; the rest, the
  // reason given for the failure, is left open.
  EXPECT_EQ(err(repo::mark_queued_messages_delivered(*pool, s.id, "r", {"m"}))
                .rfind("Failed to start queue delivery transaction: ", 0),
            0u);
}

TEST_F(Store, Compactions) {
  auto s = session();
  auto m1 = ok(repo::create_message(pool_, s.id, MessageRole::User, text("a"), std::nullopt));
  auto m2 = ok(repo::create_message(pool_, s.id, MessageRole::User, text("b"), std::nullopt));
  auto summary =
      ok(repo::create_message(pool_, s.id, MessageRole::Assistant, text("sum"), std::nullopt));
  // Fills in what the rows have in common and leaves open what the search for the latest one may
  // depend on: status, end of the range, summary, completion time and creation time.
  auto compaction = [&](std::string id, CompactionStatus status, std::optional<std::string> to,
                        std::optional<std::string> summary_id,
                        std::optional<std::int64_t> completed, std::int64_t created) {
    return AssistantCompaction{std::move(id),
                               s.id,
                               CompactionTrigger::Automatic,
                               CompactionStrategy::LocalSummary,
                               status,
                               m1.id,
                               std::move(to),
                               std::move(summary_id),
                               std::nullopt,
                               "p",
                               "model",
                               2,
                               created,
                               completed,
                               std::nullopt};
  };
  EXPECT_FALSE(ok(repo::latest_completed_compaction(pool_, s.id)).has_value());
  auto running =
      compaction("c-run", CompactionStatus::Running, m2.id, std::nullopt, std::nullopt, 1);
  // Optional fields without a value, here the summary message, the completion time and the error,
  // are left out of the JSON. The doubled braces at both ends are fmt escapes.
  EXPECT_EQ(
      json::to_text(running),
      fmt::format(
          R"({{"id":"c-run","sessionId":"{}","trigger":"automatic","strategy":"local_summary",)"
          R"("status":"running","sourceFromMessageId":"{}","sourceToMessageId":"{}",)"
          R"("protocolId":"p","modelId":"model","inputMessageCount":2,"createdAt":1}})",
          s.id, m1.id, m2.id));
  // The rows below each lose for their own reason: `c-run` is not finished, `c-failed` has the
  // wrong status despite time 90, `c-no-end` has the highest time, 99, but no end of its range,
  // and `c-old` completed earlier, at 50.
  ok(repo::create_compaction(pool_, running));
  ok(repo::create_compaction(
      pool_, compaction("c-failed", CompactionStatus::Failed, m2.id, summary.id, 90, 2)));
  ok(repo::create_compaction(
      pool_, compaction("c-no-end", CompactionStatus::Completed, std::nullopt, summary.id, 99, 3)));
  ok(repo::create_compaction(
      pool_, compaction("c-old", CompactionStatus::Completed, m2.id, summary.id, 50, 4)));
  ok(repo::create_compaction(
      pool_, compaction("c-tie-early", CompactionStatus::Completed, m2.id, summary.id, 60, 5)));
  ok(repo::create_compaction(
      pool_, compaction("c-tie-late", CompactionStatus::Completed, m2.id, summary.id, 60, 6)));
  EXPECT_EQ(sql("SELECT trigger, strategy, status FROM assistant_compactions WHERE id = 'c-run'"),
            "\"automatic\"|\"local_summary\"|\"running\"\n");
  // Two rows remain with completion time 60; the later creation time, 6 against 5, decides.
  EXPECT_EQ(ok(repo::latest_completed_compaction(pool_, s.id))->id, "c-tie-late");

  // An error left from before, to show that completing the compaction clears it.
  sql("UPDATE assistant_compactions SET error = 'x' WHERE id = 'c-run'");
  // Completed at 70, `c-run` overtakes the two at 60 although it has the lowest creation time of
  // all, 1. Completion time decides first; creation time just breaks ties.
  ok(repo::complete_compaction(pool_, "c-run", summary.id, 70));
  auto latest = ok(repo::latest_completed_compaction(pool_, s.id));
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->id, "c-run");
  EXPECT_EQ(latest->completed_at, 70);
  EXPECT_FALSE(latest->error.has_value());
  // The first message of the range may be gone.
  ok(repo::delete_message(pool_, m1.id));
  // Deleting the message empties the reference but keeps the compaction, which is still found as
  // the latest. The start of the range is thus not required, while a missing end, as in
  // `c-no-end`, rules a row out.
  latest = ok(repo::latest_completed_compaction(pool_, s.id));
  EXPECT_FALSE(latest->source_from_message_id.has_value());
  EXPECT_EQ(json::to_text(*latest).find("sourceFromMessageId"), std::string::npos);
}

}  // namespace
}  // namespace velk::assistant
