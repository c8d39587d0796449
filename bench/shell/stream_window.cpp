// Frames of the real window while answers stream, against a bare GTK +
// WebKitGTK program doing the same work, both started the same way (fork
// and exec of this binary) in the same run, rounds alternating, the same
// window size and no compositor on either. The text comes from one loopback
// HTTP endpoint in this process at 50 pieces a second a stream: the window
// reads it as a model's answer (an OpenAI-style SSE stream), the bare
// program reads the same frames with a reader thread per stream and hands
// them to its page at most once a frame, where they are appended to a
// scrolling element that follows its end once a frame (the other streams'
// text is kept in strings). Prints p50, p95, p99, max and the frames over
// 20 ms of the page's animation-frame intervals over 6 s with their ratios,
// for one shown stream and for twenty (one shown), at 1280x800 and 900x600;
// then the CPU of the window's web process main thread over 6 s with only
// hidden sessions streaming, against the same window idle.
// Asserts nothing.
//
//   bench_stream_window [rounds]    (3 by default)
#include <arpa/inet.h>
#include <dirent.h>
#include <glib-unix.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "command_call.h"
#include "commands/command_table.h"
#include "config/config_manager.h"
#include "core/json.h"
#include "core/runtime.h"
#include "seeding.h"
#include "shell/desktop_services.h"
#include "shell/run.h"
#include "shell/support/xvfb.h"
#include "workspaces/index.h"

using namespace velk;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Twenty milliseconds a piece gives the 50 pieces a second of each stream. `serve` adds it to an
// absolute deadline, so it is a pace and not a pause between sends.
constexpr auto kPieceEvery = std::chrono::milliseconds(20);
// One length for both kinds of figure: the page probes receive it as `duration`, and `velk_cpu`
// sleeps for it between its two tick readings.
constexpr int kSampleMs = 6000;
// Both the number of workspaces seeded and the larger streaming case. The printed texts say
// "twenty" and "nineteen" in words, so a change here has to be carried over to them.
constexpr int kStreams = 20;

// ---- the endpoint ----------------------------------------------------------

// A reply long enough to outlast a sample: sections with a paragraph, a
// list and a code block, a few words a piece.
std::vector<std::string> reply_pieces() {
  const std::string paragraph =
      "The streaming answer keeps growing with **bold words**, `inline code` and plain text. ";
  // One block splits into 71 pieces: 2 for the heading, 39 for the three paragraphs, 15 for the
  // list and 15 for the code. Forty blocks make 2840 pieces, or about 57 s at 20 ms each, well
  // past the settling time and the 6 s sample.
  std::string block =
      "## Section\n\n" + paragraph + paragraph + paragraph +
      "\n\n- first point of the list\n- second point, a little longer than the first\n\n```ts\n"
      "export function add(a: number, b: number): number {\n  return a + b;\n}\n```\n\n";
  std::string all;
  for (int i = 0; i < 40; ++i) all += block;
  std::vector<std::string> pieces;
  std::size_t at = 0;
  while (at < all.size()) {
    // A piece is a run of non-blank characters plus the whole run of blanks after it, so "##
    // Section\n\nThe" yields "## " and then "Section\n\n". Nothing is trimmed: the pieces joined
    // together are the reply again, and each pass moves on by at least one character.
    std::size_t end = at;
    while (end < all.size() && all[end] != ' ' && all[end] != '\n') ++end;
    while (end < all.size() && (all[end] == ' ' || all[end] == '\n')) ++end;
    pieces.push_back(all.substr(at, end - at));
    at = end;
  }
  return pieces;
}

// Builds one event of the stream. The blank line at its end is what `read_stream` splits on; line
// breaks inside the text are escaped by the JSON, so they cannot be taken for the end of a frame.
std::string sse_frame(const Json& delta, const char* finish = nullptr) {
  Json chunk{
      {"id", "c"},
      {"object", "chat.completion.chunk"},
      {"model", "loopback-model"},
      {"choices", Json::array({Json{{"index", 0},
                                    {"delta", delta},
                                    {"finish_reason", finish ? Json(finish) : Json(nullptr)}}})}};
  return "data: " + json::dump(chunk) + "\n\n";
}

// Repeats until the whole text is out, since a send may take only part of it. False means the
// other side is gone, which is how `serve` learns that a child was stopped.
bool send_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // Without MSG_NOSIGNAL, writing to a connection whose child has been stopped would raise
    // SIGPIPE and end the benchmark; with it the send just fails.
    const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Serves the models list and streams on 127.0.0.1: POST /v1/chat/completions
// (the window's model) and GET /stream (the bare program), the same frames at
// the same pace. Counts the streams open.
class Endpoint {
 public:
  // The pieces are built before the accept thread starts, so the serving threads can read them
  // without a lock. The threads are detached and hold `this`, so the object has to live as long as
  // they run.
  Endpoint() : pieces_(reply_pieces()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port is left at 0, so the kernel picks a free one; `getsockname` then reads back which.
    // The parent hands that number to its children through the seeded base URL or an argument.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port_ = ntohs(address.sin_port);
    std::thread([this] { accept_loop(); }).detach();
  }

  int port() const { return port_; }

