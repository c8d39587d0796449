// Driving the window with WebKit's WebDriver. Only with the automation
// switch: the web context then allows automation, and each session the
// driver starts is given the application's one window and view.
#pragma once

#include <webkit2/webkit2.h>

#include "shell/base/context.h"

namespace velk::shell {

// Before any web context exists: without the switch, strip the variables
// that would make WebKit open an inspector server.
void prepare_inspector_environment(bool automation);

void enable_automation(WebKitWebContext* context, WebKitWebView* view, const AppIdentity& identity);

}  // namespace velk::shell
