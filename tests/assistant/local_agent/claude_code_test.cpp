// The Claude Code driver through whole turns, with the scriptable fake CLI
// as the connection's command: its command line, environment, private MCP
// configuration file and standard input; the stream-json mapping onto the
// assistant message, tool calls and tool messages; its failures; a lost
// session restarted; and a message queued during the turn written into the
// live process.
#include "assistant/local_agent/claude_code.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "agents/tmp.h"
#include "assistant/local_agent/tool_parts.h"
#include "assistant/store/queue.h"
#include "support.h"

namespace velk::assistant::local_agent {
namespace {

namespace cp = content_part;
namespace fs = std::filesystem;
using testing::ok;
using namespace std::chrono_literals;

// Builds the lines a fake program prints, runs whole turns of the driver against them and compares
// the stored runs, messages, tool calls and emitted events with what those lines should leave. A
// turn test first picks the driver with use() and sets the program's steps with script(), then
// stores the prompt and the run, and calls turn(); call_record() afterwards tells how the program
// was started and what it read. The line builders nest: block events go through stream(), which
// goes through out(), the step that prints one JSON line. The last tests call the delivery,
// payload and parsing functions directly.
Json out(Json value) { return {{"out_json", std::move(value)}}; }
// Partial output travels inside a stream_event envelope, while the system, assistant, user, error
// and result lines are passed to out() as they are.
Json stream(Json event) { return out({{"type", "stream_event"}, {"event", std::move(event)}}); }
// The index ties a block's start, deltas and stop together, so a test must use the same one in all
// three.
Json block_start(int index, Json block) {
  return stream({{"type", "content_block_start"}, {"index", index}, {"content_block", block}});
}
Json block_delta(int index, Json delta) {
  return stream({{"type", "content_block_delta"}, {"index", index}, {"delta", delta}});
}
Json block_stop(int index) { return stream({{"type", "content_block_stop"}, {"index", index}}); }
Json text_delta(int index, const std::string& text) {
  return block_delta(index, {{"type", "text_delta"}, {"text", text}});
}
// The defaults describe a clean success. update() replaces whole top-level keys, so {"is_error",
// true} alone makes a failure whose subtype still reads "success".
Json result_line(Json extra = Json::object()) {
  Json r = {{"type", "result"}, {"subtype", "success"}, {"is_error", false}};
  r.update(extra);
  return out(r);
}
// Tool results come back as messages of the user role. The content goes in unchanged, so a test
// can give a plain string or an array of blocks.
Json tool_result(const std::string& id, Json content, Json is_error = false) {
  return out({{"type", "user"},
              {"message",
               {{"role", "user"},
                {"content", Json::array({{{"type", "tool_result"},
                                          {"tool_use_id", id},
                                          {"content", content},
                                          {"is_error", is_error}}})}}}});
}

// The ClaudeInput test pins the exact text of such lines, so the turn tests need only compare
// which lines were written.
std::string user_line(const std::string& text) { return claude_stream_json_user_message(text, {}); }

std::vector<std::string> strings(const Json& array) {
  std::vector<std::string> out;
  for (const auto& s : array) out.push_back(s.get<std::string>());
  return out;
}

class ClaudeDriver : public testing::CliTurnTest {
 protected:
  // Replaces the driver in the fixture's seams, so it has to be called before the turn that should
  // use it.
  void use(ClaudeSwitches switches) {
    seams_.drivers[CliProviderRuntime::Kind::ClaudeCode] =
        std::make_shared<ClaudeCodeDriver>(switches);
  }
  // The configuration files are written here, so an empty directory after a turn means none was
  // left behind.
  std::filesystem::path tmp() { return *agents::tmp::tmp_dir(); }
  // Returns the pieces in the order they were emitted, unjoined, so a separator sent as its own
  // delta stays visible.
  std::vector<std::string> deltas(const char* type = "assistant_delta") {
    std::vector<std::string> out;
    for (const auto& e : emitter_->of_type(type)) out.push_back(e["event"]["payload"]["text"]);
    return out;
  }
  // Keeps the order of messages(), which lets a test that runs several turns in one session take
  // the latest answer with back().
  std::vector<AssistantMessage> of_role(MessageRole role) {
    std::vector<AssistantMessage> out;
    for (auto& m : messages())
      if (m.role == role) out.push_back(m);
    return out;
  }
};

TEST_F(ClaudeDriver, CommandLineEnvironmentConfigurationAndInput) {
  struct Case {
    const char* name;
    ClaudeSwitches switches;
    std::optional<std::string> resume;  // a stored Claude session
    std::string model;
  };
  // The models also test trimming: " sonnet " is passed as "sonnet", and a blank one leaves the
  // --model flag out.
  const std::vector<Case> cases = {
      {"first turn, mid-run input", {.midrun_input = true, .debug_file = false}, {}, " sonnet "},
      {"resumed, no mid-run input, debug",
       {.midrun_input = false, .debug_file = true},
       "s-1",
       "  "},
  };
  // Counts the program's starts from 1. The same number selects the script to play and the call
  // record to read.
  int start = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++start;
    use(c.switches);
    auto conn = services_->connections["cli"];
    conn.model_id = c.model;
    services_->connections["cli"] = conn;
    // The second case must overwrite the id that the first turn stored in this shared session, or
    // it would not resume "s-1".
    set_cli_session(c.resume, c.resume ? std::optional<std::string>("claude-code") : std::nullopt);
    // With mid-run input the driver keeps standard input open during the turn, so the program may
    // read just one line at first: waiting for the end of input there would stall both sides. The
    // last step waits for the driver to close the input after the result. The stat_arg step
    // records the configuration file while it still exists.
    script(start, {{{"stat_arg", "--mcp-config"}},
                   c.switches.midrun_input ? Json{{"read_line", true}} : Json{{"stdin", "all"}},
                   out({{"type", "system"}, {"subtype", "init"}}),
                   block_start(0, {{"type", "text"}}),
                   text_delta(0, "hi"),
                   block_stop(0),
                   result_line(),
                   {{"stdin", "all"}}});
    message(MessageRole::User, {cp::Text{"hello"}});
    const auto r = stored_run();
    ASSERT_TRUE(turn(r.id));
    EXPECT_EQ(run(r.id).status, RunStatus::Completed);

    const Json call = call_record(start);
    const auto argv = strings(call["argv"]);
    // The path differs from start to start, so it is read from the arguments and put into the
    // expected list; its directory and name are checked further down.
    const auto flag = std::find(argv.begin(), argv.end(), "--mcp-config");
    ASSERT_NE(flag, argv.end());
    const std::string config = *(flag + 1);
    const auto system = std::find(argv.begin(), argv.end(), "--system-prompt");
    ASSERT_NE(system, argv.end());
    // The whole list is compared in order, so a missing, extra or moved flag fails the test, also
    // one that belongs to the other case.
    std::vector<std::string> expected = {"-p", "--output-format", "stream-json",
                                         "--include-partial-messages", "--verbose"};
    if (c.switches.midrun_input) expected.insert(expected.end(), {"--input-format", "stream-json"});
    // A new session is started under an id that the driver has stored in the session's context by
    // the time the turn is over, while a known one is resumed by its id.
    if (c.resume)
      expected.insert(expected.end(), {"--resume", *c.resume});
    else
      expected.insert(expected.end(), {"--session-id", *session().context.cli_session_id});
    // The system prompt is copied from the actual arguments, so its wording is free; a separate
    // check requires that it is not empty.
    expected.insert(
        expected.end(),
        {"--mcp-config", config, "--strict-mcp-config", "--tools", "", "--disallowedTools",
         "Bash,Read,Edit,Write,Glob,Grep,WebFetch,WebSearch,Task,TodoWrite,"
         "NotebookEdit,LSP",
         "--permission-mode", "bypassPermissions", "--disable-slash-commands", "--system-prompt",
         *(system + 1)});
    if (c.model != "  ") expected.insert(expected.end(), {"--model", "sonnet"});
    if (c.switches.debug_file)
      expected.insert(expected.end(), {"--debug-file", (tmp() / "velk-cc-debug.log").string()});
    EXPECT_EQ(argv, expected);
    EXPECT_FALSE((system + 1)->empty());

    EXPECT_EQ(call["env"]["MCP_TIMEOUT"], "3600000");
    EXPECT_EQ(call["env"]["CLAUDE_CODE_MCP_TOOL_IDLE_TIMEOUT"], "86400000");
    EXPECT_EQ(call["env"]["ENABLE_TOOL_SEARCH"], "false");
    // The temporary workspace may be reached through a symbolic link, while a process reports its
    // resolved directory, so the expected path is resolved too.
    EXPECT_EQ(std::filesystem::path(call["cwd"].get<std::string>()),
              std::filesystem::canonical(workspace_.path()));
    // The same prompt is a JSON line when input stays open for more messages, and plain text
    // without a newline when it does not.
    EXPECT_EQ(call["stdin"], c.switches.midrun_input ? user_line("hello") : "hello");

    // Private while the CLI ran, gone after the attempt.
    const auto path = std::filesystem::path(config);
    EXPECT_EQ(path.parent_path(), tmp());
    EXPECT_TRUE(path.filename().string().starts_with("claude-mcp-")) << config;
    // Read and write for the owner alone, in a directory that others cannot enter, because the
    // file holds the bearer token.
    EXPECT_EQ(call["files"]["--mcp-config"]["mode"], "600");
    EXPECT_EQ(call["files"]["--mcp-config"]["dir_mode"], "700");
    const std::string content = call["files"]["--mcp-config"]["content"];
    const std::string auth =
        (*json::parse(content))["mcpServers"]["velk"]["headers"]["Authorization"];
    // "Bearer " has 7 characters, so a longer value has at least one character of token. This must
    // hold first, because the value is pasted into the expected text below and an empty token
    // would match itself.
    ASSERT_TRUE(auth.starts_with("Bearer ") && auth.size() > 7) << content;
    EXPECT_EQ(content,
              "{\n  \"mcpServers\": {\n    \"velk\": {\n      \"headers\": {\n"
              "        \"Authorization\": \"" +
                  auth +
                  "\"\n      },\n      \"type\": \"http\",\n"
                  "      \"url\": \"http://127.0.0.1:9/mcp\"\n    }\n  }\n}");
    EXPECT_FALSE(std::filesystem::exists(path));
    // The session keeps the answers of both cases, so the last one belongs to this turn.
    EXPECT_EQ(of_role(MessageRole::Assistant).back().content,
              (std::vector<ContentPart>{cp::Text{"hi"}}));
  }
}

TEST_F(ClaudeDriver, TheStreamBecomesTheAnswerToolCallsAndToolMessages) {
  use({.midrun_input = true});
  // Tool uses reach the driver in two ways: as a block whose input comes in fragments, and whole
  // in an assistant line. tu1 comes both ways, its fragments joining to {"path":"."}; tu2 comes
  // only whole, after its own result; the one without an id comes only as a block, with input that
  // never becomes valid JSON.
  script(0, {{{"read_line", true}},
             out({{"type", "system"}, {"subtype", "init"}}),
             stream({{"type", "message_start"},
                     {"message", {{"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}}),
             block_start(0, {{"type", "thinking"}}),
             block_delta(0, {{"type", "thinking_delta"}, {"thinking", "pondering"}}),
             block_delta(0, {{"type", "signature_delta"}, {"signature", "sig"}}),
             block_stop(0),
             block_start(1, {{"type", "text"}}),
             text_delta(1, "Hello"),
             block_stop(1),
             block_start(2, {{"type", "tool_use"}, {"id", "tu1"}, {"name", "mcp__velk__fs_list"}}),
             block_delta(2, {{"type", "input_json_delta"}, {"partial_json", "{\"path\":"}}),
             block_delta(2, {{"type", "input_json_delta"}, {"partial_json", "\".\"}"}}),
             block_stop(2),
             // The complete message repeats the tool use: no second call.
             out({{"type", "assistant"},
                  {"message",
                   {{"content", Json::array({{{"type", "tool_use"},
                                              {"id", "tu1"},
                                              {"name", "mcp__velk__fs_list"},
                                              {"input", {{"path", "."}}}}})}}}}),
             tool_result("tu1", Json::array({{{"type", "text"}, {"text", "a.txt"}}})),
             // A result before its tool use is kept until the use is stored.
             tool_result("tu2", "", true),
             block_start(3, {{"type", "tool_use"}, {"name", "__velk__x"}}),
             block_delta(3, {{"type", "input_json_delta"}, {"partial_json", "{\"broken"}}),
             block_stop(3),
             out({{"type", "assistant"},
                  {"message",
                   {{"content", Json::array({{{"type", "tool_use"},
                                              {"id", "tu2"},
                                              {"name", "mcp__velk__fs_read"},
                                              {"input", {{"path", "b"}}}}})}}}}),
             block_start(4, {{"type", "text"}}),
             text_delta(4, "Done."),
             block_stop(4),
             text_delta(9, " More"),  // an index never opened: the last text part
             block_start(5, {{"type", "text"}}),
             text_delta(5, "Last"),
             block_stop(5),
             stream({{"type", "message_delta"}, {"usage", {{"output_tokens", 20}}}}),
             result_line({{"result", "not used: text was streamed"},
                          {"usage", {{"input_tokens", 5}, {"output_tokens", 2}}}}),
             {{"stdin", "all"}}});
  message(MessageRole::User, {cp::Text{"list it"}});
  const auto r = stored_run();
  ASSERT_TRUE(turn(r.id));
  // On the usage checked next: message_start gave 10 in and 1 out, message_delta leaves just 20
  // out, and the result adds 5 in and 2 out. That makes 5 in, 22 out and 27 in total.
  EXPECT_EQ(run(r.id).status, RunStatus::Completed);
  // message_delta replaced message_start's usage; the result's was added.
  EXPECT_EQ(run(r.id).usage, (RunUsage{5, 22, std::nullopt, 27}));

  auto calls = ok(store::list_tool_calls(deps_.db, session_.id, r.id));
  ASSERT_EQ(calls.size(), 3u);
  // In the order of the stream (the start times may be equal).
  std::sort(calls.begin(), calls.end(), [](const ToolInvocation& a, const ToolInvocation& b) {
    // The id of the middle call is generated during the turn, so it is recognised as the one that
    // is neither tu1 nor tu2.
    auto rank = [](const ToolInvocation& c) { return c.id == "tu1" ? 0 : c.id == "tu2" ? 2 : 1; };
    return rank(a) < rank(b);
  });
  EXPECT_EQ(calls[0].id, "tu1");
  EXPECT_EQ(calls[0].tool_name, "fs_list");
  EXPECT_EQ(calls[0].params, (Json{{"path", "."}}));
  EXPECT_EQ(calls[0].status, ToolCallStatus::Completed);
  // Stored with its keys sorted, as every JSON the store writes.
  const Json listing = Json::array({{{"text", "a.txt"}, {"type", "text"}}});
  EXPECT_EQ(calls[0].result, listing);
  // No id: a fresh UUID; incomplete input: {}; only "mcp__velk__" is a prefix.
  EXPECT_EQ(calls[1].id.size(), 36u);
  EXPECT_EQ(calls[1].tool_name, "__velk__x");
  EXPECT_EQ(calls[1].params, Json::object());
  EXPECT_EQ(calls[1].status, ToolCallStatus::Failed);  // never answered: failed at the end
  EXPECT_EQ(calls[2].id, "tu2");
  EXPECT_EQ(calls[2].status, ToolCallStatus::Failed);
  EXPECT_EQ(calls[2].error, "");  // the empty content, not the fallback

  const auto answers = of_role(MessageRole::Assistant);
  ASSERT_EQ(answers.size(), 1u);
  // The signature is not kept with the thinking. "Hello" stays a part of its own because tool uses
  // follow it, while the later text blocks are neighbours and become one part: "Done." grows by "
  // More", then a blank line sets off "Last".
  EXPECT_EQ(answers[0].content,
            (std::vector<ContentPart>{cp::Thinking{"pondering", std::nullopt}, cp::Text{"Hello"},
                                      cp::ToolUse{"tu1", "fs_list", {{"path", "."}}},
                                      cp::ToolUse{calls[1].id, "__velk__x", Json::object()},
                                      cp::ToolUse{"tu2", "fs_read", {{"path", "b"}}},
                                      cp::Text{"Done. More\n\nLast"}}));
  const auto tool_messages = of_role(MessageRole::Tool);
  // Three calls but two tool messages: the call that never got a result is marked failed without
  // one.
  ASSERT_EQ(tool_messages.size(), 2u);
  const auto& first = std::get<cp::ToolResult>(tool_messages[0].content.at(0));
  EXPECT_EQ(first.tool_call_id, "tu1");
  EXPECT_EQ(first.payload, listing);
  // The message repeats the times of the stored call instead of taking its own.
  EXPECT_EQ(first.started_at, calls[0].started_at);
  EXPECT_EQ(first.completed_at, calls[0].completed_at);
  EXPECT_EQ(tool_messages[0].provider_metadata, (Json{{"source", "claude-code"}}));
  EXPECT_EQ(std::get<cp::ToolResult>(tool_messages[1].content.at(0)).payload, "");

  // The blank line between neighbouring text blocks is sent as a delta too, so a client that joins
  // the deltas gets the same text as the stored part.
  EXPECT_EQ(deltas(), (std::vector<std::string>{"Hello", "Done.", " More", "\n\n", "Last"}));
  EXPECT_EQ(deltas("assistant_thinking_delta"), (std::vector<std::string>{"pondering"}));
  // Three starts are matched by one completion and two failures, so each call is reported as ended
  // exactly once.
  EXPECT_EQ(emitter_->of_type("tool_call_started").size(), 3u);
  EXPECT_EQ(emitter_->of_type("tool_call_completed").size(), 1u);
  // tu2 by its early result, the unanswered one when the run ended.
  EXPECT_EQ(emitter_->of_type("tool_call_failed").size(), 2u);
  EXPECT_FALSE(emitter_->of_type("assistant_message_updated").empty());
}

TEST_F(ClaudeDriver, FailuresCarryTheProgramsTextAndItsStderr) {
  use({.midrun_input = false});
  struct Case {
    const char* name;
    std::vector<Json> steps;
    std::string error;  // exact, or the start when it ends with "*"
  };
  // In the first case the first entry of errors becomes the message and "later" is dropped. What
  // the program wrote to stderr follows under a marker line, which is absent in the cases where
  // stderr stayed empty.
  const std::vector<Case> cases = {
      {"an error result, though the exit is clean",
       {{{"stdin", "all"}},
        {{"err", "warn: something"}},
        result_line({{"is_error", true}, {"errors", Json::array({"boom", "later"})}})},
       "boom\n--- stderr ---\nwarn: something"},
      {"an error event",
       {{{"stdin", "all"}}, out({{"type", "error"}, {"message", "overloaded"}})},
       "overloaded"},
      // Worded as the Codex and OpenCode drivers word an exit status.
      {"an unsuccessful exit",
       {{{"stdin", "all"}}, {{"exit", 3}}},
       "Claude Code exited with status exit status: 3"},
      {"an end by a signal",
       {{{"stdin", "all"}}, {{"signal", 9}}},
       "Claude Code exited with status signal: 9"},
      {"a line that is not JSON",
       {{{"stdin", "all"}}, {{"out", "   "}}, {{"out", "{nope"}}},
       "Invalid Claude stream-json event: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Script 0 is not tied to one start, so each case can replace it without counting how often
    // the program has run.
    script(0, c.steps);
    message(MessageRole::User, {cp::Text{"go"}});
    const auto r = stored_run();
    // turn() returns false for a failed turn, and the reason is read from the stored run.
    EXPECT_FALSE(turn(r.id));
    EXPECT_EQ(run(r.id).status, RunStatus::Failed);
    const std::string error = run(r.id).error.value_or("");
    // The text after the prefix depends on the JSON parser, so just the part before the star is
    // compared.
    if (c.error.ends_with("*"))
      EXPECT_TRUE(error.starts_with(c.error.substr(0, c.error.size() - 1))) << error;
    else
      EXPECT_EQ(error, c.error);
  }

  auto conn = services_->connections["cli"];
  // For this kind of connection base_url holds the command to start, so a path that does not exist
  // makes the launch itself fail.
  conn.base_url = (cli_dir_.path() / "missing-claude").string();
  services_->connections["cli"] = conn;
  message(MessageRole::User, {cp::Text{"go"}});
  const auto r = stored_run();
  EXPECT_FALSE(turn(r.id));
  const std::string error = run(r.id).error.value_or("");
  // The start and the end are the driver's own words; the system's reason stands between them and
  // is left open.
  EXPECT_TRUE(error.starts_with("Failed to launch `" + *conn.base_url + "`: ")) << error;
  EXPECT_TRUE(error.ends_with(". Is Claude Code installed and on PATH?")) << error;
  // No attempt leaves its configuration file behind.
  EXPECT_TRUE(std::filesystem::is_empty(tmp()));
}

// Needs two scripts, as the driver starts the program twice within one turn: first resuming the
// stored session, then without it.
TEST_F(ClaudeDriver, ALostSessionIsRestartedOnceUnderAFreshId) {
  use({.midrun_input = false});
  set_cli_session("gone", "claude-code");
  // The error text tells the driver that the session is gone, so the failed result and the exit
  // status of 1 must not end the run as failed.
  script(1,
         {{{"stdin", "all"}},
          result_line({{"is_error", true},
                       {"errors", Json::array({"No conversation found with session ID: gone"})}}),
          {{"exit", 1}}});
  // The text block is never stopped here, and its text must still be in the stored answer when the
  // result arrives.
  script(2, {{{"stdin", "all"}},
             block_start(0, {{"type", "text"}}),
             text_delta(0, "back"),
             result_line()});
  message(MessageRole::User, {cp::Text{"still there?"}});
  const auto r = stored_run();
  ASSERT_TRUE(turn(r.id));
  EXPECT_EQ(run(r.id).status, RunStatus::Completed);
  const auto first = strings(call_record(1)["argv"]);
  const auto second = strings(call_record(2)["argv"]);
  EXPECT_EQ(*(std::find(first.begin(), first.end(), "--resume") + 1), "gone");
  // The second start must open a new session instead of resuming. The check for the flag comes
  // first because its value is read right after.
  const auto fresh = std::find(second.begin(), second.end(), "--session-id");
  ASSERT_NE(fresh, second.end());
  EXPECT_NE(*(fresh + 1), "gone");
  // The fresh id has to replace "gone" in the session, or the next turn would try to resume the
  // lost one again.
  EXPECT_EQ(session().context.cli_session_id, *(fresh + 1));
  const auto answers = of_role(MessageRole::Assistant);
  ASSERT_EQ(answers.size(), 1u);  // both attempts wrote into one message
  EXPECT_EQ(answers[0].content, (std::vector<ContentPart>{cp::Text{"back"}}));
}

TEST_F(ClaudeDriver, AMessageQueuedDuringTheTurnReachesTheLiveProcess) {
  use({.midrun_input = true});
  set_cli_session("live", "claude-code");  // resumed: the prompt is the message itself
  // Touching the marker tells the test that the turn is under way. The program then reads until a
  // user line arrives, which takes it past the interrupt request to the queued message, and only
  // then reports the interrupted turn and answers in a second one.
  script(0, {{{"read_line", true}},
             out({{"type", "system"}, {"subtype", "init"}}),
             block_start(0, {{"type", "text"}}),
             text_delta(0, "Working"),
             {{"touch", "mid-turn"}},
             {{"read_until", "user"}},
             // What the program reports for the interrupted turn.
             result_line({{"subtype", "error_during_execution"},
                          {"is_error", true},
                          {"errors", Json::array({"interrupted"})}}),
             out({{"type", "system"}, {"subtype", "init"}}),
             block_start(0, {{"type", "text"}}),
             text_delta(0, "Both answered"),
             block_stop(0),
             result_line(),
             {{"stdin", "all"}}});
  // Queued for another connection: left for that one.
  const auto other = ok(store::create_user_message_with_content(
      deps_.db, session_.id, {cp::Text{"not for claude"}}, std::string("other")));
  message(MessageRole::User, {cp::Text{"first"}});
  const auto r = stored_run();
  // turn() blocks until the run is over, so it needs a thread of its own while this one queues a
  // message.
  auto running = std::async(std::launch::async, [&] { return turn(r.id); });
  const auto marker = cli_dir_.path() / "mid-turn";
  // Waits at most 200 times 50 ms, about 10 s; the assertion after it tells a timeout from
  // success.
  for (int i = 0; i < 200 && !std::filesystem::exists(marker); ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(std::filesystem::exists(marker));
  // Queued only after the marker exists, so it arrives in the middle of the turn. It names the
  // connection of this run, unlike the message for "other".
  const auto queued = ok(store::create_user_message_with_content(
      deps_.db, session_.id, {cp::Text{"and this"}}, std::string("cli")));
  ASSERT_TRUE(running.get());
  EXPECT_EQ(run(r.id).status, RunStatus::Completed);  // the interrupted turn is no failure

  // The prompt, the interrupt request, the queued message.
  const std::string input = call_record(1)["stdin"];
  std::vector<std::string> lines;
  // Each piece keeps its newline, so it can be compared directly with user_line, which ends in
  // one.
  for (std::size_t at = 0, next; (next = input.find('\n', at)) != std::string::npos; at = next + 1)
    lines.push_back(input.substr(at, next - at + 1));
  ASSERT_EQ(lines.size(), 3u) << input;
  EXPECT_EQ(lines[0], user_line("first"));
  const Json interrupt = *json::parse(lines[1]);
  EXPECT_EQ(interrupt["type"], "control_request");
  EXPECT_EQ(interrupt["request"], (Json{{"subtype", "interrupt"}}));
  // The request carries an id made for this interrupt, 36 characters as in a UUID, so its value
  // cannot be predicted.
  EXPECT_EQ(interrupt["request_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(lines[2], user_line("and this"));

  const auto delivered =
      ok(store::list_delivered_queued_messages_for_run(deps_.db, session_.id, r.id));
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].message.id, queued.id);
  // The message for the other connection has to stay pending: delivery takes the messages of its
  // own connection and leaves the rest of the queue alone.
  const auto pending = ok(store::list_pending_queued_message_ids(deps_.db, session_.id));
  EXPECT_EQ(pending, (std::vector<std::string>{other.id}));
  const auto events = emitter_->of_type("queued_messages_delivered");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"]["payload"]["message_ids"], Json::array({queued.id}));

  // Each Claude turn has its own assistant message, the second after the
  // delivered message.
  const auto answers = of_role(MessageRole::Assistant);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].content, (std::vector<ContentPart>{cp::Text{"Working"}}));
  EXPECT_EQ(answers[1].content, (std::vector<ContentPart>{cp::Text{"Both answered"}}));
  // Both messages are reported as completed although a single run produced them.
  EXPECT_EQ(emitter_->of_type("assistant_message_completed").size(), 2u);
}

TEST_F(ClaudeDriver, CancellationStopsTheProgramAndKeepsWhatArrived) {
  use({.midrun_input = true});
  // After its one delta the program sleeps for a minute, so a turn that did not react to the
  // cancel would be stuck waiting for output.
  script(0, {{{"read_line", true}},
             out({{"type", "system"}, {"subtype", "init"}}),
             block_start(0, {{"type", "text"}}),
             text_delta(0, "partial"),
             {{"touch", "mid-turn"}},
             {{"sleep", 60}}});
  message(MessageRole::User, {cp::Text{"take your time"}});
  const auto r = stored_run();
  rt::CancellationToken cancel;
  auto running = std::async(std::launch::async, [&] { return turn(r.id, std::nullopt, cancel); });
  const auto marker = cli_dir_.path() / "mid-turn";
  for (int i = 0; i < 200 && !std::filesystem::exists(marker); ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(std::filesystem::exists(marker));
  std::this_thread::sleep_for(100ms);  // the delta is read
  cancel.cancel();
  // A cancelled turn still returns true: unlike a failure, it is a regular ending, recorded in the
  // status of the run.
  ASSERT_TRUE(running.get());
  EXPECT_EQ(run(r.id).status, RunStatus::Cancelled);
  const auto answers = of_role(MessageRole::Assistant);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].content, (std::vector<ContentPart>{cp::Text{"partial"}}));
  // Stopped and reaped before the turn ended.
  const int pid = call_record(1)["pid"];
  // Signal 0 delivers nothing and just asks whether the process exists. A child that has ended but
  // was not waited for still counts as existing, so an error here means it was reaped.
  EXPECT_NE(::kill(pid, 0), 0);
  // The configuration file must be removed on the cancelled path too.
  EXPECT_TRUE(std::filesystem::is_empty(tmp()));
}

TEST_F(ClaudeDriver, OutputReadAheadOfABusyDriverIsBounded) {
  // While the driver is held, the program writes 24 lines of 8 MiB and finds
  // out how much of it was taken before its output stopped moving for 5 s:
  // far from all of it.
  use({.midrun_input = false});
  // This emitter blocks the driver on an event until release() is called, so the driver stops
  // reading while the program goes on writing.
  auto holding = std::make_shared<testing::HoldingEmitter>();
  // Both must point to the new emitter: the driver emits through deps_, while the fixture's
  // helpers read from emitter_.
  emitter_ = holding;
  deps_.app.events = holding;
  const auto dir = cli_dir_.path();
  const fs::path program = dir / "flooding-agent";
  // The program first emits one small delta, whose event is what the driver gets held on, and then
  // the flood of 24 times 8 MiB, 192 MiB in all. It writes with os.write, so Python's own
  // buffering does not delay the delta.
  std::ofstream(program)
      << "#!/usr/bin/env python3\n"
         "import json, os, select, sys\n"
         "sys.stdin.read()\n"
         "delta = {'type': 'content_block_delta', 'index': 0,\n"
         "         'delta': {'type': 'text_delta', 'text': 'held'}}\n"
         "os.write(1, (json.dumps({'type': 'stream_event', 'event': delta}) + '\\n').encode())\n"
         "data = memoryview((json.dumps({'type': 'system', 'pad': 'x' * (8 << 20)}) + '\\n')\n"
         "                  .encode() * 24)\n"
      << testing::python_flood(dir);
  fs::permissions(program, fs::perms::owner_all);
  services_->connections["cli"].base_url = program.string();
  message(MessageRole::User, {cp::Text{"go"}});
  const auto r = stored_run();
  auto running = std::async(std::launch::async, [&] { return turn(r.id); });
  std::optional<Json> progress;
  const auto until = std::chrono::steady_clock::now() + 3min;
  while (!progress && std::chrono::steady_clock::now() < until) {
    // The file may be absent or half written at this moment; a failed parse just means another
    // try.
    if (auto parsed = json::parse(testing::read_file(dir / "progress"))) progress = *parsed;
    std::this_thread::sleep_for(10ms);
  }
  // Released before the assertion on purpose. If the assertion returned first, the destructor of
  // the future would wait for a turn that is still held and the test would hang instead of
  // failing.
  holding->release();
  ASSERT_TRUE(progress);
  testing::expect_flood_held_back(*progress);
  ASSERT_TRUE(running.get());
  EXPECT_EQ(run(r.id).status, RunStatus::Completed);
  const auto answers = of_role(MessageRole::Assistant);
  ASSERT_EQ(answers.size(), 1u);
  // The large system lines add nothing to the answer; just the small delta does.
  EXPECT_EQ(answers[0].content, (std::vector<ContentPart>{cp::Text{"held"}}));
}

TEST_F(ClaudeDriver, MidRunDeliveryWritesWhatHasContentAndMarksEveryMessage) {
  const auto r = stored_run();
  auto queue = [&](const std::string& text) {
    return ok(store::create_user_message_with_content(deps_.db, session_.id, {cp::Text{text}},
                                                      std::string("cli")))
        .id;
  };
  // The live program's input, as a file.
  auto start = [&](const std::string& name) {
    // cat copies its input to the file unchanged, so the file shows the exact bytes the delivery
    // wrote.
    proc::Command cmd;
    cmd.program = "sh";
    cmd.args = {"-c", "cat > '" + (cli_dir_.path() / name).string() + "'"};
    auto child = proc::Child::spawn(std::move(cmd));
    EXPECT_TRUE(child);
    return std::move(*child);
  };
  auto deliver = [&](proc::Child& child, bool interrupt) {
    return rt::block_on(
        try_deliver_queued_to_claude(deps_, session_, "cli", r.id, child, interrupt));
  };
  auto finish = [&](proc::Child& child, const std::string& name) {
    // The input is closed before waiting, because cat exits only at the end of its input; once it
    // has exited, the file is complete.
    child.close_stdin();
    (void)rt::block_on(child.wait());
    return testing::read_file(cli_dir_.path() / name);
  };

  // Three, the second blank: two lines after the interrupt, three marked.
  const std::vector<std::string> ids = {queue("one"), queue(" \n "), queue("three")};
  auto child = start("batch");
  const auto batch = deliver(child, true);
  EXPECT_TRUE(batch.interrupted && batch.delivered);
  const std::string written = finish(child, "batch");
  // The "}" and newline end the interrupt line, so this also shows that the two messages follow it
  // directly, with no line for the blank one between them.
  EXPECT_TRUE(written.ends_with("}\n" + user_line("one") + user_line("three"))) << written;
  EXPECT_TRUE(written.starts_with(R"({"request":{"subtype":"interrupt"})")) << written;
  EXPECT_TRUE(ok(store::list_pending_queued_message_ids(deps_.db, session_.id)).empty());
  // One event names the three messages together in queue order, the blank one included.
  ASSERT_EQ(emitter_->of_type("queued_messages_delivered").size(), 1u);
  EXPECT_EQ(emitter_->of_type("queued_messages_delivered")[0]["event"]["payload"]["message_ids"],
            Json(ids));

  // Only blank ones: nothing written, not even the interrupt; marked.
  queue("   ");
  auto blank = start("blank");
  // The interrupt is asked for but not sent, as it would stop the running turn with no message to
  // follow. Nothing reached the program, so both flags are false.
  const auto nothing = deliver(blank, true);
  EXPECT_FALSE(nothing.interrupted || nothing.delivered);
  EXPECT_EQ(finish(blank, "blank"), "");
  EXPECT_TRUE(ok(store::list_pending_queued_message_ids(deps_.db, session_.id)).empty());

  // A closed input: the messages stay for the follow-up run.
  const auto kept = queue("later");
  auto closed = start("closed");
  // With the input closed the write fails. Messages may be marked as delivered only after a
  // successful write, or this one would be lost.
  closed.close_stdin();
  const auto failed = deliver(closed, false);
  EXPECT_FALSE(failed.interrupted || failed.delivered);
  (void)rt::block_on(closed.wait());
  EXPECT_EQ(ok(store::list_pending_queued_message_ids(deps_.db, session_.id)),
            (std::vector<std::string>{kept}));
}

TEST(ClaudeInput, MessageLinesAndMidRunPayloads) {
  // Without images an empty text still gives one empty text block, so the content is never an
  // empty list. The exact comparison also fixes the order of the keys and the final newline.
  EXPECT_EQ(claude_stream_json_user_message("", {}),
            R"({"message":{"content":[{"text":"","type":"text"}],"role":"user"},"type":"user"})"
            "\n");
  const std::vector<ClaudeImage> images = {{"image/png", "AAAA"}, {"image/gif", "R0lG"}};
  // Once there is an image, the empty text block is left out.
  EXPECT_EQ(claude_stream_json_user_message("", {images[0]}),
            R"({"message":{"content":[{"source":{"data":"AAAA","media_type":"image/png",)"
            R"("type":"base64"},"type":"image"}],"role":"user"},"type":"user"})"
            "\n");
  const auto line = claude_stream_json_user_message("two\nlines", images);
  // The program takes one message per line, so a newline inside the text has to be escaped and the
  // closing one must be the only raw newline. Otherwise one message would be read as two broken
  // lines.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const Json parsed = *json::parse(line);
  EXPECT_EQ(parsed["message"]["content"][0], (Json{{"text", "two\nlines"}, {"type", "text"}}));
  // The text comes first and the images follow in their given order, so index 2 is the second
  // image.
  EXPECT_EQ(parsed["message"]["content"][2]["source"]["media_type"], "image/gif");

  // The request id differs from call to call, so the text before and after it is compared
  // separately.
  const auto both = build_midrun_payload("L\n", true);
  EXPECT_TRUE(both.interrupted && both.has_lines);
  EXPECT_TRUE(both.payload.starts_with(R"({"request":{"subtype":"interrupt"},"request_id":")"));
  EXPECT_TRUE(both.payload.ends_with(R"(","type":"control_request"})"
                                     "\nL\n"));
  // Asking for an interrupt is not enough: without lines to send the payload stays empty and the
  // interrupt is dropped.
  const auto nothing = build_midrun_payload("", true);
  EXPECT_TRUE(nothing.payload.empty());
  EXPECT_FALSE(nothing.interrupted || nothing.has_lines);
  const auto plain = build_midrun_payload("L\n", false);
  EXPECT_EQ(plain.payload, "L\n");
  EXPECT_FALSE(plain.interrupted);
}

TEST(ClaudeToolResults, TheErrorTextOfAResult) {
  // An empty string is a text of its own and differs from no text at all, which is nullopt. In an
  // array the blocks with text are joined by newlines and empty ones are skipped, giving "x" and
  // not a newline before it. An array without any such block, a bare object, a number and null
  // have no text.
  const std::vector<std::pair<Json, std::optional<std::string>>> cases = {
      {"", ""},
      {Json::array({{{"text", "a"}}, {{"type", "image"}}, {{"text", "b"}}}), "a\nb"},
      {Json::array({{{"text", ""}}, {{"text", "x"}}}), "x"},
      {Json::array({"bare", 3}), std::nullopt},
      {nullptr, std::nullopt},
      {7, std::nullopt},
      {{{"text", "an object"}}, std::nullopt},
  };
  for (const auto& [content, text] : cases)
    EXPECT_EQ(extract_text_from_tool_result(content), text) << json::dump(content);
  // The prefix is removed once and only from the front, so a tool whose own name starts with it
  // keeps the second copy. A name without the full prefix stays as it is.
  EXPECT_EQ(cli_tool_name(kClaudeToolScheme, "mcp__velk__fs_read"), "fs_read");
  EXPECT_EQ(cli_tool_name(kClaudeToolScheme, "velk_fs_read"), "velk_fs_read");
  EXPECT_EQ(cli_tool_name(kClaudeToolScheme, "mcp__velk__mcp__velk__x"), "mcp__velk__x");
}

}  // namespace
}  // namespace velk::assistant::local_agent
