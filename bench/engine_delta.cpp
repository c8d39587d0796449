// What the back end spends on each streamed text delta: the CPU time of the
// whole process over a whole run, from the send command to the run's end
// reaching the window, divided by the run's deltas: the command, the run's
// store writes (the run, the user's message, the answer's message and its
// final content, the run's end), the HTTP transfer, adapter, engine, the
// event stream, the shell's event hub and outbox and the main loop's batch
// script, on the threads a user's run uses. Against the CPU time of the
// adapter reading the same answer alone, both in this run.
//
// The model endpoint is a child process, so its own work is not counted. It
// writes one delta, then waits until the back end has handed it over before
// it writes the next, so every delta pays its own wake-ups and thread
// switches, as a model's paced stream does.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app_state.h"
#include "assistant/store/events.h"
#include "assistant/providers/openai.h"
#include "assistant/providers/stream_thread.h"
#include "assistant/store/repository.h"
#include "command_table.h"
#include "config/config_manager.h"
#include "core/json.h"
#include "core/log.h"
#include "core/runtime.h"
#include "shell/event_hub.h"
#include "shell/outbox.h"

namespace {

using Clock = std::chrono::steady_clock;
using velk::Json;

constexpr int kDeltas = 2000;
constexpr int kRounds = 7;

// Shared with the endpoint's process: how many deltas the back end has
// handed over.
struct Shared {
  std::atomic<int> seen{0};
};

// The process's CPU time in microseconds and how often one of its threads
// went to sleep waiting for another (voluntary switches: the hops; the
// preemptions a busy machine adds are left out).
struct Usage {
  double cpu_us = 0;
  long switches = 0;
  static Usage now() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return {ts.tv_sec * 1e6 + ts.tv_nsec / 1e3, ru.ru_nvcsw};
  }
};

// What the back end saw: the usage when the run was asked for and when its
// end was handed over, and each delta as it is handed over (on whichever
// thread does that).
struct Trace {
  Shared* shared = nullptr;
  Usage from, to;
  void start() {
    shared->seen.store(0);
    from = Usage::now();
  }
  void stop() { to = Usage::now(); }
  void arrive() {
    const int i = shared->seen.load(std::memory_order_relaxed);
    shared->seen.store(i + 1, std::memory_order_release);
  }
  double cpu_per_delta() const { return (to.cpu_us - from.cpu_us) / kDeltas; }
  double switches_per_delta() const { return static_cast<double>(to.switches - from.switches) / kDeltas; }
};

std::string frame(const Json& chunk) { return "data: " + velk::json::dump(chunk) + "\n\n"; }
std::string delta_frame(const std::string& text) {
  return frame({{"choices", Json::array({{{"index", 0},
                                          {"delta", {{"content", text}}},
                                          {"finish_reason", nullptr}}})}});
}

