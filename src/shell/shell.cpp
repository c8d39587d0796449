/*
 * Builds one GTK window around one WebKit view and runs it until it closes. run() builds the
 * context, starts GTK, calls the start hook, has Shell::create() join outbox, event hub, plugin
 * host, router and bridge, and then enters the main loop; the set-up hook runs inside that loop
 * and the exit hook after it. The bridge is given both the plugin router and the command handler
 * for the page's calls, while navigations go through signal callbacks that load them, drop them or
 * pass them to the opener. Callbacks reach the shell and the host by raw pointer, so the
 * destructor disconnects them before letting go.
 */
#include "shell/shell.h"

#include <fmt/format.h>
#include <glib-unix.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>

#include "core/json.h"
#include "core/log.h"
#include "core/thread_check.h"
#include "shell/automation.h"
#include "shell/base/event_hub.h"
#include "shell/base/main_thread.h"
#include "shell/base/outbox.h"
#include "shell/desktop_services.h"
#include "shell/ipc_bridge.h"
#include "shell/navigation.h"
#include "shell/os_info.h"
#include "shell/plugins/dialog_answers.h"
#include "shell/plugins/plugin.h"
#include "shell/uri_scheme.h"

namespace velk::shell {

namespace {

constexpr const char* kTarget = "velk_shell";

// Four 32-bit draws, each padded to eight hex digits, give 32 characters; a draw of 255 adds
// "000000ff". The bridge and the page script are both given the result.
std::string random_token() {
  std::random_device device;
  std::string token;
  for (int i = 0; i < 4; ++i) token += fmt::format("{:08x}", device());
  return token;
}

// Without a GPU, WebKit's accelerated compositor draws every layer through
// a software GL driver: twice the web process's memory and a core's worth
// of CPU while anything moves. The view then paints without it.
bool has_gpu_render_node() {
  std::error_code ec;
  // With an error code passed, a directory that is absent or cannot be opened gives an empty range
  // instead of an exception, and the answer is false.
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
    if (entry.path().filename().string().starts_with("renderD")) return true;
  return false;
}

// GDK takes each channel from 0 to 1, so a byte of 51 becomes 0.2.
GdkRGBA to_gdk(const Rgba& c) {
  return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
}

void hand_to_opener(PluginHost& host, const char* uri) {
  auto opened = host.opener(uri);
  if (!opened) {
    log::warn(kTarget, "Failed to open an address outside the application",
              {log::kv("url", uri), log::kv("error", opened.error())});
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* host = static_cast<PluginHost*>(data);
  // A response decision is of another type and has no navigation action, so it has to leave before
  // the cast below. FALSE passes it on to WebKit's default handling.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const NavigationKind kind = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION
                                  ? NavigationKind::NewWindow
                                  : NavigationKind::InPlace;
  const Verdict verdict =
      judge_navigation(uri ? uri : "", kind, webkit_navigation_action_is_user_gesture(action),
                       host->context->capability);
  if (verdict == Verdict::Load) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // What is not loaded is ignored in the view, and CancelAndOpen also goes to the opener. TRUE
  // tells WebKit that the decision was made here, so its default handler does not decide again.
  webkit_policy_decision_ignore(decision);
  if (verdict == Verdict::CancelAndOpen) hand_to_opener(*host, uri);
  return TRUE;
}

// window.open without a policy check lands here: never a second window.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* host = static_cast<PluginHost*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri && judge_navigation(uri, NavigationKind::NewWindow, true, host->context->capability) ==
                 Verdict::CancelAndOpen) {
    hand_to_opener(*host, uri);
  }
  // Null tells WebKit that no view was made for the request.
  return nullptr;
}

gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  // Reading the clipboard (the terminal's paste) is the only permission the UI uses.
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  // TRUE marks the request as handled; both branches have answered it by now.
  return TRUE;
}

