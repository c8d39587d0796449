/*
 * Runs the velk-tool program for a test in one of two ways. run_velk_tool sends one call, waits
 * for the program to finish and sorts its output into events and a result. ToolSession keeps the
 * child running so that a test can trade lines with it through send() and next(), which block the
 * calling thread. Both ways start the same command and report a failed start as a test failure
 * without throwing, so callers go on with empty results.
 */
#include "support/tool_driver.h"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <sstream>

#include "core/runtime.h"

namespace velk::testing {

namespace {

proc::Command tool_command(const TempHome& home) {
  proc::Command cmd;
  cmd.program = VELK_TOOL_PATH;
  cmd.env_set = {{"VELK_HOME", home.velk_home().string()},
                 {"HOME", home.user_home().string()},
                 {"XDG_CONFIG_HOME", home.config_home().string()},
                 {"VELK_LOG", "error"}};
  return cmd;
}

}  // namespace

Json tool_session(const Json& context_overrides) {
  Json context = {{"workspaceId", "w"},
                  {"automationId", "m"},
                  {"workspaceAgents", Json::array({{{"id", "r1"},
                                                    {"agentDefinitionId", "m"},
                                                    {"displayName", "Manager"},
                                                    {"role", "manager"},
                                                    {"isDefault", true}}})}};
  // Overrides replace whole top-level keys and are not merged deeper: passing workspaceAgents
  // drops the default manager entry.
  for (const auto& [k, v] : context_overrides.items()) context[k] = v;
  return {{"id", "s1"},
          {"kind", "interactive"},
          {"context", context},
          {"createdAt", 1},
          {"updatedAt", 1}};
}

ToolRun run_velk_tool(const TempHome& home, const Json& call, int timeout_s) {
  auto cmd = tool_command(home);
  cmd.stdin_data = json::dump(call) + "\n";
  proc::RunOptions opts;
  opts.timeout = std::chrono::seconds(timeout_s);
  auto out = proc::run_blocking(std::move(cmd), opts);
  ToolRun run;
  if (!out) {
    ADD_FAILURE() << "velk-tool did not run: " << out.error().message;
    return run;
  }
  EXPECT_EQ(out->exit_code, 0) << out->stderr_text;
  std::istringstream lines(out->stdout_text);
  std::string line;
  while (std::getline(lines, line)) {
    auto v = json::parse(line);
    if (!v) {
      ADD_FAILURE() << "velk-tool printed a line that is not JSON: " << line;
      continue;
    }
    if (v->contains("event")) run.events.push_back((*v)["payload"]);
    run.lines.push_back(*v);
  }
  // The last line counts as the result, whatever it holds. Two event lines followed by an answer
  // give two entries in `events`, three in `lines`, and the answer here.
  if (!run.lines.empty()) run.result = run.lines.back();
  return run;
}

struct ToolSession::Impl {
  std::optional<proc::Child> child;
};

ToolSession::ToolSession(const TempHome& home, const Json& call) : impl_(std::make_unique<Impl>()) {
  // If the start fails, `child` stays empty; send(), next() and the destructor check for that and
  // do nothing.
  auto child = proc::Child::spawn(tool_command(home));
  if (!child) {
    ADD_FAILURE() << "velk-tool did not start: " << child.error().message;
    return;
  }
  impl_->child.emplace(std::move(*child));
  send(call);
}

// The tool is stopped and waited for: until it has exited it holds the
// home's instance lock, and the next velk-tool of the test would find the
// home in use.
ToolSession::~ToolSession() {
  if (!impl_ || !impl_->child) return;
  impl_->child->kill();
  (void)rt::block_on(impl_->child->wait());
}

void ToolSession::send(const Json& line) {
  if (!impl_->child) return;
  auto r = rt::block_on(impl_->child->write_stdin(json::dump(line) + "\n"));
  EXPECT_TRUE(r) << "writing to velk-tool failed";
}

std::optional<Json> ToolSession::next(std::chrono::seconds wait) {
  if (!impl_->child) return std::nullopt;
  using namespace boost::asio::experimental::awaitable_operators;
  // The child and the wait are parameters and not captures, because a coroutine's captures stay in
  // the lambda object while its parameters live in the coroutine frame. The child is still a
  // reference, which holds because block_on returns only after the read is over.
  auto read = [](proc::Child& c,
                 std::chrono::seconds wait) -> boost::asio::awaitable<std::optional<std::string>> {
    // Races the read against a timer and cancels the loser. Index 0 means the read came first;
    // otherwise the time ran out, which gives nullopt and no test failure.
    auto r = co_await (c.read_line_stdout() || rt::sleep(wait));
    if (r.index() == 0) co_return std::get<0>(r);
    co_return std::nullopt;
  };
  auto line = rt::block_on(read(*impl_->child, wait));
  if (!line) return std::nullopt;
  auto v = json::parse(*line);
  // A bad line also gives nullopt, but unlike a timeout it fails the test.
  if (!v) {
    ADD_FAILURE() << "velk-tool printed a line that is not JSON: " << *line;
    return std::nullopt;
  }
  return *v;
}

}  // namespace velk::testing
