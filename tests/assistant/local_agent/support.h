// The CLI turn's tests: a real workspace database with a session in it, the
// application double answering the connection and the workspace root, an
// own MCP server runtime built without its transport, a scripted driver
// injected through the driver contract, and the fake CLI program
// (tests/support/fake_cli.py) named as the connection's command.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "assistant/local_agent/cli_process.h"
#include "assistant/local_agent/message.h"
#include "assistant/local_agent/turn.h"
#include "assistant/store/repository.h"
#include "core/host_command.h"
#include "core/json.h"
#include "core/runtime.h"
#include "support/eventually.h"
#include "support/recording_emitter.h"
#include "support/recording_services.h"
#include "support/temp_home.h"

namespace velk::assistant::local_agent::testing {

namespace fs = std::filesystem;
namespace cp = content_part;

using velk::testing::ok;
using velk::testing::RecordingEmitter;

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether a process with that pid lives (a zombie counts as gone: it has
// ended, and who reaps an orphan is the system's business).
inline bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Holds the driver at its first text delta until released, for what the
// program does while the driver is busy.
class HoldingEmitter : public RecordingEmitter {
 public:
  void emit(std::string_view name, const Json& payload) override {
    if (payload["event"]["type"] == "assistant_delta" && !held_.exchange(true)) released_.wait();
    RecordingEmitter::emit(name, payload);
  }
  void release() { release_.set_value(); }

 private:
  std::atomic<bool> held_{false};
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

// Python for a program whose output outruns a held driver: `data` (bytes)
// is written without blocking until the output stops moving for 5 s, how
// much was taken then goes to `dir`/progress, and the rest follows.
inline std::string python_flood(const std::filesystem::path& dir) {
  const std::string tmp = (dir / "progress.tmp").string();
  return "os.set_blocking(1, False)\n"
         "written, full = 0, False\n"
         "while written < len(data) and not full:\n"
         "    try:\n"
         "        written += os.write(1, data[written:written + 65536])\n"
         "    except BlockingIOError:\n"
         "        full = not select.select([], [1], [], 5)[1]\n"
         "with open('" +
         tmp +
         "', 'w') as f:\n"
         "    json.dump({'written': written, 'total': len(data), 'full': full}, f)\n"
         "os.replace('" +
         tmp + "', '" + (dir / "progress").string() +
         "')\n"
         "os.set_blocking(1, True)\n"
         "while written < len(data):\n"
         "    written += os.write(1, data[written:written + 65536])\n";
}

// What python_flood recorded: its output stopped moving far short of the
// 192 MiB it had to write.
inline void expect_flood_held_back(const Json& progress) {
  EXPECT_TRUE(progress["full"].get<bool>()) << progress.dump();
  EXPECT_LT(progress["written"].get<std::int64_t>(), std::int64_t{128} << 20) << progress.dump();
}

// One attempt of the scripted driver.
using Step = std::function<boost::asio::awaitable<DriverResult>(DriverCall&)>;

// What the turn handed the driver, per attempt.
struct SeenCall {
  std::optional<ClaudeSession> claude;
  bool had_message = false;
  std::optional<std::string> cli_session_id;  // in the session as handed over
  std::string base_url;
  std::string token;
};

class ScriptedDriver final : public CliDriver {
 public:
  std::deque<Step> steps;
  std::vector<SeenCall> seen;

  boost::asio::awaitable<DriverResult> run(DriverCall& call) override {
    seen.push_back({call.claude, call.assistant_message.has_value(),
                    call.session.context.cli_session_id, call.mcp_base_url, call.mcp_token});
    if (steps.empty()) co_return std::unexpected(LocalAgentRunError::failed("no step scripted"));
    auto step = std::move(steps.front());
    steps.pop_front();
    co_return co_await step(call);
  }
};

// Fails with the CLI's text.
inline Step fails(std::string text) {
  return [text](DriverCall&) -> boost::asio::awaitable<DriverResult> {
    co_return std::unexpected(LocalAgentRunError::failed(text));
  };
}

// Creates (or continues) the assistant message, writes `text`, completes it.
inline Step answers(std::string text, std::optional<RunUsage> usage = std::nullopt) {
  return [text, usage](DriverCall& call) -> boost::asio::awaitable<DriverResult> {
    auto message = co_await ensure_assistant_message_slot(call.deps, call.session, call.run_id,
                                                          "claude-code", call.assistant_message);
    if (!message) co_return std::unexpected(message.error());
    std::vector<ContentPart> parts{cp::Text{text}};
    auto done = co_await finalize_assistant_message_from_parts(call.deps, call.session, call.run_id,
                                                               *message, parts);
    if (!done) co_return std::unexpected(done.error());
    co_return usage;
  };
}

class CliTurnTest : public ::testing::Test {
 protected:
  CliTurnTest() {
    host::set_flatpak_info_path_for_testing(cli_dir_.path() / "no-flatpak-info");
    auto pool = rt::block_on(open_workspace_db(workspace_.path()));
    EXPECT_TRUE(pool) << pool.error();
    deps_.db = *pool;
    deps_.app.events = emitter_;
    deps_.app.services_double = services_;
    services_->roots["w1"] = workspace_.path();
    // The fake CLI under the name a connection's command gives.
    const fs::path wrapper = cli_dir_.path() / "agent";
    std::ofstream(wrapper) << "#!/bin/sh\nexec python3 '" << VELK_SOURCE_DIR
                           << "/tests/support/fake_cli.py' '" << cli_dir_.path().string()
                           << "' \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    connection("cli", "claude-code");
    SessionContext context;
    context.workspace_id = "w1";
    session_ = ok(store::create_session(deps_.db, SessionKind::Interactive, std::nullopt, context));
    server_ = std::make_shared<local_mcp::LocalMcpRuntime>(deps_.app, "http://127.0.0.1:9/mcp",
                                                           rt::CancellationToken{},
                                                           std::make_shared<local_mcp::Bindings>());
    seams_.own_server = [this](const AppHandle&)
        -> boost::asio::awaitable<
            std::expected<std::shared_ptr<local_mcp::LocalMcpRuntime>, std::string>> {
      co_return server_;
    };
    seams_.drivers[CliProviderRuntime::Kind::ClaudeCode] = driver_;
  }
  ~CliTurnTest() override { host::reset_flatpak_info_path_for_testing(); }

  void connection(const std::string& id, const std::string& protocol) {
    ProviderConnection c;
    c.id = id;
    c.protocol_id = protocol;
    c.model_id = "sonnet";
    c.base_url = (cli_dir_.path() / "agent").string();
    services_->connections[id] = c;
  }

  // The fake CLI's script for its n-th start (0: every start without one).
  void script(int n, const std::vector<Json>& steps) {
    std::ofstream out(cli_dir_.path() /
                      (n ? "script-" + std::to_string(n) + ".jsonl" : "script.jsonl"));
    for (const auto& s : steps) out << s.dump() << "\n";
  }
  // The fake's record of its n-th start, once it is there (the fakes write
  // it whole, under its final name at the end); a test failure naming the
  // records that are there, and an empty object, when it never comes.
  Json call_record(int n) {
    const fs::path path = cli_dir_.path() / ("call-" + std::to_string(n) + ".json");
    std::optional<Json> record;
    velk::testing::eventually([&] {
      if (auto parsed = json::parse(read_file(path)); parsed && parsed->is_object())
        record = std::move(*parsed);
      return record.has_value();
    });
    if (record) return std::move(*record);
    std::string present;
    for (const auto& entry : fs::directory_iterator(cli_dir_.path()))
      present += " " + entry.path().filename().string();
    ADD_FAILURE() << "no start record " << path.filename()
                  << "; the fake's folder holds:" << present;
    return Json::object();
  }

  // One attempt of a driver alone, for what the turn around it would retry
  // or recover, on a new run of `connection` (kept in last_run_).
  DriverResult drive_alone(CliDriver& driver, const std::string& connection,
                           const std::string& protocol, std::optional<AssistantMessage>& slot,
                           rt::CancellationToken cancel) {
    const auto r = stored_run(connection, protocol);
    last_run_ = r.id;
    std::optional<AssistantMessage> trigger;
    DriverCall call{.deps = deps_,
                    .session = session_,
                    .connection = services_->connections[connection],
                    .run_id = r.id,
                    .cancel = std::move(cancel),
                    .trigger = RunTrigger::UserMessage,
                    .assistant_message = slot,
                    .trigger_message = trigger,
                    .mcp_base_url = "http://127.0.0.1:9/mcp",
                    .mcp_token = "token-1"};
    return rt::block_on(driver.run(call));
  }

  AssistantRun stored_run(const std::string& connection = "cli",
                          const std::string& protocol = "claude-code") {
    return ok(store::create_run(deps_.db, session_.id, RunStatus::Queued, RunTrigger::UserMessage,
                                connection, protocol, "sonnet", std::nullopt, std::nullopt));
  }
  AssistantMessage message(MessageRole role, std::vector<ContentPart> content) {
    return ok(store::create_message(deps_.db, session_.id, role, std::move(content), std::nullopt));
  }
  AssistantRun run(const std::string& id) { return *ok(store::get_run(deps_.db, id)); }
  AssistantSession session() { return *ok(store::get_session(deps_.db, session_.id)); }
  std::vector<AssistantMessage> messages() {
    return ok(store::list_messages(deps_.db, session_.id));
  }
  void set_cli_session(std::optional<std::string> id, std::optional<std::string> provider) {
    session_.context.cli_session_id = std::move(id);
    session_.context.cli_session_provider = std::move(provider);
    session_ = ok(store::update_session(deps_.db, session_));
  }

  EngineResult<> turn(const std::optional<std::string>& run_id,
                      std::optional<std::string> user_message_id = {},
                      rt::CancellationToken cancel = {}, const std::string& connection = "cli") {
    RunTurnInput input{.session_id = session_.id,
                       .connection_id = connection,
                       .run_id = run_id,
                       .user_message_id = std::move(user_message_id),
                       .cancel = std::move(cancel)};
    return rt::block_on(run_session_turn(deps_, std::move(input), seams_));
  }

  std::string last_run_;  // the run of the last drive_alone
  ::velk::testing::TempHome home_;
  ::velk::testing::TempDir workspace_{"velk-cli-ws"};
  ::velk::testing::TempDir cli_dir_{"velk-fake-cli"};
  std::shared_ptr<RecordingEmitter> emitter_ = std::make_shared<RecordingEmitter>();
  std::shared_ptr<::velk::testing::RecordingServices> services_ =
      std::make_shared<::velk::testing::RecordingServices>();
  std::shared_ptr<ScriptedDriver> driver_ = std::make_shared<ScriptedDriver>();
  std::shared_ptr<local_mcp::LocalMcpRuntime> server_;
  TurnSeams seams_;
  AssistantDeps deps_;
  AssistantSession session_;
};

}  // namespace velk::assistant::local_agent::testing
