// The shell's plugin commands, called from the page as "plugin:NAME|COMMAND".
// Every call is checked against the window's capability first; bodies run on
// the main thread (the router checks it) and answer through the call's reply,
// possibly later (a dialog answers when the user closes it). Arguments are
// read with the backend's own reader, so their error texts are the same.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "commands/args.h"
#include "core/ipc.h"
#include "shell/base/context.h"
#include "shell/base/event_hub.h"
#include "shell/base/resources.h"
#include "shell/base/url_opener.h"

namespace velk::shell {

// What a call answers once the window has gone while it waited.
inline constexpr const char* kWindowClosed = "The window is closed.";

// What plugin bodies reach of the shell. Main thread only.
struct PluginHost : std::enable_shared_from_this<PluginHost> {
  const ShellContext* context = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<EventHub> events;
  Resources resources;
  UrlOpener opener;
};

using PluginBody = std::function<void(PluginHost& host, const commands::Args& args, Reply reply)>;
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
  // Main thread.
  void handle(const std::string& name, Json args, Reply reply);

 private:
  PluginHost& host_;
  PluginTable table_;
};

// Argument forms of plugin calls that the backend's commands do not use.
struct AnyInteger {  // a handle or id: any JSON integer
  std::int64_t value = 0;
};
struct ByteList {  // bytes as a JSON array of integers 0 to 255
  std::vector<std::uint8_t> bytes;
};

}  // namespace velk::shell

template <>
struct velk::json::Codec<velk::shell::AnyInteger> {
  static Result<velk::shell::AnyInteger> read(const Json& v, Decoder& d) {
    if (!v.is_number_integer()) return std::unexpected(d.invalid_type(v, "an integer"));
    return velk::shell::AnyInteger{v.get<std::int64_t>()};
  }
};

template <>
struct velk::json::Codec<velk::shell::ByteList> {
  static Result<velk::shell::ByteList> read(const Json& v, Decoder& d) {
    if (!v.is_array()) return std::unexpected(d.fail("expected a sequence of bytes"));
    velk::shell::ByteList out;
    out.bytes.reserve(v.size());
    for (const auto& b : v) {
      if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
        return std::unexpected(d.fail("expected a sequence of bytes"));
      }
      out.bytes.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
    }
    return out;
  }
};
