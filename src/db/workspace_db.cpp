#include "db/workspace_db.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "core/files.h"
#include "core/runtime.h"
#include "core/thread_check.h"
#include "core/try.h"
#include "core/verify.h"
#include "db/migrations.h"
#include "db/recovery.h"

namespace velk::db {

namespace {

// Set on the threads of an OpeningThreads for their whole life.
thread_local bool t_opening_thread = false;

// `f` on one of `threads`, or on the blocking pool when there are none; the
// caller resumes on its own executor with the result, or with what `f`
// threw.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> blocking_step(F f, OpeningThreads* threads) {
  if (!threads) co_return co_await rt::blocking(std::move(f));
  co_return co_await rt::blocking_on(threads->executor(), std::move(f));
}

// One per database file that is being opened, has a live pool, or was last
// found open in another instance.
struct Slot {
  rt::AsyncMutex opening;  // held for the whole of an open
  // Guarded by Registry::mu:
  std::weak_ptr<Pool> live;
  files::LockFile lock;  // held while `holders` > 0, closed when it drops to 0
  std::size_t holders = 0;
  bool open_elsewhere = false;  // the latest try to take `lock` was refused
};

struct Registry {
  std::mutex mu;
  // Keyed by the file's text (a std::filesystem::path keeps its parts too).
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> slots;  // guarded by mu
};

// Process-wide: a workspace's lock and its live pool belong to the file on
// disk, which every state of the process shares; two states must meet in
// one entry to share the pool instead of refusing each other.
Registry& registry() {
  static Registry r;
  return r;
}

std::shared_ptr<Slot> slot_for(const std::string& key) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // Forget files nobody opens or uses any more; a refusal is remembered.
  std::erase_if(r.slots, [](const auto& entry) {
    const Slot& s = *entry.second;
    return entry.second.use_count() == 1 && s.live.expired() && s.holders == 0 && !s.open_elsewhere;
  });
  auto& slot = r.slots[key];
  if (!slot) slot = std::make_shared<Slot>();
  return slot;
}

std::shared_ptr<Pool> live_pool(Slot& slot) {
  std::lock_guard lock(registry().mu);
  return slot.live.lock();
}

void set_live(Slot& slot, const std::shared_ptr<Pool>& pool) {
  std::lock_guard lock(registry().mu);
  slot.live = pool;
}

// One share of this process's hold on a workspace lock. The last share
// closes the lock file, which lets the lock go.
class LockShare {
 public:
  explicit LockShare(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  LockShare(LockShare&& other) noexcept = default;
  LockShare& operator=(LockShare&&) = delete;
  LockShare(const LockShare&) = delete;
  LockShare& operator=(const LockShare&) = delete;
  ~LockShare() {
    if (!slot_) return;
    std::lock_guard lock(registry().mu);
    if (--slot_->holders == 0) slot_->lock = files::LockFile();
  }

 private:
  std::shared_ptr<Slot> slot_;
};

// What every clone of an open pool keeps alive: the pool, then the lock,
// released in that order.
struct HeldPool {
  LockShare lock;
  std::shared_ptr<Pool> pool;
};

// Takes a share of the workspace lock. Called by the slot's one opener, so
// nobody else starts a hold meanwhile; a pool whose last handle is going
// away may still hold it, and its share is then joined rather than taken
// again (a second flock of ours would refuse us).
std::expected<LockShare, std::string> share_lock(const std::shared_ptr<Slot>& slot,
                                                 const std::filesystem::path& file,
                                                 const std::filesystem::path& root) {
  auto& r = registry();
  {
    std::lock_guard lock(r.mu);
    if (slot->holders > 0) {
      ++slot->holders;
      return LockShare(slot);
    }
  }
  VELK_TRY(auto opened, files::LockFile::open(file));
  auto taken = opened.lock(LOCK_EX | LOCK_NB);
  std::lock_guard lock(r.mu);
  if (!taken) {
    if (taken.error() != EWOULDBLOCK) {
      return std::unexpected(
          fmt::format("Failed to lock {}: {}", file.string(), files::os_error(taken.error())));
    }
    slot->open_elsewhere = true;
    return std::unexpected(open_elsewhere_text(root));
  }
  slot->open_elsewhere = false;
  slot->lock = std::move(opened);
  slot->holders = 1;
  return LockShare(slot);
}

// The file itself with mode 0600 when it is missing; SQLite takes an empty
// file for a new database and copies its mode to the WAL and SHM files.
std::expected<void, std::string> create_private_file(const std::filesystem::path& file) {
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(files::os_error(errno));
  return {};
}

// The steps after the migrations, on the connection that ran them and
// before anybody else holds the pool: the whole open is then one visit to
// the blocking pool after the directory is made, where each hop there and
// back costs about as much as opening the file.
std::expected<void, std::string> recover_and_check(SQLite::Database& db,
                                                   const std::vector<RecoveryStep>& recovery) {
  VELK_TRY_VOID(sweep_orphaned_running_state(db));
  for (const auto& step : recovery) VELK_TRY_VOID(step(db));
  try {
    db.exec("PRAGMA foreign_keys = ON");
  } catch (const SQLite::Exception& e) {
    return std::unexpected(
        fmt::format("Failed to enable workspace foreign keys: {}", Error::from(e).message));
  }
  return {};
}

// Symbolic links resolved: one slot per file.
std::string slot_key(const std::filesystem::path& file) {
  std::error_code ec;
  auto key = std::filesystem::weakly_canonical(file, ec);
  if (ec) key = std::filesystem::absolute(file, ec);
  return key.native();
}

struct Located {
  std::filesystem::path file;
  std::string key;
};

}  // namespace

