// The pool of one workspace database: at most `max_connections` SQLite
// connections, opened on demand (none is kept in advance), handed out first
// come first served, tested before reuse, closed when idle too long or too
// old. `std::shared_ptr<Pool>` is the shared handle every holder keeps; the
// connections close when the last holder (or lease) lets go.
//
// Threads: `acquire` and everything done with a lease run on the blocking
// pool (rt::blocking); `run` is the way in for tasks: it waits for a free
// connection without holding a thread, then runs its function on the
// blocking pool; `read_here` runs a short read on the task's own thread
// when that needs no waiting at all. Checked: a job of `run` starts with
// rt::require_blocking_pool, and `acquire` and `close_expired`, which block,
// refuse the main thread and the workers (rt::require_may_block). `mu_` guards only the idle list
// and the count; nothing waits while holding it. Order: Permits' lock, then `mu_`, never both.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/runtime.h"
#include "core/thread_check.h"
#include "core/try.h"
#include "db/connection.h"
#include "db/error.h"
#include "db/permits.h"

namespace velk::db {

using namespace std::chrono_literals;

class Pool;

// How many idle connections a group of pools keep between them. When the
// group is at its limit, a connection given back takes the place of the one
// idle longest in another pool of the group, which is closed: a database
// nobody uses then holds no descriptor, however many databases the process
// has opened, while those in use keep theirs. Thread-safe; its lock is
// taken after a pool's own, never before.
class IdleBudget {
 public:
  explicit IdleBudget(std::size_t limit) : limit_(limit) {}
  IdleBudget(const IdleBudget&) = delete;
  IdleBudget& operator=(const IdleBudget&) = delete;

  // Idle connections kept now by the pools of the group.
  std::size_t used() const;
  std::size_t limit() const { return limit_; }

 private:
  friend class Pool;
  // A place for one more idle connection of `pool`: a free one, or the
  // place of the connection idle longest in another pool, which comes out
  // in `evicted` for the caller to close.
  bool take(const Pool& pool, std::unique_ptr<Connection>& evicted);
  void give_back(std::size_t n);
  // The pools that keep at least one idle connection. True when the
  // caller is to start the group's upkeep (`upkeep`) at `every`: none runs,
  // or the one that runs ticks less often.
  bool enlist(const Pool* pool, std::weak_ptr<Pool> weak, Clock::duration every,
              std::uint64_t& upkeep);
  void delist(const Pool* pool);
  // For the upkeep numbered `upkeep`: the pools to look at now, or none when
  // no pool keeps an idle connection or a newer upkeep took over (it ends
  // then).
  std::vector<std::shared_ptr<Pool>> holders_to_tidy(std::uint64_t upkeep);
  friend boost::asio::awaitable<void> maintain_group(std::weak_ptr<IdleBudget> weak,
                                                     std::uint64_t upkeep, Clock::duration every);

  const std::size_t limit_;
  mutable std::mutex mu_;
  std::size_t used_ = 0;                                              // guarded by mu_
  std::vector<std::pair<const Pool*, std::weak_ptr<Pool>>> holders_;  // guarded by mu_
  // The upkeep of the group's idle connections, one task for all its pools
  // (a pool in a group has none of its own), running while any keeps one.
  bool ticking_ = false;      // guarded by mu_
  std::uint64_t upkeep_ = 0;  // the running one's number; guarded by mu_
  Clock::duration every_{};   // its interval; guarded by mu_
};

// Waits until every connection handed to the blocking pool to be closed
// (one evicted for another given back there, one closed from a worker) is
// closed, so that the descriptors counted next are those kept. Blocking.
void wait_for_closes();

struct PoolOptions {
  ConnectOptions connect;
  // Shared by the pools that keep their idle connections within one
  // limit; none means every idle connection is kept until it expires.
  std::shared_ptr<IdleBudget> idle_budget;
  std::size_t max_connections = 5;
  // Bounds every wait for a connection, the pool's first one included.
  Clock::duration acquire_timeout = 30s;
  Clock::duration idle_timeout = 600s;
  Clock::duration max_lifetime = 1800s;
  // An acquire slower than this is logged as a warning.
  Clock::duration slow_acquire = 2s;
  // How often the background maintenance looks for connections to close
  // (while the pool keeps any idle).
  Clock::duration maintenance_interval = 30s;
};

// What a job of Pool::run returns: it takes the SQLite::Database, or the
// Connection when it wants the statements the connection keeps.
template <class F>
using JobResult = typename std::conditional_t<std::is_invocable_v<F&, SQLite::Database&>,
                                              std::invoke_result<F&, SQLite::Database&>,
                                              std::invoke_result<F&, Connection&>>::type;

// One connection on loan; given back to its pool when the lease ends.
class Lease {
 public:
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&&) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease();

