// One-shot runs of the agent CLIs, against recording stand-ins for the
// programs: the exact command lines, environment and standard input, and
// the sentences of every way a run can fail.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "assistant/providers/cli.h"
#include "core/host_command.h"
#include "core/runtime.h"
#include "stream_support.h"
#include "support/env_var.h"
#include "support/temp_home.h"

namespace velk::assistant::providers {
namespace {

namespace fs = std::filesystem;
namespace cp = assistant::content_part;
using assistant::MessageRole;

// A file that cannot be opened reads as an empty string, so a program that never ran shows up as a
// mismatch in the comparison and not as an exception.
std::string read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Gives each test a temporary directory and a shell script standing in for the CLI. A test writes
// the script with stub(), points a connection at it with conn(), starts it with run(), then
// compares what the script recorded through args(), env() and input(). The records are overwritten
// by the next run, so they have to be read before it.
class CliAdapterTest : public ::testing::Test {
 protected:
  CliAdapterTest() : dir_("velk-cli") {
    // Names a file that does not exist, so that programs are started directly even when the suite
    // itself runs inside Flatpak. The setting outlives the fixture object, hence the reset in the
    // destructor.
    host::set_flatpak_info_path_for_testing(dir_.path() / "no-flatpak-info");
  }
  ~CliAdapterTest() override { host::reset_flatpak_info_path_for_testing(); }

  // A program that records its arguments (one a line), the variables the
  // adapters set, and its standard input, then prints `output`.
  fs::path stub(const std::string& output, int exit_code = 0, const std::string& extra = "") {
    const fs::path p = dir_.path() / "agent";
    // The stream is a temporary, so the script is flushed and closed before it is run. Each
    // argument ends in |, which makes an empty one visible as a lone bar. Reading standard input
    // to its end means the adapter has to close the pipe, or the script would hang. `extra` runs
    // after the recording and before the output, so it can silence or delay the output without
    // losing the records. The quoted heredoc marker keeps the shell from expanding anything in
    // `output`.
    std::ofstream(p) << "#!/bin/sh\n"
                     << "for a in \"$@\"; do printf '%s|\\n' \"$a\"; done > '"
                     << (dir_.path() / "args").string() << "'\n"
                     << "env | grep -E '^(ENABLE_TOOL_SEARCH|OPENCODE_)' | sort > '"
                     << (dir_.path() / "env").string() << "'\n"
                     << "cat > '" << (dir_.path() / "stdin").string() << "'\n"
                     << "pwd > '" << (dir_.path() / "cwd").string() << "'\n"
                     << extra << "cat <<'VELK_EOF'\n"
                     << output << "\nVELK_EOF\n"
                     << "exit " << exit_code << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

  ProviderConnection conn(const fs::path& program, const std::string& model) {
    ProviderConnection c;
    // For these adapters the base URL holds the program's path. The blanks around it must be
    // trimmed, or the launch would fail.
    c.base_url = " " + program.string() + " ";
    c.model_id = model;
    return c;
  }

  // Mixes what the prompt must carry with what it must drop. Thinking parts are left out, and the
  // assistant message, which holds nothing else, disappears together with its heading. The tool
  // result is written with b before a, but appears in the prompt with its keys sorted.
  static CompletionRequest request() {
    CompletionRequest r;
    r.messages = {
        {MessageRole::System, {cp::Text{"Summarise."}}},
        {MessageRole::User, {cp::Text{"hello"}, cp::Thinking{"hidden", std::nullopt}}},
        {MessageRole::Assistant, {cp::Thinking{"only reasoning", std::nullopt}}},
        {MessageRole::Tool, {cp::ToolResult{"t1", *json::parse(R"({"b":1,"a":2})"), {}, {}}}}};
    r.max_tokens = 4096;
    return r;
  }

  // The adapter is destroyed on return, before the caller reads the stream, so the stream must not
  // depend on it. A null `cwd` means that no working directory is asked for.
  ProviderResult<ProviderStreamPtr> run(CliKind kind, const ProviderConnection& c,
                                        CompletionRequest r, const fs::path* cwd = nullptr) {
    CliAdapter adapter(kind);
    return rt::block_on(adapter.stream_sessionless_completion(c, std::move(r), cwd));
  }

  std::string args() const { return read(dir_.path() / "args"); }
  std::string env() const { return read(dir_.path() / "env"); }
  std::string input() const { return read(dir_.path() / "stdin"); }

  velk::testing::TempDir dir_;
};

// The standard input expected for request(), without the system text, which each CLI receives in
// its own way. The token limit has no command line option in these runs; it becomes the closing
// sentence, with 4096 taken from max_tokens.
constexpr const char* kPrompt =
    "user message:\nhello\n\ntool message:\n[tool result: {\"a\":2,\"b\":1}]\n\n"
    "Write the answer within roughly 4096 output tokens.";

TEST_F(CliAdapterTest, ClaudeCodeCommandLineAndAnswer) {
  // The two deltas join to "Summary " and lose the trailing blank. Since text was streamed, the
  // result event must not replace it or be added to it.
  auto program = stub(
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Sum"}}})"
      "\n"
      R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"mary "}}})"
      "\n"
      R"({"type":"result","result":"ignored final result"})");
  auto stream = run(CliKind::ClaudeCode, conn(program, " sonnet "), request());
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  // The text arrives as one delta although the program printed two: the output is collected before
  // the stream is handed out.
  EXPECT_EQ(testing::drain(**stream),
            (std::vector<std::string>{R"(TextDelta("Summary"))", "Done"}));
  // The bare | after --tools is an empty argument that has to survive as an argument of its own.
  // The model was given as " sonnet " and is passed on trimmed.
  EXPECT_EQ(args(),
            "-p|\n--safe-mode|\n--output-format|\nstream-json|\n--include-partial-messages|\n"
            "--verbose|\n--tools|\n|\n--permission-mode|\nbypassPermissions|\n"
            "--no-session-persistence|\n--disable-slash-commands|\n--system-prompt|\nSummarise.|\n"
            "--model|\nsonnet|\n");
  EXPECT_EQ(env(), "ENABLE_TOOL_SEARCH=false\n");
  EXPECT_EQ(input(), kPrompt);
}

