// The event area: the page's subscriptions to backend events, and events the
// page itself emits to its own listeners.
#include "shell/plugins/plugin.h"

namespace velk::shell {

namespace {

void emit_from_page(PluginHost& host, const Json& args, Reply reply, const char* command) {
  auto event = required_text(args, "event", command);
  if (!event) return reply(std::unexpected(event.error()));
  auto it = args.find("payload");
  host.events->emit(*event, it == args.end() ? Json() : *it);
  reply(Json());
}

}  // namespace

void add_event_commands(PluginTable& table) {
  table["plugin:event|listen"] = [](PluginHost& host, const Json& args, Reply reply) {
    auto event = required_text(args, "event", "plugin:event|listen");
    if (!event) return reply(std::unexpected(event.error()));
    auto handler = required_integer(args, "handler", "plugin:event|listen");
    if (!handler) return reply(std::unexpected(handler.error()));
    host.events->listen(*event, *handler);
    reply(Json(*handler));
  };
  table["plugin:event|unlisten"] = [](PluginHost& host, const Json& args, Reply reply) {
    auto event = required_text(args, "event", "plugin:event|unlisten");
    if (!event) return reply(std::unexpected(event.error()));
    auto id = required_integer(args, "eventId", "plugin:event|unlisten");
    if (!id) return reply(std::unexpected(id.error()));
    host.events->unlisten(*event, *id);
    reply(Json());
  };
  table["plugin:event|emit"] = [](PluginHost& host, const Json& args, Reply reply) {
    emit_from_page(host, args, std::move(reply), "plugin:event|emit");
  };
  // One window, one web view: every target is this page.
  table["plugin:event|emit_to"] = [](PluginHost& host, const Json& args, Reply reply) {
    emit_from_page(host, args, std::move(reply), "plugin:event|emit_to");
  };
}

}  // namespace velk::shell
