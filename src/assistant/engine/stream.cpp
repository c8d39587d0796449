/*
 * Turns the events of one provider call into the parts of its answer, the tool calls to run
 * afterwards, the UI deltas and the token counts. read_answer_stream moves the reading to the
 * stream thread, where read_here pulls items one by one and gives each to apply_provider_event,
 * which extends the caller's AnswerAssembly and RunUsageTally in place. Reading stops at the end
 * of the stream, a failed read, an error event or a cancelled token. Stream, target, answer and
 * usage are held by reference, so the caller has to keep them alive until the awaited read
 * returns.
 */
#include "assistant/engine/stream.h"

#include <limits>
#include <type_traits>

#include "assistant/store/events.h"
#include "core/log.h"
#include "net/stream_thread.h"

namespace velk::assistant::engine {
namespace {

constexpr std::string_view kStreamTarget = "velk_lib::assistant::engine";

using Count = std::optional<std::uint64_t>;

// Compares with max - b because that subtraction cannot wrap, while a + b could: for a = max and b
// = 1, a > max - 1 holds and the result stays at max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

// An absent counter means "not reported", which is kept apart from zero: absent plus 5 is 5, and
// two absent counters stay absent.
Count add(Count a, Count b) {
  if (a && b) return saturating_add(*a, *b);
  return a ? a : b;
}

}  // namespace

// Looks at the last part only. "Hel" and "lo" in a row become one part "Hello", but with a tool
// call between them they stay two parts on either side of it.
void push_text_delta(std::vector<ContentPart>& parts, std::string_view text) {
  if (!parts.empty())
    if (auto* last = std::get_if<content_part::Text>(&parts.back())) {
      last->text += text;
      return;
    }
  parts.emplace_back(content_part::Text{std::string(text)});
}

// A signed part is closed: thinking text that follows it opens a new unsigned part, so a signature
// stays with exactly the text it was set on.
void push_thinking_delta(std::vector<ContentPart>& parts, std::string_view text) {
  if (!parts.empty())
    if (auto* last = std::get_if<content_part::Thinking>(&parts.back()); last && !last->signature) {
      last->text += text;
      return;
    }
  parts.emplace_back(content_part::Thinking{std::string(text), std::nullopt});
}

void set_thinking_signature(std::vector<ContentPart>& parts, std::string signature) {
  if (!parts.empty())
    if (auto* last = std::get_if<content_part::Thinking>(&parts.back()); last && !last->signature) {
      last->signature = std::move(signature);
      return;
    }
  log::warn(kStreamTarget, "signature delta with no open thinking block; ignored");
}

std::vector<ContentPart> final_content_parts(std::vector<ContentPart> parts) {
  if (parts.empty()) parts.emplace_back(content_part::Text{});
  return parts;
}

bool answer_is_empty(const std::vector<ContentPart>& parts) {
  for (const auto& part : parts) {
    const auto* text = std::get_if<content_part::Text>(&part);
    // A thinking part or a tool call counts as an answer even when no text stands beside it.
    if (!text || !text->text.empty()) return false;
  }
  return true;
}

RunUsage add_call_usage(const std::optional<RunUsage>& base, const RunUsage& turn) {
  Count turn_total = turn.total_tokens;
  // A total is derived only when at least one side is known: input 100 with no output gives 100,
  // while neither leaves it absent. A reported total is taken as it is, even if it differs from
  // the sum.
  if (!turn_total && (turn.input_tokens || turn.output_tokens))
    turn_total = saturating_add(turn.input_tokens.value_or(0), turn.output_tokens.value_or(0));
  const RunUsage none;
  const RunUsage& b = base ? *base : none;
  return RunUsage{add(b.input_tokens, turn.input_tokens), add(b.output_tokens, turn.output_tokens),
                  add(b.reasoning_tokens, turn.reasoning_tokens), add(b.total_tokens, turn_total)};
}

void RunUsageTally::add_report(const RunUsage& report) {
  if (!turn_) turn_.emplace();
  turn_->merge_turn_report(report);
  // Recomputed from base_ instead of added to run_, because reports repeat running totals: with
  // 100 input tokens in base_, reports of 10 and then 25 give 110 and then 125, not 135.
  run_ = add_call_usage(base_, *turn_);
}

void RunUsageTally::end_call() {
  if (!turn_) return;
  base_ = add_call_usage(base_, *turn_);
  run_ = base_;
  // Without the reset the next call would be merged into this one's counters, and a second
  // end_call would add the same call twice. With no current call, end_call changes nothing.
  turn_.reset();
}

std::optional<std::string> apply_provider_event(const providers::ProviderEvent& event,
                                                AnswerAssembly& answer, RunUsageTally& usage,
                                                const AnswerTarget& target) {
  namespace pe = providers::provider_event;
  auto emit = [&](AssistantUiEvent ui) {
    store::events::emit_or_drop(target.app, target.session, target.run_id, std::move(ui));
  };
  return std::visit(
      [&](const auto& e) -> std::optional<std::string> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, pe::TextDelta>) {
          push_text_delta(answer.parts, e.text);
          emit(ui_event::AssistantDelta{target.message_id, e.text});
        } else if constexpr (std::is_same_v<E, pe::ThinkingDelta>) {
          push_thinking_delta(answer.parts, e.text);
          emit(ui_event::AssistantThinkingDelta{target.message_id, e.text});
        } else if constexpr (std::is_same_v<E, pe::ThinkingSignature>) {
          set_thinking_signature(answer.parts, e.text);
        } else if constexpr (std::is_same_v<E, pe::ToolCall>) {
          // The call goes into both lists: the part keeps its place in the stored message, the
          // draft is what the turn executes after the stream has ended.
          answer.parts.emplace_back(content_part::ToolUse{e.id, e.name, e.arguments});
          answer.pending_tool_calls.push_back(ToolInvocationDraft{e.id, e.name, e.arguments});
        } else if constexpr (std::is_same_v<E, pe::Usage>) {
          usage.add_report(
              RunUsage{e.input_tokens, e.output_tokens, e.reasoning_tokens, e.total_tokens});
        } else if constexpr (std::is_same_v<E, pe::Error>) {
          // What was applied before the error stays in the answer, so the partial text can still
          // be stored.
          return e.text;
        }
        // Start and Done change nothing: reading goes on until the stream ends.
        return std::nullopt;
      },
      event);
}

