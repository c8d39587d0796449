/*
 * Runs an agent CLI once per request and turns the JSON events it prints into a single answer. A
 * sessionless request is rendered into a system half and a conversation half, from which the
 * command line and standard input for the adapter's kind are built. The process runs to its end,
 * and only then does that kind's parser read the whole output. The three parsers share one rule
 * for choosing between a reported error, streamed text and a final result. Failures travel as
 * plain sentences in std::expected and become ProviderError::request in the adapter.
 */
#include "assistant/providers/cli.h"

#include <fmt/format.h>

#include "assistant/providers/cli_detect.h"
#include "core/host_probe.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/try.h"
#include "core/utf8.h"
#include "net/sse.h"

namespace velk::assistant::providers {
namespace {

namespace pe = provider_event;
using assistant::MessageRole;

// The fields are views, so they must point at text that outlives the table, as the string literals
// in info() do.
struct KindInfo {
  std::string_view provider_id;
  std::string_view command;
  std::string_view message_name;  // launch, time-out and exit messages
  std::string_view text_name;     // "produced no text"
  std::string_view failure;       // default failure text
};

// Indexes the table by the enum's numeric value, so the rows must stay in the order ClaudeCode,
// Codex, OpenCode. A new kind needs its row at the matching position, or the read lands on the
// wrong row or past the end.
const KindInfo& info(CliKind kind) {
  static const KindInfo kInfo[] = {
      {"claude-code", "claude", "Claude Code", "Claude Code", "Claude Code summarizer failed"},
      {"codex", "codex", "Codex CLI", "Codex", "Codex summarizer failed"},
      {"opencode", "opencode", "OpenCode", "OpenCode", "OpenCode summarizer failed"},
  };
  return kInfo[static_cast<int>(kind)];
}

constexpr std::string_view kCliTarget = "velk_lib::assistant::providers::cli";
constexpr std::string_view kWs = " \t\r\n\f\v";

// The result is a view into the argument and lives no longer than the text behind it. Text of
// nothing but whitespace returns early, since substr would throw on a start of npos.
std::string_view trim(std::string_view s) {
  const auto a = s.find_first_not_of(kWs);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(kWs) - a + 1);
}

bool blank(std::string_view s) { return trim(s).empty(); }

// Lossy UTF-8: each byte that starts no valid sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    // The lead byte alone gives the expected length. A stray continuation byte such as 0x82 fits
    // no pattern and gets 0, which marks it invalid.
    std::size_t len = c < 0x80             ? 1
                      : (c & 0xE0) == 0xC0 ? 2
                      : (c & 0xF0) == 0xE0 ? 3
                      : (c & 0xF8) == 0xF0 ? 4
                                           : 0;
    // The bounds test must come first, because substr would silently shorten a sequence cut off at
    // the end. For the bytes 61 E2 82, "a" is kept, E2 wants three bytes where two remain, and 82
    // is no lead byte, so the result is "a" and two U+FFFD.
    bool ok = len != 0 && i + len <= n && !net::sse::utf8_error(bytes.substr(i, len));
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Moves one byte, not the expected length, so a valid character straight after a broken lead
      // byte is still kept.
      ++i;
    }
  }
  return out;
}

// A missing key or a non-object yields a shared null instead of throwing, so lookups can be
// chained through event shapes that turn out different. The reference otherwise points into the
// argument, which must outlive it.
const Json& at(const Json& v, const char* key) {
  static const Json kNull;
  if (!v.is_object()) return kNull;
  auto it = v.find(key);
  return it == v.end() ? kNull : *it;
}

// Null means absent or not a string; the pointer is into the JSON value and must not outlive it.
const std::string* text_at(const Json& v, const char* key) {
  const Json& x = at(v, key);
  return x.is_string() ? &x.get_ref<const std::string&>() : nullptr;
}

std::string type_of(const Json& v) {
  const auto* t = text_at(v, "type");
  return t ? *t : std::string();
}

// A stream of the whole answer, then Done.
class AnswerStream final : public ProviderStream {
 public:
  explicit AnswerStream(std::string text) {
    items_.push_back(pe::TextDelta{std::move(text)});
    items_.push_back(pe::Done{});
  }
  boost::asio::awaitable<std::optional<StreamItem>> next() override {
    if (next_ >= items_.size()) co_return std::nullopt;
    // Each item is moved out once and the index steps past it, so the reader gets the text, then
    // Done, then nullopt on any further call.
    co_return std::move(items_[next_++]);
  }

 private:
  std::vector<StreamItem> items_;
  std::size_t next_ = 0;
};

}  // namespace

