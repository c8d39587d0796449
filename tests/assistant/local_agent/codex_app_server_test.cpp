// The Codex app-server client and driver with the scripted fake app-server
// (tests/support/fake_app_server.py) as the connection's command: the lines
// the application writes and their order, the handshake's answers to the
// server's requests and what it drops, every way the turn ends with its
// text, cancellation, and steering of queued messages into the live turn.
// The pure parts (the switch, the builders, the answers, the error
// classification, the item and usage mapping) are checked on their own.
#include "assistant/local_agent/codex_app_server.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <limits>
#include <thread>

#include "assistant/store/image_store.h"
#include "assistant/store/queue.h"
#include "assistant/tools/ask_user.h"
#include "assistant/tools/context.h"
#include "support.h"
#include "support/eventually.h"

namespace velk::assistant::local_agent {
namespace {

namespace cp = content_part;
namespace fs = std::filesystem;
namespace aps = codex_app_server;
using namespace std::chrono_literals;
using testing::ok;
using velk::testing::eventually;

// ---- the fake's script ---------------------------------------------------------

Json aps_expect(const std::string& method) { return {{"expect", method}}; }
// The step carries no request id: the fake has to take it from the request it met with the last
// expect step. That lets notifications stand between an expect and its answer, as the first driver
// test does with turn/start.
Json aps_respond(Json result) { return {{"respond", std::move(result)}}; }
Json aps_respond_error(Json error) { return {{"respond_error", std::move(error)}}; }
// The value goes out as given, with no id or version added, so a test can send requests with ids
// of its own choosing and responses that match nothing the client asked.
Json aps_send(Json value) { return {{"send", std::move(value)}}; }
// A JSON-RPC message with a method and no id is a notification, so the client owes it no answer
// and the lines the fake receives stay countable.
Json aps_notify(const std::string& method, Json params) {
  return aps_send({{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
}
// The default id is the one the handshake's turn/start answer and the completed turn use too. A
// steer names it as the expected turn, so the three have to agree.
Json aps_turn_started(const std::string& id = "turn-1") {
  return aps_notify("turn/started", {{"turn", {{"id", id}, {"status", "inProgress"}}}});
}
// A null error leaves the key out, while an empty object is kept. The two lead to different
// failure texts: "failed" with an empty error gives "Codex turn failed", and "failed" with no
// error key gives the silent-turn text.
Json aps_turn_completed(const std::string& status = "completed", Json error = nullptr) {
  Json turn = {{"id", "turn-1"}, {"status", status}};
  if (!error.is_null()) turn["error"] = std::move(error);
  return aps_notify("turn/completed", {{"turn", std::move(turn)}});
}
Json aps_agent_message(const std::string& text, const std::string& id = "m1") {
  return aps_notify("item/completed",
                    {{"item", {{"id", id}, {"type", "agentMessage"}, {"text", text}}}});
}
// Without a code the key codexErrorInfo is absent, not empty, which is the case where the message
// has to pass through unchanged.
Json aps_error_notification(const std::string& message, const std::string& code = "") {
  Json error = {{"message", message}};
  if (!code.empty()) error["codexErrorInfo"] = code;
  return aps_notify("error", {{"error", std::move(error)}, {"willRetry", false}});
}
// Initialize, the thread request answered with `thread`, turn/start.
std::vector<Json> aps_handshake(const std::string& thread_method = "thread/start",
                                Json thread = {{"thread", {{"id", "th-1"}}}}) {
  // Three pairs of expect and answer, in the order the client asks. The list ends with the turn
  // accepted as turn-1, so what a caller appends happens inside the live turn.
  return {aps_expect("initialize"),  aps_respond({{"userAgent", "fake"}}),
          aps_expect(thread_method), aps_respond(std::move(thread)),
          aps_expect("turn/start"),  aps_respond({{"turn", {{"id", "turn-1"}}}})};
}
// The first list is taken by value and extended, so a handshake or a case's steps can be reused
// without being changed.
std::vector<Json> aps_plus(std::vector<Json> a, const std::vector<Json>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// How long a wait that includes a start of the fake may take.
constexpr std::chrono::minutes kFakeStartBound{3};

// Polls `done` like `eventually`, with room for the fake's start.
template <class F>
bool until_fake_started(F done) {
  // A steady clock keeps the bound independent of changes to the system time. The condition is
  // tested before the deadline, so one that already holds succeeds however late the thread runs;
  // running out of time returns false and leaves the failure to the caller.
  const auto until = std::chrono::steady_clock::now() + kFakeStartBound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Puts the fake in the place of the agent's program: the connection's base_url is the path of a
// wrapper script, and the driver starts that. Tests script the n-th start by number, run either a
// whole turn or the driver alone, and then read back what that start recorded under the same
// number.
class CodexAppServer : public testing::CliTurnTest {
 protected:
  CodexAppServer() {
    // The shell replaces itself with Python through exec, so the pid it noted is also the fake's
    // own. The note is appended, one line for each start, which is what lets a test count the
    // starts.
    const fs::path wrapper = cli_dir_.path() / "app-server-agent";
    // The shell notes its pid before Python starts, so that a start stopped
    // before the fake could record itself is still known.
    std::ofstream(wrapper) << "#!/bin/sh\necho $$ >> '" << (cli_dir_.path() / "pids").string()
                           << "'\nexec python3 '" << VELK_SOURCE_DIR
                           << "/tests/support/fake_app_server.py' '" << cli_dir_.path().string()
                           << "' \"$@\"\n";
    // The stream above is a temporary and is closed at the end of its statement. The script is
    // therefore complete on disk, and no longer open for writing, before it can be started.
    fs::permissions(wrapper, fs::perms::owner_all);
    ProviderConnection c;
    c.id = "codex";
    c.protocol_id = "codex";
    // The spaces are deliberate: the thread request is expected to carry the trimmed "gpt-test".
    c.model_id = " gpt-test ";
    c.base_url = wrapper.string();
    services_->connections["codex"] = c;
    auto driver = std::make_shared<CodexAppServerDriver>();
    // Turns run through the fixture use this registered driver, while drive() builds another one.
    // Both need the long deadline, because it also covers the time the interpreter takes to start.
    driver->handshake_timeout = kFakeStartBound;
    seams_.drivers[CliProviderRuntime::Kind::Codex] = driver;
  }

  // The driver alone, for what the turn around it would retry or recover.
  // The handshake's deadline counts the fake's start, which on a loaded
  // machine can take longer than the real one's; only the deadline's own
  // case shortens it.
  DriverResult drive(std::optional<AssistantMessage>& slot, rt::CancellationToken cancel = {},
                     std::chrono::steady_clock::duration timeout = kFakeStartBound) {
    // A message is added only when the session has none, so a test that stored its own prompt
    // keeps it and repeated calls within a test do not pile up messages.
    if (messages().empty()) message(MessageRole::User, {cp::Text{"go on"}});
    CodexAppServerDriver driver;
    driver.handshake_timeout = timeout;
    // The slot is the caller's and is filled during the run, so the assistant message can be
    // examined even when the result is an error.
    return drive_alone(driver, "codex", "codex", slot, std::move(cancel));
  }
  DriverResult drive() {
    std::optional<AssistantMessage> slot;
    return drive(slot);
  }

  // Every line the fake read, parsed.
  std::vector<Json> received(int n) {
    // The number is that of the fake's start, the same one that script() and call_record() use. A
    // line that does not parse is reported and left out, which shifts the later indexes but lets
    // the test go on to show its other mismatches.
    std::vector<Json> lines;
    std::istringstream in(
        testing::read_file(cli_dir_.path() / ("received-" + std::to_string(n) + ".jsonl")));
    for (std::string line; std::getline(in, line);) {
      auto parsed = json::parse(line);
      if (parsed)
        lines.push_back(std::move(*parsed));
      else
        ADD_FAILURE() << "the fake's start " << n << " recorded a line that is no JSON: " << line;
    }
    return lines;
  }
  // Answers to the server's requests have no method and show as "-". A test can thus check the
  // order of requests and answers in one list, and asserting that list first also guards the
  // indexing into received().
  std::vector<std::string> methods(int n) {
    std::vector<std::string> out;
    for (const auto& line : received(n)) out.push_back(line.value("method", "-"));
    return out;
  }
  pid_t pid_of(int n) { return call_record(n).value("pid", pid_t{0}); }
  // Every start of the fake so far, by the wrapper's note.
  std::vector<pid_t> started_pids() {
    std::vector<pid_t> pids;
    std::istringstream in(testing::read_file(cli_dir_.path() / "pids"));
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    return pids;
  }

  // Stores a user message that waits for the given connection and returns its id. The order of the
  // calls is the order of the queue, which the steering tests rely on.
  std::string queue(std::vector<ContentPart> content, const std::string& connection = "codex") {
    return ok(store::create_user_message_with_content(deps_.db, session_.id, std::move(content),
                                                      connection))
        .id;
  }
  std::vector<std::string> pending() {
    return ok(store::list_pending_queued_message_ids(deps_.db, session_.id));
  }
  std::vector<AssistantMessage> of_role(MessageRole role) {
    std::vector<AssistantMessage> out;
    for (auto& m : messages())
      if (m.role == role) out.push_back(m);
    return out;
  }
};

// ---- the pure parts -------------------------------------------------------------

TEST(CodexAppServerClient, TheSwitchKeepsTheAppServerUnlessTurnedOff) {
  // A null pointer stands for the variable not being set. The value is trimmed and compared
  // without regard to case: " OFF " becomes "off" and turns the mode off. Blank text does so too,
  // but "disabled" is not one of the recognised words and leaves it on, as does a byte that is not
  // UTF-8.
  const std::vector<std::pair<const char*, bool>> cases = {
      {nullptr, true},  {"1", true},      {"yes", true}, {"disabled", true},
      {"\xff", true},   {"", false},      {"  ", false}, {"0", false},
      {" OFF ", false}, {"False", false}, {"no", false}, {"\tfalse\n", false}};
  for (const auto& [value, enabled] : cases)
    EXPECT_EQ(aps::app_server_switch_value(value), enabled) << (value ? value : "(unset)");
}

TEST(CodexAppServerClient, RequestsAreCompactWithSortedKeys) {
  // The configuration part is the same in the start and resume requests, so it is written once. It
  // names the environment variable that holds the token and never the token itself.
  const auto config = R"({"features":{"shell_tool":false},"mcp_servers":{"velk":{)"
                      R"("bearer_token_env_var":"VELK_MCP_TOKEN","enabled":true,"required":true,)"
                      R"("tool_timeout_sec":86400,"url":"http://h/mcp"}}})";
  // Comparing text, not parsed values, pins the key order and the absence of spaces. An argument
  // given as nullopt must leave its key out altogether: the second case has neither "cwd" nor
  // "model", and no null in their place. The resume request takes no working directory at all.
  const std::vector<std::pair<Json, std::string>> cases = {
      {aps::initialize_request(1, "26.8.14"),
       R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"clientInfo":)"
       R"({"name":"velk","title":"VELK","version":"26.8.14"}}})"},
      {aps::thread_start_request(2, "/w", "o4", "http://h/mcp", "VELK_MCP_TOKEN", 86400, "be kind"),
       R"({"id":2,"jsonrpc":"2.0","method":"thread/start","params":{"approvalPolicy":"never",)"
       R"("config":)" +
           std::string(config) +
           R"(,"cwd":"/w","developerInstructions":"be kind","model":"o4",)"
           R"("sandbox":"danger-full-access"}})"},
      {aps::thread_start_request(2, std::nullopt, std::nullopt, "http://h/mcp", "VELK_MCP_TOKEN",
                                 86400, "x"),
       R"({"id":2,"jsonrpc":"2.0","method":"thread/start","params":{"approvalPolicy":"never",)"
       R"("config":)" +
           std::string(config) +
           R"(,"developerInstructions":"x","sandbox":"danger-full-access"}})"},
      {aps::thread_resume_request(2, "th-9", std::nullopt, "http://h/mcp", "VELK_MCP_TOKEN", 86400,
                                  "x"),
       R"({"id":2,"jsonrpc":"2.0","method":"thread/resume","params":{"approvalPolicy":"never",)"
       R"("config":)" +
           std::string(config) +
           R"(,"developerInstructions":"x","sandbox":"danger-full-access","threadId":"th-9"}})"},
      {aps::turn_start_request(
           3, "th-9",
           Json::array({aps::text_user_input("hi"), aps::local_image_user_input("/i.png")})),
       R"({"id":3,"jsonrpc":"2.0","method":"turn/start","params":{"input":[{"text":"hi",)"
       R"("type":"text"},{"path":"/i.png","type":"localImage"}],"threadId":"th-9"}})"},
      {aps::turn_steer_request(10, "th-9", "turn-1", Json::array({aps::text_user_input("more")})),
       R"({"id":10,"jsonrpc":"2.0","method":"turn/steer","params":{"expectedTurnId":"turn-1",)"
       R"("input":[{"text":"more","type":"text"}],"threadId":"th-9"}})"},
      {aps::turn_interrupt_request(11, "th-9"),
       R"({"id":11,"jsonrpc":"2.0","method":"turn/interrupt","params":{"threadId":"th-9"}})"},
  };
  for (const auto& [built, text] : cases) EXPECT_EQ(json::dump(built), text);
}

TEST(CodexAppServerClient, ApprovalsAreGrantedAndOtherServerRequestsRefused) {
  // The id must come back exactly as it was sent, whatever its JSON type: a number, a string, a
  // fraction or even an object. The item/ approvals are answered with "accept" and the other two
  // with "approved". Any other method, the empty one included, gets JSON-RPC's "method not found"
  // code, so the server is not left waiting.
  const std::vector<std::tuple<Json, std::string, std::string>> cases = {
      {7, "item/commandExecution/requestApproval",
       R"({"id":7,"jsonrpc":"2.0","result":{"decision":"accept"}})"},
      {"a", "item/fileChange/requestApproval",
       R"({"id":"a","jsonrpc":"2.0","result":{"decision":"accept"}})"},
      {1.5, "execCommandApproval",
       R"({"id":1.5,"jsonrpc":"2.0","result":{"decision":"approved"}})"},
      {Json{{"k", 1}}, "applyPatchApproval",
       R"({"id":{"k":1},"jsonrpc":"2.0","result":{"decision":"approved"}})"},
      {8, "item/tool/requestUserInput",
       R"({"error":{"code":-32601,"message":"velk does not handle server request `item/tool/requestUserInput`"},"id":8,"jsonrpc":"2.0"})"},
      {9, "",
       R"({"error":{"code":-32601,"message":"velk does not handle server request ``"},"id":9,"jsonrpc":"2.0"})"},
  };
  for (const auto& [id, method, answer] : cases)
    EXPECT_EQ(json::dump(aps::server_request_response(id, method)), answer) << method;
}

TEST(CodexAppServerClient, ErrorCodesGetThePhraseTheOutcomeRecognises) {
  // The phrase is appended only if the message does not contain it already, ignoring case. "slow
  // down" gains "(usage limit exceeded)", while "You hit your USAGE LIMIT" stays as it is. An
  // unknown code or none at all changes nothing.
  const std::vector<std::tuple<std::optional<std::string>, std::string, std::string>> cases = {
      {"usageLimitExceeded", "slow down", "slow down (usage limit exceeded)"},
      {"usageLimitExceeded", "You hit your USAGE LIMIT", "You hit your USAGE LIMIT"},
      {"contextWindowExceeded", "too long", "too long (context window exceeded)"},
      {"contextWindowExceeded", "The CONTEXT WINDOW is full", "The CONTEXT WINDOW is full"},
      {"somethingElse", "odd", "odd"},
      {std::nullopt, "usage", "usage"},
  };
  for (const auto& [code, message, expected] : cases)
    EXPECT_EQ(aps::classify_error_message(code, message), expected);
}

TEST(CodexAppServerItems, ItemsTakeTheExecShape) {
  // Reasoning takes its text from content and falls back to summary when content yields none. In
  // the third case content holds only an empty text, so the summary gives "a" and "b", joined by a
  // line feed, and the number 5 is skipped. With no text in either place the item is dropped, as
  // are user messages and items whose type is missing or not a string.
  const std::vector<std::pair<Json, std::optional<Json>>> cases = {
      {{{"type", "agentMessage"}, {"id", "m"}, {"text", "hi"}},
       Json{{"type", "agent_message"}, {"text", "hi"}}},
      {{{"type", "agentMessage"}}, Json{{"type", "agent_message"}, {"text", nullptr}}},
      {{{"type", "reasoning"},
        {"content", Json::array({Json{{"text", ""}}})},
        {"summary", Json::array({"a", Json{{"text", "b"}}, 5})}},
       Json{{"type", "reasoning"}, {"text", "a\nb"}}},
      {{{"type", "reasoning"},
        {"content", Json::array({"x", Json{{"text", "y"}}})},
        {"summary", {"z"}}},
       Json{{"type", "reasoning"}, {"text", "x\ny"}}},
      {{{"type", "reasoning"}}, std::nullopt},
      {{{"type", "commandExecution"}, {"command", "ls"}, {"exitCode", 0}},
       Json{{"type", "command_execution"}, {"command", "ls"}, {"exitCode", 0}}},
      {{{"type", "fileChange"}, {"status", "completed"}},
       Json{{"type", "file_change"}, {"status", "completed"}}},
      {{{"type", "mcpToolCall"}, {"id", "c"}}, Json{{"type", "mcp_tool_call"}, {"id", "c"}}},
      {{{"type", "webSearch"}, {"query", "q"}}, Json{{"type", "web_search"}, {"query", "q"}}},
      {{{"type", "userMessage"}}, std::nullopt},
      {{{"type", 3}}, std::nullopt},
      {Json::object(), std::nullopt},
  };
  for (const auto& [item, expected] : cases) {
    const auto normalized = normalize_app_server_item(item);
    // Presence is asserted before the values are compared, so neither optional is read while
    // empty.
    ASSERT_EQ(normalized.has_value(), expected.has_value()) << item;
    if (expected) {
      // Both sides are sorted because the order in which the mapping writes its keys is not part
      // of what is promised.
      EXPECT_EQ(json::sorted(*normalized), json::sorted(*expected)) << item;
    }
  }
}

TEST(CodexAppServerItems, UsageFromTheTotal) {
  // This is the largest signed 64-bit value. A count one above it is treated as absent. The sum is
  // unsigned and saturates: two such counts make 2^64 - 2, which still fits, and adding the third
  // would overflow, so the total stops at the maximum.
  const std::uint64_t big = 9223372036854775807ULL;
  // An explicit totalTokens wins over the sum, so 4, 2 and 1 with a stated 99 give 99 and not 7.
  // Without it the total is the sum of the usable counts: 1.5 and -2 are discarded, leaving 3. If
  // nothing in "total" is usable there is no usage at all, and "last" is not consulted.
  const std::vector<std::pair<std::string, std::optional<RunUsage>>> cases = {
      {R"({"total":{"inputTokens":10,"outputTokens":5}})", RunUsage{10, 5, std::nullopt, 15}},
      {R"({"total":{"totalTokens":7}})", RunUsage{std::nullopt, std::nullopt, std::nullopt, 7}},
      {R"({"total":{"inputTokens":4,"outputTokens":2,"reasoningOutputTokens":1,"totalTokens":99}})",
       RunUsage{4, 2, 1, 99}},
      {R"({"total":{"inputTokens":1.5,"outputTokens":-2,"reasoningOutputTokens":3}})",
       RunUsage{std::nullopt, std::nullopt, 3, 3}},
      {R"({"total":{"inputTokens":9223372036854775807,"outputTokens":9223372036854775808}})",
       RunUsage{big, std::nullopt, std::nullopt, big}},
      {R"({"total":{"inputTokens":9223372036854775807,"outputTokens":9223372036854775807,)"
       R"("reasoningOutputTokens":9223372036854775807}})",
       RunUsage{big, big, big, std::numeric_limits<std::uint64_t>::max()}},
      {R"({"total":{"inputTokens":"5"}})", std::nullopt},
      {R"({"last":{"inputTokens":5}})", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    const auto value = *json::parse(text);
    EXPECT_EQ(run_usage_from_app_server(&value), expected) << text;
  }
  // A null pointer stands for a notification without the usage value and yields no usage.
  EXPECT_EQ(run_usage_from_app_server(nullptr), std::nullopt);
}

// ---- the driver with the fake ------------------------------------------------------

TEST_F(CodexAppServer, TheLinesInOrderAndWhatTheHandshakeAnswersOrDrops) {
  // The client numbers its handshake requests 1, 2 and 3. While it waits for 1 it must pass over a
  // response to 3, one to the string "1", and one with the right id but neither result nor error.
  // Later the answer to turn/start comes only after the turn's notifications, so these have to be
  // handled while that answer is still outstanding.
  script(
      1,
      {aps_expect("initialize"),
       // Dropped while initialize is awaited: a notification, a request
       // answered at once, responses that are not the one awaited.
       aps_notify("thread/started", {{"thread", {{"id", "early"}}}}),
       aps_send({{"id", 7}, {"method", "item/commandExecution/requestApproval"}, {"params", {}}}),
       {{"expect_response", 7}},
       aps_send({{"id", "x"}, {"method", "item/tool/requestUserInput"}}),
       {{"expect_response", "x"}},
       aps_send({{"id", 3}, {"result", {}}}),
       aps_send({{"id", "1"}, {"result", {}}}),
       aps_send({{"id", 1}}),
       {{"out", "  "}},
       {{"out", "not json"}},
       aps_respond({}),
       aps_expect("thread/start"),
       aps_respond({{"thread", {{"id", "th-1"}}}}),
       aps_expect("turn/start"),
       aps_turn_started(),
       aps_notify("item/started", {{"item", {{"id", "cmd"}, {"type", "commandExecution"}}}}),
       aps_notify("item/completed", {{"item",
                                      {{"id", "cmd"},
                                       {"type", "commandExecution"},
                                       {"command", "ls"},
                                       {"status", "completed"}}}}),
       aps_agent_message("Done."),
       aps_notify("thread/tokenUsage/updated",
                  {{"tokenUsage", {{"total", {{"inputTokens", 10}, {"outputTokens", 5}}}}}}),
       aps_notify("thread/tokenUsage/updated", {{"tokenUsage", {{"total", {{"totalTokens", 7}}}}}}),
       aps_notify("thread/tokenUsage/updated", {{"tokenUsage", {{"last", {{"totalTokens", 1}}}}}}),
       aps_respond({{"turn", {{"id", "turn-1"}}}}),
       aps_turn_completed()});
  const auto trigger = message(MessageRole::User, {cp::Text{"hello codex"}});
  const auto r = stored_run("codex", "codex");
  auto done = turn(r.id, trigger.id, {}, "codex");
  ASSERT_TRUE(done) << done.error().text();
  const auto finished = run(r.id);
  EXPECT_EQ(finished.status, RunStatus::Completed) << finished.error.value_or("");
  // Each total replaces the one before it as a whole. The first update gives 10 + 5 = 15, the
  // second states only a total of 7 and so clears the input and output counts, and the third has
  // no "total" and leaves the 7 standing.
  EXPECT_EQ(finished.usage, (RunUsage{std::nullopt, std::nullopt, std::nullopt, 7}));
  // The thread's id is kept in the session together with its provider, which is what lets a later
  // turn ask for thread/resume.
  EXPECT_EQ(session().context.cli_session_id, "th-1");
  EXPECT_EQ(session().context.cli_session_provider, "codex");

  const auto lines = received(1);
  // The two "-" entries are the answers to the server's requests. They stand before thread/start,
  // which shows that they were written while the answer to initialize was still awaited.
  ASSERT_EQ(methods(1),
            (std::vector<std::string>{"initialize", "-", "-", "thread/start", "turn/start"}));
  EXPECT_EQ(lines[0], aps::initialize_request(1, "26.8.14"));
  EXPECT_EQ(lines[1], aps::server_request_response(7, "item/commandExecution/requestApproval"));
  EXPECT_EQ(lines[2]["error"]["code"], -32601);
  EXPECT_EQ(lines[2]["id"], "x");
  const auto& start = lines[3]["params"];
  EXPECT_EQ(lines[3]["id"], 2);
  EXPECT_EQ(start["cwd"], workspace_.path().string());
  EXPECT_EQ(start["model"], "gpt-test");
  EXPECT_EQ(start["config"], aps::thread_config("http://127.0.0.1:9/mcp", "VELK_MCP_TOKEN", 86400));
  EXPECT_TRUE(start["developerInstructions"].get<std::string>().starts_with(
      "System instructions for this VELK run:\n"));
  EXPECT_EQ(lines[4]["id"], 3);
  EXPECT_EQ(lines[4]["params"]["threadId"], "th-1");
  ASSERT_EQ(lines[4]["params"]["input"].size(), 1u);
  EXPECT_NE(lines[4]["params"]["input"][0]["text"].get<std::string>().find("hello codex"),
            std::string::npos);

  const auto record = call_record(1);
  EXPECT_EQ(record["argv"], (Json{"app-server"}));
  // A process reports its working directory with symbolic links resolved, so the expected path is
  // made canonical before the comparison.
  EXPECT_EQ(record["cwd"], fs::canonical(workspace_.path()).string());
  EXPECT_EQ(record["env"]["MCP_TIMEOUT"], "3600000");
  EXPECT_EQ(record["env"]["VELK_MCP_TOKEN"].get<std::string>().size(), 36u);
  EXPECT_FALSE(testing::process_alive(pid_of(1)));

  const auto answers = of_role(MessageRole::Assistant);
  ASSERT_EQ(answers.size(), 1u);
  // The finished command is kept as a thinking part ahead of the text, and the earlier
  // item/started for the same command adds no second part to the stored message.
  EXPECT_EQ(answers[0].content,
            (std::vector<ContentPart>{cp::Thinking{"Codex command `ls` completed", std::nullopt},
                                      cp::Text{"Done."}}));
  EXPECT_EQ(answers[0].provider_metadata, (Json{{"source", "codex"}}));
}

TEST_F(CodexAppServer, TheSwitchIsReadAtEachAttempt) {
  // Only the first start needs a script. The second attempt's result is discarded, because the
  // arguments it was started with are enough to tell which mode was chosen.
  script(1, aps_plus(aps_handshake(), {aps_turn_started(), aps_turn_completed()}));
  message(MessageRole::User, {cp::Text{"go on"}});
  // One driver object serves both attempts, so a choice stored at construction or at the first
  // attempt would fail the test. The variable is cleared beforehand so that the environment of the
  // test run does not decide the outcome.
  CodexDriver driver;
  ::unsetenv("VELK_CODEX_APP_SERVER");
  std::optional<AssistantMessage> first, second;
  EXPECT_TRUE(drive_alone(driver, "codex", "codex", first, {}));
  // Off: the exec mode, which this fake only answers by reading its input.
  ::setenv("VELK_CODEX_APP_SERVER", " Off ", 1);
  (void)drive_alone(driver, "codex", "codex", second, {});
  ::unsetenv("VELK_CODEX_APP_SERVER");
  EXPECT_EQ(call_record(1)["argv"], (Json{"app-server"}));
  const auto exec_argv = call_record(2)["argv"];
  ASSERT_TRUE(exec_argv.is_array() && !exec_argv.empty()) << exec_argv;
  EXPECT_EQ(exec_argv[0], "exec");
}

TEST_F(CodexAppServer, AResumedThreadImagesAndADefaultModel) {
  // "default" stands for the agent's own choice of model, so no model may appear in the request.
  services_->connections["codex"].model_id = "default";
  // A stored thread id whose provider matches the connection is what makes the driver resume the
  // thread instead of starting one.
  set_cli_session("th-old", "codex");
  // These bytes are no real picture. That does not matter here, since the request carries the
  // stored file's path and not its content.
  std::vector<std::uint8_t> bytes{'p', 'n', 'g'};
  auto stored =
      store::image_store::store_image(workspace_.path(), bytes, "image/png", std::nullopt);
  ASSERT_TRUE(stored) << stored.error();
  const std::string image_path = fs::canonical(workspace_.path() / stored->path);
  // The thread result names no thread: the session's stays.
  script(1, aps_plus(aps_handshake("thread/resume", Json::object()),
                     {aps_turn_started(), aps_agent_message("seen"), aps_turn_completed()}));
  const auto trigger = message(
      MessageRole::User, {cp::Text{"look"}, cp::Image{"id", stored->path, "image/png", std::nullopt,
                                                      std::nullopt, std::nullopt}});
  const auto r = stored_run("codex", "codex");
  ASSERT_TRUE(turn(r.id, trigger.id, {}, "codex"));
  EXPECT_EQ(run(r.id).status, RunStatus::Completed) << run(r.id).error.value_or("");
  const auto lines = received(1);
  ASSERT_EQ(methods(1), (std::vector<std::string>{"initialize", "thread/resume", "turn/start"}));
  EXPECT_EQ(lines[1]["params"]["threadId"], "th-old");
  EXPECT_FALSE(lines[1]["params"].contains("cwd"));
  EXPECT_FALSE(lines[1]["params"].contains("model"));
  const auto& input = lines[2]["params"]["input"];
  // The text comes first and the image after it, as in the message. The count is asserted before
  // the second entry is read.
  ASSERT_EQ(input.size(), 2u);
  EXPECT_EQ(input[1], aps::local_image_user_input(image_path));
  EXPECT_EQ(lines[2]["params"]["threadId"], "th-old");
  // The resume answer names no thread, and the known id must survive that: both turn/start and the
  // session still use it.
  EXPECT_EQ(session().context.cli_session_id, "th-old");
}

TEST_F(CodexAppServer, HowTheTurnEndsAndItsText) {
  const std::string silent(kCodexSilentTurnFailure);
  struct Case {
    std::string name;
    std::vector<Json> steps;
    std::optional<std::string> error;  // none: success
    std::optional<RunUsage> usage;
  };
  // Usage reported before a failure has to travel with the error. The first case sends this line
  // ahead of its errors and expects 2 + 1 = 3 as the total.
  const Json usage_line =
      aps_notify("thread/tokenUsage/updated",
                 {{"tokenUsage", {{"total", {{"inputTokens", 2}, {"outputTokens", 1}}}}}});
  // The order of precedence is the point of these cases. The first error notification is kept over
  // a second one and over a turn that then completes, but a rejected turn/start replaces an error
  // recorded before it. Each place where a message may be missing has its own fallback text, and
  // standard error is added when the child exits in the middle of the turn.
  const std::vector<Case> cases = {
      {"the first error notification, though the turn completes",
       aps_plus(aps_handshake(), {aps_turn_started(), usage_line,
                                  aps_error_notification("quota", "usageLimitExceeded"),
                                  aps_error_notification("second"), aps_turn_completed()}),
       "quota (usage limit exceeded)", RunUsage{2, 1, std::nullopt, 3}},
      {"a failed turn with its error",
       aps_plus(aps_handshake(),
                {aps_turn_started(),
                 aps_turn_completed("failed", {{"message", "too big"},
                                               {"codexErrorInfo", "contextWindowExceeded"}})}),
       "too big (context window exceeded)", std::nullopt},
      {"a failed turn with an error without a message",
       aps_plus(aps_handshake(),
                {aps_turn_started(), aps_turn_completed("failed", Json::object())}),
       "Codex turn failed", std::nullopt},
      {"a failed turn without an error",
       aps_plus(aps_handshake(), {aps_turn_started(), aps_turn_completed("failed")}), silent,
       std::nullopt},
      {"an error notification without a message",
       aps_plus(aps_handshake(), {aps_notify("error", Json::object()), aps_turn_completed()}),
       "Codex run failed", std::nullopt},
      {"turn/start rejected after an error was recorded",
       {aps_expect("initialize"), aps_respond({}), aps_expect("thread/start"),
        aps_respond({{"thread", {{"id", "t"}}}}), aps_expect("turn/start"),
        aps_error_notification("earlier"),
        aps_respond_error({{"code", 1}, {"message", "no such model"}})},
       "no such model",
       std::nullopt},
      {"turn/start rejected without a message",
       {aps_expect("initialize"), aps_respond({}), aps_expect("thread/start"),
        aps_respond({{"thread", {{"id", "t"}}}}), aps_expect("turn/start"),
        aps_respond_error({{"code", 1}})},
       "codex app-server rejected turn/start",
       std::nullopt},
      {"the child exits mid-turn",
       aps_plus(aps_handshake(),
                {aps_turn_started(), {{"err", "boom"}}, {{"sleep", 0.2}}, {{"exit", 1}}}),
       "codex app-server closed the connection mid-turn\n--- stderr ---\nboom", std::nullopt},
      {"the handshake's error answer without a message",
       {aps_expect("initialize"), aps_respond_error({{"code", -1}})},
       "codex app-server request failed",
       std::nullopt},
      {"a lost thread passes through",
       {aps_expect("initialize"), aps_respond({}), aps_expect("thread/start"),
        aps_respond_error({{"code", -32600}, {"message", "thread not found: th-x"}})},
       "thread not found: th-x",
       std::nullopt},
      {"the output ends during the handshake",
       {aps_expect("initialize"), {{"exit", 0}}},
       "codex app-server closed the connection during handshake",
       std::nullopt},
      {"no thread id anywhere",
       {aps_expect("initialize"), aps_respond({}), aps_expect("thread/start"),
        aps_respond({{"thread", Json::object()}})},
       "codex app-server did not return a thread id",
       std::nullopt},
  };
  // The counter names both the script and the start that plays it. The two stay in step only while
  // each case starts the fake exactly once, which the count of noted pids at the end confirms.
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    SCOPED_TRACE(c.name);
    set_cli_session(std::nullopt, std::nullopt);  // each case starts a thread
    // A helper process is started ahead of every case's steps, so each way of ending the turn must
    // also clear what the agent left running, not just the agent.
    script(n, aps_plus({{{"background", 60}}}, c.steps));
    auto result = drive();
    if (!c.error) {
      EXPECT_TRUE(result);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().kind, LocalAgentRunError::Kind::Failed);
      EXPECT_EQ(result.error().message, *c.error);
      EXPECT_EQ(result.error().usage, c.usage);
    }
    // The agent itself must be gone by the time drive() returns. The helper below is a child of
    // the fake and not of the driver, so its end is waited for instead of being expected at once.
    EXPECT_FALSE(testing::process_alive(pid_of(n)));
    const auto background = cli_dir_.path() / ("background-" + std::to_string(n) + ".pid");
    if (fs::exists(background)) {
      const pid_t helper = std::stoi(testing::read_file(background));
      EXPECT_TRUE(eventually([&] { return !testing::process_alive(helper); }));
    }
  }

  // Notifications do not hold the handshake's deadline off. The answer
  // comes long after the deadline however slowly the fake starts; a fake
  // stopped before it could record itself is known by the wrapper's note.
  std::vector<Json> chatter{aps_expect("initialize")};
  // 200 rounds of at least 50 ms keep the server talking for 10 s or more, against a deadline of 1
  // s. A deadline that began anew with each line would not expire, and the final answer would let
  // the handshake pass.
  for (int i = 0; i < 200; ++i)
    chatter.insert(chatter.end(),
                   {aps_notify("thread/started", Json::object()), {{"sleep", 0.05}}});
  set_cli_session(std::nullopt, std::nullopt);
  script(++n, aps_plus(chatter, {aps_respond({})}));
  std::optional<AssistantMessage> slot;
  auto late = drive(slot, {}, 1s);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "codex app-server did not answer the handshake within 1s");
  const auto pids = started_pids();
  // One start for each script, this last one included. It also shows that the driver alone does
  // not start the agent again after a failure.
  EXPECT_EQ(pids.size(), static_cast<std::size_t>(n));
  for (const pid_t pid : pids) EXPECT_FALSE(testing::process_alive(pid)) << pid;
}

TEST_F(CodexAppServer, CancellationInterruptsTheTurnAndStopsTheChild) {
  // Only SIGKILL ends the fake, so the interrupt is read before the end.
  script(1, aps_plus(aps_handshake(), {{{"ignore_term", true}},
                                       {{"background", 60}},
                                       aps_turn_started(),
                                       aps_agent_message("partial"),
                                       {{"touch", "live"}},
                                       {{"sleep", 60}}}));
  rt::CancellationToken cancel;
  std::optional<AssistantMessage> slot;
  // drive() blocks until the turn has ended, so it runs on a thread of its own while the test
  // decides when to cancel. Both hold the same token: cancelling it here reaches the copy the
  // driver was given.
  auto running = std::async(std::launch::async, [&] { return drive(slot, cancel); });
  const bool live = until_fake_started([&] { return fs::exists(cli_dir_.path() / "live"); });
  // A failed assertion leaves the function, and the destructor of a future from std::async waits
  // for its thread. Cancelling first keeps that wait from lasting until the fake's 60 s sleep is
  // over.
  if (!live) cancel.cancel();
  ASSERT_TRUE(live) << testing::read_file(cli_dir_.path() / "received-1.jsonl");
  // The cancellation goes before messages still waiting, so it waits
  // until the driver has taken the text in.
  EXPECT_TRUE(eventually([&] { return !emitter_->of_type("assistant_delta").empty(); }));
  cancel.cancel();
  const auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, LocalAgentRunError::Kind::Cancelled) << result.error().message;
  EXPECT_EQ(result.error().usage, std::nullopt);
  const auto lines = received(1);
  ASSERT_EQ(methods(1), (std::vector<std::string>{"initialize", "thread/start", "turn/start",
                                                  "turn/interrupt"}));
  // Requests sent during the turn are numbered from 10, apart from the handshake's 1 to 3. The
  // interrupt is the first of them here.
  EXPECT_EQ(lines[3], aps::turn_interrupt_request(10, "th-1"));
  EXPECT_FALSE(testing::process_alive(pid_of(1)));
  const pid_t helper = std::stoi(testing::read_file(cli_dir_.path() / "background-1.pid"));
  EXPECT_TRUE(eventually([&] { return !testing::process_alive(helper); }));
  // A cancelled run still leaves its message in the slot, and the text received so far is stored
  // and not thrown away.
  ASSERT_TRUE(slot);
  const auto answers = of_role(MessageRole::Assistant);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].content, (std::vector<ContentPart>{cp::Text{"partial"}}));
}

TEST_F(CodexAppServer, AServerThatStopsReadingHoldsNoTurn) {
  // Servers that answer some requests and then read nothing more: one with a
  // turn's start larger than a pipe holds still to take, and ones that ask
  // the client more than a pipe holds of answers, in the turn and in the
  // handshake. Neither the writes nor the interrupt hold the cancellation,
  // nor the handshake's deadline; the server is stopped long before it
  // would wake.
  const std::string flood =
      "for n in range(3000):\n"
      "    ask = {'id': 100 + n, 'jsonrpc': '2.0', 'method': 'item/tool/requestUserInput'}\n"
      "    sys.stdout.write(json.dumps(ask) + '\\n')\n";
  // The number answered decides where the server goes deaf. With 2, initialize and thread/start
  // succeed and the 600,000-character turn/start is left in the pipe; with 3 the turn is live;
  // with 0 initialize is never answered. Each refusal the client owes is over 120 bytes, so 3,000
  // of them come to more than 360,000 bytes, well beyond the 64 KiB a Linux pipe holds by default.
  const struct {
    const char* name;
    std::size_t prompt;
    int answered;  // requests answered before it stops reading
    std::string then;
    bool cancelled;  // else the handshake's deadline ends it
  } cases[] = {{"a start too large", 600'000, 2, "", true},
               {"a flood of requests in the turn", 10, 3, flood, true},
               {"a flood of requests in the handshake", 10, 0, flood, false}};
  // The server leaves two marks: "deaf" once it has stopped reading, and "woke" if its 60 s sleep
  // runs to the end. The first tells the test when to cancel, the second would show that the
  // server had not been stopped in time.
  const fs::path server = cli_dir_.path() / "deaf-app-server";
  const fs::path deaf = cli_dir_.path() / "deaf";
  const fs::path woke = cli_dir_.path() / "woke";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Marks from the case before would let this one cancel too early or fail for no reason of its
    // own, so they are removed before the server starts.
    fs::remove(deaf);
    fs::remove(woke);
    // Each request gets the same result, with a thread id in it. Only the answer to thread/start
    // needs one, so the server does not have to tell the requests apart.
    std::ofstream(server) << "#!/usr/bin/env python3\n"
                             "import json, os, sys, time\n"
                             "d = '"
                          << cli_dir_.path().string()
                          << "'\n"
                             "open(os.path.join(d, 'pid'), 'w').write(str(os.getpid()))\n"
                             "for n in range("
                          << c.answered
                          << "):\n"
                             "    ask = json.loads(sys.stdin.readline())\n"
                             "    answer = {'id': ask['id'], 'jsonrpc': '2.0',\n"
                             "              'result': {'thread': {'id': 'th-1'}}}\n"
                             "    sys.stdout.write(json.dumps(answer) + '\\n')\n"
                             "    sys.stdout.flush()\n"
                          << c.then
                          << "sys.stdout.flush()\n"
                             "open(os.path.join(d, 'deaf'), 'w').close()\n"
                             "time.sleep(60)\n"
                             "open(os.path.join(d, 'woke'), 'w').close()\n";
    fs::permissions(server, fs::perms::owner_all);
    services_->connections["codex"].base_url = server.string();
    message(MessageRole::User, {cp::Text{std::string(c.prompt, 'q')}});

    rt::CancellationToken cancel;
    std::optional<AssistantMessage> slot;
    // In the cancelled cases the deadline is too far off to end the handshake first, so the error
    // can come only from the cancellation. The remaining case is never cancelled and relies on its
    // 2 s.
    const auto timeout = c.cancelled ? std::chrono::steady_clock::duration(kFakeStartBound) : 2s;
    auto running = std::async(std::launch::async, [&] { return drive(slot, cancel, timeout); });
    if (c.cancelled) {
      const bool stopped_reading = until_fake_started([&] { return fs::exists(deaf); });
      // The cancellation comes before the assertion, so that a server that never got this far does
      // not leave the future's destructor waiting for the driver.
      cancel.cancel();
      ASSERT_TRUE(stopped_reading);
    }
    const auto result = running.get();
    ASSERT_FALSE(result);
    if (c.cancelled) {
      EXPECT_EQ(result.error().kind, LocalAgentRunError::Kind::Cancelled) << result.error().message;
    } else {
      EXPECT_EQ(result.error().message, "codex app-server did not answer the handshake within 2s");
    }
    // A server too slow to start within the deadline never wrote its pid.
    const auto pid = testing::read_file(cli_dir_.path() / "pid");
    if (!pid.empty()) {
      EXPECT_FALSE(testing::process_alive(std::stoi(pid)));
    }
    EXPECT_FALSE(fs::exists(woke));
    // The next case could otherwise read this server's pid if its own server is too slow to write
    // one.
    fs::remove(cli_dir_.path() / "pid");
  }
}

TEST_F(CodexAppServer, OutputReadAheadOfABusyDriverIsBounded) {
  // While the driver is held, the server writes 24 notifications of 8 MiB
  // and finds out how much of it was taken before its output stopped moving
  // for 5 s: far from all of it.
  auto holding = std::make_shared<testing::HoldingEmitter>();
  // Both places need the same emitter: the driver reports through deps_, the fixture reads
  // emitter_. The driver is held when it reports an event, and stays so until the test releases
  // it.
  emitter_ = holding;
  deps_.app.events = holding;
  const auto dir = cli_dir_.path();
  const fs::path server = dir / "flooding-app-server";
  // The server answers the three handshake requests, then sends a short text whose event holds the
  // driver, and only then the flood. That order matters: padding sent first would be read by a
  // driver that is still free. The padding is 24 times 8 MiB, 192 MiB in all. At the end the
  // server waits for its input to close, so it does not exit before the turn is finished.
  std::ofstream(server)
      << "#!/usr/bin/env python3\n"
         "import json, os, select, sys\n"
         "def send(message):\n"
         "    os.write(1, (json.dumps(message) + '\\n').encode())\n"
         "for n in range(3):\n"
         "    ask = json.loads(sys.stdin.readline())\n"
         "    send({'id': ask['id'], 'jsonrpc': '2.0',\n"
         "          'result': {'thread': {'id': 'th-1'}, 'turn': {'id': 'turn-1'}}})\n"
         "def notify(method, params):\n"
         "    send({'jsonrpc': '2.0', 'method': method, 'params': params})\n"
         "notify('item/completed', {'item': {'id': 'm1', 'type': 'agentMessage', 'text': "
         "'held'}})\n"
         "pad = {'jsonrpc': '2.0', 'method': 'x/pad', 'params': {'pad': 'x' * (8 << 20)}}\n"
         "data = memoryview((json.dumps(pad) + '\\n').encode() * 24)\n"
      << testing::python_flood(dir)
      << "notify('turn/completed', {'turn': {'id': 'turn-1', 'status': 'completed'}})\n"
         "sys.stdin.read()\n";
  fs::permissions(server, fs::perms::owner_all);
  services_->connections["codex"].base_url = server.string();

  std::optional<AssistantMessage> slot;
  auto running = std::async(std::launch::async, [&] { return drive(slot); });
  std::optional<Json> progress;
  // The result is not checked here, because the driver has to be released first. A progress file
  // that is missing or half written does not parse, and the next round simply reads it again.
  until_fake_started([&] {
    if (auto parsed = json::parse(testing::read_file(dir / "progress"))) progress = *parsed;
    return progress.has_value();
  });
  // This must stand before the first assertion. A failure there leaves the function, and the
  // future's destructor would wait for a driver that nobody releases any more.
  holding->release();
  ASSERT_TRUE(progress);
  testing::expect_flood_held_back(*progress);
  const auto result = running.get();
  ASSERT_TRUE(result) << result.error().message;
  ASSERT_TRUE(slot);
  // Holding the output back must lose nothing: once released, the driver gets through the padding,
  // reaches turn/completed and stores the one text that mattered.
  EXPECT_EQ(ok(store::get_message(deps_.db, slot->id))->content,
            (std::vector<ContentPart>{cp::Text{"held"}}));
}

TEST_F(CodexAppServer, QueuedMessagesAreSteeredIntoTheLiveTurn) {
  ContentPart picture =
      cp::Image{"id", "p.png", "image/png", std::nullopt, std::nullopt, std::nullopt};
  const std::string big(600'000, 'a');
  // The first three messages cannot be steered: one has an image, one is blank and one belongs to
  // another connection. They are older than the two that can, so the test also shows that they are
  // passed over and do not block the queue behind them.
  const auto with_image = queue({cp::Text{"see"}, picture});
  const auto blank = queue({cp::Text{" \n "}});
  const auto elsewhere = queue({cp::Text{"other"}}, "another-connection");
  const auto one = queue({cp::Text{"one"}});
  const auto first_big = queue({cp::Text{big}});
  // The first steer is rejected: the same messages come again, accepted.
  // Nothing else in the queue can be steered meanwhile, so the ticks that
  // come while a steer is in flight send nothing.
  script(1, aps_plus(aps_handshake(),
                     {aps_agent_message("before"), aps_turn_started(), aps_expect("turn/steer"),
                      aps_respond_error({{"code", -32600}, {"message", "busy"}}),
                      aps_expect("turn/steer"), aps_respond({{"turnId", "turn-1"}}),
                      aps_agent_message("after", "m2"), aps_turn_completed()}));
  ASSERT_TRUE(drive());

  const auto lines = received(1);
  ASSERT_EQ(methods(1), (std::vector<std::string>{"initialize", "thread/start", "turn/start",
                                                  "turn/steer", "turn/steer"}));
  const Json input = Json::array({aps::text_user_input("one"), aps::text_user_input(big)});
  // Both messages go into one request, in the order of the queue. The second attempt repeats the
  // same input under a new id, since a request id is not used again after a rejection.
  EXPECT_EQ(lines[3], aps::turn_steer_request(10, "th-1", "turn-1", input));
  EXPECT_EQ(lines[4], aps::turn_steer_request(11, "th-1", "turn-1", input));
  EXPECT_EQ(pending(), (std::vector<std::string>{with_image, blank, elsewhere}));
  // Delivery is recorded against the run that took the messages in, and only for the two that were
  // accepted; the others are still pending above.
  const auto delivered =
      ok(store::list_delivered_queued_messages_for_run(deps_.db, session_.id, last_run_));
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].message.id, one);
  EXPECT_EQ(delivered[1].message.id, first_big);
  const auto events = emitter_->of_type("queued_messages_delivered");
  // Two steers were sent but there is one event, because the rejected one must not announce a
  // delivery.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["event"]["payload"]["message_ids"], Json::array({one, first_big}));

