// The OpenCode driver with the recording fake CLI as the connection's
// command: the configuration content byte for byte, the exact command line,
// environment and prompt of a fresh and a continued session, every event of
// the stream's mapping, the outcomes with their texts, a failed start and a
// cancellation.
#include "assistant/local_agent/opencode.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <thread>

#include "support.h"
#include "support/env_var.h"

namespace velk::assistant::local_agent {
namespace {

namespace cp = content_part;
namespace fs = std::filesystem;
using testing::ok;

// Every script in this file starts with this step. The session test reads the prompt back from
// `record["stdin"]`, so the input has to be taken in before the program answers.
const Json kOpenCodeReadPrompt = {{"stdin", "all"}};
// Wraps an event as one scripted output step. Events go out under `out_json`; the tests use the
// plain `out` key where a line must not be an event, such as a blank line or `Loading...`.
Json opencode_line(const Json& event) { return {{"out_json", event}}; }
Json opencode_text(const std::string& t) {
  return opencode_line({{"type", "text"}, {"part", {{"text", t}}}});
}
// The part is passed through as it is, so a case can leave out the id, the name or the whole state
// and see what the driver falls back to.
Json opencode_tool_use(const Json& part) {
  return opencode_line({{"type", "tool_use"}, {"part", part}});
}
// The counts sit two levels down, in `part.tokens`. A step_finish whose part has no tokens at all
// cannot be built with this helper, so the mapping test writes that event out by hand.
Json opencode_step_finish(const Json& tokens) {
  return opencode_line({{"type", "step_finish"}, {"part", {{"tokens", tokens}}}});
}

// Offers two ways to the driver. `opencode_turn` goes through a whole engine turn, which stores
// the run's status, usage and session id. `drive` calls the driver alone and hands back its raw
// result, so that the error kind, text and usage can be compared before a turn classifies them.
class OpenCode : public testing::CliTurnTest {
 protected:
  OpenCode() {
    connection("oc", "opencode");
    // The blanks around the name are deliberate: the command line test expects `fake/model-1`
    // after `--model`, so the id has to be trimmed on the way.
    services_->connections["oc"].model_id = "  fake/model-1 ";
    // Turns started through the engine find the driver in this table under its kind. `drive` does
    // not depend on the entry, because it builds a driver of its own.
    seams_.drivers[CliProviderRuntime::Kind::OpenCode] = std::make_shared<OpenCodeDriver>();
  }

  // The user message is stored before the run, since its id is the run's trigger. `last_run_` is
  // set before the turn starts, so the checks and `tool_call` can look the run up whatever the
  // turn returns.
  EngineResult<> opencode_turn(const std::string& question) {
    const auto trigger = message(MessageRole::User, {cp::Text{question}});
    const auto r = stored_run("oc", "opencode");
    last_run_ = r.id;
    return turn(r.id, trigger.id, {}, "oc");
  }

