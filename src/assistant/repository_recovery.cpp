#include "assistant/repository_recovery.h"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "core/ids.h"
#include "core/log.h"

namespace velk::assistant::repository {

namespace {
constexpr std::string_view kTarget = "velk_lib::assistant::repository";
}  // namespace

// Statuses are stored as JSON text, so the quotes are part of the values.
boost::asio::awaitable<std::expected<void, std::string>> recover_stale_runs(
    std::shared_ptr<db::Pool> pool) {
  auto now = now_ms();
  // Named closures, not temporaries, in the co_await (g++ 12, see
  // core/runtime.h).
  auto fail_runs = [now](SQLite::Database& db) {
    SQLite::Statement fail(db,
                           "UPDATE assistant_runs SET status = '\"failed\"', "
                           "error = 'App restarted while running', completed_at = ? "
                           "WHERE status IN ('\"queued\"', '\"running\"', '\"waiting_for_tool\"')");
    fail.bind(1, now);
    return fail.exec();
  };
  auto runs = co_await pool->run(fail_runs);
  if (!runs) {
    co_return std::unexpected(
        fmt::format("Failed to recover stale runs: {}", runs.error().message));
  }

  // The completion time stays as it was: the call never completed.
  auto fail_calls = [](SQLite::Database& db) {
    return db.exec(
        "UPDATE assistant_tool_calls SET status = '\"failed\"', "
        "error = 'App restarted while running' "
        "WHERE status IN ('\"pending\"', '\"running\"')");
  };
  auto calls = co_await pool->run(fail_calls);
  if (!calls) {
    co_return std::unexpected(
        fmt::format("Failed to recover stale tool calls: {}", calls.error().message));
  }

  if (*runs + *calls > 0) {
    log::info(kTarget,
              fmt::format("Recovered {} stale runs and {} stale tool calls from previous session",
                          *runs, *calls));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace velk::assistant::repository
