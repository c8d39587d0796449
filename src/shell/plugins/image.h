// Images as the shell holds them, and the clipboard's.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <functional>
#include <memory>

#include "shell/base/resources.h"

namespace velk::shell {

// RGBA copy of a pixbuf (an alpha channel added when it has none).
std::shared_ptr<ImageResource> image_from_pixbuf(GdkPixbuf* pixbuf);

inline constexpr const char* kNoClipboardImage = "The clipboard does not contain an image.";

// Main thread. Asks the clipboard for an image; `done` gets it, or null when
// the clipboard holds none. Answers later, from the main loop.
void request_clipboard_image(std::function<void(std::shared_ptr<ImageResource>)> done);

}  // namespace velk::shell
