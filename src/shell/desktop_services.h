// The shell's side of ShellServices (app/shell_services.h): each call hops to
// the main thread, shows or asks the desktop there, and resumes the awaiting
// task with the answer. The plugin host is held weakly: once the shell is
// gone every call answers "The window is closed.".
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "app/shell_services.h"

namespace velk::shell {

struct PluginHost;

class DesktopServices final : public ShellServices {
 public:
  explicit DesktopServices(std::weak_ptr<PluginHost> host) : host_(std::move(host)) {}

  boost::asio::awaitable<ShellResult<std::vector<std::filesystem::path>>> pick_open(
      FileDialogOptions options) override;
  boost::asio::awaitable<ShellResult<std::optional<std::filesystem::path>>> pick_save(
      FileDialogOptions options) override;
  boost::asio::awaitable<ShellResult<std::string>> message(MessageDialogOptions options) override;
  boost::asio::awaitable<ShellResult<RgbaImage>> read_clipboard_image() override;
  boost::asio::awaitable<ShellResult<void>> open_url(std::string url) override;
  boost::asio::awaitable<ShellResult<void>> open_path(std::filesystem::path path) override;

  // The window and web view, for tests and benchmarks; main thread only.
  GtkWindow* window() const;
  WebKitWebView* view() const;

 private:
  std::weak_ptr<PluginHost> host_;
};

}  // namespace velk::shell
