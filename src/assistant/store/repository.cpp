/*
 * Runs the assistant store's SQL on pooled connections and turns rows into records and back.
 * Writes encode enum and JSON columns to text first, then run a job; reads select a fixed column
 * list and pass each row to a reader that looks its columns up by name. Rows are usually copied
 * off the statement before decoding, while history pages are decoded in place. Message counts are
 * remembered process-wide and extended from the last row id seen. The last part writes a whole
 * history page as JSON text straight from the stored columns, giving up when a column isn't in the
 * stored form.
 */
#include "assistant/store/repository.h"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "assistant/store/connection_reads.h"
#include "assistant/store/jobs.h"
#include "assistant/store/stored_page.h"
#include "core/ids.h"
#include "core/json_raw.h"
#include "core/try.h"
#include "db/history_changes.h"

namespace velk::assistant::store {

namespace {

using SQLite::Statement;

// Follows a failure sentence when read_back finds no row, for instance when an update named an id
// that doesn't exist.
constexpr std::string_view kNoRow =
    "no rows returned by a query that expected to return at least one row";

// read_session finds these by name, so their order is free, but each name must match the string
// the reader asks for.
constexpr const char* kSessionColumns = "id, kind, title, context_json, created_at, updated_at";
// The order matters here: write_message reads these by position, 0 for id up to 5 for created_at.
// A column added in the middle would shift what it reads.
constexpr const char* kMessageColumns =
    "id, session_id, role, content_json, provider_metadata_json, created_at";
constexpr const char* kRunColumns =
    "id, session_id, status, trigger, connection_id, protocol_id, model_id, usage_json, error, "
    "notices_json, started_at, completed_at";
// Keep this list and its `t.` twin below in the same order; write_tool_call reads the twin by
// position, 0 to 9.
constexpr const char* kToolCallColumns =
    "id, run_id, session_id, tool_name, params_json, status, result_json, error, started_at, "
    "completed_at";
// The same, of the table named `t`.
constexpr const char* kToolCallColumnsOfT =
    "t.id, t.run_id, t.session_id, t.tool_name, t.params_json, t.status, t.result_json, t.error, "
    "t.started_at, "
    "t.completed_at";
// The message reader is reused on this join, which relies on `m.id` coming back under the plain
// name `id`, and so on for the others.
constexpr const char* kQueuedColumns =
    "m.id, m.session_id, m.role, m.content_json, m.provider_metadata_json, m.created_at, "
    "q.connection_id";
// Also the column list of the INSERT in create_compaction, so this order fixes its parameter
// numbers 1 to 15.
constexpr const char* kCompactionColumns =
    "id, session_id, trigger, strategy, status, source_from_message_id, source_to_message_id, "
    "summary_message_id, created_run_id, protocol_id, model_id, input_message_count, created_at, "
    "completed_at, error";

using jobs::bind_opt;
using jobs::on_pool;
using jobs::step;
using jobs::with;

// ---- reading columns by name --------------------------------------------

std::string_view sql_type(int type) {
  // The words used in wrong_type's message; whatever isn't one of the four types is reported as
  // NULL.
  if (type == SQLite::INTEGER) return "integer";
  if (type == SQLite::FLOAT) return "real";
  if (type == SQLite::TEXT) return "text";
  if (type == SQLite::BLOB) return "blob";
  return "NULL";
}

// The column names of a result, read from SQLite once per statement run
// rather than once per row and column (every name asked for is a call into
// SQLite). Taken after the first step, which is when a statement whose
// schema changed is prepared again. The last column of a name wins, as it
// does in the statement's own map.
class Columns {
 public:
  // Names go end to end into one string with their end offsets: columns id and kind give "idkind"
  // and ends 2 and 6, so column 1 is the 4 characters from offset 2.
  explicit Columns(const Statement& s) {
    const int n = s.getColumnCount();
    ends_.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      names_ += s.getColumnName(i);
      ends_.push_back(names_.size());
    }
  }

  explicit Columns(sqlite3_stmt* s) {
    const int n = sqlite3_column_count(s);
    ends_.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      // A null name is kept as an empty one, since its end offset is still pushed; skipping it
      // would shift the index of every later column.
      if (const char* name = sqlite3_column_name(s, i)) names_ += name;
      ends_.push_back(names_.size());
    }
  }

  // The index of `name`, or -1 when the result has no such column. The
  // readers name columns by string literals only: a name asked for before
  // is found by its address, row after row.
  int find(const char* name) const {
    // Row after row the same names come in the same order: the one after
    // the last found is tried first.
    if (next_ < asked_count_ && asked_[next_].first == name) return asked_[next_++].second;
    // Reached when the order breaks, as at the start of each new row: next_ then stands past the
    // last name, the scan finds the first name at slot 0, and the fast path takes over from slot
    // 1.
    for (std::size_t k = 0; k < asked_count_; ++k)
      if (asked_[k].first == name) {
        next_ = k + 1;
        return asked_[k].second;
      }
    // First request for this address: compare by text, from the last column down, so that the last
    // of two equal names wins.
    const std::string_view wanted(name);
    int found = -1;
    for (std::size_t i = ends_.size(); i-- > 0;) {
      const std::size_t begin = i ? ends_[i - 1] : 0;
      if (std::string_view(names_).substr(begin, ends_[i] - begin) == wanted) {
        found = static_cast<int>(i);
        break;
      }
    }
    // A miss is remembered too, as -1. Once the 16 slots are full, further names still resolve,
    // but by text each time.
    if (asked_count_ < asked_.size()) {
      asked_[asked_count_++] = {name, found};
      next_ = asked_count_;
    }
    return found;
  }

 private:
  // Filled in by the const find without a lock, so one Columns must not be searched by two threads
  // at once.
  mutable std::array<std::pair<const char*, int>, 16> asked_{};
  mutable std::size_t asked_count_ = 0;
  mutable std::size_t next_ = 0;
  std::string names_;              // all names, one after another
  std::vector<std::size_t> ends_;  // where each name ends in names_
};

// Rows taken off a statement: each column's SQL type with its integer or
// its text, the texts of all rows in one buffer. The statement's work ends
// with the taking (on the connection's thread); the rows can be read into
// records afterwards anywhere, with no call into SQLite and no allocation
// per column.
class Rows {
 public:
  // Texts are held as offsets and not as pointers, because text_ may move when a later row is
  // appended.
  struct Cell {
    int type = SQLite::Null;
    std::int64_t integer = 0;
    std::size_t begin = 0, size = 0;  // of a text, in text_
  };

  // The row `s` stands on.
  explicit Rows(const Statement& s, std::size_t expected_rows = 1)
      : columns_(s), width_(static_cast<std::size_t>(s.getColumnCount())) {
    // The statement must already stand on a row: the constructor takes the current one and does
    // not step.
    cells_.reserve(width_ * expected_rows);
    take(s);
  }

  // The row `s` stands on and every one after it (a limit is no promise of
  // rows: the room kept for them stays within reason).
  static Rows all(Statement& s, std::size_t expected_rows) {
    // Caps the reservation only; rows beyond 1024 are still taken, with the vectors growing as
    // needed.
    expected_rows = std::min<std::size_t>(expected_rows, 1024);
    // Takes the current row before any step, or the first row would be lost. Its text size then
    // sets the guess below: 200 bytes and 16 expected rows reserve 3200 bytes.
    Rows rows(s, expected_rows);
    // Rows like the first: room for their texts at once (within 1 MiB).
    rows.text_.reserve(
        std::min<std::size_t>(rows.text_.size() * expected_rows, std::size_t{1} << 20));
    while (s.executeStep()) rows.take(s);
    return rows;
  }

  // Cells are stored flat, so rows are cells divided by columns; the test for zero width avoids a
  // division by zero.
  std::size_t size() const { return width_ ? cells_.size() / width_ : 0; }
  const Columns& columns() const { return columns_; }
  // Row after row in one vector: with 6 columns, row 2 and column 3 is cell 15. Neither argument
  // is checked, so the column must come from a find that didn't return -1.
  const Cell& cell(std::size_t row, int column) const {
    return cells_[row * width_ + static_cast<std::size_t>(column)];
  }
  // The view points into text_ and dies with this Rows, which is why the readers copy it into
  // strings.
  std::string_view text(const Cell& c) const {
    return std::string_view(text_).substr(c.begin, c.size);
  }

 private:
  // Copies one row off the statement. NULL, real and blob cells keep only their type, which is
  // enough for the typed readers to accept or refuse them.
  void take(const Statement& s) {
    for (std::size_t i = 0; i < width_; ++i) {
      const auto c = s.getColumn(static_cast<int>(i));
      Cell cell;
      cell.type = c.getType();
      if (cell.type == SQLite::INTEGER) {
        cell.integer = c.getInt64();
      } else if (cell.type == SQLite::TEXT) {
        // The text is fetched before its length, so that the byte count is that of the text form.
        // Using the count keeps a text with a zero byte inside whole.
        const char* t = c.getText();
        cell.size = static_cast<std::size_t>(c.getBytes());
        cell.begin = text_.size();
        text_.append(t, cell.size);
      }
      cells_.push_back(cell);
    }
  }

  Columns columns_;
  std::size_t width_ = 0;
  std::vector<Cell> cells_;
  std::string text_;
};

// One of the rows taken.
struct Row {
  // A reference, so the Rows must outlive the Row. `Row{Rows(s), 0}` as an argument works since
  // the temporary lives until the call's full expression ends, and the readers return owned
  // values.
  const Rows& rows;
  std::size_t index;
};

// A column of a row: its SQL type and value.
struct Value {
  // Only the field that `type` names is meaningful; integer stays 0 and text stays empty for the
  // other types.
  int type;
  std::int64_t integer;
  std::string_view text;
};

// One of two overloads with the same result, for copied rows and for live statements; the
// templated readers below work on either kind through it.
std::expected<Value, std::string> column(const Row& row, const char* name) {
  const int i = row.rows.columns().find(name);
  if (i < 0)
    return std::unexpected(fmt::format("Failed to read column `{}`: not in the result", name));
  const auto& c = row.rows.cell(row.index, i);
  return Value{c.type, c.integer, row.rows.text(c)};
}

// A row read where its statement stands on it, with no copy: its texts are
// SQLite's own until the statement steps on.
struct HandleRow {
  // Both the statement and the Columns must outlive the row, and values must be copied out before
  // the next step overwrites them.
  sqlite3_stmt* statement;
  const Columns& columns;
};

std::expected<Value, std::string> column(const HandleRow& row, const char* name) {
  const int i = row.columns.find(name);
  if (i < 0)
    return std::unexpected(fmt::format("Failed to read column `{}`: not in the result", name));
  // One call into the statement; the value's own readers are cheaper.
  sqlite3_value* cell = sqlite3_column_value(row.statement, i);
  // Starts as 0 and an empty text, so a NULL, real or blob leaves with just its type.
  Value v{sqlite3_value_type(cell), 0, {}};
  if (v.type == SQLITE_INTEGER) {
    v.integer = sqlite3_value_int64(cell);
  } else if (v.type == SQLITE_TEXT) {
    // Text before byte count again, so that the count belongs to the text pointer just fetched.
    const auto* t = reinterpret_cast<const char*>(sqlite3_value_text(cell));
    if (!t) return std::unexpected(fmt::format("Failed to read column `{}`: out of memory", name));
    v.text = std::string_view(t, static_cast<std::size_t>(sqlite3_value_bytes(cell)));
  }
  return v;
}

// Gives, for example, "Failed to read column `title`: expected text, found integer".
std::string wrong_type(const char* name, std::string_view expected, int found) {
  return fmt::format("Failed to read column `{}`: expected {}, found {}", name, expected,
                     sql_type(found));
}

