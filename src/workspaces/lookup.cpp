/*
 * Finds the workspace database that holds a session or a run by trying a remembered hint first and
 * then asking the databases one by one in order of recency. What a search finds is written back to
 * the hints, so the next lookup of that id can go straight to its database. Every hinted answer is
 * confirmed by reading the row, and a hint that fails is dropped before the full search. The
 * remaining functions read configuration: a provider connection, the current execution settings of
 * a session's agent, and the full paths of its images.
 */
#include "workspaces/lookup.h"

#include <fmt/format.h>

#include "config/workspace_config.h"
#include "core/runtime.h"
#include "core/try.h"
#include "db/pool.h"

namespace velk::workspaces::lookup {

std::expected<std::vector<WorkspaceLocator>, std::string> locators_by_recency(
    WorkspaceServices& services) {
  // The read hands out copies, so the callers can open databases one after another without holding
  // the index lock.
  VELK_TRY_FMT(auto locators, services.index().read([](const WorkspaceIndex& index) {
    return index.locators_sorted();
  }),
               "Workspace index lock error");
  return locators;
}

// Returns a reference into the context, which must outlive its use. The result can itself be
// empty, when neither id is set.
const std::optional<std::string>& session_workspace(const assistant::SessionContext& context) {
  return context.workspace_id ? context.workspace_id : context.agent_workspace_id;
}

// Packs the 32 hex digits into two 64-bit halves, so nothing is lost and equal keys mean equal
// ids. For example 0000002a-0000-0000-0000-00000000000f gives hi 0x2a00000000 and lo 0xf. An
// upper-case digit or a misplaced hyphen gives none.
std::optional<Places::Key> Places::key_of(std::string_view id) {
  // Exactly the form new ids take: the database compares text, so another
  // spelling of the same UUID is another id.
  if (id.size() != 36) return std::nullopt;
  Key key;
  int digits = 0;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return std::nullopt;
      continue;
    }
    std::uint64_t v;
    if (c >= '0' && c <= '9')
      v = static_cast<std::uint64_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v = static_cast<std::uint64_t>(c - 'a' + 10);
    else
      return std::nullopt;
    // Hyphens are not counted in digits, so the first 16 hex digits go to hi and the last 16 to
    // lo, and no bits are shifted out of either.
    auto& half = digits < 16 ? key.hi : key.lo;
    half = half << 4 | v;
    ++digits;
  }
  return key;
}

std::optional<std::string> Places::find(std::string_view session_id) const {
  auto key = key_of(session_id);
  if (!key) return std::nullopt;
  std::lock_guard lock(mu_);
  auto it = places_.find(*key);
  if (it == places_.end()) return std::nullopt;
  // The copy is made while the lock is still held, as a later remember() may clear the strings.
  return workspaces_[it->second];
}

void Places::remember(std::string_view session_id, std::string_view workspace_id) {
  auto key = key_of(session_id);
  if (!key) return;
  std::lock_guard lock(mu_);
  // Only an id not yet known triggers the reset; a known one is replaced in place. All three
  // containers go together, because the numbers in places_ and workspace_slots_ are positions in
  // workspaces_.
  if (places_.size() >= kLimit && !places_.contains(*key)) {
    places_.clear();
    workspaces_.clear();
    workspace_slots_.clear();
  }
  // Each workspace id is stored once as text and named by its position: the first gets 0, the
  // second 1, and a repeated one gets its earlier number back. The size is read before the append,
  // so it is the position the new string will take.
  auto [slot, added] = workspace_slots_.try_emplace(std::string(workspace_id),
                                                    static_cast<std::uint32_t>(workspaces_.size()));
  if (added) workspaces_.emplace_back(workspace_id);
  places_.insert_or_assign(*key, slot->second);
}

void Places::forget(std::string_view session_id) {
  auto key = key_of(session_id);
  if (!key) return;
  std::lock_guard lock(mu_);
  // The workspace's slot stays, since other sessions may refer to it and removing it would shift
  // the positions after it.
  places_.erase(*key);
}

std::size_t Places::size() const {
  std::lock_guard lock(mu_);
  return places_.size();
}

Places& session_places() {
  static Places places;
  return places;
}

Places& run_places() {
  static Places places;
  return places;
}

namespace {

// The sessions of one database a scan records; past them it only asks
// for the one it looks for.
constexpr std::size_t kRecordedPerWorkspace = 4096;

struct Visit {
  bool holds = false;
  std::vector<std::string> ids;
};

// Whether the workspace's database holds the session, with the ids of (up
// to kRecordedPerWorkspace of) its sessions: "Failed to load assistant
// session: {}".
boost::asio::awaitable<std::expected<Visit, std::string>> visit(const PoolPtr& pool,
                                                                const std::string& session_id) {
  // Holds session_id by reference, which works because visit() waits for the job before it
  // returns.
  auto job = [&session_id](db::Connection& conn) {
    Visit v;
    bool more = false;
    {
      auto ids = conn.statement("SELECT id FROM assistant_sessions");
      while (ids->executeStep()) {
        // Tested before the row is stored, so more is set only when a 4097th row exists; a
        // database with exactly 4096 sessions needs no second query.
        if (v.ids.size() == kRecordedPerWorkspace) {
          more = true;
          break;
        }
        v.ids.push_back(ids->getColumn(0).getString());
        v.holds = v.holds || v.ids.back() == session_id;
      }
    }
    // An id missing from a complete listing is settled; only a listing cut short leaves the
    // question open.
    if (!v.holds && more) {
      auto one = conn.statement("SELECT 1 FROM assistant_sessions WHERE id = ?");
      one->bind(1, session_id);
      v.holds = one->executeStep();
    }
    return v;
  };
  VELK_CO_TRY_FMT(auto visited, co_await pool->read_here(std::move(job)),
                  "Failed to load assistant session");
  co_return std::move(visited);
}

}  // namespace

