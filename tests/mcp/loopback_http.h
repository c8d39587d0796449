// What the OAuth tests do as a browser would: a plain GET through the one
// libcurl client, and whether a loopback port still takes connections.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "core/runtime.h"
#include "net/http.h"

namespace velk::testing {

struct HttpGot {
  int status = 0;
  std::string location;
  std::string content_type;
  std::string body;
};

// Redirects are not followed.
inline HttpGot http_get(const std::string& url) {
  namespace http = net::http;
  return rt::block_on([](std::string url) -> boost::asio::awaitable<HttpGot> {
    // Built apart from the co_await: g++ 12 destroys an aggregate temporary
    // in a co_await's operand twice.
    http::Request request{.method = "GET", .url = url};
    auto sent = co_await http::send(std::move(request));
    if (!sent) co_return HttpGot{};
    HttpGot out{.status = (*sent)->status(),
                .location = (*sent)->header("location").value_or(""),
                .content_type = (*sent)->header("content-type").value_or("")};
    out.body = co_await (*sent)->read_to_end();
    co_return out;
  }(url));
}

inline bool refuses_connections(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused =
      ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

}  // namespace velk::testing
