/*
 * Shortens the history a provider is sent by having a model summarize its older messages into one
 * stored system message. compact_session_history picks a window, renders it as a transcript,
 * streams the summary and then writes a compaction row and the summary message. The summarized
 * messages stay in the store; provider_history_messages later leaves them out and puts the summary
 * in their place. The link between the two halves is the row's summary message id and the id of
 * the last message it covers, together with the "source" member in the summary's metadata. The
 * policy functions touch no database and can be called on their own.
 */
#include "assistant/engine/compaction.h"

#include <SQLiteCpp/Statement.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <utility>
#include <variant>

#include "assistant/providers/registry.h"
#include "assistant/providers/types.h"
#include "config/text.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/try.h"
#include "core/utf8.h"

namespace velk::assistant::engine::compaction {

namespace {

// The automatic test: how many messages, and how many estimated bytes.
constexpr std::size_t kAutoMinMessages = 40;
constexpr std::size_t kAutoThresholdBytes = 120000;
// Added to the estimate for each counted message, so that even messages that render to nothing
// have a cost.
constexpr std::size_t kPerMessageOverhead = 16;

// Window selection: candidates kept after the window, and the fewest the
// window holds.
constexpr std::size_t kKeepRecent = 16;
// Without allow_small the split is n - 16 and must reach 24, so 40 candidates are the fewest that
// give a window; 39 would leave 23. Changing kKeepRecent moves that limit too.
constexpr std::size_t kMinWindow = 24;
constexpr std::size_t kMinSmallWindow = 2;

// The transcript's budget, and the head and tail kept when it is exceeded.
constexpr std::size_t kTranscriptBudget = 96000;
// Head and tail add up to exactly the budget. A transcript is cut only when it is longer than
// that, so the two pieces cannot overlap; keep the sum at or below kTranscriptBudget when changing
// one of them.
constexpr std::size_t kTranscriptHead = 32000;
constexpr std::size_t kTranscriptTail = 64000;

constexpr std::uint32_t kSummaryMaxTokens = 4096;

// Appended after the cut, so a truncated value can be up to 14 bytes longer than its limit.
constexpr std::string_view kTruncatedMarker = "...[truncated]";

// Entries must be lower case, because is_context_limit_error lowers the error text but not the
// phrases. The array size must match the list: a spare element would be an empty view, which is
// found in every text.
constexpr std::array<std::string_view, 14> kContextLimitPhrases = {
    "context length",     "context window",
    "maximum context",    "max context",
    "too many tokens",    "token limit",
    "prompt is too long", "prompt too long",
    "input is too long",  "input exceeds the maximum length",
    "input_too_large",    "input tokens",
    "exceeds the model",  "exceeds context"};

using utf8::ceil_boundary;
using utf8::floor_boundary;

// A schema that cannot be serialized counts as 0 bytes, so the size estimate goes on without it.
std::size_t schema_length(const Json& schema) {
  try {
    return json::dump(schema).size();
  } catch (const std::exception&) {
    return 0;
  }
}

Json summary_metadata(const AssistantCompaction& c, std::int64_t created_at) {
  // Members in alphabetical order, as they are stored.
  Json meta = Json::object();
  meta["compactionId"] = c.id;
  meta["createdAt"] = created_at;
  // This member is what is_summary_message looks for. Without it the summary would pass for an
  // ordinary system message and be left out of later windows.
  meta["source"] = std::string(kSummarySource);
  // An absent id is stored as null, so the member is present either way.
  meta["sourceFromMessageId"] =
      c.source_from_message_id ? Json(*c.source_from_message_id) : Json(nullptr);
  meta["sourceToMessageId"] =
      c.source_to_message_id ? Json(*c.source_to_message_id) : Json(nullptr);
  meta["strategy"] = std::string(json::enum_word(c.strategy));
  meta["trigger"] = std::string(json::enum_word(c.trigger));
  return meta;
}

// A missing row is an empty optional, not an error. Failures of the pool and failures of the query
// or row mapping arrive at two different levels of the result and get the same prefix.
boost::asio::awaitable<std::expected<std::optional<AssistantCompaction>, std::string>>
load_compaction(PoolPtr pool, std::string id) {
  auto job =
      [id](SQLite::Database& db) -> std::expected<std::optional<AssistantCompaction>, std::string> {
    SQLite::Statement s(db, "SELECT * FROM assistant_compactions WHERE id = ?");
    s.bind(1, id);
    if (!s.executeStep()) return std::nullopt;
    VELK_TRY(auto c, store::map_compaction_row(s));
    return c;
  };
  auto ran = co_await pool->run(std::move(job));
  if (!ran)
    co_return std::unexpected(
        fmt::format("Failed to load assistant compaction: {}", ran.error().text()));
  if (!*ran)
    co_return std::unexpected(fmt::format("Failed to load assistant compaction: {}", ran->error()));
  // The first dereference unwraps the pool's result, the second the job's own, which leaves the
  // optional row.
  co_return std::move(**ran);
}

// Reads the summary stream to its end: the text deltas joined, or the
// stream's failure.
boost::asio::awaitable<std::expected<std::string, std::string>> read_summary(
    providers::ProviderStream& stream) {
  std::string summary;
  while (true) {
    auto item = co_await stream.next();
    if (!item) break;
    // A failure can come as an error item or as an Error event inside the stream. Both drop the
    // text gathered so far, so a partial summary is never returned; other events are skipped.
    if (!*item) co_return std::unexpected(provider_error_message(item->error()));
    if (const auto* delta = std::get_if<providers::provider_event::TextDelta>(&**item)) {
      summary += delta->text;
    } else if (const auto* error = std::get_if<providers::provider_event::Error>(&**item)) {
      co_return std::unexpected(error->text);
    }
  }
  co_return summary;
}

}  // namespace

// ---- policy -------------------------------------------------------------

bool is_summary_message(const AssistantMessage& message) {
  // Decided by metadata alone, not by role. The type checks come first because metadata may have
  // any shape, and get_ref throws when the value is not a string.
  if (!message.provider_metadata) return false;
  const Json& meta = *message.provider_metadata;
  if (!meta.is_object()) return false;
  auto it = meta.find("source");
  return it != meta.end() && it->is_string() && it->get_ref<const std::string&>() == kSummarySource;
}

void CompactionAttempt::record_failure(std::string text) {
  // The first failure is kept; later ones do not replace its text until record_success clears it.
  if (state_ == State::Failed) return;
  state_ = State::Failed;
  failure_ = std::move(text);
}

void CompactionAttempt::record_success() {
  state_ = State::NothingRecorded;
  failure_.clear();
}

void CompactionAttempt::record_nothing_to_compact() {
  // Does not override a recorded failure, so the user is still told why compaction failed.
  if (state_ == State::NothingRecorded) state_ = State::NothingToCompact;
}

// Needs both enough messages and enough bytes; earlier summaries count toward neither. With no
// tools, 40 messages that each render to 2984 bytes give 40 * (2984 + 16) = 120000, which is just
// enough.
bool should_auto_compact(const std::vector<AssistantMessage>& messages,
                         const std::vector<tools::ToolDefinition>& tools) {
  if (messages.empty()) return false;
  const auto counted = static_cast<std::size_t>(std::count_if(
      messages.begin(), messages.end(), [](const auto& m) { return !is_summary_message(m); }));
  if (counted < kAutoMinMessages) return false;
  std::size_t estimate = 0;
  for (const auto& tool : tools)
    estimate += tool.name.size() + tool.description.size() + schema_length(tool.input_schema);
  for (const auto& m : messages) {
    // Stops rendering once the answer is known; large tool definitions alone can reach the
    // threshold before any message is rendered.
    if (estimate >= kAutoThresholdBytes) break;
    if (is_summary_message(m)) continue;
    // Uses the same truncation limits as the transcript, so a huge tool result weighs only what
    // the summarizer would be shown of it.
    estimate += render_content_parts(m.content, kToolArgsLimit, kToolResultLimit).size() +
                kPerMessageOverhead;
  }
  return estimate >= kAutoThresholdBytes;
}

// Splits the candidates into a leading window to summarize and a recent part to keep. Ordinary
// system messages are not candidates, but an earlier summary is, so its content is carried into
// the next one. Returns nothing when no acceptable split exists.
std::optional<CompactionWindow> select_compaction_window(
    const std::vector<AssistantMessage>& messages, bool allow_small) {
  std::vector<const AssistantMessage*> candidates;
  candidates.reserve(messages.size());
  for (const auto& m : messages)
    if (m.role != MessageRole::System || is_summary_message(m)) candidates.push_back(&m);
  const std::size_t n = candidates.size();

  std::size_t keep = kKeepRecent;
  std::size_t minimum = kMinWindow;
  if (allow_small) {
    if (n < 2) return std::nullopt;
    // Leaves at least two messages for the window: 10 candidates keep 8 and summarize 2, 30 keep
    // 16 and summarize 14, and 2 keep none. The check above prevents n - 2 from wrapping around.
    keep = std::min(n - 2, kKeepRecent);
    minimum = kMinSmallWindow;
  } else if (n < kMinWindow) {
    return std::nullopt;
  }
  // Cannot underflow: keep is at most n - 2 in the small case, and otherwise n is at least 24
  // while keep is 16.
  std::size_t split = n - keep;
  if (split < minimum) return std::nullopt;

  // The kept part must not start with tool results cut off from the
  // assistant message that asked for them.
  auto is_tool = [&](std::size_t i) { return candidates[i]->role == MessageRole::Tool; };
  // With two candidates in the small case split equals n, so the bound has to be tested before the
  // index is used.
  if (split < n && is_tool(split)) {
    std::size_t k = split;
    while (k > 0 && is_tool(k)) --k;
    // When tool results reach back to the very first candidate there is no request to keep them
    // with, and the split stays where it was.
    if (!(k == 0 && is_tool(0))) {
      if (k >= minimum) {
        // Moves the asking message into the kept part along with its results. For 45 candidates
        // the split is 29; if 29 is a tool result and 28 asked for it, the split becomes 28 and 17
        // messages are kept.
        split = k;
      } else {
        // Going back would make the window too small, so the results join the window instead. For
        // 40 candidates with 23 asking and 24 and 25 answering, the split moves from 24 to 26.
        std::size_t j = split;
        while (j < n && is_tool(j)) ++j;
        // Only tool results follow, so nothing would be kept after the window.
        if (j == n) return std::nullopt;
        split = j;
      }
    }
  }

  CompactionWindow window;
  window.messages.reserve(split);
  for (std::size_t i = 0; i < split; ++i) window.messages.push_back(*candidates[i]);
  // The window holds at least two messages here, since each path leaves split at or above minimum;
  // front() and split - 1 are therefore valid. If the history already begins with a summary, this
  // is that summary's id.
  window.first_message_id = candidates.front()->id;
  window.last_message_id = candidates[split - 1]->id;
  return window;
}

// Labels each message with its role and id and shortens tool arguments and results before the
// overall budget is applied.
std::string transcript_for_summary(const std::vector<AssistantMessage>& messages) {
  std::string joined;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    if (i > 0) joined += "\n\n";
    joined += fmt::format("[{} message {}]\n", json::enum_word(m.role), m.id);
    joined += render_content_parts(m.content, kToolArgsLimit, kToolResultLimit);
  }
  if (joined.size() <= kTranscriptBudget) return "Transcript to summarize:\n\n" + joined;
  const std::string_view all(joined);
  // The head is cut back and the tail start moved forward to a character boundary, so neither
  // splits a UTF-8 sequence nor exceeds its size. For 100000 bytes the head ends at 32000, the
  // tail starts at 36000 and 4000 bytes are omitted.
  const auto head = all.substr(0, floor_boundary(all, kTranscriptHead));
  const auto tail = all.substr(ceil_boundary(all, all.size() - kTranscriptTail));
  return fmt::format(
      "Transcript to summarize. The middle was omitted because it exceeded the summarizer budget; "
      "preserve all concrete information visible here.\n\n{}\n\n[... middle omitted during "
      "compaction ...]\n\n{}",
      head, tail);
}

