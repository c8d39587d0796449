/*
 * Lets coroutines ask the desktop for something without touching GTK from their own thread. A
 * service call packs its work into a lambda, on_main runs that on the main thread, and the caller
 * stays suspended on a one-shot channel until the work's answer callback sends a result. pick
 * layers the file choosers on top, so opening and saving differ in the dialog kind and in how the
 * accepted paths become a result. Failures travel as error texts in ShellResult.
 */
#include "shell/desktop_services.h"

#include <functional>
#include <utility>

#include "core/runtime.h"
#include "shell/base/main_thread.h"
#include "shell/plugins/dialog.h"
#include "shell/plugins/image.h"
#include "shell/plugins/opener.h"
#include "shell/plugins/plugin.h"

namespace velk::shell {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

template <class T>
using Answer = std::function<void(ShellResult<T>)>;

// Runs `work(host, answer)` on the main thread and resumes the caller, on
// its own executor, with what `answer` was given. When the shell is gone
// before the work starts, or the work drops `answer` without calling it,
// the caller learns that the window is closed. The caller's thread is never
// held meanwhile.
template <class T, class Work>
asio::awaitable<ShellResult<T>> on_main(std::weak_ptr<PluginHost> host, Work work) {
  auto channel = rt::oneshot<ShellResult<T>>();
  // Shared because the job becomes a std::function, which must be copyable, and because the answer
  // callback can outlive the job while a dialog is open.
  auto sender = std::make_shared<rt::OneshotSender<ShellResult<T>>>(std::move(channel.first));
  auto job = [host = std::move(host), work = std::move(work), sender] {
    // The strong reference lasts until the work returns; callbacks that fire later carry the
    // answer but do not keep the host alive.
    auto owner = host.lock();
    if (!owner) {
      sender->send(std::unexpected(std::string(kWindowClosed)));
      return;
    }
    work(*owner, Answer<T>([sender](ShellResult<T> result) { sender->send(std::move(result)); }));
  };
  // The job is moved and the local sender reset before the await, because a copy left in this
  // suspended frame would keep the channel open. If the work then dropped its answer, recv would
  // never finish and the caller would wait for ever.
  run_on_main(std::move(job));
  sender.reset();  // only the main thread's copies may still answer
  auto received = co_await channel.second.recv();
  if (!received) co_return std::unexpected(std::string(kWindowClosed));
  co_return std::move(*received);
}

// A file chooser over the window; `chosen` turns the accepted paths into the
// answer, and a cancelled chooser answers as if nothing was accepted.
template <class T, class Chosen>
asio::awaitable<ShellResult<T>> pick(std::weak_ptr<PluginHost> host, FileDialogKind kind,
                                     FileDialogOptions options, Chosen chosen) {
  auto work = [kind, options = std::move(options), chosen](PluginHost& owner, Answer<T> answer) {
    // The host can still be there when its window pointer is null, so locking the host is not
    // enough.
    if (!owner.window) return answer(std::unexpected(std::string(kWindowClosed)));
    show_file_dialog(owner.window, kind, options,
                     [answer, chosen](std::optional<std::vector<std::string>> paths) {
                       // A cancelled chooser becomes an empty list, so it is a success and not an
                       // error: pick_open yields no paths and pick_save yields nullopt.
                       answer(chosen(paths ? *paths : std::vector<std::string>{}));
                     });
  };
  co_return co_await on_main<T>(std::move(host), std::move(work));
}

}  // namespace

asio::awaitable<ShellResult<std::vector<fs::path>>> DesktopServices::pick_open(
    FileDialogOptions options) {
  auto chosen = [](const std::vector<std::string>& paths) {
    return std::vector<fs::path>(paths.begin(), paths.end());
  };
  co_return co_await pick<std::vector<fs::path>>(host_, FileDialogKind::Open, std::move(options),
                                                 chosen);
}

asio::awaitable<ShellResult<std::optional<fs::path>>> DesktopServices::pick_save(
    FileDialogOptions options) {
  auto chosen = [](const std::vector<std::string>& paths) {
    return paths.empty() ? std::optional<fs::path>() : std::optional<fs::path>(paths.front());
  };
  co_return co_await pick<std::optional<fs::path>>(host_, FileDialogKind::Save, std::move(options),
                                                   chosen);
}

asio::awaitable<ShellResult<std::string>> DesktopServices::message(MessageDialogOptions options) {
  auto work = [options = std::move(options)](PluginHost& host, Answer<std::string> answer) {
    if (!host.window) return answer(std::unexpected(std::string(kWindowClosed)));
    show_message_dialog(host.window, options,
                        [answer](std::string label) { answer(std::move(label)); });
  };
  co_return co_await on_main<std::string>(host_, std::move(work));
}

asio::awaitable<ShellResult<RgbaImage>> DesktopServices::read_clipboard_image() {
  auto work = [](PluginHost&, Answer<RgbaImage> answer) {
    request_clipboard_image([answer](std::shared_ptr<ImageResource> image) {
      if (!image) return answer(std::unexpected(std::string(kNoClipboardImage)));
      // Moves out of the shared image, so this relies on no other holder of the pointer reading it
      // afterwards.
      answer(std::move(*image));
    });
  };
  co_return co_await on_main<RgbaImage>(host_, std::move(work));
}

asio::awaitable<ShellResult<void>> DesktopServices::open_url(std::string url) {
  auto work = [url = std::move(url)](PluginHost& host, Answer<void> answer) {
    answer(open_in_scope(host, url));
  };
  co_return co_await on_main<void>(host_, std::move(work));
}

asio::awaitable<ShellResult<void>> DesktopServices::open_path(fs::path path) {
  // Checked on the caller's thread before any hop, so a path that fails gets its own error even
  // when the window is already closed.
  if (!existing_absolute(path)) co_return std::unexpected(path_does_not_exist(path.string()));
  auto work = [target = path.string()](PluginHost& host, Answer<void> answer) {
    answer(host.opener(target));
  };
  co_return co_await on_main<void>(host_, std::move(work));
}

// The reference to the host ends on return, so the raw pointer is to be used at once and not
// stored.
GtkWindow* DesktopServices::window() const {
  auto owner = host_.lock();
  return owner ? owner->window : nullptr;
}

WebKitWebView* DesktopServices::view() const {
  auto owner = host_.lock();
  return owner ? owner->view : nullptr;
}

}  // namespace velk::shell
