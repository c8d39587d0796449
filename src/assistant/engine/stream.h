// Streamed answer assembly: how one provider call's event stream becomes the
// content parts of its assistant message, the tool calls to execute after
// it, the UI deltas shown while it streams, and the run's token usage.
//
// All of this state belongs to the one task that runs the turn; nothing here
// is shared or locked.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "assistant/providers/events.h"
#include "assistant/records/message.h"
#include "assistant/records/run.h"
#include "assistant/records/session.h"
#include "core/cancel.h"
#include "core/json.h"

namespace velk::assistant::engine {

// A tool call of the model, kept until the stream has ended.
struct ToolInvocationDraft {
  std::string id;
  std::string name;
  Json arguments;

  bool operator==(const ToolInvocationDraft&) const = default;
};

// Parts are only ever appended or extended at the end, so their stored
// order is the order in which the provider sent them.
void push_text_delta(std::vector<ContentPart>& parts, std::string_view text);
void push_thinking_delta(std::vector<ContentPart>& parts, std::string_view text);
// Signs the open (last, unsigned) thinking part; with none open, logs a
// warning and drops the signature.
void set_thinking_signature(std::vector<ContentPart>& parts, std::string signature);
// What is stored for an answer: the parts, or one empty text part when
// there are none.
std::vector<ContentPart> final_content_parts(std::vector<ContentPart> parts);
// No part, or only text parts with empty text.
bool answer_is_empty(const std::vector<ContentPart>& parts);

// The usage of a run across its provider calls. Within one call each
// counter keeps the largest value reported (reports repeat running totals);
// the run's usage is the sum over its calls.
class RunUsageTally {
 public:
  // One usage report of the current call.
  void add_report(const RunUsage& report);
  // The current call's stream has ended, whatever the ending.
  void end_call();
  // What is stored on the run when it ends.
  const std::optional<RunUsage>& run_usage() const { return run_; }

 private:
  std::optional<RunUsage> base_;  // the calls already finished
  std::optional<RunUsage> turn_;  // the current call
  std::optional<RunUsage> run_;
};

// base + turn, counter by counter (saturating); the turn's total, when it
// has none, is its input plus output.
RunUsage add_call_usage(const std::optional<RunUsage>& base, const RunUsage& turn);

// One provider call's answer as it streams in.
struct AnswerAssembly {
  std::vector<ContentPart> parts;
  std::vector<ToolInvocationDraft> pending_tool_calls;  // in delivery order

  bool is_empty() const { return answer_is_empty(parts); }
};

// Where one call's UI deltas go: the call's stored assistant message.
struct AnswerTarget {
  AppHandle app;
  AssistantSession session;
  std::string run_id;
  std::string message_id;
};

// Applies one event to the answer and the usage, emitting its UI delta (a
// failed emission is ignored). Answers the text of an error event, which
// ends the call.
std::optional<std::string> apply_provider_event(const providers::ProviderEvent& event,
                                                AnswerAssembly& answer, RunUsageTally& usage,
                                                const AnswerTarget& target);

enum class CallEnding {
  Finished,   // the stream ended
  Cancelled,  // the run's token was cancelled, before or at the end
  Reported,   // the provider sent an error event
  Broken,     // the stream failed (transport, decoding)
};

struct StreamEnd {
  CallEnding ending = CallEnding::Finished;
  std::string error;  // Reported and Broken: the provider's text
};

// Reads the stream until it ends, each wait raced against the run's token,
// so that a cancelled run stops reading at once (the stream is then left
// unread; dropping it ends the request). Folds the call's usage into the
// tally whatever the ending.
boost::asio::awaitable<StreamEnd> read_answer_stream(providers::ProviderStream& stream,
                                                     rt::CancellationToken cancel,
                                                     const AnswerTarget& target,
                                                     AnswerAssembly& answer, RunUsageTally& usage);

}  // namespace velk::assistant::engine