std::string_view CliAdapter::provider_id() const { return info(kind_).provider_id; }

boost::asio::awaitable<ProviderResult<std::vector<ModelInfo>>> CliAdapter::list_models(
    const ProviderConnection&) {
  // The list is looked up by provider id alone; the connection plays no part. No list for the id
  // is reported as not configured.
  auto models = cli::models_for_provider(provider_id());
  if (!models) co_return std::unexpected(ProviderError::not_configured());
  co_return std::move(*models);
}

boost::asio::awaitable<ProviderResult<ProviderStreamPtr>> CliAdapter::stream_completion(
    const ProviderConnection&, CompletionRequest) {
  co_return std::unexpected(ProviderError::not_implemented());
}

boost::asio::awaitable<ProviderResult<ProviderStreamPtr>> CliAdapter::stream_sessionless_completion(
    const ProviderConnection& connection, CompletionRequest request,
    const std::filesystem::path* working_dir) {
  // The one-shot prompt carries text only, so a request with tools or images is refused before any
  // process starts.
  if (!request.tools.empty() || !request.images.empty())
    co_return std::unexpected(ProviderError::not_implemented());
  const cli::Prompt prompt = cli::render_prompt(request);
  std::optional<std::filesystem::path> cwd;
  if (working_dir) cwd = *working_dir;
  const CliKind kind = kind_;
  // Capturing the connection and prompt by reference is sound because this coroutine awaits the
  // work below, which keeps both alive until the lambda has finished.
  auto build = [&connection, kind, &prompt, cwd] {
    return cli::one_shot_command(connection, kind, prompt, cwd);
  };
  // Finding the program runs host probes, which block.
  proc::Command command = co_await rt::blocking(std::move(build));
  VELK_CO_TRY_MAP(auto output,
                  co_await cli::run_cli_json_command(std::move(command), kind_, request.cancel),
                  ProviderError::request);
  std::expected<std::string, std::string> answer;
  switch (kind_) {
    case CliKind::ClaudeCode:
      answer = cli::parse_claude_summary(output);
      break;
    case CliKind::Codex:
      answer = cli::parse_codex_summary(output);
      break;
    case CliKind::OpenCode:
      answer = cli::parse_opencode_summary(output);
      break;
  }
  VELK_CO_TRY_MAP(auto text, std::move(answer), ProviderError::request);
  ProviderStreamPtr stream = std::make_unique<AnswerStream>(std::move(text));
  co_return stream;
}