boost::asio::awaitable<std::expected<SessionInPool, std::string>> session_pool(
    WorkspaceServices& services, std::string session_id) {
  auto& places = session_places();
  if (auto hinted = places.find(session_id)) {
    // A workspace removed since, or a session moved or deleted: ask them all.
    if (auto pool = co_await services.workspace_db(*hinted)) {
      // The read can fail or succeed with no row, and both are tested. Errors on the hinted path
      // are not reported: they lead to the full search below.
      auto session = co_await assistant::store::get_session(*pool, session_id);
      if (session && *session)
        co_return SessionInPool{std::move(*pool), std::move(**session), std::move(*hinted)};
    }
    // Dropped here because a search that finds nothing would otherwise leave the wrong hint in
    // place.
    places.forget(session_id);
  }
  VELK_CO_TRY(auto locators, locators_by_recency(services));
  for (const auto& locator : locators) {
    VELK_CO_TRY(auto pool, co_await services.workspace_db(locator.id));
    VELK_CO_TRY(auto seen, co_await visit(pool, session_id));
    // Recorded even when this database lacks the wanted session, so later lookups of its other
    // sessions can skip the search.
    for (const auto& id : seen.ids) places.remember(id, locator.id);
    if (!seen.holds) continue;
    VELK_CO_TRY(auto session, co_await assistant::store::get_session(pool, session_id));
    if (!session) continue;  // deleted meanwhile
    // The session may have been found by the second query in visit(), past the recorded ids, so it
    // is noted on its own.
    places.remember(session_id, locator.id);
    co_return SessionInPool{pool, std::move(*session), locator.id};
  }
  co_return std::unexpected(fmt::format("Assistant session not found: {}", session_id));
}

// The id is a view that is read only once the coroutine runs, so its text must live until then. A
// hint whose workspace cannot be opened is left in place here.
boost::asio::awaitable<std::optional<PoolPtr>> hinted_session_pool(WorkspaceServices& services,
                                                                   std::string_view session_id) {
  auto hinted = session_places().find(session_id);
  if (!hinted) co_return std::nullopt;
  auto pool = co_await services.workspace_db(std::move(*hinted));
  if (!pool) co_return std::nullopt;
  co_return std::move(*pool);
}

boost::asio::awaitable<std::expected<RunInPool, std::string>> run_pool(WorkspaceServices& services,
                                                                       std::string run_id) {
  auto& places = run_places();
  if (auto hinted = places.find(run_id)) {
    // A workspace removed since, or a run deleted with its session: ask them all.
    if (auto pool = co_await services.workspace_db(*hinted)) {
      auto run = co_await assistant::store::get_run(*pool, run_id);
      if (run && *run) co_return RunInPool{std::move(*pool), std::move(**run), std::move(*hinted)};
    }
    places.forget(run_id);
  }
  VELK_CO_TRY(auto locators, locators_by_recency(services));
  for (const auto& locator : locators) {
    VELK_CO_TRY(auto pool, co_await services.workspace_db(locator.id));
    // Asks only for this run; unlike the session search, it records no other rows on the way.
    VELK_CO_TRY(auto run, co_await assistant::store::get_run(pool, run_id));
    if (!run) continue;
    places.remember(run_id, locator.id);
    // The run's row names its session, and both were found in the same database, so the session
    // gets its hint without a search.
    session_places().remember(run->session_id, locator.id);
    co_return RunInPool{pool, std::move(*run), locator.id};
  }
  co_return std::unexpected(fmt::format("Assistant run not found: {}", run_id));
}

std::expected<ProviderConnection, std::string> provider_connection(WorkspaceServices& services,
                                                                   std::string_view connection_id) {
  VELK_TRY(auto global, services.app_config());
  for (auto& connection : global.provider_connections)
    if (connection.id == connection_id) return std::move(connection);
  return std::unexpected(fmt::format("Provider connection not found: {}", connection_id));
}

boost::asio::awaitable<std::expected<std::optional<ExecutionCapabilityConfig>, std::string>>
fresh_execution_for_session(WorkspaceServices& services, const AssistantSession& session) {
  const auto& context = session.context;
  // None is a success meaning nothing to refresh, as it is for a missing workspace or root below.
  // A configuration that fails to load is an error instead.
  if (!context.automation_id) co_return std::nullopt;
  const auto& workspace_id = session_workspace(context);
  if (!workspace_id) co_return std::nullopt;
  auto root = services.workspace_root(*workspace_id);
  if (!root) co_return std::nullopt;
  // The root is copied into the job, so the job does not depend on this function's locals while it
  // runs on another thread.
  auto load = [root = *root] { return config::workspace_config::load(root); };
  VELK_CO_TRY_MAP(auto loaded, co_await rt::blocking(std::move(load)), error_text);
  for (const auto& agent : loaded.agents) {
    if (agent.id != *context.automation_id) continue;
    // The first agent with the id decides. Equal settings give none, so the caller gets a value
    // only when there is something to replace.
    if (agent.execution == context.execution) co_return std::nullopt;
    co_return agent.execution;
  }
  co_return std::nullopt;
}

// The result follows the set's order, sorted and without duplicates: a root of /w and a stored
// a/b.png give /w/a/b.png.
std::vector<std::filesystem::path> resolve_session_image_files(
    const std::filesystem::path& workspace_root, const std::set<std::string>& stored_paths) {
  std::vector<std::filesystem::path> files;
  files.reserve(stored_paths.size());
  for (const auto& path : stored_paths) files.push_back(workspace_root / path);
  return files;
}

}  // namespace velk::workspaces::lookup
