// The in-memory catalogue of the workspaces found in the configured
// workspace directories: a locator (root and configuration summary) per
// workspace id, the ids by recency, and the open database pool of each
// workspace that has one.
//
// A plain value with no lock of its own: the application state keeps it
// behind a read/write lock that callers hold around every call (read for
// `root`, `pool`, `locator`, `locators_sorted`; write for the rest). Never
// take that lock while holding config::workspace_config::UPDATE_LOCK.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/app_config.h"
#include "config/workspace_config.h"

namespace velk::db {
class Pool;
}  // namespace velk::db

namespace velk {

// One workspace's summary, as fresh as the last configuration handed to
// `insert_config`. A plain value; copies are independent.
struct WorkspaceLocator {
  std::string id;
  // Kept as text: a std::filesystem::path also keeps its parsed
  // components, some 400 bytes more for every copy of every locator.
  std::string root;
  std::string title;
  std::string default_agent_id;
  std::int64_t updated_at = 0;  // the recency key, Unix ms
  std::int64_t last_run_completed_at = 0;
  std::int64_t last_opened_at = 0;
  std::int64_t starred_at = 0;
  bool schedule_enabled = false;
  bool schedule_paused = false;
  std::optional<ScheduleKind> schedule_kind;  // only while the schedule is enabled

  static WorkspaceLocator from_config(std::filesystem::path root, const WorkspaceConfig& config);

  bool operator==(const WorkspaceLocator&) const = default;
};

class WorkspaceIndex {
 public:
  // Every workspace found in the configured directories, visited in
  // configured order: a subdirectory whose name is a UUID equal to the `id`
  // of the configuration it holds. The first directory to hold an id wins.
  // Unlistable directories are logged and skipped; entries that are no
  // workspace are skipped silently. No pools.
  static WorkspaceIndex scan(const AppConfig& config);

  // Adds or replaces the locator of `config.id`, then re-sorts.
  void insert_config(std::filesystem::path root, const WorkspaceConfig& config);

  // Drops the workspace's pool handle and locator; the removed locator.
  std::optional<WorkspaceLocator> remove_workspace(std::string_view id);

  std::optional<std::filesystem::path> root(std::string_view id) const;
  const WorkspaceLocator* locator(std::string_view id) const;

  // Replaces any pool stored under the id (which need not have a locator).
  void attach_pool(std::string id, std::shared_ptr<db::Pool> pool);
  std::shared_ptr<db::Pool> pool(std::string_view id) const;

  // Copies of the locators, most recently updated first.
  std::vector<WorkspaceLocator> locators_sorted() const;
  std::vector<std::string> ids_by_recency() const;
  std::size_t size() const { return by_recency_.size(); }

  // Makes every entry again, in blocks taken now. The scan made them among
  // what loading each configuration took and freed, and start-up's opens
  // took and freed more around them: made again after those, they fill
  // the holes of pages already in use, and the pages they leave can go
  // back to the system.
  void compact();

  // Rebuilds the recency order: `updated_at` descending, then id ascending,
  // so that equal times still list the same way on every run.
  void resort();

 private:
  // Heterogeneous lookup by string_view, seeded per process so that the
  // iteration order is not something callers can come to rely on.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const;
  };
  struct Eq {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return a == b; }
  };
  // What the index keeps of one id, in one node: each workspace of a fleet
  // has one, and every node and copy of the id is another block among the
  // allocator's pages.
  struct Entry {
    std::optional<WorkspaceLocator> locator;
    std::shared_ptr<db::Pool> pool;
  };

  std::unordered_map<std::string, Entry, Hash, Eq> entries_;
  // The entries that have a locator, most recently updated first; a map's
  // entries stay where they are while others come and go.
  std::vector<const Entry*> by_recency_;
};

// What a caller answers when the index's lock is poisoned: "Workspace index
// lock error: {}" with the lock's text.
std::string index_lock_error(std::string_view lock_text);

}  // namespace velk