  // Waits until exactly `count` streams are open (every stream of the last
  // child has closed when `count` is 0).
  void wait_open(int count) {
    // The match is exact and there is no time limit, so `count` must be a number the current child
    // really reaches. Waiting for 0 after a child is stopped keeps its streams from being counted
    // for the next one.
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return open_ == count; });
  }

 private:
  void accept_loop() {
    for (;;) {
      // SOCK_CLOEXEC keeps a child started meanwhile from inheriting the connection. An inherited
      // copy would hold it open after this process closes its own.
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Each connection gets its own thread because a stream stays in `serve` for as long as its
      // reply lasts; twenty of them have to be paced side by side.
      std::thread([this, fd] {
        serve(fd);
        ::close(fd);
      }).detach();
    }
  }

  // Reads one request to its end, answers it and returns; the caller closes the socket, which
  // matches the "Connection: close" in the answers. A client that leaves before its request is
  // complete gets no answer.
  void serve(int fd) {
    std::string request;
    char buffer[8192];
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
      head_end = request.find("\r\n\r\n");
      // Gives up on a request whose head has not ended within 1 MiB.
      if (request.size() > (1 << 20)) return;
    }
    std::size_t body = 0;
    // Header names are case-insensitive, so the search runs on a lowercased copy of the head. The
    // 15 added below is the length of "content-length:", and `stoul` skips the space that follows.
    // With no such header the body counts as empty, as for a GET.
    std::string lower = request.substr(0, head_end);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    if (auto at = lower.find("content-length:"); at != std::string::npos)
      body = std::stoul(lower.substr(at + 15));
    // The body is read in full although its content is not used: closing a socket that still holds
    // unread data can reset the connection. With the head ending at 120 and a body of 300, this
    // waits for 120 + 4 + 300 = 424 bytes.
    while (request.size() < head_end + 4 + body) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const bool post = request.starts_with("POST ");
    // The path is what lies between the first two spaces of the request. In "GET /stream HTTP/1.1"
    // these are at 3 and 11, so 7 characters from position 4 are taken: "/stream".
    const std::string path = request.substr(
        request.find(' ') + 1, request.find(' ', request.find(' ') + 1) - request.find(' ') - 1);
    // Matched by its ending, because the connection's base URL puts "/v1" in front.
    if (!post && path.ends_with("/models")) {
      const std::string models =
          R"({"object":"list","data":[{"id":"loopback-model","object":"model"}]})";
      send_all(fd,
               "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: "
               "close\r\nContent-Length: " +
                   std::to_string(models.size()) + "\r\n\r\n" + models);
      return;
    }
    // The two stream paths lead to the same code below, so the window and the bare program get
    // identical frames at an identical pace.
    if (!(post && path.ends_with("/chat/completions")) && path != "/stream") {
      send_all(fd, "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    // The response head and an opening frame with empty text go out before the stream is counted.
    // If that fails the function returns with `open_` untouched, so each increment below has its
    // one decrement.
    if (!send_all(
            fd,
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
            "Connection: close\r\n\r\n" +
                sse_frame(Json{{"role", "assistant"}, {"content", ""}})))
      return;
    {
      std::lock_guard lock(mutex_);
      ++open_;
    }
    changed_.notify_all();
    // Deadlines are added to the start time instead of to the time of the last send, so slow sends
    // do not stretch the pace: the 50th piece is due 1000 ms after the start. A late stream sends
    // without sleeping until it has caught up.
    auto next = Clock::now();
    for (const auto& piece : pieces_) {
      next += kPieceEvery;
      std::this_thread::sleep_until(next);
      // Leaves the loop and not the function, so that the count below is still taken down;
      // otherwise `wait_open(0)` would wait for ever after a child is stopped in mid-stream.
      if (!send_all(fd, sse_frame(Json{{"content", piece}}))) break;
    }
    {
      std::lock_guard lock(mutex_);
      --open_;
    }
    changed_.notify_all();
  }

  // Shared by the serving threads without a lock, which holds only because it is const and filled
  // before the first of them starts.
  const std::vector<std::string> pieces_;
  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by `mutex_`; each change is followed by a notify on `changed_`, which `wait_open`
  // sleeps on.
  int open_ = 0;
};

// ---- the page's side, the same in both -----------------------------------

// Animation-frame intervals over the sample, in ms, space-separated.
constexpr const char* kFrameProbe = R"(
  const until = performance.now() + duration;
  const out = [];
  let last = 0;
  await new Promise((done) => {
    const step = (now) => {
      if (last) out.push(now - last);
      last = now;
      if (now < until) requestAnimationFrame(step); else done();
    };
    requestAnimationFrame(step);
  });
  return out.map((v) => v.toFixed(2)).join(' ');
)";

// VELK_BENCH_PROFILE=1: installed before any of the page's scripts, adds up
// the time of the page's script by how it was entered (animation-frame
// callbacks, the scheduler's message tasks, size observers, timers) until
// the microtasks it queued have run, and of the layout reads among it
// (getBoundingClientRect, scrollHeight, scrollTop, clientHeight,
// offsetHeight), which lay the page out when something was written before,
// and counts the scroll events: without a compositor a scroll repaints the
// whole scrolled box.
// The frame probe takes a per-frame difference of these sums, and the time
// from its own frame callback to a message posted there: what the rest of
// that frame took (other frame callbacks, the layout and the painting).
constexpr const char* kPageProfile = R"((() => {
  const sums = (window.__benchSums = { raf: 0, sched: 0, ro: 0, timer: 0, reads: 0, rafN: 0, schedN: 0, roN: 0, timerN: 0, readsN: 0, scrolls: 0 });
  document.addEventListener('scroll', () => sums.scrolls++, { capture: true, passive: true });
  window.__benchChannel = window.MessageChannel;
  let depth = 0;
  const timed = (fn, key) => function (...args) {
    if (depth) return fn.apply(this, args);
    depth++;
    const start = performance.now();
    try {
      return fn.apply(this, args);
    } finally {
      depth--;
      queueMicrotask(() => { sums[key] += performance.now() - start; sums[key + 'N']++; });
    }
  };
  const frame = window.requestAnimationFrame.bind(window);
  window.requestAnimationFrame = (callback) => frame(timed(callback, 'raf'));
  for (const name of ['setTimeout', 'setInterval']) {
    const original = window[name].bind(window);
    window[name] = (callback, ...rest) => original(typeof callback === 'function' ? timed(callback, 'timer') : callback, ...rest);
  }
  const Observer = window.ResizeObserver;
  window.ResizeObserver = class extends Observer { constructor(callback) { super(timed(callback, 'ro')); } };
  const onmessage = Object.getOwnPropertyDescriptor(MessagePort.prototype, 'onmessage');
  window.MessageChannel = class extends window.__benchChannel {
    constructor() {
      super();
      for (const port of [this.port1, this.port2])
        Object.defineProperty(port, 'onmessage', {
          get() { return onmessage.get.call(port); },
          set(f) { onmessage.set.call(port, typeof f === 'function' ? timed(f, 'sched') : f); },
        });
    }
  };
  const read = (fn) => function (...args) {
    const start = performance.now();
    try { return fn.apply(this, args); } finally { sums.reads += performance.now() - start; sums.readsN++; }
  };
  Element.prototype.getBoundingClientRect = read(Element.prototype.getBoundingClientRect);
  for (const [proto, name] of [[Element.prototype, 'scrollHeight'], [Element.prototype, 'scrollTop'],
                               [Element.prototype, 'clientHeight'], [HTMLElement.prototype, 'offsetHeight']]) {
    const property = Object.getOwnPropertyDescriptor(proto, name);
    Object.defineProperty(proto, name, { ...property, get: read(property.get) });
  }
})();)";

