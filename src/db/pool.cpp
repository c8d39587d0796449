#include "db/pool.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "core/log.h"

namespace velk::db {

namespace asio = boost::asio;

namespace {

long long as_ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

// Holds only a weak reference, so that a pool nobody uses any more is not
// kept alive by its own upkeep; the loop ends at the first tick after the
// pool is gone, or that finds it keeping no idle connection (the next one
// given back starts it again). (No cancellation on destruction: a pool may
// outlive the run time, which stops before the application state is
// released.)
asio::awaitable<void> maintain_pool(std::weak_ptr<Pool> weak, Clock::duration every) {
  for (;;) {
    co_await rt::sleep(every);
    auto pool = weak.lock();
    if (!pool) co_return;
    if (pool->end_maintenance_if_idle_empty()) co_return;
    // Closing may checkpoint the log: off the workers, and so is the last
    // release of the pool should this be its last holder.
    auto tidy = [pool = std::move(pool)]() mutable {
      pool->close_expired(Clock::now());
      pool.reset();
    };
    co_await rt::blocking(std::move(tidy));
  }
}

// The same for the pools of an idle budget's group, by one task; it ends
// at the first tick that finds no pool of the group keeping an idle
// connection, or that a newer upkeep took over.
asio::awaitable<void> maintain_group(std::weak_ptr<IdleBudget> weak, std::uint64_t upkeep,
                                     Clock::duration every) {
  for (;;) {
    co_await rt::sleep(every);
    auto budget = weak.lock();
    if (!budget) co_return;
    auto pools = budget->holders_to_tidy(upkeep);
    budget.reset();
    if (pools.empty()) co_return;
    auto tidy = [pools = std::move(pools)]() mutable {
      const auto now = Clock::now();
      for (auto& pool : pools) pool->close_expired(now);
      pools.clear();
    };
    co_await rt::blocking(std::move(tidy));
  }
}

namespace {

// The connections posted to be closed and not closed yet.
struct Closing {
  std::mutex mu;
  std::condition_variable done;
  std::size_t pending = 0;  // guarded by mu
};
// Process-wide: the closes run on the run time's blocking pool, which is
// the process's, and wait_for_closes waits for them whatever state posted
// them.
Closing& closing() {
  static Closing c;
  return c;
}

// One connection on its way to be closed: closed when this is destroyed,
// whether its job ran or the run time dropped it.
class ToClose {
 public:
  explicit ToClose(std::unique_ptr<Connection> conn) : conn_(std::move(conn)) {
    std::lock_guard lock(closing().mu);
    ++closing().pending;
  }
  ToClose(ToClose&& other) noexcept = default;
  ToClose& operator=(ToClose&&) = delete;
  ~ToClose() {
    if (!conn_) return;
    conn_.reset();
    auto& c = closing();
    {
      std::lock_guard lock(c.mu);
      --c.pending;
    }
    c.done.notify_all();
  }

 private:
  std::unique_ptr<Connection> conn_;
};

// Closes a connection on the blocking pool.
void close_elsewhere(std::unique_ptr<Connection> conn) {
  asio::post(rt::runtime().blocking_executor(),
             [closed = ToClose(std::move(conn))]() mutable { auto done = std::move(closed); });
}

// Closes a connection here, or on the blocking pool from a worker (closing
// may checkpoint the log; a short read gives its connection back there).
void close_off_workers(std::unique_ptr<Connection> conn) {
  if (!conn) return;
  if (rt::on_worker_thread())
    close_elsewhere(std::move(conn));
  else
    conn.reset();
}

// The connection another pool gave up for one given back: closed by another
// thread of the blocking pool, so that its close (the last connection of a
// database checkpoints the log and removes it) is not paid by whoever gave
// the other one back, a list reading a fleet say, once for each database
// past the budget.
void close_evicted(std::unique_ptr<Connection> conn) {
  if (!conn) return;
  if (rt::on_worker_thread() || rt::on_blocking_pool())
    close_elsewhere(std::move(conn));
  else
    conn.reset();
}

}  // namespace

void wait_for_closes() {
  rt::require_may_block();
  auto& c = closing();
  std::unique_lock lock(c.mu);
  c.done.wait(lock, [&] { return c.pending == 0; });
}

std::size_t IdleBudget::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

bool IdleBudget::take(const Pool& pool, std::unique_ptr<Connection>& evicted) {
  std::vector<std::weak_ptr<Pool>> others;
  {
    std::lock_guard lock(mu_);
    if (used_ < limit_) {
      ++used_;
      return true;
    }
    others.reserve(holders_.size());
    for (const auto& [p, weak] : holders_)
      if (p != &pool) others.push_back(weak);
  }
  std::shared_ptr<Pool> victim;
  Clock::time_point oldest{};
  for (const auto& weak : others) {
    auto p = weak.lock();
    if (!p) continue;
    auto since = p->oldest_idle_since();
    if (since && (!victim || *since < oldest)) {
      victim = std::move(p);
      oldest = *since;
    }
  }
  if (!victim) return false;
  evicted = victim->evict_oldest();
  std::lock_guard lock(mu_);
  if (used_ >= limit_) return false;
  ++used_;
  return true;
}

void IdleBudget::give_back(std::size_t n) {
  std::lock_guard lock(mu_);
  used_ -= std::min(n, used_);
}

bool IdleBudget::enlist(const Pool* pool, std::weak_ptr<Pool> weak, Clock::duration every,
                        std::uint64_t& upkeep) {
  std::lock_guard lock(mu_);
  holders_.emplace_back(pool, std::move(weak));
  if (ticking_ && every_ <= every) return false;
  ticking_ = true;
  every_ = every;
  upkeep = ++upkeep_;
  return true;
}

std::vector<std::shared_ptr<Pool>> IdleBudget::holders_to_tidy(std::uint64_t upkeep) {
  std::vector<std::shared_ptr<Pool>> out;
  std::lock_guard lock(mu_);
  if (upkeep != upkeep_) return out;
  for (const auto& [_, weak] : holders_)
    if (auto pool = weak.lock()) out.push_back(std::move(pool));
  if (out.empty()) ticking_ = false;
  return out;
}

void IdleBudget::delist(const Pool* pool) {
  std::lock_guard lock(mu_);
  std::erase_if(holders_, [pool](const auto& entry) { return entry.first == pool; });
}

bool detail::is_locked(const Error& e) {
  if (e.kind != ErrorKind::Sqlite) return false;
  const int primary = e.code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn)
    : pool_(std::move(pool)),
      conn_(std::move(conn)),
      changes_at_start_(sqlite3_total_changes64(conn_->db().getHandle())),
      commits_at_start_(conn_->commits()) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    changes_at_start_ = other.changes_at_start_;
    commits_at_start_ = other.commits_at_start_;
  }
  return *this;
}

