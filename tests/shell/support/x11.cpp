/*
 * Inspects windows through a separate Xlib connection, so tests see what the X server holds
 * instead of what the toolkit reports. mapped_windows takes a snapshot of ids, titles and sizes,
 * and the other methods work from such a snapshot; it must be taken again after a resize. capture
 * supplies the pixels for both save_png and shows_page.
 */
#include "shell/support/x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdlib>
#include <stdexcept>

namespace velk::testing {

namespace {
// The header stores the connection as void*, so code that includes it does not pull in Xlib's
// macros.
Display* dpy(void* p) { return static_cast<Display*>(p); }
}  // namespace

XDisplay::XDisplay() : display_(XOpenDisplay(nullptr)) {
  if (!display_) throw std::runtime_error("cannot open the X display");
}

XDisplay::~XDisplay() { XCloseDisplay(dpy(display_)); }

std::vector<TopLevel> XDisplay::mapped_windows() {
  Display* d = dpy(display_);
  Window root_return, parent;
  Window* children = nullptr;
  unsigned int count = 0;
  std::vector<TopLevel> out;
  // Lists direct children of the root only; a window placed inside another window's frame would
  // not appear here itself.
  if (!XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &count)) return out;
  for (unsigned int i = 0; i < count; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, children[i], &attrs)) continue;
    // IsViewable means the window and its ancestors are mapped. InputOnly windows are dropped
    // because they have no pixels to capture.
    if (attrs.map_state != IsViewable || attrs.c_class != InputOutput) continue;
    TopLevel w{children[i], "", attrs.width, attrs.height};
    XTextProperty text;
    // A window without a name stays in the list with an empty title. The length comes from nitems,
    // and the text buffer belongs to the caller, who frees it.
    if (XGetWMName(d, children[i], &text) && text.value) {
      w.title.assign(reinterpret_cast<char*>(text.value), text.nitems);
      XFree(text.value);
    }
    out.push_back(w);
  }
  if (children) XFree(children);
  return out;
}

std::vector<std::uint8_t> XDisplay::capture(const TopLevel& window) {
  Display* d = dpy(display_);
  XImage* image = XGetImage(d, window.id, 0, 0, static_cast<unsigned>(window.width),
                            static_cast<unsigned>(window.height), AllPlanes, ZPixmap);
  std::vector<std::uint8_t> rgb;
  if (!image) return rgb;
  rgb.reserve(static_cast<size_t>(window.width) * window.height * 3);
  for (int y = 0; y < window.height; ++y) {
    for (int x = 0; x < window.width; ++x) {
      // The shifts expect red in the high byte: pixel 0x0a0e14 yields 0x0a, 0x0e, 0x14. This fits
      // the 24-bit screen that Xvfb is started with.
      unsigned long px = XGetPixel(image, x, y);
      rgb.push_back(static_cast<std::uint8_t>((px >> 16) & 0xff));
      rgb.push_back(static_cast<std::uint8_t>((px >> 8) & 0xff));
      rgb.push_back(static_cast<std::uint8_t>(px & 0xff));
    }
  }
  XDestroyImage(image);
  return rgb;
}

void XDisplay::save_png(const TopLevel& window, const std::filesystem::path& path) {
  auto rgb = capture(window);
  // capture returns nothing when the image cannot be read, and then no file is written.
  if (rgb.empty()) return;
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, window.width,
                               window.height, window.width * 3, nullptr, nullptr);
  gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
}

void XDisplay::request_close(const TopLevel& window) {
  Display* d = dpy(display_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window.id;
  event.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window.id, False, NoEventMask, &event);
  // XSendEvent only queues the message; without the flush it could sit in the buffer while the
  // test waits for the window to close.
  XFlush(d);
}

std::vector<TopLevel> app_windows(XDisplay& x) {
  std::vector<TopLevel> found;
  for (auto& w : x.mapped_windows()) {
    if (w.title == "VELK") found.push_back(w);
  }
  return found;
}

bool shows_page(XDisplay& x, const TopLevel& window) {
  auto rgb = x.capture(window);
  auto far = [](unsigned char value, int background) {
    // The margin absorbs small colour differences. For red, with background 0x0a (10), a value of
    // 50 is still background and 51 counts as painted.
    return std::abs(int(value) - background) > 40;
  };
  size_t painted = 0;
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
    if (far(rgb[i], 0x0a) || far(rgb[i + 1], 0x0e) || far(rgb[i + 2], 0x14)) ++painted;
  }
  return painted > 200;
}

}  // namespace velk::testing
