/*
 * Writes user messages together with their follow-up queue row, and edits or removes them while
 * that row is still pending. Each change runs as one job on a pooled connection: it opens a
 * transaction, takes its steps in order and commits last, so any early return destroys the
 * transaction and undoes the earlier steps. JSON text is encoded before the job, so a value that
 * can't be encoded never reaches the database. Jobs capture the coroutine's locals by reference,
 * which holds because the coroutine waits for the job.
 */
#include "assistant/store/queue.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>

#include "assistant/store/jobs.h"
#include "core/ids.h"
#include "core/try.h"

namespace velk::assistant::store {
namespace {

using SQLite::Statement;

using jobs::on_pool;
using jobs::step;

}  // namespace

Task<AssistantMessage> create_user_message_with_content(
    PoolPtr pool, std::string session_id, std::vector<ContentPart> content,
    std::optional<std::string> queue_connection_id) {
  // The id and time are fixed once here: the same created_at becomes the message's time, the queue
  // row's queued_at and the session's updated_at, so the three always agree.
  AssistantMessage message{new_uuid(), std::move(session_id), MessageRole::User, std::move(content),
                           now_ms(),   std::nullopt};
  VELK_CO_TRY(auto role_text, to_json_string(message.role));
  VELK_CO_TRY(auto content_text, to_json_string(message.content));
  constexpr std::string_view kBegin = "Failed to start assistant message transaction";
  auto job = [&](SQLite::Database& db) -> std::expected<void, std::string> {
    // Kept in an optional outside the step, so that a failing BEGIN gets its own wording while the
    // transaction outlives the lambda that opened it.
    std::optional<SQLite::Transaction> tx;
    VELK_TRY_VOID(step(kBegin, [&] { tx.emplace(db); }));
    VELK_TRY_VOID(step("Failed to create assistant message", [&] {
      jobs::insert_message_row(db, message, role_text, content_text, std::nullopt);
    }));
    // Without a connection id the message is stored but gets no queue row. The queue's status is
    // the bare word pending, unlike run statuses, which are stored with JSON quotes.
    if (queue_connection_id) {
      VELK_TRY_VOID(step("Failed to queue assistant message", [&] {
        Statement s(db,
                    "INSERT INTO assistant_message_queue\n"
                    "(message_id, session_id, connection_id, status, queued_at, delivered_run_id, "
                    "delivered_at)\n"
                    "VALUES (?, ?, ?, 'pending', ?, NULL, NULL)");
        s.bind(1, message.id);
        s.bind(2, message.session_id);
        s.bind(3, *queue_connection_id);
        s.bind(4, message.created_at);
        s.exec();
      }));
    }
    VELK_TRY_VOID(step("Failed to update assistant session timestamp", [&] {
      Statement s(db, "UPDATE assistant_sessions SET updated_at = ? WHERE id = ?");
      s.bind(1, message.created_at);
      s.bind(2, message.session_id);
      s.exec();
    }));
    // Dropping an uncommitted transaction rolls it back.
    return step("Failed to commit assistant message transaction", [&] { tx->commit(); });
  };
  // A connection that can't be had is worded like a failed BEGIN; errors the steps return pass
  // through unchanged.
  VELK_CO_TRY_VOID(co_await on_pool(pool, kBegin, std::move(job)));
  co_return message;
}

Task<std::optional<AssistantRun>> load_active_run(PoolPtr pool, std::string session_id) {
  constexpr std::string_view kFailure = "Failed to load active run";
  auto job = [&](SQLite::Database& db) -> std::expected<std::optional<AssistantRun>, std::string> {
    // Two layers of result: the step wraps database errors in kFailure, and the macro unwraps that
    // layer only. `row` still holds the inner result, so a mapping error is returned with its own
    // text and no prefix.
    VELK_TRY(auto row,
             step(kFailure, [&]() -> std::expected<std::optional<AssistantRun>, std::string> {
               Statement s(
                   db,
                   "SELECT id, session_id, status, trigger, connection_id, protocol_id, model_id, "
                   "usage_json, "
                   "error, notices_json, started_at, completed_at\n"
                   "FROM assistant_runs\n"
                   "WHERE session_id = ?\n"
                   "AND status IN ('\"queued\"', '\"running\"', '\"waiting_for_tool\"')\n"
                   "ORDER BY started_at DESC\n"
                   "LIMIT 1");
               s.bind(1, session_id);
               // No active run is an ordinary answer, an empty optional and not an error.
               if (!s.executeStep()) return std::optional<AssistantRun>();
               VELK_TRY(auto run, map_run_row(s));
               return std::optional<AssistantRun>(std::move(run));
             }));
    return row;
  };
  co_return co_await on_pool(pool, kFailure, std::move(job));
}

Task<std::optional<AssistantMessage>> update_pending_queued_message(PoolPtr pool,
                                                                    std::string session_id,
                                                                    std::string message_id,
                                                                    std::string text) {
  std::vector<ContentPart> content{content_part::Text{std::move(text)}};
  VELK_CO_TRY(auto content_text, to_json_string(content));
  constexpr std::string_view kBegin = "Failed to start queued message edit transaction";
  auto job =
      [&](SQLite::Database& db) -> std::expected<std::optional<AssistantMessage>, std::string> {
    std::optional<SQLite::Transaction> tx;
    // Immediate: the check and the change see the same queue, whatever a
    // delivery commits meanwhile.
    VELK_TRY_VOID(step(kBegin, [&] { tx.emplace(db, SQLite::TransactionBehavior::IMMEDIATE); }));
    // Empty when the pair of message and session has no queue row, or when its status has moved on
    // from pending; both look the same to the caller.
    VELK_TRY(auto created_at,
             step("Failed to read queued assistant message", [&]() -> std::optional<std::int64_t> {
               Statement s(db,
                           "SELECT q.status AS status, m.created_at AS created_at\n"
                           "FROM assistant_message_queue q\n"
                           "JOIN assistant_messages m ON m.id = q.message_id\n"
                           "WHERE q.message_id = ? AND q.session_id = ?");
               s.bind(1, message_id);
               s.bind(2, session_id);
               if (!s.executeStep()) return std::nullopt;
               if (s.getColumn("status").getString() != "pending") return std::nullopt;
               return s.getColumn("created_at").getInt64();
             }));
    if (!created_at) return std::optional<AssistantMessage>();  // rolled back
    VELK_TRY_VOID(step("Failed to update queued assistant message", [&] {
      Statement s(db,
                  "UPDATE assistant_messages SET content_json = ? WHERE id = ? AND session_id = ?");
      s.bind(1, content_text);
      s.bind(2, message_id);
      s.bind(3, session_id);
      s.exec();
    }));
    VELK_TRY_VOID(step("Failed to commit queued message edit transaction", [&] { tx->commit(); }));
    // Built from the values just written and the created_at read above, with no second SELECT.
    return std::optional<AssistantMessage>(AssistantMessage{
        message_id, session_id, MessageRole::User, content, *created_at, std::nullopt});
  };
  co_return co_await on_pool(pool, kBegin, std::move(job));
}

Task<bool> delete_pending_queued_message(PoolPtr pool, std::string session_id,
                                         std::string message_id) {
  constexpr std::string_view kBegin = "Failed to start queued message delete transaction";
  auto job = [&](SQLite::Database& db) -> std::expected<bool, std::string> {
    std::optional<SQLite::Transaction> tx;
    VELK_TRY_VOID(step(kBegin, [&] { tx.emplace(db, SQLite::TransactionBehavior::IMMEDIATE); }));
    // The status test sits in the DELETE itself, so the number of rows removed tells whether the
    // message was still pending. This must come before the message's own delete, which checks
    // neither status nor session.
    VELK_TRY(auto removed, step("Failed to delete queued assistant message", [&] {
               Statement s(db,
                           "DELETE FROM assistant_message_queue\n"
                           "WHERE message_id = ? AND session_id = ? AND status = 'pending'");
               s.bind(1, message_id);
               s.bind(2, session_id);
               return s.exec();
             }));
    if (removed == 0) return false;  // rolled back
    VELK_TRY_VOID(step("Failed to delete assistant message", [&] {
      // The id alone is enough here, since the queue row removed above already matched the
      // session.
      Statement s(db, "DELETE FROM assistant_messages WHERE id = ?");
      s.bind(1, message_id);
      s.exec();
    }));
    VELK_TRY_VOID(
        step("Failed to commit queued message delete transaction", [&] { tx->commit(); }));
    return true;
  };
  co_return co_await on_pool(pool, kBegin, std::move(job));
}

}  // namespace velk::assistant::store
