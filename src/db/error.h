// The database layer's error: what went wrong, in the words of SQLite or of
// the pool. Callers put a prefix of their own in front of `message`.
#pragma once

#include <string>
#include <string_view>

namespace SQLite {
class Exception;
}

namespace velk::db {

// Where the database layer files its log records.
inline constexpr std::string_view kLogTarget = "velk_lib::db";

enum class ErrorKind {
  Sqlite,        // SQLite refused: see `code`
  PoolTimedOut,  // no connection became free within the acquire timeout
  Io,            // the file around the database (creating it, its mode)
};

struct Error {
  ErrorKind kind = ErrorKind::Sqlite;
  int code = 0;  // the SQLite result code when kind is Sqlite, errno when Io
  std::string message;

  const std::string& text() const { return message; }
  static Error from(const SQLite::Exception& e);
};

}  // namespace velk::db
