// The Codex exec driver with the recording fake CLI as the connection's
// command: the exact command line and environment of new and resumed
// threads with and without images, the event stream's outcomes with their
// texts, the restart after a lost thread, the input limit, a failed start
// and a cancellation.
#include "assistant/local_agent/codex_exec.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <thread>

#include "assistant/store/image_store.h"
#include "support.h"

namespace velk::assistant::local_agent {
namespace {

namespace cp = content_part;
namespace fs = std::filesystem;
using testing::ok;

// Wraps an event as a script step that the fake CLI prints as one JSON line on its standard
// output.
Json codex_line(const Json& event) { return {{"out_json", event}}; }
// Opens the scripts so that the fake takes in the whole prompt first; the `stdin` field of the
// call record is then what the driver wrote.
const Json kReadPrompt = {{"stdin", "all"}};

// The text comes in a single completed item, with no started phase before it. The item id is the
// same for each text, so a script may hold several texts with equal ids.
Json agent_text(const std::string& text) {
  return codex_line({{"type", "item.completed"},
                     {"item", {{"id", "m"}, {"type", "agent_message"}, {"text", text}}}});
}
Json thread_started(const std::string& id) {
  return codex_line({{"type", "thread.started"}, {"thread_id", id}});
}
// Cached input is fixed at 1 and reasoning at 2. The stored total leaves the cached tokens out:
// `turn_completed(10, 3)` ends as 10 + 3 + 2 = 15.
Json turn_completed(int input, int output) {
  return codex_line({{"type", "turn.completed"},
                     {"usage",
                      {{"input_tokens", input},
                       {"cached_input_tokens", 1},
                       {"output_tokens", output},
                       {"reasoning_output_tokens", 2}}}});
}

class CodexExec : public testing::CliTurnTest {
 protected:
  // The model id is padded with blanks on purpose: the command line must show it trimmed, as
  // `gpt-test`. The driver goes into the seams, so that `codex_turn` reaches it through the
  // ordinary turn.
  CodexExec() {
    connection("codex", "codex");
    services_->connections["codex"].model_id = "  gpt-test ";
    seams_.drivers[CliProviderRuntime::Kind::Codex] = std::make_shared<CodexExecDriver>();
  }

  // Stores the user message and a run, then plays the whole turn on them. `last_run_` is set
  // before the turn starts, so a test can read the stored run even when the turn returns an error.
  EngineResult<> codex_turn(const std::vector<ContentPart>& user) {
    const auto trigger = message(MessageRole::User, user);
    const auto r = stored_run("codex", "codex");
    last_run_ = r.id;
    return turn(r.id, trigger.id, {}, "codex");
  }
  // Puts the bytes into the workspace's image store and returns a part that refers to them by the
  // stored path. That path is relative to the workspace, so tests join it to `workspace_.path()`
  // before comparing.
  ContentPart image(std::string_view bytes) {
    std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
    auto stored =
        store::image_store::store_image(workspace_.path(), data, "image/png", std::nullopt);
    EXPECT_TRUE(stored) << stored.error();
    return cp::Image{"id", stored->path, "image/png", std::nullopt, std::nullopt, std::nullopt};
  }