TEST_F(CliAdapterTest, CodexAndOpenCodeCommandLines) {
  // Codex messages are complete texts, so they are joined by a blank line; the OpenCode parts
  // further down are fragments and are joined with nothing between them.
  auto program = stub(R"({"type":"item.completed","item":{"type":"agent_message","text":"one"}})"
                      "\n"
                      R"({"type":"item.completed","item":{"type":"agent_message","text":"two"}})");
  CompletionRequest no_system = request();
  // With the system message gone, developer_instructions is still passed, as an empty quoted
  // string.
  no_system.messages.erase(no_system.messages.begin());
  // The model name default stands for the CLI's own choice, so no --model appears among the
  // arguments.
  auto stream = run(CliKind::Codex, conn(program, "default"), no_system);
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  EXPECT_EQ(testing::drain(**stream),
            (std::vector<std::string>{R"(TextDelta("one\n\ntwo"))", "Done"}));
  EXPECT_EQ(args(),
            "exec|\n--json|\n--ephemeral|\n--skip-git-repo-check|\n--ignore-user-config|\n"
            "--ignore-rules|\n--disable|\nshell_tool|\n-c|\ndeveloper_instructions=\"\"|\n-|\n");
  EXPECT_EQ(input(), kPrompt);

  program = stub(R"({"type":"text","part":{"text":"Open"}})"
                 "\n"
                 R"({"type":"text","part":{"text":"Code"}})");
  const fs::path work = dir_.path();
  // OpenCode gets the working directory twice, as the --dir argument and as the directory the
  // process starts in.
  stream = run(CliKind::OpenCode, conn(program, "provider/model"), request(), &work);
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  EXPECT_EQ(testing::drain(**stream),
            (std::vector<std::string>{R"(TextDelta("OpenCode"))", "Done"}));
  EXPECT_EQ(args(), "--pure|\nrun|\n--format|\njson|\n--model|\nprovider/model|\n--dir|\n" +
                        work.string() + "|\n");
  // The temporary directory may be reached through a symbolic link, so the recorded directory is
  // compared with the resolved path, while --dir above keeps the path as it was given.
  EXPECT_EQ(read(dir_.path() / "cwd"), fs::canonical(work).string() + "\n");
  // This command line has no argument for the system text, so it goes ahead of the prompt on
  // standard input, under a heading of its own.
  EXPECT_EQ(input(), std::string("System instructions:\nSummarise.\n\nUser request:\n") + kPrompt);
  const std::string vars = env();
  EXPECT_NE(vars.find("OPENCODE_CONFIG_CONTENT={\"$schema\":"), std::string::npos);
  EXPECT_NE(
      vars.find(
          R"("tools":{"apply_patch":false,"bash":false,"edit":false,"glob":false,"grep":false,"lsp":false,"read":false,"skill":false,"todowrite":false,"write":false}})"),
      std::string::npos);
  for (const char* v : {"AUTOUPDATE", "PRUNE", "CLAUDE_CODE", "CLAUDE_CODE_PROMPT",
                        "CLAUDE_CODE_SKILLS", "DEFAULT_PLUGINS", "LSP_DOWNLOAD"})
    EXPECT_NE(vars.find(std::string("OPENCODE_DISABLE_") + v + "=true\n"), std::string::npos) << v;
}

