// Driving a web view from C++: the main loop until a condition holds, and
// async JavaScript in the page with its JSON-stringified result.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "core/json.h"

namespace velk::testing {

// Iterates the main loop until `done` holds or the time limit passes
// (a limit that only keeps a broken run from hanging).
bool run_until(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(30));

// Runs an async function body in the page's main world; its return value is
// JSON-stringified. Fails with the JavaScript error's message.
std::expected<Json, std::string> eval_in_page(
    WebKitWebView* view, const std::string& body,
    std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace velk::testing