template <class R>
std::expected<std::optional<std::string>, std::string> opt_text(const R& row, const char* name) {
  // A NULL becomes an empty optional, while an empty text stays a present, empty string. A number
  // is an error and is not converted.
  VELK_TRY(auto c, column(row, name));
  if (c.type == SQLite::Null) return std::optional<std::string>();
  if (c.type != SQLite::TEXT) return std::unexpected(wrong_type(name, "text", c.type));
  return std::optional<std::string>(c.text);
}

template <class R>
std::expected<std::string, std::string> text(const R& row, const char* name) {
  // For columns that must hold a value: NULL fails here with "expected text, found NULL".
  VELK_TRY(auto c, column(row, name));
  if (c.type != SQLite::TEXT) return std::unexpected(wrong_type(name, "text", c.type));
  return std::string(c.text);
}

template <class R>
std::expected<std::optional<std::int64_t>, std::string> opt_int(const R& row, const char* name) {
  // Strict like opt_text: a real such as 1.0 or a numeric text is refused, not rounded or parsed.
  VELK_TRY(auto c, column(row, name));
  if (c.type == SQLite::Null) return std::optional<std::int64_t>();
  if (c.type != SQLite::INTEGER) return std::unexpected(wrong_type(name, "integer", c.type));
  return std::optional<std::int64_t>(c.integer);
}

template <class R>
std::expected<std::int64_t, std::string> integer(const R& row, const char* name) {
  // Built on opt_int, so only the NULL case is left to turn into an error.
  VELK_TRY(auto v, opt_int(row, name));
  if (!v) return std::unexpected(wrong_type(name, "integer", SQLite::Null));
  return *v;
}

// A typed column, read strictly: "Failed to parse {label}: {message}".
template <class T, class R>
std::expected<T, std::string> typed(const R& row, const char* name, std::string_view label) {
  VELK_TRY(auto c, column(row, name));
  if (c.type != SQLite::TEXT) return std::unexpected(wrong_type(name, "text", c.type));
  const std::string_view t = c.text;
  if constexpr (json::IsEnum<T>) {
    // The stored form is the quoted word; only anything else needs the reader.
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
      // A stored `"user"` with its quotes is 6 characters and gives the 4-character word user. A
      // word the enumeration doesn't know falls through, so that the JSON reader below produces
      // the error.
      if (auto e = json::enum_from_word<T>(t.substr(1, t.size() - 2))) return *e;
    }
  }
  // The general path for records, lists and unusual enum spellings; its message gets the label in
  // front, as in "Failed to parse message role: ...".
  VELK_TRY_FMT(auto r, json::from_text<T>(t), "Failed to parse {}", label);
  return r;
}

// ---- binding ------------------------------------------------------------

// Rows read into records; the first that fails fails the list.
template <class T>
std::expected<std::vector<T>, std::string> read_all(
    const Rows& rows, std::expected<T, std::string> (*read)(const Row&)) {
  // All or nothing: an unreadable row returns its error and drops the records already built.
  std::vector<T> out;
  out.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    VELK_TRY(auto v, read(Row{rows, i}));
    out.push_back(std::move(v));
  }
  return out;
}

// Every row of `s` through `read`.
template <class T>
std::expected<std::vector<T>, std::string> collect(
    Statement& s, std::expected<T, std::string> (*read)(const Row&)) {
  // Steps onto the first row itself, so the statement must be bound but not yet stepped. No rows
  // gives an empty list, not an error; 16 is only a first guess of the row count.
  if (!s.executeStep()) return std::vector<T>();
  return read_all(Rows::all(s, 16), read);
}

// The row read back after an update, which must exist.
template <class T>
std::expected<T, std::string> read_back(SQLite::Database& db, const std::string& sql,
                                        const std::string& id, std::string_view failure,
                                        std::expected<T, std::string> (*read)(const Row&)) {
  // The optional lets the statement be prepared inside the step, for its error wording, and still
  // be read after it. A decoding error is returned without `failure` in front.
  std::optional<Statement> s;
  VELK_TRY(bool found, step(failure, [&] {
             s.emplace(db, sql);
             s->bind(1, id);
             return s->executeStep();
           }));
  // An UPDATE that matches no row succeeds in SQLite, so this is where an unknown id turns into an
  // error.
  if (!found) return std::unexpected(with(failure, kNoRow));
  return read(Row{Rows(*s), 0});
}

// Column and table names are pasted into the SQL, so pass only this file's constants; the id
// itself is always bound.
std::string select_by_id(const char* columns, const char* table) {
  return fmt::format("SELECT {} FROM {} WHERE id = ?", columns, table);
}

// The first row of `s` through `read`; nothing when there is none.
template <class T>
std::expected<std::optional<T>, std::string> first_row(
    Statement& s, std::expected<T, std::string> (*read)(const Row&)) {
  // Takes at most one row and ignores the rest; no row is an empty optional, and an unreadable row
  // is an error.
  if (!s.executeStep()) return std::nullopt;
  VELK_TRY(auto v, read(Row{Rows(s), 0}));
  return v;
}

// The one row of `table` with this id, or nothing.
template <class T>
Task<std::optional<T>> get_by_id(PoolPtr pool, std::string id, const char* columns,
                                 const char* table,
                                 std::expected<T, std::string> (*read)(const Row&),
                                 std::string_view failure) {
  // Lives in the coroutine's frame, as do the id and the reader. The job refers to all of them and
  // the frame stays put until the awaited read ends.
  const std::string sql = select_by_id(columns, table);
  // Asked for over and over (a session by every history command): the
  // connection keeps the statement prepared.
  auto job = [&](db::Connection& conn) {
    // The job may run twice, so it prepares, binds and reads afresh each time and changes nothing
    // it captured.
    auto s = conn.statement(sql);
    s->bind(1, id);
    return first_row(*s, read);
  };
  // One row by its key: no hop to the blocking pool and back.
  co_return co_await jobs::read_here(pool, failure, std::move(job));
}

// Every row `sql` selects, its parameters bound in order, through `read`.
template <class T, class... Params>
Task<std::vector<T>> list_rows(PoolPtr pool, std::string_view failure, std::string sql,
                               std::expected<T, std::string> (*read)(const Row&),
                               Params... params) {
  // Captures the SQL and the parameters by reference from this coroutine's frame. The callers are
  // plain functions that return at once, which is why those arguments are taken by value.
  auto job = [&](SQLite::Database& db) {
    Statement s(db, sql);
    // The comma fold binds from left to right, so the first parameter gets index 1 and the second
    // index 2. With no parameters the counter goes unused, hence the attribute.
    [[maybe_unused]] int i = 0;
    (s.bind(++i, params), ...);
    return collect(s, read);
  };
  co_return co_await on_pool(pool, failure, std::move(job));
}

// Decides when update_run_status stamps a completion time; a new final status must be added here
// to get one.
bool ends_run(RunStatus s) {
  return s == RunStatus::Completed || s == RunStatus::Failed || s == RunStatus::Cancelled;
}

}  // namespace

// ---- column encoding ----------------------------------------------------

namespace detail {

std::size_t nesting_depth(const Json& value, std::size_t limit) {
  // Counts containers only: a number is 0, `[]` is 1 and `[[1]]` is 2.
  if (!value.is_array() && !value.is_object()) return 0;
  std::size_t deepest = 0;
  // Stops the recursion once the budget is spent, while still reporting this container. With limit
  // 1, `[[1]]` gives 1 for the inner array and 2 for the whole, just over the limit.
  if (limit == 0) return 1;
  for (const auto& element : value) {
    deepest = std::max(deepest, nesting_depth(element, limit - 1));
    // Already too deep, so the siblings can't change the verdict. The result is therefore exact up
    // to the limit and only "more than the limit" beyond it.
    if (deepest >= limit) break;
  }
  return deepest + 1;
}

std::expected<std::string, std::string> column_text(const Json& value) {
  // The depth is tested before dumping, so nothing deeper than the decoder's limit is written to a
  // column that could not be read back later.
  const auto limit = static_cast<std::size_t>(json::kMaxDepth);
  if (nesting_depth(value, limit) > limit) {
    return std::unexpected(fmt::format(
        "Failed to serialize JSON: the value nests deeper than {} levels", json::kMaxDepth));
  }
  std::string out;
  out.reserve(128);
  json::dump_append(out, value);
  return out;
}

}  // namespace detail

std::expected<Json, std::string> parse_json(std::string_view text, std::string_view label) {
  // The label names the column in the error, as in "Failed to parse tool call params: ...".
  VELK_TRY_FMT(auto v, json::parse(text), "Failed to parse {}", label);
  return v;
}

// ---- row readers ---------------------------------------------------------

namespace {

std::expected<AssistantSession, std::string> read_session(const Row& row) {
  AssistantSession s;
  // The first column that fails ends the read with its own message, so the order of these lines
  // decides which error a row with several bad columns reports.
  VELK_TRY(s.id, text(row, "id"));
  VELK_TRY(s.kind, typed<SessionKind>(row, "kind", "session kind"));
  VELK_TRY(s.title, opt_text(row, "title"));
  VELK_TRY(s.context, typed<SessionContext>(row, "context_json", "session context"));
  VELK_TRY(s.created_at, integer(row, "created_at"));
  VELK_TRY(s.updated_at, integer(row, "updated_at"));
  return s;
}

// Into `m` where it stands (a page fills its vector in place).
template <class R>
std::expected<void, std::string> read_message_into(const R& row, AssistantMessage& m) {
  // A failure leaves `m` partly filled, so callers must discard it, as read_message and the page
  // reader do.
  VELK_TRY(m.id, text(row, "id"));
  VELK_TRY(m.session_id, text(row, "session_id"));
  VELK_TRY(m.role, typed<MessageRole>(row, "role", "message role"));
  VELK_TRY(m.content, typed<std::vector<ContentPart>>(row, "content_json", "message content"));
  VELK_TRY(m.created_at, integer(row, "created_at"));
  VELK_TRY(auto metadata, opt_text(row, "provider_metadata_json"));
  // A NULL column leaves provider_metadata absent, which differs from a stored JSON `null`: that
  // text is parsed and kept as a value.
  if (metadata) {
    VELK_TRY(m.provider_metadata, parse_json(*metadata, "provider metadata"));
  }
  return {};
}

template <class R>
std::expected<AssistantMessage, std::string> read_message(const R& row) {
  // Works on a copied row or a live statement alike, since only `column` knows the difference.
  AssistantMessage m;
  VELK_TRY_VOID(read_message_into(row, m));
  return m;
}

std::expected<AssistantRun, std::string> read_run(const Row& row) {
  AssistantRun r;
  VELK_TRY(r.id, text(row, "id"));
  VELK_TRY(r.session_id, text(row, "session_id"));
  VELK_TRY(r.status, typed<RunStatus>(row, "status", "run status"));
  VELK_TRY(r.trigger, typed<RunTrigger>(row, "trigger", "run trigger"));
  VELK_TRY(r.connection_id, text(row, "connection_id"));
  VELK_TRY(r.protocol_id, text(row, "protocol_id"));
  VELK_TRY(r.model_id, text(row, "model_id"));
  VELK_TRY(r.started_at, integer(row, "started_at"));
  VELK_TRY(r.completed_at, opt_int(row, "completed_at"));
  VELK_TRY(auto usage, opt_text(row, "usage_json"));
  // A run that has reported no usage has NULL here and keeps the optional empty.
  if (usage) {
    VELK_TRY_FMT(r.usage, json::from_text<RunUsage>(*usage), "Failed to parse run usage");
  }
  VELK_TRY(r.error, opt_text(row, "error"));
  VELK_TRY(auto notices, opt_text(row, "notices_json"));
  // NULL means no notices and leaves the list empty; complete_run writes the column only when
  // there is at least one.
  if (notices) {
    VELK_TRY_FMT(r.notices, json::from_text<std::vector<RunNotice>>(*notices),
                 "Failed to parse run notices");
  }
  return r;
}

std::expected<ToolInvocation, std::string> read_tool_call(const Row& row) {
  ToolInvocation t;
  VELK_TRY(t.id, text(row, "id"));
  VELK_TRY(t.run_id, text(row, "run_id"));
  VELK_TRY(t.session_id, text(row, "session_id"));
  VELK_TRY(t.tool_name, text(row, "tool_name"));
  // Arguments must be present and valid JSON, whereas the result and the error may be NULL, as
  // they are for a newly created call.
  VELK_TRY(auto params, text(row, "params_json"));
  VELK_TRY(t.params, parse_json(params, "tool call params"));
  VELK_TRY(t.status, typed<ToolCallStatus>(row, "status", "tool call status"));
  VELK_TRY(auto result, opt_text(row, "result_json"));
  if (result) {
    VELK_TRY(t.result, parse_json(*result, "tool call result"));
  }
  VELK_TRY(t.error, opt_text(row, "error"));
  VELK_TRY(t.started_at, integer(row, "started_at"));
  VELK_TRY(t.completed_at, opt_int(row, "completed_at"));
  return t;
}

std::expected<QueuedUserMessage, std::string> read_queued_message(const Row& row) {
  QueuedUserMessage q;
  // The join's row carries all message columns plus the queue's connection id, so the plain
  // message reader can be run on it first.
  VELK_TRY(q.message, read_message(row));
  VELK_TRY(q.connection_id, text(row, "connection_id"));
  return q;
}

std::expected<AssistantCompaction, std::string> read_compaction(const Row& row) {
  AssistantCompaction c;
  // The message and run ids are optional as they may not exist yet, and complete_compaction fills
  // in the summary later.
  VELK_TRY(c.id, text(row, "id"));
  VELK_TRY(c.session_id, text(row, "session_id"));
  VELK_TRY(c.trigger, typed<CompactionTrigger>(row, "trigger", "compaction trigger"));
  VELK_TRY(c.strategy, typed<CompactionStrategy>(row, "strategy", "compaction strategy"));
  VELK_TRY(c.status, typed<CompactionStatus>(row, "status", "compaction status"));
  VELK_TRY(c.source_from_message_id, opt_text(row, "source_from_message_id"));
  VELK_TRY(c.source_to_message_id, opt_text(row, "source_to_message_id"));
  VELK_TRY(c.summary_message_id, opt_text(row, "summary_message_id"));
  VELK_TRY(c.created_run_id, opt_text(row, "created_run_id"));
  VELK_TRY(c.protocol_id, text(row, "protocol_id"));
  VELK_TRY(c.model_id, text(row, "model_id"));
  VELK_TRY(c.input_message_count, integer(row, "input_message_count"));
  VELK_TRY(c.created_at, integer(row, "created_at"));
  VELK_TRY(c.completed_at, opt_int(row, "completed_at"));
  VELK_TRY(c.error, opt_text(row, "error"));
  return c;
}

}  // namespace

