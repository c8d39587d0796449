// The event area: the page's subscriptions to backend events, and events the
// page itself emits to its own listeners.
#include "shell/plugins/plugin.h"

namespace velk::shell {

namespace {

void emit_from_page(PluginHost& host, const commands::Args& args, Reply reply) {
  auto event = args.req_nonnull<std::string>("event");
  if (!event) return reply(std::unexpected(event.error()));
  const Json& raw = args.raw();
  auto it = raw.find("payload");
  host.events->emit(*event, it == raw.end() ? Json() : *it);
  reply(Json());
}

}  // namespace

void add_event_commands(PluginTable& table) {
  table["plugin:event|listen"] = [](PluginHost& host, const commands::Args& args, Reply reply) {
    auto event = args.req_nonnull<std::string>("event");
    if (!event) return reply(std::unexpected(event.error()));
    auto handler = args.req_nonnull<AnyInteger>("handler");
    if (!handler) return reply(std::unexpected(handler.error()));
    host.events->listen(*event, handler->value);
    reply(Json(handler->value));
  };
  table["plugin:event|unlisten"] = [](PluginHost& host, const commands::Args& args, Reply reply) {
    auto event = args.req_nonnull<std::string>("event");
    if (!event) return reply(std::unexpected(event.error()));
    auto id = args.req_nonnull<AnyInteger>("eventId");
    if (!id) return reply(std::unexpected(id.error()));
    host.events->unlisten(*event, id->value);
    reply(Json());
  };
  table["plugin:event|emit"] = emit_from_page;
  // One window, one web view: every target is this page.
  table["plugin:event|emit_to"] = emit_from_page;
}

}  // namespace velk::shell
