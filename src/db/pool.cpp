#include "db/pool.h"

#include <chrono>

#include <boost/asio/post.hpp>

#include "core/log.h"

namespace velk::db {

namespace asio = boost::asio;

namespace {


long long as_ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Holds only a weak reference, so that a pool nobody uses any more is not
// kept alive by its own upkeep; the loop ends at the first tick after the
// pool is gone. (No cancellation on destruction: a pool may outlive the run
// time, which stops before the application state is released.)
asio::awaitable<void> maintain(std::weak_ptr<Pool> weak, Clock::duration every) {
  for (;;) {
    co_await rt::sleep(every);
    auto pool = weak.lock();
    if (!pool) co_return;
    // Closing may checkpoint the log: off the workers, and so is the last
    // release of the pool should this be its last holder.
    auto tidy = [pool = std::move(pool)]() mutable {
      pool->close_expired(Clock::now());
      pool.reset();
    };
    co_await rt::blocking(std::move(tidy));
  }
}

// Closes a connection on the blocking pool.
void close_elsewhere(std::unique_ptr<Connection> conn) {
  asio::post(rt::runtime().blocking_executor(), [conn = std::move(conn)]() mutable { conn.reset(); });
}

}  // namespace

bool detail::is_locked(const Error& e) {
  if (e.kind != ErrorKind::Sqlite) return false;
  const int primary = e.code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

Lease::~Lease() { give_back(); }

void Lease::give_back() noexcept {
  if (pool_ && conn_) pool_->checkin(std::move(conn_));
  pool_.reset();
}

Pool::Pool(Private, PoolOptions options)
    : options_(std::move(options)), permits_(options_.max_connections) {}

Pool::~Pool() = default;

std::expected<std::shared_ptr<Pool>, Error> Pool::open(PoolOptions options) {
  auto pool = std::make_shared<Pool>(Private{}, std::move(options));
  VELK_TRY_VOID(pool->acquire());
  pool->start_maintenance();
  return pool;
}

void Pool::start_maintenance() {
  rt::spawn(maintain(weak_from_this(), options_.maintenance_interval),
            "workspace database pool maintenance");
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
      auto candidate = std::move(idle_.back());
      idle_.pop_back();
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
    log::warn(
        kLogTarget, "Slow database connection acquire",
        {log::kv("elapsed_ms", as_ms(waited)), log::kv("path", options_.connect.file.string())});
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
      conn = std::move(idle_.back());
      idle_.pop_back();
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
  if (now - conn->opened_at() >= options_.max_lifetime) {
    // Closing may checkpoint the log: never on a worker (a short read
    // gives its connection back there).
    if (rt::on_worker_thread()) close_elsewhere(std::move(conn));
    else conn.reset();
    std::lock_guard lock(mu_);
    --open_;
  } else {
    conn->mark_idle(now);
    std::lock_guard lock(mu_);
    idle_.push_back(std::move(conn));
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