  // The driver alone, for the result a turn would go on to classify.
  DriverResult drive(std::optional<AssistantMessage>& slot, rt::CancellationToken cancel = {}) {
    // The session needs something to ask before the driver starts. The tests that use `drive` look
    // at the outcome and not at the question, so any text will do.
    message(MessageRole::User, {cp::Text{"go"}});
    OpenCodeDriver driver;
    // The slot belongs to the caller and is filled by the driver, which lets a test look up the
    // assistant message even when the result is an error.
    return drive_alone(driver, "oc", "opencode", slot, std::move(cancel));
  }
  // Finds a stored call by the id the driver derives from the run and the part: part `p1` of run
  // `r` is stored as `opencode:r:p1`. It looks at `last_run_`, so it is meant for use after
  // `opencode_turn`. Nothing is returned when the part was not stored.
  std::optional<ToolInvocation> tool_call(const std::string& part_id) {
    for (auto& c : ok(store::list_tool_calls(deps_.db, session_.id, last_run_)))
      if (c.id == "opencode:" + last_run_ + ":" + part_id) return c;
    return std::nullopt;
  }
};

// The content is compared as text and not as parsed JSON, so a change in key order or spacing
// fails as well. The permissions deny everything with `*` and then allow `velk_*`, which leaves
// the MCP server's tools as the ones the agent may call.
TEST_F(OpenCode, TheConfigurationContentByteForByte) {
  // The token holds quotation marks to show that it is escaped as a JSON string: `tok-"1"` has to
  // appear as `tok-\"1\"` inside the Authorization header.
  const std::string content = opencode_config_content("http://127.0.0.1:4100/mcp", "tok-\"1\"");
  EXPECT_EQ(content,
            R"({"$schema":"https://opencode.ai/config.json","autoupdate":false,"formatter":false,)"
            R"("instructions":[],"lsp":false,"mcp":{"velk":{"enabled":true,"headers":)"
            R"({"Authorization":"Bearer tok-\"1\""},"oauth":false,"timeout":86400000,)"
            R"("type":"remote","url":"http://127.0.0.1:4100/mcp"}},"permission":{"*":"deny",)"
            R"("velk_*":"allow"},"plugin":[],"share":"disabled","tools":{"apply_patch":false,)"
            R"("bash":false,"edit":false,"glob":false,"grep":false,"lsp":false,"question":false,)"
            R"("read":false,"skill":false,"todowrite":false,"webfetch":false,"websearch":false,)"
            R"("write":false}})");

  // The argument comes back unchanged as the first variable. Both sides are ordered lists of
  // pairs, so an extra, missing or moved variable fails the comparison.
  const auto env = opencode_environment("C");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"OPENCODE_CONFIG_CONTENT", "C"},
      {"OPENCODE_DISABLE_AUTOUPDATE", "true"},
      {"OPENCODE_DISABLE_PRUNE", "true"},
      {"OPENCODE_DISABLE_CLAUDE_CODE", "true"},
      {"OPENCODE_DISABLE_CLAUDE_CODE_PROMPT", "true"},
      {"OPENCODE_DISABLE_CLAUDE_CODE_SKILLS", "true"},
      {"OPENCODE_DISABLE_DEFAULT_PLUGINS", "true"},
      {"OPENCODE_DISABLE_LSP_DOWNLOAD", "true"},
      {"MCP_TIMEOUT", "3600000"}};
  EXPECT_EQ(env, expected);
}