std::expected<AssistantSession, std::string> map_session_row(const Statement& row) {
  // This reader and the five after it serve statements stepped elsewhere: the statement must stand
  // on a row, which is copied whole and left where it is.
  return read_session(Row{Rows(row), 0});
}

std::expected<AssistantMessage, std::string> map_message_row(const Statement& row) {
  return read_message(Row{Rows(row), 0});
}

std::expected<AssistantRun, std::string> map_run_row(const Statement& row) {
  return read_run(Row{Rows(row), 0});
}

std::expected<ToolInvocation, std::string> map_tool_call_row(const Statement& row) {
  return read_tool_call(Row{Rows(row), 0});
}

std::expected<QueuedUserMessage, std::string> map_queued_message_row(const Statement& row) {
  return read_queued_message(Row{Rows(row), 0});
}

std::expected<AssistantCompaction, std::string> map_compaction_row(const Statement& row) {
  return read_compaction(Row{Rows(row), 0});
}

// ---- sessions -----------------------------------------------------------

Task<AssistantSession> create_session(PoolPtr pool, SessionKind kind,
                                      std::optional<std::string> title, SessionContext context) {
  // One reading of the clock for both times, so a new session starts with created_at equal to
  // updated_at.
  const auto now = now_ms();
  AssistantSession session{new_uuid(), kind, std::move(title), std::move(context), now, now};
  VELK_CO_TRY(auto kind_text, to_json_string(session.kind));
  VELK_CO_TRY(auto context_text, to_json_string(session.context));
  // The session is borrowed because it is returned after the job, while the two texts are needed
  // only inside and move in.
  auto job = [&session, kind_text = std::move(kind_text), context_text = std::move(context_text)](
                 SQLite::Database& db) -> std::expected<void, std::string> {
    jobs::insert_session_row(db, session, kind_text, context_text);
    return {};
  };
  VELK_CO_TRY_VOID(co_await on_pool(pool, "Failed to create assistant session", std::move(job)));
  co_return session;
}

Task<std::optional<AssistantSession>> get_session(PoolPtr pool, std::string session_id) {
  // A plain function, not a coroutine: it hands its arguments to get_by_id, whose frame then owns
  // them.
  return get_by_id(std::move(pool), std::move(session_id), kSessionColumns, "assistant_sessions",
                   &read_session, "Failed to load assistant session");
}

Task<std::vector<AssistantSession>> list_sessions(PoolPtr pool) {
  // Most recently changed first; among sessions with the same updated_at, the one inserted later
  // comes first.
  return list_rows(
      std::move(pool), "Failed to list assistant sessions",
      fmt::format("SELECT {} FROM assistant_sessions ORDER BY updated_at DESC, rowid DESC",
                  kSessionColumns),
      &read_session);
}

std::expected<std::vector<AssistantSession>, std::string> read_non_task_sessions(
    db::Connection& conn) {
  // The NULL filter in the subquery is needed: in SQL, `NOT IN` over a list holding a NULL is
  // never true, so one task without a session would hide all sessions.
  static const std::string kSql = fmt::format(
      "SELECT {} FROM assistant_sessions WHERE id NOT IN "
      "(SELECT session_id FROM workspace_tasks WHERE session_id IS NOT NULL) "
      "ORDER BY updated_at DESC, rowid DESC",
      kSessionColumns);
  // Runs on a connection the caller holds, outside on_pool, so database errors have to be caught
  // and worded here.
  try {
    auto s = conn.statement(kSql);
    return collect(*s, &read_session);
  } catch (const SQLite::Exception& e) {
    return std::unexpected(jobs::with("Failed to list non-task assistant sessions", e));
  }
}

Task<std::vector<AssistantSession>> list_non_task_sessions(PoolPtr pool) {
  // The same query and order as read_non_task_sessions, for callers without a connection; a change
  // to one belongs in both.
  return list_rows(
      std::move(pool), "Failed to list non-task assistant sessions",
      fmt::format("SELECT {} FROM assistant_sessions WHERE id NOT IN "
                  "(SELECT session_id FROM workspace_tasks WHERE session_id IS NOT NULL) "
                  "ORDER BY updated_at DESC, rowid DESC",
                  kSessionColumns),
      &read_session);
}

Task<AssistantSession> update_session(PoolPtr pool, AssistantSession session) {
  // Writes title, context and updated_at only. Kind and creation time in the record are returned
  // as given but not stored, and updated_at is the caller's value, not the clock's.
  VELK_CO_TRY(auto context_text, to_json_string(session.context));
  auto job = [&](SQLite::Database& db) -> std::expected<void, std::string> {
    Statement s(
        db,
        "UPDATE assistant_sessions SET title = ?, context_json = ?, updated_at = ? WHERE id = ?");
    bind_opt(s, 1, session.title);
    s.bind(2, context_text);
    s.bind(3, session.updated_at);
    s.bind(4, session.id);
    s.exec();
    return {};
  };
  VELK_CO_TRY_VOID(co_await on_pool(pool, "Failed to update assistant session", std::move(job)));
  co_return session;
}

Task<void> touch_session(PoolPtr pool, std::string session_id) {
  // Read when the task starts, not when the job gets its connection, so time spent waiting for one
  // isn't counted.
  const auto now = now_ms();
  auto job = [&](SQLite::Database& db) -> std::expected<void, std::string> {
    Statement s(db, "UPDATE assistant_sessions SET updated_at = ? WHERE id = ?");
    s.bind(1, now);
    s.bind(2, session_id);
    s.exec();
    return {};
  };
  co_return co_await on_pool(pool, "Failed to update assistant session timestamp", std::move(job));
}

Task<std::optional<std::string>> parent_session_id(PoolPtr pool, std::string child_session_id) {
  constexpr std::string_view kFailure = "Failed to load assistant session parent";
  auto job = [&](db::Connection& conn) -> std::expected<std::optional<std::string>, std::string> {
    auto s = conn.statement(
        "SELECT parent_session_id FROM assistant_session_links WHERE child_session_id = ?");
    s->bind(1, child_session_id);
    // No link row means the session has no parent, which isn't an error.
    if (!s->executeStep()) return std::nullopt;
    auto parent = text(Row{Rows(*s), 0}, "parent_session_id");
    // Errors a job returns itself pass through unworded, so the failure sentence is added by hand
    // to the column reader's message.
    if (!parent) return std::unexpected(with(kFailure, parent.error()));
    return std::optional<std::string>(std::move(*parent));
  };
  co_return co_await jobs::read_here(pool, kFailure, std::move(job));
}

Task<void> create_session_rotation_link(PoolPtr pool, std::string child_session_id,
                                        std::string parent_session_id) {
  const auto now = now_ms();
  auto job = [&](SQLite::Database& db) -> std::expected<void, std::string> {
    // The link is stored on the child's side: walking up from a session means looking up its id as
    // child and reading the parent, as the chain query and the page reader do.
    Statement s(db,
                "INSERT INTO assistant_session_links (child_session_id, parent_session_id, kind, "
                "created_at) "
                "VALUES (?, ?, 'rotation', ?)");
    s.bind(1, child_session_id);
    s.bind(2, parent_session_id);
    s.bind(3, now);
    s.exec();
    return {};
  };
  co_return co_await on_pool(pool, "Failed to create assistant session rotation link",
                             std::move(job));
}

namespace {

// What a count of a session's messages (with its ancestors' or not) found,
// and where it stood: every message row is older than `last_row`. While
// no message was deleted and no link changed since (`history`), the rows
// inserted since are exactly those past `last_row`, so the next count reads
// only them instead of the whole session's index.
struct KnownCount {
  // Weak, so that a remembered count doesn't keep a closed workspace's pool alive.
  std::weak_ptr<db::Pool> pool;
  // The address is compared first as a quick test; alone it proves nothing, since a later pool can
  // get the same address.
  const db::Pool* key = nullptr;
  std::string session_id;
  bool include_ancestors = false;
  // The generation under which the count was taken. A different current generation makes the count
  // unusable, because rows may have gone or the chain may have changed.
  std::uint64_t history = 0;
  // The largest row id of the whole message table, not of this session, so that later inserts in
  // any session lie above it.
  std::int64_t last_row = 0;
  std::int64_t count = 0;
  // A tick of the cache's own counter at the last use, by which the longest unused entry is chosen
  // for replacement.
  std::uint64_t used = 0;
};

class KnownCounts {
 public:
  // Returns a copy, so the caller can work with it after the lock is released. The history check
  // is left to the caller.
  std::optional<KnownCount> find(const PoolPtr& pool, const std::string& session_id,
                                 bool ancestors) {
    std::lock_guard lock(mu_);
    for (auto& k : known_)
      if (k.key == pool.get() && k.include_ancestors == ancestors && k.session_id == session_id) {
        // A pool of the same address opened after this one closed is another.
        if (k.pool.lock() != pool) return std::nullopt;
        // Counts as a use, which keeps sessions that are asked for often from being replaced.
        k.used = ++clock_;
        return k;
      }
    return std::nullopt;
  }

