/*
 * Runs one SQL query from a tool call against the workspace's database file and returns its rows
 * as JSON. execute clamps the row cap and hands a job to the blocking pool; there
 * validate_read_only_sql judges the text, then run_query opens the file, installs the authorizer
 * and progress handler, prepares and steps. Rows pass through row_to_json and cell, which shorten
 * long values, while run_query counts rows and bytes to decide when to stop keeping them. Problems
 * come back as error strings in std::expected.
 */
#include "assistant/tools/history_query.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <system_error>

#include "config/text.h"
#include "core/runtime.h"
#include "db/connection.h"

namespace velk::assistant::tools::history_query {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool is_word(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
// UTF-8 continuation bytes have the form 10xxxxxx: in "é" (C3 A9), A9 masks to 80 and counts, C3
// masks to C0 and does not.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The statement with comments blanked out and quoted text kept, so that a
// comment can hide neither a second statement nor a keyword.
std::string cleaned_copy(std::string_view s) {
  enum class State { Plain, Literal, Identifier, LineComment, BlockComment } state = State::Plain;
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    char next = i + 1 < s.size() ? s[i + 1] : '\0';
    switch (state) {
      case State::Plain:
        if (c == '-' && next == '-') {
          out += "  ";
          ++i;
          state = State::LineComment;
        } else if (c == '/' && next == '*') {
          out += "  ";
          ++i;
          state = State::BlockComment;
        } else {
          out += c;
          if (c == '\'')
            state = State::Literal;
          else if (c == '"')
            state = State::Identifier;
        }
        break;
      case State::Literal:
      case State::Identifier: {
        char quote = state == State::Literal ? '\'' : '"';
        out += c;
        if (c == quote) {
          // A doubled quote is an escaped quote inside the text, so both bytes are copied and the
          // state stays: 'it''s' is one literal.
          if (next == quote) {
            out += next;
            ++i;
          } else {
            state = State::Plain;
          }
        }
        break;
      }
      case State::LineComment:
        if (c == '\n') {
          out += c;
          state = State::Plain;
        }
        break;
      case State::BlockComment:
        if (c == '*' && next == '/') {
          out += "  ";
          ++i;
          state = State::Plain;
        } else if (c == '\n') {
          out += c;
        } else if (!is_continuation(c)) {
          out += ' ';
        }
        break;
    }
  }
  return out;
}

// Expects text from cleaned_copy, since a quote inside a comment would upset the toggles here. A
// doubled quote toggles twice and so leaves the state as it was. A semicolon with nothing but
// white space after it is accepted: "select 1; " passes, "select 1; select 2" does not.
bool has_second_statement(std::string_view s) {
  bool literal = false, identifier = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\'' && !identifier)
      literal = !literal;
    else if (c == '"' && !literal)
      identifier = !identifier;
    else if (c == ';' && !literal && !identifier) {
      if (!config::trim_white_space(s.substr(i + 1)).empty()) return true;
    }
  }
  return false;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (char c : s)
    if (!is_continuation(c)) ++n;
  return n;
}

// Byte offset where character `chars` begins.
std::size_t byte_offset_of_char(std::string_view s, std::size_t chars) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!is_continuation(s[i])) {
      // Compared before counting, so the result is a character's first byte and a cut there splits
      // none. In "aéb" with `chars` 2, "a" is at 0, "é" at 1 and "b" at 3, so 3 is returned.
      if (n == chars) return i;
      ++n;
    }
  }
  return s.size();
}

