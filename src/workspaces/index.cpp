/*
 * Keeps a map from workspace id to locator and database pool, together with a list of pointers
 * into that map ordered by recency. A scan fills the map from disk; later inserts and removals
 * change one id at a time and end in resort(), which rebuilds the pointer list. Lookups by id go
 * to the map, while the listings walk the pointers. Attaching a pool leaves the order untouched,
 * since only entries with a locator are listed.
 */
#include "workspaces/index.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "config/text.h"
#include "core/files.h"
#include "core/ids.h"
#include "core/log.h"

namespace velk {

namespace {

constexpr std::string_view kWorkspaceIndexTarget = "velk_lib::workspace_index";

// Drawn once, on first use, and fixed from then on: a seed that changed would send lookups to
// other buckets than the ones the keys were stored in.
std::size_t process_seed() {
  static const std::size_t seed = [] {
    std::random_device rd;
    return (static_cast<std::size_t>(rd()) << 32) ^ rd();
  }();
  return seed;
}

// Whether a directory entry could be a workspace, by its name alone.
bool workspace_name(std::string_view name) {
  return config::is_utf8(name) && !name.starts_with('.') && parse_uuid(name).has_value();
}

}  // namespace

std::size_t WorkspaceIndex::Hash::operator()(std::string_view s) const {
  // splitmix64 finaliser over the string's hash and the seed.
  std::uint64_t x = std::hash<std::string_view>{}(s) ^ process_seed();
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return static_cast<std::size_t>(x);
}

WorkspaceLocator WorkspaceLocator::from_config(std::filesystem::path root,
                                               const WorkspaceConfig& config) {
  WorkspaceLocator l;
  l.id = config.id;
  l.root = root.string();
  l.title = config.title;
  l.default_agent_id = config.default_agent_id;
  l.updated_at = config.updated_at;
  l.last_run_completed_at = config.last_run_completed_at;
  l.last_opened_at = config.last_opened_at;
  l.starred_at = config.starred_at;
  l.schedule_enabled = config.schedule.enabled;
  l.schedule_paused = config.schedule.paused;
  // Left empty for a disabled schedule, even though the configuration still carries a kind.
  if (config.schedule.enabled) l.schedule_kind = config.schedule.kind;
  return l;
}

WorkspaceIndex WorkspaceIndex::scan(const AppConfig& config) {
  WorkspaceIndex index;
  for (const auto& dir : config.expanded_workspace_dirs()) {
    auto entries = files::list_dir(dir);
    if (!entries) {
      log::warn(
          kWorkspaceIndexTarget,
          fmt::format("Skipping unreadable workspace dir: {}", files::os_error(entries.error())),
          {log::kv("path", dir.string())});
      continue;
    }
    // An entry the listing could not give is skipped; the rest still count.
    for (const auto& entry : *entries) {
      const std::string& name = entry.name;
      if (!workspace_name(name)) continue;
      const auto path = dir / name;
      // The listing's own entry type where it has one; only links (and
      // entries of unknown type) cost a stat, and are followed.
      using std::filesystem::file_type;
      if (entry.type != file_type::directory) {
        if (entry.type != file_type::symlink && entry.type != file_type::unknown) continue;
        std::error_code kind_ec;
        // The error-code overload returns false for a dangling link instead of throwing, so one
        // bad entry cannot end the scan.
        if (!std::filesystem::is_directory(path, kind_ec)) continue;
      }
      auto loaded = config::workspace_config::load(path);
      if (!loaded) continue;
      // Byte for byte: an upper-case directory never matches the id.
      if (loaded->id != name) continue;
      auto& kept = index.entries_[name];
      // A new id has just been given an empty entry, so a locator already present came from an
      // earlier directory: with the same id under A and then B, A's root stays.
      if (kept.locator) continue;
      kept.locator = WorkspaceLocator::from_config(path, *loaded);
    }
  }
  // One sort at the end orders exactly as sorting after every insertion.
  index.resort();
  return index;
}

void WorkspaceIndex::insert_config(std::filesystem::path root, const WorkspaceConfig& config) {
  // Only the locator is assigned, so a pool already attached under this id stays.
  entries_[config.id].locator = WorkspaceLocator::from_config(std::move(root), config);
  resort();
}

std::optional<WorkspaceLocator> WorkspaceIndex::remove_workspace(std::string_view id) {
  std::optional<WorkspaceLocator> removed;
  if (auto it = entries_.find(id); it != entries_.end()) {
    removed = std::move(it->second.locator);
    entries_.erase(it);
  }
  // Until this rebuild the list may still point at the erased entry; resort() clears it without
  // following the old pointers.
  resort();
  return removed;
}

std::optional<std::filesystem::path> WorkspaceIndex::root(std::string_view id) const {
  if (const auto* l = locator(id)) return std::filesystem::path(l->root);
  return std::nullopt;
}

// The pointer leads into the map's own node: it holds until the entry is removed or compact()
// remakes it, and insert_config() for the same id changes what it points at. An id that has only a
// pool gives null, as an unknown one does.
const WorkspaceLocator* WorkspaceIndex::locator(std::string_view id) const {
  auto it = entries_.find(id);
  return it == entries_.end() || !it->second.locator ? nullptr : &*it->second.locator;
}

// Needs no resort: an entry without a locator is not listed, and a rehash of the map moves none of
// the nodes the list points at.
void WorkspaceIndex::attach_pool(std::string id, std::shared_ptr<db::Pool> pool) {
  entries_[std::move(id)].pool = std::move(pool);
}

std::shared_ptr<db::Pool> WorkspaceIndex::pool(std::string_view id) const {
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second.pool;
}

std::vector<WorkspaceLocator> WorkspaceIndex::locators_sorted() const {
  std::vector<WorkspaceLocator> out;
  out.reserve(by_recency_.size());
  // Dereferenced unchecked, because resort() lists only entries that have a locator.
  for (const auto* entry : by_recency_) out.push_back(*entry->locator);
  return out;
}

std::vector<std::string> WorkspaceIndex::ids_by_recency() const {
  std::vector<std::string> out;
  out.reserve(by_recency_.size());
  for (const auto* entry : by_recency_) out.push_back(entry->locator->id);
  return out;
}

void WorkspaceIndex::compact() {
  // Copies, not moves: a moved string keeps its block.
  std::unordered_map<std::string, Entry, Hash, Eq> fresh;
  fresh.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) fresh.emplace(id, entry);
  entries_ = std::move(fresh);
  // The assignment freed the old nodes, so the pointers must be taken again from the new ones
  // before the list is read.
  resort();
}

void WorkspaceIndex::resort() {
  by_recency_.clear();
  for (const auto& [id, entry] : entries_)
    if (entry.locator) by_recency_.push_back(&entry);
  // Ids are unique among the entries, so no two compare equal and the unstable sort still gives
  // one fixed order: times 200, 100, 200 with ids c, a, b list as b, c, a.
  std::sort(by_recency_.begin(), by_recency_.end(), [](const Entry* a, const Entry* b) {
    const auto& l = *a->locator;
    const auto& r = *b->locator;
    if (l.updated_at != r.updated_at) return l.updated_at > r.updated_at;
    return l.id < r.id;
  });
}

std::string index_lock_error(std::string_view lock_text) {
  return fmt::format("Workspace index lock error: {}", lock_text);
}

}  // namespace velk
