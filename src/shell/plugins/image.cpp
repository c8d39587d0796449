// Images held by the shell (clipboard-manager's read_image, the image area)
// and the resources area that releases them.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "shell/plugins/image.h"
#include "shell/plugins/plugin.h"

namespace velk::shell {

std::shared_ptr<ImageResource> image_from_pixbuf(GdkPixbuf* pixbuf) {
  if (!pixbuf) return nullptr;
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                     : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  auto image = std::make_shared<ImageResource>();
  image->width = gdk_pixbuf_get_width(rgba);
  image->height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  image->rgba.reserve(static_cast<size_t>(image->width) * image->height * 4);
  for (int y = 0; y < image->height; ++y) {
    const guchar* row = pixels + static_cast<size_t>(y) * stride;
    image->rgba.insert(image->rgba.end(), row, row + static_cast<size_t>(image->width) * 4);
  }
  g_object_unref(rgba);
  return image;
}

namespace {

std::expected<std::vector<std::uint8_t>, std::string> byte_list(const Json& args, std::string_view key,
                                                                std::string_view command) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) {
    return std::unexpected(
        invalid_args(key, command, fmt::format("command {} missing required key {}", command, key)));
  }
  if (!it->is_array()) return std::unexpected(invalid_args(key, command, "expected a sequence of bytes"));
  std::vector<std::uint8_t> bytes;
  bytes.reserve(it->size());
  for (const auto& b : *it) {
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) {
      return std::unexpected(invalid_args(key, command, "expected a sequence of bytes"));
    }
    bytes.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>()));
  }
  return bytes;
}

std::shared_ptr<ImageResource> decode(const std::vector<std::uint8_t>& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr);
  std::shared_ptr<ImageResource> image = ok ? image_from_pixbuf(gdk_pixbuf_loader_get_pixbuf(loader)) : nullptr;
  if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  return image;
}

void answer_image(PluginHost& host, std::shared_ptr<ImageResource> image, Reply& reply) {
  if (!image) return reply(std::unexpected(std::string("The image could not be decoded.")));
  reply(Json(host.resources.add(std::move(image))));
}

PluginBody with_image(std::function<Json(const ImageResource&)> read, const char* command) {
  return [read, command](PluginHost& host, const Json& args, Reply reply) {
    auto rid = required_integer(args, "rid", command);
    if (!rid) return reply(std::unexpected(rid.error()));
    auto image = host.resources.image(*rid);
    if (!image) return reply(std::unexpected(fmt::format("No image resource with id {}.", *rid)));
    reply(read(*image));
  };
}

}  // namespace

void add_image_commands(PluginTable& table) {
  table["plugin:image|new"] = [](PluginHost& host, const Json& args, Reply reply) {
    constexpr const char* kCommand = "plugin:image|new";
    auto rgba = byte_list(args, "rgba", kCommand);
    if (!rgba) return reply(std::unexpected(rgba.error()));
    auto width = required_integer(args, "width", kCommand);
    if (!width) return reply(std::unexpected(width.error()));
    auto height = required_integer(args, "height", kCommand);
    if (!height) return reply(std::unexpected(height.error()));
    if (*width < 0 || *height < 0 ||
        static_cast<std::uint64_t>(*width) * static_cast<std::uint64_t>(*height) * 4 != rgba->size()) {
      return reply(std::unexpected(std::string("The RGBA bytes do not match the image's width and height.")));
    }
    auto image = std::make_shared<ImageResource>();
    image->width = static_cast<int>(*width);
    image->height = static_cast<int>(*height);
    image->rgba = std::move(*rgba);
    answer_image(host, std::move(image), reply);
  };
  table["plugin:image|from_bytes"] = [](PluginHost& host, const Json& args, Reply reply) {
    auto bytes = byte_list(args, "bytes", "plugin:image|from_bytes");
    if (!bytes) return reply(std::unexpected(bytes.error()));
    answer_image(host, decode(*bytes), reply);
  };
  table["plugin:image|from_path"] = [](PluginHost& host, const Json& args, Reply reply) {
    auto path = required_text(args, "path", "plugin:image|from_path");
    if (!path) return reply(std::unexpected(path.error()));
    std::ifstream in(*path, std::ios::binary);
    if (!in) return reply(std::unexpected(fmt::format("Failed to read the image file {}.", *path)));
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    answer_image(host, decode(bytes), reply);
  };
  table["plugin:image|rgba"] = with_image(
      [](const ImageResource& image) { return Json(image.rgba); }, "plugin:image|rgba");
  table["plugin:image|size"] = with_image(
      [](const ImageResource& image) { return Json{{"width", image.width}, {"height", image.height}}; },
      "plugin:image|size");
  table["plugin:resources|close"] = [](PluginHost& host, const Json& args, Reply reply) {
    auto rid = required_integer(args, "rid", "plugin:resources|close");
    if (!rid) return reply(std::unexpected(rid.error()));
    host.resources.close(*rid);
    reply(Json());
  };
}

void add_clipboard_commands(PluginTable& table) {
  // Only reading an image: text goes through the web view's own clipboard.
  table["plugin:clipboard-manager|read_image"] = [](PluginHost& host, const Json&, Reply reply) {
    struct Pending {
      std::weak_ptr<PluginHost> host;
      Reply reply;
    };
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    gtk_clipboard_request_image(
        clipboard,
        [](GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
          std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
          auto image = image_from_pixbuf(pixbuf);
          if (!image) {
            return pending->reply(std::unexpected(std::string("The clipboard does not contain an image.")));
          }
          auto owner = pending->host.lock();
          if (!owner) return pending->reply(std::unexpected(std::string("The window is closed.")));
          pending->reply(Json(owner->resources.add(std::move(image))));
        },
        new Pending{host.weak_from_this(), std::move(reply)});
  };
}

}  // namespace velk::shell
