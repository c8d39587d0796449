// The session store: the operations on the conversation tables of one
// workspace database (sessions, messages, runs, tool calls, the follow-up
// queue, compactions), the column encoding they share, and the row readers
// that every component running its own statements on these tables uses.
//
// Every operation is a task that takes the workspace's pool first and gives
// its result or a full sentence ("Failed to load assistant session: ...").
// The store holds no state and no lock: each statement runs on a connection
// borrowed for it (through db::Pool::run, on the blocking pool), or on the
// one connection of a transaction. Arguments are taken by value, so that a
// task never outlives what it reads; name a brace-built argument before the
// statement that awaits the operation (g++ 12, see docs/ARCHITECTURE.md).
//
// Column encoding: enumerations hold their JSON text, quotes included
// ('"running"'), except the queue's bare status words; JSON columns hold
// compact JSON in the record writer's key order; an absent optional value
// is NULL, a present JSON null the text null. Messages, runs, tool calls
// and queue rows stored in the same millisecond keep the order in which
// they were stored: every listing breaks ties by row id.
#pragma once

#include <SQLiteCpp/Statement.h>

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/records/message.h"
#include "assistant/records/run.h"
#include "assistant/records/session.h"
#include "assistant/store/recovery.h"
#include "core/codec.h"
#include "db/pool.h"

namespace velk::assistant {

enum class CompactionTrigger { Manual, Automatic, ErrorRecovery };
enum class CompactionStrategy { LocalSummary, SessionRotationSummary };
enum class CompactionStatus { Running, Completed, Failed };

// A prefix of a session's history summarised into a hidden summary message.
// Only written as JSON; rows are read by store::map_compaction_row.
struct AssistantCompaction {
  std::string id;
  std::string session_id;
  CompactionTrigger trigger = CompactionTrigger::Manual;
  CompactionStrategy strategy = CompactionStrategy::LocalSummary;
  CompactionStatus status = CompactionStatus::Running;
  // The references become absent when the message or run they name is deleted.
  std::optional<std::string> source_from_message_id;
  std::optional<std::string> source_to_message_id;
  std::optional<std::string> summary_message_id;
  std::optional<std::string> created_run_id;
  std::string protocol_id;
  std::string model_id;
  std::int64_t input_message_count = 0;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> completed_at;
  std::optional<std::string> error;

  bool operator==(const AssistantCompaction&) const = default;
  VELK_RECORD(AssistantCompaction, required("id", &T::id), required("sessionId", &T::session_id),
              required("trigger", &T::trigger), required("strategy", &T::strategy),
              required("status", &T::status),
              optional("sourceFromMessageId", &T::source_from_message_id),
              optional("sourceToMessageId", &T::source_to_message_id),
              optional("summaryMessageId", &T::summary_message_id),
              optional("createdRunId", &T::created_run_id), required("protocolId", &T::protocol_id),
              required("modelId", &T::model_id),
              required("inputMessageCount", &T::input_message_count),
              required("createdAt", &T::created_at), optional("completedAt", &T::completed_at),
              optional("error", &T::error));
};

// A user message waiting in (or delivered from) the follow-up queue, with
// the connection chosen when it was sent.
struct QueuedUserMessage {
  AssistantMessage message;
  std::string connection_id;

  bool operator==(const QueuedUserMessage&) const = default;
};

}  // namespace velk::assistant

