// What the back end spends on each streamed text delta: the CPU time of the
// whole process (all its threads) over a whole run, from the send command to
// the run's end reaching the window, divided by the run's deltas: the
// command, the run's store writes (the run, the user's message, the answer's
// message and its final content, the run's end), the HTTP transfer, adapter,
// engine, the event stream, the shell's event hub and outbox and the main
// loop's batch script, on the threads a user's run uses. Against the CPU time
// of the adapter reading the same answer alone, from its first delta to its
// last, both in this run; and, when velk-cmd is built next to this program,
// against what bench/delta_process.py measures for a run through velk-cmd,
// in rounds alternating with this program's.
//
// The model endpoint is a child process, so its own work is not counted. It
// writes one delta, then waits until the reader has handed it on before it
// writes the next, as delta_process.py's endpoint waits for velk-cmd's event
// line: for a run, until the engine's event has been handed to the window's
// event hub (where velk-cmd writes its line), not until the window has seen
// it, since the window takes its events in one batch a frame and a model does
// not wait for the window; for the adapter alone, until it has read it. So every delta pays its own
// wake-ups on the way in, and the window pays its own per frame.
//
// usage: bench_engine_delta [rounds]
#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "assistant/providers/openai.h"
#include "assistant/store/events.h"
#include "assistant/store/repository.h"
#include "commands/command_table.h"
#include "config/config_manager.h"
#include "core/json.h"
#include "core/log.h"
#include "core/runtime.h"
#include "net/stream_thread.h"
#include "shell/base/event_hub.h"
#include "shell/base/outbox.h"

