#include "commands/workspace_list.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "app/app_state.h"
#include "assistant/records/session.h"
#include "assistant/store/connection_reads.h"
#include "assistant/store/repository.h"
#include "core/heap.h"
#include "core/runtime.h"
#include "core/try.h"
#include "db/error.h"
#include "db/pool.h"
#include "db/workspace_db.h"
#include "workspaces/workspace.h"

namespace velk::commands {

namespace {

// A task waits for the user until it is acknowledged or answered.
constexpr std::string_view kWaiting =
    "attention_acknowledged_at IS NULL AND user_response_at IS NULL";

std::optional<std::string> text_or_none(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getString();
}

// What a workspace's database gave the list, kept while nothing was written
// through its pool since: the UI polls the list, and a fleet that sits
// still would otherwise have every database opened and read on every poll
// (most of them hold no connection between uses). One record a workspace,
// all of them in one vector: a fleet's thousand records made node by node
// would each pin a page of the heap among the freed ones.
struct Counted {
  const db::Pool* key = nullptr;  // the vector's order
  std::weak_ptr<db::Pool> pool;
  std::uint64_t generation = 0;
  // The default agent picks the manager session; another one reads afresh.
  std::size_t default_agent = 0;  // its hash
  std::int64_t messages = 0;
  std::int64_t running = 0;
  std::int64_t blocked = 0;
  std::int64_t failed = 0;
  std::shared_ptr<const AttentionTask> latest;  // most workspaces have none

  TaskAttentionSummary tasks() const {
    TaskAttentionSummary out{running, blocked, failed, std::nullopt};
    if (latest) out.latest = *latest;
    return out;
  }
};

std::size_t agent_key(std::string_view default_agent_id) {
  return std::hash<std::string_view>{}(default_agent_id);
}

class CountCache {
 public:
  // The kept record of `pool`'s workspace, when it still holds.
  std::optional<Counted> find(const std::shared_ptr<db::Pool>& pool,
                              std::string_view default_agent_id) {
    std::lock_guard lock(mu_);
    auto it = std::lower_bound(kept_.begin(), kept_.end(), pool.get(),
                               [](const Counted& c, const db::Pool* p) { return c.key < p; });
    if (it == kept_.end() || it->key != pool.get()) return std::nullopt;
    // Another pool at the same address (the workspace was removed and made
    // again), a write since, or another default agent: read afresh.
    if (it->pool.owner_before(pool) || pool.owner_before(it->pool) ||
        it->generation != pool->write_generation() ||
        it->default_agent != agent_key(default_agent_id))
      return std::nullopt;
    return *it;
  }

  // What a list found, in no order, replaces what was kept: the workspaces
  // not among it (removed ones) are forgotten.
  void replace(std::vector<Counted> counted) {
    std::sort(counted.begin(), counted.end(),
              [](const Counted& a, const Counted& b) { return a.key < b.key; });
    std::lock_guard lock(mu_);
    kept_.swap(counted);
  }

 private:
  std::mutex mu_;
  std::vector<Counted> kept_;  // by key; guarded by mu_
};

// Process-wide: a cache of what the workspaces' databases hold, keyed by
// their pools and checked against each one's write count before use, so it
// holds nothing a state owns.
CountCache& count_cache() {
  static CountCache cache;
  return cache;
}

// A list this short leaves too little behind to be worth a trim.
constexpr std::size_t kFewEntries = 16;

}  // namespace

std::expected<TaskAttentionSummary, std::string> workspace_task_attention_summary(
    SQLite::Database& db) {
  TaskAttentionSummary out;
  try {
    SQLite::Statement counts(
        db, fmt::format("SELECT COALESCE(SUM(CASE WHEN status = 'running' THEN 1 ELSE 0 END), 0), "
                        "COALESCE(SUM(CASE WHEN status = 'blocked' AND {0} THEN 1 ELSE 0 END), 0), "
                        "COALESCE(SUM(CASE WHEN status = 'failed' AND {0} THEN 1 ELSE 0 END), 0) "
                        "FROM workspace_tasks",
                        kWaiting));
    if (!counts.executeStep())
      return std::unexpected(std::string("Failed to count workspace task attention: no row"));
    out.running = counts.getColumn(0).getInt64();
    out.blocked = counts.getColumn(1).getInt64();
    out.failed = counts.getColumn(2).getInt64();
  } catch (const SQLite::Exception& e) {
    return std::unexpected(
        fmt::format("Failed to count workspace task attention: {}", db::Error::from(e).message));
  }
  try {
    SQLite::Statement latest(
        db, fmt::format("SELECT id, title, status, result_summary, error, updated_at "
                        "FROM workspace_tasks WHERE status IN ('blocked', 'failed') AND {} "
                        "ORDER BY CASE status WHEN 'blocked' THEN 0 ELSE 1 END, updated_at DESC "
                        "LIMIT 1",
                        kWaiting));
    if (latest.executeStep()) {
      AttentionTask t;
      t.id = latest.getColumn(0).getString();
      t.title = latest.getColumn(1).getString();
      t.status = latest.getColumn(2).getString();
      auto summary = text_or_none(latest.getColumn(3));
      auto error = text_or_none(latest.getColumn(4));
      t.summary = error ? error : summary;
      t.updated_at = latest.getColumn(5).getInt64();
      out.latest = std::move(t);
    }
  } catch (const SQLite::Exception& e) {
    return std::unexpected(fmt::format("Failed to load latest workspace attention task: {}",
                                       db::Error::from(e).message));
  }
  return out;
}

NextRunSeconds next_run_seconds(const agents::Scheduler& scheduler, agents::MonotonicInstant now) {
  NextRunSeconds out;
  for (const auto& [_, instance] : scheduler.instances) {
    std::uint64_t seconds = 0;
    if (instance.next_run_at && *instance.next_run_at > now)
      seconds = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(*instance.next_run_at - now).count());
    out.insert_or_assign(instance.agent_id, seconds);
  }
  return out;
}

