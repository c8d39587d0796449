#include "db/workspace_db.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <map>
#include <utility>

#include "assistant/repository_recovery.h"
#include "core/files.h"
#include "core/runtime.h"
#include "db/migrations.h"
#include "db/recovery.h"

namespace velk::db {

namespace {

// One per database file that is being opened or has a live pool.
struct Slot {
  rt::AsyncMutex opening;    // held for the whole of an open
  std::weak_ptr<Pool> live;  // guarded by Registry::mu
};

struct Registry {
  std::mutex mu;
  std::map<std::filesystem::path, std::shared_ptr<Slot>> slots;  // guarded by mu
};

Registry& registry() {
  static Registry r;
  return r;
}

std::shared_ptr<Slot> slot_for(const std::filesystem::path& key) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // Forget files nobody opens or uses any more.
  std::erase_if(r.slots, [](const auto& entry) {
    return entry.second.use_count() == 1 && entry.second->live.expired();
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

// The file itself with mode 0600 when it is missing; SQLite takes an empty
// file for a new database and copies its mode to the WAL and SHM files.
std::expected<void, std::string> create_private_file(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(files::os_error(errno));
  ::close(fd);
  return {};
}

// The steps after the migrations, on the connection that ran them and
// before anybody else holds the pool: the whole open is then one visit to
// the blocking pool, where each hop there and back costs about as much as
// opening the file.
std::expected<void, std::string> recover_and_check(SQLite::Database& db) {
  if (auto swept = sweep_orphaned_running_state(db); !swept) return swept;
  if (auto recovered = repository::recover_stale_runs(db); !recovered) return recovered;
  try {
    db.exec("PRAGMA foreign_keys = ON");
  } catch (const SQLite::Exception& e) {
    return std::unexpected(
        fmt::format("Failed to enable workspace foreign keys: {}", Error::from(e).message));
  }
  return {};
}

struct Located {
  std::filesystem::path file;
  std::filesystem::path key;  // symbolic links resolved: one slot per file
};

}  // namespace

std::filesystem::path workspace_db_file(const std::filesystem::path& root) {
  return root / ".velk" / "data.sqlite";
}

PoolOptions workspace_pool_options(const std::filesystem::path& file) {
  PoolOptions options;
  options.connect.file = file;
  return options;
}

boost::asio::awaitable<std::expected<std::shared_ptr<Pool>, std::string>> init_workspace_db(
    std::filesystem::path root) {
  using Result = std::expected<std::shared_ptr<Pool>, std::string>;

  // Closures with captures go into named locals before co_await (g++ 12,
  // see core/runtime.h).
  auto locate = [&root]() -> std::expected<Located, std::string> {
    auto file = workspace_db_file(root);
    if (auto made = files::create_private_dir(file.parent_path()); !made) {
      return std::unexpected(
          fmt::format("Failed to create workspace DB directory: {}", made.error()));
    }
    std::error_code ec;
    auto key = std::filesystem::weakly_canonical(file, ec);
    if (ec) key = std::filesystem::absolute(file, ec);
    return Located{file, key};
  };
  auto located = co_await rt::blocking(std::move(locate));
  if (!located) co_return std::unexpected(std::move(located.error()));

  auto slot = slot_for(located->key);
  auto opening = co_await slot->opening.lock();
  if (auto pool = live_pool(*slot)) co_return pool;

  auto open = [file = located->file]() -> Result {
    if (auto made = create_private_file(file); !made) {
      return std::unexpected(
          fmt::format("Failed to connect to workspace SQLite database: {}", made.error()));
    }
    auto pool = Pool::open(workspace_pool_options(file));
    if (!pool) {
      return std::unexpected(
          fmt::format("Failed to connect to workspace SQLite database: {}", pool.error().message));
    }
    auto lease = (*pool)->acquire();
    if (!lease) {
      return std::unexpected(
          fmt::format("Workspace DB migration failed: {}", lease.error().message));
    }
    if (auto migrated = migrate(lease->db(), workspace_migrations()); !migrated) {
      return std::unexpected(fmt::format("Workspace DB migration failed: {}", migrated.error()));
    }
    // A failure drops the pool here, off the workers (closing may
    // checkpoint the log).
    if (auto ready = recover_and_check(lease->db()); !ready) return std::unexpected(std::move(ready.error()));
    return std::move(*pool);
  };
  auto opened = co_await rt::blocking(std::move(open));
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  auto pool = std::move(*opened);

  set_live(*slot, pool);
  co_return pool;
}

}  // namespace velk::db
