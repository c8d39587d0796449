/*
 * Lets a WebDriver session drive the existing web view. enable_automation allows automation on the
 * context and waits for its "automation-started" signal; on_started then describes the application
 * to the session and connects give_view, which answers a request for a new view with the existing
 * one. One heap-allocated record carries the view and identity through both callbacks.
 */
#include "shell/automation.h"

#include <cstdio>

#include "core/log.h"

namespace velk::shell {

namespace {
constexpr std::string_view kAutomationTarget = "velk_shell::automation";
}  // namespace

// With the switch the variables are left as they are. Unsetting changes the environment of the
// whole process, so child processes started later lack them too.
void prepare_inspector_environment(bool automation) {
  if (automation) return;
  for (const char* name :
       {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER", "WEBKIT_INSPECTOR_PIPE"}) {
    g_unsetenv(name);
  }
}

namespace {

// The identity is held by value, since the callbacks run after enable_automation has returned.
struct Automation {
  WebKitWebView* view;  // weak: the window owns it
  AppIdentity identity;
};

WebKitWebView* give_view(WebKitAutomationSession*, gpointer data) {
  // The driver asks for a browsing context; there is only ever this one.
  return static_cast<Automation*>(data)->view;
}

void on_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* automation = static_cast<Automation*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, automation->identity.product_name.c_str());
  // Parts that sscanf can't read stay 0: "1.4" becomes 1, 4, 0, and "2.3.1-beta" becomes 2, 3, 1.
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(automation->identity.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, static_cast<guint64>(major),
                                      static_cast<guint64>(minor), static_cast<guint64>(micro));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(give_view), automation);
  log::info(kAutomationTarget, "Automation session started",
            {log::kv("session", webkit_automation_session_get_id(session))});
}

}  // namespace

void enable_automation(WebKitWebContext* context, WebKitWebView* view,
                       const AppIdentity& identity) {
  auto* automation = new Automation{view, identity};
  // The context owns the record and deletes it when the context is finalised or this key is set
  // again. Both signal handlers hold the bare pointer, so the key must not be replaced while they
  // are connected.
  g_object_set_data_full(G_OBJECT(context), "velk-automation", automation,
                         [](gpointer p) { delete static_cast<Automation*>(p); });
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_started), automation);
}

}  // namespace velk::shell
