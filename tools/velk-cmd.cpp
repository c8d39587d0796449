// velk-cmd: drives the backend without a window. One JSON object per input
// line, {"cmd": "<name>", "args": {...}} (an optional "id" is echoed back);
// one output line per answer, {"ok": value} or {"err": "text"}, plus
// {"event": name, "payload": value} for every event the backend emits and
// {"channel": name, "message": value} for messages of a per-call channel
// (an argument given as {"$channel": "<name>"}). Commands run concurrently
// as in the app; at the end of the input every answer still owed is awaited.
//
// Start-up is the app's own (instance lock, configuration, detected CLIs,
// workspace index). With --setup the background work the window starts
// once shown runs too: the default skill source's refresh, workspace
// storage with the scheduler, the agent runner and the update check.
// With --automation, as in the window, the updater's test seams are read
// from the environment (updates/updates.h).
#include <condition_variable>
#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "app/app.h"
#include "app/app_state.h"
#include "app/setup.h"
#include "app/startup.h"
#include "commands/command_table.h"
#include "core/heap.h"
#include "core/json.h"
#include "core/log.h"
#include "core/process.h"
#include "core/runtime.h"
#include "line_output.h"
#include "mcp/oauth_sessions.h"
#include "updates/updates.h"

namespace {

using velk::Json;

using velk::driver::Output;
using velk::driver::Pending;
using velk::driver::PrintingEmitter;

class PrintingChannel : public velk::Channel {
 public:
  PrintingChannel(Output& out, std::string name) : out_(out), name_(std::move(name)) {}
  void send(const Json& message) override {
    Json line = Json::object();
    line["channel"] = name_;
    line["message"] = message;
    out_.line(line);
  }

 private:
  Output& out_;
  std::string name_;
};

// Takes the answer over: a page of history is not copied on its way out.
Json answer(const Json* id, velk::CallResult r) {
  Json line = Json::object();
  if (id) line["id"] = *id;
  if (r)
    line["ok"] = std::move(*r);
  else
    line["err"] = std::move(r.error());
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: the keeper is forked from what is still a small process.
  velk::proc::start_group_keeper();
  velk::proc::raise_descriptor_limit();
  velk::heap::bound_arenas();
  bool run_setup = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--setup") {
      run_setup = true;
    } else if (std::string(argv[i]) == "--automation") {
      velk::app_updates::honour_update_test_environment();
      velk::mcp::honour_oauth_test_environment();
    } else {
      std::fprintf(stderr, "Unknown option: %s\n", argv[i]);
      return 2;
    }
  }
  if (auto r = velk::log::init(); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  Output out;
  auto emitter = std::make_shared<PrintingEmitter>(out);
  auto app = velk::startup::build_headless(emitter);
  if (!app) {
    std::fprintf(stderr, "%s\n", app.error().c_str());
    return 1;
  }
  std::shared_future<void> storage_ready;
  if (run_setup) storage_ready = velk::setup::run_setup_hook(*app);
  Pending pending;

  velk::ChannelResolver channels = [&out](const Json& v) -> std::shared_ptr<velk::Channel> {
    if (!v.is_object() || v.size() != 1 || !v.contains("$channel") || !v["$channel"].is_string())
      return nullptr;
    return std::make_shared<PrintingChannel>(out, v["$channel"].get<std::string>());
  };

  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto parsed = velk::json::parse(text);
    if (!parsed) {
      out.line(answer(nullptr, std::unexpected("Invalid request: " + parsed.error().text())));
      continue;
    }
    const Json& req = *parsed;
    const Json* id = req.is_object() && req.contains("id") ? &req["id"] : nullptr;
    if (!req.is_object() || !req.contains("cmd") || !req["cmd"].is_string()) {
      out.line(answer(id, std::unexpected(std::string(
                              "Invalid request: expected an object with a string \"cmd\"."))));
      continue;
    }
    velk::Call call;
    call.name = req["cmd"].get<std::string>();
    call.args = req.contains("args") && req["args"].is_object() ? req["args"] : Json::object();
    call.channels = channels;
    auto id_copy = id ? std::make_shared<Json>(*id) : nullptr;
    pending.add();
    call.reply = [&out, &pending, id_copy](velk::CallResult r) {
      out.line(answer(id_copy.get(), std::move(r)));
      pending.done();
    };
    std::string name = call.name;
    if (!velk::dispatch(*app, std::move(call))) {
      out.line(answer(id_copy.get(), std::unexpected(velk::command_not_found(name))));
      pending.done();
    }
  }
  pending.wait();
  // Storage work is left to finish (its writes are never cut short); the
  // skill refresh, the runner and the update check are not waited for.
  if (storage_ready.valid()) storage_ready.wait();
  velk::startup::shutdown_headless(*app);
  return 0;
}
