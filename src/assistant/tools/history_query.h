// history_query: one read-only SQL statement over the workspace's own
// conversation database, for a model to recall exact past work.
//
// Reading stays read-only through independent layers: a check of the text
// before anything is opened, a connection opened read-only and switched to
// query_only, an authorizer that allows only reading (no writes, no ATTACH,
// no pragma that sets a value), and an attached-database limit of zero. It
// also cannot run away: at most the row cap plus one row is stepped, a
// deadline stops a statement that runs too long, and cancelling the run
// interrupts it.
//
// Threads: the connection is opened, used and closed on the blocking pool
// by one call; nothing is shared with the workspace's pool.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "assistant/tools/context.h"
#include "core/codec.h"

namespace velk::assistant::tools {

struct HistoryQueryParams {
  std::string sql;
  std::optional<std::uint64_t> max_rows;
  VELK_RECORD(HistoryQueryParams, required("sql", &T::sql), defaulted("maxRows", &T::max_rows));
};

namespace history_query {

inline constexpr std::uint64_t kDefaultRows = 100;
inline constexpr std::uint64_t kMaxRows = 1000;
inline constexpr std::size_t kCellChars = 20000;
inline constexpr std::size_t kRowBytes = 200000;
inline constexpr std::chrono::milliseconds kDeadline{30000};

boost::asio::awaitable<std::expected<Json, std::string>> execute(
    const ToolExecutionContext& context, HistoryQueryParams params);

std::expected<void, std::string> validate_read_only_sql(std::string_view sql);
bool contains_keyword(std::string_view sql, std::string_view keyword);

// Blocking. `cancel`, when it fires, interrupts the statement.
std::expected<Json, std::string> run_query(const std::filesystem::path& db_path,
                                           const std::string& sql, std::uint64_t row_cap,
                                           std::chrono::milliseconds deadline = kDeadline,
                                           rt::CancellationToken cancel = {});

std::string truncation_note(bool row_cap_hit, bool byte_budget_hit, std::uint64_t row_cap);

}  // namespace history_query

}  // namespace velk::assistant::tools