// The per-frame work when profiling: a JSON object, its rows one per frame,
// [interval, raf, sched, ro, timer, reads, rest-of-frame, scrolls], and the totals of
// the page's own marks (sums named ui...) over the sample.
constexpr const char* kFrameWorkProbe = R"(
  const until = performance.now() + duration;
  const rows = [];
  const sums = window.__benchSums;
  const keys = ['raf', 'sched', 'ro', 'timer', 'reads', 'scrolls'];
  let last = 0;
  let before = keys.map((k) => sums[k]);
  const start = { ...sums };
  const channel = new window.__benchChannel();
  let posted = 0;
  let rest = [];
  channel.port1.onmessage = () => rest.push(performance.now() - posted);
  await new Promise((done) => {
    const step = (now) => {
      const at = keys.map((k) => sums[k]);
      const spent = at.map((v, i) => v - before[i]);
      if (last) rows.push([now - last, ...spent.slice(0, 5), rest.length ? rest[rest.length - 1] : 0, spent[5]]);
      before = at;
      rest = [];
      last = now;
      posted = performance.now();
      channel.port2.postMessage(0);
      if (now < until) requestAnimationFrame(step); else done();
    };
    requestAnimationFrame(step);
  });
  const totals = {};
  for (const [k, v] of Object.entries(sums)) if (k.startsWith('ui')) totals[k] = +(v - (start[k] ?? 0)).toFixed(2);
  return JSON.stringify({ rows: rows.map((r) => r.map((v) => +v.toFixed(2))), totals });
)";

// Only the presence of the variable counts, so even "0" turns profiling on. `add_profile` and
// `on_go` both ask here and have to agree: the profiling probe reads `window.__benchSums`, which
// exists only where the profile script was installed.
bool profiling() { return std::getenv("VELK_BENCH_PROFILE") != nullptr; }

// Has to be called before the page loads, since user scripts and style sheets are applied as a
// document is loaded. Both programs pass through it, so profiling costs and extra styles fall on
// both alike.
void add_profile(WebKitWebView* view) {
  // VELK_BENCH_STYLE: a style sheet laid over the page, for experiments.
  if (const char* css = std::getenv("VELK_BENCH_STYLE")) {
    // The content manager takes its own reference when the sheet is added, so the one made here is
    // given back right after. The script below is handled the same way.
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
        css, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(webkit_web_view_get_user_content_manager(view),
                                                sheet);
    webkit_user_style_sheet_unref(sheet);
  }
  if (!profiling()) return;
  // Injected at document start, so that the timers, observers and channels are already wrapped
  // when the page's own scripts pick them up. A function the page had saved earlier would go
  // unmeasured.
  WebKitUserScript* script =
      webkit_user_script_new(kPageProfile, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
  webkit_user_script_unref(script);
}

// Runs `body` (an async function body) and calls `done` with its string
// result; a failure ends the child.
void call_page(WebKitWebView* view, const std::string& body, GVariant* arguments,
               std::function<void(std::string)> done) {
  // The C callback carries only one pointer, so the function is moved to the heap to outlive this
  // call. The callback puts it into a `unique_ptr`, which frees it once it has run.
  auto* keep = new std::function<void(std::string)>(std::move(done));
  // The -1 says that the body ends at its null character. The entries of `arguments` become named
  // parameters in the page: {'duration': <6000>} is the `duration` that the probes read.
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), -1, arguments, nullptr, nullptr, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::string)>> then(
            static_cast<std::function<void(std::string)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(object), result, &error);
        if (error) {
          // Ending the process closes its pipe, so the parent does not hang: `read_byte` fails if
          // the child was not yet ready, and a sample under way yields an empty line, which
          // `frames_of` rejects.
          std::fprintf(stderr, "page call failed: %s\n", error->message);
          _exit(3);
        }
        // Stays empty when the page returns something other than a string. The converted text is
        // copied before it is released with `g_free`.
        std::string text;
        if (value && jsc_value_is_string(value)) {
          char* s = jsc_value_to_string(value);
          text = s;
          g_free(s);
        }
        if (value) g_object_unref(value);
        (*then)(std::move(text));
      },
      keep);
}

// Waits in the page until `condition` holds, then two frames.
std::string wait_for(const std::string& condition) {
  // The added return gives `call_page` a string result; the callers use only the moment at which
  // it arrives.
  return bench::wait_in_page(condition) + "return '';";
}

// The child's conversation with the parent: it writes `r` once its streams
// are asked for, waits for `g`, then writes the frame intervals and a newline.
struct Talk {
  // The two pipe ends, as descriptor numbers taken from the command line; `view` is filled in
  // later, and must be before `on_go` is called.
  int out;
  int in;
  WebKitWebView* view = nullptr;
  // When false the go byte is read but no probe runs, since a probe asking for every animation
  // frame would itself put load on the main thread whose CPU is being measured.
  bool record = true;  // false: the parent only measures the CPU
};

void say(int fd, const std::string& text) { (void)!write(fd, text.data(), text.size()); }

// Watches the pipe from the main loop instead of blocking on it, so the page keeps receiving and
// drawing text while the parent waits for the streams to settle.
void on_go(Talk* talk) {
  g_unix_fd_add(
      talk->in, G_IO_IN,
      [](gint fd, GIOCondition, gpointer data) -> gboolean {
        auto* talk = static_cast<Talk*>(data);
        char c = 0;
        // No byte to read means that the parent has closed its end or is gone, so the child ends
        // instead of staying behind.
        if (read(fd, &c, 1) != 1) _exit(0);
        if (!talk->record) return G_SOURCE_REMOVE;
        // The probe resolves its promise only after the whole sample, and the callback then writes
        // the result as one line; the newline is what ends the parent's `read_line`.
        call_page(talk->view, profiling() ? kFrameWorkProbe : kFrameProbe,
                  g_variant_new_parsed("{'duration': <%i>}", kSampleMs),
                  [talk](std::string intervals) { say(talk->out, intervals + "\n"); });
        // The watch is taken off after the first byte, so a child records at most one sample.
        return G_SOURCE_REMOVE;
      },
      talk);
}

void size_window(WebKitWebView* view, int width, int height) {
  GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
  // `gtk_widget_get_toplevel` returns the topmost widget even when that is no window, hence the
  // type test before the resize.
  if (GTK_IS_WINDOW(top)) gtk_window_resize(GTK_WINDOW(top), width, height);
}

// ---- the window -----------------------------------------------------------

struct Seeded {
  // `workspaces[i]` and `sessions[i]` belong together, and index 0 is the pair that is shown.
  std::string connection;
  std::vector<std::string> workspaces, sessions;
};

