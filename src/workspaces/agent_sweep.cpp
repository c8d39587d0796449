/*
 * Applies one edit to the agents of the indexed workspaces, one workspace at a time. A check on
 * the blocking pool first runs the edit on a freshly loaded copy and drops it. When that reports a
 * change, the database is opened, and the file is loaded again, edited and saved under
 * UPDATE_LOCK. The index entry is refreshed last, after that lock is released. The skip lambda
 * decides whether a failure is logged or ends the sweep.
 */
#include "workspaces/agent_sweep.h"

#include <mutex>
#include <optional>
#include <utility>

#include "core/ids.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/try.h"
#include "db/pool.h"
#include "db/workspace_db.h"
#include "workspaces/index.h"

namespace velk::workspaces {

namespace {

constexpr std::string_view kSweepUnloadable =
    "Skipping workspace whose configuration cannot be loaded";

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> sweep_workspace_agents(
    std::shared_ptr<WorkspaceServices> services, AgentSweep sweep) {
  using Done = std::expected<void, std::string>;
  const bool stop = sweep.on_failure == SweepFailure::Stop;
  // Logs a workspace left out; false when the sweep's rule ends it instead.
  auto skip = [&](std::string_view why, const WorkspaceLocator& locator, const std::string& error) {
    if (stop) return false;
    log::warn(sweep.log_target, why,
              {log::kv("workspace_id", locator.id), log::kv("error", error)});
    return true;
  };

  VELK_CO_TRY_MAP(auto locators, services->index().read([](const WorkspaceIndex& index) {
    return index.locators_sorted();
  }),
                  index_lock_error);

  for (const auto& locator : locators) {
    auto check = [&]() -> std::expected<bool, std::string> {
      VELK_TRY_MAP(auto loaded, config::workspace_config::load(locator.root), error_text);
      // The time passed is 0 because this copy is dropped unsaved, and its stamps with it.
      return sweep.edit(loaded, 0);
    };
    auto needed = co_await rt::blocking(std::move(check));
    if (!needed) {
      if (skip(kSweepUnloadable, locator, needed.error())) continue;
      co_return std::unexpected(std::move(needed.error()));
    }
    if (!*needed) continue;

    // Held until the edit is saved.
    auto pool = co_await services->workspace_db(locator.id);
    if (!pool) {
      auto elsewhere = [&]() { return db::open_elsewhere(locator.root); };
      // A database open in another instance ends the sweep under either rule, since this is tested
      // before skip is asked.
      if (co_await rt::blocking(std::move(elsewhere)) ||
          !skip("Skipping workspace whose database cannot be opened", locator, pool.error()))
        co_return std::unexpected(std::move(pool.error()));
      continue;
    }

    auto edit = [&]() -> std::expected<std::optional<WorkspaceConfig>, std::string> {
      std::lock_guard lock(config::workspace_config::UPDATE_LOCK);
      // Loaded afresh: the file may have changed between the check and the lock.
      auto loaded = config::workspace_config::load(locator.root);
      if (!loaded) {
        if (skip(kSweepUnloadable, locator, loaded.error().text())) return std::nullopt;
        return std::unexpected(loaded.error().text());
      }
      WorkspaceConfig ws = std::move(*loaded);
      // The edit may find nothing left to do by now; the empty result leaves file and index alone.
      if (!sweep.edit(ws, now_ms())) return std::nullopt;
      // A failed save ends the sweep under both rules, as it doesn't go through skip.
      if (auto saved = config::workspace_config::save(locator.root, ws); !saved)
        return std::unexpected(saved.error().text());
      return ws;
    };
    VELK_CO_TRY(auto edited, co_await rt::blocking(std::move(edit)));
    if (!edited) continue;
    VELK_CO_TRY_VOID_MAP(services->index().with([&](WorkspaceIndex& index) {
      // Not for a workspace deleted meanwhile.
      if (index.locator(locator.id)) index.insert_config(locator.root, *edited);
    }),
                         index_lock_error);
  }
  co_return Done{};
}

}  // namespace velk::workspaces