// Runs two turns on one session. The first has no CLI session to continue. Its step_start event
// brings `ses_A`, which is kept in the session's context, and the second turn must pass it back
// with `--session`.
TEST_F(OpenCode, CommandLineEnvironmentAndPromptOfAFreshAndAContinuedSession) {
  const std::string root = workspace_.path().string();
  // This gives the fresh session a conversation to carry forward. With the question as the only
  // message the prompt would be the bare question, and the check for the earlier answer would have
  // nothing to find.
  message(MessageRole::Assistant, {cp::Text{"an earlier answer"}});
  script(0, {kOpenCodeReadPrompt, opencode_line({{"type", "step_start"}, {"sessionID", "ses_A"}}),
             opencode_text("hello")});
  for (int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(opencode_turn(n == 1 ? "first question" : "second question"));
    const auto record = call_record(n);
    // The recorded arguments do not include the program's name. Order counts here: the session
    // pair goes between the output format and the model.
    std::vector<std::string> expected{"--pure", "run", "--format", "json"};
    if (n == 2) expected.insert(expected.end(), {"--session", "ses_A"});
    expected.insert(expected.end(), {"--model", "fake/model-1", "--dir", root});
    EXPECT_EQ(record["argv"].get<std::vector<std::string>>(), expected);
    // `--dir` gets the workspace path as configured, while the working directory a process reports
    // has its symbolic links resolved. The expected value is therefore made canonical here but not
    // in the argument list.
    EXPECT_EQ(record["cwd"], fs::canonical(workspace_.path()).string());

    // The run's token travels in the configuration, nowhere else.
    const auto& env = record["env"];
    const auto content = env["OPENCODE_CONFIG_CONTENT"].get<std::string>();
    const auto parsed = *json::parse(content);
    const auto header = parsed["mcp"]["velk"]["headers"]["Authorization"].get<std::string>();
    ASSERT_TRUE(header.starts_with("Bearer ")) << header;
    // The token is not known beforehand, so it is taken from the header: `Bearer ` is 7 characters
    // long and the rest is the token. Rebuilding the whole content with it proves that nothing
    // else in the configuration differs.
    EXPECT_EQ(content, opencode_config_content("http://127.0.0.1:9/mcp", header.substr(7)));
    // Checks that each of the driver's variables reached the program with its value. Other
    // variables in the program's environment are not looked at.
    for (const auto& [name, value] : opencode_environment(content)) EXPECT_EQ(env[name], value);

    const auto stdin_text = record["stdin"].get<std::string>();
    EXPECT_TRUE(stdin_text.starts_with("System instructions for this VELK run:\n")) << stdin_text;
    const std::string note =
        "\n\nUse only the connected `velk` MCP tools for workspace work, shell execution, file "
        "access, web access, and user interaction. OpenCode native tools are disabled for this "
        "run.\n\nUser/task prompt:\n";
    // This note separates the system text from the prompt. Of the system text only the first line
    // is checked here; everything after the note is taken as the prompt.
    const auto at = stdin_text.find(note);
    ASSERT_NE(at, std::string::npos) << stdin_text;
    const std::string prompt = stdin_text.substr(at + note.size());
    if (n == 1) {
      // A fresh session gets the conversation so far, the continued one the
      // message alone.
      EXPECT_NE(prompt.find("an earlier answer"), std::string::npos) << prompt;
      EXPECT_NE(prompt.find("first question"), std::string::npos) << prompt;
    } else {
      // An exact comparison, so neither the fresh session's introduction nor the earlier answer
      // may be sent again to a session that already knows them.
      EXPECT_EQ(prompt, "second question");
    }
    EXPECT_EQ(session().context.cli_session_id, "ses_A");
    EXPECT_EQ(session().context.cli_session_provider, "opencode");
    EXPECT_EQ(run(last_run_).status, RunStatus::Completed);
  }
}

TEST_F(OpenCode, ModelAndProgramFallBackToTheDefaults) {
  // A blank command is "opencode", found on PATH.
  const fs::path bin = cli_dir_.path() / "bin";
  fs::create_directories(bin);
  // The copy gives the fake the name that the fallback looks for. `copy_file` takes the
  // permissions along, so the copy can be executed too.
  fs::copy_file(cli_dir_.path() / "agent", bin / "opencode");
  // The directory goes in front of the existing PATH, so the fake is found before an `opencode`
  // that may be installed on the machine. The rest of PATH stays available.
  velk::testing::EnvVar path("PATH", bin.string() + ":" + std::getenv("PATH"));
  // For this kind of connection `base_url` holds the command to start. Blanks alone count as no
  // command, which leads to the fallback.
  services_->connections["oc"].base_url = "   ";
  script(0, {kOpenCodeReadPrompt, opencode_text("ok")});
  int n = 0;
  // `default` and a blank id both mean that no `--model` is passed. The word is compared with its
  // case, so `Default` counts as a real model name and is passed on.
  for (const std::string model : {"default", "   ", "Default"}) {
    services_->connections["oc"].model_id = model;
    ASSERT_TRUE(opencode_turn("q")) << model;
    // Each turn starts the program once, so the counter moves along with the turns and picks that
    // turn's own record.
    const auto argv = call_record(++n)["argv"].get<std::vector<std::string>>();
    const bool passed = std::find(argv.begin(), argv.end(), "--model") != argv.end();
    EXPECT_EQ(passed, model == "Default") << model;
  }
}