// Data of the load handler, owned by the signal connection and deleted with it. The destructor
// does not disconnect this handler, and the view may outlive the shell, so the host is held
// weakly: the connection must not keep it alive.
struct LoadWatch {
  std::shared_ptr<PageOutbox> outbox;
  std::shared_ptr<EventHub> events;
  std::weak_ptr<PluginHost> host;
};

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // WebKit also reports the commit and the finish of the same load. Clearing at the finish would
  // drop listeners that the new document had already registered.
  if (event != WEBKIT_LOAD_STARTED) return;
  // A new document: the old one's listeners, channels and resources are gone.
  auto* watch = static_cast<LoadWatch*>(data);
  watch->outbox->new_page();
  watch->events->clear();
  if (auto host = watch->host.lock()) host->resources.clear();
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
  // Keep editing entries; drop navigation ones that would load other pages.
  for (int i = static_cast<int>(webkit_context_menu_get_n_items(menu)) - 1; i >= 0; --i) {
    // The loop runs from the last position down because removing an item shifts the ones after it:
    // taking out position 3 moves 4 and 5, which have been looked at already. The count is made
    // signed before 1 is subtracted, so an empty menu starts at -1 and the body does not run.
    WebKitContextMenuItem* item =
        webkit_context_menu_get_item_at_position(menu, static_cast<guint>(i));
    switch (webkit_context_menu_item_get_stock_action(item)) {
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW:
      case WEBKIT_CONTEXT_MENU_ACTION_GO_BACK:
      case WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD:
      case WEBKIT_CONTEXT_MENU_ACTION_STOP:
      case WEBKIT_CONTEXT_MENU_ACTION_RELOAD:
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
      case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
        webkit_context_menu_remove(menu, item);
        break;
      default:
        break;
    }
  }
  // FALSE lets WebKit show the menu, now without the removed entries.
  return FALSE;
}

}  // namespace

// The context is kept by reference, so the caller's object must outlive the shell.
Shell::Shell(const ShellContext& context, ShellOptions options)
    : context_(context), options_(std::move(options)), token_(random_token()) {}

std::expected<std::unique_ptr<Shell>, std::string> Shell::create(const ShellContext& context,
                                                                 ShellOptions options,
                                                                 BuildApp build_app,
                                                                 CommandHandler handler) {
  std::unique_ptr<Shell> shell(new Shell(context, std::move(options)));
  shell->handler_ = std::move(handler);
  shell->outbox_ = PageOutbox::create();
  shell->events_ = std::make_shared<EventHub>(shell->outbox_);
  shell->host_ = std::make_shared<PluginHost>();
  // The host points into the caller's context. Its view and window stay null until build_view()
  // and build_window() set them.
  shell->host_->context = &context;
  shell->host_->events = shell->events_;
  shell->host_->opener =
      shell->options_.opener ? shell->options_.opener : UrlOpener(open_with_desktop);
  shell->plugins_ = std::make_unique<PluginRouter>(*shell->host_);

  // The bridge belongs to the shell and is reset in its destructor, so it can hold a raw pointer.
  // app_ is read at the time of the call, since it is filled only at the end of this method.
  Shell* raw = shell.get();
  // Synchronous bodies run where the call is delivered: here, the main thread.
  shell->ipc_ = std::make_unique<IpcBridge>(shell->token_, shell->outbox_, *shell->plugins_,
                                            [raw](Call call) {
                                              require_main_thread();
                                              return raw->handler_(raw->app_, std::move(call));
                                            });
  // Needs the host, outbox and bridge made above, which it attaches to the view. It also connects
  // the signals, so the first load already passes on_decide_policy(). build_window() must follow
  // it, because it puts the view into the window.
  shell->build_view();
  // The page is asked for before anything else is built: the web process
  // starts, and the document arrives, while the window is made and the
  // application waited for. No call can reach the handler before the
  // main loop runs, and by then the application is there.
  webkit_web_view_load_uri(shell->view_, shell->start_uri().c_str());
  shell->build_window();
  auto services = std::make_shared<DesktopServices>(shell->host_);
  // Without a build_app, the handle carries only the emitter and the services, and its first
  // member is null.
  auto app =
      build_app
          ? build_app(shell->events_, services)
          : std::expected<AppHandle, std::string>(AppHandle{nullptr, shell->events_, services});
  // On an error this returns it, and the unique_ptr destroys the shell with the window and view
  // built so far.
  VELK_TRY_VOID(app);
  shell->app_ = std::move(*app);
  return shell;
}