Lease::~Lease() { give_back(); }

template <class Hand>
void Lease::end(Hand hand) noexcept {
  if (pool_ && conn_) {
    if (sqlite3_total_changes64(conn_->db().getHandle()) != changes_at_start_ ||
        conn_->commits() != commits_at_start_)
      pool_->writes_.fetch_add(1, std::memory_order_acq_rel);
    hand(*pool_, std::move(conn_));
  }
  pool_.reset();
}

void Lease::give_back() noexcept {
  end([](Pool& pool, std::unique_ptr<Connection> conn) { pool.checkin(std::move(conn)); });
}

void Lease::close_now() noexcept {
  end([](Pool& pool, std::unique_ptr<Connection> conn) { pool.close_leased(std::move(conn)); });
}

Pool::Pool(Private, PoolOptions options)
    : options_(std::move(options)), permits_(options_.max_connections) {}

Pool::~Pool() {
  if (options_.idle_budget && !idle_.empty()) {
    options_.idle_budget->give_back(idle_.size());
    options_.idle_budget->delist(this);
  }
}

std::unique_ptr<Connection> Pool::pop_idle_locked() {
  auto conn = std::move(idle_.back());
  idle_.pop_back();
  if (options_.idle_budget) {
    options_.idle_budget->give_back(1);
    if (idle_.empty()) options_.idle_budget->delist(this);
  }
  return conn;
}

std::optional<Clock::time_point> Pool::oldest_idle_since() const {
  std::lock_guard lock(mu_);
  if (idle_.empty()) return std::nullopt;
  return idle_.front()->idle_since();
}

std::unique_ptr<Connection> Pool::evict_oldest() {
  std::lock_guard lock(mu_);
  if (idle_.empty()) return nullptr;
  auto conn = std::move(idle_.front());
  idle_.erase(idle_.begin());
  --open_;
  if (options_.idle_budget) {
    options_.idle_budget->give_back(1);
    if (idle_.empty()) options_.idle_budget->delist(this);
  }
  return conn;
}

std::expected<std::shared_ptr<Pool>, Error> Pool::open(PoolOptions options) {
  // The first connection goes back to the pool as the lease ends.
  VELK_TRY(auto lease, open_leased(std::move(options)));
  return lease.pool();
}

std::expected<Lease, Error> Pool::open_leased(PoolOptions options) {
  auto pool = std::make_shared<Pool>(Private{}, std::move(options));
  return pool->acquire();
}

bool Pool::start_maintenance_locked() {
  if (maintaining_) return false;
  maintaining_ = true;
  return true;
}

void Pool::spawn_maintenance() {
  rt::spawn(maintain_pool(weak_from_this(), options_.maintenance_interval),
            "workspace database pool maintenance");
}

void Pool::spawn_group_maintenance(std::uint64_t upkeep) {
  rt::spawn(maintain_group(options_.idle_budget, upkeep, options_.maintenance_interval),
            "workspace database pools maintenance");
}

bool Pool::end_maintenance_if_idle_empty() {
  std::lock_guard lock(mu_);
  if (!idle_.empty()) return false;
  maintaining_ = false;
  return true;
}