Json cell(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT: {
      double d = sqlite3_column_double(st, i);
      // JSON has no infinity or NaN, so a non-finite number is given as null.
      return std::isfinite(d) ? Json(d) : Json(nullptr);
    }
    case SQLITE_BLOB:
      return fmt::format("<blob: {} bytes>", sqlite3_column_bytes(st, i));
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      if (!text) return nullptr;
      // The length comes from SQLite and not from a terminator, so text holding a zero byte keeps
      // its full size. It is asked for after sqlite3_column_text, which may convert the value.
      std::string_view s(text, static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
      std::size_t chars = char_count(s);
      // The limit is in characters, not bytes. A cell of 25000 characters keeps its first 20000
      // and a marker that gives the total of 25000.
      if (chars <= kCellChars) return std::string(s);
      std::string out(s.substr(0, byte_offset_of_char(s, kCellChars)));
      out += fmt::format("…[cell truncated; {} chars total]", chars);
      return out;
    }
    default:
      return nullptr;
  }
}

// Values are keyed by column name, so when two columns share a name the later value stands; the
// separate column list in run_query still holds both names.
Json row_to_json(sqlite3_stmt* st) {
  Json row = Json::object();
  int n = sqlite3_column_count(st);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(st, i);
    row[name ? name : ""] = cell(st, i);
  }
  return json::sorted(row);
}

// Pragmas that take an argument only to name what they describe.
bool is_describing_pragma(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "table_info",  "table_xinfo",      "table_list",        "index_list",      "index_info",
      "index_xinfo", "foreign_key_list", "foreign_key_check", "integrity_check", "quick_check"};
  std::string lower = lower_ascii(name);
  for (auto n : kNames)
    if (lower == n) return true;
  return false;
}

// SQLite calls this while compiling a statement, so a refusal shows up as a failed prepare, before
// any row is read. Action codes not listed are denied.
int authorize(void*, int action, const char* a1, const char* a2, const char*, const char*) {
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_PRAGMA:
      if (!a2 || (a1 && is_describing_pragma(a1))) return SQLITE_OK;
      return SQLITE_DENY;
    default:
      return SQLITE_DENY;
  }
}

// Shared between run_query and the progress handler. The flag tells a deadline stop from a
// cancellation, as SQLite reports both as an interrupt.
struct Watch {
  std::chrono::steady_clock::time_point deadline;
  std::atomic<bool> timed_out{false};
};

// Returning nonzero makes SQLite abort the running statement; zero lets it go on.
int progress(void* p) {
  auto* w = static_cast<Watch*>(p);
  if (std::chrono::steady_clock::now() < w->deadline) return 0;
  w->timed_out = true;
  return 1;
}

std::string sqlite_text(sqlite3* db) {
  const char* m = sqlite3_errmsg(db);
  return m ? m : "unknown error";
}

}  // namespace

// Looks at the text alone, and in this order: empty, second statement, ATTACH or DETACH, first
// word. The checks run on the copy without comments, so a leading comment does not hide the first
// word.
std::expected<void, std::string> validate_read_only_sql(std::string_view sql) {
  std::string cleaned = cleaned_copy(sql);
  std::string_view trimmed = config::trim_white_space(cleaned);
  if (trimmed.empty())
    return std::unexpected(std::string("history_query requires a non-empty SQL statement."));
  if (has_second_statement(trimmed))
    return std::unexpected(std::string(
        "history_query accepts a single statement; remove the extra `;`-separated statement(s)."));
  if (contains_keyword(trimmed, "attach") || contains_keyword(trimmed, "detach"))
    return std::unexpected(std::string(
        "history_query does not allow ATTACH/DETACH — it can only read this workspace's "
        "conversation database."));
  std::size_t i = 0;
  while (i < trimmed.size() && (is_space(trimmed[i]) || trimmed[i] == '(')) ++i;
  std::size_t j = i;
  while (j < trimmed.size() && std::isalpha(static_cast<unsigned char>(trimmed[j]))) ++j;
  std::string word = lower_ascii(trimmed.substr(i, j - i));
  // The first word is a coarse filter: WITH can lead into a DELETE and EXPLAIN can precede any
  // statement. Those pass here and are refused by authorize when the statement is prepared.
  for (std::string_view allowed : {"select", "with", "explain", "pragma", "values"})
    if (word == allowed) return {};
  return std::unexpected(fmt::format(
      "history_query is read-only; the statement must begin with SELECT, WITH, EXPLAIN, PRAGMA, or "
      "VALUES (got `{}`). Use it to read the conversation record, not to modify it.",
      word.empty() ? "<none>" : word));
}