void Shell::build_view() {
  const auto storage = options_.home / "webview";
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", (storage / "data").c_str(),
                                      "base-cache-directory", (storage / "cache").c_str(), nullptr);
  // The web context takes its own reference to the data manager, so ours is dropped on the next
  // line.
  web_context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Registered before the view exists, so that the start address can be resolved when it is
  // loaded.
  register_app_scheme(web_context_, context_.assets);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, options_.automation);
  // window.open must reach the shell (which hands it to the opener) rather
  // than be swallowed by the pop-up blocker.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options_.console_to_stdout);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (!has_gpu_render_node())
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The bridge script's text is a function expression; adding the JSON in parentheses makes it a
  // call with one argument that holds the token and the system's values.
  const Json init{{"token", token_}, {"os", os_values()}};
  const std::string source = std::string(bridge_script()) + "(" + json::dump(init) + ");";
  // The script carries the token, so it goes only into the top frame of pages under the
  // application's own origin. Injection at document start runs it before the page's own scripts.
  const std::string own_pages = std::string(kOrigin) + "/*";
  const char* allow[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  // The web context, the content manager and the automation flag can be set only at construction,
  // hence g_object_new() with properties.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                       "settings", settings, "user-content-manager", content,
                                       "is-controlled-by-automation",
                                       static_cast<gboolean>(options_.automation), nullptr));
  g_object_unref(settings);
  g_object_unref(content);
  // A new widget starts with a floating reference. Sinking it makes it the shell's own, so view_
  // stays valid after the window drops the view, until the destructor releases it.
  g_object_ref_sink(view_);

  GdkRGBA background = to_gdk(context_.window.background);
  webkit_web_view_set_background_color(view_, &background);

  host_->view = view_;
  outbox_->attach(view_);
  ipc_->attach(webkit_web_view_get_user_content_manager(view_), view_);

  // The host's address is the handler data here, and the destructor disconnects by that same
  // address.
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), host_.get());
  g_signal_connect(view_, "create", G_CALLBACK(on_create), host_.get());
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission), nullptr);
  g_signal_connect(view_, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect_data(
      view_, "load-changed", G_CALLBACK(on_load_changed), new LoadWatch{outbox_, events_, host_},
      [](gpointer p, GClosure*) { delete static_cast<LoadWatch*>(p); },
      static_cast<GConnectFlags>(0));

  if (options_.automation) enable_automation(web_context_, view_, context_.app);
  answer_file_dialogs_for_tests(options_.automation);
}

void Shell::build_window() {
  const WindowConfig& config = context_.window;
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // GTK owns a toplevel's first reference, so this adds one for the shell. When the user closes
  // the window, window_ still points to a live object that the destructor can disconnect and
  // release.
  g_object_ref_sink(window_);
  GtkWindow* window = GTK_WINDOW(window_);
  gtk_window_set_title(window, config.title.c_str());
  gtk_window_set_default_size(window, config.width, config.height);
  gtk_window_set_resizable(window, config.resizable);
  gtk_window_set_decorated(window, config.decorations);
  gtk_window_set_role(window, config.label.c_str());

  // The window's own background shows until the view's first paint.
  GtkCssProvider* css = gtk_css_provider_new();
  const auto& c = config.background;
  // CSS takes red, green and blue from 0 to 255 but alpha from 0 to 1, so only alpha is divided:
  // 255 gives 1. The doubled braces are fmt's way to write a single one.
  const std::string rule =
      fmt::format("window {{ background-color: rgba({},{},{},{}); }}", c.r, c.g, c.b, c.a / 255.0);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  // A provider added to one style context applies to that widget alone, not to its children.
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);

  if (!context_.icon_rgba.empty()) {
    // The pixbuf uses the pixels in place, so it gets a heap copy that its release function
    // deletes. Rows are unpadded with 4 bytes a pixel: a 32-pixel icon has rows of 128 bytes and
    // needs 4096 in all, which icon_rgba must hold.
    auto* copy = new std::vector<std::uint8_t>(context_.icon_rgba);
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(
        copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, context_.icon_size, context_.icon_size,
        context_.icon_size * 4,
        [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, copy);
    gtk_window_set_icon(window, icon);
    g_object_unref(icon);
  }

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  host_->window = window;
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
}

void Shell::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<Shell*>(data);
  // GTK can emit "destroy" more than once for a widget; the flag keeps the closed callback to one
  // call.
  if (self->destroyed_) return;
  self->destroyed_ = true;
  // Cleared before the callback, so plugin calls from here on answer that the window is not open.
  self->host_->window = nullptr;
  if (self->on_closed_) self->on_closed_();
}

std::string Shell::start_uri() const { return std::string(kOrigin) + "/"; }

void Shell::show() { gtk_widget_show_all(window_); }

void Shell::close() {
  // Asks for a close instead of destroying: GTK sends a delete event, whose default handling
  // destroys the window and so leads to on_destroy(). Once the window is destroyed, a further stop
  // signal has no effect.
  if (window_ && !destroyed_) gtk_window_close(GTK_WINDOW(window_));
}

// window_ keeps its value after destruction for the destructor's use, so callers are given null by
// the flag.
GtkWindow* Shell::window() const { return destroyed_ ? nullptr : GTK_WINDOW(window_); }
WebKitWebView* Shell::view() const { return view_; }

