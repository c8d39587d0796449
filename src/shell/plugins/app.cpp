// The app area: who this program is.
#include "shell/plugins/plugin.h"

namespace velk::shell {

// Each command answers before it returns and ignores its arguments. The name, version and
// identifier come from the host's context, the rest from a constant or the web library.
void add_app_commands(PluginTable& table) {
  table["plugin:app|version"] = [](PluginHost& host, const commands::Args&, Reply reply) {
    reply(Json(host.context->app.version));
  };
  table["plugin:app|name"] = [](PluginHost& host, const commands::Args&, Reply reply) {
    reply(Json(host.context->app.product_name));
  };
  table["plugin:app|identifier"] = [](PluginHost& host, const commands::Args&, Reply reply) {
    reply(Json(host.context->app.identifier));
  };
  table["plugin:app|supports_multiple_windows"] = [](PluginHost&, const commands::Args&,
                                                     Reply reply) { reply(Json(false)); };
  // Asks the WebKitGTK library loaded at run time, not the headers; 2, 44 and 1 give "2.44.1".
  table["plugin:app|shell_version"] = [](PluginHost&, const commands::Args&, Reply reply) {
    reply(Json(std::to_string(webkit_get_major_version()) + "." +
               std::to_string(webkit_get_minor_version()) + "." +
               std::to_string(webkit_get_micro_version())));
  };
}

}  // namespace velk::shell
