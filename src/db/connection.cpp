#include "db/connection.h"

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <utility>

namespace velk::db {

Error Error::from(const SQLite::Exception& e) {
  return Error{ErrorKind::Sqlite, e.getErrorCode(), e.what()};
}

Connection::Connection(SQLite::Database db)
    : db_(std::move(db)), opened_at_(Clock::now()), idle_since_(opened_at_) {}

std::expected<std::unique_ptr<Connection>, Error> Connection::open(const ConnectOptions& options) {
  // Memory statistics put one process-wide mutex on every allocation of
  // every connection; nothing here reads them, and the parallel opens at
  // start-up queue on it. Only possible before SQLite's first use: a later
  // call changes nothing.
  static const bool configured = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)configured;
  try {
    if (options.read_only) {
      SQLite::Database db(options.file.string(), SQLite::OPEN_READONLY,
                          static_cast<int>(options.busy_timeout.count()));
      db.exec("PRAGMA query_only = ON");
      return std::unique_ptr<Connection>(new Connection(std::move(db)));
    }
    SQLite::Database db(options.file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                        static_cast<int>(options.busy_timeout.count()));
    // The busy timeout is in force before the first statement, so that
    // switching the journal waits for a writer of another process instead
    // of failing at once.
    db.exec("PRAGMA journal_mode = WAL");
    db.exec("PRAGMA synchronous = NORMAL");
    // Per connection, never stored in the file: every connection must set it.
    db.exec("PRAGMA foreign_keys = ON");
    return std::unique_ptr<Connection>(new Connection(std::move(db)));
  } catch (const SQLite::Exception& e) {
    return std::unexpected(Error::from(e));
  }
}

bool Connection::ping() {
  return sqlite3_exec(db_.getHandle(), "SELECT 1", nullptr, nullptr, nullptr) == SQLITE_OK;
}

}  // namespace velk::db