  // The answer to the steered messages is a message of its own, after them.
  const auto all = messages();
  // The first answer was already written when the steer was accepted, so it is closed as it stands
  // and the text after it goes into a new message.
  std::vector<std::string> texts;
  for (const auto& m : all)
    if (m.role == MessageRole::Assistant) texts.push_back(std::get<cp::Text>(m.content.at(0)).text);
  EXPECT_EQ(texts, (std::vector<std::string>{"before", "after"}));
  EXPECT_EQ(all.back().role, MessageRole::Assistant);
  EXPECT_EQ(all.back().content, (std::vector<ContentPart>{cp::Text{"after"}}));
}

// The steering steps on their own, against children that take the lines
// into a file or refuse them.
TEST_F(CodexAppServer, SteeringPicksSendsAndResolves) {
  const fs::path written = cli_dir_.path() / "written";
  // Runs a shell text as the other end of the transport, without the fake and without a handshake.
  // The test then calls each steering step itself and looks at the turn's state between them.
  auto transport_of = [&](const std::string& script_text) {
    proc::Command command;
    command.program = "sh";
    command.args = {"-c", script_text};
    auto transport = aps::AppServerTransport::spawn(std::move(command), "r");
    EXPECT_TRUE(transport) << transport.error();
    return std::move(*transport);
  };
  auto transport = transport_of("cat > '" + written.string() + "'");
  const auto r = stored_run("codex", "codex");
  // The call refers to this slot and does not copy it. When a later step replaces the assistant
  // message, the new one shows up here.
  std::optional<AssistantMessage> slot, trigger;
  auto& connection = services_->connections["codex"];
  DriverCall call{.deps = deps_,
                  .session = session_,
                  .connection = connection,
                  .run_id = r.id,
                  .cancel = {},
                  .trigger = RunTrigger::UserMessage,
                  .assistant_message = slot,
                  .trigger_message = trigger,
                  .mcp_base_url = "u",
                  .mcp_token = "t"};
  const auto created =
      rt::block_on(ensure_assistant_message_slot(deps_, session_, r.id, "codex", slot));
  ASSERT_TRUE(created);
  const auto first = *created;
  // The turn begins without a turn id, and its request ids start at 10. The checks below read that
  // counter to see whether a steer tried to send anything.
  AppServerTurn turn{.call = call, .transport = transport, .thread_id = "th", .message = first};
  auto steer = [&](AppServerTurn& t) { rt::block_on(build_codex_steer(t)); };

  const auto one = queue({cp::Text{"one"}});
  steer(turn);  // no live turn yet
  EXPECT_EQ(turn.next_request_id, 10);
  turn.turn_id = "turn-1";

  // An open question to the user holds steering back.
  auto context = tools::ToolExecutionContext::build(
      session_.id, r.id, "call-1", {}, session_.context, std::nullopt, tools::RunLists::create());
  // The coroutine takes its arguments by value, so they live in its own frame while it waits in
  // the background. It captures nothing, for the lambda object is not kept alive by the coroutine.
  auto ask = [](AssistantDeps deps,
                tools::ToolExecutionContext context) -> boost::asio::awaitable<void> {
    tools::AskUserParams params;
    params.question = "which?";
    (void)co_await tools::ask_user::execute(deps, context, std::move(params));
  };
  rt::spawn(ask(deps_, context), "ask");
  // The question is asked by a spawned task, so the test waits until it is registered. Steering
  // before that would find nothing open and send.
  ASSERT_TRUE(
      eventually([&] { return tools::ask_user::session_has_pending_ask(deps_.app, session_.id); }));
  steer(turn);
  EXPECT_EQ(turn.next_request_id, 10);
  // Taking the question away lifts the hold, so the same message goes out with the next call.
  tools::ask_user::take_for_session(deps_.app, session_.id);

  steer(turn);
  EXPECT_EQ(turn.next_request_id, 11);
  // The map ties a request id to the queued messages it carries, so that its answer can be matched
  // to them. The messages also count as in flight, and the second call therefore finds nothing to
  // offer and leaves the counter at 11.
  EXPECT_EQ(turn.pending_steers, (std::map<std::int64_t, std::vector<std::string>>{{10, {one}}}));
  steer(turn);  // in flight: not offered again
  EXPECT_EQ(turn.next_request_id, 11);

  // Rejected: still queued, no event.
  turn.pending_steers.clear();
  // The answer is handed over together with the message ids. No reader runs here to take the entry
  // out of the map, so the test has cleared it itself.
  ASSERT_TRUE(rt::block_on(
      resolve_codex_steer_response(turn, Json{{"id", 10}, {"error", {{"code", 1}}}}, {one})));
  // A rejection has to free the messages from the in-flight set. If they stayed in it, they would
  // remain queued but never be offered again.
  EXPECT_TRUE(turn.in_flight.empty());
  EXPECT_EQ(pending(), (std::vector<std::string>{one}));
  EXPECT_TRUE(emitter_->of_type("queued_messages_delivered").empty());

  // Accepted before anything was written: the empty message goes.
  steer(turn);
  EXPECT_EQ(turn.next_request_id, 12);
  // Only the events of the acceptance are wanted below, so those recorded earlier are dropped.
  emitter_->clear();
  ASSERT_TRUE(rt::block_on(
      resolve_codex_steer_response(turn, Json{{"id", 11}, {"result", Json::object()}}, {one})));
  EXPECT_TRUE(pending().empty());
  std::vector<std::string> types = emitter_->types();
  // The task that asked the question ends in its own time, so its events may fall among these and
  // are left out of the comparison.
  std::erase_if(types, [](const std::string& type) { return type.starts_with("ask_user"); });
  // The delivery is announced first, then the empty message is removed and its successor created,
  // so the new answer stands after the messages it responds to.
  EXPECT_EQ(types, (std::vector<std::string>{"queued_messages_delivered", "message_deleted",
                                             "message_created"}));
  EXPECT_FALSE(ok(store::get_message(deps_.db, first.id)));
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->id, turn.message.id);
  EXPECT_NE(turn.message.id, first.id);

  // After a tool call of the turn the message is finished, even empty.
  const auto second = turn.message;
  // An entry here stands for a tool call registered during the turn. Though the message has no
  // content, it must then be kept, and the split only starts a new one after it.
  turn.stream.registered_mcp_items.insert("item-1");
  ASSERT_TRUE(rt::block_on(split_codex_assistant_message(turn)));
  EXPECT_TRUE(ok(store::get_message(deps_.db, second.id)));
  EXPECT_NE(turn.message.id, second.id);

  // A request that cannot be written still takes its id; the message is
  // offered again.
  const auto two = queue({cp::Text{"two"}});
  const fs::path closed = cli_dir_.path() / "closed";
  // The shell closes its standard input and then leaves a mark. With no reader at the other end of
  // the pipe, a write fails instead of being buffered.
  auto refusing = transport_of("exec 0<&-; touch '" + closed.string() + "'; sleep 30");
  AppServerTurn refused{
      .call = call, .transport = refusing, .thread_id = "th", .message = turn.message};
  refused.turn_id = "turn-1";
  refused.next_request_id = 20;
  // Before the mark appears the pipe may still have a reader, and the write would succeed into its
  // buffer.
  ASSERT_TRUE(eventually([&] { return fs::exists(closed); }));
  steer(refused);
  steer(refused);
  // Two failed attempts use up 20 and 21. Neither may stay recorded as pending or in flight, for
  // no answer will ever come to release the message.
  EXPECT_EQ(refused.next_request_id, 22);
  EXPECT_TRUE(refused.pending_steers.empty());
  EXPECT_TRUE(refused.in_flight.empty());
  EXPECT_EQ(pending(), (std::vector<std::string>{two}));
  rt::block_on(refusing.kill());

  // The budget: of two messages of 600,000 characters the second stops the
  // scan, and it and all after it stay queued.
  const std::string big(600'000, 'a');
  // "two" and the first big message make 600,003 characters and go out together. The second would
  // bring that to 1,200,003 and ends the scan, so even the short "after" is not drawn past it,
  // which keeps the queue in order.
  const auto first_big = queue({cp::Text{big}});
  const auto second_big = queue({cp::Text{big}});
  const auto after = queue({cp::Text{"after"}});
  steer(turn);
  // The first turn goes on with id 12. It can offer "two" because the refused turn kept a state of
  // its own and left the message in the queue.
  EXPECT_EQ(turn.pending_steers[12], (std::vector<std::string>{two, first_big}));
  EXPECT_EQ(pending(), (std::vector<std::string>{two, first_big, second_big, after}));

  // Stopped once it has written all three lines.
  EXPECT_TRUE(eventually([&] {
    // Each request is one line, so the line feeds count the requests. Stopping the child earlier
    // could cut off the big one while it is still being copied to the file.
    const auto text = testing::read_file(written);
    return std::count(text.begin(), text.end(), '\n') == 3;
  }));
  rt::block_on(transport.kill());
  std::vector<Json> lines;
  std::istringstream in(testing::read_file(written));
  for (std::string line; std::getline(in, line);) {
    auto parsed = json::parse(line);
    ASSERT_TRUE(parsed) << line.substr(0, 200);
    lines.push_back(std::move(*parsed));
  }
  const Json only_one = Json::array({aps::text_user_input("one")});
  const Json within_budget = Json::array({aps::text_user_input("two"), aps::text_user_input(big)});
  // The full record of what was written: ids 10 and 11 for "one", rejected and then accepted, and
  // 12 for the budgeted pair. The calls without a live turn, with the question open and with the
  // message in flight left no line behind.
  EXPECT_EQ(lines, (std::vector<Json>{aps::turn_steer_request(10, "th", "turn-1", only_one),
                                      aps::turn_steer_request(11, "th", "turn-1", only_one),
                                      aps::turn_steer_request(12, "th", "turn-1", within_budget)}));
}

}  // namespace
}  // namespace velk::assistant::local_agent
