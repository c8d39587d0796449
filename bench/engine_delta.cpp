// What the turn engine adds to each streamed delta: the time from the model
// endpoint's write of one text delta to the UI event the engine emits for
// it, against the time from the same write to the delta leaving the
// adapter's stream when the adapter is read alone, both in this run.
//
// A loopback endpoint writes one delta, then waits until the reader has
// seen it before it writes the next, so each figure is one delta's latency
// and never a queue's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app_state.h"
#include "assistant/providers/openai.h"
#include "assistant/store/repository.h"
#include "command_table.h"
#include "config/config_manager.h"
#include "core/json.h"
#include "core/log.h"
#include "core/runtime.h"

namespace {

using Clock = std::chrono::steady_clock;
using velk::Json;

constexpr int kDeltas = 2000;

// What the reader has seen, and when each delta was written and seen.
struct Trace {
  std::atomic<int> seen{0};
  std::vector<Clock::time_point> written = std::vector<Clock::time_point>(kDeltas);
  std::vector<Clock::time_point> arrived = std::vector<Clock::time_point>(kDeltas);
  void reset() { seen = 0; }
  void arrive() {
    const int i = seen.load();
    if (i < kDeltas) arrived[i] = Clock::now();
    seen.store(i + 1);
  }
  // Mean microseconds from write to arrival.
  double mean_us() const {
    double total = 0;
    for (int i = 0; i < kDeltas; ++i)
      total += std::chrono::duration<double, std::micro>(arrived[i] - written[i]).count();
    return total / kDeltas;
  }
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

// One request per connection; every answer is kDeltas paced deltas.
class PacedEndpoint {
 public:
  explicit PacedEndpoint(Trace& trace) : trace_(trace) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~PacedEndpoint() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    while (!stop_) {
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
    trace_.reset();
    const std::string piece = delta_frame("token ");
    for (int i = 0; i < kDeltas; ++i) {
      trace_.written[i] = Clock::now();
      if (!write_all(c, piece)) return;
      const auto give_up = Clock::now() + std::chrono::seconds(5);
      while (trace_.seen.load() <= i && Clock::now() < give_up) std::this_thread::yield();
    }
    write_all(
        c, frame({{"choices",
                   Json::array(
                       {{{"index", 0}, {"delta", Json::object()}, {"finish_reason", "stop"}}})}}) +
               "data: [DONE]\n\n");
  }

  Trace& trace_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Counts the engine's text deltas and notes when the run has ended.
class DeltaEmitter : public velk::EventEmitter {
 public:
  explicit DeltaEmitter(Trace& trace) : trace_(trace) {}
  void emit(std::string_view name, const Json& payload) override {
    const auto& type = payload["event"]["type"];
    if (type == "assistant_delta") trace_.arrive();
    if (type == "run_completed" || type == "run_failed" || type == "run_cancelled") ended = true;
  }
  std::atomic<bool> ended{false};

 private:
  Trace& trace_;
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

double adapter_alone(Trace& trace, const std::string& url) {
  velk::assistant::providers::OpenAiAdapter adapter;
  velk::assistant::providers::CompletionRequest request;
  request.model = "m";
  request.messages = {
      {velk::assistant::MessageRole::User, {velk::assistant::content_part::Text{"hi"}}}};
  auto read = [&]() -> boost::asio::awaitable<void> {
    auto stream = co_await adapter.stream_completion(connection(url), std::move(request));
    if (!stream) co_return;
    while (auto item = co_await (*stream)->next())
      if (*item && std::holds_alternative<velk::assistant::providers::provider_event::TextDelta>(**item))
        trace.arrive();
  };
  velk::rt::block_on(read());
  return trace.mean_us();
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  const fs::path home =
      fs::temp_directory_path() / ("velk-bench-engine-" + std::to_string(::getpid()));
  fs::create_directories(home / "home");
  ::setenv("VELK_HOME", (home / "velk-home").c_str(), 1);
  ::setenv("HOME", (home / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "home" / ".config").c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent-velk-bench", 1);
  ::setenv("VELK_LOG", "error", 1);
  (void)velk::log::init();

  Trace trace;
  PacedEndpoint endpoint(trace);
  double e2e_us = 0, adapter_us = 0;
  {
    auto manager = velk::ConfigManager::create();
    if (!manager) {
      std::fprintf(stderr, "configuration: %s\n", manager.error().text().c_str());
      return 1;
    }
    auto index = velk::WorkspaceIndex::scan(manager->get());
    auto emitter = std::make_shared<DeltaEmitter>(trace);
    velk::AppHandle app;
    app.state = std::make_shared<velk::AppState>(std::move(*manager), std::move(index));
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

    // Best of three rounds each, alternating.
    e2e_us = adapter_us = 1e300;
    for (int round = 0; round < 3; ++round) {
      emitter->ended = false;
      auto sent = call("assistant_send_message",
                       {{"sessionId", session->id}, {"message", "go"}, {"connectionId", "bench"}});
      if (!sent) {
        std::fprintf(stderr, "send: %s\n", sent.error().c_str());
        return 1;
      }
      while (!emitter->ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      e2e_us = std::min(e2e_us, trace.mean_us());
      adapter_us = std::min(adapter_us, adapter_alone(trace, endpoint.url()));
    }
  }
  std::printf(
      "engine_delta: %d deltas, endpoint write to UI event %.1f us, to adapter item %.1f us; "
      "engine overhead ratio %.2f (engine %.1f us per delta)\n",
      kDeltas, e2e_us, adapter_us, e2e_us / adapter_us, e2e_us - adapter_us);
  std::error_code ec;
  fs::remove_all(home, ec);
  return 0;
}
