// The newest page of a session's history as the UI loads it
// (`assistant_load_session_messages_page`, limit 100, with ancestors),
// at 100,000 and at 1,000,000 messages, against a bare program on its own
// connection of the same file doing the same reads (that the session is
// there, the page, the session's parent link and the page's tool calls) and writing
// the same answer line from them: the texts quoted, the stored JSON spliced
// in, the count one it keeps (a page reads only what it answers). Checked
// once to be byte for byte the command's line. That is the bar; the same
// against the rows stepped alone, with no answer written, is printed too.
// Two cases: the page loaded again with nothing written in between, and the
// page after a message was added (the first load after the database moved
// on). Every series measures the page the fill made: the added messages are
// older than it, so the newest page stays as it was and only the count
// grows. The command goes through its dispatch, its hops between threads and
// its answer line as velk-cmd and the window write it; the store's part
// alone (in one task on the run time, the bare side in the same task), the
// round trip to the run time alone, a call reading one row, and a bare
// program's hop between two threads (alone, and with the bare answer read
// on the second thread, as a program whose calling thread may not read
// would) are printed as well.
// Alternating rounds; each ratio is the median of the per-round ratios,
// with their spread.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "assistant/records/message.h"
#include "assistant/store/repository.h"
#include "assistant/store/stored_page.h"
#include "command_call.h"
#include "commands/command_table.h"
#include "core/ids.h"
#include "core/json_raw.h"
#include "core/runtime.h"
#include "db/pool.h"
#include "db/workspace_db.h"

