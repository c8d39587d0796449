// Invoke round trip (page -> backend -> page) against the floor of the web
// view itself: a bare script-message handler with reply, registered on the
// same view's content manager, that returns the posted value at once. Both
// cross the same process boundary in the same page in the same run, with
// the same payloads: a small call, and a 64 KiB value sent and answered.
// The floor is the cheaper of the two bare forms: posting the value as it
// is, or posting its JSON text and parsing the answer. VELK answers the
// bridge script on the reply's error route (see ipc_bridge.cpp); a third
// bare handler that hands the posted text back on that route is shown
// beside the floor, for what the crossing costs on it.
//
// The page's clock moves in whole milliseconds, so the time is taken here,
// in the UI process: the page calls in a loop, one call after the other's
// answer, so the time between two arrivals at a handler is one whole round
// trip. Calls come in short batches of one kind, the kinds taking turns;
// each kind's figure is the median of its round trips, which a slow patch
// of a busy machine moves little.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "shell/shell.h"
#include "shell/support/page_eval.h"
#include "shell/support/xvfb.h"

using namespace velk;

namespace {

enum Kind { kVelk, kFloorValue, kFloorText, kBareErrorRoute, kKinds };

struct Arrival {
  Kind kind;
  std::chrono::steady_clock::time_point at;
};

// Main thread only: both handlers run there.
std::vector<Arrival> arrivals;

void arrived(Kind kind) { arrivals.push_back({kind, std::chrono::steady_clock::now()}); }

constexpr const char* kFloorHandler = "benchFloor";
constexpr const char* kErrorRouteHandler = "benchErrorRoute";

void register_floor(WebKitUserContentManager* manager) {
  g_signal_connect(manager,
                   (std::string("script-message-with-reply-received::") + kFloorHandler).c_str(),
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer) -> gboolean {
                     arrived(jsc_value_is_string(value) ? kFloorText : kFloorValue);
                     webkit_script_message_reply_return_value(reply, value);
                     return TRUE;
                   }),
                   nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kFloorHandler,
                                                                         nullptr);
  g_signal_connect(
      manager, (std::string("script-message-with-reply-received::") + kErrorRouteHandler).c_str(),
      G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                     gpointer) -> gboolean {
        arrived(kBareErrorRoute);
        char* text = jsc_value_to_string(value);
        webkit_script_message_reply_return_error_message(reply, text);
        g_free(text);
        return TRUE;
      }),
      nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      manager, kErrorRouteHandler, nullptr);
}

constexpr const char* kSetUp = R"(
  const small = {workspaceId: 'default', request: {path: 'src/main.cpp', limit: 50, flags: [true, false]}};
  // A page of a transcript, the usual large answer: 64 KiB of JSON.
  const big = {sessionId: '6f1c2d34-9a8b-4c7d-8e6f-5a4b3c2d1e0f', messages: []};
  for (let i = 0; JSON.stringify(big).length < 65536; i++) {
    big.messages.push({
      id: `0b7e${String(i).padStart(4, '0')}-1c2d-4e3f-8a9b-0c1d2e3f4a5b`,
      role: i % 2 ? 'assistant' : 'user',
      content: [{type: 'text', text: 'Reading src/workspace_index.cpp: the scan visits each entry once. '.repeat(3)},
                {type: 'tool_use', id: `tool-${i}`, name: 'read_file', input: {path: 'src/main.cpp', limit: 50}}],
      createdAt: 1700000000000 + i,
    });
  }
  const floor = window.webkit.messageHandlers.benchFloor;
  const errorRoute = window.webkit.messageHandlers.benchErrorRoute;
  // In the order of the kinds above.
  const calls = [
    (v) => __VELK__.invoke('echo', v),
    (v) => floor.postMessage(v),
    (v) => floor.postMessage(JSON.stringify(v)).then(JSON.parse),
    (v) => errorRoute.postMessage(JSON.stringify(v)).then(() => { throw new Error('answered as a value'); },
                                                           (e) => JSON.parse(e.message)),
  ];
  // Member order may differ on the way back (the bare handler does not keep it).
  const canonical = (v) => JSON.stringify(v, (k, x) =>
    x && typeof x === 'object' && !Array.isArray(x)
      ? Object.fromEntries(Object.keys(x).sort().map((key) => [key, x[key]])) : x);
  window.__bench = {payloads: {small, big}, calls};
  for (const payload of [small, big]) {
    for (const [i, call] of calls.entries()) {
      if (canonical(await call(payload)) !== canonical(payload)) throw new Error(`call ${i}: echo differs`);
      for (let k = 0; k < 5; k++) await call(payload);  // warm up
    }
  }
  return JSON.stringify(big).length;
)";