// Blanks out quoted text, then compares whole words. `keyword` must be lower case, since only the
// SQL side is lowered. For "attach", the text "ATTACH x" matches, while "attached" and 'attach' in
// quotes do not.
bool contains_keyword(std::string_view sql, std::string_view keyword) {
  std::string masked(sql);
  bool literal = false, identifier = false;
  for (auto& c : masked) {
    if (c == '"' && !literal) {
      identifier = !identifier;
      c = ' ';
    } else if (c == '\'' && !identifier) {
      literal = !literal;
      c = ' ';
    } else if (literal || identifier) {
      c = ' ';
    }
  }
  std::size_t i = 0;
  while (i < masked.size()) {
    if (!is_word(masked[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < masked.size() && is_word(masked[j])) ++j;
    if (j - i == keyword.size() &&
        lower_ascii(std::string_view(masked).substr(i, j - i)) == keyword)
      return true;
    i = j;
  }
  return false;
}

// The row limit takes precedence when both limits were hit; the note is empty when neither was.
std::string truncation_note(bool row_cap_hit, bool byte_budget_hit, std::uint64_t row_cap) {
  if (row_cap_hit)
    return fmt::format(
        "Result truncated at the {}-row limit. Page through more with LIMIT/OFFSET or raise "
        "maxRows "
        "(cap {}).",
        row_cap, kMaxRows);
  if (byte_budget_hit)
    return "Result truncated at the output byte limit. Narrow the columns (e.g. "
           "substr/json_extract) or add LIMIT.";
  return "";
}

std::expected<Json, std::string> run_query(const std::filesystem::path& db_path,
                                           const std::string& sql, std::uint64_t row_cap,
                                           std::chrono::milliseconds deadline,
                                           rt::CancellationToken cancel) {
  db::ConnectOptions options;
  options.file = db_path;
  options.read_only = true;
  auto opened = db::Connection::open(options);
  if (!opened)
    return std::unexpected(
        fmt::format("Failed to open conversation database read-only: {}", opened.error().text()));
  sqlite3* db = (*opened)->db().getHandle();
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  // Must be in place before the prepare below, because the authorizer is consulted during
  // compilation.
  sqlite3_set_authorizer(db, &authorize, nullptr);
  Watch watch;
  // The clock starts before the prepare, so compiling uses up part of the time allowed.
  watch.deadline = std::chrono::steady_clock::now() + deadline;
  sqlite3_progress_handler(db, 1000, &progress, &watch);
  // Interrupting is safe from any thread while the connection is open; the
  // registration ends (waiting for a running callback) before it closes.
  rt::CancelRegistration on_cancel = cancel.on_cancel([db] { sqlite3_interrupt(db); });

  auto failed = [&](std::string text) -> std::unexpected<std::string> {
    // A timeout replaces SQLite's own message with advice; a cancelled statement keeps that
    // message. Dividing by 1000.0 keeps fractions, so 1500 ms reads as 1.5.
    if (watch.timed_out)
      text = fmt::format(
          "the statement ran longer than {} seconds and was stopped; narrow it or add LIMIT",
          deadline.count() / 1000.0);
    return std::unexpected(fmt::format("Query failed: {}", text));
  };

  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, &tail) != SQLITE_OK)
    return failed(sqlite_text(db));
  // Declared after the connection, so it is finalized before the connection closes. When the
  // prepare fails, SQLite leaves `raw` null, and the early return above has nothing to free.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> st(raw, &sqlite3_finalize);
  // The text checks allow one statement; what follows it may only be
  // comments or blanks, which compile to nothing.
  if (tail && *tail) {
    sqlite3_stmt* next = nullptr;
    int rc = sqlite3_prepare_v2(db, tail, -1, &next, nullptr);
    // A trailing text that does not compile counts as extra too, not just one that yields a
    // statement.
    bool extra = rc != SQLITE_OK || next != nullptr;
    sqlite3_finalize(next);
    if (extra) return failed("only one statement may run");
  }

  Json columns = Json::array();
  Json rows = Json::array();
  std::uint64_t returned = 0;
  std::size_t kept_bytes = 0;
  bool budget_hit = false;
  // One row past the cap is stepped to learn whether more exist. With a cap of 2 and three rows,
  // the third makes `returned` 3 and marks truncation; with exactly two rows, the third step
  // reports done and nothing is marked.
  while (st && returned <= row_cap) {
    int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return failed(sqlite_text(db));
    ++returned;
    // Column names are gathered with the first row, so a query that returns no rows reports an
    // empty column list.
    if (returned == 1) {
      for (int i = 0; i < sqlite3_column_count(st.get()); ++i) {
        const char* name = sqlite3_column_name(st.get(), i);
        columns.push_back(name ? name : "");
      }
    }
    // Once the byte budget is hit, stepping goes on without keeping rows. The kept rows stay an
    // unbroken run from the start, and the row cap can still be found exceeded.
    if (returned > row_cap || budget_hit) continue;
    Json row = row_to_json(st.get());
    std::size_t bytes = json::dump(row).size();
    // The first row is kept whatever its size, so one huge row still gives a result. After that,
    // 150000 bytes kept plus a row of 60000 would pass 200000, and that row is dropped.
    if (!rows.empty() && kept_bytes + bytes > kRowBytes) {
      budget_hit = true;
      continue;
    }
    kept_bytes += bytes;
    rows.push_back(std::move(row));
  }
  const bool cap_hit = returned > row_cap;
  Json out = Json::object();
  out["columns"] = std::move(columns);
  out["note"] = truncation_note(cap_hit, budget_hit, row_cap);
  // Counts the rows kept, not those stepped, and must be read before `rows` is moved away below.
  out["rowCount"] = rows.size();
  out["rows"] = std::move(rows);
  out["truncated"] = cap_hit || budget_hit;
  return out;
}