std::string render_content_parts(const std::vector<ContentPart>& parts, std::size_t limit_args,
                                 std::size_t limit_results) {
  std::string out;
  bool first = true;
  // Tracks the first piece with a flag rather than testing whether out is empty, so an empty text
  // part still gets its separator: an empty text followed by an image gives a newline and then
  // "[image]".
  auto piece = [&](std::string_view text) {
    if (!first) out += '\n';
    first = false;
    out += text;
  };
  for (const auto& part : parts) {
    std::visit(
        [&](const auto& p) {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, content_part::Text>) {
            piece(p.text);
          } else if constexpr (std::is_same_v<P, content_part::ToolUse>) {
            piece(fmt::format("[tool call: {} {}]", p.tool_name,
                              truncate_json(p.arguments, limit_args)));
          } else if constexpr (std::is_same_v<P, content_part::ToolResult>) {
            piece(fmt::format("[tool result: {}]", truncate_json(p.payload, limit_results)));
          } else if constexpr (std::is_same_v<P, content_part::Image>) {
            // A placeholder keeps the image's place without adding its data to the estimate or the
            // transcript.
            piece("[image]");
          }
        },
        part);
  }
  return out;
}

// The limit is in bytes and the cut falls on a character boundary. A shortened value is no longer
// valid JSON, so the result is for reading, not parsing.
std::string truncate_json(const Json& value, std::size_t limit) {
  std::string text = compact_json(value);
  if (text.size() <= limit) return text;
  text.resize(floor_boundary(text, limit));
  text += kTruncatedMarker;
  return text;
}

