// The opener: web addresses to the user's browser (within the capability's
// URL scope only) and a file shown in the file manager.
#include "shell/plugins/opener.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <filesystem>

#include "shell/plugins/plugin.h"

namespace velk::shell {

namespace {

// Opens addresses through the host's opener after a scope check, and shows files by a chain of
// asynchronous D-Bus calls. For a file, one heap object carries the reply from the bus lookup to
// the file manager's answer, and each callback takes it over and either replies or passes it on.
// Failure at either step leads to opening the folder instead. The host is held weakly, because the
// window may close while the calls are under way.
struct PendingReveal {
  std::weak_ptr<PluginHost> host;
  std::string uri;
  std::string folder;
  Reply reply;
};

// Reached when there is no session bus or the file manager's call failed. Only here is the host
// needed again, so only here does a closed window matter.
void reveal_by_opening_folder(std::unique_ptr<PendingReveal> p) {
  auto host = p->host.lock();
  if (!host) return p->reply(std::unexpected(std::string(kWindowClosed)));
  auto opened = host->opener(p->folder);
  if (!opened) return p->reply(std::unexpected(opened.error()));
  p->reply(Json());
}

void on_shown(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingReveal> p(static_cast<PendingReveal*>(data));
  GError* error = nullptr;
  GVariant* value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  // Drops the bus reference that on_bus obtained and kept for the length of the call.
  g_object_unref(source);
  if (value) {
    g_variant_unref(value);
    return p->reply(Json());
  }
  // A null value means `error` is set, for instance when no file manager offers the interface or
  // the call timed out.
  g_error_free(error);
  reveal_by_opening_folder(std::move(p));
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingReveal> p(static_cast<PendingReveal*>(data));
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (!bus) return reveal_by_opening_folder(std::move(p));
  // g_variant_new copies the strings, so the array may live on the stack and point into `p`.
  const char* uris[] = {p->uri.c_str(), nullptr};
  GVariant* args = g_variant_new("(^ass)", uris, "");
  // The call consumes the floating `args`. Releasing `p` passes it to on_shown, which runs on
  // success and failure alike; the wait is limited to 5000 milliseconds.
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", args, nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, on_shown, p.release());
}

// The file manager's own interface selects the item; without one the folder
// holding it is opened instead.
void reveal(PluginHost& host, const std::filesystem::path& path, Reply reply) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  auto* pending =
      new PendingReveal{host.weak_from_this(), uri, path.parent_path().string(), std::move(reply)};
  g_free(uri);
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, pending);
}

}  // namespace

void add_opener_commands(PluginTable& table) {
  table["plugin:opener|open_url"] = [](PluginHost& host, const commands::Args& args, Reply reply) {
    auto url = args.req_nonnull<std::string>("url");
    if (!url) return reply(std::unexpected(url.error()));
    // Which program opens the address is the desktop's choice, never the
    // page's: a page-chosen program would let page content start anything.
    auto with = args.opt<std::string>("with");
    if (!with) return reply(std::unexpected(with.error()));
    if (*with)
      return reply(std::unexpected(std::string("Opening with a chosen program is not allowed.")));
    auto opened = open_in_scope(host, *url);
    if (!opened) return reply(std::unexpected(opened.error()));
    reply(Json());
  };
  table["plugin:opener|reveal_item_in_dir"] = [](PluginHost& host, const commands::Args& args,
                                                 Reply reply) {
    auto path = args.req_nonnull<std::string>("path");
    if (!path) return reply(std::unexpected(path.error()));
    std::filesystem::path target(*path);
    // A relative path gets the same answer as a missing one, even if such a file exists.
    if (!existing_absolute(target)) return reply(std::unexpected(path_does_not_exist(*path)));
    reveal(host, target, std::move(reply));
  };
}

std::expected<void, std::string> open_in_scope(PluginHost& host, const std::string& url) {
  // The scope is checked first, so a refused address never reaches the opener.
  if (!host.context->capability.url_in_scope(url)) {
    return std::unexpected(fmt::format("The URL {} is not allowed to be opened.", url));
  }
  return host.opener(url);
}

bool existing_absolute(const std::filesystem::path& path) {
  std::error_code ec;
  // A relative path is refused before the disk is asked. With the error_code, a path that cannot
  // be examined counts as missing instead of throwing.
  return path.is_absolute() && std::filesystem::exists(path, ec);
}

std::string path_does_not_exist(std::string_view path) {
  return fmt::format("The path {} does not exist.", path);
}

}  // namespace velk::shell