std::expected<Lease, Error> Pool::acquire() {
  rt::require_may_block();
  auto waited_since = Clock::now();
  if (!permits_.acquire(options_.acquire_timeout)) return std::unexpected(timed_out());
  return checkout(Granted{}, waited_since);
}

std::expected<Lease, Error> Pool::checkout(Granted, Clock::time_point waited_since) {
  std::unique_ptr<Connection> conn;
  std::vector<std::unique_ptr<Connection>> retired;
  auto now = Clock::now();
  {
    std::lock_guard lock(mu_);
    while (!idle_.empty() && !conn) {
      auto candidate = pop_idle_locked();
      if (now - candidate->opened_at() >= options_.max_lifetime) {
        retired.push_back(std::move(candidate));
        --open_;
      } else {
        conn = std::move(candidate);
      }
    }
  }
  retired.clear();  // closed outside the lock

  if (conn && !conn->ping()) {
    conn.reset();
    std::lock_guard lock(mu_);
    --open_;
  }
  if (!conn) {
    auto opened = Connection::open(options_.connect);
    if (!opened) {
      permits_.release();
      return std::unexpected(std::move(opened.error()));
    }
    conn = std::move(*opened);
    std::lock_guard lock(mu_);
    ++open_;
  }

  auto waited = Clock::now() - waited_since;
  if (waited > options_.slow_acquire) {
    log::warn(kLogTarget, "Slow database connection acquire",
              {log::kv("elapsed_ms", as_ms(waited)), log::kv("path", options_.connect.file)});
  }
  return Lease(shared_from_this(), std::move(conn));
}

std::optional<Lease> Pool::checkout_idle() {
  if (!permits_.try_acquire()) return std::nullopt;
  std::unique_ptr<Connection> conn;
  {
    std::lock_guard lock(mu_);
    // Past its lifetime it would be closed here, on the task's thread:
    // that is left to a checkout on the blocking pool.
    if (!idle_.empty() && Clock::now() - idle_.back()->opened_at() < options_.max_lifetime) {
      conn = pop_idle_locked();
    }
  }
  if (!conn) {
    permits_.release();
    return std::nullopt;
  }
  if (!conn->ping()) {
    // Closed on the blocking pool, as every connection is; a later
    // checkout opens a new one.
    close_elsewhere(std::move(conn));
    {
      std::lock_guard lock(mu_);
      --open_;
    }
    permits_.release();
    return std::nullopt;
  }
  return Lease(shared_from_this(), std::move(conn));
}

void Pool::checkin(std::unique_ptr<Connection> conn) noexcept {
  auto now = Clock::now();
  std::unique_ptr<Connection> evicted;
  bool keep = now - conn->opened_at() < options_.max_lifetime;
  if (keep) {
    conn->mark_idle(now);
    if (options_.idle_budget) keep = options_.idle_budget->take(*this, evicted);
  }
  close_evicted(std::move(evicted));
  if (keep) {
    bool start = false;
    std::uint64_t upkeep = 0;
    {
      std::lock_guard lock(mu_);
      const bool first = idle_.empty();
      idle_.push_back(std::move(conn));
      if (!options_.idle_budget)
        start = start_maintenance_locked();
      else if (first)
        start = options_.idle_budget->enlist(this, weak_from_this(), options_.maintenance_interval,
                                             upkeep);
    }
    if (start && options_.idle_budget)
      spawn_group_maintenance(upkeep);
    else if (start)
      spawn_maintenance();
  } else {
    close_off_workers(std::move(conn));
    std::lock_guard lock(mu_);
    --open_;
  }
  permits_.release();
}

void Pool::close_leased(std::unique_ptr<Connection> conn) noexcept {
  close_off_workers(std::move(conn));
  {
    std::lock_guard lock(mu_);
    --open_;
  }
  permits_.release();
}

void Pool::close_expired(Clock::time_point now) {
  rt::require_may_block();
  std::vector<std::unique_ptr<Connection>> retired;
  {
    std::lock_guard lock(mu_);
    std::vector<std::unique_ptr<Connection>> kept;
    for (auto& conn : idle_) {
      bool expired = now - conn->idle_since() >= options_.idle_timeout ||
                     now - conn->opened_at() >= options_.max_lifetime;
      (expired ? retired : kept).push_back(std::move(conn));
    }
    idle_ = std::move(kept);
    open_ -= retired.size();
    if (options_.idle_budget && !retired.empty()) {
      options_.idle_budget->give_back(retired.size());
      if (idle_.empty()) options_.idle_budget->delist(this);
    }
  }
}

Error Pool::timed_out() const {
  return Error{ErrorKind::PoolTimedOut, 0,
               fmt::format("no database connection became free within {} ms",
                           as_ms(options_.acquire_timeout))};
}

std::size_t Pool::size() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::size_t Pool::idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

}  // namespace velk::db
