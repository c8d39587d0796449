#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <memory>

#include "shell/resources.h"

namespace velk::shell {

// RGBA copy of a pixbuf (an alpha channel added when it has none).
std::shared_ptr<ImageResource> image_from_pixbuf(GdkPixbuf* pixbuf);

}  // namespace velk::shell
