// The pool's limits: how many connections, who gets a freed one, and when
// connections are closed.
#include <sqlite3.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "core/heap.h"
#include "db_support.h"
#include "support/eventually.h"

namespace velk::testing {
namespace {

using testing::eventually;

using namespace std::chrono_literals;
namespace asio = boost::asio;

class PoolTest : public DbTest {
 protected:
  db::PoolOptions options() {
    std::filesystem::create_directories(root());
    return db::workspace_pool_options(root() / "pool.sqlite");
  }
};

TEST_F(PoolTest, HandsOutAtMostFiveAndTheSixthWaits) {
  auto opts = options();
  opts.acquire_timeout = 50ms;
  auto pool = db::Pool::open(opts);
  ASSERT_TRUE(pool);

  std::vector<db::Lease> held;
  for (int i = 0; i < 5; ++i) {
    auto lease = (*pool)->acquire();
    ASSERT_TRUE(lease) << lease.error().message;
    // Every connection gets the settings, not only the first.
    EXPECT_EQ(lease->db().execAndGet("PRAGMA foreign_keys").getInt(), 1);
    held.push_back(std::move(*lease));
  }
  EXPECT_EQ((*pool)->size(), 5u);

  auto sixth = (*pool)->acquire();
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error().kind, db::ErrorKind::PoolTimedOut);
  EXPECT_EQ(sixth.error().message, "no database connection became free within 50 ms");

