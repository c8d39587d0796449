/*
 * Looks up arguments in a command's JSON object and words the errors for those that are missing or
 * unreadable.
 */
#include "commands/args.h"

#include <fmt/format.h>

namespace velk::commands {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// Gives null for an absent key and also when the arguments are not an object. A key whose value is
// null is found.
const Json* Args::find(std::string_view key) const {
  if (!args_.is_object()) return nullptr;
  for (const auto& [k, v] : args_.get_ref<const Json::object_t&>())
    if (k == key) return &v;
  return nullptr;
}

std::string Args::missing(std::string_view key) const {
  return invalid_args(key, command_,
                      fmt::format("command {} missing required key {}", command_, key));
}

std::expected<std::shared_ptr<Channel>, std::string> Args::channel(std::string_view key) const {
  const Json* v = find(key);
  if (!v) return std::unexpected(missing(key));
  // Without a resolver the value is refused in the same words as one the resolver turns down.
  std::shared_ptr<Channel> ch = channels_ ? channels_(*v) : nullptr;
  if (!ch) {
    return std::unexpected(invalid_args(
        key, command_, fmt::format("invalid type: {}, expected a channel", json::describe(*v))));
  }
  return ch;
}

}  // namespace velk::commands