  // Fills in the pool, its key and the use tick itself; callers leave those fields empty.
  void keep(const PoolPtr& pool, KnownCount k) {
    std::lock_guard lock(mu_);
    k.pool = pool;
    k.key = pool.get();
    k.used = ++clock_;
    // An entry with the same key is overwritten, including one left by a closed pool at this
    // address, so find has at most one candidate for each key.
    for (auto& old : known_)
      if (old.key == k.key && old.include_ancestors == k.include_ancestors &&
          old.session_id == k.session_id) {
        old = std::move(k);
        return;
      }
    // Grows up to 64 entries; from then on a new count takes the place of the least recently used
    // one.
    if (known_.size() < kKept) {
      known_.push_back(std::move(k));
      return;
    }
    *std::min_element(known_.begin(), known_.end(), [](const KnownCount& a, const KnownCount& b) {
      return a.used < b.used;
    }) = std::move(k);
  }

 private:
  // The sessions a window shows at once, and some.
  static constexpr std::size_t kKept = 64;
  // Guards the entries and the clock. It is held only for a short scan and never during a database
  // read.
  std::mutex mu_;
  std::vector<KnownCount> known_;
  std::uint64_t clock_ = 0;
};

// Process-wide: a cache of what the workspaces' databases hold, keyed by
// their pools and checked against each one's history count before use, so
// it holds nothing a state owns.
KnownCounts& known_counts() {
  // A local static, so C++ builds it once on first use, even when several threads arrive together.
  static KnownCounts counts;
  return counts;
}

// Past it SQLite may hand out row ids below the largest one.
constexpr std::int64_t kRowIdsGrow = std::int64_t{1} << 62;

}  // namespace

namespace {

// Shared by both ways of counting, so that they fail with the same sentence.
constexpr std::string_view kCountFailure = "Failed to count assistant messages";

// One statement, so that the count and the last row come from one view of
// the database. With a known count only the rows inserted since are read,
// found by their row id (the unary plus keeps the session index out of it,
// which would read the whole session).
const std::string& chain_count_sql(bool since_known, bool include_ancestors) {
  // Starts from the session and adds parents link by link. UNION and not UNION ALL: a session
  // already found isn't added again, so links that form a circle still end.
  static const std::string kChain =
      "WITH RECURSIVE chain(session_id) AS (SELECT ?1 UNION "
      "SELECT l.parent_session_id FROM assistant_session_links l "
      "JOIN chain c ON l.child_session_id = c.session_id) ";
  // The MAX covers the whole table, matching what KnownCount::last_row means, while COUNT is
  // narrowed by the clause added below.
  static const std::string kWhole =
      "SELECT COUNT(*), (SELECT MAX(rowid) FROM assistant_messages) FROM assistant_messages ";
  // Parameter 2 is the last row id already counted; the comparison is strict, so that row isn't
  // counted twice.
  static const std::string kSince =
      "SELECT COUNT(*), (SELECT MAX(rowid) FROM assistant_messages) FROM assistant_messages WHERE "
      "rowid > ?2 AND ";
  static const std::string kWholeChain =
      kChain + kWhole + "WHERE session_id IN (SELECT session_id FROM chain)";
  static const std::string kWholeOne = kWhole + "WHERE session_id = ?1";
  static const std::string kSinceChain =
      kChain + kSince + "+session_id IN (SELECT session_id FROM chain)";
  static const std::string kSinceOne = kSince + "+session_id = ?1";
  // Four fixed texts, each built once; the since-known pair needs parameter 2 bound and the whole
  // pair has no such parameter.
  return since_known ? (include_ancestors ? kSinceChain : kSinceOne)
                     : (include_ancestors ? kWholeChain : kWholeOne);
}

struct ChainCount {
  std::uint64_t history;
  std::int64_t count, last_row;
  // Set when the history moved since the known count was taken; the other numbers are then to be
  // ignored and a whole count made.
  bool stale = false;
};

// The rows of the chain past `known` (all of them without one), on `conn`.
// Throws SQLite::Exception.
ChainCount count_chain_rows(db::Connection& conn, const std::string& session_id,
                            bool include_ancestors, const std::optional<KnownCount>& known) {
  // Taken before the read: a change committed after it moves it on.
  ChainCount counted{db::history_generation(), 0, 0};
  // Tested again although the callers tested it before, because the generation may have changed
  // while the job waited for a connection.
  if (known && counted.history != known->history) {
    counted.stale = true;
    return counted;
  }
  // The raw SQLite calls report by return code; conn.fail turns a bad code into an exception, and
  // the code after it counts on not being reached.
  auto check = [&](int rc) {
    if (rc != SQLITE_OK) conn.fail(rc);
  };
  if (known) {
    // Nothing inserted since (the largest row id is where it was): the
    // count stands, and the chain is not walked.
    auto last = conn.handle("SELECT MAX(rowid) FROM assistant_messages");
    const int rc = sqlite3_step(last.get());
    if (rc != SQLITE_ROW) conn.fail(rc);
    // Say the known last row is 900 and the maximum is still 900: nothing was added, so the count
    // of new rows stays 0. An empty table gives NULL, not an integer, and goes on to the full
    // statement.
    if (sqlite3_column_type(last.get(), 0) == SQLITE_INTEGER &&
        sqlite3_column_int64(last.get(), 0) == known->last_row) {
      counted.last_row = known->last_row;
      return counted;
    }
  }
  auto h = conn.handle(chain_count_sql(known.has_value(), include_ancestors));
  sqlite3_stmt* s = h.get();
  // SQLITE_STATIC means SQLite doesn't copy the text, so session_id must stay unchanged until the
  // step below is done.
  check(
      sqlite3_bind_text64(s, 1, session_id.data(), session_id.size(), SQLITE_STATIC, SQLITE_UTF8));
  if (known) check(sqlite3_bind_int64(s, 2, known->last_row));
  const int rc = sqlite3_step(s);
  // An aggregate without GROUP BY always yields one row, zero matches included, so anything else
  // is a failure.
  if (rc != SQLITE_ROW) conn.fail(rc);
  counted.count = sqlite3_column_int64(s, 0);
  // MAX over an empty table is NULL, which reads as 0 here.
  counted.last_row = sqlite3_column_int64(s, 1);
  return counted;
}

// Keeps what was counted for the next count and answers it.
std::uint32_t settle_count(const PoolPtr& pool, const std::string& session_id,
                           bool include_ancestors, const ChainCount& counted) {
  // Not remembered once row ids get so large that a later insert might receive a smaller one; the
  // next count then reads everything again.
  if (counted.last_row < kRowIdsGrow && counted.count >= 0) {
    known_counts().keep(pool, KnownCount{{},
                                         nullptr,
                                         session_id,
                                         include_ancestors,
                                         counted.history,
                                         counted.last_row,
                                         counted.count,
                                         0});
  }
  // Guards the conversion to an unsigned number, where a negative count would turn into a huge
  // one.
  if (counted.count < 0) return 0u;
  // Clamped to the largest 32-bit value, so an oversized count can't wrap round to a small one.
  return static_cast<std::uint32_t>(
      std::min<std::int64_t>(counted.count, std::numeric_limits<std::uint32_t>::max()));
}

// A known count that still holds, with the rows since added; or a count of
// the whole chain.
ChainCount count_from(db::Connection& conn, const std::string& session_id, bool include_ancestors,
                      const std::optional<KnownCount>& known) {
  // Starts out stale, so that without a known count the whole count below runs.
  ChainCount counted{0, 0, 0, true};
  if (known) {
    counted = count_chain_rows(conn, session_id, include_ancestors, known);
    // With 120 known up to row 900 and 2 new rows of the chain up to row 905, this gives 122 and
    // 905.
    counted.count += known->count;
    counted.last_row = std::max(counted.last_row, known->last_row);
  }
  // Replaces everything added above, so a sum built on a stale answer is never returned.
  if (counted.stale) counted = count_chain_rows(conn, session_id, include_ancestors, std::nullopt);
  return counted;
}

}  // namespace

Task<std::uint32_t> count_session_chain_messages(PoolPtr pool, std::string session_id,
                                                 bool include_ancestors) {
  auto known = known_counts().find(pool, session_id, include_ancestors);
  // Dropping an outdated count here avoids a read that could only come back as stale.
  if (known && known->history != db::history_generation()) known.reset();
  auto counting = [&](bool since_known) {
    // Makes the job for either kind of count. Each call starts from scratch and only reads what it
    // captured, as read_here may run it twice.
    return [&, since_known](db::Connection& conn) -> std::expected<ChainCount, std::string> {
      return count_chain_rows(conn, session_id, include_ancestors,
                              since_known ? known : std::nullopt);
    };
  };
  ChainCount counted{0, 0, 0, true};
  if (known) {
    // Only the rows past the known ones are read, which is short enough to try on the task's own
    // thread.
    VELK_CO_TRY(counted, co_await jobs::read_here(pool, kCountFailure, counting(true)));
    counted.count += known->count;
    // No row at all: every known one was deleted, which a stale count says.
    counted.last_row = std::max(counted.last_row, known->last_row);
  }
  // Either nothing was known or the history moved before the read. A whole count can be long, so
  // it goes to the pool.
  if (counted.stale) {
    VELK_CO_TRY(counted, co_await on_pool(pool, kCountFailure, counting(false)));
  }
  co_return settle_count(pool, session_id, include_ancestors, counted);
}

// The same count for code that already holds a connection, such as read_stored_page inside its
// snapshot. It doesn't wait for another connection, and both steps run right here.
std::expected<std::uint32_t, std::string> count_session_chain_messages_on(
    db::Connection& conn, const PoolPtr& pool, const std::string& session_id,
    bool include_ancestors) {
  auto known = known_counts().find(pool, session_id, include_ancestors);
  if (known && known->history != db::history_generation()) known.reset();
  try {
    return settle_count(pool, session_id, include_ancestors,
                        count_from(conn, session_id, include_ancestors, known));
  } catch (const SQLite::Exception& e) {
    return std::unexpected(jobs::with(kCountFailure, e));
  }
}

// ---- messages -----------------------------------------------------------

Task<AssistantMessage> create_message(PoolPtr pool, std::string session_id, MessageRole role,
                                      std::vector<ContentPart> content,
                                      std::optional<Json> provider_metadata) {
  // The id and the time are made here, so the record returned after the insert needs no read back.
  AssistantMessage message{new_uuid(), std::move(session_id),       role, std::move(content),
                           now_ms(),   std::move(provider_metadata)};
  VELK_CO_TRY(auto role_text, to_json_string(message.role));
  VELK_CO_TRY(auto content_text, to_json_string(message.content));
  // Stays empty without metadata, and the insert then stores NULL.
  std::optional<std::string> metadata_text;
  if (message.provider_metadata) {
    VELK_CO_TRY(metadata_text, to_json_string(*message.provider_metadata));
    // The record carries what was stored: the sorted value.
    message.provider_metadata = json::sorted(*message.provider_metadata);
  }
  auto job = [&](SQLite::Database& db) -> std::expected<void, std::string> {
    jobs::insert_message_row(db, message, role_text, content_text, metadata_text);
    return {};
  };
  // The insert is finished before touch_session starts as a separate job. Storing the message, its
  // queue row and the session time in one transaction is what create_user_message_with_content
  // does.
  VELK_CO_TRY_VOID(co_await on_pool(pool, "Failed to create assistant message", std::move(job)));
  VELK_CO_TRY_VOID(co_await touch_session(pool, message.session_id));
  co_return message;
}

Task<std::optional<AssistantMessage>> get_message(PoolPtr pool, std::string message_id) {
  return get_by_id(std::move(pool), std::move(message_id), kMessageColumns, "assistant_messages",
                   &read_message<Row>, "Failed to load assistant message");
}