TEST_F(CliAdapterTest, Failures) {
  struct Case {
    const char* name;
    CliKind kind;
    std::string output;
    int exit_code;
    std::string extra;
    std::string expected;
  };
  // An empty `expected` means that only the start of the message is checked, because the JSON
  // parser's own words follow it. In the first case `extra` redirects the script's output, since
  // the heredoc would otherwise still print a newline.
  const Case cases[] = {
      {"silent exit 2", CliKind::ClaudeCode, "", 2, "exec >/dev/null\n",
       "provider request failed: Claude Code summarizer exited with status exit status: 2: no "
       "output"},
      {"oops on stderr", CliKind::Codex, "", 1, "echo '  oops ' >&2\n",
       "provider request failed: Codex CLI summarizer exited with status exit status: 1: oops"},
      {"a line that is not JSON", CliKind::OpenCode,
       R"({"type":"text","part":{"text":"x"}})"
       "\nnot json",
       0, "", ""},
      {"no text", CliKind::Codex, R"({"type":"turn.completed"})", 0, "",
       "provider request failed: Codex summarizer produced no text"},
      {"turn.failed wins over text", CliKind::Codex,
       R"({"type":"item.completed","item":{"type":"agent_message","text":"t"}})"
       "\n"
       R"({"type":"turn.failed"})",
       0, "", "provider request failed: Codex summarizer failed"},
      {"claude error result", CliKind::ClaudeCode,
       R"({"type":"result","is_error":true,"errors":["bad model"]})", 0, "",
       "provider request failed: bad model"},
      // A failed exit shows the CLI's own message, never its JSON events.
      {"failed exit with the CLI's message among its events", CliKind::ClaudeCode,
       R"({"type":"system","subtype":"init","tools":["Read","Write"]})"
       "\n"
       R"({"type":"result","is_error":true,"errors":["Prompt is too long"]})",
       1, "",
       "provider request failed: Claude Code summarizer exited with status exit status: 1: Prompt "
       "is too long"},
      {"failed exit with events but no message", CliKind::Codex,
       R"({"type":"thread.started","thread_id":"t"})", 1, "",
       "provider request failed: Codex CLI summarizer exited with status exit status: 1: no "
       "output"},
      {"failed exit with a long stderr", CliKind::OpenCode, "", 3,
       "i=0; while [ $i -lt 1500 ]; do printf '\\303\\251' >&2; i=$((i+1)); done\n",
       "provider request failed: OpenCode summarizer exited with status exit status: 3: " +
           [] {
             // The script writes 1500 two-byte characters, 3000 bytes in all. The message keeps
             // 500 of them plus an ellipsis, so the limit counts characters and cannot cut one in
             // half.
             std::string e;
             for (int i = 0; i < 500; ++i) e += "\u00e9";
             return e + "\u2026";
           }()},
  };
  for (const auto& c : cases) {
    // Each case rewrites the same script file, which works because the previous run has ended by
    // then.
    auto program = stub(c.output, c.exit_code, c.extra);
    auto stream = run(c.kind, conn(program, ""), request());
    ASSERT_FALSE(stream.has_value()) << c.name;
    if (c.expected.empty()) {
      EXPECT_TRUE(
          stream.error().text().starts_with("provider request failed: Invalid CLI JSON event: "))
          << stream.error().text();
    } else {
      EXPECT_EQ(stream.error().text(), c.expected) << c.name;
    }
  }

  // A program that outlives the limit is stopped.
  auto sleeper = stub("", 0, "sleep 30\n");
  // Goes below the adapter because the time limit can be passed only here. One second against a
  // sleep of 30 forces the timeout, and the error lacks the "provider request failed: " prefix
  // that the adapter's errors carry.
  auto cmd = cli::one_shot_command(conn(sleeper, ""), CliKind::Codex, {}, std::nullopt);
  auto timed_out = rt::block_on(
      cli::run_cli_json_command(std::move(cmd), CliKind::Codex, {}, std::chrono::seconds(1)));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error(), "Codex CLI summarizer timed out after 1s");

  // A program that cannot be started has its own message, distinct from one that starts and exits
  // with a failure. The system's reason follows, so only the beginning is compared.
  auto missing = run(CliKind::OpenCode, conn(dir_.path() / "not-there", ""), request());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().text().starts_with(
      "provider request failed: Failed to launch OpenCode summarizer: "))
      << missing.error().text();
}