// Falls back to a description when serialization throws, so that one bad value does not stop a
// whole transcript from being rendered.
std::string compact_json(const Json& value) {
  try {
    return json::dump(value);
  } catch (const std::exception&) {
    return json::describe(value);
  }
}

// Joins the text parts with newlines and leaves out tool calls, tool results and images, unlike
// render_content_parts.
std::string content_text(const std::vector<ContentPart>& parts) {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    if (const auto* t = std::get_if<content_part::Text>(&part)) {
      if (!first) out += '\n';
      first = false;
      out += t->text;
    }
  }
  return out;
}

bool is_context_limit_error(std::string_view error_text) {
  std::string lower(error_text);
  // Lowers ASCII letters by hand, so the result does not depend on the locale and the bytes of
  // multi-byte characters stay as they are.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return std::any_of(
      kContextLimitPhrases.begin(), kContextLimitPhrases.end(),
      [&](std::string_view phrase) { return lower.find(phrase) != std::string::npos; });
}

std::string provider_error_message(const providers::ProviderError& error) { return error.text(); }

std::string context_limit_failure_message(std::string_view label, std::string_view provider_error,
                                          const CompactionAttempt& attempt) {
  std::string status;
  std::string_view hint;
  switch (attempt.state()) {
    case CompactionAttempt::State::Failed:
      status = fmt::format("Automatic compaction failed, so the history is unchanged: {}",
                           attempt.failure());
      hint =
          "Compacting manually will most likely fail the same way; start a new thread to continue.";
      break;
    case CompactionAttempt::State::NothingToCompact:
      status =
          "Automatic compaction ran but found nothing it could summarize, so the history is "
          "unchanged.";
      hint = "Compacting again will not help; start a new thread to continue.";
      break;
    case CompactionAttempt::State::NothingRecorded:
      // A provider text that already says to run `/compact` is returned as it is, without label or
      // wrapping, so the advice is not repeated. In the other two states that advice would
      // mislead, so the text is wrapped there.
      if (provider_error.find("run `/compact`") != std::string_view::npos)
        return std::string(provider_error);
      status = "VELK tried automatic compaction when possible.";
      hint = "Run `/compact` or start a new thread, then retry.";
      break;
  }
  return fmt::format(
      "{} could not complete because the conversation context is too large for the provider's "
      "current "
      "turn limit. {} {}\n\nProvider error: {}",
      label, status, hint, provider_error);
}