boost::asio::awaitable<std::expected<Json, std::string>> execute(
    const ToolExecutionContext& context, HistoryQueryParams params) {
  if (!context.workspace_root)
    co_return std::unexpected(
        std::string("history_query is unavailable because this session is not tied to an "
                    "automation workspace"));
  std::filesystem::path db_path = *context.workspace_root / ".velk" / "data.sqlite";
  std::string sql(config::trim_white_space(params.sql));
  std::uint64_t cap = params.max_rows.value_or(kDefaultRows);
  // A cap of 0 would keep no row yet report truncation, so it becomes 1; 5000 becomes 1000.
  if (cap == 0) cap = 1;
  if (cap > kMaxRows) cap = kMaxRows;
  // Everything is captured by value because the job runs on another thread and should not reach
  // back into `context`.
  auto job = [db_path, sql, cap,
              cancel = context.cancel_token]() -> std::expected<Json, std::string> {
    std::error_code ec;
    (void)std::filesystem::status(db_path, ec);
    // Checked before the SQL, so a missing database is reported even when the statement is also
    // bad. Any failure to read the file's status gives this same message.
    if (ec || !std::filesystem::exists(db_path, ec))
      return std::unexpected(
          fmt::format("Conversation database not found at {} (nothing has been recorded for this "
                      "workspace yet)",
                      config::path_text(db_path)));
    VELK_TRY_VOID(validate_read_only_sql(sql));
    return run_query(db_path, sql, cap, kDeadline, cancel);
  };
  auto result = co_await rt::blocking(std::move(job));
  co_return result;
}

}  // namespace velk::assistant::tools::history_query
