// What window "main" may call among the shell's plugin commands, and where
// the opener may send the user.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace velk::shell {

class Capability {
 public:
  Capability(std::unordered_set<std::string> commands, std::vector<std::string> url_scope)
      : commands_(std::move(commands)), url_scope_(std::move(url_scope)) {}

  // `name` is a full plugin call name such as "plugin:dialog|open".
  bool allows(std::string_view name) const { return commands_.contains(std::string(name)); }
  bool url_in_scope(std::string_view url) const;
  std::size_t size() const { return commands_.size(); }

 private:
  std::unordered_set<std::string> commands_;
  std::vector<std::string> url_scope_;  // glob patterns, '*' matches any run of characters
};

// The capability resolved for window "main".
Capability main_window_capability();

// Glob match where '*' stands for any (possibly empty) run of characters.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace velk::shell