Shell::~Shell() {
  if (window_) {
    // Disconnected first, so that destroying the window here does not run on_destroy() and the
    // closed callback on a shell that is going away.
    g_signal_handlers_disconnect_by_data(window_, this);
    if (!destroyed_) gtk_widget_destroy(window_);
    g_object_unref(window_);
  }
  // on_destroy() may not have run, and others can share the host beyond the shell's life, so both
  // pointers are cleared here.
  host_->window = nullptr;
  host_->view = nullptr;
  // The bridge was attached to the view, so it goes while the shell still holds its reference to
  // the view.
  ipc_.reset();
  if (view_) {
    // WebKit may keep the view a little longer for callbacks in flight; its
    // signals must not reach the plugin host after this.
    g_signal_handlers_disconnect_by_data(view_, host_.get());
    g_object_unref(view_);
  }
  if (web_context_) g_object_unref(web_context_);
}

// ---------------------------------------------------------------------------

namespace {

// The generated context holds the whole UI; it is built away from the main
// thread's stack, on a thread with a stack of its own.
constexpr std::size_t kContextStack = 8 * 1024 * 1024;

ShellContext build_context_on_large_stack() {
  // Lives on the caller's stack, which works because the thread is joined before this function
  // returns.
  struct Job {
    std::optional<ShellContext> context;
    bool failed = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_t thread;
  const bool created = pthread_attr_setstacksize(&attr, kContextStack) == 0 &&
                       pthread_create(
                           &thread, &attr,
                           [](void* data) -> void* {
                             rt::require_own_thread();
                             auto* job = static_cast<Job*>(data);
                             pthread_setname_np(pthread_self(), "shell-context");
                             // An exception leaving a thread's start function would end the
                             // process through std::terminate, so it becomes a flag that is
                             // reported after the join.
                             try {
                               job->context.emplace(generated_shell_context());
                             } catch (...) {
                               job->failed = true;
                             }
                             return nullptr;
                           },
                           &job) == 0;
  pthread_attr_destroy(&attr);
  // Also taken when the stack size was refused, since the thread is then not started.
  if (!created) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::exit(101);
  }
  // The join makes the thread's writes to job visible here, so its fields need no lock.
  pthread_join(thread, nullptr);
  if (job.failed || !job.context) {
    std::fputs("the generated shell context panicked during its creation\n", stderr);
    std::exit(101);
  }
  return std::move(*job.context);
}

// GLib calls this from the main loop, not from the signal handler itself, so GTK may be used. The
// source stays installed because run() removes it by its id later, which needs it to exist still.
gboolean on_stop_signal(gpointer data) {
  static_cast<Shell*>(data)->close();
  return G_SOURCE_CONTINUE;
}

}  // namespace

int run(ShellOptions options, RunHooks hooks) {
  prepare_inspector_environment(options.automation);
  // The shell refers to this object, so it is declared first and is destroyed last.
  const ShellContext context = build_context_on_large_stack();

  // Unlike gtk_init(), this reports a display that cannot be opened instead of ending the process,
  // so a status can be returned.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fputs("Failed to build the application: the display cannot be opened.\n", stderr);
    return 1;
  }
  // After GTK's own start, which edits the environment, and before the
  // window's: what the application needs starts beside the window.
  if (hooks.start) hooks.start();
  auto shell = Shell::create(context, std::move(options), std::move(hooks.build_app),
                             std::move(hooks.command_handler));
  if (!shell) {
    std::fprintf(stderr, "%s\n", shell.error().c_str());
    return 1;
  }
  (*shell)->on_closed([] { gtk_main_quit(); });

  // A termination request closes the window like the user would, so the
  // exit handler still runs.
  guint term = g_unix_signal_add(SIGTERM, on_stop_signal, shell->get());
  guint interrupt = g_unix_signal_add(SIGINT, on_stop_signal, shell->get());

  (*shell)->show();
  struct Setup {
    std::function<void(const AppHandle&)> hook;
    Shell* shell;
  };
  // An idle source runs only once the loop does, so the hook is called inside gtk_main() with the
  // main thread already marked. The high priority puts it ahead of GTK's ordinary events, and
  // G_SOURCE_REMOVE makes it run once; the last function then deletes the data.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* setup = static_cast<Setup*>(data);
        if (setup->hook) setup->hook(setup->shell->app());
        return G_SOURCE_REMOVE;
      },
      new Setup{std::move(hooks.setup), shell->get()},
      [](gpointer p) { delete static_cast<Setup*>(p); });

  {
    // While the loop runs, the run time's checks refuse blocking calls here.
    rt::MainThreadMark main_thread;
    // Returns after the closed callback has called gtk_main_quit(), so the window is already
    // destroyed below.
    gtk_main();
  }

  // Both sources hold a raw pointer to the shell, so they are removed before it is reset.
  g_source_remove(term);
  g_source_remove(interrupt);
  // The hook is handed the shell's own application handle, so it has to run before the reset.
  if (hooks.on_exit) hooks.on_exit((*shell)->app());
  shell->reset();
  return 0;
}

}  // namespace velk::shell
