// How the session store's operations run their statements: on a pooled
// connection, each step with its own failure sentence in front of the
// database's text. For the store's own files only.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "assistant/store/repository.h"

namespace velk::assistant::store::jobs {

inline std::string with(std::string_view failure, std::string_view message) {
  return fmt::format("{}: {}", failure, message);
}

inline std::string with(std::string_view failure, const SQLite::Exception& e) {
  return with(failure, db::Error::from(e).message);
}

// A job's result with `failure` in front of a database error (a statement
// that threw, a connection that could not be had); errors that the job
// returned itself (row mappings, its own steps) pass unchanged.
template <class R>
std::expected<R, std::string> worded(std::string_view failure,
                                     std::expected<std::expected<R, std::string>, db::Error> r) {
  if (!r) return std::unexpected(with(failure, r.error().text()));
  return std::move(*r);
}

// Runs `f` (SQLite::Database&) -> expected<R, string> on a pooled
// connection, its failures worded as above.
template <class F>
auto on_pool(PoolPtr pool, std::string_view failure, F f)
    -> Task<typename db::JobResult<F>::value_type> {
  auto r = co_await pool->run(std::move(f));
  co_return worded(failure, std::move(r));
}

// The same for a short read, run on the task's own thread when the pool
// can do so without waiting (see db::Pool::read_here): `f` may run twice.
template <class F>
auto read_here(PoolPtr pool, std::string_view failure, F f)
    -> Task<typename db::JobResult<F>::value_type> {
  auto r = co_await pool->read_here(std::move(f));
  co_return worded(failure, std::move(r));
}

// One step of a multi-statement job, with its own failure text.
template <class F>
auto step(std::string_view failure, F&& f) -> std::expected<std::invoke_result_t<F&>, std::string> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (const SQLite::Exception& e) {
    return std::unexpected(with(failure, e));
  }
}

// Binds an absent value as NULL.
inline void bind_opt(SQLite::Statement& s, int index, const std::optional<std::string>& v) {
  if (v)
    s.bind(index, *v);
  else
    s.bind(index);
}

inline void bind_opt(SQLite::Statement& s, int index, const std::optional<std::int64_t>& v) {
  if (v)
    s.bind(index, *v);
  else
    s.bind(index);
}

// Inserts one session row from its encoded kind and context. Throws as the
// statement does; callers wrap it in a step.
inline void insert_session_row(SQLite::Database& db, const AssistantSession& session,
                               const std::string& kind_text, const std::string& context_text) {
  SQLite::Statement s(
      db,
      "INSERT INTO assistant_sessions (id, kind, title, context_json, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?)");
  s.bind(1, session.id);
  s.bind(2, kind_text);
  bind_opt(s, 3, session.title);
  s.bind(4, context_text);
  s.bind(5, session.created_at);
  s.bind(6, session.updated_at);
  s.exec();
}

// Inserts one message row from its encoded columns (absent metadata is
// NULL). Throws as the statement does; callers wrap it in a step.
inline void insert_message_row(SQLite::Database& db, const AssistantMessage& message,
                               const std::string& role_text, const std::string& content_text,
                               const std::optional<std::string>& metadata_text) {
  SQLite::Statement s(db,
                      "INSERT INTO assistant_messages\n"
                      "(id, session_id, role, content_json, provider_metadata_json, created_at)\n"
                      "VALUES (?, ?, ?, ?, ?, ?)");
  s.bind(1, message.id);
  s.bind(2, message.session_id);
  s.bind(3, role_text);
  s.bind(4, content_text);
  bind_opt(s, 5, metadata_text);
  s.bind(6, message.created_at);
  s.exec();
}

}  // namespace velk::assistant::store::jobs
