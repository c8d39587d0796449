/*
 * Each shell operation builds a record of the call and a default answer, then hands both to
 * next(), which logs the call and picks the reply. The answer_ methods fill one queue per kind of
 * call and next() takes from its front, so replies of different kinds never mix. One mutex covers
 * the log and the queues, and it is never held across a suspension.
 */
#include "support/recording_shell.h"

namespace velk::testing {

namespace fs = std::filesystem;
namespace asio = boost::asio;

template <class T>
ShellResult<T> RecordingShell::next(std::deque<ShellResult<T>>& scripted, ShellCall call,
                                    ShellResult<T> otherwise) {
  // Logging and taking the answer share one lock, so when calls of one kind race, their order in
  // calls() is the order in which the answers went out. With one answer scripted, the first call
  // gets it and the second gets `otherwise`.
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
  if (scripted.empty()) return otherwise;
  ShellResult<T> answer = std::move(scripted.front());
  scripted.pop_front();
  return answer;
}

void RecordingShell::answer_open(ShellResult<std::vector<fs::path>> answer) {
  std::lock_guard lock(mutex_);
  open_.push_back(std::move(answer));
}

void RecordingShell::answer_save(ShellResult<std::optional<fs::path>> answer) {
  std::lock_guard lock(mutex_);
  save_.push_back(std::move(answer));
}

void RecordingShell::answer_message(ShellResult<std::string> answer) {
  std::lock_guard lock(mutex_);
  message_.push_back(std::move(answer));
}

void RecordingShell::answer_clipboard(ShellResult<RgbaImage> answer) {
  std::lock_guard lock(mutex_);
  clipboard_.push_back(std::move(answer));
}

void RecordingShell::answer_open_url(ShellResult<void> answer) {
  std::lock_guard lock(mutex_);
  open_url_.push_back(std::move(answer));
}

void RecordingShell::answer_open_path(ShellResult<void> answer) {
  std::lock_guard lock(mutex_);
  open_path_.push_back(std::move(answer));
}

std::vector<ShellCall> RecordingShell::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

asio::awaitable<ShellResult<std::vector<fs::path>>> RecordingShell::pick_open(
    FileDialogOptions options) {
  ShellCall call{.what = "pick_open", .file = std::move(options)};
  std::vector<fs::path> cancelled;
  // The type is spelled out because T cannot be deduced from a plain vector; once it is fixed, the
  // vector converts to a successful ShellResult.
  co_return next<std::vector<fs::path>>(open_, std::move(call), std::move(cancelled));
}

asio::awaitable<ShellResult<std::optional<fs::path>>> RecordingShell::pick_save(
    FileDialogOptions options) {
  ShellCall call{.what = "pick_save", .file = std::move(options)};
  std::optional<fs::path> cancelled;
  co_return next<std::optional<fs::path>>(save_, std::move(call), std::move(cancelled));
}

asio::awaitable<ShellResult<std::string>> RecordingShell::message(MessageDialogOptions options) {
  // Must be read before `options` is moved into the record below. Buttons "Save" and "Cancel" give
  // "Cancel"; no buttons give "Ok".
  std::string closed = options.buttons.empty() ? "Ok" : options.buttons.back();
  ShellCall call{.what = "message", .dialog = std::move(options)};
  co_return next<std::string>(message_, std::move(call), std::move(closed));
}

asio::awaitable<ShellResult<RgbaImage>> RecordingShell::read_clipboard_image() {
  ShellCall call{.what = "read_clipboard_image"};
  // Unlike the dialogs, an unscripted clipboard answers with an error, so callers take their
  // failure path until a test scripts an image.
  ShellResult<RgbaImage> empty =
      std::unexpected(std::string("The clipboard does not contain an image."));
  co_return next<RgbaImage>(clipboard_, std::move(call), std::move(empty));
}

asio::awaitable<ShellResult<void>> RecordingShell::open_url(std::string url) {
  ShellCall call{.what = "open_url", .target = std::move(url)};
  ShellResult<void> opened;
  co_return next<void>(open_url_, std::move(call), opened);
}

asio::awaitable<ShellResult<void>> RecordingShell::open_path(fs::path path) {
  ShellCall call{.what = "open_path", .target = path.string()};
  ShellResult<void> opened;
  co_return next<void>(open_path_, std::move(call), opened);
}

}  // namespace velk::testing
