// The shell's plugin commands, called from the page as "plugin:NAME|COMMAND".
// Every call is checked against the window's capability first; bodies run on
// the main thread and answer through the call's reply, possibly later (a
// dialog answers when the user closes it).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/ipc.h"
#include "shell/context.h"
#include "shell/event_hub.h"
#include "shell/resources.h"
#include "shell/url_opener.h"

namespace velk::shell {

// What plugin bodies reach of the shell. Main thread only.
struct PluginHost : std::enable_shared_from_this<PluginHost> {
  const ShellContext* context = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<EventHub> events;
  Resources resources;
  UrlOpener opener;
};

using PluginBody = std::function<void(PluginHost& host, const Json& args, Reply reply)>;
using PluginTable = std::unordered_map<std::string, PluginBody>;

void add_app_commands(PluginTable& table);
void add_clipboard_commands(PluginTable& table);
void add_dialog_commands(PluginTable& table);
void add_event_commands(PluginTable& table);
void add_image_commands(PluginTable& table);
void add_opener_commands(PluginTable& table);
void add_window_commands(PluginTable& table);

class PluginRouter {
 public:
  explicit PluginRouter(PluginHost& host);

  // Answers every call: refused outside the capability, "not available" for
  // a granted command this shell does not offer, else the body's answer.
  void handle(const std::string& name, const Json& args, Reply reply);

 private:
  PluginHost& host_;
  PluginTable table_;
};

// Argument readers with the dispatcher's error form.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason);
std::expected<std::optional<std::string>, std::string> optional_text(const Json& args, std::string_view key,
                                                                     std::string_view command);
std::expected<std::string, std::string> required_text(const Json& args, std::string_view key,
                                                      std::string_view command);
std::expected<std::int64_t, std::string> required_integer(const Json& args, std::string_view key,
                                                          std::string_view command);
bool flag(const Json& object, std::string_view key);

}  // namespace velk::shell
