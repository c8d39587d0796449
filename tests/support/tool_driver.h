// Driving velk-tool (one tool call without a model) from tests: in one go,
// or line by line for calls that wait for the user.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/process.h"
#include "support/temp_home.h"

namespace velk::testing {

// A session record for the call's first line: a session of the workspace's
// default agent "m", bound to the workspace id "w".
Json tool_session(const Json& context_overrides = Json::object());

struct ToolRun {
  std::vector<Json> events;  // payloads of the "assistant://event" lines, in order
  std::vector<Json> lines;   // every line
  Json result;               // the call's own last line ({"ok"} or {"err"}, with "notices")
};

// Runs one call to its end; `call` is the first line's object.
ToolRun run_velk_tool(const TempHome& home, const Json& call, int timeout_s = 120);

// A running velk-tool that the test feeds line by line.
class ToolSession {
 public:
  ToolSession(const TempHome& home, const Json& call);
  ~ToolSession();

  void send(const Json& line);
  // The next line, or nothing when the tool ended or the wait passed.
  std::optional<Json> next(std::chrono::seconds wait = std::chrono::seconds(30));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velk::testing