Task<std::vector<AssistantMessage>> list_messages(PoolPtr pool, std::string session_id) {
  // Oldest first, with the row id deciding between messages of the same millisecond.
  // list_messages_before uses the same order reversed, so the two must change together.
  return list_rows(std::move(pool), "Failed to load assistant messages",
                   fmt::format("SELECT {} FROM assistant_messages WHERE session_id = ? "
                               "ORDER BY created_at ASC, rowid ASC",
                               kMessageColumns),
                   &read_message<Row>, std::move(session_id));
}

Task<void> delete_message(PoolPtr pool, std::string message_id) {
  constexpr std::string_view kBegin = "Failed to start message delete transaction";
  auto job = [&](SQLite::Database& db) -> std::expected<void, std::string> {
    // Opened inside a step for its own error text, and kept outside so that it lasts until the
    // commit.
    std::optional<SQLite::Transaction> tx;
    VELK_TRY_VOID(step(kBegin, [&] { tx.emplace(db); }));
    // The queue row goes in the same transaction, whatever its status, so no queue entry is left
    // pointing at a deleted message. A message that was never queued deletes nothing here.
    VELK_TRY_VOID(step("Failed to delete queued assistant message", [&] {
      Statement s(db, "DELETE FROM assistant_message_queue WHERE message_id = ?");
      s.bind(1, message_id);
      s.exec();
    }));
    VELK_TRY_VOID(step("Failed to delete assistant message", [&] {
      Statement s(db, "DELETE FROM assistant_messages WHERE id = ?");
      s.bind(1, message_id);
      s.exec();
    }));
    // A failure before here rolls back when `tx` goes.
    return step("Failed to commit message delete transaction", [&] { tx->commit(); });
  };
  co_return co_await on_pool(pool, kBegin, std::move(job));
}

Task<AssistantMessage> update_message_content(PoolPtr pool, std::string message_id,
                                              std::vector<ContentPart> content) {
  VELK_CO_TRY(auto content_text, to_json_string(content));
  constexpr std::string_view kUpdate = "Failed to update message content";
  auto job = [&](SQLite::Database& db) -> std::expected<AssistantMessage, std::string> {
    // Replaces the content only; role, time and metadata stay, and the session's updated time
    // isn't moved.
    VELK_TRY_VOID(step(kUpdate, [&] {
      Statement s(db, "UPDATE assistant_messages SET content_json = ? WHERE id = ?");
      s.bind(1, content_text);
      s.bind(2, message_id);
      s.exec();
    }));
    // Read back on the same connection, so the caller gets the stored record, or an error when the
    // id has no row.
    return read_back(db, select_by_id(kMessageColumns, "assistant_messages"), message_id,
                     "Failed to load updated message", &read_message<Row>);
  };
  co_return co_await on_pool(pool, kUpdate, std::move(job));
}

namespace {

// The statements of a page of history (see list_messages_before).
const std::string& page_before_sql() {
  // For a cursor at time 1000 whose message is row 7, this takes rows older than 1000 and those at
  // 1000 with a row id below 7. If that message is gone, the subquery is NULL and the largest
  // 64-bit number stands in, which lets in all rows of time 1000.
  static const std::string sql = fmt::format(
      "SELECT {} FROM assistant_messages WHERE session_id = ?1 "
      "AND (created_at < ?2 OR (created_at = ?2 AND rowid < COALESCE("
      "(SELECT rowid FROM assistant_messages WHERE id = ?3 AND created_at = ?2), "
      "9223372036854775807))) "
      "ORDER BY created_at DESC, rowid DESC LIMIT ?4",
      kMessageColumns);
  return sql;
}

const std::string& page_newest_sql() {
  // The first page, without a cursor. The limit is parameter 2 here but parameter 4 in the query
  // above, so callers must bind according to the query they chose.
  static const std::string sql = fmt::format(
      "SELECT {} FROM assistant_messages WHERE session_id = ?1 ORDER BY created_at DESC, rowid "
      "DESC LIMIT ?2",
      kMessageColumns);
  return sql;
}

}  // namespace

Task<std::vector<AssistantMessage>> list_messages_before(
    PoolPtr pool, std::string session_id, std::optional<AssistantMessageCursor> before,
    std::uint32_t limit) {
  // Insertion order (the row id) breaks ties of one millisecond, the
  // order list_messages has. The cursor names its message by id, so the
  // tie is broken at that message's row; when it was deleted meanwhile,
  // its whole millisecond counts as older, so that no message is skipped.
  // Pages are read often: the connection keeps both statements prepared.
  const std::string& kBefore = page_before_sql();
  // Both are references to function statics, so the job can use them on whichever thread it runs.
  const std::string& kNewest = page_newest_sql();
  // Read into messages as the statement stands on the rows, mostly on the
  // caller's own thread (see jobs::read_here).
  auto job =
      [&](db::Connection& conn) -> std::expected<std::vector<AssistantMessage>, std::string> {
    // The choice of query must agree with the binding branch below, which tests the same optional.
    auto h = conn.handle(before ? kBefore : kNewest);
    sqlite3_stmt* s = h.get();
    auto check = [&](int rc) {
      if (rc != SQLITE_OK) conn.fail(rc);
    };
    // Bound without a copy: session id and cursor live in the coroutine's frame, which outlasts
    // the job.
    check(sqlite3_bind_text64(s, 1, session_id.data(), session_id.size(), SQLITE_STATIC,
                              SQLITE_UTF8));
    if (before) {
      check(sqlite3_bind_int64(s, 2, before->created_at));
      check(sqlite3_bind_text64(s, 3, before->message_id.data(), before->message_id.size(),
                                SQLITE_STATIC, SQLITE_UTF8));
      check(sqlite3_bind_int64(s, 4, limit));
    } else {
      check(sqlite3_bind_int64(s, 2, limit));
    }
    std::vector<AssistantMessage> out;
    int rc = sqlite3_step(s);
    // An empty page returns before the column names are read, as they are wanted only when there
    // is a row.
    if (rc == SQLITE_DONE) return out;
    if (rc != SQLITE_ROW) conn.fail(rc);
    // Built after the first step, and once for the page, so that later rows find their columns by
    // address.
    const Columns columns(s);
    // Room for the limit but at most 1024, since a large limit doesn't mean that many rows exist.
    out.reserve(std::min<std::size_t>(limit, 1024));
    do {
      // Each message is decoded straight into its place in the vector. If one can't be read, the
      // error returns and the whole list goes, including the half-filled last entry.
      VELK_TRY_VOID(read_message_into(HandleRow{s, columns}, out.emplace_back()));
    } while ((rc = sqlite3_step(s)) == SQLITE_ROW);
    // The loop ends on any code but ROW; only DONE means that all rows were seen, and anything
    // else must not pass for a short page.
    if (rc != SQLITE_DONE) conn.fail(rc);
    return out;
  };
  constexpr std::string_view kFailure = "Failed to load assistant message page";
  // A page of the history view is short; a longer read is no job for the
  // task's own thread.
  constexpr std::uint32_t kShortRead = 1024;
  // A limit of exactly 1024 still counts as short; 1025 goes to the pool.
  if (limit > kShortRead) co_return co_await on_pool(pool, kFailure, std::move(job));
  co_return co_await jobs::read_here(pool, kFailure, std::move(job));
}

// ---- runs ---------------------------------------------------------------

Task<AssistantRun> create_run(PoolPtr pool, std::string session_id, RunStatus status,
                              RunTrigger trigger, std::string connection_id,
                              std::string protocol_id, std::string model_id,
                              std::optional<RunUsage> usage, std::optional<std::string> error) {
  // A new run has no completion time and no notices, whatever status it is created with; the
  // INSERT writes NULL for both.
  AssistantRun run{new_uuid(),
                   std::move(session_id),
                   status,
                   trigger,
                   std::move(connection_id),
                   std::move(protocol_id),
                   std::move(model_id),
                   now_ms(),
                   std::nullopt,
                   std::move(usage),
                   std::move(error),
                   {}};
  VELK_CO_TRY(auto status_text, to_json_string(run.status));
  VELK_CO_TRY(auto trigger_text, to_json_string(run.trigger));
  std::optional<std::string> usage_text;
  if (run.usage) {
    VELK_CO_TRY(usage_text, to_json_string(*run.usage));
  }
  auto job = [&](SQLite::Database& db) -> std::expected<void, std::string> {
    // The two literal NULLs take no parameter, so the numbering runs on past them: started_at is
    // the eleventh column but parameter 10.
    Statement s(
        db,
        "INSERT INTO assistant_runs (id, session_id, status, trigger, connection_id, protocol_id, "
        "model_id, usage_json, error, notices_json, started_at, completed_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, NULL)");
    s.bind(1, run.id);
    s.bind(2, run.session_id);
    s.bind(3, status_text);
    s.bind(4, trigger_text);
    s.bind(5, run.connection_id);
    s.bind(6, run.protocol_id);
    s.bind(7, run.model_id);
    bind_opt(s, 8, usage_text);
    bind_opt(s, 9, run.error);
    s.bind(10, run.started_at);
    s.exec();
    return {};
  };
  VELK_CO_TRY_VOID(co_await on_pool(pool, "Failed to create assistant run", std::move(job)));
  // A second job after the insert, which moves the session up in lists sorted by updated time.
  VELK_CO_TRY_VOID(co_await touch_session(pool, run.session_id));
  co_return run;
}

Task<std::optional<AssistantRun>> get_run(PoolPtr pool, std::string run_id) {
  return get_by_id(std::move(pool), std::move(run_id), kRunColumns, "assistant_runs", &read_run,
                   "Failed to load assistant run");
}

Task<std::vector<AssistantRun>> list_runs(PoolPtr pool, std::string session_id) {
  // Newest first, the reverse of the tool call lists, which run from the oldest.
  return list_rows(std::move(pool), "Failed to list assistant runs",
                   fmt::format("SELECT {} FROM assistant_runs WHERE session_id = ? "
                               "ORDER BY started_at DESC, rowid DESC",
                               kRunColumns),
                   &read_run, std::move(session_id));
}

Task<AssistantRun> update_run_status(PoolPtr pool, std::string run_id, RunStatus status,
                                     std::optional<std::string> error) {
  // Only a final status carries a time. For the others this binds NULL, and COALESCE in the UPDATE
  // keeps whatever completed_at the row had.
  const std::optional<std::int64_t> completed_at =
      ends_run(status) ? std::optional<std::int64_t>(now_ms()) : std::nullopt;
  VELK_CO_TRY(auto status_text, to_json_string(status));
  constexpr std::string_view kUpdate = "Failed to update run status";
  auto job = [&](SQLite::Database& db) -> std::expected<AssistantRun, std::string> {
    VELK_TRY_VOID(step(kUpdate, [&] {
      Statement s(db,
                  "UPDATE assistant_runs SET status = ?, error = ?, "
                  "completed_at = COALESCE(?, completed_at) WHERE id = ?");
      s.bind(1, status_text);
      // Unlike completed_at, the error is overwritten each time: updating without one clears an
      // earlier error.
      bind_opt(s, 2, error);
      bind_opt(s, 3, completed_at);
      s.bind(4, run_id);
      s.exec();
    }));
    return read_back(db, select_by_id(kRunColumns, "assistant_runs"), run_id,
                     "Failed to load updated run", &read_run);
  };
  VELK_CO_TRY(auto run, co_await on_pool(pool, kUpdate, std::move(job)));
  // The session id comes from the run read back, since the caller passes only the run's id.
  VELK_CO_TRY_VOID(co_await touch_session(pool, run.session_id));
  co_return run;
}