// A run "r1" gives "compaction-r1", which keeps the summary request apart from the run itself.
// Without a run, the session id and the current milliseconds are used.
std::string compaction_summary_run_id(std::string_view session_id,
                                      const std::optional<std::string>& run_id) {
  if (run_id) return fmt::format("compaction-{}", *run_id);
  return fmt::format("compaction-{}-{}", session_id, now_ms());
}

// compact_session_history merely records the strategy; it does the same work for both. Dropping
// the CLI session is a separate call, reset_cli_session_for_rotation.
CompactionStrategy strategy_for_protocol(std::string_view protocol_id) {
  return providers::registry::is_cli_provider(protocol_id)
             ? CompactionStrategy::SessionRotationSummary
             : CompactionStrategy::LocalSummary;
}

// ---- procedure ----------------------------------------------------------

std::vector<AssistantMessage> provider_history_messages_with_compaction(
    const std::vector<AssistantMessage>& messages,
    const std::optional<AssistantCompaction>& compaction) {
  // Falls back to the full history when the compaction is incomplete or either message it names is
  // absent. Sending too much is preferred to losing messages with no summary to stand for them.
  if (!compaction || !compaction->summary_message_id || !compaction->source_to_message_id)
    return messages;
  const auto& summary_id = *compaction->summary_message_id;
  const auto& to_id = *compaction->source_to_message_id;
  auto summary = std::find_if(messages.begin(), messages.end(),
                              [&](const auto& m) { return m.id == summary_id; });
  auto to =
      std::find_if(messages.begin(), messages.end(), [&](const auto& m) { return m.id == to_id; });
  if (summary == messages.end() || to == messages.end()) return messages;
  std::vector<AssistantMessage> out;
  // The summary is stored after the messages that were kept, so it has to be moved to the front.
  // With m1 to m5 and then s stored, and m3 the last one covered, the result is s, m4, m5.
  out.push_back(*summary);
  for (auto it = std::next(to); it != messages.end(); ++it) {
    // Skips the summary already placed in front, and other summaries too, so that one summary at
    // most is sent.
    if (it->id == summary_id || is_summary_message(*it)) continue;
    out.push_back(*it);
  }
  return out;
}

