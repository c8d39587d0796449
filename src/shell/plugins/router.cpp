/*
 * Takes a page call from its name to its body: the constructor fills one table from the areas' add
 * functions, and handle() checks the capability, then the table, before the body gets the reply.
 */
#include <fmt/format.h>

#include "shell/base/main_thread.h"
#include "shell/plugins/plugin.h"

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

void PluginRouter::handle(const std::string& name, Json args, Reply reply) {
  require_main_thread();
  // Checked before the lookup, so a refused name gets the same answer whether or not a body
  // exists.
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
  const commands::Args read(name, std::move(args), nullptr);
  it->second(host_, read, std::move(reply));
}

}  // namespace velk::shell
