/*
 * Brings a database up to a given set of SQL migrations and records each one in a bookkeeping
 * table. migrate refuses failed or unknown recorded versions before running a script, then walks
 * the set in its given order, comparing the digest of what was applied and running what is
 * missing. Each script shares a transaction with its own row. Scripts are compared by SHA-384, so
 * editing one, even in a comment, makes databases that already applied it refuse to migrate.
 */
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "db/migrations.h"

namespace velk::db {

namespace {

// Mirrors the columns every database already has; never change it.
constexpr const char* kCreateBookkeeping = R"sql(CREATE TABLE IF NOT EXISTS _velk_migrations (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    success BOOLEAN NOT NULL,
    checksum BLOB NOT NULL,
    execution_time BIGINT NOT NULL
))sql";

std::string bookkeeping_error(const SQLite::Exception& e) {
  return fmt::format("while executing migrations: {}", e.what());
}

std::string column_bytes(const SQLite::Column& c) {
  // The length is passed along because a digest may contain zero bytes.
  return std::string(static_cast<const char*>(c.getBlob()), static_cast<std::size_t>(c.getBytes()));
}

std::optional<std::string> recorded_checksum(SQLite::Database& db, std::int64_t version) {
  SQLite::Statement q(db, "SELECT checksum FROM _velk_migrations WHERE version = ?");
  q.bind(1, version);
  if (!q.executeStep()) return std::nullopt;
  return column_bytes(q.getColumn(0));
}

std::string modified(std::int64_t version) {
  return fmt::format("migration {} was previously applied but has been modified", version);
}

std::string cached_checksum(const Migration& m);

}  // namespace

std::string checksum(std::string_view sql) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(sql.data(), sql.size(), digest, &size, EVP_sha384(), nullptr) != 1) {
    throw std::runtime_error("SHA-384 is not available from libcrypto");
  }
  // The 48 raw bytes of the digest, not hex text; the checksum column holds them as a blob.
  return std::string(reinterpret_cast<const char*>(digest), size);
}

namespace {

// The built-in scripts cannot change while the program runs: their digests
// are taken once, not at every open of every database.
std::string cached_checksum(const Migration& m) {
  static const std::vector<std::string> builtin = [] {
    std::vector<std::string> sums;
    for (const auto& b : workspace_migrations()) sums.push_back(checksum(b.sql));
    return sums;
  }();
  const auto set = workspace_migrations();
  // Matches by address and length, not by content, so a built-in script is recognised without
  // reading it. builtin was filled in the order of the set, which makes one index valid for both.
  // Any other script is hashed on each call.
  for (std::size_t i = 0; i < set.size(); ++i)
    if (set[i].sql.data() == m.sql.data() && set[i].sql.size() == m.sql.size()) return builtin[i];
  return checksum(m.sql);
}

}  // namespace

std::expected<void, std::string> migrate(SQLite::Database& db, std::span<const Migration> set) {
  std::map<std::int64_t, std::string> applied;  // version -> checksum
  try {
    db.exec(kCreateBookkeeping);

    // One pass over the rows: the first failed one in version order is the
    // lowest partially applied migration.
    SQLite::Statement rows(
        db, "SELECT version, checksum, success FROM _velk_migrations ORDER BY version");
    while (rows.executeStep()) {
      if (!rows.getColumn(2).getInt()) {
        return std::unexpected(
            fmt::format("migration {} is partially applied; fix its row in _velk_migrations, then "
                        "remove the row",
                        rows.getColumn(0).getInt64()));
      }
      applied.emplace(rows.getColumn(0).getInt64(), column_bytes(rows.getColumn(1)));
    }
  } catch (const SQLite::Exception& e) {
    return std::unexpected(bookkeeping_error(e));
  }

  // A recorded version the set lacks, such as a 3 in a file opened with a set of 1 and 2, stops
  // everything before a script runs.
  for (const auto& [version, sum] : applied) {
    bool known = false;
    for (const auto& m : set) known = known || m.version == version;
    if (!known) {
      return std::unexpected(fmt::format(
          "migration {} was previously applied but is missing in the resolved migrations",
          version));
    }
  }

  for (const auto& m : set) {
    auto expected_sum = cached_checksum(m);
    // With 1 and 2 recorded and a set of 1 to 3, the first two are just compared and only 3 goes
    // on to run.
    if (auto it = applied.find(m.version); it != applied.end()) {
      if (it->second != expected_sum) return std::unexpected(modified(m.version));
      continue;
    }

    auto started = std::chrono::steady_clock::now();
    try {
      // IMMEDIATE takes the write lock before looking again, so that another
      // process migrating the same file at the same moment is seen here
      // instead of failing on "table already exists".
      SQLite::Transaction tx(db, SQLite::TransactionBehavior::IMMEDIATE);
      if (auto raced = recorded_checksum(db, m.version)) {
        // Nothing was written; the commit just gives up the write lock taken above.
        tx.commit();
        if (*raced != expected_sum) return std::unexpected(modified(m.version));
        continue;
      }
      try {
        db.exec(std::string(m.sql));
      } catch (const SQLite::Exception& e) {
        // Leaving here destroys tx uncommitted, which rolls back what the script did before its
        // error. No row is recorded either, so the next run tries the script again.
        return std::unexpected(
            fmt::format("while executing migration {}: {}", m.version, e.what()));
      }
      // Written in the script's own transaction, so the schema change and its row appear together
      // or not at all. The -1 holds the place until the time is known.
      SQLite::Statement record(db,
                               "INSERT INTO _velk_migrations "
                               "(version, description, success, checksum, execution_time) "
                               "VALUES (?, ?, TRUE, ?, -1)");
      record.bind(1, m.version);
      record.bind(2, std::string(m.description));
      record.bind(3, expected_sum.data(), static_cast<int>(expected_sum.size()));
      record.exec();
      tx.commit();
    } catch (const SQLite::Exception& e) {
      return std::unexpected(bookkeeping_error(e));
    }

    // Includes the wait for the write lock and the commit, as the clock starts before the
    // transaction.
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now() - started)
                       .count();
    // A separate write, since the commit is part of what is timed. A failure here is returned as
    // an error though the migration stays applied, with -1 as its time.
    try {
      SQLite::Statement timing(db,
                               "UPDATE _velk_migrations SET execution_time = ? WHERE version = ?");
      timing.bind(1, static_cast<std::int64_t>(elapsed));
      timing.bind(2, m.version);
      timing.exec();
    } catch (const SQLite::Exception& e) {
      return std::unexpected(bookkeeping_error(e));
    }
  }
  return {};
}

}  // namespace velk::db