boost::asio::awaitable<std::expected<std::vector<AssistantMessage>, std::string>>
provider_history_messages(PoolPtr pool, std::string session_id,
                          std::vector<AssistantMessage> messages) {
  // A failed lookup fails the call rather than sending the uncompacted history. The messages must
  // be in stored order, because what follows the covered range is found by position.
  VELK_CO_TRY(auto latest,
              co_await store::latest_completed_compaction(pool, std::move(session_id)));
  co_return provider_history_messages_with_compaction(messages, latest);
}

boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>>
latest_compaction_summary_text(PoolPtr pool, std::string session_id) {
  VELK_CO_TRY(auto latest,
              co_await store::latest_completed_compaction(pool, std::move(session_id)));
  // No compaction, no linked summary and a summary message that is gone each give an empty
  // optional. Text that is found includes kSummaryPrefix, since it was stored with it.
  if (!latest || !latest->summary_message_id) co_return std::nullopt;
  VELK_CO_TRY(auto summary, co_await store::get_message(pool, *latest->summary_message_id));
  if (!summary) co_return std::nullopt;
  co_return content_text(summary->content);
}

// Returns an empty value when there is nothing worth compacting, an error when a step fails, and
// otherwise the completed row with its summary message. The token is handed to the provider
// request and is not consulted again during the writes.
boost::asio::awaitable<CompactionResult> compact_session_history(
    PoolPtr pool, AssistantSession session, ProviderConnection connection,
    std::optional<std::string> run_id, std::optional<std::filesystem::path> working_dir,
    CompactionTrigger trigger, bool allow_small_window, rt::CancellationToken cancel) {
  VELK_CO_TRY(auto stored, co_await store::list_messages(pool, session.id));
  VELK_CO_TRY(auto latest, co_await store::latest_completed_compaction(pool, session.id));
  // Works on the history as the provider sees it, so messages already covered are not summarized
  // again, while the previous summary is folded into the new one.
  auto visible = provider_history_messages_with_compaction(stored, latest);
  auto window = select_compaction_window(visible, allow_small_window);
  if (!window) co_return std::nullopt;

  const CompactionStrategy strategy = strategy_for_protocol(connection.protocol_id);
  VELK_CO_TRY_MAP(auto adapter, providers::registry::resolve_adapter(connection.protocol_id),
                  provider_error_message);

  providers::CompletionRequest request;
  request.run_id = compaction_summary_run_id(session.id, run_id);
  request.session_id = session.id;
  request.model = connection.model_id;
  request.messages.push_back(
      {MessageRole::System, {content_part::Text{std::string(kSummarizationInstruction)}}});
  request.messages.push_back(
      {MessageRole::User, {content_part::Text{transcript_for_summary(window->messages)}}});
  request.max_tokens = kSummaryMaxTokens;
  request.cancel = cancel;

  // Points into this coroutine's own parameter, which lives until the call ends; null means no
  // directory was given.
  const std::filesystem::path* dir = working_dir ? &*working_dir : nullptr;
  VELK_CO_TRY_MAP(
      auto stream,
      co_await adapter->stream_sessionless_completion(connection, std::move(request), dir),
      provider_error_message);
  VELK_CO_TRY(auto summary, co_await read_summary(*stream));
  stream.reset();
  // A view into summary, so summary must stay unchanged until the message content has been built
  // from it.
  const std::string_view trimmed = config::trim_white_space(summary);
  if (trimmed.empty()) co_return std::unexpected(std::string("Compaction summary was empty"));

  // Only now, with a summary in hand, is anything written.
  AssistantCompaction record;
  record.id = new_uuid();
  record.session_id = session.id;
  record.trigger = trigger;
  record.strategy = strategy;
  record.status = CompactionStatus::Running;
  record.source_from_message_id = window->first_message_id;
  record.source_to_message_id = window->last_message_id;
  record.created_run_id = run_id;
  record.protocol_id = connection.protocol_id;
  record.model_id = connection.model_id;
  record.input_message_count = static_cast<std::int64_t>(window->messages.size());
  record.created_at = now_ms();
  // The order of the writes follows the ids: the message's metadata carries the row's id, so the
  // row comes first, and completing the row needs the id of the message.
  VELK_CO_TRY_VOID(co_await store::create_compaction(pool, record));

  std::vector<ContentPart> content{
      content_part::Text{fmt::format("{}\n\n{}", kSummaryPrefix, trimmed)}};
  auto metadata = summary_metadata(record, now_ms());
  VELK_CO_TRY(auto message,
              co_await store::create_message(pool, session.id, MessageRole::System,
                                             std::move(content), std::move(metadata)));
  VELK_CO_TRY_VOID(co_await store::complete_compaction(pool, record.id, message.id, now_ms()));
  // Read back because the local record still says Running and has no summary message id; the
  // caller gets the row as stored.
  VELK_CO_TRY(auto completed, co_await load_compaction(pool, record.id));
  if (!completed)
    co_return std::unexpected(fmt::format("Assistant compaction not found: {}", record.id));
  VELK_CO_TRY_VOID(co_await store::touch_session(pool, session.id));
  co_return CompactionOutcome{std::move(*completed), std::move(message)};
}