namespace {

using Clock = std::chrono::steady_clock;
using velk::Json;

constexpr int kSizes[] = {2000, 20000};
constexpr int kDefaultRounds = 7;

// Shared with the endpoint's process: how many deltas an answer has, and how
// many of them the reader has handed on.
struct Shared {
  std::atomic<int> deltas{0};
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

// What one round saw: the usage at its start and at its end, the deltas
// handed on (which pace the endpoint) and those the window was given.
struct Trace {
  Shared* shared = nullptr;
  int deltas = 0;  // this round's answer
  Usage from, to;
  std::atomic<int> shown{0};
  std::atomic<bool> ended{false};
  void start(int n) {
    deltas = n;
    shared->deltas.store(n);
    shared->seen.store(0);
    shown.store(0);
    ended.store(false);
    from = Usage::now();
  }
  // On whichever thread ends the round.
  void stop() {
    to = Usage::now();
    ended.store(true, std::memory_order_release);
  }
  // On the one thread that hands deltas on.
  void arrive() {
    const int i = shared->seen.load(std::memory_order_relaxed);
    shared->seen.store(i + 1, std::memory_order_release);
  }
  int seen() const { return shared->seen.load(std::memory_order_acquire); }
  double cpu_per(int n) const { return (to.cpu_us - from.cpu_us) / n; }
  double switches_per(int n) const { return static_cast<double>(to.switches - from.switches) / n; }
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

// One request per connection; every answer is the shared number of paced
// deltas, the same frames as delta_process.py's. Runs in a child process
// forked before the back end starts any thread.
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
  ~PacedEndpoint() { stop(); }
  void stop() {
    if (child_ <= 0) return;
    ::kill(child_, SIGTERM);
    ::waitpid(child_, nullptr, 0);
    child_ = -1;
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
    const int deltas = shared_.deltas.load();
    for (int i = 0; i < deltas; ++i) {
      if (!write_all(c, piece)) return;
      // As delta_process.py's endpoint: a reader that stalls ends the answer
      // unfinished, which the round then reports.
      const auto give_up = Clock::now() + std::chrono::seconds(10);
      while (shared_.seen.load(std::memory_order_acquire) <= i)
        if (Clock::now() < give_up)
          std::this_thread::yield();
        else
          return;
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

bool contains(std::string_view s, std::string_view what) {
  return ::memmem(s.data(), s.size(), what.data(), what.size()) != nullptr;
}

bool is_run_end(std::string_view type) {
  return type == "run_completed" || type == "run_failed" || type == "run_cancelled";
}

// Counts each text delta in the scripts the outbox hands to the window and
// ends the round once the run's end is among them.
struct Window {
  Trace& trace;
  std::string end;  // the run's end event as the window got it
  void deliver(const std::string& script) {
    static constexpr std::string_view kDelta = "\"assistant_delta\"";
    int n = 0;
    for (const char* at = script.data();
         const void* hit =
             ::memmem(at, script.data() + script.size() - at, kDelta.data(), kDelta.size());) {
      ++n;
      at = static_cast<const char*>(hit) + kDelta.size();
    }
    trace.shown.fetch_add(n, std::memory_order_relaxed);
    for (std::string_view type : {"run_completed", "run_failed", "run_cancelled"})
      if (contains(script, "\"" + std::string(type) + "\"")) {
        end = type;
        trace.stop();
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

// An assistant event's type, or nothing for any other event.
std::string_view event_type(std::string_view name, const Json& payload) {
  if (name != velk::assistant::kAssistantEvent || !payload.is_object()) return {};
  auto event = payload.find("event");
  if (event == payload.end() || !event->is_object()) return {};
  auto type = event->find("type");
  if (type == event->end() || !type->is_string()) return {};
  return type->get_ref<const std::string&>();
}

// Where the engine emits a run's events. Each delta emitted paces the
// endpoint, as velk-cmd's event line does; then the event goes on to the
// window's path (the hub, the outbox and the main loop) or, to show what the
// engine alone costs, the round ends where the engine emits the run's end.
class RoundEmitter final : public velk::EventEmitter {
 public:
  RoundEmitter(std::shared_ptr<velk::EventEmitter> hub, Trace& trace)
      : hub_(std::move(hub)), trace_(trace) {}
  void emit(std::string_view name, const Json& payload) override {
    const std::string_view type = event_type(name, payload);
    if (!at_engine) {
      // Handed on once the hub has it, as velk-cmd's line once written.
      hub_->emit(name, payload);
      if (type == "assistant_delta") trace_.arrive();
      return;
    }
    if (type == "assistant_delta") trace_.arrive();
    if (is_run_end(type)) {
      end = type;
      trace_.stop();
      g_main_context_wakeup(nullptr);
    }
  }
  std::atomic<bool> at_engine{false};
  std::string end;  // written before the round's end is flagged

 private:
  std::shared_ptr<velk::EventEmitter> hub_;
  Trace& trace_;
};

// Runs the main loop until the round has ended or `limit` has passed;
// false when it timed out.
bool wait_for_end(Trace& trace, std::chrono::seconds limit) {
  bool late = false;
  guint timer = g_timeout_add_seconds(
      static_cast<guint>(limit.count()),
      [](gpointer late) -> gboolean {
        *static_cast<bool*>(late) = true;
        return G_SOURCE_REMOVE;
      },
      &late);
  while (!trace.ended.load(std::memory_order_acquire) && !late)
    g_main_context_iteration(nullptr, TRUE);
  if (!late) g_source_remove(timer);
  return !late;
}

struct Figure {
  double cpu_us = 0;
  double switches = 0;
};

// The adapter reading the answer on the stream thread, where the engine
// reads one, counted as delta_process.py counts curl: from its first delta
// to its last, per delta after the first.
std::optional<Figure> adapter_alone(Trace& trace, const std::string& url, int n) {
  velk::assistant::providers::OpenAiAdapter adapter;
  velk::assistant::providers::CompletionRequest request;
  request.model = "m";
  request.messages = {
      {velk::assistant::MessageRole::User, {velk::assistant::content_part::Text{"hi"}}}};
  trace.start(n);
  bool last = false;
  auto read = [&]() -> boost::asio::awaitable<void> {
    auto stream = co_await adapter.stream_completion(connection(url), std::move(request));
    if (!stream) co_return;
    while (auto item = co_await (*stream)->next())
      if (*item &&
          std::holds_alternative<velk::assistant::providers::provider_event::TextDelta>(**item)) {
        const int i = trace.seen();
        if (i == 0) trace.from = Usage::now();
        if (i == n - 1) {
          trace.to = Usage::now();  // before the answer's end is written
          last = true;
        }
        trace.arrive();
      }
  };
  velk::rt::block_on(velk::net::on_stream_thread(read()));
  if (!last || trace.seen() != n) {
    std::fprintf(stderr, "the adapter read %d of %d deltas\n", trace.seen(), n);
    return std::nullopt;
  }
  return Figure{trace.cpu_per(n - 1), trace.switches_per(n - 1)};
}

// One run of bench/delta_process.py through velk-cmd: its per-delta figures
// for velk-cmd and curl.
struct Reference {
  double velk_us = 0;
  double curl_us = 0;
};

std::optional<Reference> delta_process(const std::string& velk_cmd, int n) {
  // Limited as a run here is: a velk-cmd that never ends its run is a
  // printed failure, not a wait without end.
  const std::string command = "timeout " + std::to_string(4 * (60 + n / 100)) +
                              " python3 '" VELK_SOURCE_DIR "/bench/delta_process.py' '" + velk_cmd +
                              "' " + std::to_string(n) + " 1 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[4096];
  while (std::size_t got = std::fread(buf, 1, sizeof buf, p)) out.append(buf, got);
  const int status = ::pclose(p);
  Reference r;
  const auto velk_at = out.find("through velk-cmd ");
  const auto curl_at = out.find("curl reading the same stream ");
  if (status != 0 || velk_at == std::string::npos || curl_at == std::string::npos ||
      std::sscanf(out.c_str() + velk_at + 17, "%lf", &r.velk_us) != 1 ||
      std::sscanf(out.c_str() + curl_at + 29, "%lf", &r.curl_us) != 1) {
    std::fprintf(stderr, "delta_process.py: %s\n", out.c_str());
    return std::nullopt;
  }
  return r;
}

// The program velk-cmd built next to this one, if it is.
std::string velk_cmd_beside() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  auto cmd = self.parent_path() / "velk-cmd";
  return std::filesystem::exists(cmd, ec) ? cmd.string() : std::string{};
}

struct Series {
  std::vector<double> v;
  void add(double x) { v.push_back(x); }
  double median() const {
    auto s = v;
    std::sort(s.begin(), s.end());
    return s[s.size() / 2];
  }
  double lo() const { return *std::min_element(v.begin(), v.end()); }
  double hi() const { return *std::max_element(v.begin(), v.end()); }
};

void print(const char* what, const Series& s, const char* unit) {
  std::printf("  %-58s %8.2f%s (rounds %.2f-%.2f)\n", what, s.median(), unit, s.lo(), s.hi());
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultRounds;
  auto* shared = static_cast<Shared*>(
      ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  new (shared) Shared;
  // Forked before anything starts a thread.
  PacedEndpoint endpoint(*shared);
  Trace trace{shared};
  const std::string velk_cmd = velk_cmd_beside();

  const fs::path home =
      fs::temp_directory_path() / ("velk-bench-engine-" + std::to_string(::getpid()));
  fs::create_directories(home / "home");
  ::setenv("VELK_HOME", (home / "velk-home").c_str(), 1);
  ::setenv("HOME", (home / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "home" / ".config").c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent-velk-bench", 1);
  ::setenv("VELK_LOG", "error", 1);
  (void)velk::log::init();

  int status = 0;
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
    auto emitter = std::make_shared<RoundEmitter>(hub, trace);
    app.events = emitter;
    (void)app.state->config_manager.with([&](velk::ConfigManager& m) {
      return m.update([&](velk::AppConfig& c) {
        c.provider_connections.push_back(connection(endpoint.url()));
      });
    });

    // A command's answer, or nothing when none came within a minute (the
    // promise outlives a late answer).
    auto call = [&](const std::string& name, Json args) -> std::optional<velk::CallResult> {
      auto done = std::make_shared<std::promise<velk::CallResult>>();
      auto answer = done->get_future();
      velk::Call c{
          name, std::move(args), [done](velk::CallResult r) { done->set_value(std::move(r)); }, {}};
      velk::dispatch(app, std::move(c));
      if (answer.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
        std::fprintf(stderr, "%s: no answer within a minute\n", name.c_str());
        return std::nullopt;
      }
      return answer.get();
    };
    auto workspace = call("workspace_create", {{"title", "Bench"}});
    if (!workspace || !*workspace) {
      std::fprintf(stderr, "workspace: %s\n", workspace ? workspace->error().c_str() : "no answer");
      return 1;
    }
    const std::string workspace_id = (*workspace)->get<std::string>();
    auto pool = velk::rt::block_on(app.state->workspace_db(workspace_id));
    velk::assistant::SessionContext context;
    context.workspace_id = workspace_id;
    auto session = velk::rt::block_on(velk::assistant::store::create_session(
        *pool, velk::assistant::SessionKind::Interactive, std::nullopt, context));

    // Runs the session's next turn of `n` deltas, its events going to the
    // window or ending where the engine emits them; CPU per delta, or
    // nothing when the run failed or did not end in time.
    auto run = [&](bool at_engine, int n) -> std::optional<Figure> {
      emitter->at_engine = at_engine;
      trace.start(n);
      auto sent = call("assistant_send_message",
                       {{"sessionId", session->id}, {"message", "go"}, {"connectionId", "bench"}});
      if (!sent || !*sent) {
        std::fprintf(stderr, "send: %s\n", sent ? sent->error().c_str() : "no answer");
        return std::nullopt;
      }
      if (!wait_for_end(trace, std::chrono::seconds(60 + n / 100))) {
        std::fprintf(stderr, "the run did not end within %d s (%d of %d deltas handed on)\n",
                     60 + n / 100, trace.seen(), n);
        return std::nullopt;
      }
      const std::string& end = at_engine ? emitter->end : window.end;
      const int got = at_engine ? trace.seen() : trace.shown.load();
      if (end != "run_completed" || got != n) {
        std::fprintf(stderr, "the run ended with %s after %d of %d deltas %s\n", end.c_str(), got,
                     n, at_engine ? "emitted" : "shown");
        return std::nullopt;
      }
      return Figure{trace.cpu_per(n), trace.switches_per(n)};
    };

    if (velk_cmd.empty())
      std::printf("engine_delta: no velk-cmd next to this program; delta_process.py is not run\n");
    for (const int n : kSizes) {
      Series window_us, window_sleeps, engine_us, engine_sleeps, adapter_us, adapter_sleeps;
      Series window_vs_adapter, engine_vs_adapter, cmd_us, curl_us, window_vs_cmd, engine_vs_cmd;
      // A run of each kind first, uncounted.
      if (!run(false, n) || !run(true, n) || !adapter_alone(trace, endpoint.url(), n)) status = 1;
      // Rounds alternate: a run up to the window and one up to the engine's
      // emission (their order turning each round), the adapter alone, then
      // delta_process.py's run through velk-cmd.
      for (int round = 0; round < rounds && status == 0; ++round) {
        const bool window_first = round % 2 == 0;
        std::optional<Figure> first = run(!window_first, n);
        std::optional<Figure> alone =
            first ? adapter_alone(trace, endpoint.url(), n) : std::nullopt;
        std::optional<Figure> second = alone ? run(window_first, n) : std::nullopt;
        if (!second) {
          status = 1;
          break;
        }
        const Figure& up_to_window = window_first ? *first : *second;
        const Figure& up_to_engine = window_first ? *second : *first;
        window_us.add(up_to_window.cpu_us);
        window_sleeps.add(up_to_window.switches);
        engine_us.add(up_to_engine.cpu_us);
        engine_sleeps.add(up_to_engine.switches);
        adapter_us.add(alone->cpu_us);
        adapter_sleeps.add(alone->switches);
        window_vs_adapter.add(up_to_window.cpu_us / alone->cpu_us);
        engine_vs_adapter.add(up_to_engine.cpu_us / alone->cpu_us);
        if (velk_cmd.empty()) continue;
        auto reference = delta_process(velk_cmd, n);
        if (!reference) {
          status = 1;
          break;
        }
        cmd_us.add(reference->velk_us);
        curl_us.add(reference->curl_us);
        window_vs_cmd.add(up_to_window.cpu_us / reference->velk_us);
        engine_vs_cmd.add(up_to_engine.cpu_us / reference->velk_us);
      }
      if (status != 0) {
        // A run may still be in flight: leave without waiting for it.
        std::fflush(stderr);
        endpoint.stop();
        std::error_code ec;
        fs::remove_all(home, ec);
        ::_exit(1);
      }
      std::printf("engine_delta: %d deltas x %d rounds, medians, back-end CPU per delta:\n", n,
                  rounds);
      print("a whole run up to the window", window_us, " us");
      print("  its thread sleeps a delta", window_sleeps, "");
      print("a whole run up to the engine's emission", engine_us, " us");
      print("  its thread sleeps a delta", engine_sleeps, "");
      print("the adapter alone, first delta to last", adapter_us, " us");
      print("  its thread sleeps a delta", adapter_sleeps, "");
      print("ratio up to the window / the adapter alone", window_vs_adapter, "x");
      print("ratio up to the engine's emission / the adapter alone", engine_vs_adapter, "x");
      if (!cmd_us.v.empty()) {
        print("delta_process.py: a run through velk-cmd", cmd_us, " us");
        print("delta_process.py: curl reading the same stream", curl_us, " us");
        print("ratio up to the window / through velk-cmd", window_vs_cmd, "x");
        print("ratio up to the engine's emission / through velk-cmd", engine_vs_cmd, "x");
      }
      std::fflush(stdout);
    }
  }
  std::error_code ec;
  fs::remove_all(home, ec);
  return status;
}