// Run in a process of its own: a home with a loopback connection and
// kStreams workspaces, each with its session. Prints one JSON line.
int seed_home(const fs::path& root, const std::string& base_url) {
  // Goes through the application's own commands, so the home holds what the application itself
  // would have written. Standard output is the way back to the parent, and since `seed` parses all
  // of it, nothing else may be printed there.
  AppHandle app = bench::seeding_app(root);
  if (!app.state) return 1;
  auto call = [&](const std::string& name, Json args) {
    return bench::ok(app, name, std::move(args));
  };
  Json out{{"workspaces", Json::array()}, {"sessions", Json::array()}};
  const Json connection = call("provider_connection_create", {{"request",
                                                               {{"name", "Loopback"},
                                                                {"protocolId", "openai"},
                                                                {"providerId", "ollama"},
                                                                {"apiKey", nullptr},
                                                                {"authMode", nullptr},
                                                                {"baseUrl", base_url},
                                                                {"modelId", "loopback-model"},
                                                                {"accountLabel", nullptr}}}});
  out["connection"] = connection["id"];
  for (int i = 0; i < kStreams; ++i) {
    const std::string id =
        call("workspace_create", {{"title", "Stream " + std::to_string(i)}}).get<std::string>();
    // Creates the session along with the workspace, so that its id is known before the measured
    // start and the child can send to it straight away.
    const Json binding = call("workspace_get_or_create_session", {{"workspaceId", id}});
    out["workspaces"].push_back(id);
    out["sessions"].push_back(binding["session"]["id"]);
  }
  std::printf("%s\n", json::dump(out).c_str());
  std::fflush(stdout);
  // The application state is released before the runtime is shut down; this order matters if
  // teardown code is added here.
  app.state.reset();
  rt::shutdown();
  return 0;
}

// Runs this same binary with `--seed` and reads the ids back from its output. The port has to be
// passed along because it is different in each run and becomes part of the stored connection.
Seeded seed(const char* self, const fs::path& root, int port) {
  const std::string command = std::string(self) + " --seed " + root.string() +
                              " http://127.0.0.1:" + std::to_string(port) + "/v1";
  auto parsed = json::parse(bench::output_of(command, "cannot seed the home"));
  if (!parsed) throw std::runtime_error("the seed printed no JSON");
  Seeded s;
  s.connection = (*parsed)["connection"].get<std::string>();
  for (const auto& w : (*parsed)["workspaces"]) s.workspaces.push_back(w.get<std::string>());
  for (const auto& w : (*parsed)["sessions"]) s.sessions.push_back(w.get<std::string>());
  return s;
}

// `first`..`last` (exclusive) are the sessions that stream; the first
// workspace is shown.
int child_velk(Talk* talk, int width, int height, Seeded seeded, int first, int last) {
  // After set-up this is a chain of callbacks on the main loop: the load is committed, the first
  // workspace is opened in the page, the messages are sent, "r" is written, and `on_go` waits for
  // the parent.
  RunOptions options;
  options.after_setup = [=](const AppHandle& app) {
    auto* services = dynamic_cast<shell::DesktopServices*>(app.shell.get());
    talk->view = services->view();
    add_profile(talk->view);
    struct Start {
      AppHandle app;
      Talk* talk;
      int width, height;
      Seeded seeded;
      int first, last;
      bool started = false;
    };
    // Kept on the heap for the life of the process, because the load signal and the page callback
    // use it long after the hook has returned.
    auto* start = new Start{app, talk, width, height, seeded, first, last};
    g_signal_connect(
        talk->view, "load-changed",
        G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
          auto* start = static_cast<Start*>(data);
          // A later load would raise the same event again; `started` makes sure that the messages
          // are sent once.
          if (event != WEBKIT_LOAD_COMMITTED || start->started) return;
          start->started = true;
          size_window(view, start->width, start->height);
          const std::string go =
              "(window.__benchOpened ?"
              "?= (history.pushState({}, '', '/workspace/" +
              start->seeded.workspaces[0] + "'), dispatchEvent(new PopStateEvent('popstate')), 1))";
          call_page(view,
                    wait_for(go + " && document.querySelector('textarea[aria-label=\"Message\"]')"),
                    nullptr, [start, view](std::string) {
                      size_window(view, start->width, start->height);
                      // One message per streaming session. The range 0 to 1 streams only the shown
                      // one, 0 to 20 all of them, 1 to 20 the nineteen hidden ones, and 0 to 0
                      // none.
                      for (int i = start->first; i < start->last; ++i) {
                        Call c{"assistant_send_message",
                               Json{{"sessionId", start->seeded.sessions[i]},
                                    {"message", "stream"},
                                    {"connectionId", start->seeded.connection},
                                    {"images", Json::array()}},
                               [](CallResult r) {
                                 // A refused message is only reported here. Its stream does not
                                 // open, so the parent would go on waiting in `wait_open`.
                                 if (!r) std::fprintf(stderr, "send: %s\n", r.error().c_str());
                               },
                               {}};
                        dispatch(start->app, std::move(c));
                      }
                      // Says that the streams were asked for, not that they are open; the parent
                      // checks the latter at the endpoint.
                      say(start->talk->out, "r");
                      on_go(start->talk);
                    });
        }),
        start);
  };
  return run(std::move(options));
}

// ---- the bare program -----------------------------------------------------

constexpr const char* kBarePage = R"(<!doctype html><html><head><title>bare</title><style>
  html, body { margin: 0; height: 100%; font: 14px/1.6 system-ui, sans-serif; }
  #log { box-sizing: border-box; height: 100%; overflow-y: auto; padding: 20px 24px; }
  #log p { margin: 0 0 4px; white-space: pre-wrap; }
</style></head><body><div id="log"><p></p></div><script>
  const log = document.getElementById('log');
  const texts = [];
  let pending = '';
  let frame = 0;
  const draw = () => {
    frame = 0;
    const lines = pending.split('\n');
    pending = '';
    log.lastChild.append(lines[0]);
    for (let i = 1; i < lines.length; i++) {
      const p = document.createElement('p');
      p.append(lines[i]);
      log.append(p);
    }
    log.scrollTop = log.scrollHeight;
  };
  window.recv = (batch) => {
    for (const [stream, text] of batch) {
      if (stream === 0) pending += text;
      else texts[stream] = (texts[stream] ?? '') + text;
    }
    if (pending && !frame) frame = requestAnimationFrame(draw);
  };
</script></body></html>)";

// The pieces the reader threads have read, handed to the page by the main
// thread one evaluation at a time and at most once a frame.
class BareInbox {
 public:
  explicit BareInbox(WebKitWebView* view) : view_(view) {}

