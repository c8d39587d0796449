#include "shell/plugins/plugin.h"

#include <fmt/format.h>

#include "core/json.h"

namespace velk::shell {

PluginRouter::PluginRouter(PluginHost& host) : host_(host) {
  add_app_commands(table_);
  add_clipboard_commands(table_);
  add_dialog_commands(table_);
  add_event_commands(table_);
  add_image_commands(table_);
  add_opener_commands(table_);
  add_window_commands(table_);
}

void PluginRouter::handle(const std::string& name, const Json& args, Reply reply) {
  if (!host_.context->capability.allows(name)) {
    reply(std::unexpected(fmt::format("Command {} is not allowed for the window \"{}\".", name,
                                      host_.context->window.label)));
    return;
  }
  auto it = table_.find(name);
  if (it == table_.end()) {
    reply(std::unexpected(fmt::format("Command {} is not available in this shell.", name)));
    return;
  }
  it->second(host_, args, std::move(reply));
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::expected<std::optional<std::string>, std::string> optional_text(const Json& args, std::string_view key,
                                                                     std::string_view command) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) {
    return std::unexpected(invalid_args(
        key, command, fmt::format("invalid type: {}, expected a string", json::describe(*it))));
  }
  return it->get<std::string>();
}

std::expected<std::string, std::string> required_text(const Json& args, std::string_view key,
                                                      std::string_view command) {
  auto value = optional_text(args, key, command);
  if (!value) return std::unexpected(value.error());
  if (!*value) {
    return std::unexpected(
        invalid_args(key, command, fmt::format("command {} missing required key {}", command, key)));
  }
  return **value;
}

std::expected<std::int64_t, std::string> required_integer(const Json& args, std::string_view key,
                                                          std::string_view command) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) {
    return std::unexpected(
        invalid_args(key, command, fmt::format("command {} missing required key {}", command, key)));
  }
  if (!it->is_number_integer()) {
    return std::unexpected(invalid_args(
        key, command, fmt::format("invalid type: {}, expected an integer", json::describe(*it))));
  }
  return it->get<std::int64_t>();
}

bool flag(const Json& object, std::string_view key) {
  if (!object.is_object()) return false;
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace velk::shell
