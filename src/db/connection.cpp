#include "db/connection.h"

#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "core/heap.h"
#include "db/history_changes.h"

namespace velk::db {

namespace {

// A connection's lookaside: 64 slots of 480 bytes (SQLite's default is 100
// of 1,200).
constexpr int kLookasideSlotSize = 480;
constexpr int kLookasideSlots = 64;

// Process-wide: one count over every database of the process
// (db/history_changes.h); a state keeps no part of it.
std::atomic<std::uint64_t> g_history{0};
// Set once a writable connection is left without the write-ahead log (a
// file system without shared memory): its commits have no hook that runs
// once they are visible, so no count may be trusted from then on.
std::atomic<bool> g_unwatched{false};

// What a writable connection's hooks share: whether the transaction under
// way touched the history.
struct HistoryWatch {
  bool touched = false;
};

void on_row_change(void* arg, int op, const char*, const char* table, sqlite3_int64) {
  // Cascades from a deleted session reach here too. Content updates leave
  // the counts alone; nothing moves a message to another session.
  if ((op == SQLITE_DELETE && std::strcmp(table, "assistant_messages") == 0) ||
      std::strcmp(table, "assistant_session_links") == 0)
    static_cast<HistoryWatch*>(arg)->touched = true;
}

// Called once a commit took place, the write lock released, so a reader
// that saw the old generation started before the change was visible. It
// stands in for SQLite's own hook, which checkpoints the log at its
// default of a thousand pages.
int on_commit(void* arg, sqlite3* db, const char* schema, int pages) {
  auto* watch = static_cast<HistoryWatch*>(arg);
  if (watch->touched) {
    watch->touched = false;
    g_history.fetch_add(1, std::memory_order_acq_rel);
  }
  if (pages >= 1000) sqlite3_wal_checkpoint(db, schema);
  return SQLITE_OK;
}

void watch_history(SQLite::Database& db) {
  if (db.execAndGet("PRAGMA journal_mode").getString() != "wal") {
    g_unwatched.store(true, std::memory_order_release);
    return;
  }
  auto* watch = new HistoryWatch;
  sqlite3_update_hook(db.getHandle(), &on_row_change, watch);
  sqlite3_wal_hook(db.getHandle(), &on_commit, watch);
}

}  // namespace

std::uint64_t history_generation() {
  // Unwatched, every reading is new: what was counted is never reused.
  if (g_unwatched.load(std::memory_order_acquire))
    return g_history.fetch_add(1, std::memory_order_acq_rel) + 1;
  return g_history.load(std::memory_order_acquire);
}

Error Error::from(const SQLite::Exception& e) {
  return Error{ErrorKind::Sqlite, e.getErrorCode(), e.what()};
}

Connection::Connection(SQLite::Database db)
    : db_(std::move(db)), opened_at_(Clock::now()), idle_since_(opened_at_) {
  sqlite3_commit_hook(db_.getHandle(), &Connection::count_commit, this);
}

int Connection::count_commit(void* self) {
  ++static_cast<Connection*>(self)->commits_;
  return 0;  // go on with the commit
}

std::expected<std::unique_ptr<Connection>, Error> Connection::open(const ConnectOptions& options) {
  // Memory statistics put one process-wide mutex on every allocation of
  // every connection; nothing here reads them, and the parallel opens at
  // start-up queue on it. Only possible before SQLite's first use: a later
  // call changes nothing.
  // The same holds for the memory a connection takes at its open: by
  // default SQLite gives each one a lookaside buffer of 120 KB and, at its
  // first read, a bulk page cache of 20 pages (86 KB), whether it reads
  // one page or thousands. A fleet keeps a dozen connections idle and
  // opens and closes one per workspace as it goes; what those opens take
  // and give back in large pieces the allocator cannot hand back once the
  // workspaces' long-lived records sit among them. So a connection's
  // page cache grows page by page, and its lookaside is a quarter of the
  // default.
  static const bool configured = [] {
    const bool memstatus = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
    sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
    sqlite3_config(SQLITE_CONFIG_LOOKASIDE, kLookasideSlotSize, kLookasideSlots);
    return memstatus;
  }();
  (void)configured;
  try {
    if (options.read_only) {
      SQLite::Database db(options.file, SQLite::OPEN_READONLY,
                          static_cast<int>(options.busy_timeout.count()));
      db.exec("PRAGMA query_only = ON");
      return std::unique_ptr<Connection>(new Connection(std::move(db)));
    }
    // No mutex of its own: a connection is used by one thread at a time (see
    // the header), and the one SQLite would take costs a lock and an unlock
    // on every call, each column of each row read included.
    SQLite::Database db(options.file,
                        SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        static_cast<int>(options.busy_timeout.count()));
    // The busy timeout is in force before the first statement, so that
    // switching the journal waits for a writer of another process instead
    // of failing at once.
    db.exec("PRAGMA journal_mode = WAL");
    db.exec("PRAGMA synchronous = NORMAL");
    // Per connection, never stored in the file: every connection must set it.
    db.exec("PRAGMA foreign_keys = ON");
    watch_history(db);
    return std::unique_ptr<Connection>(new Connection(std::move(db)));
  } catch (const SQLite::Exception& e) {
    return std::unexpected(Error::from(e));
  }
}

namespace {
// Enough for the statements a connection runs over and over; beyond it the
// oldest kept one is finalised.
constexpr std::size_t kKeptStatements = 32;
}  // namespace

Connection::Prepared::~Prepared() {
  if (!kept_) return;
  kept_->statement->tryReset();
  try {
    kept_->statement->clearBindings();  // lets go of bound texts now
  } catch (const SQLite::Exception&) {
  }
  kept_->in_use = false;
}

Connection::Prepared Connection::statement(std::string_view sql) {
  for (std::size_t i = 0; i < kept_.size(); ++i) {
    Kept& k = *kept_[i];
    if (k.sql != sql) continue;
    if (k.in_use) break;
    k.statement->tryReset();
    k.statement->clearBindings();
    k.in_use = true;
    // The most recently used first: searches find the busy ones soon.
    if (i > 0)
      std::rotate(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(i),
                  kept_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    return Prepared(&k);
  }
  bool kept_already = false;
  for (const auto& k : kept_) kept_already = kept_already || k->sql == sql;
  auto statement = std::make_unique<SQLite::Statement>(db_, std::string(sql));
  if (kept_already) return Prepared(std::move(statement));
  if (kept_.size() >= kKeptStatements) {
    // Drop the least recently used one that nobody holds.
    for (auto it = kept_.end(); it != kept_.begin();) {
      --it;
      if (!(*it)->in_use) {
        kept_.erase(it);
        break;
      }
    }
  }
  auto kept = std::make_unique<Kept>(Kept{std::string(sql), std::move(statement), true});
  Kept* raw = kept.get();
  kept_.insert(kept_.begin(), std::move(kept));
  return Prepared(raw);
}

struct Connection::Handle::Kept {
  std::string sql;
  sqlite3_stmt* statement = nullptr;
  bool in_use = false;
  ~Kept() { sqlite3_finalize(statement); }
};

Connection::~Connection() {
  // A rolled-back change may still be marked; closing ends its transaction.
  sqlite3* h = db_.getHandle();
  sqlite3_wal_hook(h, nullptr, nullptr);
  auto* watch = static_cast<HistoryWatch*>(sqlite3_update_hook(h, nullptr, nullptr));
  if (watch && watch->touched) g_history.fetch_add(1, std::memory_order_acq_rel);
  delete watch;
  // What the connection held (its schema, statements and page cache) is
  // freed as its members go, in pieces among records that stay.
  heap::release_free_pages_soon();
}

Connection::Handle::~Handle() {
  if (own_) sqlite3_finalize(own_);
  if (!kept_) return;
  sqlite3_reset(kept_->statement);
  sqlite3_clear_bindings(kept_->statement);  // lets go of bound texts now
  kept_->in_use = false;
}

sqlite3_stmt* Connection::Handle::get() const { return kept_ ? kept_->statement : own_; }

void Connection::fail(int code) { throw SQLite::Exception(db_.getHandle(), code); }

Connection::Handle Connection::handle(std::string_view sql) {
  bool kept_already = false;
  for (auto& k : handles_) {
    if (k->sql != sql) continue;
    if (!k->in_use) {
      k->in_use = true;
      return Handle(k.get());
    }
    kept_already = true;
  }
  sqlite3_stmt* statement = nullptr;
  const int rc = sqlite3_prepare_v3(db_.getHandle(), sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(statement);
    fail(rc);
  }
  if (kept_already || handles_.size() >= kKeptStatements) return Handle(statement);
  auto kept = std::make_unique<Handle::Kept>();
  kept->sql = std::string(sql);
  kept->statement = statement;
  kept->in_use = true;
  Handle::Kept* raw = kept.get();
  handles_.push_back(std::move(kept));
  return Handle(raw);
}

bool Connection::ping() {
  try {
    auto s = statement("SELECT 1");
    return s->executeStep();
  } catch (const SQLite::Exception&) {
    return false;
  }
}

}  // namespace velk::db