std::filesystem::path workspace_db_file(const std::filesystem::path& root) {
  return root / ".velk" / "data.sqlite";
}

std::filesystem::path workspace_lock_file(const std::filesystem::path& root) {
  return root / ".velk" / "lock";
}

std::string open_elsewhere_text(const std::filesystem::path& root) {
  return fmt::format("Workspace {} is open in another VELK instance.", root.string());
}

const std::shared_ptr<IdleBudget>& workspace_idle_budget() {
  static const auto budget = std::make_shared<IdleBudget>(kIdleWorkspaceConnections);
  return budget;
}

PoolOptions workspace_pool_options(const std::filesystem::path& file) {
  PoolOptions options;
  options.connect.file = file;
  options.idle_budget = workspace_idle_budget();
  return options;
}

boost::asio::awaitable<std::expected<std::shared_ptr<Pool>, std::string>> init_workspace_db(
    std::filesystem::path root, std::vector<RecoveryStep> recovery, OpeningThreads* threads) {
  // Closures with captures go into named locals before co_await (g++ 12,
  // see core/runtime.h).
  auto locate = [&root]() -> std::expected<Located, std::string> {
    auto file = workspace_db_file(root);
    if (auto made = files::create_private_dir(file.parent_path()); !made) {
      return std::unexpected(
          fmt::format("Failed to create workspace DB directory: {}", made.error()));
    }
    return Located{file, slot_key(file)};
  };
  VELK_CO_TRY(auto located, co_await blocking_step(std::move(locate), threads));

  auto slot = slot_for(located.key);
  auto opening = co_await slot->opening.lock();
  if (auto pool = live_pool(*slot)) co_return pool;

  // Nothing of the workspace is touched before its lock is ours. A failure
  // drops the pool inside the job, off the workers (closing may checkpoint
  // the log), and then the lock.
  auto open = [slot, file = located.file, lock_file = workspace_lock_file(root), &root,
               &recovery]() -> std::expected<std::shared_ptr<HeldPool>, std::string> {
    VELK_TRY(auto share, share_lock(slot, lock_file, root));
    VELK_TRY_VOID_FMT(create_private_file(file), "Failed to connect to workspace SQLite database");
    VELK_TRY_FMT(auto lease, Pool::open_leased(workspace_pool_options(file)),
                 "Failed to connect to workspace SQLite database");
    auto pool = lease.pool();
    VELK_TRY_VOID_FMT(migrate(lease.db(), workspace_migrations()), "Workspace DB migration failed");
    VELK_TRY_VOID(recover_and_check(lease.db(), recovery));
    // Closed, not kept idle: start-up opens every workspace and uses almost
    // none, and each connection kept (some 90 KB with its caches) would push
    // out one in use from the idle budget. The first use opens its own.
    lease.close_now();
    return std::make_shared<HeldPool>(HeldPool{std::move(share), std::move(pool)});
  };
  VELK_CO_TRY(auto held, co_await blocking_step(std::move(open), threads));

  // Every clone shares the one control block of `held`: when the last is
  // dropped the pool goes, then the lock.
  std::shared_ptr<Pool> handle(held, held->pool.get());
  set_live(*slot, handle);
  co_return handle;
}

OpeningThreads::OpeningThreads(std::size_t count)
    : io_(static_cast<int>(count)),
      guard_(boost::asio::make_work_guard(io_)),
      tasks_(boost::asio::make_strand(io_.get_executor())) {
  threads_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    threads_.emplace_back([this] {
      rt::require_own_thread();
      t_opening_thread = true;
      io_.run();
    });
  }
}

OpeningThreads::~OpeningThreads() {
  io_.stop();
  finish();
}

void OpeningThreads::finish() {
  VELK_VERIFY(!t_opening_thread);
  guard_.reset();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

bool open_elsewhere(const std::filesystem::path& root) {
  const auto key = slot_key(workspace_db_file(root));
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.slots.find(key);
  return it != r.slots.end() && it->second->open_elsewhere;
}

}  // namespace velk::db
