/*
 * Turns WebKit's callback-based calls into blocking ones by iterating the default GLib main
 * context on the calling thread. eval_in_page starts the script, then uses run_until to wait for a
 * flag that the completion callback sets. The two sides share a small reference-counted state,
 * because the callback can outlast the wait.
 */
#include "shell/support/page_eval.h"

#include <memory>

namespace velk::testing {

bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A ticking source wakes the blocking iteration so the deadline is seen.
  guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  // Tested once before the loop, so a condition that already holds returns without dispatching
  // events.
  bool ok = done();
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    ok = done();
  }
  g_source_remove(tick);
  return ok;
}

std::expected<Json, std::string> eval_in_page(WebKitWebView* view, const std::string& body,
                                              std::chrono::milliseconds limit) {
  struct State {
    bool done = false;
    std::expected<Json, std::string> result = std::unexpected(std::string("time limit"));
  };
  auto state = std::make_shared<State>();
  // JSON.stringify(undefined) gives no text, so undefined is turned into null first. A body of
  // "return 1 + 1;" comes back as the text "2" and is parsed to the number 2.
  const std::string wrapped =
      "const __result = await (async () => {" + body +
      "})(); return JSON.stringify(__result === undefined ? null : __result);";
  // This heap copy belongs to the callback, which frees it. If the limit passes first, a late
  // callback still writes to a live State.
  auto* keep = new std::shared_ptr<State>(state);
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<State>> state(static_cast<std::shared_ptr<State>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          (*state)->result = std::unexpected(std::string(error ? error->message : "no value"));
          if (error) g_error_free(error);
        } else {
          char* text = jsc_value_to_string(value);
          auto parsed = json::parse(text ? text : "null");
          (*state)->result = parsed
                                 ? std::expected<Json, std::string>(*parsed)
                                 : std::unexpected(std::string("not JSON: ") + (text ? text : ""));
          g_free(text);
          g_object_unref(value);
        }
        (*state)->done = true;
      },
      keep);
  // The outcome can be ignored: result starts as the "time limit" error and keeps it unless the
  // callback has run.
  run_until([&] { return state->done; }, limit);
  return state->result;
}

}  // namespace velk::testing
