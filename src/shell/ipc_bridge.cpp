#include "shell/ipc_bridge.h"

#include <algorithm>
#include <atomic>

#include "commands/command_table.h"
#include "core/json.h"
#include "core/log.h"
#include "shell/base/context.h"
#include "shell/base/main_thread.h"
#include "shell/page_channel.h"

namespace velk::shell {

namespace {

constexpr const char* kTarget = "velk_shell::ipc";

// The text the page bridge parses: {"ok": value} or {"err": "text"}.
std::string answer_text(const CallResult& result) {
  if (!result) return "{\"err\":" + json::quote(result.error()) + "}";
  // Reserved at the size of this thread's last answer: answers to one page
  // come in runs of like sizes, so a large one is written once into its own
  // string, neither grown a dozen times nor copied out of a scratch buffer.
  thread_local std::size_t last_size = 0;
  std::string text;
  text.reserve(std::min<std::size_t>(last_size, 4 << 20));
  text.assign("{\"ok\":");
  json::dump_append(text, *result);
  text += '}';
  last_size = text.size();
  return text;
}

// Owns the page's pending promise until it is answered, exactly once. When
// every copy of the call's reply is dropped unanswered, the promise is
// rejected instead of being left pending for ever.
//
// The answer to a call the bridge script made travels as the reply's error
// message, which the bridge script reads as the answer text. WebKit carries
// that text to the page as it is; a reply value would first be made a
// string of this process's JavaScript heap (two copies of the text) and
// then copied out of it again, which for a large answer costs more than
// the rest of our side of the call. Refusals go back as a reply value, the
// form any other poster expects.
class ReplySlot {
 public:
  ReplySlot(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))) {}

  ~ReplySlot() {
    if (!answered_.exchange(true)) {
      deliver(reply_, context_, accepted_,
              answer_text(std::unexpected(std::string("The command ended without an answer."))));
    }
  }

  // The call came from the bridge script: answers take its route. Set
  // before the reply is handed on.
  void accept() { accepted_ = true; }

  void answer(CallResult result) {
    if (answered_.exchange(true)) return;
    auto* reply = std::exchange(reply_, nullptr);
    auto* context = std::exchange(context_, nullptr);
    deliver(reply, context, accepted_, answer_text(result));
  }

 private:
  static void deliver(WebKitScriptMessageReply* reply, JSCContext* context, bool accepted,
                      std::string text) {
    run_on_main([reply, context, accepted, text = std::move(text)] {
      if (accepted) {
        webkit_script_message_reply_return_error_message(reply, text.c_str());
      } else {
        JSCValue* value = jsc_value_new_string(context, text.c_str());
        webkit_script_message_reply_return_value(reply, value);
        g_object_unref(value);
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  }

  std::atomic<bool> answered_ = false;
  bool accepted_ = false;
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

}  // namespace

IpcBridge::IpcBridge(std::string token, std::shared_ptr<PageOutbox> outbox, PluginRouter& plugins,
                     std::function<bool(Call)> dispatch)
    : token_(std::move(token)),
      outbox_(std::move(outbox)),
      plugins_(plugins),
      dispatch_(std::move(dispatch)) {}

IpcBridge::~IpcBridge() {
  if (manager_ && handler_id_) g_signal_handler_disconnect(manager_, handler_id_);
  if (view_) g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
}

void IpcBridge::attach(WebKitUserContentManager* manager, WebKitWebView* view) {
  manager_ = manager;
  view_ = view;
  g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  const std::string signal = std::string("script-message-with-reply-received::") + kMessageHandler;
  handler_id_ = g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kMessageHandler,
                                                                         nullptr);
}

bool IpcBridge::view_shows_app() const {
  if (!view_) return false;
  const char* uri = webkit_web_view_get_uri(view_);
  const std::string prefix = std::string(kOrigin) + "/";
  return uri && std::string_view(uri).starts_with(prefix);
}

void IpcBridge::on_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<IpcBridge*>(data);
  auto slot = std::make_shared<ReplySlot>(reply, jsc_value_get_context(value));
  Reply answer = [slot](CallResult result) { slot->answer(std::move(result)); };
  if (!jsc_value_is_string(value)) {
    log::warn(kTarget, "Refused a call that did not come from the page bridge");
    answer(std::unexpected(std::string(kRefusedCall)));
    return;
  }
  if (!self->view_shows_app()) {
    log::warn(kTarget, "Refused a call from a page outside the application");
    answer(std::unexpected(std::string(kRefusedCall)));
    return;
  }
  // Read in place: the parsed call keeps nothing of the text.
  char* text = jsc_value_to_string(value);
  auto call = self->read_call(text ? text : "");
  g_free(text);
  if (!call) return answer(std::unexpected(std::string(kRefusedCall)));
  slot->accept();
  self->dispatch(std::move(*call), std::move(answer));
}

std::optional<IpcBridge::Envelope> IpcBridge::read_call(std::string_view text) const {
  auto message = json::parse(text);
  if (!message || !message->is_object()) {
    log::warn(kTarget, "Refused a call that did not come from the page bridge");
    return std::nullopt;
  }
  auto token = message->find("t");
  auto name = message->find("c");
  if (token == message->end() || !token->is_string() ||
      token->get_ref<const std::string&>() != token_ || name == message->end() ||
      !name->is_string()) {
    log::warn(kTarget, "Refused a call that did not come from the page bridge");
    return std::nullopt;
  }
  auto args_it = message->find("a");
  Json args =
      args_it != message->end() && args_it->is_object() ? std::move(*args_it) : Json::object();
  return Envelope{std::move(name->get_ref<std::string&>()), std::move(args)};
}

void IpcBridge::handle(std::string_view text, Reply reply) {
  auto call = read_call(text);
  if (!call) return reply(std::unexpected(std::string(kRefusedCall)));
  dispatch(std::move(*call), std::move(reply));
}

void IpcBridge::dispatch(Envelope call, Reply reply) {
  if (call.command.starts_with("plugin:")) {
    plugins_.handle(call.command, std::move(call.args), std::move(reply));
    return;
  }
  const std::string command = call.command;
  if (!dispatch_(Call{std::move(call.command), std::move(call.args), reply,
                      make_channel_resolver(outbox_)}))
    reply(std::unexpected(command_not_found(command)));
}

}  // namespace velk::shell