Task<AssistantRun> complete_run(PoolPtr pool, std::string run_id, RunStatus status,
                                std::optional<RunUsage> usage, std::optional<std::string> error,
                                std::vector<RunNotice> notices) {
  const auto now = now_ms();
  std::optional<std::string> notices_text, usage_text;
  // An empty list stays NULL, and the UPDATE then keeps notices stored before; this call can
  // replace notices but not clear them.
  if (!notices.empty()) {
    VELK_CO_TRY(notices_text, to_json_string(notices));
  }
  VELK_CO_TRY(auto status_text, to_json_string(status));
  if (usage) {
    VELK_CO_TRY(usage_text, to_json_string(*usage));
  }
  constexpr std::string_view kUpdate = "Failed to complete run";
  auto job = [&](SQLite::Database& db) -> std::expected<AssistantRun, std::string> {
    // Usage and notices keep their old values when absent, but error and completed_at are always
    // written, so completing a run without an error clears a previous one. The time is set for any
    // status, without asking ends_run.
    VELK_TRY_VOID(step(kUpdate, [&] {
      Statement s(
          db,
          "UPDATE assistant_runs SET status = ?, usage_json = COALESCE(?, usage_json), error = ?, "
          "notices_json = COALESCE(?, notices_json), completed_at = ? WHERE id = ?");
      s.bind(1, status_text);
      bind_opt(s, 2, usage_text);
      bind_opt(s, 3, error);
      bind_opt(s, 4, notices_text);
      s.bind(5, now);
      s.bind(6, run_id);
      s.exec();
    }));
    return read_back(db, select_by_id(kRunColumns, "assistant_runs"), run_id,
                     "Failed to load completed run", &read_run);
  };
  VELK_CO_TRY(auto run, co_await on_pool(pool, kUpdate, std::move(job)));
  VELK_CO_TRY_VOID(co_await touch_session(pool, run.session_id));
  co_return run;
}

Task<bool> session_has_active_run(PoolPtr pool, std::string session_id) {
  auto job = [&](SQLite::Database& db) -> std::expected<bool, std::string> {
    Statement s(db,
                "SELECT COUNT(*) FROM assistant_runs WHERE session_id = ? AND status IN "
                "('\"queued\"', '\"running\"', '\"waiting_for_tool\"')");
    s.bind(1, session_id);
    // COUNT always returns one row, so the step's result needs no test. The statuses are matched
    // with their JSON quotes, as they are stored.
    s.executeStep();
    return s.getColumn(0).getInt64() > 0;
  };
  co_return co_await on_pool(pool, "Failed to check for active runs", std::move(job));
}

// ---- tool calls ---------------------------------------------------------

Task<ToolInvocation> create_tool_call(PoolPtr pool, std::string tool_call_id, std::string run_id,
                                      std::string session_id, std::string tool_name, Json params,
                                      ToolCallStatus status) {
  // Encoded from the original params, while the record gets them sorted, so that it matches what a
  // later read of the row returns.
  VELK_CO_TRY(auto params_text, to_json_string(params));
  VELK_CO_TRY(auto status_text, to_json_string(status));
  ToolInvocation call{std::move(tool_call_id), std::move(run_id),    std::move(session_id),
                      std::move(tool_name),    json::sorted(params), status};
  // Set separately because the list above stops at the status; the fields after it keep their
  // defaults.
  call.started_at = now_ms();
  auto job = [&](SQLite::Database& db) -> std::expected<void, std::string> {
    Statement s(
        db,
        "INSERT INTO assistant_tool_calls (id, run_id, session_id, tool_name, params_json, status, "
        "result_json, error, started_at, completed_at) VALUES (?, ?, ?, ?, ?, ?, NULL, NULL, ?, "
        "NULL)");
    s.bind(1, call.id);
    s.bind(2, call.run_id);
    s.bind(3, call.session_id);
    s.bind(4, call.tool_name);
    s.bind(5, params_text);
    s.bind(6, status_text);
    s.bind(7, call.started_at);
    s.exec();
    return {};
  };
  VELK_CO_TRY_VOID(co_await on_pool(pool, "Failed to create tool call", std::move(job)));
  co_return call;
}

Task<ToolInvocation> update_tool_call(PoolPtr pool, std::string tool_call_id, ToolCallStatus status,
                                      std::optional<Json> result,
                                      std::optional<std::string> error) {
  // Completed and Failed stamp the time now. Any other status binds NULL, which leaves a stored
  // completion time as it is.
  const bool ends = status == ToolCallStatus::Completed || status == ToolCallStatus::Failed;
  const std::optional<std::int64_t> completed_at =
      ends ? std::optional<std::int64_t>(now_ms()) : std::nullopt;
  VELK_CO_TRY(auto status_text, to_json_string(status));
  std::optional<std::string> result_text;
  if (result) {
    VELK_CO_TRY(result_text, to_json_string(*result));
  }
  constexpr std::string_view kUpdate = "Failed to update tool call";
  auto job = [&](SQLite::Database& db) -> std::expected<ToolInvocation, std::string> {
    // Result and error are overwritten even when absent, so each update must pass the result it
    // wants kept. Only completed_at survives a NULL.
    VELK_TRY_VOID(step(kUpdate, [&] {
      Statement s(db,
                  "UPDATE assistant_tool_calls SET status = ?, result_json = ?, error = ?, "
                  "completed_at = COALESCE(?, completed_at) WHERE id = ?");
      s.bind(1, status_text);
      bind_opt(s, 2, result_text);
      bind_opt(s, 3, error);
      bind_opt(s, 4, completed_at);
      s.bind(5, tool_call_id);
      s.exec();
    }));
    return read_back(db, select_by_id(kToolCallColumns, "assistant_tool_calls"), tool_call_id,
                     "Failed to load updated tool call", &read_tool_call);
  };
  co_return co_await on_pool(pool, kUpdate, std::move(job));
}

Task<std::vector<ToolInvocation>> list_tool_calls(PoolPtr pool, std::string session_id,
                                                  std::optional<std::string> run_id) {
  auto job = [&](SQLite::Database& db) {
    // The text in the second pair of braces is either empty or the run filter, and the second bind
    // below must follow the same test.
    Statement s(db, fmt::format("SELECT {} FROM assistant_tool_calls WHERE session_id = ?{} "
                                "ORDER BY started_at ASC, rowid ASC",
                                kToolCallColumns, run_id ? " AND run_id = ?" : ""));
    s.bind(1, session_id);
    if (run_id) s.bind(2, *run_id);
    return collect(s, &read_tool_call);
  };
  co_return co_await on_pool(pool, "Failed to list assistant tool calls", std::move(job));
}

Task<std::vector<ToolInvocation>> list_tool_calls_by_ids(PoolPtr pool,
                                                         std::vector<std::string> ids) {
  // Without ids the statement would have an empty IN list, so the answer is given without going to
  // the database.
  if (ids.empty()) co_return std::vector<ToolInvocation>{};
  auto job = [&](SQLite::Database& db) {
    std::string marks;
    // One mark for each id: three ids give "?, ?, ?". The ids themselves are bound below, never
    // pasted in.
    for (std::size_t i = 0; i < ids.size(); ++i) marks += i ? ", ?" : "?";
    Statement s(db, fmt::format("SELECT {} FROM assistant_tool_calls WHERE id IN ({}) "
                                "ORDER BY started_at ASC, rowid ASC",
                                kToolCallColumns, marks));
    for (std::size_t i = 0; i < ids.size(); ++i) s.bind(static_cast<int>(i + 1), ids[i]);
    // Ordered by start time, not by the order of `ids`. Unknown ids are simply missing, and an id
    // given twice yields one call.
    return collect(s, &read_tool_call);
  };
  // The calls of one page of history, read by their keys.
  co_return co_await jobs::read_here(pool, "Failed to list assistant tool calls by id",
                                     std::move(job));
}

Task<std::vector<ToolInvocation>> fail_running_tool_calls_for_run(PoolPtr pool, std::string run_id,
                                                                  std::string error) {
  // Collects just the ids first; pending calls count as running here, as both are unfinished.
  auto job = [&](SQLite::Database& db) -> std::expected<std::vector<std::string>, std::string> {
    Statement s(db,
                "SELECT id FROM assistant_tool_calls WHERE run_id = ? AND status IN "
                "('\"pending\"', '\"running\"') ORDER BY started_at ASC, rowid ASC");
    s.bind(1, run_id);
    return collect<std::string>(s, [](const Row& row) { return text(row, "id"); });
  };
  VELK_CO_TRY(auto ids,
              co_await on_pool(pool, "Failed to list running tool calls", std::move(job)));
  std::vector<ToolInvocation> failed;
  failed.reserve(ids.size());
  // One update after another, each a job of its own. The first that fails ends the loop with its
  // error, and calls already marked stay failed.
  for (auto& id : ids) {
    VELK_CO_TRY(auto call, co_await update_tool_call(pool, std::move(id), ToolCallStatus::Failed,
                                                     std::nullopt, error));
    failed.push_back(std::move(call));
  }
  co_return failed;
}

// ---- the follow-up queue ------------------------------------------------

Task<std::vector<QueuedUserMessage>> list_pending_queued_messages(PoolPtr pool,
                                                                  std::string session_id) {
  // In the order they were queued, with the queue's row id breaking ties. The status is compared
  // as a bare word, without the JSON quotes that runs and tool calls have.
  return list_rows(std::move(pool), "Failed to list pending queued messages",
                   fmt::format("SELECT {} FROM assistant_message_queue q "
                               "JOIN assistant_messages m ON m.id = q.message_id "
                               "WHERE q.session_id = ? AND q.status = 'pending' "
                               "ORDER BY q.queued_at ASC, q.rowid ASC",
                               kQueuedColumns),
                   &read_queued_message, std::move(session_id));
}

Task<std::vector<std::string>> list_pending_queued_message_ids(PoolPtr pool,
                                                               std::string session_id) {
  // The same filter and order as the full list above, but without the join, so no message content
  // is read or decoded.
  auto job = [&](SQLite::Database& db) -> std::expected<std::vector<std::string>, std::string> {
    Statement s(db,
                "SELECT message_id FROM assistant_message_queue WHERE session_id = ? AND status = "
                "'pending' "
                "ORDER BY queued_at ASC, rowid ASC");
    s.bind(1, session_id);
    return collect<std::string>(s, [](const Row& row) { return text(row, "message_id"); });
  };
  co_return co_await on_pool(pool, "Failed to list pending queued message ids", std::move(job));
}

Task<void> mark_queued_messages_delivered(PoolPtr pool, std::string session_id, std::string run_id,
                                          std::vector<std::string> message_ids) {
  // Nothing to mark, so no transaction is opened.
  if (message_ids.empty()) co_return std::expected<void, std::string>{};
  // One time for the whole batch, so messages delivered together carry the same delivered_at.
  const auto now = now_ms();
  constexpr std::string_view kBegin = "Failed to start queue delivery transaction";
  auto job = [&](SQLite::Database& db) -> std::expected<void, std::string> {
    std::optional<SQLite::Transaction> tx;
    VELK_TRY_VOID(step(kBegin, [&] { tx.emplace(db); }));
    VELK_TRY_VOID(step("Failed to mark queued message delivered", [&] {
      // Only a pending row changes, so a message taken by another run stays
      // with that run.
      Statement s(
          db,
          "UPDATE assistant_message_queue SET status = 'delivered', delivered_run_id = ?, "
          "delivered_at = ? WHERE session_id = ? AND message_id = ? AND status = 'pending'");
      // One prepared statement for all ids; it must be reset after each run before SQLite accepts
      // new values for its parameters. An id that isn't pending in this session changes no row and
      // raises no error.
      for (const auto& id : message_ids) {
        s.bind(1, run_id);
        s.bind(2, now);
        s.bind(3, session_id);
        s.bind(4, id);
        s.exec();
        s.reset();
      }
    }));
    // The marks take effect together: when an update or the commit fails, none of the batch is
    // delivered.
    return step("Failed to commit queue delivery transaction", [&] { tx->commit(); });
  };
  co_return co_await on_pool(pool, kBegin, std::move(job));
}

