// Loading one page of history from a session of 100,000 messages: the
// newest page, and a page before a cursor in the middle of the session,
// through store::list_messages_before (the pool, the statement, the
// row decoding into messages), each against the same SQL run bare on the
// same file through the C API, reading the same columns. Rounds alternate
// the sides; each side keeps its best round.
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "assistant/store/repository.h"
#include "core/ids.h"
#include "core/runtime.h"
#include "db/workspace_db.h"
#include "timing.h"

namespace {

namespace fs = std::filesystem;
namespace repo = velk::assistant::store;

constexpr int kMessages = 100'000;
constexpr std::uint32_t kPage = 100;
constexpr int kLoadsPerRound = 200;
constexpr int kRounds = 7;

const char* kSession = "00000000-0000-4000-8000-000000000000";

// Writes the session and its messages straight through the C API into tables that must already
// exist. The inserts name no columns, so their values follow the schema's column order. Returns
// false once the open, an insert or the commit fails.
bool fill(const fs::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return false;
  // One transaction around all the inserts; without it each of the 100,000 rows would commit on
  // its own.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  std::string insert_session = std::string("INSERT INTO assistant_sessions VALUES ('") + kSession +
                               "', '\"interactive\"', NULL, '{}', 0, 0)";
  bool ok = sqlite3_exec(db, insert_session.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO assistant_messages VALUES (?, ?, ?, ?, NULL, ?)", -1, &s,
                     nullptr);
  const std::string text(200, 'w');
  // Odd i gives an assistant text, even i a user row holding a tool_use part, so a page of 100
  // decodes 50 of each. The first failed insert ends the loop through ok.
  for (int i = 0; ok && i < kMessages; ++i) {
    const std::string id = velk::new_uuid();
    const std::string content =
        i % 2 ? "[{\"type\":\"text\",\"text\":\"" + text + "\"}]"
              : "[{\"type\":\"tool_use\",\"tool_call_id\":\"c" + std::to_string(i) +
                    "\",\"tool_name\":\"read\",\"arguments\":{\"path\":\"src/main.cpp\"}}]";
    // id and content are locals of this iteration, so SQLite is told to copy them; the session id
    // and the role are literals that outlive the statement and are bound without a copy.
    sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(s, 2, kSession, -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 3, i % 2 ? "\"assistant\"" : "\"user\"", -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 4, content.c_str(), -1, SQLITE_TRANSIENT);
    // Ten messages a millisecond, so that ties are common.
    sqlite3_bind_int64(s, 5, 1'700'000'000'000 + i / 10);
    ok = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_reset(s);
  }
  sqlite3_finalize(s);
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

// The cursor of the message in the middle of the session.
velk::assistant::AssistantMessageCursor middle(const fs::path& file) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_stmt* s = nullptr;
  // Rowid order is insertion order here, so offset 50,000 gives the message with i = 50000,
  // created at 1700000005000. It is the first of the ten sharing that millisecond, so the page
  // before it holds i = 49999 down to 49900.
  sqlite3_prepare_v2(
      db, "SELECT id, created_at FROM assistant_messages ORDER BY rowid LIMIT 1 OFFSET ?", -1, &s,
      nullptr);
  sqlite3_bind_int(s, 1, kMessages / 2);
  sqlite3_step(s);
  // The cursor is built before the finalize below, which frees the text that the column pointer
  // refers to.
  velk::assistant::AssistantMessageCursor c{
      kSession, sqlite3_column_int64(s, 1),
      reinterpret_cast<const char*>(sqlite3_column_text(s, 0))};
  sqlite3_finalize(s);
  sqlite3_close(db);
  return c;
}

// The statements of list_messages_before, run bare: prepared, bound,
// stepped, each column copied out.
const char* kNewest =
    "SELECT id, session_id, role, content_json, provider_metadata_json, created_at FROM "
    "assistant_messages "
    "WHERE session_id = ?1 ORDER BY created_at DESC, rowid DESC LIMIT ?2";
// Messages of the cursor's own millisecond are split by rowid. If the cursor's message is not
// found, the subquery gives NULL and COALESCE puts the largest rowid in its place, so nearly the
// whole millisecond counts as before the cursor.
const char* kBefore =
    "SELECT id, session_id, role, content_json, provider_metadata_json, created_at FROM "
    "assistant_messages "
    "WHERE session_id = ?1 AND (created_at < ?2 OR (created_at = ?2 AND rowid < COALESCE("
    "(SELECT rowid FROM assistant_messages WHERE id = ?3 AND created_at = ?2), "
    "9223372036854775807))) "
    "ORDER BY created_at DESC, rowid DESC LIMIT ?4";

// A null cursor selects the newest page. The statement is prepared and finalized on each call, so
// that cost is part of every measured load.
std::size_t bare_page(sqlite3* db, const velk::assistant::AssistantMessageCursor* cursor) {
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, cursor ? kBefore : kNewest, -1, &s, nullptr);
  sqlite3_bind_text(s, 1, kSession, -1, SQLITE_STATIC);
  if (cursor) {
    sqlite3_bind_int64(s, 2, cursor->created_at);
    sqlite3_bind_text(s, 3, cursor->message_id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(s, 4, kPage);
  } else {
    sqlite3_bind_int64(s, 2, kPage);
  }
  std::size_t rows = 0, bytes = 0;
  while (sqlite3_step(s) == SQLITE_ROW) {
    // Columns 0 to 4 are read as text and copied into a string; a NULL, as provider_metadata_json
    // is in every filled row, is skipped. Column 5 is the integer created_at, read below.
    for (int c = 0; c < 5; ++c) {
      const auto* t = sqlite3_column_text(s, c);
      if (t)
        bytes += std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(s, c)).size();
    }
    bytes += static_cast<std::size_t>(sqlite3_column_int64(s, 5) & 1);
    ++rows;
  }
  sqlite3_finalize(s);
  // Making the result depend on bytes keeps the column copies in use; the caller compares the row
  // count with kPage.
  return bytes ? rows : 0;
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "velk-bench-pages-XXXXXX").string();
  // mkdtemp replaces the six X's inside tmpl itself, so root has to be taken from it afterwards.
  if (!::mkdtemp(tmpl.data())) return 1;
  const fs::path root = tmpl;
  auto opened = velk::rt::block_on(velk::db::init_workspace_db(root));
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().c_str());
    return 1;
  }
  auto pool = *opened;
  const fs::path file = velk::db::workspace_db_file(root);
  if (!fill(file)) {
    std::fprintf(stderr, "could not fill the database\n");
    return 1;
  }
  const auto cursor = middle(file);

  sqlite3* bare = nullptr;
  // This connection stays open through all the rounds, so opening it is not timed. The
  // foreign_keys setting belongs to a connection and has to be made on this one too.
  sqlite3_open_v2(file.c_str(), &bare, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_exec(bare, "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;", nullptr, nullptr,
               nullptr);

  int failures = 0;
  // The loads run in one task on the run time, as a command body awaits
  // them: only the store's own way to the database is measured.
  auto velk_loads = [&](const std::optional<velk::assistant::AssistantMessageCursor>& before) {
    // before is captured by value because the returned closure runs after velk_loads has returned,
    // when the reference parameter may point to a temporary that is gone. The inner coroutine can
    // capture by reference, since block_on waits for it within the same expression.
    return [&, before] {
      velk::rt::block_on([&]() -> boost::asio::awaitable<void> {
        for (int i = 0; i < kLoadsPerRound; ++i) {
          auto page = co_await repo::list_messages_before(pool, kSession, before, kPage);
          // The session has far more than 100 messages on either side of the cursor, so a full
          // page is expected each time; an error or a short page counts as a failure.
          if (!page || page->size() != kPage) ++failures;
        }
      }());
    };
  };
  auto bare_loads = [&](const velk::assistant::AssistantMessageCursor* before) {
    return [&, before] {
      for (int i = 0; i < kLoadsPerRound; ++i)
        if (bare_page(bare, before) != kPage) ++failures;
    };
  };

  // Starting values above any real time, so the first round always replaces them.
  double velk_newest = 1e300, bare_newest = 1e300, velk_middle = 1e300, bare_middle = 1e300;
  for (int round = 0; round < kRounds; ++round) {
    using velk::bench::best_of;
    // Swapping which side goes first keeps one side from always meeting the pages the other has
    // just brought into the cache.
    if (round % 2) {
      bare_newest = std::min(bare_newest, best_of(1, bare_loads(nullptr)));
      velk_newest = std::min(velk_newest, best_of(1, velk_loads(std::nullopt)));
      bare_middle = std::min(bare_middle, best_of(1, bare_loads(&cursor)));
      velk_middle = std::min(velk_middle, best_of(1, velk_loads(cursor)));
    } else {
      velk_newest = std::min(velk_newest, best_of(1, velk_loads(std::nullopt)));
      bare_newest = std::min(bare_newest, best_of(1, bare_loads(nullptr)));
      velk_middle = std::min(velk_middle, best_of(1, velk_loads(cursor)));
      bare_middle = std::min(bare_middle, best_of(1, bare_loads(&cursor)));
    }
  }
  // The bare connection and this handle to the pool are let go and the run time is stopped before
  // the directory holding the database is removed.
  sqlite3_close(bare);
  pool.reset();
  velk::rt::shutdown();
  std::error_code ec;
  fs::remove_all(root, ec);

  // Each best time is in milliseconds for 200 loads, so the factor is 5: a round of 20 ms comes to
  // 100 us a page.
  const double per = 1000.0 / kLoadsPerRound;  // microseconds per page
  std::printf("pages of %u from a session of %d messages, %d loads a round, best of %d\n", kPage,
              kMessages, kLoadsPerRound, kRounds);
  std::printf("newest page:     velk %8.1f us, bare SQL %8.1f us, ratio %.2fx\n", velk_newest * per,
              bare_newest * per, velk_newest / bare_newest);
  std::printf("middle of it:    velk %8.1f us, bare SQL %8.1f us, ratio %.2fx\n", velk_middle * per,
              bare_middle * per, velk_middle / bare_middle);
  if (failures) std::printf("%d loads failed\n", failures);
  return failures ? 1 : 0;
}
