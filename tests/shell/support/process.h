// Child programs for end-to-end tests (the app binary, WebKitWebDriver),
// with output kept in a file and every wait bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velk::testing {

class TestProcess {
 public:
  // `env` is added to (and overrides) this process's environment.
  TestProcess(std::vector<std::string> argv, std::map<std::string, std::string> env,
              std::filesystem::path output);
  ~TestProcess();  // kills the whole process group if it still runs
  TestProcess(const TestProcess&) = delete;
  TestProcess& operator=(const TestProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status, or nothing when it has not ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  std::string output() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path output_;
};

// Polls `done` every 50 ms until it holds or `limit` passes.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();
// Whether something accepts connections on 127.0.0.1:port.
bool port_open(int port);

}  // namespace velk::testing
