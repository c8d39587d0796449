// The fake CLI started by a scripted driver exactly as a real one is
// (providers::cli::cli_command, the connection's command): its standard
// error drained into the failure text's tail, and its process group gone
// afterwards on every way out of the driver.
#include "assistant/local_agent/cli_process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "assistant/local_agent/claude_code.h"
#include "assistant/local_agent/codex_exec.h"
#include "assistant/local_agent/opencode.h"
#include "assistant/providers/cli.h"
#include "config/text.h"
#include "support.h"
#include "support/eventually.h"

namespace velk::assistant::local_agent {
namespace {

namespace cp = content_part;

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto alive = testing::process_alive;

// Starts the connection's program, reads its output into the message, and
// fails with its exit and standard-error tail. `read_after` holds the reader
// back, as a loaded machine may.
testing::Step run_the_cli(std::chrono::milliseconds read_after = 0ms) {
  return [read_after](DriverCall& call) -> boost::asio::awaitable<DriverResult> {
    std::vector<std::pair<std::string, std::string>> env{{"VELK_MCP_TOKEN", call.mcp_token}};
    auto command = co_await host_cli_command(call.connection, providers::CliKind::ClaudeCode,
                                             std::move(env), std::nullopt);
    command.args = {"--print"};
    auto process = CliProcess::start(std::move(command), call.run_id, "Claude Code");
    if (!process) co_return std::unexpected(LocalAgentRunError::failed(process.error()));
    auto message = co_await ensure_assistant_message_slot(call.deps, call.session, call.run_id,
                                                          "claude-code", call.assistant_message);
    if (!message) co_return std::unexpected(message.error());
    if (read_after > 0ms) co_await rt::sleep(read_after);
    std::string text;
    while (auto line = co_await process->read_line(call.cancel)) text += *line;
    // Cancelled: leave without stopping, the owner's drop must do it.
    if (call.cancel.is_cancelled()) co_return std::unexpected(LocalAgentRunError::cancelled());
    auto exited = co_await process->wait(call.cancel);
    if (!exited || !*exited) co_return std::unexpected(LocalAgentRunError::cancelled());
    if (!(*exited)->success()) {
      auto failure = co_await process->failure_text(exit_failure_message("Claude Code", **exited));
      co_await process->stop();
      co_return std::unexpected(LocalAgentRunError::failed(std::move(failure)));
    }
    co_await process->stop();
    std::vector<ContentPart> parts{content_part::Text{text}};
    auto done = co_await finalize_assistant_message_from_parts(call.deps, call.session, call.run_id,
                                                               *message, parts);
    if (!done) co_return std::unexpected(done.error());
    co_return std::nullopt;
  };
}

// Cancels once `file` exists: the program runs by then.
boost::asio::awaitable<void> cancel_once(rt::CancellationToken token, fs::path file) {
  while (!fs::exists(file)) co_await rt::sleep(10ms);
  co_await rt::sleep(100ms);
  token.cancel();
}

class CliProcessTurn : public testing::CliTurnTest {
 protected:
  pid_t pid_of(int n) { return call_record(n)["pid"].get<pid_t>(); }
  pid_t background_of(int n) {
    return std::stoi(
        testing::read_file(cli_dir_.path() / ("background-" + std::to_string(n) + ".pid")));
  }
};

TEST_F(CliProcessTurn, InvalidUtf8OnStderrAndAnExitStatus) {
  // 1 MB of bytes that are not UTF-8, then a few lines, then status 3.
  std::vector<Json> steps{
      {{"out", "partial answer"}}, {{"err_hex", "ff80c0"}, {"repeat", 349526}}, {{"err", ""}}};
  for (int i = 1; i <= 25; ++i) steps.push_back({{"err", "line " + std::to_string(i)}});
  steps.push_back({{"exit", 3}});
  script(1, steps);
  driver_->steps = {run_the_cli()};
  const auto r = stored_run();
  auto failed = turn(r.id);
  ASSERT_FALSE(failed);
  std::string expected = "Claude Code exited with status 3\n--- stderr ---";
  for (int i = 6; i <= 25; ++i) expected += "\nline " + std::to_string(i);
  EXPECT_EQ(run(r.id).error, expected);
  EXPECT_FALSE(alive(pid_of(1)));
  // The program got the run's token and its own arguments.
  EXPECT_EQ(call_record(1)["env"]["VELK_MCP_TOKEN"], driver_->seen[0].token);
  EXPECT_EQ(call_record(1)["argv"], (Json{"--print"}));
  EXPECT_TRUE(messages().empty());  // nothing was answered: the empty message went
}

TEST_F(CliProcessTurn, EveryLineWrittenBeforeTheExitIsRead) {
  // The output races the exit: none of it may be lost to the race, nor to
  // a reader that only comes after the exit has settled.
  std::vector<Json> steps;
  for (int i = 0; i < 300; ++i) steps.push_back({{"out", "l" + std::to_string(i % 10)}});
  steps.push_back({{"exit", 0}});
  std::string expected;
  for (int i = 0; i < 300; ++i) expected += "l" + std::to_string(i % 10);
  int n = 0;
  for (const auto read_after : {0ms, std::chrono::milliseconds(kStderrSettle) + 1500ms}) {
    SCOPED_TRACE(read_after.count());
    script(++n, steps);
    driver_->steps = {run_the_cli(read_after)};
    ASSERT_TRUE(turn(stored_run().id));
    const auto stored = messages();
    ASSERT_EQ(stored.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(std::get<cp::Text>(stored.back().content[0]).text, expected);
  }
}

TEST_F(CliProcessTurn, LongLinesAreCutAndTheTailIsBounded) {
  // An over-long line of invalid bytes, kept cut and as well-formed text.
  script(
      1,
      {{{"err_hex", "41ff"}, {"repeat", 10000}}, {{"err", ""}}, {{"err", "short"}}, {{"exit", 1}}});
  driver_->steps = {run_the_cli()};
  const auto r = stored_run();
  ASSERT_FALSE(turn(r.id));
  const auto error = *run(r.id).error;
  const std::string header = "Claude Code exited with status 1\n--- stderr ---\n";
  ASSERT_TRUE(error.starts_with(header)) << error.substr(0, 200);
  const auto lines = error.substr(header.size());
  const auto newline = lines.find('\n');
  ASSERT_NE(newline, std::string::npos);
  const auto first = lines.substr(0, newline);
  EXPECT_LE(first.size(), kStderrLineLimit);
  EXPECT_GT(first.size(), kStderrLineLimit - 4);
  EXPECT_TRUE(config::is_utf8(first));
  EXPECT_TRUE(
      first.starts_with("A\xEF\xBF\xBD"
                        "A"));
  EXPECT_EQ(lines.substr(newline + 1), "short");

  StderrTail quiet;
  EXPECT_EQ(append_stderr_tail("nothing said", quiet), "nothing said");
}

TEST_F(CliProcessTurn, AnOutputLineOverTheBoundStopsTheTurn) {
  // 40 MiB without a line feed: the reader stops at 32 MiB, the turn fails
  // saying why and the program is gone.
  script(1, {{{"out", "first"}},
             {{"out_hex", "61"}, {"repeat", 40 << 20}},
             {{"out", ""}},
             {{"exit", 0}}});
  driver_->steps = {run_the_cli()};
  const auto r = stored_run();
  ASSERT_FALSE(turn(r.id));
  // The program's own complaint about the closed pipe may follow as its tail.
  const auto error = run(r.id).error.value_or("");
  EXPECT_TRUE(error.starts_with(
      "Claude Code wrote a line of more than 32 MiB on its output; the turn was stopped"))
      << error.substr(0, 300);
  EXPECT_FALSE(alive(pid_of(1)));
}

TEST_F(CliProcessTurn, ABackgroundChildHoldingThePipesIsStoppedToo) {
  script(1, {{{"background", 60}}, {{"err", "left a helper"}}, {{"exit", 3}}});
  driver_->steps = {run_the_cli()};
  const auto started = std::chrono::steady_clock::now();
  const auto r = stored_run();
  ASSERT_FALSE(turn(r.id));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // a bound on a hang, not a timing
  EXPECT_EQ(run(r.id).error, "Claude Code exited with status 3\n--- stderr ---\nleft a helper");
  EXPECT_FALSE(alive(pid_of(1)));
  EXPECT_TRUE(::velk::testing::eventually([&] { return !alive(background_of(1)); }));
}

TEST_F(CliProcessTurn, ACancelledDriverLeavesNoProcessBehind) {
  script(1, {{{"background", 60}}, {{"out", "working"}}, {{"sleep", 60}}});
  rt::CancellationToken cancel;
  rt::spawn(cancel_once(cancel, cli_dir_.path() / "background-1.pid"));
  driver_->steps = {run_the_cli()};
  const auto r = stored_run();
  ASSERT_TRUE(turn(r.id, std::nullopt, cancel));
  EXPECT_EQ(run(r.id).status, RunStatus::Cancelled);
  EXPECT_TRUE(
      ::velk::testing::eventually([&] { return !alive(pid_of(1)) && !alive(background_of(1)); }));
}

TEST_F(CliProcessTurn, APromptNobodyReadsHoldsNoTurn) {
  // A prompt larger than a pipe holds, to a program that reads none of it:
  // the write gives way to a cancellation, and to the program's exit while a
  // helper of it holds the pipe unread.
  seams_.drivers[CliProviderRuntime::Kind::ClaudeCode] = std::make_shared<ClaudeCodeDriver>();
  seams_.drivers[CliProviderRuntime::Kind::Codex] = std::make_shared<CodexExecDriver>();
  seams_.drivers[CliProviderRuntime::Kind::OpenCode] = std::make_shared<OpenCodeDriver>();
  const std::string question(600'000, 'q');
  const std::pair<std::string, std::string> agents[] = {
      {"claude-code", "Claude Code"}, {"codex", "Codex"}, {"opencode", "OpenCode"}};
  int n = 0;
  for (const auto& [protocol, label] : agents) {
    SCOPED_TRACE(protocol);
    connection(protocol, protocol);

    script(++n, {{{"sleep", 60}}});
    auto trigger = message(MessageRole::User, {cp::Text{question}});
    auto r = stored_run(protocol, protocol);
    rt::CancellationToken cancel;
    rt::spawn(cancel_once(cancel, cli_dir_.path() / ("call-" + std::to_string(n) + ".json")));
    ASSERT_TRUE(turn(r.id, trigger.id, cancel, protocol));
    EXPECT_EQ(run(r.id).status, RunStatus::Cancelled);
    EXPECT_FALSE(alive(pid_of(n)));

    script(++n, {{{"background", 60}}});
    trigger = message(MessageRole::User, {cp::Text{question}});
    r = stored_run(protocol, protocol);
    ASSERT_FALSE(turn(r.id, trigger.id, {}, protocol));
    EXPECT_EQ(run(r.id).error,
              "Failed to write prompt: " + label + " exited without reading its input");
    EXPECT_TRUE(::velk::testing::eventually([&] { return !alive(background_of(n)); }));
  }
}

}  // namespace
}  // namespace velk::assistant::local_agent
