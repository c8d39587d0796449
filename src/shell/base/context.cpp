/*
 * Assembles the shell's fixed configuration and draws the window icon in memory. The icon is
 * computed pixel by pixel from distances to the centre, with partial coverage at the edges turned
 * into alpha.
 */
#include "shell/base/context.h"

#include <cmath>

namespace velk::shell {

namespace {

// The product mark at icon size: an indigo ring around a green disc, drawn
// here so the icon needs no image decoder and no file.
std::vector<std::uint8_t> draw_icon(int size) {
  // Zero-filled, so pixels that neither shape touches stay fully transparent.
  std::vector<std::uint8_t> rgba(static_cast<size_t>(size) * size * 4, 0);
  const double c = size / 2.0;
  const double scale = size / 512.0;
  // Radii are given for a 512-pixel drawing and scaled. At size 32 the scale is 1/16, so the ring
  // runs from 10.875 to 14.125 pixels from the centre and the disc reaches 4.375.
  const double ring_outer = 226 * scale, ring_inner = 174 * scale, disc = 70 * scale;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      // 4x4 supersampling keeps the small rings smooth.
      double ring_cover = 0, disc_cover = 0;
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
          // Samples sit at the centres of a 4x4 grid, at offsets 0.125, 0.375, 0.625 and 0.875
          // within the pixel.
          double dx = x + (sx + 0.5) / 4 - c, dy = y + (sy + 0.5) / 4 - c;
          double d = std::sqrt(dx * dx + dy * dy);
          if (d <= ring_outer && d >= ring_inner) ring_cover += 1.0 / 16;
          if (d <= disc) disc_cover += 1.0 / 16;
        }
      }
      auto* px = &rgba[(static_cast<size_t>(y) * size + x) * 4];
      if (disc_cover > 0) {
        px[0] = 0x00, px[1] = 0xB8, px[2] = 0x97;
        // Colour stays at full strength and only alpha carries the coverage: 8 of 16 samples give
        // 0.5, stored as 128. Sixteenths add up exactly in binary, so the sum can't pass 1 and
        // overflow the byte.
        px[3] = static_cast<std::uint8_t>(std::lround(255 * disc_cover));
      } else if (ring_cover > 0) {
        px[0] = 0x73, px[1] = 0x79, px[2] = 0xF4;
        px[3] = static_cast<std::uint8_t>(std::lround(255 * ring_cover));
      }
    }
  }
  return rgba;
}

}  // namespace

ShellContext generated_shell_context() {
  // The size passed to draw_icon and `icon_size` must agree, since the pixel buffer doesn't record
  // its own dimensions.
  return ShellContext{
      .app = app_identity(),
      .window =
          {
              .label = "main",
              .url = "index.html",
              .title = "VELK",
              .width = 1280,
              .height = 800,
              .background = {0x0a, 0x0e, 0x14, 0xff},
          },
      .updater = updater_settings(),
      .capability = main_window_capability(),
      .assets = AssetTable(embedded_assets()),
      .icon_rgba = draw_icon(32),
      .icon_size = 32,
  };
}

}  // namespace velk::shell