bool write_all(int fd, const std::string& s) {
  std::size_t at = 0;
  while (at < s.size()) {
    ssize_t n = ::send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// One request per connection; every answer is kDeltas paced deltas. Runs
// in a child process forked before the back end starts any thread.
class PacedEndpoint {
 public:
  explicit PacedEndpoint(Shared& shared) : shared_(shared) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    child_ = ::fork();
    if (child_ == 0) {
      serve();
      ::_exit(0);
    }
    ::close(fd_);
  }
  ~PacedEndpoint() {
    ::kill(child_, SIGTERM);
    ::waitpid(child_, nullptr, 0);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      int one = 1;
      ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      answer(c);
      ::close(c);
    }
  }
  void answer(int c) {
    std::string in;
    char buf[8192];
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t length = 0;
    std::string head = in.substr(0, end);
    for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (auto at = head.find("content-length:"); at != std::string::npos)
      length = std::stoul(head.substr(at + 15));
    while (in.size() < end + 4 + length) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    if (!write_all(
            c, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n"))
      return;
    if (!write_all(c, frame({{"choices",
                              Json::array({{{"index", 0}, {"delta", {{"role", "assistant"}}}}})}})))
      return;
    const std::string piece = delta_frame("token ");
    for (int i = 0; i < kDeltas; ++i) {
      if (!write_all(c, piece)) return;
      const auto give_up = Clock::now() + std::chrono::seconds(5);
      while (shared_.seen.load(std::memory_order_acquire) <= i && Clock::now() < give_up)
        std::this_thread::yield();
    }
    write_all(
        c, frame({{"choices",
                   Json::array(
                       {{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}})}}) +
               "data: [DONE]\n\n");
  }

  Shared& shared_;
  int fd_ = -1;
  int port_ = 0;
  pid_t child_ = -1;
};

bool contains(const std::string& s, std::string_view what) {
  return ::memmem(s.data(), s.size(), what.data(), what.size()) != nullptr;
}

// Counts each text delta in the scripts the outbox hands to the window and
// ends the main loop once the run has ended.
struct Window {
  Trace& trace;
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  ~Window() { g_main_loop_unref(loop); }
  void deliver(const std::string& script) {
    static constexpr std::string_view kDelta = "\"assistant_delta\"";
    for (const char* at = script.data(); const void* hit = ::memmem(at, script.data() + script.size() - at,
                                                                    kDelta.data(), kDelta.size());) {
      trace.arrive();
      at = static_cast<const char*>(hit) + kDelta.size();
    }
    if (contains(script, "\"run_completed\"") || contains(script, "\"run_failed\"") ||
        contains(script, "\"run_cancelled\"")) {
      trace.stop();
      g_main_loop_quit(loop);
    }
  }
};

velk::ProviderConnection connection(const std::string& url) {
  velk::ProviderConnection c;
  c.id = "bench";
  c.name = "bench";
  c.protocol_id = "openai";
  c.provider_id = "custom-openai";
  c.base_url = url;
  c.secret_ref = "provider-connection::bench";
  c.model_id = "m";
  return c;
}

// Where a round's events go: the window's path (the hub, the outbox and the
// main loop), or, to show what the engine alone adds, counted on the thread
// that emits them.
class RoundEmitter final : public velk::EventEmitter {
 public:
  RoundEmitter(std::shared_ptr<velk::EventEmitter> hub, Trace& trace, GMainLoop* loop)
      : hub_(std::move(hub)), trace_(trace), loop_(loop) {}
  void emit(std::string_view name, const Json& payload) override {
    if (!at_engine) {
      hub_->emit(name, payload);
      return;
    }
    const auto& type = payload["event"]["type"];
    if (type == "assistant_delta") trace_.arrive();
    if (type == "run_completed" || type == "run_failed" || type == "run_cancelled") {
      trace_.stop();
      g_main_loop_quit(loop_);
    }
  }
  std::atomic<bool> at_engine{false};

 private:
  std::shared_ptr<velk::EventEmitter> hub_;
  Trace& trace_;
  GMainLoop* loop_;
};

struct Figure {
  double cpu_us = 0;
  double switches = 0;
};

Figure adapter_alone(Trace& trace, const std::string& url) {
  velk::assistant::providers::OpenAiAdapter adapter;
  velk::assistant::providers::CompletionRequest request;
  request.model = "m";
  request.messages = {
      {velk::assistant::MessageRole::User, {velk::assistant::content_part::Text{"hi"}}}};
  trace.start();
  auto read = [&]() -> boost::asio::awaitable<void> {
    auto stream = co_await adapter.stream_completion(connection(url), std::move(request));
    if (!stream) co_return;
    while (auto item = co_await (*stream)->next())
      if (*item && std::holds_alternative<velk::assistant::providers::provider_event::TextDelta>(**item))
        trace.arrive();
    trace.stop();
  };
  // Read where the engine reads an answer: on the stream thread.
  velk::rt::block_on(velk::assistant::providers::on_stream_thread(read()));
  return {trace.cpu_per_delta(), trace.switches_per_delta()};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  auto* shared = static_cast<Shared*>(
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  new (shared) Shared;
  // Forked before anything starts a thread.
  PacedEndpoint endpoint(*shared);
  Trace trace{shared};

  const fs::path home =
      fs::temp_directory_path() / ("velk-bench-engine-" + std::to_string(::getpid()));
  fs::create_directories(home / "home");
  ::setenv("VELK_HOME", (home / "velk-home").c_str(), 1);
  ::setenv("HOME", (home / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "home" / ".config").c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent-velk-bench", 1);
  ::setenv("VELK_LOG", "error", 1);
  (void)velk::log::init();

  std::vector<double> engine_cpu, adapter_cpu, engine_switches, adapter_switches, ratios;
  std::vector<double> emitted_cpu, emitted_switches, emitted_ratios;
  {
    auto manager = velk::ConfigManager::create();
    if (!manager) {
      std::fprintf(stderr, "configuration: %s\n", manager.error().text().c_str());
      return 1;
    }
    auto index = velk::WorkspaceIndex::scan(manager->get());
    // The window's own event path: the hub and the outbox, flushed by this
    // thread's main loop into the stand-in for the web view.
    Window window{trace};
    auto outbox = velk::shell::PageOutbox::create();
    outbox->attach([&window](std::string script) { window.deliver(script); });
    auto hub = std::make_shared<velk::shell::EventHub>(outbox);
    hub->listen(std::string(velk::assistant::kAssistantEvent), 1);
    velk::AppHandle app;
    app.state = std::make_shared<velk::AppState>(std::move(*manager), std::move(index));
    auto emitter = std::make_shared<RoundEmitter>(hub, trace, window.loop);
    app.events = emitter;
    (void)app.state->config_manager.with([&](velk::ConfigManager& m) {
      return m.update([&](velk::AppConfig& c) {
        c.provider_connections.push_back(connection(endpoint.url()));
      });
    });

    auto call = [&](const std::string& name, Json args) {
      std::promise<velk::CallResult> done;
      auto answer = done.get_future();
      velk::Call c{
          name, std::move(args), [&](velk::CallResult r) { done.set_value(std::move(r)); }, {}};
      velk::dispatch(app, std::move(c));
      return answer.get();
    };
    auto workspace = call("workspace_create", {{"title", "Bench"}});
    if (!workspace) {
      std::fprintf(stderr, "workspace: %s\n", workspace.error().c_str());
      return 1;
    }
    auto pool = velk::rt::block_on(app.state->workspace_db(workspace->get<std::string>()));
    velk::assistant::SessionContext context;
    context.workspace_id = workspace->get<std::string>();
    auto session = velk::rt::block_on(velk::assistant::store::create_session(
        *pool, velk::assistant::SessionKind::Interactive, std::nullopt, context));

    // Runs the session's next turn, its events going to the window or
    // counted where the engine emits them.
    auto run = [&](bool at_engine) -> bool {
      emitter->at_engine = at_engine;
      trace.start();
      auto sent = call("assistant_send_message",
                       {{"sessionId", session->id}, {"message", "go"}, {"connectionId", "bench"}});
      if (!sent) {
        std::fprintf(stderr, "send: %s\n", sent.error().c_str());
        return false;
      }
      g_main_loop_run(window.loop);
      if (shared->seen.load() < kDeltas) {
        std::fprintf(stderr, "the run handed over %d of %d deltas\n", shared->seen.load(), kDeltas);
        return false;
      }
      return true;
    };
    // Rounds alternate: a run up to the window, the adapter alone, a run up
    // to the engine's emission.
    for (int round = 0; round < kRounds; ++round) {
      if (!run(false)) return 1;
      engine_cpu.push_back(trace.cpu_per_delta());
      engine_switches.push_back(trace.switches_per_delta());
      const Figure alone = adapter_alone(trace, endpoint.url());
      adapter_cpu.push_back(alone.cpu_us);
      adapter_switches.push_back(alone.switches);
      ratios.push_back(engine_cpu.back() / alone.cpu_us);
      if (!run(true)) return 1;
      emitted_cpu.push_back(trace.cpu_per_delta());
      emitted_switches.push_back(trace.switches_per_delta());
      emitted_ratios.push_back(emitted_cpu.back() / alone.cpu_us);
    }
  }
  const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf(
      "engine_delta: %d deltas x %d rounds, medians: back-end CPU per delta of a whole run up to the window "
      "%.1f us (%.1f thread sleeps), adapter alone %.1f us (%.1f sleeps); ratio %.2f (rounds "
      "%.2f-%.2f)\n",
      kDeltas, kRounds, median(engine_cpu), median(engine_switches), median(adapter_cpu),
      median(adapter_switches), median(ratios), *lo, *hi);
  std::printf(
      "engine_delta: the whole run up to the engine's emission only %.1f us (%.1f sleeps); ratio %.2f\n",
      median(emitted_cpu), median(emitted_switches), median(emitted_ratios));
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