Task<std::vector<QueuedUserMessage>> list_delivered_queued_messages_for_run(PoolPtr pool,
                                                                            std::string session_id,
                                                                            std::string run_id) {
  // The counterpart of mark_queued_messages_delivered: finds the rows it stamped with this run's
  // id, in the order they were queued and not delivered.
  return list_rows(
      std::move(pool), "Failed to list delivered queued messages",
      fmt::format("SELECT {} FROM assistant_message_queue q "
                  "JOIN assistant_messages m ON m.id = q.message_id "
                  "WHERE q.session_id = ? AND q.status = 'delivered' AND q.delivered_run_id = ? "
                  "ORDER BY q.queued_at ASC, q.rowid ASC",
                  kQueuedColumns),
      &read_queued_message, std::move(session_id), std::move(run_id));
}

// ---- compactions --------------------------------------------------------

Task<void> create_compaction(PoolPtr pool, AssistantCompaction compaction) {
  // Stores the record as given, ids and times included; nothing is generated here, unlike in
  // create_message or create_run.
  VELK_CO_TRY(auto trigger_text, to_json_string(compaction.trigger));
  VELK_CO_TRY(auto strategy_text, to_json_string(compaction.strategy));
  VELK_CO_TRY(auto status_text, to_json_string(compaction.status));
  auto job = [&](SQLite::Database& db) -> std::expected<void, std::string> {
    // Fifteen marks for the fifteen names in kCompactionColumns; the binds below follow that list,
    // so all three change together.
    Statement s(db, fmt::format("INSERT INTO assistant_compactions ({}) "
                                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                kCompactionColumns));
    const auto& c = compaction;
    s.bind(1, c.id);
    s.bind(2, c.session_id);
    s.bind(3, trigger_text);
    s.bind(4, strategy_text);
    s.bind(5, status_text);
    bind_opt(s, 6, c.source_from_message_id);
    bind_opt(s, 7, c.source_to_message_id);
    bind_opt(s, 8, c.summary_message_id);
    bind_opt(s, 9, c.created_run_id);
    s.bind(10, c.protocol_id);
    s.bind(11, c.model_id);
    s.bind(12, c.input_message_count);
    s.bind(13, c.created_at);
    bind_opt(s, 14, c.completed_at);
    bind_opt(s, 15, c.error);
    s.exec();
    return {};
  };
  co_return co_await on_pool(pool, "Failed to create assistant compaction", std::move(job));
}

Task<void> complete_compaction(PoolPtr pool, std::string compaction_id,
                               std::string summary_message_id, std::int64_t completed_at) {
  auto job = [&](SQLite::Database& db) -> std::expected<void, std::string> {
    // Writes the status as a JSON-quoted literal, the form to_json_string gives the enumeration
    // elsewhere, and clears any earlier error.
    Statement s(
        db,
        "UPDATE assistant_compactions SET status = '\"completed\"', summary_message_id = ?, "
        "completed_at = ?, error = NULL WHERE id = ?");
    s.bind(1, summary_message_id);
    s.bind(2, completed_at);
    s.bind(3, compaction_id);
    s.exec();
    return {};
  };
  co_return co_await on_pool(pool, "Failed to complete assistant compaction", std::move(job));
}

Task<std::optional<AssistantCompaction>> latest_completed_compaction(PoolPtr pool,
                                                                     std::string session_id) {
  auto job =
      [&](SQLite::Database& db) -> std::expected<std::optional<AssistantCompaction>, std::string> {
    // Rows lacking a summary or an end of the summarized range are skipped even when completed.
    // The latest completion wins, then the latest creation.
    Statement s(db, fmt::format("SELECT {} FROM assistant_compactions WHERE session_id = ? "
                                "AND status = '\"completed\"' AND summary_message_id IS NOT NULL "
                                "AND source_to_message_id IS NOT NULL "
                                "ORDER BY completed_at DESC, created_at DESC LIMIT 1",
                                kCompactionColumns));
    s.bind(1, session_id);
    return first_row(s, &read_compaction);
  };
  co_return co_await on_pool(pool, "Failed to load latest assistant compaction", std::move(job));
}

// ---- a page as stored ---------------------------------------------------

namespace {

// The enumeration's word as a JSON string, the one spelling it is stored in.
template <class E>
bool enum_text(std::string_view text) {
  // The size test comes first, as a lone quote would count as both opening and closing one. The
  // word must then match a known name exactly, with no other spelling accepted.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  const auto word = text.substr(1, text.size() - 2);
  for (const auto& [value, name] : json::Enum<E>::values)
    if (name == word) return true;
  return false;
}

// The nesting the stored text of a column may have, as the decoder allows.
constexpr int kColumnDepth = json::kMaxDepth;

// A string id a part names, unescaped (an escaped one is left to the decoder).
bool part_id(json::CompactText& c, std::vector<std::string>& ids) {
  std::string_view id;
  // The ids collected are later compared with the table's own, so one still holding escapes would
  // look up the wrong text; refusing it makes the caller give up on the page.
  if (!c.string(&id) || id.find('\\') != std::string_view::npos) return false;
  ids.emplace_back(id);
  return true;
}

// One content part as the content_part records write it: the tag first,
// then the members in declared order, those absent left out.
bool stored_part(json::CompactText& c, std::vector<std::string>& ids) {
  constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min() + 1;
  constexpr std::int64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
  std::string_view tag;
  // Every part must open with its tag. The order of the checks below is the order of the text,
  // since the reader only moves forward.
  if (!c.literal("{\"type\":") || !c.string(&tag)) return false;
  // The array, the part and the free value inside it.
  const int free_depth = kColumnDepth - 2;
  if (tag == "text") return c.literal(",\"text\":") && c.string() && c.literal("}");
  if (tag == "thinking") {
    if (!c.literal(",\"text\":") || !c.string()) return false;
    // An optional member: when its key isn't next, the check must leave the position alone so that
    // the closing brace can match. When the key is there, a string has to follow.
    if (c.literal(",\"signature\":") && !c.string()) return false;
    return c.literal("}");
  }
  if (tag == "tool_use") {
    // Arguments are free JSON, accepted only in sorted, compact form, so that the text can be
    // copied into the answer as it stands.
    return c.literal(",\"tool_call_id\":") && part_id(c, ids) && c.literal(",\"tool_name\":") &&
           c.string() && c.literal(",\"arguments\":") && c.sorted_value(free_depth) &&
           c.literal("}");
  }
  if (tag == "tool_result") {
    // Names the same id as the tool_use it answers, so ids can arrive twice; read_stored_page
    // removes the repeats.
    if (!c.literal(",\"tool_call_id\":") || !part_id(c, ids) || !c.literal(",\"payload\":") ||
        !c.sorted_value(free_depth))
      return false;
    if (c.literal(",\"started_at\":") && !c.integer(kI64Min, kI64Max)) return false;
    if (c.literal(",\"completed_at\":") && !c.integer(kI64Min, kI64Max)) return false;
    return c.literal("}");
  }
  if (tag == "image") {
    if (!c.literal(",\"id\":") || !c.string() || !c.literal(",\"path\":") || !c.string() ||
        !c.literal(",\"media_type\":") || !c.string())
      return false;
    if (c.literal(",\"filename\":") && !c.string()) return false;
    // Width and height have to fit an unsigned 32-bit number; a negative or larger value refuses
    // the part.
    if (c.literal(",\"width\":") && !c.integer(0, kU32Max)) return false;
    if (c.literal(",\"height\":") && !c.integer(0, kU32Max)) return false;
    return c.literal("}");
  }
  // An unknown tag isn't skipped but refused, which makes the whole message count as unreadable
  // here.
  return false;
}

// A message's content as the app stores it; the tool call ids its parts
// name are appended to `ids`.
bool stored_content(std::string_view text, std::vector<std::string>& ids) {
  // `[]` passes as a message without parts. Otherwise parts must be joined by bare commas, and
  // nothing may follow the closing bracket.
  json::CompactText c(text);
  if (!c.literal("[")) return false;
  if (!c.literal("]")) {
    do {
      if (!stored_part(c, ids)) return false;
    } while (c.literal(","));
    if (!c.literal("]")) return false;
  }
  return c.at_end();
}

// A free JSON value as the app stores it: sorted, compact.
bool stored_free(std::string_view text) {
  // The at_end test matters: a valid value with more text after it would break the JSON it is
  // copied into.
  json::CompactText c(text);
  return c.sorted_value(kColumnDepth) && c.at_end();
}

// Empty for anything but a real text, NULL included. The view is SQLite's memory and ends when the
// statement steps on.
std::optional<std::string_view> text_cell(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) != SQLITE_TEXT) return std::nullopt;
  const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  if (!t) return std::nullopt;
  return std::string_view(t, static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
}

// The oldest message read so far, for the page's cursor.
struct Oldest {
  // Owned copies, because the cursor is made after the statement has stepped past the row.
  std::string id, session_id;
  std::int64_t created_at = 0;
};

// The row the statement stands on (kMessageColumns) appended to `out` as
// the message's JSON object; false when a column is not as the app writes
// it.
bool write_message(sqlite3_stmt* s, std::string& out, Oldest& oldest,
                   std::vector<std::string>& ids) {
  // By position, following kMessageColumns. All checks come before the first append to `out`, so a
  // refused row leaves no partial object there, though `ids` may have grown.
  const auto id = text_cell(s, 0);
  const auto session = text_cell(s, 1);
  const auto role = text_cell(s, 2);
  const auto content = text_cell(s, 3);
  const int metadata_type = sqlite3_column_type(s, 4);
  if (!id || !session || !role || !content || sqlite3_column_type(s, 5) != SQLITE_INTEGER)
    return false;
  if (!enum_text<MessageRole>(*role)) return false;
  // Checks the content and gathers its tool call ids in one pass, without building the parts.
  if (!stored_content(*content, ids)) return false;
  std::optional<std::string_view> metadata;
  // NULL is fine and leaves the member out; any other type than text refuses the row.
  if (metadata_type != SQLITE_NULL) {
    metadata = text_cell(s, 4);
    if (!metadata || !stored_free(*metadata)) return false;
  }
  // Overwritten for each row. Rows come newest first, so after the last one this holds the oldest.
  oldest.id.assign(*id);
  oldest.session_id.assign(*session);
  oldest.created_at = sqlite3_column_int64(s, 5);
  out += "{\"id\":";
  json::append_quoted(out, *id);
  out += ",\"sessionId\":";
  json::append_quoted(out, *session);
  out += ",\"role\":";
  // Already a quoted JSON string as stored, so it is copied as is; quoting it again would double
  // the quotes. The ids above are plain text and do need quoting.
  out += *role;
  out += ",\"content\":";
  // Copied without parsing, which is only right because stored_content accepted the text.
  out += *content;
  out += ",\"createdAt\":";
  out += std::to_string(oldest.created_at);
  if (metadata) {
    out += ",\"providerMetadata\":";
    out += *metadata;
  }
  out += '}';
  return true;
}