  // The driver alone, for what the turn around it would retry or recover.
  DriverResult drive(std::optional<AssistantMessage>& slot, rt::CancellationToken cancel = {}) {
    // A fresh driver for each call, with its result handed back as it is. `slot` receives the
    // assistant message once the driver has created it, which lets a test tell a failure before
    // that point from a later one.
    CodexExecDriver driver;
    return drive_alone(driver, "codex", "codex", slot, std::move(cancel));
  }
  // The fake leaves one record per process, numbered from 1 over the whole test and not per turn.
  // A missing file for `n` therefore shows that the nth process was never launched.
  bool started(int n) {
    return fs::exists(cli_dir_.path() / ("call-" + std::to_string(n) + ".json"));
  }
};

// What every attempt passes before the thread and the images, after the
// instructions (checked apart: they hold the whole system prompt).
std::vector<std::string> common_tail() {
  // The order counts, because the test compares the whole argument vector. String values carry
  // their own quotes while booleans and numbers stand bare, since Codex reads the value of a `-c`
  // override as TOML.
  return {"-c",
          "mcp_servers.velk.url=\"http://127.0.0.1:9/mcp\"",
          "-c",
          "mcp_servers.velk.bearer_token_env_var=\"VELK_MCP_TOKEN\"",
          "-c",
          "mcp_servers.velk.enabled=true",
          "-c",
          "mcp_servers.velk.required=true",
          "-c",
          "mcp_servers.velk.tool_timeout_sec=86400",
          "--dangerously-bypass-approvals-and-sandbox",
          "--model",
          "gpt-test"};
}

// Four turns share one session, so each case depends on the one before: the first stores thread
// `th-1`, the next two resume it, and the last begins anew after the stored thread is cleared.
// Reordering the cases would change which of them resume.
TEST_F(CodexExec, CommandLineAndEnvironmentOfNewAndResumedThreads) {
  const auto a = image("first");
  const auto b = image("second");
  // The driver passes resolved absolute paths, so the expectation is made canonical too; otherwise
  // a workspace reached through a symbolic link would compare unequal.
  const std::string a_path = fs::canonical(workspace_.path() / std::get<cp::Image>(a).path);
  const std::string b_path = fs::canonical(workspace_.path() / std::get<cp::Image>(b).path);
  struct Case {
    std::vector<ContentPart> input;
    bool resumed;
    std::vector<std::string> images;
  };
  // A resumed turn passes the images of its own message and not those of earlier ones: the second
  // case expects `b` alone, though `a` was sent on the same thread. The last case expects none,
  // although the conversation already holds both.
  const std::vector<Case> cases = {
      {{cp::Text{"look at these"}, a, b}, false, {a_path, b_path}},
      {{cp::Text{"and this one"}, b}, true, {b_path}},
      {{cp::Text{"thanks"}}, true, {}},
      {{cp::Text{"start over"}}, false, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    SCOPED_TRACE(n);
    // Without this the fourth turn would resume `th-1`, which the earlier turns left in the
    // session.
    if (n == 4) set_cli_session(std::nullopt, std::nullopt);
    script(n, {kReadPrompt, thread_started("th-1"), agent_text("ok " + std::to_string(n)),
               turn_completed(10, 3)});
    ASSERT_TRUE(codex_turn(c.input));
    const auto record = call_record(n);
    const auto argv = record["argv"].get<std::vector<std::string>>();

    // `resume` must come directly after `exec`, ahead of the shared flags.
    std::vector<std::string> expected{"exec"};
    if (c.resumed) expected.push_back("resume");
    for (const char* arg : {"--json", "--skip-git-repo-check", "--ignore-user-config",
                            "--ignore-rules", "--disable", "shell_tool", "-c"})
      expected.emplace_back(arg);
    // Guards the index on the next line. The instructions follow the last `-c`, at index 8 for a
    // new thread and 9 for a resumed one.
    ASSERT_GT(argv.size(), expected.size());
    const std::string& instructions = argv[expected.size()];
    // The doubled backslash stands for two characters, a backslash and an `n`: line breaks in the
    // instructions are escaped inside the quoted value.
    EXPECT_TRUE(instructions.starts_with(
        "developer_instructions=\"System instructions for this VELK run:\\n"))
        << instructions;
    EXPECT_TRUE(instructions.ends_with(
        "\\n\\nUse the connected `velk` MCP tools for workspace work, shell execution, file "
        "access, and user interaction.\""))
        << instructions;
    // The actual value is copied into the expectation because its middle part is not spelled out
    // here. The comparison of the full vectors then still covers the position and the arguments
    // around it.
    expected.push_back(instructions);
    for (auto& s : common_tail()) expected.push_back(s);
    // A resumed thread is named by its id and gets no `--cd`; the workspace reaches it through the
    // working directory of the process, which is checked below for both kinds.
    if (c.resumed) {
      expected.push_back("th-1");
    } else {
      expected.insert(expected.end(), {"--cd", workspace_.path().string()});
    }
    for (const auto& path : c.images) expected.insert(expected.end(), {"--image", path});
    // The closing `-` tells Codex to read the prompt from standard input, which is why the message
    // text is looked for in the recorded `stdin` and not among the arguments.
    expected.push_back("-");
    EXPECT_EQ(argv, expected);

    EXPECT_EQ(record["cwd"], fs::canonical(workspace_.path()).string());
    EXPECT_EQ(record["env"]["MCP_TIMEOUT"], "3600000");
    // The token travels in the environment; the `bearer_token_env_var` override names the variable
    // it is read from.
    EXPECT_EQ(record["env"]["VELK_MCP_TOKEN"].get<std::string>().size(), 36u)  // the run's
        << record["env"]["VELK_MCP_TOKEN"];
    // A search and not an equality, since the prompt of a new thread may hold more than the
    // message itself.
    EXPECT_NE(record["stdin"].get<std::string>().find(std::get<cp::Text>(c.input[0]).text),
              std::string::npos);
    // This stored id together with its provider is what makes the next turn resume.
    EXPECT_EQ(session().context.cli_session_id, "th-1");
    EXPECT_EQ(session().context.cli_session_provider, "codex");
    const auto stored = run(last_run_);
    EXPECT_EQ(stored.status, RunStatus::Completed);
    EXPECT_EQ(stored.usage, (RunUsage{10, 3, 2, 15}));
  }
  const auto all = messages();
  EXPECT_EQ(all.back().content, (std::vector<ContentPart>{cp::Text{"ok 4"}}));
  EXPECT_EQ(all.back().provider_metadata, (Json{{"source", "codex"}}));
}

TEST_F(CodexExec, ModelAndInstructionsInTheCommonArguments) {
  ProviderConnection c;
  // Just the exact lower-case `default` and a blank id leave the model to Codex. `Default` is
  // passed on as a real name, and ` o4 ` is trimmed first.
  for (const auto& [model, passed] : std::vector<std::pair<std::string, std::string>>{
           {"default", ""}, {"  ", ""}, {"Default", "Default"}, {" o4 ", "o4"}}) {
    c.model_id = model;
    std::vector<std::string> args;
    add_codex_common_args(args, c, "u", "say \"hi\"\nthen\\go", false, fs::path("/w"));
    // Quotes, line breaks and backslashes are all escaped, so the text stays one valid quoted
    // value. The index is 7 here because this vector starts without `exec`.
    EXPECT_EQ(args[7], "developer_instructions=\"say \\\"hi\\\"\\nthen\\\\go\"");
    // When a model is passed, `--model` and its value close the common arguments; otherwise the
    // last argument is a flag, and the check compares an empty string instead.
    const bool has_model = args[args.size() - 2] == "--model";
    EXPECT_EQ(has_model ? args.back() : "", passed) << model;
    EXPECT_EQ(std::count(args.begin(), args.end(), "--cd"), 0);
  }
}

TEST_F(CodexExec, TheStreamDecidesTheOutcome) {
  struct Case {
    std::string name;
    std::vector<Json> lines;
    RunStatus status;
    std::string error;  // a prefix of the run's error
    // Without a value the stored usage is not checked at all; it does not mean that none is
    // expected.
    std::optional<RunUsage> usage;
  };
  // The exit code alone does not decide: an error event fails the run although the process ends
  // cleanly and text follows. Of several errors the last one gives the message, with the standard
  // error output appended. Usage reports replace each other, so (5, 5) followed by (7, 1) gives 7
  // + 1 + 2 = 10. Blank lines are skipped, while other text that is not JSON fails the run.
  const std::vector<Case> cases = {
      {"error then a clean exit",
       {codex_line({{"type", "error"}, {"message", "first"}}),
        codex_line({{"type", "error"}, {"message", "stream broke"}}),
        agent_text("half"),
        {{"err", "boom"}}},
       RunStatus::Failed,
       "stream broke\n--- stderr ---\nboom",
       std::nullopt},
      {"turn failed without its message",
       {codex_line({{"type", "turn.failed"}, {"error", {{"code", 1}}}}), turn_completed(1, 1)},
       RunStatus::Failed,
       "Codex run failed",
       RunUsage{1, 1, 2, 4}},
      {"error event without a message",
       {codex_line({{"type", "error"}})},
       RunStatus::Failed,
       "Codex stream error",
       std::nullopt},
      {"the last usage counts",
       {turn_completed(5, 5),
        {{"out", "   "}},
        {{"out", ""}},
        turn_completed(7, 1),
        codex_line({{"type", "turn.started"}}),
        agent_text("done")},
       RunStatus::Completed,
       "",
       RunUsage{7, 1, 2, 10}},
      {"a line that is not JSON",
       {{{"out", "Reading prompt from stdin..."}}, agent_text("never")},
       RunStatus::Failed,
       "Invalid Codex JSONL event: ",
       std::nullopt},
      {"an exit with a code",
       {agent_text("partial"), {{"err", "fatal: no model"}}, {{"exit", 3}}},
       RunStatus::Failed,
       "Codex exited with status exit status: 3\n--- stderr ---\nfatal: no model",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Json> steps{kReadPrompt};
    steps.insert(steps.end(), c.lines.begin(), c.lines.end());
    // Script 0 serves whichever process comes next, so the cases need not know how many ran before
    // them.
    script(0, steps);
    (void)codex_turn({cp::Text{"go"}});
    const auto stored = run(last_run_);
    EXPECT_EQ(stored.status, c.status);
    if (c.error.empty()) {
      EXPECT_FALSE(stored.error);
    } else {
      // A prefix is enough because the message for a line that is not JSON goes on with details
      // the case does not spell out.
      EXPECT_TRUE(stored.error && stored.error->starts_with(c.error)) << stored.error.value_or("");
    }
    if (c.usage) {
      EXPECT_EQ(stored.usage, c.usage);
    }
  }
}

TEST_F(CodexExec, EveryKindOfItemFromTheStreamIsStored) {
  auto phase = [](const std::string& type, const Json& item) {
    return codex_line({{"type", type}, {"item", item}});
  };
  const Json call = {
      {"id", "item_3"},    {"type", "mcp_tool_call"},          {"server", "velk"},
      {"tool", "fs_read"}, {"arguments", {{"path", "a.txt"}}}, {"status", "in_progress"}};
  Json updated = call;
  updated["arguments"] = {{"path", "b.txt"}};  // an update changes nothing stored
  // Copied from the first form of the call and not from the update, so `a.txt` remains the
  // expected argument to the end.
  Json completed = call;
  completed["status"] = "completed";
  // Both forms of a result are present, and the structured one must win: `{"text": "A"}` is stored
  // and `unused` appears nowhere.
  completed["result"] = {{"content", "unused"}, {"structured_content", {{"text", "A"}}}};
  const Json thinking = {{"id", "item_1"}, {"type", "reasoning"}, {"text", "Reading first."}};
  script(0, {kReadPrompt, thread_started("th-9"),
             phase("item.started", {{"id", "item_0"}, {"type", "agent_message"}, {"text", "x"}}),
             agent_text("Let me check."), phase("item.completed", thinking),
             phase("item.completed", {{"id", "item_2"},
                                      {"type", "command_execution"},
                                      {"command", "ls"},
                                      {"status", "failed"}}),
             phase("item.started", call), phase("item.updated", updated),
             phase("item.completed", completed),
             phase("item.completed", {{"id", "item_4"}, {"type", "file_change"}}),
             phase("item.completed", {{"id", "item_5"}, {"type", "web_search"}, {"query", "q"}}),
             phase("item.completed", {{"id", "item_6"}, {"type", "error"}, {"message", "warn"}}),
             phase("item.completed", {{"id", "item_7"}, {"type", "todo_list"}}),
             codex_line({{"type", "item.completed"}}), agent_text("It says A.")});
  ASSERT_TRUE(codex_turn({cp::Text{"read a.txt"}}));

  const auto calls = ok(store::list_tool_calls(deps_.db, session_.id, last_run_));
  ASSERT_EQ(calls.size(), 1u);
  // The run's id is part of the stored id because Codex item ids such as `item_3` repeat from one
  // process to the next.
  const std::string id = "codex:" + last_run_ + ":item_3";
  EXPECT_EQ(calls[0].id, id);
  EXPECT_EQ(calls[0].params, (Json{{"path", "a.txt"}}));
  EXPECT_EQ(calls[0].status, ToolCallStatus::Completed);
  EXPECT_EQ(calls[0].result, (Json{{"text", "A"}}));
  const auto all = messages();
  ASSERT_EQ(all.size(), 3u);  // question, answer, tool result
  // The parts keep the order of the stream, with the tool use between the notes where the call
  // began. Texts on either side of other parts stay separate.
  EXPECT_EQ(all[1].content,
            (std::vector<ContentPart>{cp::Text{"Let me check."},
                                      cp::Thinking{"Reading first.", std::nullopt},
                                      cp::Thinking{"Codex command `ls` failed", std::nullopt},
                                      cp::ToolUse{id, "fs_read", {{"path", "a.txt"}}},
                                      cp::Thinking{"Codex file change completed", std::nullopt},
                                      cp::Thinking{"Codex web search `q`", std::nullopt},
                                      cp::Thinking{"warn", std::nullopt}, cp::Text{"It says A."}}));
  EXPECT_EQ(std::get<cp::ToolResult>(all[2].content[0]).payload, (Json{{"text", "A"}}));
  EXPECT_EQ(emitter_->of_type("tool_call_started").size(), 1u);
  EXPECT_EQ(emitter_->of_type("tool_call_completed").size(), 1u);
  EXPECT_EQ(emitter_->of_type("assistant_delta").size(), 2u);
  // Four deltas for five thinking parts: the reasoning, the command, the file change and the web
  // search are announced, while the `error` item's `warn` is stored without a delta.
  EXPECT_EQ(emitter_->of_type("assistant_thinking_delta").size(), 4u);
  EXPECT_EQ(emitter_->of_type("assistant_message_completed").size(), 1u);
}

TEST_F(CodexExec, ALostThreadIsRestartedOnceWithAFreshOne) {
  set_cli_session("gone", "codex");
  // The restart is triggered by the text on standard error together with the failing exit; no
  // event has been printed by then.
  script(1, {kReadPrompt,
             {{"err", "Error: thread/resume failed: no rollout found for thread id gone"}},
             {{"exit", 1}}});
  script(2, {kReadPrompt, thread_started("th-new"), agent_text("fresh answer")});
  ASSERT_TRUE(codex_turn({cp::Text{"continue"}}));
  const auto first = call_record(1)["argv"].get<std::vector<std::string>>();
  const auto second = call_record(2)["argv"].get<std::vector<std::string>>();
  EXPECT_EQ(first[1], "resume");
  // The thread id stands just before the closing `-`, as this turn has no images.
  EXPECT_EQ(first[first.size() - 2], "gone");
  EXPECT_EQ(std::count(second.begin(), second.end(), "resume"), 0);
  // A new thread ends in `--cd`, the workspace path and `-`, which puts `--cd` third from the end.
  EXPECT_EQ(second[second.size() - 3], "--cd");
  EXPECT_FALSE(started(3));
  EXPECT_EQ(session().context.cli_session_id, "th-new");
  EXPECT_EQ(run(last_run_).status, RunStatus::Completed);
  const auto all = messages();
  ASSERT_EQ(all.size(), 2u);  // the question and one answer across both attempts
  EXPECT_EQ(all[1].content, (std::vector<ContentPart>{cp::Text{"fresh answer"}}));

  // Lost again on the fresh thread: no third start.
  script(3, {kReadPrompt, {{"err", "no rollout found for thread id th-new"}}, {{"exit", 1}}});
  // The process numbers run on from the first turn, so 3 is the resumed attempt and 4 its one
  // restart. That restart fails with the same kind of error and must end the run instead of
  // leading to a fifth process.
  script(4, {kReadPrompt, {{"err", "no rollout found for thread id x"}}, {{"exit", 1}}});
  EXPECT_FALSE(codex_turn({cp::Text{"again"}}));
  EXPECT_TRUE(started(4));
  EXPECT_FALSE(started(5));
  EXPECT_EQ(run(last_run_).status, RunStatus::Failed);
}

TEST_F(CodexExec, ARetryThatCountsItsItemsAgainStoresItsOwnToolCalls) {
  // Each Codex process numbers its items from the start: the retry's tool
  // call has the id of the first attempt's and is stored beside it.
  auto tool_item = [](const std::string& text) {
    return codex_line({{"type", "item.completed"},
                       {"item",
                        {{"id", "item_0"},
                         {"type", "mcp_tool_call"},
                         {"server", "velk"},
                         {"tool", "fs_read"},
                         {"status", "completed"},
                         {"result", {{"content", text}}}}}});
  };
  set_cli_session("gone", "codex");
  // Here the lost thread is reported by an error event on the stream and not on standard error,
  // and it must lead to the same restart. The tool call before it is already stored when the
  // attempt fails.
  script(1, {kReadPrompt,
             tool_item("first"),
             codex_line({{"type", "error"}, {"message", "no rollout found for thread id gone"}}),
             {{"exit", 1}}});
  script(2, {kReadPrompt, thread_started("th-new"), tool_item("second"), agent_text("done")});
  ASSERT_TRUE(codex_turn({cp::Text{"read"}}));
  EXPECT_EQ(run(last_run_).status, RunStatus::Completed);
  std::map<std::string, Json> results;
  for (const auto& call : ok(store::list_tool_calls(deps_.db, session_.id, last_run_)))
    results[call.id] = call.result.value_or(nullptr);
  const std::string id = "codex:" + last_run_ + ":item_0";
  // The second call takes the suffix `:2` because the plain id is in use. Both results survive, so
  // the retry neither overwrites the first attempt's row nor fails on it.
  EXPECT_EQ(results, (std::map<std::string, Json>{{id, "first"}, {id + ":2", "second"}}));
}

TEST_F(CodexExec, TheInputLimitCountsCharacters) {
  std::string at_limit;
  // Each character takes two bytes in UTF-8, so the text has 1048576 characters but 2097152 bytes.
  // A limit that counted bytes would refuse it.
  for (std::size_t i = 0; i < kCodexMaxInputChars; ++i) at_limit += "\xc3\xa9";  // é
  // A resumed thread: the prompt is the message alone.
  set_cli_session("th", "codex");
  message(MessageRole::User, {cp::Text{at_limit}});
  script(0, {kReadPrompt, agent_text("read it")});
  std::optional<AssistantMessage> slot;
  ASSERT_TRUE(drive(slot));
  // Sizes in bytes on both sides: equality shows that the prompt arrived whole and with nothing
  // added.
  EXPECT_EQ(call_record(1)["stdin"].get<std::string>().size(), at_limit.size());

  // One character more gives 1048577, the first length to be refused.
  message(MessageRole::User, {cp::Text{at_limit + "e"}});
  std::optional<AssistantMessage> fresh;
  auto over = drive(fresh);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message,
            "Codex turn input exceeds the maximum length of 1048576 characters (input_too_large, "
            "actual_chars=1048577). VELK can recover by compacting the conversation and retrying; "
            "if this error repeats, run `/compact` or start a new thread before retrying.");
  EXPECT_FALSE(over.error().usage);
  // The refusal comes before the assistant message is created and before a process is launched, so
  // there is nothing to tidy up in the conversation.
  EXPECT_FALSE(fresh);
  EXPECT_FALSE(started(2));
}

TEST_F(CodexExec, AProgramThatCannotStart) {
  // For this connection `base_url` holds the command to run, not a web address.
  services_->connections["codex"].base_url = (cli_dir_.path() / "missing-codex").string();
  message(MessageRole::User, {cp::Text{"hi"}});
  std::optional<AssistantMessage> slot;
  auto failed = drive(slot);
  ASSERT_FALSE(failed);
  const std::string prefix =
      "Failed to launch `" + (cli_dir_.path() / "missing-codex").string() + "`: ";
  // Only the two ends are compared, because the reason between them comes from the failed start
  // itself.
  EXPECT_TRUE(failed.error().message.starts_with(prefix)) << failed.error().message;
  EXPECT_TRUE(failed.error().message.ends_with(". Is Codex CLI installed and on PATH?"));
  ASSERT_TRUE(slot);  // created before the start, and left empty
  EXPECT_EQ(ok(store::get_message(deps_.db, slot->id))->content,
            (std::vector<ContentPart>{cp::Text{""}}));
}

TEST_F(CodexExec, CancellingKeepsTheTextAndStopsTheProgram) {
  message(MessageRole::User, {cp::Text{"long job"}});
  // The usage is sent ahead of the text because the text's delta triggers the cancellation; in the
  // other order the usage might not have been read yet. The long sleep keeps the process alive, so
  // that the cancellation is what ends it.
  script(0, {kReadPrompt, turn_completed(4, 2), agent_text("so far"), {{"sleep", 60}}});
  rt::CancellationToken cancel;
  // `drive` blocks this thread, so the cancellation has to come from another one. Waiting for the
  // first delta makes sure that there is text to keep.
  std::thread canceller([&] {
    while (emitter_->of_type("assistant_delta").empty())
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel.cancel();
  });
  std::optional<AssistantMessage> slot;
  auto result = drive(slot, cancel);
  // Joined before the first assertion that can leave the test, since destroying a thread that is
  // still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(result);
  // Usage read before the cancellation is carried in the error: 4 + 2 + 2 = 8.
  EXPECT_EQ(result.error(), LocalAgentRunError::cancelled(RunUsage{4, 2, 2, 8}));
  ASSERT_TRUE(slot);
  EXPECT_EQ(ok(store::get_message(deps_.db, slot->id))->content,
            (std::vector<ContentPart>{cp::Text{"so far"}}));
  // A cancelled message is still announced as completed, once.
  EXPECT_EQ(emitter_->of_type("assistant_message_completed").size(), 1u);
  const pid_t pid = call_record(1)["pid"].get<pid_t>();
  // Signal 0 sends nothing and just tests whether the process exists. A child that was killed but
  // not waited for would still be found, so a failure here proves both steps.
  EXPECT_NE(::kill(pid, 0), 0);  // stopped and reaped
}

}  // namespace
}  // namespace velk::assistant::local_agent