namespace velk::assistant::store {

using PoolPtr = std::shared_ptr<db::Pool>;
template <class T>
using Task = boost::asio::awaitable<std::expected<T, std::string>>;

// ---- column encoding and row readers ------------------------------------

namespace detail {
// How deeply arrays and objects nest in `value`, counting stops past `limit`.
std::size_t nesting_depth(const Json& value, std::size_t limit);
std::expected<std::string, std::string> column_text(const Json& value);
}  // namespace detail

// The compact JSON text of a column. Free JSON values are written with their
// object keys sorted. A value nested deeper than the reader accepts is
// refused, so that every stored column reads back: "Failed to serialize
// JSON: {}".
template <class T>
std::expected<std::string, std::string> to_json_string(const T& value) {
  try {
    if constexpr (std::is_same_v<T, Json>)
      return detail::column_text(json::sorted(value));
    else
      return detail::column_text(json::to_value(value));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Failed to serialize JSON: ") + e.what());
  }
}

// A free JSON column: "Failed to parse {label}: {reader's message}".
std::expected<Json, std::string> parse_json(std::string_view text, std::string_view label);

// Rows are read by column name; the first column that fails ends the
// mapping with its text ("Failed to parse session context: ...", or a
// column missing or of the wrong SQL type).
std::expected<AssistantSession, std::string> map_session_row(const SQLite::Statement& row);
std::expected<AssistantMessage, std::string> map_message_row(const SQLite::Statement& row);
std::expected<AssistantRun, std::string> map_run_row(const SQLite::Statement& row);
std::expected<ToolInvocation, std::string> map_tool_call_row(const SQLite::Statement& row);
// The message columns under their plain names, and the queue's connection_id.
std::expected<QueuedUserMessage, std::string> map_queued_message_row(const SQLite::Statement& row);
std::expected<AssistantCompaction, std::string> map_compaction_row(const SQLite::Statement& row);

// ---- sessions -----------------------------------------------------------

// Created and updated at one reading of the clock; the row is not read back.
Task<AssistantSession> create_session(PoolPtr pool, SessionKind kind,
                                      std::optional<std::string> title, SessionContext context);
Task<std::optional<AssistantSession>> get_session(PoolPtr pool, std::string session_id);
// Most recently updated first.
Task<std::vector<AssistantSession>> list_sessions(PoolPtr pool);
// The same without the sessions a workspace task runs in.
Task<std::vector<AssistantSession>> list_non_task_sessions(PoolPtr pool);
// Writes the record's title, context and updated time as given (the caller
// sets the time); kind and creation time never change. No row is no error.
Task<AssistantSession> update_session(PoolPtr pool, AssistantSession session);
Task<void> touch_session(PoolPtr pool, std::string session_id);
Task<std::optional<std::string>> parent_session_id(PoolPtr pool, std::string child_session_id);
// Makes `parent_session_id` the session that `child_session_id` continues
// (a 'rotation' link, created now); a session continues at most one.
Task<void> create_session_rotation_link(PoolPtr pool, std::string child_session_id,
                                        std::string parent_session_id);
// The session's messages, with its ancestors' when asked: each session of
// the chain once, so a cycle of links still ends.
Task<std::uint32_t> count_session_chain_messages(PoolPtr pool, std::string session_id,
                                                 bool include_ancestors);

// ---- messages -----------------------------------------------------------

// Touches the session afterwards; the message stays stored when that fails.
Task<AssistantMessage> create_message(PoolPtr pool, std::string session_id, MessageRole role,
                                      std::vector<ContentPart> content,
                                      std::optional<Json> provider_metadata);
Task<std::optional<AssistantMessage>> get_message(PoolPtr pool, std::string message_id);
// Oldest first.
Task<std::vector<AssistantMessage>> list_messages(PoolPtr pool, std::string session_id);
// The message and its queue row, in one transaction. No row is no error.
Task<void> delete_message(PoolPtr pool, std::string message_id);
// The message as re-read after the change; a missing message fails.
Task<AssistantMessage> update_message_content(PoolPtr pool, std::string message_id,
                                              std::vector<ContentPart> content);
// At most `limit` messages of the session, newest first, older than `before`
// when one is given (its session is not checked against `session_id`). The
// history pages read with it: "Failed to load assistant message page: {}".
Task<std::vector<AssistantMessage>> list_messages_before(
    PoolPtr pool, std::string session_id, std::optional<AssistantMessageCursor> before,
    std::uint32_t limit);

// ---- runs and tool calls ------------------------------------------------

Task<AssistantRun> create_run(PoolPtr pool, std::string session_id, RunStatus status,
                              RunTrigger trigger, std::string connection_id,
                              std::string protocol_id, std::string model_id,
                              std::optional<RunUsage> usage, std::optional<std::string> error);
Task<std::optional<AssistantRun>> get_run(PoolPtr pool, std::string run_id);
// Newest start first.
Task<std::vector<AssistantRun>> list_runs(PoolPtr pool, std::string session_id);
// Completed, failed and cancelled stamp the completion time; other statuses
// keep the stored one. No error given clears the stored error.
Task<AssistantRun> update_run_status(PoolPtr pool, std::string run_id, RunStatus status,
                                     std::optional<std::string> error);
// Always stamps the completion time. An absent usage and an empty notice
// list keep what is stored; given notices replace the stored ones whole.
Task<AssistantRun> complete_run(PoolPtr pool, std::string run_id, RunStatus status,
                                std::optional<RunUsage> usage, std::optional<std::string> error,
                                std::vector<RunNotice> notices);
Task<bool> session_has_active_run(PoolPtr pool, std::string session_id);

// The id is the caller's; storing one twice fails.
Task<ToolInvocation> create_tool_call(PoolPtr pool, std::string tool_call_id, std::string run_id,
                                      std::string session_id, std::string tool_name, Json params,
                                      ToolCallStatus status);
// Completed and failed stamp the completion time. No result given clears
// the stored one.
Task<ToolInvocation> update_tool_call(PoolPtr pool, std::string tool_call_id, ToolCallStatus status,
                                      std::optional<Json> result, std::optional<std::string> error);
// Oldest start first; of one run only when a run id is given.
Task<std::vector<ToolInvocation>> list_tool_calls(PoolPtr pool, std::string session_id,
                                                  std::optional<std::string> run_id);
// The stored calls among `ids`, oldest start first; an id with no call is
// left out, and no id runs no query.
Task<std::vector<ToolInvocation>> list_tool_calls_by_ids(PoolPtr pool,
                                                         std::vector<std::string> ids);
// Fails the run's pending and running calls one by one, oldest first; the
// calls failed before an error stay failed.
Task<std::vector<ToolInvocation>> fail_running_tool_calls_for_run(PoolPtr pool, std::string run_id,
                                                                  std::string error);

// ---- the follow-up queue ------------------------------------------------

// Oldest queued first.
Task<std::vector<QueuedUserMessage>> list_pending_queued_messages(PoolPtr pool,
                                                                  std::string session_id);
Task<std::vector<std::string>> list_pending_queued_message_ids(PoolPtr pool,
                                                               std::string session_id);
// Marks the listed messages of the session that are still pending as
// delivered to the run, in one transaction, all with one delivery time. A
// message already delivered (to this run or another) keeps its delivery:
// of several deliveries racing for a message, the first to commit wins.
// Which ids changed is not reported; list_delivered_queued_messages_for_run
// tells a run what it received. No id opens no transaction.
Task<void> mark_queued_messages_delivered(PoolPtr pool, std::string session_id, std::string run_id,
                                          std::vector<std::string> message_ids);
Task<std::vector<QueuedUserMessage>> list_delivered_queued_messages_for_run(PoolPtr pool,
                                                                            std::string session_id,
                                                                            std::string run_id);

// ---- compactions --------------------------------------------------------

// Inserts the record as given, all fifteen columns.
Task<void> create_compaction(PoolPtr pool, AssistantCompaction compaction);
// Completed with its summary message and completion time, its error cleared.
Task<void> complete_compaction(PoolPtr pool, std::string compaction_id,
                               std::string summary_message_id, std::int64_t completed_at);
// The completed compaction that names a summary message and the end of its
// range, latest completed first, then latest created.
Task<std::optional<AssistantCompaction>> latest_completed_compaction(PoolPtr pool,
                                                                     std::string session_id);

}  // namespace velk::assistant::store

template <>
struct velk::json::Enum<velk::assistant::CompactionTrigger> {
  using E = velk::assistant::CompactionTrigger;
  static constexpr std::string_view name = "CompactionTrigger";
  static constexpr std::array values = {
      std::pair{E::Manual, std::string_view("manual")},
      std::pair{E::Automatic, std::string_view("automatic")},
      std::pair{E::ErrorRecovery, std::string_view("error_recovery")}};
};

template <>
struct velk::json::Enum<velk::assistant::CompactionStrategy> {
  using E = velk::assistant::CompactionStrategy;
  static constexpr std::string_view name = "CompactionStrategy";
  static constexpr std::array values = {
      std::pair{E::LocalSummary, std::string_view("local_summary")},
      std::pair{E::SessionRotationSummary, std::string_view("session_rotation_summary")}};
};

template <>
struct velk::json::Enum<velk::assistant::CompactionStatus> {
  using E = velk::assistant::CompactionStatus;
  static constexpr std::string_view name = "CompactionStatus";
  static constexpr std::array values = {std::pair{E::Running, std::string_view("running")},
                                        std::pair{E::Completed, std::string_view("completed")},
                                        std::pair{E::Failed, std::string_view("failed")}};
};
