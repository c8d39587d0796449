// Looking at the X server the way a window manager would: the mapped
// top-level windows, their titles and sizes, their pixels, and asking one to
// close.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velk::testing {

struct TopLevel {
  unsigned long id;
  std::string title;
  int width, height;
};

class XDisplay {
 public:
  XDisplay();  // DISPLAY of this process
  ~XDisplay();
  std::vector<TopLevel> mapped_windows();
  // RGB pixels of the window, row by row, 3 bytes each.
  std::vector<std::uint8_t> capture(const TopLevel& window);
  void save_png(const TopLevel& window, const std::filesystem::path& path);
  // The window manager's close request (WM_DELETE_WINDOW).
  void request_close(const TopLevel& window);

 private:
  void* display_;
};

// The application's mapped windows (title "VELK").
std::vector<TopLevel> app_windows(XDisplay& x);
// Whether the page has painted into the window: a good number of pixels
// stand out from the window's background colour (the embedded UI's splash
// mark, the UI itself or the stand-in page).
bool shows_page(XDisplay& x, const TopLevel& window);

}  // namespace velk::testing
