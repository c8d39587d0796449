// What the shell offers command bodies through the application handle:
// native dialogs, the opener and the updater's settings. Callable from any
// thread; the work happens on the main thread and answers through the
// callback, from the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <webkit2/webkit2.h>

#include "app.h"
#include "shell/context.h"
#include "shell/plugins/dialog.h"

namespace velk::shell {

struct PluginHost;

class DesktopServices final : public ShellServices {
 public:
  DesktopServices(const ShellContext& context, std::weak_ptr<PluginHost> host)
      : identity_(context.app), updater_(context.updater), host_(std::move(host)) {}

  const AppIdentity& identity() const { return identity_; }
  // The feed address and public key the updater is built from.
  const UpdaterSettings& updater_settings() const { return updater_; }

  // `done` gets null when cancelled or when the window is gone.
  void pick_files(FileDialogKind kind, FileDialogOptions options, std::function<void(Json)> done) const;
  std::expected<void, std::string> open_url(const std::string& url) const;

  // The window and web view, for tests and benchmarks; main thread only.
  GtkWindow* window() const;
  WebKitWebView* view() const;

 private:
  AppIdentity identity_;
  UpdaterSettings updater_;
  std::weak_ptr<PluginHost> host_;
};

}  // namespace velk::shell
