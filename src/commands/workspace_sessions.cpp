/*
 * Writes and reads rows of the assistant_sessions table, each operation as a closure handed to the
 * given database pool. Kind and context travel as JSON text: the two writers dump them and map_row
 * parses them back, so both sides have to agree on the format. Failures come back as text that
 * names the operation.
 */
#include "commands/workspace_sessions.h"

#include <fmt/format.h>

#include <SQLiteCpp/Statement.h>
#include <utility>

#include "core/ids.h"
#include "core/try.h"
#include "db/pool.h"

namespace velk::commands::session_store {

namespace {

// The column holds the JSON form of the kind, since map_row parses it as JSON; change both
// together.
std::string kind_text(SessionKind kind) { return json::dump(json::to_value(kind)); }

// A row whose kind or context does not read fails the listing: a session
// this build cannot read is not one it may pick and rewrite.
std::expected<AssistantSession, std::string> map_row(SQLite::Statement& q) {
  // Columns are read by position, so the SELECT in list_non_task_sessions must keep the order id,
  // kind, title, context_json, created_at, updated_at.
  AssistantSession s;
  s.id = q.getColumn(0).getString();
  VELK_TRY_FMT(s.kind, json::from_text<SessionKind>(q.getColumn(1).getString()), "invalid session kind");
  if (!q.getColumn(2).isNull()) s.title = q.getColumn(2).getString();
  VELK_TRY_FMT(s.context, json::from_text<SessionContext>(q.getColumn(3).getString()),
               "invalid session context");
  s.created_at = q.getColumn(4).getInt64();
  s.updated_at = q.getColumn(5).getInt64();
  return s;
}

}  // namespace

boost::asio::awaitable<std::expected<AssistantSession, std::string>> create_session(
    std::shared_ptr<db::Pool> pool, SessionKind kind, std::optional<std::string> title,
    SessionContext context) {
  AssistantSession session;
  session.id = new_uuid();
  session.kind = kind;
  session.title = std::move(title);
  session.context = std::move(context);
  // One clock reading fills both fields, so a new session has equal creation and update times.
  session.created_at = session.updated_at = now_ms();
  // The closure takes its own copy, because the session itself is still needed for the return
  // value after the await.
  auto insert = [session](SQLite::Database& db) {
    SQLite::Statement q(db,
                        "INSERT INTO assistant_sessions\n"
                        "(id, kind, title, context_json, created_at, updated_at)\n"
                        "VALUES (?, ?, ?, ?, ?, ?)");
    q.bind(1, session.id);
    q.bind(2, kind_text(session.kind));
    // Binding without a value stores NULL, which map_row reads back as no title; an empty title
    // stays an empty string.
    if (session.title) q.bind(3, *session.title);
    else q.bind(3);
    q.bind(4, json::dump(json::to_value(session.context)));
    q.bind(5, static_cast<int64_t>(session.created_at));
    q.bind(6, static_cast<int64_t>(session.updated_at));
    q.exec();
  };
  auto done = co_await pool->run(std::move(insert));
  if (!done)
    co_return std::unexpected(fmt::format("Failed to create assistant session: {}", done.error().text()));
  co_return session;
}

// Writes title, context and update time only; kind and creation time keep their stored values. The
// caller sets updated_at beforehand, as no clock is read here. An id that matches no row changes
// nothing and still returns the session.
boost::asio::awaitable<std::expected<AssistantSession, std::string>> update_session(
    std::shared_ptr<db::Pool> pool, AssistantSession session) {
  auto update = [session](SQLite::Database& db) {
    SQLite::Statement q(db, "UPDATE assistant_sessions SET title = ?, context_json = ?, updated_at = ? WHERE id = ?");
    if (session.title) q.bind(1, *session.title);
    else q.bind(1);
    q.bind(2, json::dump(json::to_value(session.context)));
    q.bind(3, static_cast<int64_t>(session.updated_at));
    q.bind(4, session.id);
    q.exec();
  };
  auto done = co_await pool->run(std::move(update));
  if (!done)
    co_return std::unexpected(fmt::format("Failed to update assistant session: {}", done.error().text()));
  co_return session;
}

boost::asio::awaitable<std::expected<std::vector<AssistantSession>, std::string>>
list_non_task_sessions(std::shared_ptr<db::Pool> pool) {
  auto query = [](SQLite::Database& db) -> std::expected<std::vector<AssistantSession>, std::string> {
    // The inner IS NOT NULL matters: in SQL, NOT IN over a set that contains NULL is never true,
    // so a single task without a session would empty the whole listing.
    SQLite::Statement q(db,
                        "SELECT id, kind, title, context_json, created_at, updated_at FROM assistant_sessions "
                        "WHERE id NOT IN (SELECT session_id FROM workspace_tasks WHERE session_id IS NOT NULL) "
                        "ORDER BY updated_at DESC");
    std::vector<AssistantSession> out;
    while (q.executeStep()) {
      VELK_TRY(auto s, map_row(q));
      out.push_back(std::move(s));
    }
    return out;
  };
  auto rows = co_await pool->run(std::move(query));
  // Two layers can fail: the outer result is the pool's, the inner one is map_row's. Both get the
  // same prefix.
  if (!rows)
    co_return std::unexpected(fmt::format("Failed to list non-task assistant sessions: {}", rows.error().text()));
  if (!*rows)
    co_return std::unexpected(fmt::format("Failed to list non-task assistant sessions: {}", rows->error()));
  co_return std::move(**rows);
}

}  // namespace velk::commands::session_store
