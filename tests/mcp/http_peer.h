// The SDK-written streamable-HTTP MCP server (tests/npm/mcp_http_server.mjs,
// or the OAuth-protected tests/npm/mcp_oauth_server.mjs), started as a
// child with its options for one test, on 127.0.0.1.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/json.h"
#include "core/process.h"
#include "core/runtime.h"

namespace velk::testing {

// Runs a Node script as a child process and reads one line from its stdout to learn the port it
// listens on, from which tests build their URLs. The constructor blocks for that line, so a
// constructed HttpPeer has its port, and the object owns the child.
inline const std::filesystem::path& npm_dir() {
  static const std::filesystem::path dir = std::filesystem::path(VELK_SOURCE_DIR) / "tests/npm";
  return dir;
}

class HttpPeer {
 public:
  explicit HttpPeer(Json options = Json::object(), std::string script = "mcp_http_server.mjs") {
    proc::Command cmd{
        .program = "node", .args = {std::move(script), options.dump()}, .cwd = npm_dir()};
    auto child = proc::Child::spawn(std::move(cmd));
    if (!child) throw std::runtime_error(child.error().message);
    child_ = std::make_unique<proc::Child>(std::move(*child));
    auto line = rt::block_on(child_->read_line_stdout());
    // No line means no port, so the constructor throws and carries the child's stderr along to
    // show the cause.
    if (!line)
      throw std::runtime_error("the HTTP peer did not start: " + child_->collected_stderr());
    // The line must be JSON with an integer `port`.
    port_ = json::parse(*line).value()["port"].get<int>();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/mcp", port_); }
  std::string base() const { return fmt::format("http://127.0.0.1:{}", port_); }
  proc::Child& child() { return *child_; }

 private:
  std::unique_ptr<proc::Child> child_;
  int port_ = 0;
};

}  // namespace velk::testing
