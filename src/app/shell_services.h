// What the desktop shell does for command bodies: the native open and save
// pickers, the message dialog, the clipboard's image, and handing a URL or a
// path to the host's opener. Bodies reach it through `AppHandle`
// (`app.require_shell()`), never through the shell's own types, so they stay
// in velk_lib and run unchanged under velk-cmd, where there is no window.
//
// Threads: every call is awaited from a task on the run time. The work is
// handed to the GTK main thread and the task is resumed on its own executor
// when the answer is there, so a worker is never held while a dialog is
// open. Build the options in a named local before awaiting (g++ 12 destroys
// a brace-built temporary inside a co_await statement twice).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk {

// What a body answers when it needs the window and there is none.
inline constexpr std::string_view kNeedsWindow = "This action needs the application window.";

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for any
};

struct FileDialogOptions {
  std::string title;         // empty: the desktop's own
  std::string default_path;  // a folder to start in; for saving, also a file name to suggest
  bool directory = false;    // opening only: choose folders
  bool multiple = false;     // opening only: allow several
  std::vector<FileFilter> filters;
};

enum class MessageKind { Info, Warning, Error };

struct MessageDialogOptions {
  std::string message;
  std::string title;
  MessageKind kind = MessageKind::Info;
  // The first accepts; closing the dialog counts as the last. Empty: "Ok".
  std::vector<std::string> buttons = {"Ok"};
};

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, not premultiplied
};

template <class T>
using ShellResult = std::expected<T, std::string>;

// Errors are sentences for the user: "The window is closed." once the window
// has gone, and each call's own below.
class ShellServices {
 public:
  virtual ~ShellServices() = default;

  // The chosen files or folders; empty when the user cancelled.
  virtual boost::asio::awaitable<ShellResult<std::vector<std::filesystem::path>>> pick_open(
      FileDialogOptions options) = 0;
  // The chosen path; none when the user cancelled.
  virtual boost::asio::awaitable<ShellResult<std::optional<std::filesystem::path>>> pick_save(
      FileDialogOptions options) = 0;
  // The label of the button pressed.
  virtual boost::asio::awaitable<ShellResult<std::string>> message(
      MessageDialogOptions options) = 0;
  // "The clipboard does not contain an image." when it holds none.
  virtual boost::asio::awaitable<ShellResult<RgbaImage>> read_clipboard_image() = 0;
  // Only addresses in the window's URL scope ("mailto:", "tel:", "http:",
  // "https:"); others answer "The URL {} is not allowed to be opened.".
  // Which program opens it is always the desktop's choice.
  virtual boost::asio::awaitable<ShellResult<void>> open_url(std::string url) = 0;
  // An absolute path that exists, with the desktop's default handler;
  // otherwise "The path {} does not exist.".
  virtual boost::asio::awaitable<ShellResult<void>> open_path(std::filesystem::path path) = 0;
};

}  // namespace velk
