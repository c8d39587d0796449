// The Claude Code driver: one attempt of a CLI turn runs `claude` in print
// mode with stream-json output, hands it the prompt on standard input and
// maps every event it prints onto the session store: text and thinking
// parts of the turn's assistant message, tool calls with their tool
// messages (tool_parts.h), usage and UI events. The program reaches the
// application's tools only through the own MCP server, named in a
// configuration file that carries the run's bearer token, so the file is
// private (0600 in the 0700 application temporary directory) and removed
// when the attempt ends.
//
// While the program runs, messages the user queues for the session are
// written into its standard input (mid-run input), after an interrupt
// request when the agent is in the middle of a turn; each turn this starts
// gets an assistant message of its own.
//
// Threads: the driver is the run's task. A reader task moves standard
// output lines, and a ticker task the delivery ticks, into one channel that
// the driver alone receives from, so no line is ever lost to a race between
// a read and a tick. Standard input is written by the driver alone.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "assistant/local_agent/images.h"
#include "assistant/local_agent/message.h"
#include "assistant/local_agent/turn.h"
#include "core/json.h"
#include "core/process.h"

namespace velk::assistant::local_agent {

// ---- switches, read once per process ----------------------------------------

// Both read their variable as cli_stream_switch_value does (message.h).
// VELK_CC_DEBUG: Claude Code writes a debug file.
bool cc_debug_logging_enabled();
// Not VELK_DISABLE_MIDRUN_INPUT: stream-json input on an open standard input.
bool claude_midrun_input_enabled();

// ---- what the program is handed ---------------------------------------------

// <velk/tmp>/claude-mcp-<uuid>.json (indented, keys sorted): the own server
// at `url` under the name "velk", with "Bearer {token}". The directory is
// made 0700, the file 0600 before anything is in it. "Could not determine
// config directory", else the file system's text, as Failed.
std::expected<std::filesystem::path, LocalAgentRunError> write_mcp_config(std::string_view url,
                                                                          std::string_view token);

// One stream-json user message line: a text block (when the text is not
// empty), the image blocks in order, or one empty text block when neither;
// compact, keys sorted, one line feed at the end.
std::string claude_stream_json_user_message(std::string_view text,
                                            const std::vector<ClaudeImage>& images);

// Mid-run input: the lines, after the interrupt request when asked for and
// there are lines at all.
struct MidrunPayload {
  std::string payload;
  bool interrupted = false;
  bool has_lines = false;
};
MidrunPayload build_midrun_payload(std::string lines, bool interrupt);

struct MidrunDelivery {
  bool interrupted = false;  // an interrupt request was written
  bool delivered = false;    // at least one user message line was written
};

// The session's pending queued messages for this connection written to the
// live program and marked delivered to the run (queued_messages_delivered).
// Nothing while an ask-user question waits. A failed read or write leaves
// the queue as it was, and so does a write still waiting when `stop` fires;
// never fails.
boost::asio::awaitable<MidrunDelivery> try_deliver_queued_to_claude(
    const AssistantDeps& deps, const AssistantSession& session, const std::string& connection_id,
    const std::string& run_id, proc::Child& child, bool interrupt, rt::CancellationToken stop = {});

// ---- the stream ---------------------------------------------------------------

struct OpenTextBlock {
  std::size_t part_index;
};
struct OpenThinkingBlock {
  std::size_t part_index;
};
struct OpenToolUseBlock {
  std::string id;
  std::string name;
  std::string input_json;  // the partial_json pieces so far
};
using OpenBlock = std::variant<OpenTextBlock, OpenThinkingBlock, OpenToolUseBlock>;

// The assistant message being streamed (one per Claude turn).
struct ClaudeStreamState {
  std::vector<ContentPart> parts;
  std::optional<Clock::time_point> last_update_emit;
  std::map<std::uint64_t, OpenBlock> open_blocks;
  std::set<std::string> registered_tool_uses;
  std::set<std::string> awaiting_tool_results;
  // Results that came before their tool use was stored, the last per id.
  std::map<std::string, Json> early_tool_results;

  // Appends to the last part when it is a text part; else nothing.
  void append_to_last_text(std::string_view text);
  bool last_part_text_ends_with(std::string_view suffix) const;
};

// A tool use stored once (tool_parts.h), registered as awaiting its result;
// a result that came early is applied at once.
boost::asio::awaitable<std::expected<void, LocalAgentRunError>> persist_tool_use(
    const AssistantDeps& deps, const AssistantSession& session, const std::string& run_id,
    const AssistantMessage& message, ClaudeStreamState& state, const std::string& tool_use_id,
    std::string_view tool_name, Json input);

// A `tool_result` block (is_error: a JSON boolean only; content: null when
// absent) applied to its stored tool call.
boost::asio::awaitable<std::expected<void, LocalAgentRunError>> apply_tool_result(
    const AssistantDeps& deps, const AssistantSession& session, const std::string& run_id,
    const std::string& tool_use_id, const Json& block);

// ---- the driver ---------------------------------------------------------------

struct ClaudeSwitches {
  bool midrun_input = true;
  bool debug_file = false;
};
// The process's switches.
ClaudeSwitches claude_switches();

class ClaudeCodeDriver final : public CliDriver {
 public:
  explicit ClaudeCodeDriver(ClaudeSwitches switches = claude_switches()) : switches_(switches) {}
  boost::asio::awaitable<DriverResult> run(DriverCall& call) override;

 private:
  ClaudeSwitches switches_;
};

}  // namespace velk::assistant::local_agent
