#include "assistant/store/recovery.h"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include "core/ids.h"
#include "core/log.h"

namespace velk::assistant::store {

namespace {
constexpr std::string_view kRecoveryTarget = "velk_lib::assistant::store";
}  // namespace

// Statuses are stored as JSON text, so the quotes are part of the values.
// Each statement commits by itself: a failed tool-call statement leaves the
// runs failed. A clean database, the usual case, is only read (see
// db/recovery.cpp).
std::expected<void, std::string> recover_stale_runs(SQLite::Database& db) {
  const auto now = now_ms();
  int runs = 0, calls = 0;
  try {
    SQLite::Statement any(db,
                          "SELECT EXISTS (SELECT 1 FROM assistant_runs WHERE status IN "
                          "('\"queued\"', '\"running\"', '\"waiting_for_tool\"'))");
    if (any.executeStep() && any.getColumn(0).getInt() != 0) {
      SQLite::Statement fail(
          db,
          "UPDATE assistant_runs SET status = '\"failed\"', "
          "error = 'App restarted while running', completed_at = ? "
          "WHERE status IN ('\"queued\"', '\"running\"', '\"waiting_for_tool\"')");
      fail.bind(1, now);
      runs = fail.exec();
    }
  } catch (const SQLite::Exception& e) {
    return std::unexpected(
        fmt::format("Failed to recover stale runs: {}", db::Error::from(e).message));
  }
  // The completion time stays as it was: the call never completed.
  try {
    SQLite::Statement any(db,
                          "SELECT EXISTS (SELECT 1 FROM assistant_tool_calls WHERE status IN "
                          "('\"pending\"', '\"running\"'))");
    if (any.executeStep() && any.getColumn(0).getInt() != 0) {
      calls = db.exec(
          "UPDATE assistant_tool_calls SET status = '\"failed\"', "
          "error = 'App restarted while running' "
          "WHERE status IN ('\"pending\"', '\"running\"')");
    }
  } catch (const SQLite::Exception& e) {
    return std::unexpected(
        fmt::format("Failed to recover stale tool calls: {}", db::Error::from(e).message));
  }
  if (runs + calls > 0) {
    log::info(kRecoveryTarget,
              fmt::format("Recovered {} stale runs and {} stale tool calls from previous session",
                          runs, calls));
  }
  return {};
}

}  // namespace velk::assistant::store