namespace {

boost::asio::awaitable<StreamEnd> read_here(providers::ProviderStream& stream,
                                            rt::CancellationToken cancel,
                                            const AnswerTarget& target, AnswerAssembly& answer,
                                            RunUsageTally& usage) {
  StreamEnd end;
  // One race against the token for the whole stream, not one per read: a
  // race starts its two sides as tasks on a strand of its own and posts
  // their endings, which cost thread switches on every delta. The adapters
  // watch the same token, so a pending read ends once it fires; an item
  // that arrives after it is dropped, as a lost race would drop it.
  auto read = [&]() -> boost::asio::awaitable<bool> {
    for (;;) {
      auto item = co_await stream.next();
      // Tested before the item is looked at, so that a read which ended or failed because of the
      // token counts as Cancelled and not as Finished or Broken.
      if (cancel.is_cancelled()) {
        end.ending = CallEnding::Cancelled;
        co_return true;
      }
      // The item has two layers: no item is the normal end of the stream, an item holding an error
      // is a failed read.
      if (!item) {
        end.ending = CallEnding::Finished;
        co_return true;
      }
      if (!*item) {
        end = StreamEnd{CallEnding::Broken, item->error().text()};
        co_return true;
      }
      if (auto reported = apply_provider_event(**item, answer, usage, target)) {
        end = StreamEnd{CallEnding::Reported, std::move(*reported)};
        co_return true;
      }
    }
  };
  if (cancel.is_cancelled()) {
    end.ending = CallEnding::Cancelled;
  } else {
    // The lambda is kept in a named local because its coroutine reaches the captures through the
    // closure; a temporary one would be gone when the coroutine resumes.
    auto reading = read();
    auto raced = co_await rt::until_cancelled(std::move(reading), cancel);
    if (!raced) end = StreamEnd{CallEnding::Cancelled, {}};
  }
  usage.end_call();
  co_return end;
}

}  // namespace

boost::asio::awaitable<StreamEnd> read_answer_stream(providers::ProviderStream& stream,
                                                     rt::CancellationToken cancel,
                                                     const AnswerTarget& target,
                                                     AnswerAssembly& answer, RunUsageTally& usage) {
  // Read where the answer's transfer runs: the item a socket event makes is
  // handled on the thread that event woke, race and all, and the turn goes
  // on here once the reading (and the race's loser) has ended.
  auto reading = read_here(stream, std::move(cancel), target, answer, usage);
  co_return co_await net::on_stream_thread(std::move(reading));
}

}  // namespace velk::assistant::engine
