// Answer-stream decoding, two figures:
// - throughput: a 50 MB recorded OpenAI-compatible stream (text deltas,
//   cut into 16 KiB reads) decoded into provider events, against a bare
//   split of the same bytes into lines (goal: within 3x);
// - latency: one delta at a time over loopback TCP, from the server's write
//   to the ProviderEvent in the reading task, against a bare socket reader
//   that waits for the same frame end; the difference is the time our
//   HTTP client, framing and parsing add per delta (goal: under 20 us).
//   The two alternate over a few rounds, and each keeps its best round, so
//   that a busy machine costs both alike; a round's figure is the median
//   delta (the mean is shown too: scheduling stalls weigh on it).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "assistant/providers/openai_stream.h"
#include "core/runtime.h"
#include "net/http.h"
#include "timing.h"

namespace {

using namespace velk;
using namespace velk::assistant::providers;
using Clock = std::chrono::steady_clock;

class Chunks final : public sse::ChunkSource {
 public:
  explicit Chunks(const std::vector<std::string>& c) : chunks_(c) {}
  boost::asio::awaitable<std::optional<std::expected<std::string, std::string>>> next_chunk()
      override {
    if (next_ >= chunks_.size()) co_return std::nullopt;
    co_return chunks_[next_++];
  }

 private:
  const std::vector<std::string>& chunks_;
  std::size_t next_ = 0;
};

std::string frame(int i) {
  return R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","created":1735689600,)"
         R"("model":"gpt-4.1","choices":[{"index":0,"delta":{"content":"token )" +
         std::to_string(i) +
         R"( and some more text"},"logprobs":null,"finish_reason":null}]})"
         "\n\n";
}

void throughput() {
  std::string body;
  for (int i = 0; body.size() < 50u << 20; ++i) body += frame(i);
  body += "data: [DONE]\n\n";
  std::vector<std::string> chunks;
  for (std::size_t i = 0; i < body.size(); i += 16384) chunks.push_back(body.substr(i, 16384));

  std::size_t lines = 0, events = 0;
  const double split = bench::best_of(3, [&] {
    lines = 0;
    std::string carry;
    for (const auto& c : chunks) {
      carry += c;
      std::size_t start = 0;
      for (const char* p; (p = static_cast<const char*>(
                               std::memchr(carry.data() + start, '\n', carry.size() - start)));) {
        const std::size_t at = p - carry.data();
        std::string line = carry.substr(start, at - start);
        lines += !line.empty();
        start = at + 1;
      }
      carry.erase(0, start);
    }
  });
  const double decode = bench::best_of(3, [&] {
    auto stream = openai::sse_to_provider_events(std::make_unique<Chunks>(chunks));
    auto task = [&]() -> boost::asio::awaitable<void> {
      events = 0;
      while (auto item = co_await stream->next()) ++events;
    };
    rt::block_on(task());
  });
  std::printf(
      "decode 50 MB: %.1f ms (%zu events), line split %.1f ms (%zu lines): %.2fx (goal 3x)\n",
      decode, events, split, lines, decode / split);
}

int listen_loopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 4);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Writes `n` frames one at a time, each once the reader has the previous
// one; the time from each write to the reader's count moving.
std::vector<double> serve_frames(int fd, int n, std::atomic<int>& seen, bool http) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (http) {
    char buf[4096];
    std::string req;
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) return {};
      req.append(buf, r);
    }
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";
    ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  }
  std::vector<double> us;
  us.reserve(n);
  for (int i = 0; i < n; ++i) {
    const std::string f = frame(i);
    const auto t0 = Clock::now();
    ::send(fd, f.data(), f.size(), MSG_NOSIGNAL);
    while (seen.load(std::memory_order_acquire) <= i) {
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  const std::string done = "data: [DONE]\n\n";
  ::send(fd, done.data(), done.size(), MSG_NOSIGNAL);
  return us;
}

struct Round {
  double median = 1e300;
  double mean = 1e300;
};

Round summary(std::vector<double> us) {
  if (us.empty()) return {};
  double sum = 0;
  for (double u : us) sum += u;
  std::nth_element(us.begin(), us.begin() + us.size() / 2, us.end());
  return {us[us.size() / 2], sum / us.size()};
}

Round bare_round(int deltas) {
  int port = 0;
  int lfd = listen_loopback(port);
  std::atomic<int> seen{0};
  std::thread reader([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    std::string buf(65536, '\0');
    std::string carry;
    for (;;) {
      ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
      if (r <= 0) break;
      carry.append(buf.data(), r);
      for (std::size_t at; (at = carry.find("\n\n")) != std::string::npos;) {
        carry.erase(0, at + 2);
        seen.fetch_add(1, std::memory_order_release);
      }
    }
    ::close(fd);
  });
  int fd = ::accept(lfd, nullptr, nullptr);
  Round r = summary(serve_frames(fd, deltas, seen, false));
  ::close(fd);
  reader.join();
  ::close(lfd);
  return r;
}

Round our_round(int deltas) {
  int port = 0;
  int lfd = listen_loopback(port);
  std::atomic<int> seen{0};
  std::thread reader([&] {
    auto task = [&]() -> boost::asio::awaitable<void> {
      net::http::Request req;
      req.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
      auto sent = co_await net::http::send(std::move(req));
      if (!sent) co_return;
      auto stream = openai::sse_to_provider_events(sse::from_response(std::move(*sent)));
      while (auto item = co_await stream->next())
        if (*item && std::holds_alternative<provider_event::TextDelta>(**item))
          seen.fetch_add(1, std::memory_order_release);
    };
    rt::block_on(task());
  });
  int fd = ::accept(lfd, nullptr, nullptr);
  Round r = summary(serve_frames(fd, deltas, seen, true));
  ::close(fd);
  reader.join();
  ::close(lfd);
  return r;
}

void latency() {
  constexpr int kDeltas = 2000;
  constexpr int kRounds = 5;
  Round bare, ours;
  for (int i = 0; i < kRounds; ++i) {
    const Round b = bare_round(kDeltas);
    const Round o = our_round(kDeltas);
    if (b.median < bare.median) bare = b;
    if (o.median < ours.median) ours = o;
  }
  std::printf(
      "per delta over loopback (median): %.1f us, bare socket %.1f us: %.2fx, %.1f us added (goal "
      "< 20 us)\n",
      ours.median, bare.median, ours.median / bare.median, ours.median - bare.median);
  std::printf("  means of the same rounds: %.1f us, bare socket %.1f us, %.1f us added\n",
              ours.mean, bare.mean, ours.mean - bare.mean);
}

}  // namespace

// "throughput" or "latency" runs one figure alone (for profiling).
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (only != "latency") throughput();
  if (only != "throughput") latency();
  rt::shutdown();
}