boost::asio::awaitable<CompactionResult> compact_for_context_limit_recovery(
    PoolPtr pool, AssistantSession session, ProviderConnection connection,
    std::optional<std::string> run_id, std::optional<std::filesystem::path> working_dir,
    rt::CancellationToken cancel) {
  // Allows a small window because a few very large messages can exceed the limit on their own; two
  // candidates are enough here, against 40 for a normal window.
  co_return co_await compact_session_history(
      std::move(pool), std::move(session), std::move(connection), std::move(run_id),
      std::move(working_dir), CompactionTrigger::ErrorRecovery, true, std::move(cancel));
}

// The session is taken by reference across a suspension, so the caller must keep it alive until
// the call finishes.
boost::asio::awaitable<std::expected<void, std::string>> reset_cli_session_for_rotation(
    PoolPtr pool, AssistantSession& session) {
  auto& ctx = session.context;
  // With neither field set there is nothing to forget, and the session is neither saved nor given
  // a new update time.
  if (!ctx.cli_session_id && !ctx.cli_session_provider)
    co_return std::expected<void, std::string>{};
  ctx.cli_session_id.reset();
  ctx.cli_session_provider.reset();
  session.updated_at = now_ms();
  VELK_CO_TRY(auto saved, co_await store::update_session(std::move(pool), session));
  // Takes over the stored version after a successful save. When the save fails the caller's
  // session has already lost both fields in memory.
  session = std::move(saved);
  co_return std::expected<void, std::string>{};
}

}  // namespace velk::assistant::engine::compaction
