#include "shell/desktop_services.h"

#include "shell/main_thread.h"
#include "shell/plugins/plugin.h"

namespace velk::shell {

void DesktopServices::pick_files(FileDialogKind kind, FileDialogOptions options,
                                 std::function<void(Json)> done) const {
  run_on_main([host = host_, kind, options = std::move(options), done = std::move(done)]() mutable {
    auto owner = host.lock();
    if (!owner || !owner->window) return done(Json());
    show_file_dialog(owner->window, kind, options, std::move(done));
  });
}

std::expected<void, std::string> DesktopServices::open_url(const std::string& url) const {
  auto owner = host_.lock();
  if (!owner) return std::unexpected(std::string("The window is closed."));
  if (!owner->context->capability.url_in_scope(url)) {
    return std::unexpected("The URL " + url + " is not allowed to be opened.");
  }
  return owner->opener(url);
}

GtkWindow* DesktopServices::window() const {
  auto owner = host_.lock();
  return owner ? owner->window : nullptr;
}

WebKitWebView* DesktopServices::view() const {
  auto owner = host_.lock();
  return owner ? owner->view : nullptr;
}

}  // namespace velk::shell
