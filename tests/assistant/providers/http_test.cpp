// The providers' HTTP client against loopback peers: bodies that outrun
// their reader, connections that break, and cancellation at each stage of
// a request.
#include "net/http.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "assistant/providers/openai_stream.h"
#include "stream_support.h"
#include "support/fake_model_server.h"

namespace velk::assistant::providers {
namespace {

using namespace std::chrono_literals;
using testing::drain;
using velk::testing::FakeModelServer;
using velk::testing::Reply;

net::http::Request get(const std::string& url, rt::CancellationToken cancel = {}) {
  net::http::Request r;
  r.url = url;
  r.cancel = std::move(cancel);
  return r;
}

// A loopback port that takes connections into its queue and never answers.
// With `full`, the queue is taken already, so a new connection stays in
// its handshake.
class SilentPort {
 public:
  explicit SilentPort(bool full) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, full ? 0 : 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (full) {
      filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
  }
  ~SilentPort() {
    if (filler_ >= 0) ::close(filler_);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

TEST(HttpClient, BodyOutrunningItsReaderArrivesWhole) {
  // More than the client buffers before it stops reading the socket, so
  // the transfer is paused and resumed on the way.
  std::string body(24u << 20, '\0');
  for (std::size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  FakeModelServer server;
  server.push(Reply{.content_type = "application/octet-stream", .body = body});
  auto task = [&]() -> boost::asio::awaitable<std::string> {
    auto sent = co_await net::http::send(get(server.url()));
    if (!sent) co_return "send failed: " + sent.error();
    co_await rt::sleep(300ms);  // let the server fill the client up
    std::string got;
    while (auto chunk = co_await (*sent)->next_chunk()) {
      if (!*chunk) co_return "read failed: " + chunk->error();
      got += **chunk;
    }
    co_return got;
  };
  const std::string got = rt::block_on(task());
  ASSERT_EQ(got.size(), body.size()) << got.substr(0, 200);
  EXPECT_TRUE(got == body);
}

TEST(HttpClient, ConnectionClosedMidFrameIsAnErrorThenTheStreamEnds) {
  const std::string frame = R"(data: {"choices":[{"delta":{"content":"a"}}]})"
                            "\n\n";
  FakeModelServer server;
  server.push(Reply{.body = frame + frame + "data: [DONE]\n\n", .cut_after = frame.size() + 10});
  auto sent = rt::block_on(net::http::send(get(server.url())));
  ASSERT_TRUE(sent.has_value()) << sent.error();
  auto stream = openai::sse_to_provider_events(sse::from_response(std::move(*sent)));
  const auto got = drain(*stream);
  ASSERT_EQ(got.size(), 4u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], "Start");
  EXPECT_EQ(got[1], R"(TextDelta("a"))");
  EXPECT_THAT(got[2], ::testing::StartsWith(
                          R"(ProviderError("provider request failed: Transferred a partial file)"));
  EXPECT_EQ(
      got[3],
      R"(ProviderError("provider request failed: the answer stream ended before its final [DONE] event"))");
}

TEST(HttpClient, AQuietResponseIsEndedAtTheIdleLimit) {
  FakeModelServer server;
  // Sent a byte at a time, so the deadline keeps moving before it is met.
  server.push(Reply{.body = "data: {}\n\n", .pace = Reply::Pace::BytePerWrite, .hold_open = true});
  auto request = get(server.url());
  request.idle_limit = std::chrono::seconds(2);
  auto task = [&]() -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto sent = co_await net::http::send(std::move(request));
    if (!sent) co_return std::vector<std::string>{"send failed: " + sent.error()};
    std::string body;
    while (auto chunk = co_await (*sent)->next_chunk()) {
      if (*chunk)
        body += **chunk;
      else
        out.push_back(chunk->error());
    }
    out.insert(out.begin(), body);
    co_return out;
  };
  EXPECT_EQ(rt::block_on(task()),
            (std::vector<std::string>{"data: {}\n\n", "the provider sent nothing for 2 seconds"}));
  for (int i = 0; i < 200 && server.closed_by_client() == 0; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(server.closed_by_client(), 1);
}

TEST(HttpClient, CancellingEndsTheRequestAtEveryStage) {
  struct Case {
    const char* stage;
    bool full;
  };
  for (const Case c : {Case{"connecting", true}, Case{"waiting for headers", false}}) {
    SilentPort port(c.full);
    rt::CancellationToken token;
    std::thread canceller([token] {
      std::this_thread::sleep_for(200ms);
      token.cancel();
    });
    auto sent = rt::block_on(net::http::send(get(port.url(), token)));
    canceller.join();
    ASSERT_FALSE(sent.has_value()) << c.stage;
    EXPECT_EQ(sent.error(), "request cancelled") << c.stage;
  }

  // Cancelled before it began: nothing is sent.
  FakeModelServer server;
  rt::CancellationToken cancelled;
  cancelled.cancel();
  auto never = rt::block_on(net::http::send(get(server.url(), cancelled)));
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error(), "request cancelled");
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(server.requests().empty());

  // Dropping the response in the middle of its body closes the connection.
  server.push(Reply{.body = "data: {}\n\n", .hold_open = true});
  {
    auto sent = rt::block_on(net::http::send(get(server.url())));
    ASSERT_TRUE(sent.has_value()) << sent.error();
    auto first = rt::block_on((*sent)->next_chunk());
    ASSERT_TRUE(first && *first);
  }
  for (int i = 0; i < 200 && server.closed_by_client() == 0; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(server.closed_by_client(), 1);
}

}  // namespace
}  // namespace velk::assistant::providers