WorkspaceListEntry workspace_list_entry(const WorkspaceLocator& locator, std::int64_t message_count,
                                        const TaskAttentionSummary& tasks,
                                        const NextRunSeconds& next_runs) {
  WorkspaceListEntry e;
  e.id = locator.id;
  e.title = locator.title;
  e.message_count = message_count;
  e.running_task_count = tasks.running;
  e.blocked_task_count = tasks.blocked;
  e.failed_task_count = tasks.failed;
  e.attention_task_count = tasks.blocked + tasks.failed;
  if (tasks.latest) {
    e.latest_attention_task_id = tasks.latest->id;
    e.latest_attention_task_title = tasks.latest->title;
    e.latest_attention_task_status = tasks.latest->status;
    e.latest_attention_task_summary = tasks.latest->summary;
    e.latest_attention_task_updated_at = tasks.latest->updated_at;
  }
  e.schedule_enabled = locator.schedule_enabled;
  e.schedule_paused = locator.schedule_paused;
  e.schedule_kind = locator.schedule_kind;
  if (locator.schedule_enabled && !locator.schedule_paused)
    if (auto it = next_runs.find(locator.default_agent_id); it != next_runs.end())
      e.next_run_in_seconds = it->second;
  e.unread =
      locator.last_run_completed_at > 0 && locator.last_run_completed_at > locator.last_opened_at;
  e.starred = locator.starred_at > 0;
  e.updated_at = locator.updated_at;
  return e;
}

void sort_workspace_list(std::vector<WorkspaceListEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
}

namespace {

struct MessageCount {
  std::int64_t messages = 0;
  bool read = true;  // false when a failure gave the 0
};

boost::asio::awaitable<MessageCount> count_messages(std::shared_ptr<db::Pool> pool,
                                                    std::string workspace_id,
                                                    std::string default_agent_id) {
  auto sessions = co_await assistant::store::list_non_task_sessions(pool);
  auto session = workspaces::select_workspace_session(
      sessions ? std::move(*sessions) : std::vector<assistant::AssistantSession>{},
      default_agent_id, workspace_id);
  if (!session) co_return MessageCount{0, sessions.has_value()};
  auto count = co_await assistant::store::count_session_chain_messages(pool, session->id, false);
  co_return count ? MessageCount{static_cast<std::int64_t>(*count), true} : MessageCount{0, false};
}

// The same on a connection the caller holds.
MessageCount count_messages_on(db::Connection& conn, const std::shared_ptr<db::Pool>& pool,
                               const std::string& workspace_id,
                               const std::string& default_agent_id) {
  auto sessions = assistant::store::read_non_task_sessions(conn);
  auto session = workspaces::select_workspace_session(
      sessions ? std::move(*sessions) : std::vector<assistant::AssistantSession>{},
      default_agent_id, workspace_id);
  if (!session) return MessageCount{0, sessions.has_value()};
  auto count = assistant::store::count_session_chain_messages_on(conn, pool, session->id, false);
  return count ? MessageCount{static_cast<std::int64_t>(*count), true} : MessageCount{0, false};
}

struct WorkspaceCounts {
  MessageCount counted;
  TaskAttentionSummary tasks;
};

}  // namespace

boost::asio::awaitable<std::int64_t> count_session_messages(std::shared_ptr<db::Pool> pool,
                                                            std::string workspace_id,
                                                            std::string default_agent_id) {
  auto counted = co_await count_messages(std::move(pool), std::move(workspace_id),
                                         std::move(default_agent_id));
  co_return counted.messages;
}

