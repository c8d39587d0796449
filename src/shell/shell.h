// The desktop shell: one GTK window holding one WebKitGTK view that shows the
// embedded UI under the application's own scheme and carries its calls,
// events and channels to the backend.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/app.h"
#include "core/ipc.h"
#include "shell/base/context.h"
#include "shell/base/url_opener.h"

namespace velk::shell {

struct ShellOptions {
  // Lets WebKit's WebDriver drive the window. Off: automation is refused and
  // the inspector stays off.
  bool automation = false;
  // The application's home; the web view keeps its storage under it.
  std::filesystem::path home;
  // Where addresses outside the application go; empty: the desktop's handler.
  UrlOpener opener;
  // Page console messages on standard output (diagnostics).
  bool console_to_stdout = false;
};

// Builds the application handle once the shell's emitter and services
// exist: the backend is given the emitter, the handle carries both. Called
// once the window's page has been asked for; it may wait there for a
// backend started alongside the window. Its error text goes to standard
// error as it is.
using BuildApp = std::function<std::expected<AppHandle, std::string>(
    std::shared_ptr<EventEmitter> events, std::shared_ptr<ShellServices> shell)>;

// Routes one call; false when the name is not a command (velk::dispatch).
using CommandHandler = std::function<bool(const AppHandle& app, Call call)>;

class EventHub;
class IpcBridge;
class PageOutbox;
class PluginRouter;
struct PluginHost;

class Shell {
 public:
  // Main thread, after gtk_init. Builds the view, asks for the UI at its
  // start address, builds the window, then the application.
  static std::expected<std::unique_ptr<Shell>, std::string> create(const ShellContext& context,
                                                                   ShellOptions options,
                                                                   BuildApp build_app,
                                                                   CommandHandler handler);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Shows the window (its page was asked for when the shell was built).
  void show();
  // Closes the window as the user would.
  void close();
  // Called once when the window has been destroyed.
  void on_closed(std::function<void()> callback) { on_closed_ = std::move(callback); }

  const AppHandle& app() const { return app_; }
  GtkWindow* window() const;
  WebKitWebView* view() const;
  EventHub& events() const { return *events_; }
  std::string start_uri() const;

 private:
  explicit Shell(const ShellContext& context, ShellOptions options);
  void build_view();
  void build_window();
  static void on_destroy(GtkWidget*, gpointer self);

  const ShellContext& context_;
  ShellOptions options_;
  std::string token_;
  std::shared_ptr<PageOutbox> outbox_;
  std::shared_ptr<EventHub> events_;
  std::shared_ptr<PluginHost> host_;
  std::unique_ptr<PluginRouter> plugins_;
  std::unique_ptr<IpcBridge> ipc_;
  AppHandle app_;
  CommandHandler handler_;
  std::function<void()> on_closed_;
  WebKitWebContext* web_context_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool destroyed_ = false;
};

struct RunHooks {
  // Once, on the main thread, after GTK's start and before the window's:
  // starts, on threads of its own, what build_app will wait for.
  std::function<void()> start;
  BuildApp build_app;
  CommandHandler command_handler;
  // Once, on the main thread, when the event loop has started.
  std::function<void(const AppHandle&)> setup;
  // Once, on the main thread, after the event loop has ended.
  std::function<void(const AppHandle&)> on_exit;
};

// The shell's whole life: builds the generated context on a thread with an
// 8 MiB stack, opens the window, runs the GTK loop on the calling (main)
// thread until the window closes, then calls the exit handler. Returns the
// process's exit status. A context that fails to build ends the process with
// status 101.
int run(ShellOptions options, RunHooks hooks);

}  // namespace velk::shell
