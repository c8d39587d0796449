// The workspace database's schema as an ordered set of forward migrations
// compiled into the program, and the runner that brings a database up to
// date. A schema change is always a new migration with a higher version:
// every database keeps the checksum of each script it ran, and an edited
// script is refused as modified.
#pragma once

#include <SQLiteCpp/Database.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace velk::db {

struct Migration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;
};

// The bookkeeping table, one row per applied migration.
inline constexpr std::string_view kMigrationsTable = "_velk_migrations";

// The workspace database's five migrations, in version order.
std::span<const Migration> workspace_migrations();

// SHA-384 of the script exactly as embedded: 48 bytes.
std::string checksum(std::string_view sql);

// Applies, in version order and each in its own transaction, the migrations
// of `set` that the database has not recorded. Refuses a database that
// records a failed migration, a version `set` lacks (a newer build's) or a
// script that differs from the one it ran. The error text goes after
// "Workspace DB migration failed: ".
std::expected<void, std::string> migrate(SQLite::Database& db, std::span<const Migration> set);

}  // namespace velk::db