  // Queues the piece as a JSON pair, joined to the earlier ones by commas: "a " on stream 0 and
  // then "b " on stream 3 give [0,"a "],[3,"b "]. `flush` only has to put brackets around that to
  // get the argument of `window.recv`.
  void push(int stream, std::string text) {  // any thread
    bool wake = false;
    {
      std::lock_guard lock(mutex_);
      queue_ += (queue_.empty() ? "" : ",") +
                ("[" + std::to_string(stream) + "," + json::quote(text) + "]");
      // Only the first push since the queue was last taken wakes the main thread. Twenty streams
      // push about 1000 pieces a second, and the others simply join the batch.
      wake = !scheduled_;
      scheduled_ = true;
    }
    // Done after the lock is released: `g_main_context_invoke` may run the function at once in the
    // calling thread, and `flush` takes the same mutex, which is not recursive.
    if (wake)
      g_main_context_invoke(
          nullptr,
          [](gpointer self) -> gboolean {
            static_cast<BareInbox*>(self)->flush();
            return G_SOURCE_REMOVE;
          },
          this);
  }

 private:
  void flush() {  // main thread
    // Returning here loses nothing. The running evaluation or the pending timer calls `flush`
    // again when it is done, and the queue keeps growing until then.
    if (in_flight_ || timer_) return;
    // Holds batches at least one 60 Hz frame apart. With the last one 4 ms ago, 12.667 ms are
    // left, rounded up to a 13 ms timer; rounding down would wake too early and need a second
    // timer. `last_` starts at the clock's epoch, so the first batch normally goes out at once.
    const auto wait = std::chrono::microseconds(16'667) - (Clock::now() - last_);
    if (wait.count() > 0) {
      timer_ = true;
      g_timeout_add(
          static_cast<guint>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()),
          [](gpointer self) -> gboolean {
            auto* inbox = static_cast<BareInbox*>(self);
            inbox->timer_ = false;
            inbox->flush();
            return G_SOURCE_REMOVE;
          },
          this);
      return;
    }
    std::string script;
    {
      // Clearing the flag and taking the queue happen under one lock. A push that comes later
      // finds `scheduled_` false and wakes the main thread again, so no text is left lying without
      // a flush to come.
      std::lock_guard lock(mutex_);
      scheduled_ = false;
      if (queue_.empty()) return;
      script = "window.recv([" + queue_ + "]);";
      queue_.clear();
    }
    last_ = Clock::now();
    in_flight_ = true;
    // The result is collected only to be released and to learn that the page has finished with
    // this batch. Having one evaluation under way at a time keeps a slow page from piling up
    // scripts.
    webkit_web_view_evaluate_javascript(
        view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer self) {
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          if (value) g_object_unref(value);
          auto* inbox = static_cast<BareInbox*>(self);
          inbox->in_flight_ = false;
          bool more;
          {
            std::lock_guard lock(inbox->mutex_);
            more = !inbox->queue_.empty();
            // The flush follows directly below, so the flag is set to keep the reader threads from
            // asking for another one in the meantime.
            if (more) inbox->scheduled_ = true;
          }
          if (more) inbox->flush();
        },
        this);
  }

  WebKitWebView* view_;
  std::mutex mutex_;
  // `queue_` and `scheduled_` are shared with the reader threads and guarded by `mutex_`; the
  // three members after them are touched on the main thread only and need no lock.
  std::string queue_;
  bool scheduled_ = false;
  bool in_flight_ = false, timer_ = false;  // main thread
  Clock::time_point last_{};
};

// One stream: GET /stream, each SSE frame's JSON read for its text.
void read_stream(int port, int stream, BareInbox* inbox) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  // Ends the whole child, not just this thread: with one stream missing the parent would wait for
  // a count that is not reached.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) _exit(4);
  send_all(fd, "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n\r\n");
  // Carries what is left over from one receive to the next, since a frame may arrive in parts and
  // several may arrive together.
  std::string buffer;
  bool past_head = false;
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    if (!past_head) {
      // The response head is dropped once, up to and including its blank line; frames that arrived
      // in the same receive stay in the buffer.
      const auto end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      buffer.erase(0, end + 4);
      past_head = true;
    }
    // The erase stands in the loop's step so that it also runs on `continue`; a block that is no
    // data line or no JSON is skipped instead of being found again for ever. For `data: {}` and
    // its blank line, `end` is 8, so 2 characters from position 6 are parsed and 10 are erased.
    for (std::size_t end; (end = buffer.find("\n\n")) != std::string::npos;
         buffer.erase(0, end + 2)) {
      if (!buffer.starts_with("data: ")) continue;
      auto frame = json::parse(std::string_view(buffer).substr(6, end - 6));
      if (!frame) continue;
      const Json& delta = (*frame)["choices"][0]["delta"];
      if (delta.contains("content") && delta["content"].is_string()) {
        std::string text = delta["content"].get<std::string>();
        // The opening frame of each stream carries empty text and stops here, so it causes no call
        // into the page.
        if (!text.empty()) inbox->push(stream, std::move(text));
      }
    }
  }
  ::close(fd);
}

int child_bare(Talk* talk, int width, int height, int streams, int port) {
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  WebKitSettings* settings = webkit_settings_new();
  // The bare view must paint without the GPU as well, in line with the compositing switch that
  // `main` sets in the environment of both kinds.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = webkit_web_view_new_with_settings(settings);
  gtk_container_add(GTK_CONTAINER(window), view);
  talk->view = WEBKIT_WEB_VIEW(view);
  add_profile(talk->view);
  struct Start {
    Talk* talk;
    int streams, port;
    BareInbox* inbox;
    bool started = false;
  };
  // Neither this nor the inbox is freed: the detached reader threads and the main loop callbacks
  // use them until the process ends.
  auto* start = new Start{talk, streams, port, new BareInbox(WEBKIT_WEB_VIEW(view))};
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                     auto* start = static_cast<Start*>(data);
                     // Waits for the finished load, by which time the page's script has run and
                     // `window.recv` is there for the first batch.
                     if (event != WEBKIT_LOAD_FINISHED || start->started) return;
                     start->started = true;
                     call_page(view, wait_for("document.getElementById('log')"), nullptr,
                               [start](std::string) {
                                 // Stream 0 is the one that the page draws; the others are only
                                 // added to strings, as the counterpart of the hidden sessions.
                                 for (int i = 0; i < start->streams; ++i)
                                   std::thread(read_stream, start->port, i, start->inbox).detach();
                                 say(start->talk->out, "r");
                                 on_go(start->talk);
                               });
                   }),
                   start);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  // Loaded only after the profile script is added and the signal connected, so neither can miss
  // the document.
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kBarePage, nullptr);
  gtk_main();
  return 0;
}