namespace cli {

// Sorts messages into the two halves by role. System messages leave their place in the sequence,
// while the others keep their order and gain a role label, since the CLI receives one flat text. A
// user message "Hi" with max_tokens 500 gives "user message:\nHi\n\nWrite the answer within
// roughly 500 output tokens."
Prompt render_prompt(const CompletionRequest& request) {
  std::vector<std::string> system, conversation;
  for (const auto& m : request.messages) {
    std::string joined;
    bool first = true;
    for (const auto& part : m.content) {
      auto text = input_message_text(part);
      if (!text) continue;
      // A flag, not joined.empty(), decides on the separator, so an empty first part still counts
      // as a line of its own.
      if (!first) joined += '\n';
      joined += *text;
      first = false;
    }
    // Messages without visible text, such as those whose parts yield none, are dropped so that no
    // bare role label appears.
    if (blank(joined)) continue;
    switch (m.role) {
      case MessageRole::System:
        system.push_back(std::move(joined));
        break;
      case MessageRole::User:
        conversation.push_back("user message:\n" + joined);
        break;
      case MessageRole::Assistant:
        conversation.push_back("assistant message:\n" + joined);
        break;
      case MessageRole::Tool:
        conversation.push_back("tool message:\n" + joined);
        break;
    }
  }
  // The token limit is passed on as a request in words; none of the command lines built below
  // carries it as an option.
  if (request.max_tokens)
    conversation.push_back(
        fmt::format("Write the answer within roughly {} output tokens.", *request.max_tokens));
  return {fmt::format("{}", fmt::join(system, "\n\n")),
          fmt::format("{}", fmt::join(conversation, "\n\n"))};
}

proc::Command cli_command(const ProviderConnection& connection, CliKind kind,
                          std::vector<std::pair<std::string, std::string>> env,
                          std::optional<std::filesystem::path> working_dir) {
  std::string program(info(kind).command);
  // For these connections the base URL field holds a program name or path, not a web address.
  if (connection.base_url && !blank(*connection.base_url)) program = trim(*connection.base_url);
  // If the host lookup finds nothing, the name goes on unchanged, and a missing program then shows
  // up as a launch failure.
  const std::string path = host::resolve_command_path(program).value_or(program);
  return build_host_cli_command(path, std::move(env), std::move(working_dir));
}

proc::Command one_shot_command(const ProviderConnection& connection, CliKind kind,
                               const Prompt& prompt,
                               const std::optional<std::filesystem::path>& working_dir) {
  const std::string model(trim(connection.model_id));
  // A blank model or the literal "default" omits --model, leaving the choice to the CLI's own
  // settings.
  const bool pass_model = !model.empty() && model != "default";
  proc::Command cmd;
  std::vector<std::string> args;
  switch (kind) {
    case CliKind::ClaudeCode: {
      cmd = cli_command(connection, kind, {{"ENABLE_TOOL_SEARCH", "false"}}, working_dir);
      // The flags and parse_claude_summary belong together: stream-json with partial messages
      // produces the stream_event lines it reads, and Claude Code requires --verbose for
      // stream-json in -p mode. The empty string after --tools is that option's value and turns
      // the built-in tools off; removing it would make the next flag the value.
      args = {"-p",
              "--safe-mode",
              "--output-format",
              "stream-json",
              "--include-partial-messages",
              "--verbose",
              "--tools",
              "",
              "--permission-mode",
              "bypassPermissions",
              "--no-session-persistence",
              "--disable-slash-commands"};
      if (!blank(prompt.system)) args.insert(args.end(), {"--system-prompt", prompt.system});
      if (pass_model) args.insert(args.end(), {"--model", model});
      cmd.stdin_data = prompt.conversation;
      break;
    }
    case CliKind::Codex: {
      cmd = cli_command(connection, kind, {}, working_dir);
      // The value after -c is parsed as TOML, hence the quoting of the system text. The "-" added
      // last tells codex exec to read its prompt from standard input, so it has to follow the
      // options.
      args = {"exec",
              "--json",
              "--ephemeral",
              "--skip-git-repo-check",
              "--ignore-user-config",
              "--ignore-rules",
              "--disable",
              "shell_tool",
              "-c",
              "developer_instructions=" + toml_string_value(prompt.system)};
      if (pass_model) args.insert(args.end(), {"--model", model});
      args.push_back("-");
      cmd.stdin_data = prompt.conversation;
      break;
    }
    case CliKind::OpenCode: {
      std::vector<std::pair<std::string, std::string>> env = {
          {"OPENCODE_CONFIG_CONTENT", opencode_summary_config_content()}};
      for (const char* name :
           {"OPENCODE_DISABLE_AUTOUPDATE", "OPENCODE_DISABLE_PRUNE", "OPENCODE_DISABLE_CLAUDE_CODE",
            "OPENCODE_DISABLE_CLAUDE_CODE_PROMPT", "OPENCODE_DISABLE_CLAUDE_CODE_SKILLS",
            "OPENCODE_DISABLE_DEFAULT_PLUGINS", "OPENCODE_DISABLE_LSP_DOWNLOAD"})
        env.emplace_back(name, "true");
      cmd = cli_command(connection, kind, std::move(env), working_dir);
      args = {"--pure", "run", "--format", "json"};
      if (pass_model) args.insert(args.end(), {"--model", model});
      if (working_dir) args.insert(args.end(), {"--dir", working_dir->string()});
      // The system half has no option of its own here, so it is folded into standard input under a
      // heading. Without one, the conversation is sent bare.
      cmd.stdin_data = blank(prompt.system)
                           ? prompt.conversation
                           : fmt::format("System instructions:\n{}\n\nUser request:\n{}",
                                         prompt.system, prompt.conversation);
      break;
    }
  }
  // Appended, not assigned, so that any arguments the host command builder already placed in the
  // command stay in front.
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  return cmd;
}

boost::asio::awaitable<std::expected<std::string, std::string>> run_cli_json_command(
    proc::Command command, CliKind kind, rt::CancellationToken cancel,
    std::chrono::steady_clock::duration limit) {
  const auto& k = info(kind);
  proc::RunOptions options;
  options.timeout = limit;
  options.cancel = std::move(cancel);
  auto ran = co_await proc::run(std::move(command), std::move(options));
  if (!ran) {
    const auto& e = ran.error();
    if (e.failed_to_start())
      co_return std::unexpected(
          fmt::format("Failed to launch {} summarizer: {}", k.message_name, e.message));
    if (e.kind == proc::Error::Kind::TimedOut)
      co_return std::unexpected(
          fmt::format("{} summarizer timed out after {}s", k.message_name,
                      std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    co_return std::unexpected(e.message);
  }
  // A process that ran but did not succeed counts as a failure even if it printed a usable answer.
  if (!ran->success()) co_return std::unexpected(command_failed(kind, *ran));
  co_return lossy_utf8(ran->stdout_text);
}

// Strict reading: the first line that is not JSON fails the whole text, and earlier events are
// discarded. Blank lines are skipped, trimming removes the "\r" of CRLF endings, and empty text
// gives an empty list.
std::expected<std::vector<Json>, std::string> json_lines(std::string_view text) {
  std::vector<Json> out;
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    auto value = json::parse(line);
    if (!value) return std::unexpected("Invalid CLI JSON event: " + value.error().text());
    out.push_back(std::move(*value));
  }
  return out;
}

// A JSON string literal serves as a TOML basic string, since both use double quotes and backslash
// escapes such as \n and \".
std::string toml_string_value(std::string_view text) { return json::quote(text); }

namespace {

// About a screen of text: a CLI's error is shown in the run, and its output
// (JSON events, a stack trace) goes to the log instead.
constexpr std::size_t kFailureDetailLimit = 1000;

std::string bounded(std::string text) {
  // The limit counts bytes. The cut is made at a UTF-8 boundary so that no character is split, and
  // the ellipsis comes on top of the limit.
  if (text.size() <= kFailureDetailLimit) return text;
  text.resize(utf8::floor_boundary(text, kFailureDetailLimit));
  text += "\u2026";
  return text;
}

// The message the CLI itself reported among the JSON events of `output`
// (lines that are not JSON are passed over); none when it reported none.
std::optional<std::string> reported_error(CliKind kind, std::string_view output) {
  std::string events;
  std::string_view rest = output;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Filtering first matters because the parsers reject the whole text at one non-JSON line, and
    // a failing CLI may mix plain log lines with its events.
    if (line.empty() || !json::parse(line)) continue;
    events.append(line);
    events += '\n';
  }
  if (events.empty()) return std::nullopt;
  std::expected<std::string, std::string> parsed;
  switch (kind) {
    case CliKind::ClaudeCode:
      parsed = parse_claude_summary(events);
      break;
    case CliKind::Codex:
      parsed = parse_codex_summary(events);
      break;
    case CliKind::OpenCode:
      parsed = parse_opencode_summary(events);
      break;
  }
  if (parsed) return std::nullopt;
  // This sentence comes from parsed_text_or_error, not from the CLI, so it must not hide what
  // standard error says. The wording has to match the one there exactly.
  if (parsed.error() == fmt::format("{} summarizer produced no text", info(kind).text_name))
    return std::nullopt;
  return std::move(parsed.error());
}

bool has_json_line(std::string_view output) {
  while (!output.empty()) {
    const auto nl = output.find('\n');
    std::string_view line = trim(output.substr(0, nl));
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (!line.empty() && json::parse(line)) return true;
  }
  return false;
}

}  // namespace

// Builds the sentence for an unsuccessful exit, taking the first that has text: the error among
// the JSON events, standard error, standard output if it holds no JSON line, then "no output".
// With exit code 2 and "bad flag" on standard error, Codex gives "Codex CLI summarizer exited with
// status exit status: 2: bad flag".
std::string command_failed(CliKind kind, const proc::Output& output) {
  const std::string status = output.signal ? fmt::format("signal: {}", *output.signal)
                                           : fmt::format("exit status: {}", output.exit_code);
  const std::string out = lossy_utf8(output.stdout_text);
  const std::string err = lossy_utf8(output.stderr_text);
  log::warn(kCliTarget, "CLI summarizer failed",
            {log::kv("cli", info(kind).message_name), log::kv("status", status),
             log::kv("stdout", out), log::kv("stderr", err)});
  // The CLI's own message first; raw JSON events are never the text shown.
  std::string detail = reported_error(kind, out).value_or("");
  if (detail.empty()) detail = trim(err);
  if (detail.empty() && !has_json_line(out)) detail = trim(out);
  if (detail.empty()) detail = "no output";
  return fmt::format("{} summarizer exited with status {}: {}", info(kind).message_name, status,
                     bounded(std::move(detail)));
}

// Precedence shared by the parsers: an error wins even when text has arrived, then non-blank
// streamed text, then the final result. Choosing one text source keeps an answer that was both
// streamed and repeated in the result from appearing twice.
std::expected<std::string, std::string> parsed_text_or_error(
    std::string_view name, const std::string& text, const std::optional<std::string>& final_result,
    const std::optional<std::string>& error) {
  if (error) return std::unexpected(bounded(*error));
  std::string answer = !blank(text) ? text : final_result.value_or("");
  if (blank(answer)) return std::unexpected(fmt::format("{} summarizer produced no text", name));
  return std::string(trim(answer));
}

// Joins the text deltas as they come: "Hel" and "lo" followed by a result "Hello" give "Hello"
// from the deltas. The result text counts only when the deltas are blank. A later error event
// replaces an earlier one, and no later event clears it.
std::expected<std::string, std::string> parse_claude_summary(std::string_view output) {
  VELK_TRY(auto events, json_lines(output));
  std::string text;
  std::optional<std::string> final_result, error;
  const std::string failure(info(CliKind::ClaudeCode).failure);
  for (const auto& e : events) {
    const std::string type = type_of(e);
    if (type == "stream_event") {
      const Json& ev = at(e, "event");
      const Json& delta = at(ev, "delta");
      if (type_of(ev) == "content_block_delta" && type_of(delta) == "text_delta")
        if (const auto* t = text_at(delta, "text")) text += *t;
    } else if (type == "result") {
      // Only the JSON value true marks a failed result. The first entry of "errors" is preferred,
      // then the "result" text, then "error", then the default sentence.
      if (at(e, "is_error") == Json(true)) {
        const Json& errors = at(e, "errors");
        if (errors.is_array() && !errors.empty() && errors[0].is_string())
          error = errors[0].get<std::string>();
        else if (const auto* r = text_at(e, "result"))
          error = *r;
        else if (const auto* r2 = text_at(e, "error"))
          error = *r2;
        else
          error = failure;
      } else if (const auto* r = text_at(e, "result")) {
        final_result = *r;
      }
    } else if (type == "error") {
      const auto* m = text_at(e, "message");
      error = m ? *m : failure;
    }
  }
  return parsed_text_or_error(info(CliKind::ClaudeCode).text_name, text, final_result, error);
}

// Text arrives here as whole messages, not deltas, so several are set apart by a blank line: "A"
// and "B" become "A\n\nB". Other item types are ignored, and a failed turn or error event
// overrides any text collected.
std::expected<std::string, std::string> parse_codex_summary(std::string_view output) {
  VELK_TRY(auto events, json_lines(output));
  std::string text;
  std::optional<std::string> error;
  const std::string failure(info(CliKind::Codex).failure);
  for (const auto& e : events) {
    const std::string type = type_of(e);
    if (type == "item.completed") {
      const Json& item = at(e, "item");
      if (type_of(item) == "agent_message")
        if (const auto* t = text_at(item, "text")) {
          if (!text.empty()) text += "\n\n";
          text += *t;
        }
    } else if (type == "turn.failed") {
      const auto* m = text_at(at(e, "error"), "message");
      error = m ? *m : failure;
    } else if (type == "error") {
      const auto* m = text_at(e, "message");
      error = m ? *m : failure;
    }
  }
  return parsed_text_or_error(info(CliKind::Codex).text_name, text, std::nullopt, error);
}

// Text parts are joined without a separator, so spacing must come from the parts themselves. There
// is no final result to fall back on; blank text is an error.
std::expected<std::string, std::string> parse_opencode_summary(std::string_view output) {
  VELK_TRY(auto events, json_lines(output));
  std::string text;
  std::optional<std::string> error;
  for (const auto& e : events) {
    const std::string type = type_of(e);
    if (type == "text") {
      if (const auto* t = text_at(at(e, "part"), "text")) text += *t;
    } else if (type == "error") {
      const auto* m = text_at(e, "message");
      error = m ? *m : std::string(info(CliKind::OpenCode).failure);
    }
  }
  return parsed_text_or_error(info(CliKind::OpenCode).text_name, text, std::nullopt, error);
}

// The settings reach OpenCode inline through OPENCODE_CONFIG_CONTENT, so no file is written. They
// turn off the listed tools, sharing, formatting and updates for a run that should only answer in
// text.
std::string opencode_summary_config_content() {
  Json tools = Json::object();
  for (const char* t : {"apply_patch", "bash", "edit", "glob", "grep", "lsp", "read", "skill",
                        "todowrite", "write"})
    tools[t] = false;
  Json config = Json::object();
  config["$schema"] = "https://opencode.ai/config.json";
  config["autoupdate"] = false;
  config["formatter"] = false;
  config["instructions"] = Json::array();
  config["lsp"] = false;
  config["plugin"] = Json::array();
  config["share"] = "disabled";
  config["tools"] = std::move(tools);
  return json::dump(config);
}

}  // namespace cli
}  // namespace velk::assistant::providers
