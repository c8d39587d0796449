// Calls from the page: `invoke(name, args)` arrives through a script message
// handler with reply, plugin calls go to the plugin router and every other
// name to the command handler. Answers may come from any thread; they are
// handed to the main context and resolve the page's promise with the value,
// or reject it with the plain error text.
//
// Only the bridge script in the application's own top document may call:
// every message must carry the token that the shell gave that script, and
// the view must be showing the application's origin. Anything else (an
// iframe, a srcdoc document, another origin posting to the handler) is
// refused without reaching the command handler.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/ipc.h"
#include "shell/base/outbox.h"
#include "shell/plugins/plugin.h"

namespace velk::shell {

inline constexpr const char* kMessageHandler = "velk";

// The texts of refused and malformed calls.
inline constexpr const char* kRefusedCall =
    "Calls to the backend are accepted only from the application's own page.";

class IpcBridge {
 public:
  // `dispatch` returns false when the name is not a command.
  IpcBridge(std::string token, std::shared_ptr<PageOutbox> outbox, PluginRouter& plugins,
            std::function<bool(Call)> dispatch);
  ~IpcBridge();

  void attach(WebKitUserContentManager* manager, WebKitWebView* view);

  // One message text from the page (main thread). Exposed for tests.
  void handle(std::string_view text, Reply reply);

 private:
  // A call that carries the bridge script's token.
  struct Envelope {
    std::string command;
    Json args;
  };

  std::optional<Envelope> read_call(std::string_view text) const;
  void dispatch(Envelope call, Reply reply);
  static void on_message(WebKitUserContentManager* manager, JSCValue* value,
                         WebKitScriptMessageReply* reply, gpointer self);
  bool view_shows_app() const;

  std::string token_;
  std::shared_ptr<PageOutbox> outbox_;
  PluginRouter& plugins_;
  std::function<bool(Call)> dispatch_;
  WebKitUserContentManager* manager_ = nullptr;
  WebKitWebView* view_ = nullptr;  // weak
  gulong handler_id_ = 0;
};

}  // namespace velk::shell