// ---- the parent ------------------------------------------------------------

struct Child {
  // Seen from the parent: it reads the child's lines from `out` and writes the go byte to `in`.
  pid_t pid = -1;
  int out = -1, in = -1;
};

Child spawn(const char* self, const std::vector<std::string>& args, const fs::path& home) {
  // `up` carries the child's output to the parent and `down` the go byte to the child. The
  // descriptors stay open across `execv`, so the child only needs their numbers on its command
  // line.
  int up[2], down[2];
  if (pipe(up) != 0 || pipe(down) != 0) throw std::runtime_error("pipe");
  Child child;
  child.pid = fork();
  if (child.pid == 0) {
    // The child lets go of the parent's ends. If it kept the writing end of `down`, it would not
    // see the pipe close when the parent goes away.
    close(up[0]);
    close(down[1]);
    setenv("VELK_HOME", home.c_str(), 1);
    // The descriptors become `argv[2]` and `argv[3]` in `main`, and the kind and its own arguments
    // follow from `argv[4]`. The pointers made below lead into these strings, so the vector must
    // not change after that.
    std::vector<std::string> all = {self, "--child", std::to_string(up[1]),
                                    std::to_string(down[0])};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(self, argv.data());
    // Reached only when `execv` failed. `_exit` leaves out the parent's exit handlers and buffered
    // output, of which the forked child holds a copy.
    _exit(127);
  }
  // With the parent's copy of the writing end closed, the death of the child shows as end of file;
  // otherwise `read_byte` and `read_line` would block for ever.
  close(up[1]);
  close(down[0]);
  child.out = up[0];
  child.in = down[1];
  return child;
}

void stop(Child& child) {
  close(child.in);
  close(child.out);
  kill(child.pid, SIGTERM);
  // Allows the child 100 polls of 20 ms, about 2 s, to end after SIGTERM. The loop leaves as soon
  // as the child has been collected.
  for (int i = 0; i < 100 && waitpid(child.pid, nullptr, WNOHANG) == 0; ++i) usleep(20'000);
  kill(child.pid, SIGKILL);
  waitpid(child.pid, nullptr, 0);
}

// False also at end of file, which is how a child that died during its start is noticed.
bool read_byte(int fd, char expected) {
  char c = 0;
  return read(fd, &c, 1) == 1 && c == expected;
}

// Blocks until the child has finished its sample, and `finish` relies on that to time its second
// tick reading. End of file ends the line too, so the result may be empty.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// The web process among `root`'s descendants; its main thread's CPU ticks.
pid_t web_process(pid_t root) {
  // Records the parent and the name of the running processes in one pass over /proc, and climbs
  // from the candidates to `root` afterwards. The climb is needed because the web process need not
  // be a direct child, and other programs may run one as well.
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> name;
  DIR* proc = opendir("/proc");
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The name stands in parentheses and may itself contain spaces or parentheses, hence the first
    // '(' and the last ')'. From "812 (WebKitWebProces) S 790" come the name, the state S and the
    // parent 790.
    const auto open = line.find('('), close = line.rfind(')');
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    parent[pid] = ppid;
    name[pid] = line.substr(open + 1, close - open - 1);
  }
  closedir(proc);
  for (const auto& [pid, comm] : name) {
    // The kernel cuts process names to 15 characters, so "WebKitWebProcess" appears without its
    // last letter.
    if (comm != "WebKitWebProces") continue;
    pid_t at = pid;
    while (at > 1 && at != root) at = parent.contains(at) ? parent[at] : 0;
    if (at == root) return pid;
  }
  return -1;
}

// The thread whose id equals the process id is the main thread, so this file leaves out the helper
// threads. The result is user plus system time in clock ticks since the thread began; callers use
// differences.
long main_thread_ticks(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  std::istringstream rest(line.substr(line.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  // The text after the name starts at field 3, the state, so counting from 3 makes `i` the field
  // number of the proc format: 14 is user time and 15 is system time.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

struct Frames {
  // In milliseconds, apart from `over20`, which is a count kept as a double so that it fits into a
  // `Series` like the rest.
  double p50, p95, p99, max, over20;
  double frames = 0;
  // Filled in by `finish` and not by `frames_of`, since it comes from /proc and not from the page.
  double main_ms = 0;  // the web process's main thread over the sample
  std::string work;    // with VELK_BENCH_PROFILE: where the frames' time went
};

// Means of the profiled rows, for the frames over 20 ms and the others.
std::string frame_work(const Json& rows) {
  // In the order of the probe's columns: `names[i]` describes `row[i + 1]`, because column 0 is
  // the interval itself. A column added to the probe needs its name here and a larger `kColumns`.
  static const char* names[] = {"frame callbacks", "scheduler tasks",       "size observers",
                                "timers",          "of which layout reads", "rest of the frame",
                                "scroll events"};
  constexpr int kColumns = 7;
  std::ostringstream out;
  for (const bool long_ones : {true, false}) {
    std::vector<double> sum(kColumns, 0);
    int n = 0;
    for (const auto& row : rows) {
      // The same limit as for `over20`, so the number of long frames printed here agrees with that
      // count.
      if ((row[0].get<double>() > 20) != long_ones) continue;
      ++n;
      for (int i = 0; i < kColumns; ++i) sum[i] += row[i + 1].get<double>();
    }
    char line[512];
    std::snprintf(line, sizeof line,
                  "    %s (%d):", long_ones ? "frames over 20 ms" : "other frames", n);
    out << line;
    for (int i = 0; i < kColumns; ++i) {
      // A group without frames prints zeros instead of dividing by zero. The first six columns are
      // times and share the "ms" after the sixth; the seventh is a count of scroll events per
      // frame.
      std::snprintf(line, sizeof line, " %s %.2f", names[i], n ? sum[i] / n : 0.0);
      out << line << (i < kColumns - 2 ? "," : i < kColumns - 1 ? " ms," : " a frame\n");
    }
  }
  return out.str();
}

Frames frames_of(const std::string& line) {
  std::vector<double> v;
  std::string work;
  // The profiling probe answers with a JSON object and the plain one with bare numbers, so the
  // first character tells them apart.
  if (line.starts_with("{")) {
    auto parsed = json::parse(line);
    if (!parsed) throw std::runtime_error("the profiled frames are no JSON");
    const Json& rows = (*parsed)["rows"];
    for (const auto& row : rows) v.push_back(row[0].get<double>());
    work = frame_work(rows);
    if ((*parsed)["totals"].size())
      work += "    page's own marks over the sample: " + json::dump((*parsed)["totals"]) + "\n";
  } else {
    std::istringstream in(line);
    for (double x; in >> x;) v.push_back(x);
  }
  // An empty line from a child that ended early stops the run here, and it also protects
  // `v.back()` and the division by the number of frames in `main`.
  if (v.empty()) throw std::runtime_error("no frames were recorded");
  std::sort(v.begin(), v.end());
  // Takes the value at position q times the count, rounded down, in the sorted list. With 360
  // intervals p50 is at index 180 and p99 at 356.
  const auto at = [&](double q) {
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))];
  };
  Frames f{at(0.5), at(0.95), at(0.99), v.back(),
           static_cast<double>(std::count_if(v.begin(), v.end(), [](double x) { return x > 20; }))};
  f.frames = static_cast<double>(v.size());
  f.work = std::move(work);
  return f;
}

