// velk-cmd kept running for one test: lines are written to its standard
// input while it runs, and its output lines are read as they come, so a
// test can wait for the events of a run before it closes the input.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/process.h"
#include "support/temp_home.h"

namespace velk::testing {

class CmdSession {
 public:
  // `args` go on velk-cmd's command line ("--setup").
  CmdSession(const TempHome& home, const std::map<std::string, std::string>& env = {},
             const std::vector<std::string>& args = {});
  ~CmdSession();
  CmdSession(const CmdSession&) = delete;
  CmdSession& operator=(const CmdSession&) = delete;

  // One request line {"id", "cmd", "args"}.
  void send(int id, const std::string& cmd, const Json& args);
  // Waits until a line read so far matches, then answers it (a null JSON
  // after the timeout, with a test failure).
  Json wait_for(const std::function<bool(const Json&)>& match,
                std::chrono::milliseconds timeout = std::chrono::seconds(30));
  Json answer(int id, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Every line read so far.
  std::vector<Json> lines() const;
  // The payloads of the "assistant://event" lines read so far.
  std::vector<Json> assistant_events() const;
  // Closes standard input and waits for the process to exit; its code.
  int finish();
  // velk-cmd's own pid, for a test that ends it as a crash would.
  pid_t pid() const;

 private:
  std::unique_ptr<proc::Child> child_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> lines_;
  bool ended_ = false;
  bool finished_ = false;
};

}  // namespace velk::testing