// The row the statement stands on (kToolCallColumns) appended to `out` as
// the call's JSON object.
bool write_tool_call(sqlite3_stmt* s, std::string& out) {
  // Positions follow kToolCallColumnsOfT, and as in write_message, everything is checked before
  // the first append.
  const auto id = text_cell(s, 0);
  const auto run = text_cell(s, 1);
  const auto session = text_cell(s, 2);
  const auto tool = text_cell(s, 3);
  const auto params = text_cell(s, 4);
  const auto status = text_cell(s, 5);
  if (!id || !run || !session || !tool || !params || !status) return false;
  if (!stored_free(*params) || !enum_text<ToolCallStatus>(*status)) return false;
  // Both may be NULL, and are then left out of the object. A present result must be stored JSON,
  // while the error is plain text and is quoted on output.
  std::optional<std::string_view> result, error;
  if (sqlite3_column_type(s, 6) != SQLITE_NULL) {
    result = text_cell(s, 6);
    if (!result || !stored_free(*result)) return false;
  }
  if (sqlite3_column_type(s, 7) != SQLITE_NULL) {
    error = text_cell(s, 7);
    if (!error) return false;
  }
  if (sqlite3_column_type(s, 8) != SQLITE_INTEGER) return false;
  // Remembered for the output below, where an unfinished call gets no completedAt member at all.
  const int completed_type = sqlite3_column_type(s, 9);
  if (completed_type != SQLITE_NULL && completed_type != SQLITE_INTEGER) return false;
  out += "{\"id\":";
  json::append_quoted(out, *id);
  out += ",\"runId\":";
  json::append_quoted(out, *run);
  out += ",\"sessionId\":";
  json::append_quoted(out, *session);
  out += ",\"toolName\":";
  json::append_quoted(out, *tool);
  out += ",\"params\":";
  out += *params;
  out += ",\"status\":";
  out += *status;
  if (result) {
    out += ",\"result\":";
    out += *result;
  }
  if (error) {
    out += ",\"error\":";
    json::append_quoted(out, *error);
  }
  out += ",\"startedAt\":";
  out += std::to_string(sqlite3_column_int64(s, 8));
  if (completed_type == SQLITE_INTEGER) {
    out += ",\"completedAt\":";
    out += std::to_string(sqlite3_column_int64(s, 9));
  }
  out += '}';
  return true;
}

// The page's text while it is written: the messages' objects as read, and
// the page around them. Kept by each thread from one page to the next, so
// that a page costs one allocation, its answer, rather than strings that
// grow for each part; past kKept they are let go.
class Scratch {
 public:
  // Bound to the buffers of the thread that creates the object. Two at once on one thread would
  // share them, and the object must not be handed to another thread.
  std::string& rows = kept().rows;
  std::string& page = kept().page;
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    // Swapping with an empty string gives the memory back, where clear would keep it. Buffers up
    // to 1 MiB stay for the next page, contents included, so users clear them first.
    for (std::string* s : {&rows, &page})
      if (s->capacity() > kKept) std::string().swap(*s);
  }

 private:
  static constexpr std::size_t kKept = std::size_t{1} << 20;
  struct Kept {
    std::string rows, page;
  };
  static Kept& kept() {
    // One pair per thread, so pages written on different threads need no lock.
    thread_local Kept k;
    return k;
  }
};

}  // namespace

Task<StoredPage> read_stored_page(PoolPtr pool, std::string session_id,
                                  std::optional<AssistantMessageCursor> before, std::uint32_t limit,
                                  bool include_ancestors) {
  using Out = std::expected<StoredPage, std::string>;
  // json_each turns the bound list of ids into rows. CROSS JOIN makes SQLite keep this order of
  // tables, so the list leads and each id is looked up by key.
  static const std::string kCalls = fmt::format(
      "SELECT {} FROM json_each(?1) AS wanted CROSS JOIN assistant_tool_calls AS t "
      "ON t.id = wanted.value ORDER BY t.started_at ASC, t.rowid ASC",
      kToolCallColumnsOfT);
  // The steps of the command that reads the page by decoding it, on one
  // connection; `f` may run twice, so it starts afresh.
  auto job = [&](db::Connection& conn) -> Out {
    // Declared inside the job, which has no suspension point, so the buffers belong to the thread
    // that runs it from start to end.
    Scratch scratch;
    try {
      // One snapshot for the whole page, and one taking of the file's read
      // lock rather than one for each statement.
      struct Snapshot {
        db::Connection& conn;
        explicit Snapshot(db::Connection& c) : conn(c) { step("BEGIN"); }
        // Ends the snapshot on every way out, early returns and exceptions included. A destructor
        // must not throw, and as the job only reads, a failed COMMIT loses no data.
        ~Snapshot() {
          try {
            step("COMMIT");
          } catch (const SQLite::Exception&) {
          }
        }
        void step(const char* sql) {
          auto h = conn.handle(sql);
          if (int rc = sqlite3_step(h.get()); rc != SQLITE_DONE) conn.fail(rc);
        }
      } snapshot(conn);
      StoredPage out;
      {
        // Checked in a scope of its own, so the handle is gone before the next statement; the same
        // is done for the other statements of the job.
        auto h = conn.handle("SELECT 1 FROM assistant_sessions WHERE id = ?1");
        sqlite3_stmt* s = h.get();
        if (int rc = sqlite3_bind_text64(s, 1, session_id.data(), session_id.size(), SQLITE_STATIC,
                                         SQLITE_UTF8);
            rc != SQLITE_OK)
          conn.fail(rc);
        const int rc = sqlite3_step(s);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) conn.fail(rc);
        out.session_exists = rc == SQLITE_ROW;
      }
      // An unknown session is a definite answer: session_exists stays false and no page is
      // written.
      if (!out.session_exists) return out;
      std::uint32_t remaining = limit;
      std::optional<AssistantMessageCursor> cursor = before;
      // A cursor may point into an ancestor, when an earlier page already went past the newest
      // session; reading resumes there and not at session_id.
      std::string current = cursor ? cursor->session_id : session_id;
      // Where the next page would start: the oldest message on this one.
      std::optional<AssistantMessageCursor> candidate;
      bool has_more = false;
      // Every message's object, one after another as read (each session
      // newest first), and where each stands; the sessions' runs of them,
      // newest session first.
      std::string& rows = scratch.rows;
      rows.clear();
      // Spans hold offset and length of each object in `rows`; batches hold, for each session that
      // gave rows, its first span and the one past its last.
      std::vector<std::pair<std::size_t, std::size_t>> spans, batches;
      std::vector<std::string> ids;
      // Sessions already read, so that links forming a circle end the walk.
      std::set<std::string> visited;
      Oldest oldest;
      // One round for each session, from the starting one up through its parents, until the page
      // is full. A limit of 0 skips the loop and gives an empty page without more.
      while (remaining > 0) {
        visited.insert(current);
        // The cursor applies only to the session it names; parents reached later are read from
        // their newest message.
        const bool here = cursor && cursor->session_id == current;
        auto h = conn.handle(here ? page_before_sql() : page_newest_sql());
        sqlite3_stmt* s = h.get();
        auto check = [&](int rc) {
          if (rc != SQLITE_OK) conn.fail(rc);
        };
        check(
            sqlite3_bind_text64(s, 1, current.data(), current.size(), SQLITE_STATIC, SQLITE_UTF8));
        if (here) {
          check(sqlite3_bind_int64(s, 2, cursor->created_at));
          check(sqlite3_bind_text64(s, 3, cursor->message_id.data(), cursor->message_id.size(),
                                    SQLITE_STATIC, SQLITE_UTF8));
          // One row more than wanted: with 50 remaining it asks for 51, and the 51st shows that
          // the session has older messages.
          check(sqlite3_bind_int64(s, 4, remaining + 1));
        } else {
          check(sqlite3_bind_int64(s, 2, remaining + 1));
        }
        // Spans of earlier sessions come before this index, so the difference from it counts this
        // session's rows alone.
        const std::size_t first = spans.size();
        int rc;
        // The one row past the page only says there is more: it is not read.
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
          if (spans.size() - first == remaining) {
            has_more = true;
            break;
          }
          const std::size_t start = rows.size();
          // A row that isn't in the stored form ends the attempt: the result says the session
          // exists but gets no page text. The partial text in `rows` is cleared by the next use.
          if (!write_message(s, rows, oldest, ids)) return out;
          spans.emplace_back(start, rows.size() - start);
        }
        // ROW is expected here as well, when the loop stopped at the extra row.
        if (rc != SQLITE_ROW && rc != SQLITE_DONE) conn.fail(rc);
        // A session without messages adds no batch and leaves the candidate at the last message
        // found in a newer session.
        if (spans.size() > first) {
          candidate = AssistantMessageCursor{oldest.session_id, oldest.created_at, oldest.id};
          remaining -= static_cast<std::uint32_t>(spans.size() - first);
          batches.emplace_back(first, spans.size());
        }
        // The extra row settles that there is more, so the parents aren't looked at.
        if (has_more || !include_ancestors) break;
        std::optional<std::string> parent;
        {
          auto p = conn.statement(
              "SELECT parent_session_id FROM assistant_session_links WHERE child_session_id = ?");
          p->bind(1, current);
          if (p->executeStep()) {
            auto found = text(Row{Rows(*p), 0}, "parent_session_id");
            if (!found) return out;
            parent = std::move(*found);
          }
        }
        // A parent already read is treated as no parent, which ends the walk.
        if (parent && visited.contains(*parent)) parent.reset();
        // The page is exactly full and this session is used up. A parent alone counts as more,
        // without checking it for messages; the next page starts from the candidate and moves on
        // to that parent.
        if (remaining == 0) {
          if (parent) has_more = true;
          break;
        }
        // The top of the chain with room left: everything was read, so there is no next cursor.
        if (!parent) {
          candidate.reset();
          break;
        }
        // Go on with the parent for the remaining room, from its newest message, as the cursor's
        // session is behind us.
        current = std::move(*parent);
        cursor.reset();
      }
      // Oldest first: the sessions from the oldest, each one's messages
      // from its oldest.
      std::string& page = scratch.page;
      page.clear();
      page += "{\"messages\":[";
      bool first = true;
      // Both loops run backwards. With b2, b1 read from the session and a2, a1 from its parent,
      // the batches are 0 to 2 and 2 to 4, and the page comes out as a1, a2, b1, b2.
      for (auto b = batches.rbegin(); b != batches.rend(); ++b) {
        for (std::size_t i = b->second; i-- > b->first;) {
          if (!first) page += ',';
          first = false;
          page.append(rows, spans[i].first, spans[i].second);
        }
      }
      page += ']';
      page += ",\"toolCalls\":[";
      // No ids leaves an empty toolCalls array and saves the query.
      if (!ids.empty()) {
        // Each id once (a call's use and its result name it both): the
        // list drives the join, one key lookup per id.
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        // The ids as a JSON array in a single parameter, so one prepared statement serves any
        // number of them.
        std::string list = "[";
        for (std::size_t i = 0; i < ids.size(); ++i) {
          if (i) list += ',';
          json::append_quoted(list, ids[i]);
        }
        list += ']';
        auto h = conn.handle(kCalls);
        sqlite3_stmt* s = h.get();
        if (int rc =
                sqlite3_bind_text64(s, 1, list.data(), list.size(), SQLITE_STATIC, SQLITE_UTF8);
            rc != SQLITE_OK)
          conn.fail(rc);
        int rc;
        first = true;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
          if (!first) page += ',';
          first = false;
          // An id with no row in the table yields nothing and is no error, but a call not in the
          // stored form ends the attempt without a page.
          if (!write_tool_call(s, page)) return out;
        }
        if (rc != SQLITE_DONE) conn.fail(rc);
      }
      page += ']';
      // The cursor is written only together with more messages to fetch, so a last page has no
      // nextCursor member.
      if (has_more && !spans.empty() && candidate) {
        page += ",\"nextCursor\":";
        json::dump_append(page, json::to_value(*candidate));
      }
      page += has_more ? ",\"hasMore\":true" : ",\"hasMore\":false";
      // Counts on this same connection, and so within the open transaction. The total is for the
      // requested session, with its ancestors if asked, even when the page itself began in an
      // ancestor.
      auto count = count_session_chain_messages_on(conn, pool, session_id, include_ancestors);
      if (!count) return out;
      page += ",\"totalCount\":";
      page += std::to_string(*count);
      page += '}';
      // Assigned only now, after all steps worked; each earlier return leaves it unset.
      out.page = json::raw(page);
      return out;
    } catch (const SQLite::Exception&) {
      // A fresh result and not the partial one, so after a database error session_exists is back
      // at its default too.
      return StoredPage{};
    }
  };
  auto r = co_await jobs::read_here(pool, "Failed to load assistant message page", std::move(job));
  // A connection that couldn't be had gives the same blank result as a failed read; this task
  // never passes on an error of its own.
  if (!r) co_return StoredPage{};
  co_return std::move(*r);
}

}  // namespace velk::assistant::store
