// Images held by the shell (clipboard-manager's read_image, the image area)
// and the resources area that releases them.
#include "shell/plugins/image.h"

#include <fmt/format.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <fstream>
#include <iterator>

#include "shell/base/main_thread.h"
#include "shell/plugins/plugin.h"

namespace velk::shell {

// Turns pixbufs, encoded bytes and raw pixels into tightly packed RGBA images and keeps them in
// the host's resources, so the page handles a numeric id instead of the pixels. Images from files,
// bytes and the clipboard all pass through this copy, and null means there was nothing to decode.
// Later commands look the image up by its id until the page closes it. Clipboard reads answer from
// the main loop, so they hold the host weakly in case the window has gone by then.
std::shared_ptr<ImageResource> image_from_pixbuf(GdkPixbuf* pixbuf) {
  if (!pixbuf) return nullptr;
  // Either branch yields a reference of our own, a new one or a converted copy, so the single
  // unref below fits both.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                     : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  auto image = std::make_shared<ImageResource>();
  image->width = gdk_pixbuf_get_width(rgba);
  image->height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  image->rgba.reserve(static_cast<size_t>(image->width) * image->height * 4);
  for (int y = 0; y < image->height; ++y) {
    // Rows can lie further apart than their pixels need: 3 pixels take 12 bytes even if the stride
    // is 16. Copying row by row drops the padding, so the result holds exactly width * height * 4
    // bytes.
    const guchar* row = pixels + static_cast<size_t>(y) * stride;
    image->rgba.insert(image->rgba.end(), row, row + static_cast<size_t>(image->width) * 4);
  }
  g_object_unref(rgba);
  return image;
}

namespace {

// The loader works out the format from the bytes themselves. Its pixbuf belongs to the loader, so
// it is copied before the loader is released.
std::shared_ptr<ImageResource> decode(const std::vector<std::uint8_t>& bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  // Some faults, such as data cut short, may show only on closing, so both calls must succeed.
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr);
  std::shared_ptr<ImageResource> image =
      ok ? image_from_pixbuf(gdk_pixbuf_loader_get_pixbuf(loader)) : nullptr;
  if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  return image;
}

// Shared ending of the commands that make an image: null becomes an error, anything else is stored
// and answered by its id.
void answer_image(PluginHost& host, std::shared_ptr<ImageResource> image, Reply& reply) {
  if (!image) return reply(std::unexpected(std::string("The image could not be decoded.")));
  reply(Json(host.resources.add(std::move(image))));
}

// Wraps a reader into a command body that checks `rid` and finds the image first. The reader gets
// a const reference, so the image stays held and can be read again.
PluginBody with_image(std::function<Json(const ImageResource&)> read) {
  return [read](PluginHost& host, const commands::Args& args, Reply reply) {
    auto rid = args.req_nonnull<AnyInteger>("rid");
    if (!rid) return reply(std::unexpected(rid.error()));
    auto image = host.resources.image(rid->value);
    if (!image)
      return reply(std::unexpected(fmt::format("No image resource with id {}.", rid->value)));
    reply(read(*image));
  };
}

}  // namespace

void add_image_commands(PluginTable& table) {
  table["plugin:image|new"] = [](PluginHost& host, const commands::Args& args, Reply reply) {
    auto rgba = args.req_nonnull<ByteList>("rgba");
    if (!rgba) return reply(std::unexpected(rgba.error()));
    auto width = args.req_nonnull<AnyInteger>("width");
    if (!width) return reply(std::unexpected(width.error()));
    auto height = args.req_nonnull<AnyInteger>("height");
    if (!height) return reply(std::unexpected(height.error()));
    const std::int64_t w = width->value, h = height->value;
    // Signs are tested before the casts, which would turn a negative size into a huge one. A 2 by
    // 3 image needs 2 * 3 * 4 = 24 bytes.
    if (w < 0 || h < 0 ||
        static_cast<std::uint64_t>(w) * static_cast<std::uint64_t>(h) * 4 != rgba->bytes.size()) {
      return reply(std::unexpected(
          std::string("The RGBA bytes do not match the image's width and height.")));
    }
    auto image = std::make_shared<ImageResource>();
    image->width = static_cast<int>(w);
    image->height = static_cast<int>(h);
    image->rgba = std::move(rgba->bytes);
    answer_image(host, std::move(image), reply);
  };
  table["plugin:image|from_bytes"] = [](PluginHost& host, const commands::Args& args, Reply reply) {
    auto bytes = args.req_nonnull<ByteList>("bytes");
    if (!bytes) return reply(std::unexpected(bytes.error()));
    answer_image(host, decode(bytes->bytes), reply);
  };
  table["plugin:image|from_path"] = [](PluginHost& host, const commands::Args& args, Reply reply) {
    auto path = args.req_nonnull<std::string>("path");
    if (!path) return reply(std::unexpected(path.error()));
    std::ifstream in(*path, std::ios::binary);
    // Reports a file that cannot be opened; one that opens but holds no image gets the decoding
    // error instead.
    if (!in) return reply(std::unexpected(fmt::format("Failed to read the image file {}.", *path)));
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>()};
    answer_image(host, decode(bytes), reply);
  };
  table["plugin:image|rgba"] =
      with_image([](const ImageResource& image) { return Json(image.rgba); });
  table["plugin:image|size"] = with_image([](const ImageResource& image) {
    return Json{{"width", image.width}, {"height", image.height}};
  });
  table["plugin:resources|close"] = [](PluginHost& host, const commands::Args& args, Reply reply) {
    auto rid = args.req_nonnull<AnyInteger>("rid");
    if (!rid) return reply(std::unexpected(rid.error()));
    // The page is answered null without being told whether the id was in use.
    host.resources.close(rid->value);
    reply(Json());
  };
}

void request_clipboard_image(std::function<void(std::shared_ptr<ImageResource>)> done) {
  require_main_thread();
  using Done = std::function<void(std::shared_ptr<ImageResource>)>;
  // GTK takes a plain function and one pointer, so `done` is moved to the heap and the callback's
  // unique_ptr frees it. An empty clipboard gives a null pixbuf, which image_from_pixbuf passes on
  // as null.
  gtk_clipboard_request_image(
      gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
      [](GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
        std::unique_ptr<Done> done(static_cast<Done*>(data));
        (*done)(image_from_pixbuf(pixbuf));
      },
      new Done(std::move(done)));
}

void add_clipboard_commands(PluginTable& table) {
  // Only reading an image: text goes through the web view's own clipboard.
  table["plugin:clipboard-manager|read_image"] = [](PluginHost& host, const commands::Args&,
                                                    Reply reply) {
    // The window may close before the clipboard answers; a weak reference lets it go, and the lock
    // then decides between storing the image and reporting the closed window.
    request_clipboard_image(
        [weak = host.weak_from_this(), reply](std::shared_ptr<ImageResource> image) {
          if (!image) return reply(std::unexpected(std::string(kNoClipboardImage)));
          auto owner = weak.lock();
          if (!owner) return reply(std::unexpected(std::string(kWindowClosed)));
          reply(Json(owner->resources.add(std::move(image))));
        });
  };
}

}  // namespace velk::shell