  SQLite::Database& db() { return conn_->db(); }
  Connection& connection() { return *conn_; }
  SQLite::Database* operator->() { return &conn_->db(); }
  // The pool the connection goes back to.
  const std::shared_ptr<Pool>& pool() const { return pool_; }

  // Ends the loan with the connection closed here instead of kept idle:
  // for a caller that reads many databases once each (the workspace
  // list). Kept, each would take the idle place of a connection in use,
  // and that one would be closed by another thread, its memory freed away
  // from the thread that took it. Blocking.
  void close_now() noexcept;

 private:
  friend class Pool;
  Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn);
  void give_back() noexcept;
  // Counts a write made under the loan, then hands the connection to
  // `hand(pool, connection)`, which keeps or closes it.
  template <class Hand>
  void end(Hand hand) noexcept;

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Connection> conn_;
  // The connection's count of changed rows and of committed writes when
  // the loan began.
  std::int64_t changes_at_start_ = 0;
  std::uint64_t commits_at_start_ = 0;
};

class Pool : public std::enable_shared_from_this<Pool> {
  struct Private {};

 public:
  // Opens the pool and one connection at once, which goes back to the pool:
  // a file that cannot be opened, or is no SQLite database, fails here.
  // Blocking.
  static std::expected<std::shared_ptr<Pool>, Error> open(PoolOptions options);
  // The same with that first connection on loan to the caller: nothing
  // takes an idle place for it meanwhile (in an idle budget's group, that
  // place would be another pool's connection).
  static std::expected<Lease, Error> open_leased(PoolOptions options);

