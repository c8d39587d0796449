// An environment variable set (or unset) for a test's scope.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velk::testing {

class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The environment a real Claude Code CLI inherits in a test: the loopback
// model at `model_url`, its configuration in the test's home, no traffic
// but the model's and no proxy. The CLI refuses bypassPermissions to root
// unless told it runs in a sandbox, and CI runs as root.
inline std::vector<std::unique_ptr<EnvVar>> offline_claude_env(
    const std::string& model_url, const std::filesystem::path& user_home) {
  std::vector<std::unique_ptr<EnvVar>> env;
  for (const auto& [name, value] : std::vector<std::pair<const char*, std::string>>{
           {"IS_SANDBOX", "1"},
           {"ANTHROPIC_BASE_URL", model_url},
           {"ANTHROPIC_API_KEY", "sk-ant-test-not-a-real-key"},
           {"CLAUDE_CONFIG_DIR", (user_home / ".claude").string()},
           {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
           {"DISABLE_AUTOUPDATER", "1"},
           {"DISABLE_TELEMETRY", "1"},
           {"DISABLE_ERROR_REPORTING", "1"},
           {"NO_PROXY", "127.0.0.1,localhost"},
       })
    env.push_back(std::make_unique<EnvVar>(name, value));
  for (const char* proxy : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY"})
    env.push_back(std::make_unique<EnvVar>(proxy, std::nullopt));
  return env;
}

}  // namespace velk::testing
