// The own MCP server's `tools/call` of fs_list as a CLI's MCP client meets
// it inside a turn (a bound run's token, the session's workspace as the
// listed folder), against the MCP SDK's own minimal server doing the same
// work, called by the same SDK client in the same process, in alternating
// rounds (bench/mcp_call.mjs is both the client and that server).
//
// Sizes: a listing of 200 entries (fs_list's default limit) and of 2,000
// (ten times it, fs_list's largest), from one folder of 2,000 files. Two
// baselines: the minimal server answering the value both as text and as
// structuredContent, as the own server does (the same answer), and as text
// alone (what the SDK's examples send).
//
// usage: bench_mcp_call [calls per round] [rounds]; needs node and the npm
// test peers (scripts/setup-deps.sh --tests).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "assistant/local_mcp/runtime.h"
#include "assistant/store/repository.h"
#include "command_call.h"
#include "config/config_manager.h"
#include "core/json.h"
#include "core/log.h"
#include "core/process.h"
#include "core/runtime.h"

namespace {

namespace fs = std::filesystem;
using velk::Json;

const fs::path kSource = VELK_SOURCE_DIR;

velk::proc::Child spawn_node(std::vector<std::string> args) {
  velk::proc::Command cmd;
  cmd.program = "node";
  cmd.args = std::move(args);
  cmd.args.insert(cmd.args.begin(), (kSource / "bench" / "mcp_call.mjs").string());
  auto child = velk::proc::Child::spawn(std::move(cmd));
  if (!child) {
    std::fprintf(stderr, "node: %s\n", child.error().message.c_str());
    std::exit(1);
  }
  return std::move(*child);
}

Json next_line(velk::proc::Child& child) {
  auto line = velk::rt::block_on(child.read_line_stdout());
  if (!line) {
    std::fprintf(stderr, "node ended early: %s\n", child.collected_stderr().c_str());
    std::exit(1);
  }
  auto parsed = velk::json::parse(*line);
  if (!parsed) {
    std::fprintf(stderr, "node wrote: %s\n", line->c_str());
    std::exit(1);
  }
  return *parsed;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 40;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
  if (!fs::exists(kSource / "tests/npm/node_modules/@modelcontextprotocol/sdk")) {
    std::fprintf(stderr, "the npm test peers are missing: scripts/setup-deps.sh --tests\n");
    return 1;
  }
  const fs::path home =
      fs::temp_directory_path() / ("velk-bench-mcp-" + std::to_string(::getpid()));
  fs::create_directories(home / "home");
  ::setenv("VELK_HOME", (home / "velk-home").c_str(), 1);
  ::setenv("HOME", (home / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "home" / ".config").c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent-velk-bench", 1);
  ::setenv("VELK_LOG", "error", 1);
  (void)velk::log::init();

  auto manager = velk::ConfigManager::create();
  if (!manager) {
    std::fprintf(stderr, "configuration: %s\n", manager.error().text().c_str());
    return 1;
  }
  auto index = velk::WorkspaceIndex::scan(manager->get());
  velk::AppHandle app;
  app.state = std::make_shared<velk::AppState>(std::move(*manager), std::move(index));
  const std::string workspace =
      velk::bench::ok(app, "workspace_create", {{"title", "Bench"}}).get<std::string>();
  const auto root = app.state->workspace_root(workspace);
  auto pool = velk::rt::block_on(app.state->workspace_db(workspace));
  if (!root || !pool) {
    std::fprintf(stderr, "the workspace did not open\n");
    return 1;
  }
  // The folder listed: the run's workspace, 2,000 files in all.
  const fs::path listed = *root / "files";
  fs::create_directories(listed);
  for (int i = 0; i < 2000; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "source-file-%05d.txt", i);
    std::ofstream(listed / name) << i;
  }

  // A session of the workspace's manager agent, as a CLI turn runs it.
  velk::assistant::SessionContext context;
  context.workspace_id = workspace;
  context.automation_id = "m";
  context.agent_workspace_id = workspace;
  velk::assistant::WorkspaceAgentSummary agent;
  agent.agent_definition_id = "m";
  agent.is_default = true;
  context.workspace_agents = {agent};
  auto session = velk::rt::block_on(velk::assistant::store::create_session(
      *pool, velk::assistant::SessionKind::Interactive, std::nullopt, context));
  auto runtime = velk::rt::block_on(velk::assistant::local_mcp::ensure_started(app));
  if (!session || !runtime) {
    std::fprintf(stderr, "session or server: %s\n",
                 session ? runtime.error().c_str() : session.error().c_str());
    return 1;
  }
  auto guard = (*runtime)->bind_run(velk::assistant::local_mcp::ToolBinding{
      session->id, "bench-run", *pool, {}, velk::assistant::tools::RunLists::create()});

  auto same = spawn_node({"serve", listed.string(), "both"});
  auto text = spawn_node({"serve", listed.string(), "text"});
  auto url_of = [](velk::proc::Child& c) {
    return "http://127.0.0.1:" + std::to_string(next_line(c)["port"].get<int>()) + "/mcp";
  };
  const Json targets = Json::array({
      Json{{"label", "own"}, {"url", (*runtime)->base_url()}, {"token", guard.token()}},
      Json{{"label", "same"}, {"url", url_of(same)}},
      Json{{"label", "text"}, {"url", url_of(text)}},
  });

  // The folder's path for the own server: relative to the workspace root.
  int status = 0;
  for (int limit : {200, 2000}) {
    auto driver = spawn_node({"drive", velk::json::dump(targets), std::to_string(calls),
                              std::to_string(rounds), std::to_string(limit), "files"});
    std::map<std::string, std::vector<double>> ms;
    std::vector<double> to_same, to_text;
    Json sizes;
    for (;;) {
      Json line = next_line(driver);
      if (line.contains("sizes")) {
        sizes = line["sizes"];
        break;
      }
      for (const char* k : {"own", "same", "text"}) ms[k].push_back(line[k].get<double>());
      to_same.push_back(line["own"].get<double>() / line["same"].get<double>());
      to_text.push_back(line["own"].get<double>() / line["text"].get<double>());
    }
    (void)velk::rt::block_on(driver.wait());
    if (sizes["own"]["entries"] != sizes["same"]["entries"]) {
      std::fprintf(stderr, "the listings differ: %s\n", velk::json::dump(sizes).c_str());
      status = 1;
    }
    const auto [slo, shi] = std::minmax_element(to_same.begin(), to_same.end());
    const auto [tlo, thi] = std::minmax_element(to_text.begin(), to_text.end());
    std::printf(
        "mcp_call: fs_list of %d entries, %d calls x %d rounds, median call: own %.3f ms (%lld "
        "bytes), "
        "SDK minimal server %.3f ms with the same answer, %.3f ms text alone (%lld bytes); "
        "ratio %.2f (rounds %.2f-%.2f), against text alone %.2f (rounds %.2f-%.2f)\n",
        sizes["own"]["entries"].get<int>(), calls, rounds, median(ms["own"]),
        sizes["own"]["bytes"].get<long long>(), median(ms["same"]), median(ms["text"]),
        sizes["text"]["bytes"].get<long long>(), median(to_same), *slo, *shi, median(to_text), *tlo,
        *thi);
  }
  same.kill();
  text.kill();
  (void)velk::rt::block_on(same.wait());
  (void)velk::rt::block_on(text.wait());
  std::error_code ec;
  fs::remove_all(home, ec);
  return status;
}
