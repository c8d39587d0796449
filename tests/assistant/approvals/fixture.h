// A started application state with one real workspace, the application's
// shell-approval service installed, a recording event emitter, and tool
// calls run as the engine runs them (raced against the run's token).
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "assistant/approvals/registry.h"
#include "assistant/tools/router.h"
#include "assistant/tools/shell_approvals.h"
#include "commands/workspace_commands_fixture.h"
#include "core/json.h"
#include "core/runtime.h"
#include "support/eventually.h"

namespace velk::testing {

class RecordingEvents : public EventEmitter {
 public:
  struct Event {
    std::string name;
    Json payload;
  };
  void emit(std::string_view name, const Json& payload) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), payload});
  }
  std::vector<Event> all() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The events whose name starts with `prefix`, as "name payload" lines.
  std::vector<std::string> trail(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& e : all())
      if (e.name.starts_with(prefix)) out.push_back(e.name + " " + json::dump(e.payload));
    return out;
  }
  // The payload of the n-th event with this name (0-based), waiting for it.
  Json nth(std::string_view name, std::size_t n = 0) {
    Json found;
    bool seen = eventually([&] {
      std::size_t i = 0;
      for (const auto& e : all())
        if (e.name == name && i++ == n) {
          found = e.payload;
          return true;
        }
      return false;
    });
    EXPECT_TRUE(seen) << "no event " << name << " #" << n;
    return found;
  }
  void clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<Event> events_;
};

using ToolResult = std::expected<Json, std::string>;

class ApprovalsTest : public WorkspaceCommandsTest {
 protected:
  ApprovalsTest() {
    app_.events = events_;
    assistant::tools::set_shell_approvals(assistant::approvals::registry_shell_approvals());
    ws_ = create();
    agent_ = load(ws_).default_agent_id;
  }
  ~ApprovalsTest() override { assistant::tools::set_shell_approvals(nullptr); }

  // The context of a call of the workspace's default agent, with the
  // agent's saved capabilities and a restricted shell.
  assistant::tools::ToolExecutionContext context(
      std::string run_id, rt::CancellationToken token = {},
      assistant::tools::RunLists lists = assistant::tools::RunLists::create()) {
    assistant::SessionContext s;
    s.workspace_id = ws_;
    s.agent_workspace_id = ws_;
    s.automation_id = agent_;
    const WorkspaceConfig config = load(ws_);
    s.execution = config.find_agent(agent_)->execution;
    s.execution.shell.mode = ShellAccessMode::Restricted;
    s.execution.sandbox.session_bus = SandboxSessionBusConfig::Deny;
    return assistant::tools::ToolExecutionContext::build("s", std::move(run_id), "c", token, s,
                                                         root(ws_), std::move(lists));
  }

  std::future<ToolResult> start_tool(assistant::tools::ToolExecutionContext c, std::string tool,
                                     Json params) {
    auto promise = std::make_shared<std::promise<ToolResult>>();
    auto future = promise->get_future();
    auto task = [](assistant::tools::AssistantDeps deps, assistant::tools::ToolExecutionContext c,
                   std::string tool, Json params,
                   std::shared_ptr<std::promise<ToolResult>> p) -> boost::asio::awaitable<void> {
      auto r = co_await assistant::tools::router::execute_tool_until_cancelled(deps, c, tool,
                                                                               std::move(params));
      p->set_value(std::move(r));
    };
    rt::spawn(task(assistant::tools::AssistantDeps{nullptr, app_}, std::move(c), std::move(tool),
                   std::move(params), promise));
    return future;
  }

  std::shared_ptr<RecordingEvents> events_ = std::make_shared<RecordingEvents>();
  std::string ws_;
  std::string agent_;
};

}  // namespace velk::testing