TEST_F(CliAdapterTest, ToolsOrImagesStartNothing) {
  auto program = stub("{}");
  CompletionRequest with_tool = request();
  with_tool.tools = {{"t", "d", Json::object()}};
  CompletionRequest with_image = request();
  with_image.images["i"] = ResolvedImage{"image/png", "AA=="};
  // Tools and images are tried separately, as either one alone must be enough to refuse the run.
  for (auto* r : {&with_tool, &with_image}) {
    auto stream = run(CliKind::ClaudeCode, conn(program, ""), *r);
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().text(), "provider transport is not implemented yet");
  }
  CliAdapter adapter(CliKind::Codex);
  // Even a plain request is refused through stream_completion: the CLI adapters serve only the
  // sessionless call that run() uses.
  auto direct = rt::block_on(adapter.stream_completion(conn(program, ""), request()));
  ASSERT_FALSE(direct.has_value());
  EXPECT_EQ(direct.error().text(), "provider transport is not implemented yet");
  // The script writes this file as its first step, so its absence after all three refusals proves
  // that nothing was started.
  EXPECT_FALSE(fs::exists(dir_.path() / "args"));
}

// Inside Flatpak every one-shot run starts on the host through
// flatpak-spawn, its variables passed as --env= and its working directory
// that of flatpak-spawn. The recording flatpak-spawn plays the host.
TEST_F(CliAdapterTest, InsideFlatpakRunsGoThroughFlatpakSpawn) {
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  const fs::path log = dir_.path() / "spawn.log";
  // Logs each call as one line, drops --host, then passes once over the arguments, moving each to
  // the back and stripping --env= on the way. So "--env=A=1 prog -p" becomes "A=1 prog -p", which
  // env turns into a variable and a command. The quoting keeps empty arguments, and exec leaves
  // standard input and the working directory to the program.
  std::ofstream(bin / "flatpak-spawn")
      << "#!/bin/sh\n"
      << "for a in \"$@\"; do printf '%s|' \"$a\"; done >> '" << log.string() << "'\n"
      << "printf '\\n' >> '" << log.string() << "'\n"
      << "[ \"$1\" = --host ] && shift\n"
      << "n=$#\n"
      << "while [ $n -gt 0 ]; do a=$1; shift; case \"$a\" in --env=*) set -- \"$@\" "
         "\"${a#--env=}\";; "
         "*) set -- \"$@\" \"$a\";; esac; n=$((n-1)); done\n"
      << "exec env \"$@\"\n";
  fs::permissions(bin / "flatpak-spawn", fs::perms::owner_all);
  // The recording program has to come first in the search path, but the old path must stay behind
  // it, as the scripts still need env, cat and the like.
  velk::testing::EnvVar path("PATH", bin.string() + ":" + std::getenv("PATH"));
  std::ofstream(dir_.path() / "flatpak-info") << "[Application]\n";
  // Replaces the missing file set by the constructor; from here on commands are built for the
  // host.
  host::set_flatpak_info_path_for_testing(dir_.path() / "flatpak-info");
  // Returns the calls logged since the last check and deletes the log, so each expectation sees
  // only its own run.
  auto spawned = [&] {
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    fs::remove(log);
    return lines;
  };

  auto program = stub(R"({"type":"result","result":"From the host"})");
  auto stream = run(CliKind::ClaudeCode, conn(program, "sonnet"), request());
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  EXPECT_EQ(testing::drain(**stream),
            (std::vector<std::string>{R"(TextDelta("From the host"))", "Done"}));
  // A single line: a configured path is run as it stands, with no which beforehand. The variable
  // travels as an argument because the host process does not inherit the sandbox's environment;
  // env() below shows that it reached the program.
  EXPECT_EQ(spawned(),
            std::vector<std::string>{
                "--host|--env=ENABLE_TOOL_SEARCH=false|" + program.string() +
                "|-p|--safe-mode|--output-format|stream-json|--include-partial-messages|--verbose|"
                "--tools||--permission-mode|bypassPermissions|--no-session-persistence|"
                "--disable-slash-commands|--system-prompt|Summarise.|--model|sonnet|"});
  EXPECT_EQ(env(), "ENABLE_TOOL_SEARCH=false\n");
  EXPECT_EQ(input(), kPrompt);

  // The default program is found by the host's `which`.
  fs::rename(stub(R"({"type":"item.completed","item":{"type":"agent_message","text":"ok"}})"),
             bin / "codex");
  // With no base URL set, the adapter must look up its default program, which accounts for the
  // extra which call in the log.
  ProviderConnection codex;
  codex.model_id = "gpt-5.4";
  ASSERT_TRUE(run(CliKind::Codex, codex, request()).has_value());
  EXPECT_EQ(spawned(),
            (std::vector<std::string>{
                "--host|which|codex|",
                "--host|" + (bin / "codex").string() +
                    "|exec|--json|--ephemeral|--skip-git-repo-check|--ignore-user-config|"
                    "--ignore-rules|--disable|shell_tool|-c|developer_instructions=\"Summarise.\"|"
                    "--model|gpt-5.4|-|"}));

  // The previous script was renamed away, so a new one has to be written at the usual path.
  program = stub(R"({"type":"text","part":{"text":"Open"}})");
  const fs::path work = dir_.path();
  ASSERT_TRUE(run(CliKind::OpenCode, conn(program, "default"), request(), &work).has_value());
  // The variables are compared in order here, the configuration first, whereas the direct run only
  // searched for them in sorted output.
  std::string vars =
      "--host|--env=OPENCODE_CONFIG_CONTENT=" + cli::opencode_summary_config_content() + "|";
  for (const char* v : {"AUTOUPDATE", "PRUNE", "CLAUDE_CODE", "CLAUDE_CODE_PROMPT",
                        "CLAUDE_CODE_SKILLS", "DEFAULT_PLUGINS", "LSP_DOWNLOAD"})
    vars += std::string("--env=OPENCODE_DISABLE_") + v + "=true|";
  EXPECT_EQ(spawned(),
            std::vector<std::string>{vars + program.string() + "|--pure|run|--format|json|--dir|" +
                                     work.string() + "|"});
  // No directory option is passed to flatpak-spawn, so the program can end up here only by
  // inheriting the directory flatpak-spawn was started in.
  EXPECT_EQ(read(dir_.path() / "cwd"), fs::canonical(work).string() + "\n");
}

}  // namespace
}  // namespace velk::assistant::providers