namespace {

namespace fs = std::filesystem;
using velk::Json;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 9;
constexpr int kLoadsPerRound = 40;
constexpr int kPage = 100;

using velk::bench::answer_line;
using velk::bench::call;
using velk::bench::ok;
namespace json = velk::json;
namespace repo = velk::assistant::store;

template <class F>
double ms(F&& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

struct Ratio {
  double median, low, high, ours_ms, bare_ms;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// `prepare` runs untimed before each measurement of either side.
template <class Ours, class Bare, class Prepare>
Ratio alternate(Ours&& ours, Bare&& bare, Prepare&& prepare) {
  std::vector<double> ratios, o, b;
  for (int r = 0; r < kRounds; ++r) {
    double to = 0, tb = 0;
    for (int i = 0; i < kLoadsPerRound; ++i) {
      if ((r + i) % 2) {
        prepare();
        tb += ms(bare);
        prepare();
        to += ms(ours);
      } else {
        prepare();
        to += ms(ours);
        prepare();
        tb += ms(bare);
      }
    }
    ratios.push_back(to / tb);
    o.push_back(to / kLoadsPerRound);
    b.push_back(tb / kLoadsPerRound);
  }
  return {median(ratios), *std::min_element(ratios.begin(), ratios.end()),
          *std::max_element(ratios.begin(), ratios.end()), median(o), median(b)};
}

// The same inside one task on the run time, for a part the command's body
// awaits there: no hop between threads is timed, on either side. `ours`
// and `prepare` are awaited.
template <class Ours, class Bare, class Prepare>
Ratio alternate_in_task(Ours&& ours, Bare&& bare, Prepare&& prepare) {
  Ratio out{};
  velk::rt::block_on([&]() -> boost::asio::awaitable<void> {
    std::vector<double> ratios, o, b;
    for (int r = 0; r < kRounds; ++r) {
      double to = 0, tb = 0;
      for (int i = 0; i < kLoadsPerRound; ++i) {
        for (int side = 0; side < 2; ++side) {
          co_await prepare();
          auto t0 = Clock::now();
          if ((side + r + i) % 2) {
            co_await ours();
            to += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          } else {
            bare();
            tb += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          }
        }
      }
      ratios.push_back(to / tb);
      o.push_back(to / kLoadsPerRound);
      b.push_back(tb / kLoadsPerRound);
    }
    out = {median(ratios), *std::min_element(ratios.begin(), ratios.end()),
           *std::max_element(ratios.begin(), ratios.end()), median(o), median(b)};
  }());
  return out;
}

void print(const char* what, int n, const Ratio& r) {
  std::printf("%-46s %8d messages: %7.3f ms vs %7.3f ms  ratio %5.2f (spread %.2f-%.2f)\n", what, n,
              r.ours_ms, r.bare_ms, r.median, r.low, r.high);
}

bool exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return true;
  std::fprintf(stderr, "%s\n", error ? error : "?");
  sqlite3_free(error);
  return false;
}

// Every other message a tool call with its stored row (for the newest
// thousand), the others a text of 200 characters; ten messages a
// millisecond, so that ties are common.
bool fill(const fs::path& file, const std::string& session, int messages) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return false;
  bool ok = exec(db, "PRAGMA foreign_keys = ON; BEGIN") &&
            exec(db,
                 "INSERT INTO assistant_runs (id, session_id, status, trigger, connection_id, "
                 "protocol_id, "
                 "model_id, started_at) VALUES ('r', '" +
                     session +
                     "', '\"completed\"', '\"user_message\"', 'c', 'p', "
                     "'m', 0)");
  sqlite3_stmt* m = nullptr;
  sqlite3_stmt* t = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO assistant_messages VALUES (?, ?, ?, ?, NULL, ?)", -1, &m,
                     nullptr);
  sqlite3_prepare_v2(
      db,
      "INSERT INTO assistant_tool_calls (id, run_id, session_id, tool_name, params_json, status, "
      "result_json, started_at, completed_at) VALUES (?, 'r', ?, 'read', '{\"path\":\"a\"}', "
      "'\"completed\"', '\"ok\"', ?, ?)",
      -1, &t, nullptr);
  const std::string text(200, 'w');
  for (int i = 0; ok && i < messages; ++i) {
    const std::string id = velk::new_uuid();
    const std::string call_id = "c" + std::to_string(i);
    const std::string content =
        i % 2 ? "[{\"type\":\"text\",\"text\":\"" + text + "\"}]"
              : "[{\"type\":\"tool_use\",\"tool_call_id\":\"" + call_id +
                    "\",\"tool_name\":\"read\",\"arguments\":{\"path\":\"src/main.cpp\"}}]";
    const std::int64_t at = 1'700'000'000'000 + i / 10;
    sqlite3_bind_text(m, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(m, 2, session.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(m, 3, i % 2 ? "\"assistant\"" : "\"user\"", -1, SQLITE_STATIC);
    sqlite3_bind_text(m, 4, content.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(m, 5, at);
    ok = sqlite3_step(m) == SQLITE_DONE;
    sqlite3_reset(m);
    if (ok && i % 2 == 0 && i >= messages - 1000) {
      sqlite3_bind_text(t, 1, call_id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(t, 2, session.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(t, 3, at);
      sqlite3_bind_int64(t, 4, at);
      ok = sqlite3_step(t) == SQLITE_DONE;
      sqlite3_reset(t);
    }
  }
  sqlite3_finalize(m);
  sqlite3_finalize(t);
  ok = ok && exec(db, "COMMIT");
  sqlite3_close(db);
  return ok;
}

// The bare side: the statements of a page, prepared once on a connection
// of its own, each column of each row copied out.
struct Bare {
  sqlite3* db = nullptr;
  sqlite3_stmt* session = nullptr;
  sqlite3_stmt* page = nullptr;
  sqlite3_stmt* parent = nullptr;
  sqlite3_stmt* calls = nullptr;
  std::string session_id;
  std::size_t sink = 0;

  Bare(const fs::path& file, std::string id, const std::vector<std::string>& call_ids)
      : session_id(std::move(id)) {
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    exec(db, "PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;");
    sqlite3_prepare_v2(db, "SELECT 1 FROM assistant_sessions WHERE id = ?1", -1, &session, nullptr);
    sqlite3_prepare_v2(
        db,
        "SELECT id, session_id, role, content_json, provider_metadata_json, created_at "
        "FROM assistant_messages WHERE session_id = ?1 ORDER BY created_at DESC, rowid DESC LIMIT "
        "?2",
        -1, &page, nullptr);
    sqlite3_prepare_v2(
        db, "SELECT parent_session_id FROM assistant_session_links WHERE child_session_id = ?1", -1,
        &parent, nullptr);
    std::string marks;
    for (std::size_t i = 0; i < call_ids.size(); ++i) marks += i ? ", ?" : "?";
    sqlite3_prepare_v2(
        db,
        ("SELECT id, run_id, session_id, tool_name, params_json, status, result_json, error, "
         "started_at, completed_at FROM assistant_tool_calls WHERE id IN (" +
         marks + ") ORDER BY started_at ASC, rowid ASC")
            .c_str(),
        -1, &calls, nullptr);
    for (std::size_t i = 0; i < call_ids.size(); ++i)
      sqlite3_bind_text(calls, static_cast<int>(i + 1), call_ids[i].c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(session, 1, session_id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(page, 1, session_id.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(page, 2, kPage + 1);
    sqlite3_bind_text(parent, 1, session_id.c_str(), -1, SQLITE_STATIC);
  }
  ~Bare() {
    for (auto* s : {session, page, parent, calls}) sqlite3_finalize(s);
    sqlite3_close(db);
  }

  std::size_t read(sqlite3_stmt* s) {
    std::size_t rows = 0;
    while (sqlite3_step(s) == SQLITE_ROW) {
      for (int c = 0, n = sqlite3_column_count(s); c < n; ++c) {
        if (sqlite3_column_type(s, c) == SQLITE_INTEGER) {
          sink += static_cast<std::size_t>(sqlite3_column_int64(s, c) & 1);
        } else if (const auto* t = sqlite3_column_text(s, c)) {
          sink += std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(s, c)).size();
        }
      }
      ++rows;
    }
    sqlite3_reset(s);
    return rows;
  }

  std::size_t load() {
    std::size_t rows = read(session) + read(page) + read(parent) + read(calls);
    return rows;
  }

  // The same reads, writing the page's answer line from them as a bare
  // program answering the page would: the texts quoted, the stored JSON
  // spliced in as it stands, the messages oldest first, the count one it
  // keeps (`count`).
  std::string line;
  std::vector<std::string> rows;
  static void text(std::string& out, sqlite3_stmt* s, int c) {
    json::append_quoted(out,
                        std::string_view(reinterpret_cast<const char*>(sqlite3_column_text(s, c)),
                                         static_cast<std::size_t>(sqlite3_column_bytes(s, c))));
  }
  static void spliced(std::string& out, sqlite3_stmt* s, int c) {
    out.append(reinterpret_cast<const char*>(sqlite3_column_text(s, c)),
               static_cast<std::size_t>(sqlite3_column_bytes(s, c)));
  }
  static void integer(std::string& out, sqlite3_stmt* s, int c) {
    out += std::to_string(sqlite3_column_int64(s, c));
  }

  std::size_t answer(std::int64_t count) {
    while (sqlite3_step(session) == SQLITE_ROW)
      sink += static_cast<std::size_t>(sqlite3_column_int(session, 0));
    sqlite3_reset(session);
    std::size_t n = 0;
    bool more = false;
    std::string cursor;
    while (sqlite3_step(page) == SQLITE_ROW) {
      if (n == kPage) {
        more = true;
        break;
      }
      if (rows.size() <= n) rows.emplace_back();
      std::string& m = rows[n++];
      m.assign("{\"id\":");
      text(m, page, 0);
      m += ",\"sessionId\":";
      text(m, page, 1);
      m += ",\"role\":";
      spliced(m, page, 2);
      m += ",\"content\":";
      spliced(m, page, 3);
      m += ",\"createdAt\":";
      integer(m, page, 5);
      if (sqlite3_column_type(page, 4) != SQLITE_NULL) {
        m += ",\"providerMetadata\":";
        spliced(m, page, 4);
      }
      m += '}';
      if (n == kPage) {
        cursor.assign("{\"sessionId\":");
        text(cursor, page, 1);
        cursor += ",\"createdAt\":";
        integer(cursor, page, 5);
        cursor += ",\"messageId\":";
        text(cursor, page, 0);
        cursor += '}';
      }
    }
    sqlite3_reset(page);
    while (sqlite3_step(parent) == SQLITE_ROW)
      sink += static_cast<std::size_t>(sqlite3_column_bytes(parent, 0));
    sqlite3_reset(parent);
    line.assign("{\"ok\":{\"messages\":[");
    for (std::size_t i = n; i-- > 0;) {
      line += rows[i];
      if (i) line += ',';
    }
    line += "],\"toolCalls\":[";
    bool first = true;
    while (sqlite3_step(calls) == SQLITE_ROW) {
      if (!first) line += ',';
      first = false;
      line += "{\"id\":";
      text(line, calls, 0);
      line += ",\"runId\":";
      text(line, calls, 1);
      line += ",\"sessionId\":";
      text(line, calls, 2);
      line += ",\"toolName\":";
      text(line, calls, 3);
      line += ",\"params\":";
      spliced(line, calls, 4);
      line += ",\"status\":";
      spliced(line, calls, 5);
      if (sqlite3_column_type(calls, 6) != SQLITE_NULL) {
        line += ",\"result\":";
        spliced(line, calls, 6);
      }
      if (sqlite3_column_type(calls, 7) != SQLITE_NULL) {
        line += ",\"error\":";
        text(line, calls, 7);
      }
      line += ",\"startedAt\":";
      integer(line, calls, 8);
      if (sqlite3_column_type(calls, 9) != SQLITE_NULL) {
        line += ",\"completedAt\":";
        integer(line, calls, 9);
      }
      line += '}';
    }
    sqlite3_reset(calls);
    line += ']';
    if (more) {
      line += ",\"nextCursor\":";
      line += cursor;
    }
    line += more ? ",\"hasMore\":true" : ",\"hasMore\":false";
    line += ",\"totalCount\":";
    line += std::to_string(count);
    line += "}}";
    return line.size();
  }
};

// A bare program's hop between two threads: a second thread asleep on a
// condition variable is handed a job, runs it and wakes the caller, asleep
// on one too. The command's hop is this one, which the window cannot skip:
// its main thread does not read SQLite, nor wait for the answer.
class PingPong {
 public:
  PingPong() : thread_([this] { serve(); }) {}
  ~PingPong() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  void run(const std::function<void()>& job) {
    std::unique_lock lock(mu_);
    job_ = &job;
    done_ = false;
    wake_.notify_one();
    answered_.wait(lock, [&] { return done_; });
  }

 private:
  void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || job_; });
      if (stop_) return;
      const auto* job = std::exchange(job_, nullptr);
      lock.unlock();
      (*job)();
      lock.lock();
      done_ = true;
      answered_.notify_one();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, answered_;
  const std::function<void()>* job_ = nullptr;
  bool done_ = false, stop_ = false;
  std::thread thread_;
};

void run(int n) {
  std::string tmpl = (fs::temp_directory_path() / "velk-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::exit(1);
  const fs::path home = tmpl;
  ::setenv("HOME", (home / "home").c_str(), 1);
  ::setenv("VELK_HOME", (home / "velk-home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "home" / ".config").c_str(), 1);

  auto manager = velk::ConfigManager::create();
  if (!manager) std::exit(1);
  auto index = velk::WorkspaceIndex::scan(manager->get());
  velk::AppHandle app;
  app.state = std::make_shared<velk::AppState>(std::move(*manager), std::move(index));
  velk::AppState& state = *app.state;

  const std::string workspace = ok(app, "workspace_create", {{"title", "W"}}).get<std::string>();
  const std::string session =
      ok(app, "workspace_get_or_create_session", {{"workspaceId", workspace}})["session"]["id"];
  const fs::path file = velk::db::workspace_db_file(*state.workspace_root(workspace));
  if (!fill(file, session, n)) {
    std::fprintf(stderr, "could not fill the database\n");
    std::exit(1);
  }
  auto pool = *velk::rt::block_on(state.workspace_db(workspace));

  const Json request = {
      {"request", {{"sessionId", session}, {"limit", kPage}, {"includeAncestors", true}}}};
  const Json first = ok(app, "assistant_load_session_messages_page", request);
  std::vector<std::string> call_ids;
  for (const auto& m : first["messages"])
    for (const auto& part : m["content"])
      if (part.contains("tool_call_id")) call_ids.push_back(part["tool_call_id"]);
  if (first["messages"].size() != kPage || first["toolCalls"].size() != call_ids.size() ||
      first["totalCount"] != n) {
    std::fprintf(stderr, "unexpected page: %zu messages, %zu tool calls\n",
                 first["messages"].size(), first["toolCalls"].size());
    std::exit(1);
  }
  Bare bare(file, session, call_ids);
  // The fill's one transaction left the whole table in the log, which a
  // running app checkpoints as it grows.
  exec(bare.db, "PRAGMA wal_checkpoint(TRUNCATE)");
  const std::size_t bare_rows = bare.load();
  if (bare_rows != 1 + kPage + 1 + call_ids.size()) {
    std::fprintf(stderr, "the bare side read %zu rows\n", bare_rows);
    std::exit(1);
  }

  std::size_t sink = 0;
  // Through the command as velk-cmd and the window answer it: the call and
  // its answer line.
  auto ours = [&] {
    sink += answer_line(call(app, "assistant_load_session_messages_page", request)).size();
  };
  auto theirs = [&] { sink += bare.load(); };
  int added = 0;
  auto theirs_answer = [&] { sink += bare.answer(n + added); };
  // Both write the same line.
  if (answer_line(call(app, "assistant_load_session_messages_page", request)) !=
      (bare.answer(n), bare.line)) {
    std::fprintf(stderr, "the bare side's answer differs:\n%s\n%s\n",
                 answer_line(call(app, "assistant_load_session_messages_page", request))
                     .substr(0, 600)
                     .c_str(),
                 bare.line.substr(0, 600).c_str());
    std::exit(1);
  }
  // One message more for both sides, written as the store writes it but
  // older than the fill's, so that the newest page every series measures
  // is the one the fill made (a newer one would push the fill's rows out
  // of it, and after 100 writes the page would be of these short ones).
  auto write = [&]() -> boost::asio::awaitable<void> {
    auto r = co_await pool->run([&](SQLite::Database& db) {
      SQLite::Statement s(db,
                          "INSERT INTO assistant_messages VALUES (?, ?, '\"user\"', "
                          "'[{\"type\":\"text\",\"text\":\"more\"}]', NULL, ?)");
      s.bind(1, velk::new_uuid());
      s.bind(2, session);
      s.bind(3, static_cast<std::int64_t>(1'600'000'000'000) + added++);
      s.exec();
    });
    if (!r) std::exit(4);
    // The write's lease ends on its own thread a moment after the answer;
    // a page asked for before that finds no idle connection and opens one,
    // which the UI, loading on the event that follows the write, never does.
    while (pool->idle() == 0) std::this_thread::yield();
  };
  auto add = [&] { velk::rt::block_on(write()); };
  // A load right after the last one ends finds its connection not yet
  // handed back (see `write`) and opens another, which no load the UI makes
  // meets: each load waits, untimed, for an idle connection.
  auto settle = [&] {
    while (pool->idle() == 0) std::this_thread::yield();
  };
  auto settled = [&]() -> boost::asio::awaitable<void> {
    settle();
    co_return;
  };
  // The store's reading and writing of the page as the command's body
  // awaits it, in a task on the run time, without the command's dispatch
  // and its answer line; the bare side runs in the same task.
  auto store_reads = [&]() -> boost::asio::awaitable<void> {
    auto page = co_await repo::read_stored_page(pool, session, std::nullopt, kPage, true);
    if (!page || !page->page) std::exit(5);
    sink += json::raw_text(*page->page).size();
  };
  // What the dispatch adds to that: a task started on the run time from
  // this thread and waited for, doing nothing.
  auto hop = [] { velk::rt::block_on([]() -> boost::asio::awaitable<void> { co_return; }()); };
  // A call that reads one row, through the same dispatch and hops.
  auto trivial = [&] { sink += ok(app, "assistant_get_session", {{"sessionId", session}}).size(); };
  // The command answers the page as stored, not decoded from records.
  velk::rt::block_on([&]() -> boost::asio::awaitable<void> {
    auto page = co_await repo::read_stored_page(pool, session, std::nullopt, kPage, true);
    if (!page || !page->page) {
      std::fprintf(stderr, "the fill's page is not read as stored\n");
      std::exit(1);
    }
  }());
  // The bar: the bare side reads the same rows and writes the same answer.
  print("newest page, loaded again / bare answer", n, alternate(ours, theirs_answer, settle));
  print("newest page, after a write / bare answer", n, alternate(ours, theirs_answer, add));
  // Against the rows stepped alone, with no answer written.
  print("newest page, loaded again / bare SQL", n, alternate(ours, theirs, settle));
  print("newest page, after a write / bare SQL", n, alternate(ours, theirs, add));
  // Where the command's time goes.
  print("store's page text, loaded again / bare answer", n,
        alternate_in_task(store_reads, theirs_answer, settled));
  print("store's page text, after a write / bare answer", n,
        alternate_in_task(store_reads, theirs_answer, write));
  print("a hop to the run time and back / bare answer", n, alternate(hop, theirs_answer, [] {}));
  print("a call reading one row / bare SQL", n, alternate(trivial, theirs, [] {}));
  // The hop a bare program pays when its caller's thread may not read:
  // alone, and with the bare answer read on the second thread.
  {
    PingPong second;
    const std::function<void()> nothing = [] {};
    const std::function<void()> answer = theirs_answer;
    print("a bare two-thread ping-pong / bare answer", n,
          alternate([&] { second.run(nothing); }, theirs_answer, [] {}));
    print("newest page, loaded again / bare answer on a 2nd thread", n,
          alternate(
              ours, [&] { second.run(answer); }, settle));
  }
  const Json last = ok(app, "assistant_load_session_messages_page", request);
  if (last["messages"] != first["messages"] || last["toolCalls"] != first["toolCalls"]) {
    std::fprintf(stderr, "the newest page moved\n");
    std::exit(1);
  }
  if (last["totalCount"] != n + added) {
    std::fprintf(stderr, "totalCount %s, expected %d\n", last["totalCount"].dump().c_str(),
                 n + added);
    std::exit(1);
  }
  std::printf("(sink %zu)\n", sink + bare.sink);
  pool.reset();
  app.state.reset();
  fs::remove_all(home);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {100'000, 1'000'000};
  if (argc > 1) sizes = {std::atoi(argv[1])};
  for (int n : sizes) run(n);
  velk::rt::shutdown();
  return 0;
}
