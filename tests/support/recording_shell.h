// A stand-in for the window's services: records every call a body makes and
// answers what the test scripted, so bodies that need the shell are tested
// without one. Safe to call from any thread.
#pragma once

#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/shell_services.h"

namespace velk::testing {

struct ShellCall {
  std::string
      what;  // "pick_open", "pick_save", "message", "read_clipboard_image", "open_url", "open_path"
  FileDialogOptions file;       // pick_open, pick_save
  MessageDialogOptions dialog;  // message
  std::string target;           // open_url: the address; open_path: the path
};

class RecordingShell final : public ShellServices {
 public:
  // Answers are taken in the order scripted, one per call of that kind.
  // Unscripted calls answer as a user who cancels: nothing picked, the
  // dialog closed (its last button), an empty clipboard; opening succeeds.
  void answer_open(ShellResult<std::vector<std::filesystem::path>> answer);
  void answer_save(ShellResult<std::optional<std::filesystem::path>> answer);
  void answer_message(ShellResult<std::string> answer);
  void answer_clipboard(ShellResult<RgbaImage> answer);
  void answer_open_url(ShellResult<void> answer);
  void answer_open_path(ShellResult<void> answer);

  std::vector<ShellCall> calls() const;

  boost::asio::awaitable<ShellResult<std::vector<std::filesystem::path>>> pick_open(
      FileDialogOptions options) override;
  boost::asio::awaitable<ShellResult<std::optional<std::filesystem::path>>> pick_save(
      FileDialogOptions options) override;
  boost::asio::awaitable<ShellResult<std::string>> message(MessageDialogOptions options) override;
  boost::asio::awaitable<ShellResult<RgbaImage>> read_clipboard_image() override;
  boost::asio::awaitable<ShellResult<void>> open_url(std::string url) override;
  boost::asio::awaitable<ShellResult<void>> open_path(std::filesystem::path path) override;

 private:
  template <class T>
  ShellResult<T> next(std::deque<ShellResult<T>>& scripted, ShellCall call,
                      ShellResult<T> otherwise);

  mutable std::mutex mutex_;  // guards everything below
  std::vector<ShellCall> calls_;
  std::deque<ShellResult<std::vector<std::filesystem::path>>> open_;
  std::deque<ShellResult<std::optional<std::filesystem::path>>> save_;
  std::deque<ShellResult<std::string>> message_;
  std::deque<ShellResult<RgbaImage>> clipboard_;
  std::deque<ShellResult<void>> open_url_;
  std::deque<ShellResult<void>> open_path_;
};

}  // namespace velk::testing