  held.pop_back();
  auto again = (*pool)->acquire();
  ASSERT_TRUE(again);
  EXPECT_EQ((*pool)->size(), 5u) << "the freed connection is reused, not a sixth opened";
}

TEST_F(PoolTest, ATaskWaitsForAFreedConnection) {
  auto pool = *db::Pool::open(options());
  std::vector<db::Lease> held;
  for (int i = 0; i < 5; ++i) held.push_back(std::move(*pool->acquire()));

  auto sixth = std::async(std::launch::async, [&] {
    return rt::block_on(
        pool->run([](SQLite::Database& db) { return db.execAndGet("SELECT 6").getInt(); }));
  });
  held.clear();
  auto value = sixth.get();
  ASSERT_TRUE(value) << value.error().message;
  EXPECT_EQ(*value, 6);
  EXPECT_LE(pool->size(), 5u);
}

TEST(Permits, WaitersAreServedInArrivalOrderAndTimeOutsLeaveNoHole) {
  db::Permits permits(1);
  ASSERT_TRUE(permits.acquire(0s));

  std::mutex mu;
  std::vector<int> order;
  std::atomic<int> finished = 0;
  auto waiter = [&](int n) -> asio::awaitable<void> {
    bool got = co_await permits.acquire_async(30s);
    {
      std::lock_guard lock(mu);
      order.push_back(got ? n : -n);
    }
    ++finished;
    if (got) permits.release();
  };
  // Async and blocking waiters share one queue.
  asio::co_spawn(rt::runtime().executor(), waiter(1), asio::detached);
  ASSERT_TRUE(eventually([&] { return permits.waiting() == 1; }));
  std::thread blocking([&] {
    bool got = permits.acquire(30s);
    {
      std::lock_guard lock(mu);
      order.push_back(got ? 2 : -2);
    }
    ++finished;
    if (got) permits.release();
  });
  ASSERT_TRUE(eventually([&] { return permits.waiting() == 2; }));
  asio::co_spawn(rt::runtime().executor(), waiter(3), asio::detached);
  ASSERT_TRUE(eventually([&] { return permits.waiting() == 3; }));

  // One that gives up in the meantime does not keep its place.
  EXPECT_FALSE(rt::block_on(permits.acquire_async(1ms)));
  EXPECT_FALSE(permits.acquire(1ms));
  EXPECT_EQ(permits.waiting(), 3u);

  permits.release();
  blocking.join();
  ASSERT_TRUE(eventually([&] { return finished == 3; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(permits.available(), 1u);
  EXPECT_EQ(permits.waiting(), 0u);
}

TEST_F(PoolTest, ClosesIdleAndOldConnections) {
  auto opts = options();
  auto pool = *db::Pool::open(opts);
  {
    auto a = pool->acquire();
    auto b = pool->acquire();
  }
  EXPECT_EQ(pool->size(), 2u);
  pool->close_expired(db::Clock::now());
  EXPECT_EQ(pool->idle(), 2u) << "fresh idle connections stay";
  pool->close_expired(db::Clock::now() + opts.idle_timeout);
  EXPECT_EQ(pool->size(), 0u);
  ASSERT_TRUE(pool->acquire()) << "a pool at rest opens a connection again";

  // Past its lifetime a connection is closed when given back, not reused.
  opts.max_lifetime = 0s;
  auto short_lived = *db::Pool::open(opts);
  EXPECT_EQ(short_lived->size(), 0u);
  ASSERT_TRUE(short_lived->acquire());
  EXPECT_EQ(short_lived->size(), 0u);
}

// Pools sharing a budget keep at most its idle connections between them,
// the most recently given back; the others close and reopen on their next
// use.
TEST_F(PoolTest, PoolsSharingABudgetKeepTheirMostRecentIdleConnections) {
  auto budget = std::make_shared<db::IdleBudget>(2);
  auto open = [&](const char* name) {
    auto opts = db::workspace_pool_options(root() / name);
    opts.idle_budget = budget;
    auto pool = db::Pool::open(opts);
    EXPECT_TRUE(pool) << pool.error().message;
    return *pool;
  };
  std::filesystem::create_directories(root());
  auto a = open("a.sqlite");
  auto b = open("b.sqlite");
  auto c = open("c.sqlite");
  EXPECT_EQ(budget->used(), 2u);
  EXPECT_EQ(a->size(), 0u) << "the one idle longest made room";
  EXPECT_EQ(b->size(), 1u);
  EXPECT_EQ(c->size(), 1u);

  exec(a, "CREATE TABLE t (x)");
  EXPECT_EQ(a->size(), 1u);
  EXPECT_EQ(b->size(), 0u);
  {
    auto first = c->acquire();
    auto second = c->acquire();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(c->size(), 2u) << "leased connections are not the budget's";
  }
  EXPECT_EQ(c->idle(), 2u) << "a pool never evicts its own";
  EXPECT_EQ(a->size(), 0u);
  EXPECT_EQ(budget->used(), 2u);

  // A pool that was let go reopens and still sees its data.
  ASSERT_TRUE(a->acquire()->db().tableExists("t"));
  c.reset();
  EXPECT_EQ(budget->used(), 1u) << "a closed pool gives its places back";
  a->close_expired(db::Clock::now() + a->options().idle_timeout);
  EXPECT_EQ(budget->used(), 0u);
}

// A lease closed at its end takes no idle place: the connections other
// pools keep stay, its permit comes back, and a write through it counts.
TEST_F(PoolTest, ALeaseClosedNowLeavesTheBudgetsIdleConnectionsAlone) {
  auto budget = std::make_shared<db::IdleBudget>(1);
  std::filesystem::create_directories(root());
  auto open = [&](const char* name) {
    auto opts = db::workspace_pool_options(root() / name);
    opts.idle_budget = budget;
    opts.max_connections = 1;
    auto pool = db::Pool::open(opts);
    EXPECT_TRUE(pool) << pool.error().message;
    return *pool;
  };
  auto a = open("a.sqlite");
  auto b = open("b.sqlite");
  ASSERT_EQ(b->idle(), 1u);
  ASSERT_EQ(a->size(), 0u);
  const auto start = a->write_generation();
  {
    auto lease = a->acquire();
    ASSERT_TRUE(lease) << lease.error().message;
    lease->db().exec("CREATE TABLE t (x)");
    lease->close_now();
  }
  EXPECT_EQ(a->size(), 0u);
  EXPECT_EQ(b->idle(), 1u) << "nothing was evicted";
  EXPECT_EQ(budget->used(), 1u);
  EXPECT_GT(a->write_generation(), start);
  auto again = a->acquire();  // the only permit came back
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(again->db().tableExists("t"));
}

// An evicted connection's memory is handed back by one trim after the burst
// of closes, and what was written through it stays.
TEST_F(PoolTest, ClosedConnectionsLeadToATrimAndKeepTheirData) {
  auto budget = std::make_shared<db::IdleBudget>(1);
  std::filesystem::create_directories(root());
  std::vector<PoolPtr> pools;
  const unsigned long trims_before = heap::trims_made();
  for (int i = 0; i < 8; ++i) {
    auto opts = db::workspace_pool_options(root() / ("w" + std::to_string(i) + ".sqlite"));
    opts.idle_budget = budget;
    auto pool = db::Pool::open(opts);
    ASSERT_TRUE(pool) << pool.error().message;
    exec(*pool, "CREATE TABLE t (x TEXT)");
    exec(*pool, "INSERT INTO t VALUES ('" + std::string(2000, 'a' + i) + "')");
    pools.push_back(*pool);
  }
  EXPECT_EQ(budget->used(), 1u) << "every pool but the last let its connection go";
  ASSERT_TRUE(eventually([&] { return heap::trims_made() > trims_before; }));
  for (int i = 0; i < 8; ++i) {
    auto lease = pools[i]->acquire();
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->db().execAndGet("SELECT x FROM t").getString(), std::string(2000, 'a' + i));
  }
}

TEST_F(PoolTest, OnlyLeasesThatWriteCountAsWrites) {
  auto pool = *db::Pool::open(options());
  exec(pool, "CREATE TABLE t (x)");
  const auto start = pool->write_generation();
  exec(pool, "SELECT * FROM t");
  auto read =
      rt::block_on(pool->read_here([](SQLite::Database& db) { return db.tableExists("t"); }));
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(pool->write_generation(), start);
  exec(pool, "INSERT INTO t VALUES (1)");
  EXPECT_EQ(pool->write_generation(), start + 1);
  ASSERT_TRUE(rt::block_on(pool->run([](SQLite::Database& db) { db.exec("DELETE FROM t"); })));
  EXPECT_EQ(pool->write_generation(), start + 2);
  // A change of the schema writes no row and still counts.
  exec(pool, "DROP TABLE t");
  EXPECT_EQ(pool->write_generation(), start + 3);
}

// In an idle budget's group (one upkeep for the group) and alone (one of
// its own); each upkeep ends once nothing is idle, and a connection given
// back later is looked after again.
TEST_F(PoolTest, BackgroundMaintenanceClosesIdleConnections) {
  for (const bool grouped : {true, false}) {
    auto opts = options();
    if (!grouped) opts.idle_budget.reset();
    opts.idle_timeout = 0s;
    opts.maintenance_interval = 5ms;
    auto pool = *db::Pool::open(opts);
    EXPECT_TRUE(eventually([&] { return pool->size() == 0; })) << grouped;
    exec(pool, "SELECT 1");
    EXPECT_TRUE(eventually([&] { return pool->size() == 0; })) << grouped;
  }
}

TEST_F(PoolTest, AFailedStatementGivesItsConnectionBack) {
  auto pool = *db::Pool::open(options());
  auto failed =
      rt::block_on(pool->run([](SQLite::Database& db) { db.exec("SELECT * FROM nowhere"); }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, db::ErrorKind::Sqlite);
  EXPECT_EQ(failed.error().message, "no such table: nowhere");
  EXPECT_EQ(pool->idle(), pool->size());
}

// A short read runs where the task runs when a connection is idle, and
// goes to the blocking pool otherwise, or when it finds the database
// locked, then with the busy timeout it is owed.
TEST_F(PoolTest, AShortReadRunsOnTheTasksThreadWhenItNeedNotWait) {
  auto pool = *db::Pool::open(options());
  exec(pool, "CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (42)");

  struct Attempt {
    std::thread::id thread;
    int busy_timeout;
  };
  std::vector<Attempt> attempts;
  bool locked_once = false;
  auto read = [&](db::Connection& conn) {
    attempts.push_back(
        {std::this_thread::get_id(), conn.db().execAndGet("PRAGMA busy_timeout").getInt()});
    if (locked_once && attempts.size() == 1)
      throw SQLite::Exception("database is locked", SQLITE_BUSY);
    return conn.db().execAndGet("SELECT x FROM t").getInt();
  };
  auto in_a_task =
      [&]() -> asio::awaitable<std::pair<std::thread::id, std::expected<int, db::Error>>> {
    const auto here = std::this_thread::get_id();
    auto r = co_await pool->read_here(read);
    co_return std::pair{here, std::move(r)};
  };

  {
    auto [task, value] = rt::block_on(in_a_task());
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(*value, 42);
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0].thread, task);
    EXPECT_EQ(attempts[0].busy_timeout, 0) << "the read here never waits for a lock";
    auto lease = pool->acquire();
    EXPECT_EQ(lease->db().execAndGet("PRAGMA busy_timeout").getInt(), 5000)
        << "and the connection gets it back";
  }

  attempts.clear();
  locked_once = true;
  {
    auto [task, value] = rt::block_on(in_a_task());
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(*value, 42);
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[0].thread, task);
    EXPECT_NE(attempts[1].thread, task) << "locked: tried again on the blocking pool";
    EXPECT_EQ(attempts[1].busy_timeout, 5000);
  }

  attempts.clear();
  locked_once = false;
  {
    auto held = pool->acquire();  // the only connection: none is idle now
    auto [task, value] = rt::block_on(in_a_task());
    ASSERT_TRUE(value) << value.error().message;
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_NE(attempts[0].thread, task);
    EXPECT_EQ(pool->size(), 2u) << "the blocking pool opened one";
  }
  EXPECT_EQ(pool->idle(), pool->size());
}

TEST_F(PoolTest, AShortReadsOtherFailuresAreNotTriedAgain) {
  auto pool = *db::Pool::open(options());
  int attempts = 0;
  auto read = [&](SQLite::Database& db) {
    ++attempts;
    db.exec("SELECT * FROM nowhere");
  };
  auto failed = rt::block_on(pool->read_here(read));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "no such table: nowhere");
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(pool->idle(), pool->size());
}