struct Series {
  // One value per round, in the order of the rounds; `print` relies on this to pair the two
  // programs.
  std::vector<double> values;
  double median() const {
    // Sorts a copy, so the order of the rounds survives. An even number of values gives the upper
    // of the two middle ones: for four values, the one at index 2.
    auto v = values;
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
  }
  // Needs at least one value, as does `high`; `main` runs at least one round and returns before
  // printing a series that it left empty.
  double low() const { return *std::min_element(values.begin(), values.end()); }
  double high() const { return *std::max_element(values.begin(), values.end()); }
};

// The ratio of medians, and the spread of the per-round ratios.
void print(const char* label, const Series& ours, const Series& bare) {
  std::vector<double> ratios;
  // Each ratio compares two runs of the same round, made right after one another, so slow changes
  // of the machine's load weigh on both. Rounds with a bare value of 0 are left out.
  for (std::size_t i = 0; i < ours.values.size() && i < bare.values.size(); ++i)
    if (bare.values[i] > 0) ratios.push_back(ours.values[i] / bare.values[i]);
  Series r{ratios};
  std::printf("  %-14s velk %7.1f (%.1f-%.1f)  bare %7.1f (%.1f-%.1f)", label, ours.median(),
              ours.low(), ours.high(), bare.median(), bare.low(), bare.high());
  // A median above 0 means that at least one bare value was above 0, so `r` is not empty and its
  // low and high can be taken.
  if (bare.median() > 0)
    std::printf("  ratio %.2fx (rounds %.2f-%.2f)\n", ours.median() / bare.median(), r.low(),
                r.high());
  else
    std::printf("  ratio: none, the bare median is 0\n");
}

// A count too rare for a median (frames over 20 ms on a quiet machine): the
// sums over all rounds, and their ratio.
void print_sums(const Series& ours, const Series& bare) {
  // Shows long frames that a median would hide: counts of 0, 0 and 3 have the median 0 but the sum
  // 3.
  double o = 0, b = 0;
  for (double x : ours.values) o += x;
  for (double x : bare.values) b += x;
  std::printf("  %-14s velk %7.0f  bare %7.0f", "  all rounds", o, b);
  if (b > 0)
    std::printf("  ratio %.2fx\n", o / b);
  else
    std::printf("  ratio: none, the bare program missed no frame\n");
}

struct Runner {
  const char* self;
  fs::path root;
  Endpoint& endpoint;
  int sample = 0;

  // A fresh seeded home, so that every start sees the same transcripts.
  std::pair<fs::path, Seeded> home() {
    // The counter gives each start a directory of its own, in the frame runs and the CPU runs
    // alike.
    const fs::path dir = root / ("velk-" + std::to_string(sample++));
    Seeded s = seed(self, dir, endpoint.port());
    return {dir / "home", s};
  }

  Frames velk_frames(int width, int height, int streams) {
    auto [home_dir, seeded] = home();
    // The arguments after the kind are read by position in `main`: width, height, the ids as JSON,
    // the first and last session, and "1" to record frames. Starting at session 0 makes the shown
    // one part of the stream.
    Child child = spawn(self,
                        {"velk", std::to_string(width), std::to_string(height),
                         json::dump(Json{{"connection", seeded.connection},
                                         {"workspaces", seeded.workspaces},
                                         {"sessions", seeded.sessions}}),
                         "0", std::to_string(streams), "1"},
                        home_dir);
    return finish(child, streams);
  }

  Frames bare_frames(int width, int height, int streams) {
    // Needs no seeding, because the bare program keeps nothing between runs; it gets the
    // endpoint's port directly.
    Child child = spawn(self,
                        {"bare", std::to_string(width), std::to_string(height),
                         std::to_string(streams), std::to_string(endpoint.port())},
                        root / "bare-home");
    return finish(child, streams);
  }

  // Shared by both kinds so that they are timed by the same steps: ready, streams open, settle,
  // sample, stop. The `child` is stopped here and must not be used afterwards.
  Frames finish(Child& child, int streams) {
    if (!read_byte(child.out, 'r')) throw std::runtime_error("a child never became ready");
    if (std::getenv("VELK_BENCH_TRACE"))
      std::fprintf(stderr, "child %d ready, %d streams\n", child.pid, streams);
    endpoint.wait_open(streams);
    // Leaves start-up work behind and lets about 150 pieces a stream arrive, so the sample sees a
    // page that already has text to scroll.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Looked up before the sample, so the search through /proc does not fall into it. If no web
    // process is found, both readings are 0 and so is `main_ms`.
    const pid_t web = web_process(child.pid);
    const long before = web > 0 ? main_thread_ticks(web) : 0;
    (void)!write(child.in, "g", 1);
    const std::string line = read_line(child.out);
    // Read before `stop`, since the entry in /proc goes away with the process.
    const long after = web > 0 ? main_thread_ticks(web) : 0;
    stop(child);
    // The endpoint notices a closed connection only at its next sends, so the old streams are
    // waited out before another child is started.
    endpoint.wait_open(0);
    Frames f = frames_of(line);
    // Ticks become milliseconds: at 100 ticks a second, a difference of 90 is 900 ms.
    f.main_ms =
        static_cast<double>(after - before) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    return f;
  }

