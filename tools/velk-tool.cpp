// velk-tool: runs one tool call through the tool router without a model, so
// tools are tested end to end. Start-up is velk-cmd's.
//
// The first input line names the call:
//   {"tool": name, "params": {...}, "session": <AssistantSession>,
//    "runId": "...", "toolCallId": "..." (optional),
//    "workspaceRoot": "/path" (optional; else the root the workspace index
//    gives for the session context's agentWorkspaceId)}
// With a workspace root, its database is opened and the session is stored
// in it (under a new id, with the given kind, title and context), as the
// tools find sessions there.
// Every later line is a velk-cmd command ({"id", "cmd", "args"}), answered
// as velk-cmd answers, or {"cancel": true}, which cancels the run.
// Output: {"event": name, "payload": value} for every event, the commands'
// answers, and last the call's own {"ok": result} or {"err": text} with the
// run's notices beside it as "notices". The tool exits when the call ends.
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/app_state.h"
#include "app/startup.h"
#include "assistant/records/session.h"
#include "assistant/store/repository.h"
#include "assistant/tools/router.h"
#include "commands/command_table.h"
#include "core/codec.h"
#include "core/json.h"
#include "core/log.h"
#include "core/runtime.h"
#include "line_output.h"

namespace {

using velk::Json;
namespace tools = velk::assistant::tools;

using velk::driver::Output;
using velk::driver::Pending;
using velk::driver::PrintingEmitter;

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 2;
}

}  // namespace

int main() {
  if (auto r = velk::log::init(); !r) return fail(r.error());
  std::string first;
  if (!std::getline(std::cin, first)) return fail("Expected the tool call on the first line.");
  auto call = velk::json::parse(first);
  if (!call || !call->is_object() || !call->contains("tool") || !(*call)["tool"].is_string())
    return fail("The first line must be an object with a string \"tool\".");
  auto session = velk::json::from_value<velk::assistant::AssistantSession>(
      call->contains("session") ? (*call)["session"] : Json::object());
  if (!session) return fail("Invalid session: " + session.error());

  Output out;
  auto emitter = std::make_shared<PrintingEmitter>(out);
  auto app = velk::startup::build_headless(emitter);
  if (!app) return fail(app.error());

  std::optional<std::filesystem::path> root;
  if (call->contains("workspaceRoot") && (*call)["workspaceRoot"].is_string())
    root = std::filesystem::path((*call)["workspaceRoot"].get<std::string>());
  else if (session->context.agent_workspace_id)
    root = app->state->workspace_root(*session->context.agent_workspace_id);

  std::shared_ptr<velk::db::Pool> pool;
  if (root) {
    auto opened = velk::rt::block_on(velk::open_workspace_db(*root));
    if (!opened) return fail(opened.error());
    pool = *opened;
    auto created = velk::rt::block_on(velk::assistant::store::create_session(
        pool, session->kind, session->title, session->context));
    if (!created) return fail(created.error());
    session->id = created->id;
  }

  std::string run_id = call->value("runId", std::string("run"));
  std::optional<std::string> tool_call_id;
  if (call->contains("toolCallId") && (*call)["toolCallId"].is_string())
    tool_call_id = (*call)["toolCallId"].get<std::string>();
  velk::rt::CancellationToken token;
  auto context = tools::ToolExecutionContext::build(
      session->id, run_id, tool_call_id, token, session->context, root, tools::RunLists::create());
  tools::AssistantDeps deps{pool, *app};
  std::string name = (*call)["tool"].get<std::string>();
  Json params = call->contains("params") ? (*call)["params"] : Json::object();

  Pending pending;
  std::thread reader([&] {
    std::string text;
    while (std::getline(std::cin, text)) {
      if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
      auto req = velk::json::parse(text);
      if (!req || !req->is_object()) continue;
      if (req->value("cancel", false)) {
        token.cancel();
        continue;
      }
      if (!req->contains("cmd") || !(*req)["cmd"].is_string()) continue;
      velk::Call c;
      c.name = (*req)["cmd"].get<std::string>();
      c.args =
          req->contains("args") && (*req)["args"].is_object() ? (*req)["args"] : Json::object();
      auto id = std::make_shared<Json>(req->contains("id") ? (*req)["id"] : Json(nullptr));
      pending.add();
      c.reply = [&out, &pending, id](velk::CallResult r) {
        Json line = Json::object();
        line["id"] = *id;
        if (r)
          line["ok"] = *r;
        else
          line["err"] = r.error();
        out.line(line);
        pending.done();
      };
      std::string cmd = c.name;
      if (!velk::dispatch(*app, std::move(c))) {
        Json line = Json::object();
        line["id"] = *id;
        line["err"] = velk::command_not_found(cmd);
        out.line(line);
        pending.done();
      }
    }
  });
  reader.detach();

  auto result = velk::rt::block_on(
      tools::router::execute_tool_until_cancelled(deps, context, name, std::move(params)));
  Json line = Json::object();
  if (result)
    line["ok"] = *result;
  else
    line["err"] = result.error();
  line["notices"] = velk::json::to_value(context.take_notices());
  // Events the call's guards emit from tasks of their own come first.
  velk::rt::block_on([]() -> boost::asio::awaitable<void> {
    co_await velk::rt::sleep(std::chrono::milliseconds(50));
  }());
  pending.wait();
  out.line(line);
  deps.db.reset();
  pool.reset();
  velk::startup::shutdown_headless(*app);
  std::fflush(stdout);
  // The reader thread may still wait on standard input.
  _exit(0);
}
