// One SQLite connection of a workspace pool, opened with the settings every
// connection of a workspace database carries: created when missing, WAL
// journal, synchronous NORMAL, a busy timeout, foreign keys enforced. A
// read-only connection (ConnectOptions::read_only) is the other kind: it
// never creates the file and never writes.
//
// A connection is used by one thread at a time (the pool's lease sees to it)
// and from the blocking pool: every call here may wait on the disk or on
// another process's lock. (Pool::read_here lends one to a task's own thread
// for a short read that cannot wait for a lock.) Hence a writable connection is opened without
// SQLite's own mutex; nothing may share one between threads at once
// (sqlite3_interrupt excepted, which takes no lock).
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/error.h"

struct sqlite3_stmt;

namespace velk::db {

using Clock = std::chrono::steady_clock;

struct ConnectOptions {
  // Text, not a std::filesystem::path, which keeps every one of its
  // components beside it: each workspace pool of a fleet holds this.
  std::string file;
  // How long a statement that finds the database locked keeps trying.
  std::chrono::milliseconds busy_timeout{5000};
  // Opens an existing file for reading only: nothing is created, the
  // journal and other stored settings are left as they are, and the
  // connection is switched to query_only so that no statement can write.
  bool read_only = false;
};

class Connection {
  struct Kept {
    std::string sql;
    std::unique_ptr<SQLite::Statement> statement;
    bool in_use = false;
  };

 public:
  // A statement of this connection, prepared on its first use and kept for
  // the next ones, which spares parsing and planning the same text on every
  // call. It comes reset with no parameters bound, and is reset again when
  // the use ends, so that no read stays open in between. A second use of
  // the same text while the first still holds it gets a statement of its
  // own. Preparing throws SQLite::Exception, as a Statement does.
  class Prepared {
   public:
    Prepared(Prepared&& other) noexcept
        : kept_(std::exchange(other.kept_, nullptr)), own_(std::move(other.own_)) {}
    Prepared(const Prepared&) = delete;
    Prepared& operator=(const Prepared&) = delete;
    Prepared& operator=(Prepared&&) = delete;
    ~Prepared();

    SQLite::Statement& operator*() const { return kept_ ? *kept_->statement : *own_; }
    SQLite::Statement* operator->() const { return &**this; }

   private:
    friend class Connection;
    explicit Prepared(Kept* kept) : kept_(kept) {}
    explicit Prepared(std::unique_ptr<SQLite::Statement> own) : own_(std::move(own)) {}

    Kept* kept_ = nullptr;
    std::unique_ptr<SQLite::Statement> own_;
  };

  Prepared statement(std::string_view sql);

  // A kept statement as SQLite's own handle, for a reader that steps many
  // rows and reads their columns through SQLite's C interface (a
  // SQLite::Column takes and drops a shared reference on every column it
  // reads). Kept apart from the statements above, like them reset and
  // unbound when the use ends; a second use of the same text while the
  // first holds it prepares one of its own. Preparing throws
  // SQLite::Exception.
  class Handle {
   public:
    Handle(Handle&& other) noexcept
        : kept_(std::exchange(other.kept_, nullptr)), own_(std::exchange(other.own_, nullptr)) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    Handle& operator=(Handle&&) = delete;
    ~Handle();
    sqlite3_stmt* get() const;

   private:
    friend class Connection;
    struct Kept;
    explicit Handle(Kept* kept) : kept_(kept) {}
    explicit Handle(sqlite3_stmt* own) : own_(own) {}
    Kept* kept_ = nullptr;
    sqlite3_stmt* own_ = nullptr;
  };
  Handle handle(std::string_view sql);
  // Throws the connection's error for a result code of a call through a
  // Handle.
  [[noreturn]] void fail(int code);

  // Opens the file and applies the settings; a file that is not a SQLite
  // database fails here (switching to WAL reads its header).
  static std::expected<std::unique_ptr<Connection>, Error> open(const ConnectOptions& options);

  ~Connection();

  SQLite::Database& db() { return db_; }

  // A cheap statement that proves the connection still answers.
  bool ping();

  // Transactions that wrote and committed on this connection, DDL included
  // (which changes no rows): what tells a reader that kept an answer to
  // read again.
  std::uint64_t commits() const { return commits_; }

  Clock::time_point opened_at() const { return opened_at_; }
  Clock::time_point idle_since() const { return idle_since_; }
  void mark_idle(Clock::time_point now) { idle_since_ = now; }

 private:
  explicit Connection(SQLite::Database db);
  static int count_commit(void* self);

  SQLite::Database db_;
  std::uint64_t commits_ = 0;
  Clock::time_point opened_at_;
  Clock::time_point idle_since_;
  // After db_: the statements are finalised before the connection closes.
  // Entries never move while in use (unique_ptr keeps them in place).
  std::vector<std::unique_ptr<Kept>> kept_;
  std::vector<std::unique_ptr<Handle::Kept>> handles_;
};

}  // namespace velk::db