  // Share of a core of the web process's main thread over the sample, with
  // sessions first..last streaming (none when equal).
  double velk_cpu(int first, int last) {
    // Starts a window as `velk_frames` does, but passes "0" for the recording, so no probe runs
    // and the length of the sample is set by the sleep here.
    auto [home_dir, seeded] = home();
    Child child = spawn(self,
                        {"velk", "1280", "800",
                         json::dump(Json{{"connection", seeded.connection},
                                         {"workspaces", seeded.workspaces},
                                         {"sessions", seeded.sessions}}),
                         std::to_string(first), std::to_string(last), "0"},
                        home_dir);
    if (!read_byte(child.out, 'r')) throw std::runtime_error("a child never became ready");
    // For the idle window this is a wait for 0 streams, which returns at once.
    endpoint.wait_open(last - first);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    (void)!write(child.in, "g", 1);
    const pid_t web = web_process(child.pid);
    if (std::getenv("VELK_BENCH_TRACE"))
      std::fprintf(stderr, "web process %d, %d streams\n", web, last - first);
    const long before = main_thread_ticks(web);
    std::this_thread::sleep_for(std::chrono::milliseconds(kSampleMs));
    const long after = main_thread_ticks(web);
    stop(child);
    endpoint.wait_open(0);
    // Ticks to seconds, then over the length of the sample, as a percentage: 30 ticks at 100 a
    // second are 0.3 s, and over 6 s that is 5 % of a core.
    return static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
           (kSampleMs / 1000.0) * 100.0;
  }
};

}  // namespace

// One binary plays three parts, told apart by the first argument: seeding a home, being a measured
// child, or running the whole benchmark. The first two return before the desktop environment is
// set up, so children use the one they inherit.
int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--seed") == 0) return seed_home(argv[2], argv[3]);
  if (argc >= 5 && std::strcmp(argv[1], "--child") == 0) {
    auto* talk = new Talk{std::atoi(argv[2]), std::atoi(argv[3])};
    const std::string kind = argv[4];
    // The positions mirror the lists given to `spawn`. After the size, a bare child has streams
    // and port, and a velk child has the JSON ids, first, last and the recording flag.
    const int width = std::atoi(argv[5]), height = std::atoi(argv[6]);
    if (kind == "bare")
      return child_bare(talk, width, height, std::atoi(argv[7]), std::atoi(argv[8]));
    auto parsed = json::parse(argv[7]);
    Seeded s;
    s.connection = (*parsed)["connection"].get<std::string>();
    for (const auto& w : (*parsed)["workspaces"]) s.workspaces.push_back(w.get<std::string>());
    for (const auto& w : (*parsed)["sessions"]) s.sessions.push_back(w.get<std::string>());
    talk->record = std::strcmp(argv[10], "1") == 0;
    return child_velk(talk, width, height, std::move(s), std::atoi(argv[8]), std::atoi(argv[9]));
  }
  // Text that is no number reads as 0 and becomes 1, so each series gets at least one value.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  // No compositor on either side, whatever the machine has.
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  const fs::path root = testing::desktop_environment();
  fs::create_directories(root / "bare-home");
  Endpoint endpoint;
  Runner runner{argv[0], root, endpoint};

  std::printf(
      "%d rounds, alternating, frame intervals in ms over %d s (frames over 20 ms: a count), "
      "medians (spread), against a bare WebKitGTK program\n",
      rounds, kSampleMs / 1000);
  // VELK_BENCH_CPU_ONLY=1: only the web process's CPU, hidden sessions against idle.
  const bool frames = !std::getenv("VELK_BENCH_CPU_ONLY");
  // VELK_BENCH_CASE=WIDTHxHEIGHT/STREAMS (1280x800/1, 900x600/20, ...): that
  // case alone, and no CPU figure.
  const char* only = std::getenv("VELK_BENCH_CASE");
  for (const auto& [width, height] : {std::pair{1280, 800}, std::pair{900, 600}}) {
    if (!frames) break;
    for (const int streams : {1, kStreams}) {
      // The text must match exactly, such as "900x600/20". One that fits no case measures nothing,
      // and the program ends without the CPU figure too.
      if (only &&
          std::to_string(width) + "x" + std::to_string(height) + "/" + std::to_string(streams) !=
              only)
        continue;
      // The prefix `o` stands for the window's values and `b` for the bare program's, with one
      // entry a round in each.
      Series o50, o95, o99, omax, o20, b50, b95, b99, bmax, b20, owork, bwork;
      std::string profile;
      for (int i = 0; i < rounds; ++i) {
        const Frames b = runner.bare_frames(width, height, streams);
        const Frames o = runner.velk_frames(width, height, streams);
        // Divided by the frames because two samples of equal length may hold different numbers of
        // them; 900 ms over 360 frames is 2.5 ms a frame.
        bwork.values.push_back(b.main_ms / b.frames);
        owork.values.push_back(o.main_ms / o.frames);
        if (!b.work.empty()) profile += "   round " + std::to_string(i + 1) + ", bare:\n" + b.work;
        if (!o.work.empty()) profile += "   round " + std::to_string(i + 1) + ", velk:\n" + o.work;
        // Pairs each series with this round's figure, so that all ten grow together and keep the
        // same length.
        for (auto [series, value] : {std::pair{&b50, b.p50},
                                     {&b95, b.p95},
                                     {&b99, b.p99},
                                     {&bmax, b.max},
                                     {&b20, b.over20},
                                     {&o50, o.p50},
                                     {&o95, o.p95},
                                     {&o99, o.p99},
                                     {&omax, o.max},
                                     {&o20, o.over20}})
          series->values.push_back(value);
      }
      std::printf("%dx%d, %s streaming:\n", width, height,
                  streams == 1 ? "one shown session" : "twenty sessions (one shown)");
      print("p50", o50, b50);
      print("p95", o95, b95);
      print("p99", o99, b99);
      print("max", omax, bmax);
      print("over 20 ms", o20, b20);
      print_sums(o20, b20);
      print("main ms/frame", owork, bwork);
      std::printf("%s", profile.c_str());
      // Makes the figures of a finished case visible while the next one runs, also when the output
      // goes to a file or a pipe.
      std::fflush(stdout);
    }
  }
  Series idle, hidden;
  for (int i = 0; i < rounds && !only; ++i) {
    // Idle and hidden runs alternate as well. Session 0, the one shown, is left out of the second
    // range, so any extra CPU comes from text that is not on screen.
    idle.values.push_back(runner.velk_cpu(0, 0));
    hidden.values.push_back(runner.velk_cpu(1, kStreams));
  }
  // Returns before the summary because both series are empty in this case, and `low` and `high`
  // need a value.
  if (only) return 0;
  std::printf(
      "web process main thread, %% of a core over %d s at 1280x800: idle %.1f (%.1f-%.1f), "
      "nineteen hidden sessions streaming %.1f (%.1f-%.1f): %+.1f points\n",
      kSampleMs / 1000, idle.median(), idle.low(), idle.high(), hidden.median(), hidden.low(),
      hidden.high(), hidden.median() - idle.median());
  return 0;
}