  // Use `open`.
  Pool(Private, PoolOptions options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Waits (blocking this thread) up to the acquire timeout for a connection.
  std::expected<Lease, Error> acquire();

  // Runs `f(SQLite::Database&)` (or `f(Connection&)`) on the blocking pool
  // with a leased connection. A SQLite::Exception thrown by `f` becomes the
  // Error; any other exception reaches the awaiting task.
  template <class F>
  auto run(F f) -> boost::asio::awaitable<std::expected<JobResult<F>, Error>>;

  // A short read, run on the calling task's own thread: when a connection
  // is free at once (an idle one that still answers; none is opened here)
  // `f` runs here and now with the busy timeout off, so that it never waits
  // for another process's lock. Otherwise, and when `f` finds the database
  // locked, it runs as `run` runs it. This spares the two hops between
  // threads of `run`, which cost as much as reading a page of rows itself.
  // `f` must only read (it may run twice) and must be short: it holds the
  // worker thread while it runs, and reads from the disk what the system's
  // file cache does not hold.
  template <class F>
  auto read_here(F f) -> boost::asio::awaitable<std::expected<JobResult<F>, Error>>;

  // Closes idle connections that were idle past the idle timeout or opened
  // longer than the maximum lifetime ago. The background maintenance calls
  // it; blocking.
  void close_expired(Clock::time_point now);

  // Grows each time a lease that changed rows ends: what was read at one
  // value still holds while it stays. Only writes through this pool count;
  // no other process writes a workspace database while its lock is held.
  std::uint64_t write_generation() const { return writes_.load(std::memory_order_acquire); }

  const PoolOptions& options() const { return options_; }
  // Connections open now, leased or idle; and the idle ones alone.
  std::size_t size() const;
  std::size_t idle() const;

 private:
  friend class Lease;
  friend class IdleBudget;

  // Proof that one of `permits_` was granted to the caller; made only where
  // a grant was just answered.
  class Granted {
    friend class Pool;
    Granted() = default;
  };

  // An idle connection that still answers, or a new one, for the granted
  // permit, which the lease then carries. Gives the permit back on failure.
  std::expected<Lease, Error> checkout(Granted permit, Clock::time_point waited_since);
  void checkin(std::unique_ptr<Connection> conn) noexcept;
  // Closes a leased connection and gives its permit back.
  void close_leased(std::unique_ptr<Connection> conn) noexcept;
  // Takes the newest idle connection out of `idle_`, giving back its place
  // in the budget; the caller holds `mu_`.
  std::unique_ptr<Connection> pop_idle_locked();
  // For the budget: when the oldest idle connection went idle, and that
  // connection taken out to be closed by the caller.
  std::optional<Clock::time_point> oldest_idle_since() const;
  std::unique_ptr<Connection> evict_oldest();
  // An idle connection that still answers, when a permit is free at once
  // and nobody waits; never opens one, never waits.
  std::optional<Lease> checkout_idle();
  Error timed_out() const;
  // The upkeep runs only while the pool keeps idle connections: a pool
  // that holds none (most of a fleet at rest) keeps no task and no timer.
  // Called with `mu_` held, by whoever gave an idle connection back; the
  // task, once started, is the one to end it. A pool in an idle budget's
  // group is looked after by the group's upkeep instead.
  bool start_maintenance_locked();
  void spawn_maintenance();
  void spawn_group_maintenance(std::uint64_t upkeep);
  // Ends the upkeep when nothing is idle; under `mu_`.
  bool end_maintenance_if_idle_empty();
  friend boost::asio::awaitable<void> maintain_pool(std::weak_ptr<Pool> weak,
                                                    Clock::duration every);

  PoolOptions options_;
  Permits permits_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Connection>> idle_;  // newest last; guarded by mu_
  std::size_t open_ = 0;                           // leased + idle; guarded by mu_
  bool maintaining_ = false;                       // the upkeep runs; guarded by mu_
  std::atomic<std::uint64_t> writes_{0};
};

namespace detail {

// `f` with the lease's database, or its connection, as it asks; a
// SQLite::Exception it throws becomes the Error.
template <class F>
std::expected<JobResult<F>, Error> call_job(F& f, Lease& lease) {
  auto call = [&]() -> JobResult<F> {
    if constexpr (std::is_invocable_v<F&, SQLite::Database&>)
      return f(lease.db());
    else
      return f(lease.connection());
  };
  try {
    if constexpr (std::is_void_v<JobResult<F>>) {
      call();
      return {};
    } else {
      return call();
    }
  } catch (const SQLite::Exception& e) {
    return std::unexpected(Error::from(e));
  }
}

// SQLITE_BUSY or SQLITE_LOCKED, extended codes included.
bool is_locked(const Error& e);

// The busy timeout off while it lives, `usual` again after.
class NoWaiting {
 public:
  NoWaiting(SQLite::Database& db, std::chrono::milliseconds usual)
      : db_(db.getHandle()), usual_(usual) {
    sqlite3_busy_timeout(db_, 0);
  }
  ~NoWaiting() { sqlite3_busy_timeout(db_, static_cast<int>(usual_.count())); }
  NoWaiting(const NoWaiting&) = delete;
  NoWaiting& operator=(const NoWaiting&) = delete;

 private:
  sqlite3* db_;
  std::chrono::milliseconds usual_;
};

}  // namespace detail

template <class F>
auto Pool::read_here(F f) -> boost::asio::awaitable<std::expected<JobResult<F>, Error>> {
  using R = JobResult<F>;
  if (auto lease = checkout_idle()) {
    std::optional<std::expected<R, Error>> done;
    {
      detail::NoWaiting no_waiting(lease->db(), options_.connect.busy_timeout);
      done.emplace(detail::call_job(f, *lease));
    }
    if (*done || !detail::is_locked(done->error())) co_return std::move(*done);
  }
  auto result = co_await run(std::move(f));
  co_return result;
}

template <class F>
auto Pool::run(F f) -> boost::asio::awaitable<std::expected<JobResult<F>, Error>> {
  using R = JobResult<F>;
  auto self = shared_from_this();
  auto waited_since = Clock::now();
  bool granted = co_await permits_.acquire_async(options_.acquire_timeout);
  if (!granted) co_return std::unexpected(timed_out());
  // A named closure, not a temporary, in the co_await (g++ 12, see
  // core/runtime.h).
  auto job = [self = std::move(self), waited_since,
              f = std::move(f)]() mutable -> std::expected<R, Error> {
    // Let go of the pool when the work ends, not when the closure is freed
    // later: a caller that drops its last handle expects the file closed.
    rt::require_blocking_pool();
    auto pool = std::move(self);
    VELK_TRY(auto lease, pool->checkout(Granted{}, waited_since));
    return detail::call_job(f, lease);
  };
  auto result = co_await rt::blocking(std::move(job));
  co_return result;
}

}  // namespace velk::db