// Sends one long stream through a whole turn and then compares the traces it leaves: the stored
// calls, the tool messages, the parts of the assistant message, the emitted events, the usage and
// the session id.
TEST_F(OpenCode, EveryEventOfTheStreamIsMapped) {
  // A tool_use part and what has to be stored for it. `name` labels a failure, `part` is the
  // input, and the other fields are expected values.
  struct ToolCase {
    std::string name;
    Json part;
    // One leading `velk_` is removed: `velk_velk_y` becomes `velk_y`, and `velk_` alone becomes an
    // empty name. `velkfs` stays whole because the underscore is missing. When `tool` is not a
    // string, as with the number 7 in p5, the name comes from the state, and without any name it
    // is `unknown`.
    std::string tool_name;
    // An error makes the call Failed whatever the status says: p4 still reports `running`, and p5
    // has no status. A part with neither an error nor a status counts as Completed.
    ToolCallStatus status;
    // The arguments come from the state's `input`, its `parameters` or the part's own `input`, and
    // are an empty object when none is there. An `input` that is present but null is kept as null,
    // as in p6.
    Json params;
    // Output is preferred to metadata, which p1 shows by carrying both. A completed call with
    // neither stores a JSON null, which is different from the absent result of a failed call.
    std::optional<Json> result;
    // The text is taken from `data.message` ahead of `message`. An error with only a name gives
    // that name, and one without a usable field gives its JSON text, such as `{"code":1}`.
    std::optional<std::string> error;
    // What the tool message carries: the result of a completed call, or an object with the error
    // text. For p2 the call itself stores no error, yet the payload still has a general sentence.
    Json payload;
  };
  const std::vector<ToolCase> tools = {
      {"prefixed name, input and output",
       {{"id", "p1"},
        {"tool", "velk_fs_read"},
        {"state",
         {{"status", "completed"},
          {"input", {{"path", "a"}}},
          {"output", "A"},
          {"metadata", "unused"}}}},
       "fs_read",
       ToolCallStatus::Completed,
       {{"path", "a"}},
       Json("A"),
       std::nullopt,
       "A"},
      {"error status without an error",
       {{"id", "p2"},
        {"tool", "velk_shell"},
        {"state", {{"status", "error"}, {"input", Json::object()}}}},
       "shell",
       ToolCallStatus::Failed,
       Json::object(),
       std::nullopt,
       std::nullopt,
       {{"error", "OpenCode tool execution failed"}}},
      {"error with data.message",
       {{"id", "p3"},
        {"tool", "velk_x"},
        {"state",
         {{"status", "error"}, {"error", {{"data", {{"message", "denied"}}}, {"message", "no"}}}}}},
       "x",
       ToolCallStatus::Failed,
       Json::object(),
       std::nullopt,
       "denied",
       {{"error", "denied"}}},
      {"outer error with a name only",
       {{"id", "p4"},
        {"tool", "velk_"},
        {"error", {{"name", "Boom"}}},
        {"state", {{"status", "running"}, {"parameters", {{"q", 1}}}}}},
       "",
       ToolCallStatus::Failed,
       {{"q", 1}},
       std::nullopt,
       "Boom",
       {{"error", "Boom"}}},
      {"error as its JSON text, name from the state",
       {{"id", "p5"},
        {"tool", 7},
        {"input", {{"late", true}}},
        {"state", {{"tool", {{"name", "velkfs"}}}, {"error", {{"code", 1}}}}}},
       "velkfs",
       ToolCallStatus::Failed,
       {{"late", true}},
       std::nullopt,
       R"({"code":1})",
       {{"error", R"({"code":1})"}}},
      {"no name, null input, metadata as result",
       {{"id", "p6"}, {"state", {{"input", nullptr}, {"metadata", {{"m", 1}}}}}},
       "unknown",
       ToolCallStatus::Completed,
       nullptr,
       Json{{"m", 1}},
       std::nullopt,
       {{"m", 1}}},
      {"nothing at all",
       {{"id", "p7"}, {"tool", "velk_velk_y"}},
       "velk_y",
       ToolCallStatus::Completed,
       Json::object(),
       Json(nullptr),
       std::nullopt,
       nullptr},
  };
  // The session id, the two texts, the two thoughts and the first token counts leave a trace. The
  // empty thought, the text that is a number, the tool_use without a part, the unknown `file` type
  // and the blank line must pass without an effect and without ending the stream.
  std::vector<Json> steps{kOpenCodeReadPrompt,
                          opencode_line({{"type", "step_start"}, {"sessionID", "ses_1"}}),
                          opencode_text("a"),
                          opencode_text("b"),
                          opencode_line({{"type", "reasoning"}, {"part", {{"text", "think 1"}}}}),
                          opencode_line({{"type", "reasoning"}, {"part", {{"text", "think 2"}}}}),
                          opencode_line({{"type", "reasoning"}, {"part", {{"text", ""}}}}),
                          opencode_line({{"type", "text"}, {"part", {{"text", 5}}}}),
                          opencode_line({{"type", "tool_use"}}),
                          opencode_line({{"type", "file"}, {"part", {{"text", "ignored"}}}}),
                          {{"out", "  "}},
                          opencode_step_finish({{"input", 10}, {"output", 5}})};
  for (const auto& t : tools) steps.push_back(opencode_tool_use(t.part));
  Json again = tools[0].part;  // a later report of a stored part changes nothing
  again["state"]["output"] = "changed";
  steps.push_back(opencode_tool_use(again));
  const Json anonymous = {{"tool", "velk_fs_list"}, {"state", {{"output", "L"}}}};
  steps.push_back(opencode_tool_use(anonymous));
  steps.push_back(opencode_tool_use(anonymous));
  // Text after tool calls opens a new part instead of growing the first one. Because `done\n`
  // already ends in a line break, `really` is joined directly, whereas `a` and `b` get a blank
  // line between them.
  steps.push_back(opencode_text("done\n"));
  steps.push_back(opencode_text("really"));
  // A negative or fractional count is ignored, but the valid one beside it still counts. Together
  // with the first step_finish this gives input 10, output 5, reasoning 3 and a total of 18. The
  // two events that follow have no counts and add nothing.
  steps.push_back(opencode_step_finish({{"input", -1}, {"output", 2.5}, {"reasoning", 3}}));
  steps.push_back(opencode_step_finish(Json::object()));
  steps.push_back(opencode_line({{"type", "step_finish"}, {"part", Json::object()}}));
  script(0, steps);
  ASSERT_TRUE(opencode_turn("do it"));

  EXPECT_EQ(run(last_run_).usage, (RunUsage{10, 5, 3, 18}));
  const auto calls = ok(store::list_tool_calls(deps_.db, session_.id, last_run_));
  EXPECT_EQ(calls.size(), tools.size() + 2);  // each anonymous report is a call of its own
  // Parts are stored in the order of the stream: the joined text, then each thought on its own,
  // then the tool calls, which the loop below appends.
  std::vector<ContentPart> expected_content{cp::Text{"a\n\nb"},
                                            cp::Thinking{"think 1", std::nullopt},
                                            cp::Thinking{"think 2", std::nullopt}};
  std::map<std::string, Json> payloads;
  for (const auto& m : messages())
    if (m.role == MessageRole::Tool) {
      const auto& r = std::get<cp::ToolResult>(m.content.at(0));
      payloads[r.tool_call_id] = r.payload;
      EXPECT_EQ(m.provider_metadata, (Json{{"source", "opencode"}}));
    }
  // The map is keyed by call id, so it reaches this size only if every call, the anonymous ones
  // included, got an id of its own and a tool message.
  EXPECT_EQ(payloads.size(), tools.size() + 2);
  for (const auto& t : tools) {
    SCOPED_TRACE(t.name);
    const auto id = t.part["id"].get<std::string>();
    const auto call = tool_call(id);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->tool_name, t.tool_name);
    EXPECT_EQ(call->status, t.status);
    EXPECT_EQ(call->params, t.params);
    EXPECT_EQ(call->result, t.result);
    EXPECT_EQ(call->error, t.error);
    EXPECT_EQ(payloads[call->id], t.payload);
    expected_content.push_back(cp::ToolUse{call->id, t.tool_name, t.params});
  }
  const auto all = messages();
  const auto answer = std::find_if(all.begin(), all.end(), [](const AssistantMessage& m) {
    return m.role == MessageRole::Assistant;
  });
  ASSERT_NE(answer, all.end());
  EXPECT_EQ(answer->provider_metadata, (Json{{"source", "opencode"}}));
  // The three further parts are the two anonymous calls and the closing text. The size is asserted
  // first because the checks below index into the content.
  ASSERT_EQ(answer->content.size(), expected_content.size() + 3);
  for (std::size_t i = 0; i < expected_content.size(); ++i)
    EXPECT_EQ(answer->content[i], expected_content[i]) << i;
  // Without a part id the driver has to make one up, so only the prefix with the run's id can be
  // compared.
  for (std::size_t i : {expected_content.size(), expected_content.size() + 1}) {
    const auto& use = std::get<cp::ToolUse>(answer->content[i]);
    EXPECT_EQ(use.tool_name, "fs_list");
    EXPECT_TRUE(use.tool_call_id.starts_with("opencode:" + last_run_ + ":")) << use.tool_call_id;
  }
  EXPECT_EQ(answer->content.back(), (ContentPart{cp::Text{"done\nreally"}}));

  std::vector<std::string> deltas;
  for (const auto& e : emitter_->of_type("assistant_delta"))
    deltas.push_back(e["event"]["payload"]["text"].get<std::string>());
  // Deltas carry the pieces as they arrived. The blank line that joins `a` and `b` in the stored
  // text is not part of either delta.
  EXPECT_EQ(deltas, (std::vector<std::string>{"a", "b", "done\n", "really"}));
  EXPECT_EQ(emitter_->of_type("assistant_thinking_delta").size(), 2u);
  // The changed report of p1 must not start a second call, so the count is the seven cases plus
  // the two anonymous ones.
  EXPECT_EQ(emitter_->of_type("tool_call_started").size(), tools.size() + 2);
  // The failed calls are p2 to p5.
  EXPECT_EQ(emitter_->of_type("tool_call_failed").size(), 4u);
  EXPECT_EQ(emitter_->of_type("assistant_message_completed").size(), 1u);
  EXPECT_EQ(session().context.cli_session_id, "ses_1");
}