boost::asio::awaitable<std::expected<std::vector<WorkspaceListEntry>, std::string>> list_workspaces(
    std::shared_ptr<AppState> state) {
  using Result = std::expected<std::vector<WorkspaceListEntry>, std::string>;
  auto locators = state->workspace_index->read(
      [](const WorkspaceIndex& index) { return index.locators_sorted(); });
  if (!locators) co_return Result(std::unexpect, index_lock_error(locators.error()));
  NextRunSeconds next_runs;
  {
    auto scheduler = co_await state->scheduler->lock();
    next_runs = next_run_seconds(*scheduler, std::chrono::steady_clock::now());
  }
  std::vector<WorkspaceListEntry> out;
  out.reserve(locators->size());
  auto& cache = count_cache();
  // The workspaces whose counts are read afresh, in the list's order.
  struct Unread {
    std::size_t at;  // its place in `out`
    std::shared_ptr<db::Pool> pool;
    // Taken before reading: a write that lands meanwhile makes the next
    // call read again.
    std::uint64_t generation;
  };
  std::vector<Unread> unread;
  std::vector<Counted> counted;  // what the cache keeps next
  counted.reserve(locators->size());
  for (const auto& locator : *locators) {
    VELK_CO_TRY(auto pool, co_await state->workspace_db(locator.id));
    if (auto kept = cache.find(pool, locator.default_agent_id)) {
      out.push_back(workspace_list_entry(locator, kept->messages, kept->tasks(), next_runs));
      counted.push_back(std::move(*kept));
      continue;
    }
    const auto generation = pool->write_generation();
    unread.push_back(Unread{out.size(), std::move(pool), generation});
    out.emplace_back();
  }
  // All of them in one job, each on one connection (its sessions, its
  // count and its task summary): most of a fleet's databases hold no
  // connection at rest, and a hop to the blocking pool and back for each
  // read, or even for each workspace, cost more than the reads.
  using Read = std::expected<WorkspaceCounts, std::string>;
  auto read_all = [&unread, &locators]() -> std::vector<Read> {
    // Those that keep an idle connection first: read in the list's order,
    // the ones opened for the others would take the idle connections'
    // places (the budget closes the one idle longest), and these would
    // then be opened again too.
    std::vector<std::size_t> order(unread.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // The others are read on a connection closed here once read: kept,
    // each would push out an idle one that is in use, closed by another
    // thread of the blocking pool, and the memory each open takes would
    // then be freed by that thread, away from this one.
    std::vector<bool> kept_idle(unread.size());
    for (std::size_t i = 0; i < order.size(); ++i) kept_idle[i] = unread[i].pool->idle() > 0;
    std::stable_partition(order.begin(), order.end(), [&](std::size_t i) { return kept_idle[i]; });
    std::vector<Read> reads(unread.size(), Read(std::unexpect));
    for (const std::size_t i : order) {
      const auto& u = unread[i];
      const auto& locator = (*locators)[u.at];
      auto lease = u.pool->acquire();
      if (!lease) {
        reads[i] = std::unexpected(
            fmt::format("Failed to count workspace task attention: {}", lease.error().text()));
        continue;
      }
      WorkspaceCounts counts;
      counts.counted =
          count_messages_on(lease->connection(), u.pool, locator.id, locator.default_agent_id);
      auto tasks = workspace_task_attention_summary(lease->db());
      if (!kept_idle[i]) lease->close_now();
      if (!tasks) {
        reads[i] = std::unexpected(std::move(tasks).error());
        continue;
      }
      counts.tasks = std::move(*tasks);
      reads[i] = std::move(counts);
    }
    return reads;
  };
  std::vector<Read> reads;
  if (!unread.empty()) reads = co_await rt::blocking(std::move(read_all));
  for (std::size_t i = 0; i < unread.size(); ++i) {
    const auto& u = unread[i];
    const auto& locator = (*locators)[u.at];
    if (!reads[i]) co_return Result(std::unexpect, std::move(reads[i]).error());
    const auto& counts = *reads[i];
    out[u.at] = workspace_list_entry(locator, counts.counted.messages, counts.tasks, next_runs);
    if (!counts.counted.read) continue;
    std::shared_ptr<const AttentionTask> latest;
    if (counts.tasks.latest) latest = std::make_shared<const AttentionTask>(*counts.tasks.latest);
    counted.push_back(Counted{u.pool.get(), u.pool, u.generation,
                              agent_key(locator.default_agent_id), counts.counted.messages,
                              counts.tasks.running, counts.tasks.blocked, counts.tasks.failed,
                              std::move(latest)});
  }
  cache.replace(std::move(counted));
  // The answer of a fleet (its entries, then their JSON) is freed in small
  // pieces once sent, and glibc keeps those pages: a list polled every few
  // seconds would hold a few megabytes it no longer uses. They go back to
  // the system once the answer is gone (heap::release_free_pages_soon waits
  // for a quiet spell, then trims on a thread of its own).
  if (out.size() > kFewEntries) heap::release_free_pages_soon();
  sort_workspace_list(out);
  co_return out;
}

}  // namespace velk::commands

namespace velk::commands {

boost::asio::awaitable<CallResult> workspace_list(AppHandle app, Args) {
  VELK_CO_TRY(auto entries, co_await list_workspaces(app.state));
  co_return json::to_value(entries);
}

}  // namespace velk::commands
