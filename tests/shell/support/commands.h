// A command handler for shell tests: a few commands that behave like the
// real ones do (answered at once, answered from a worker thread, failing
// with their own text, streaming over a channel, emitting events), and a
// record of every name the handler was given.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/shell.h"

namespace velk::testing {

class TestCommands {
 public:
  TestCommands() = default;
  ~TestCommands();

  shell::CommandHandler handler();
  std::vector<std::string> seen() const;

 private:
  bool handle(const AppHandle& app, Call call);

  mutable std::mutex mutex_;  // guards seen_ and workers_
  std::vector<std::string> seen_;
  std::vector<std::thread> workers_;
};

}  // namespace velk::testing
