// The shell's configuration, fixed when the program is built: identity, the
// one window, the updater's settings, what the window may call, and the UI's
// embedded files. Nothing here is read from disk at run time. Identity and
// updater settings are the build's own (app/app_info.h), copied in here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/app_info.h"
#include "shell/base/assets.h"
#include "shell/base/capability.h"

namespace velk::shell {

struct Rgba {
  std::uint8_t r, g, b, a;
};

struct WindowConfig {
  std::string label;
  std::string url;  // relative to the application's origin
  std::string title;
  int width;  // logical pixels of the content area
  int height;
  Rgba background;
  bool resizable = true;
  bool decorations = true;
};

struct ShellContext {
  AppIdentity app;
  WindowConfig window;
  UpdaterSettings updater;
  Capability capability;
  AssetTable assets;
  std::vector<std::uint8_t> icon_rgba;  // 32 x 32 RGBA, the default window icon
  int icon_size = 32;
};

// Assembles the context. Called once at start-up, on a thread of its own.
ShellContext generated_shell_context();

// The scheme and host the UI is served from: "velk://localhost".
inline constexpr const char* kScheme = "velk";
inline constexpr const char* kOrigin = "velk://localhost";

}  // namespace velk::shell