// Batches of `n` calls of each kind, `rounds` times, the order turning.
std::string measure(const char* payload, int n, int rounds) {
  return "const {payloads, calls} = window.__bench; const payload = payloads['" +
         std::string(payload) +
         "'];"
         "for (let r = 0; r < " +
         std::to_string(rounds) +
         "; r++)"
         "  for (let k = 0; k < calls.length; k++) {"
         "    const call = calls[(k + r) % calls.length];"
         "    for (let i = 0; i < " +
         std::to_string(n) +
         "; i++) await call(payload);"
         "  }"
         "return 0;";
}

double median_us(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  return xs.empty() ? 0 : xs[xs.size() / 2];
}

// Per kind, the median time between consecutive arrivals of that kind
// within one batch.
std::array<double, kKinds> round_trips() {
  std::array<std::vector<double>, kKinds> gaps;
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    if (arrivals[i].kind != arrivals[i - 1].kind) continue;
    gaps[arrivals[i].kind].push_back(
        std::chrono::duration<double, std::micro>(arrivals[i].at - arrivals[i - 1].at).count());
  }
  std::array<double, kKinds> out{};
  for (int k = 0; k < kKinds; ++k) out[k] = median_us(gaps[k]);
  return out;
}

}  // namespace

int main() {
  testing::desktop_environment();
  const shell::ShellContext context = shell::generated_shell_context();
  shell::ShellOptions options;
  options.home = testing::fresh_dir("bench-home");
  auto handler = [](const AppHandle&, Call call) {
    if (call.name != "echo") return false;
    arrived(kVelk);
    call.reply(std::move(call.args));
    return true;
  };
  auto created = shell::Shell::create(context, std::move(options), nullptr, handler);
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().c_str());
    return 1;
  }
  auto& shell = **created;
  register_floor(webkit_web_view_get_user_content_manager(shell.view()));
  shell.show();
  testing::run_until([&] { return !webkit_web_view_is_loading(shell.view()); });

  auto bytes = testing::eval_in_page(shell.view(), kSetUp, std::chrono::minutes(2));
  if (!bytes) {
    std::fprintf(stderr, "benchmark failed: %s\n", bytes.error().c_str());
    return 1;
  }
  std::printf("round trips timed in the UI process; medians; big: %d bytes each way\n",
              bytes->get<int>());
  struct Case {
    const char* label;
    int n, rounds;
  };
  for (const Case& c : {Case{"small", 20, 40}, Case{"big", 5, 30}}) {
    arrivals.clear();
    auto done = testing::eval_in_page(shell.view(), measure(c.label, c.n, c.rounds),
                                      std::chrono::minutes(5));
    if (!done) {
      std::fprintf(stderr, "benchmark failed: %s\n", done.error().c_str());
      return 1;
    }
    const auto t = round_trips();
    const double floor = std::min(t[kFloorValue], t[kFloorText]);
    std::printf(
        "invoke %s: velk %.0f us, floor %.0f us, ratio %.2fx  (bare handler: value %.0f us, text "
        "%.0f us;"
        " text on the error route %.0f us, velk %.2fx of it)\n",
        c.label, t[kVelk], floor, t[kVelk] / floor, t[kFloorValue], t[kFloorText],
        t[kBareErrorRoute], t[kVelk] / t[kBareErrorRoute]);
  }
  return 0;
}