TEST_F(OpenCode, TheStreamDecidesTheOutcome) {
  // One script and its outcome. The usage is expected in both directions: as the value of a
  // success and as a field of the error, so that a failed run still accounts for its tokens.
  struct Case {
    std::string name;
    std::vector<Json> lines;
    std::optional<std::string> error;  // Failed with this text; else success
    std::optional<RunUsage> usage;
  };
  // An error event decides the outcome even when the program exits cleanly, and the later of two
  // error events wins, so `rate limited` replaces `first`. What the program wrote to stderr is
  // appended below its own heading. Counts that were never reported stay absent instead of
  // becoming 0.
  const std::vector<Case> cases = {
      {"an error event, then a clean exit",
       {opencode_step_finish({{"input", 4}}),
        opencode_line({{"type", "error"}, {"error", "first"}}),
        opencode_line({{"type", "error"},
                       {"error", {{"name", "APIError"}, {"data", {{"message", "rate limited"}}}}}}),
        opencode_text("half"),
        {{"err", "boom"}}},
       "rate limited\n--- stderr ---\nboom",
       RunUsage{4, std::nullopt, std::nullopt, 4}},
      {"an error event without its error",
       {opencode_line({{"type", "error"}})},
       "OpenCode stream error",
       std::nullopt},
      {"a line that is not JSON",
       {opencode_text("x"), {{"out", "Loading..."}}, opencode_text("never")},
       "Invalid OpenCode JSONL event: ",
       std::nullopt},
      {"an exit with a code",
       {opencode_step_finish({{"output", 2}}), {{"err", "fatal: no provider"}}, {{"exit", 3}}},
       "OpenCode exited with status exit status: 3\n--- stderr ---\nfatal: no provider",
       RunUsage{std::nullopt, 2, std::nullopt, 2}},
      {"no events at all", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Json> steps{kOpenCodeReadPrompt};
    steps.insert(steps.end(), c.lines.begin(), c.lines.end());
    script(0, steps);
    // A new slot for each case, so that each run of the driver begins without an assistant message
    // from the one before.
    std::optional<AssistantMessage> slot;
    const auto result = drive(slot);
    if (!c.error) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(*result, c.usage);
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, LocalAgentRunError::Kind::Failed);
    // Only the beginning is compared, because the message for a line that is not JSON goes on with
    // further detail.
    EXPECT_TRUE(result.error().message.starts_with(*c.error)) << result.error().message;
    EXPECT_EQ(result.error().usage, c.usage);
  }
}