// Kept handles: the same one for the same text once let go, reset and
// unbound between uses; one held already makes a second of its own.
TEST_F(PoolTest, KeptHandlesComeBackResetAndUnbound) {
  auto pool = *db::Pool::open(options());
  auto lease = *pool->acquire();
  auto& conn = lease.connection();
  auto first_value = [](sqlite3_stmt* s) {
    EXPECT_EQ(sqlite3_step(s), SQLITE_ROW);
    return sqlite3_column_type(s, 0) == SQLITE_NULL ? -1 : sqlite3_column_int(s, 0);
  };
  sqlite3_stmt* kept = nullptr;
  {
    auto a = conn.handle("SELECT ?1");
    kept = a.get();
    sqlite3_bind_int(a.get(), 1, 7);
    EXPECT_EQ(first_value(a.get()), 7);
    auto b = conn.handle("SELECT ?1");
    EXPECT_NE(b.get(), kept);
    sqlite3_bind_int(b.get(), 1, 8);
    EXPECT_EQ(first_value(b.get()), 8);
  }
  auto again = conn.handle("SELECT ?1");
  EXPECT_EQ(again.get(), kept);
  EXPECT_EQ(first_value(again.get()), -1) << "nothing stays bound";
  EXPECT_THROW(conn.handle("SELEC 1"), SQLite::Exception);
}

}  // namespace
}  // namespace velk::testing