TEST_F(OpenCode, AProgramThatCannotStart) {
  // The directory exists and the file does not, so it is the start itself that fails.
  services_->connections["oc"].base_url = (cli_dir_.path() / "missing-opencode").string();
  std::optional<AssistantMessage> slot;
  const auto failed = drive(slot);
  ASSERT_FALSE(failed);
  // The reason given for the failed start stands between this prefix and the closing question. It
  // is left out of the comparison.
  const std::string prefix =
      "Failed to launch `" + (cli_dir_.path() / "missing-opencode").string() + "`: ";
  EXPECT_TRUE(failed.error().message.starts_with(prefix)) << failed.error().message;
  EXPECT_TRUE(failed.error().message.ends_with(". Is OpenCode installed and on PATH?"));
  ASSERT_TRUE(slot);  // created before the start, and left empty
  EXPECT_EQ(ok(store::get_message(deps_.db, slot->id))->content,
            (std::vector<ContentPart>{cp::Text{""}}));
}

TEST_F(OpenCode, CancellingKeepsTheTextAndStopsTheProgram) {
  // The order matters: usage first, then the text, then a long sleep. Once the text has been
  // emitted the usage has been read as well, and the program is still running when the
  // cancellation comes.
  script(0, {kOpenCodeReadPrompt,
             opencode_step_finish({{"input", 4}, {"output", 2}}),
             opencode_text("so far"),
             {{"sleep", 60}}});
  rt::CancellationToken cancel;
  // Waits for the first delta before cancelling. An earlier cancellation could end the run before
  // the text or the usage had arrived, and the checks below would depend on timing.
  std::thread canceller([&] {
    while (emitter_->of_type("assistant_delta").empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel.cancel();
  });
  std::optional<AssistantMessage> slot;
  // The driver gets a copy of the token, so the cancellation reaches it only because copies share
  // one state.
  const auto result = drive(slot, cancel);
  // Joined before the first assertion: a failed ASSERT leaves the function, and destroying a
  // thread that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(result);
  // A cancelled run keeps the tokens counted so far: 4 in and 2 out make 6.
  EXPECT_EQ(result.error(), LocalAgentRunError::cancelled(RunUsage{4, 2, std::nullopt, 6}));
  ASSERT_TRUE(slot);
  EXPECT_EQ(ok(store::get_message(deps_.db, slot->id))->content,
            (std::vector<ContentPart>{cp::Text{"so far"}}));
  // Signal 0 delivers nothing and only asks whether the process exists. A process that has ended
  // but was not waited for still exists in this sense, so a failing call shows that the driver
  // collected it too.
  const pid_t pid = call_record(1)["pid"].get<pid_t>();
  EXPECT_NE(::kill(pid, 0), 0);  // stopped and reaped
}

}  // namespace
}  // namespace velk::assistant::local_agent
