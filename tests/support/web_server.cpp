/*
 * Accepts connections on one thread and hands each to a worker thread, which reads the request
 * head, records it and lets the handler write the answer to the socket. A connection carries one
 * request and is closed when the handler returns; a request body is not parsed. The stop flag is
 * shared by reference with each connection, and the waiting loops check it so that the destructor
 * can join the threads.
 */
#include "support/web_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace velk::testing {

// send may take only part of the bytes, so the loop goes on with the rest. MSG_NOSIGNAL turns a
// write to a departed client into an error return; without it SIGPIPE could end the test process.
bool WebConnection::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (stopping_) return false;
    ssize_t w = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (w <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
  return true;
}

void WebConnection::pause(int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!stopping_ && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool WebConnection::wait_closed(int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  char buf[256];
  while (!stopping_ && std::chrono::steady_clock::now() < until) {
    // The 20 ms limit lets the loop notice a stop. POLLRDHUP reports the client's close even while
    // unread data is queued.
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 20) > 0) {
      if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
      // Bytes that still arrive are read and thrown away, or poll would keep returning at once for
      // the same data.
      if (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) == 0) return true;
    }
  }
  return false;
}

bool WebConnection::reply(int status,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          std::string_view body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  // Both headers are added to each reply, so `headers` should not hold them. A handler that needs
  // a different length or none uses write().
  head += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return write(head) && write(body);
}

WebServer::WebServer(Handler handler, const std::string& address)
    : handler_(std::move(handler)), address_(address) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("web server: cannot listen on " + address);
  // The port was left at 0 for the kernel to choose, so the real one is read back here, before the
  // acceptor starts and before url() can be called.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { serve(); });
}

WebServer::~WebServer() {
  // The order matters: the flag stops workers and handlers, the shutdown wakes the blocked accept,
  // and the acceptor is joined before workers_ is walked because that thread appends to it.
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  for (auto& w : workers_) w.join();
}

std::string WebServer::url() const { return "http://" + address_ + ":" + std::to_string(port_); }

std::vector<WebRequest> WebServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void WebServer::serve() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    workers_.emplace_back([this, fd] {
      std::string head;
      char buf[4096];
      // Reads up to the blank line that ends the head, or until 64 KiB have come. The 100 ms poll
      // keeps a silent client from holding the worker after a stop.
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
          if (stopping_) break;
          continue;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      WebRequest request;
      auto line_end = head.find("\r\n");
      if (line_end != std::string::npos) {
        auto first = head.substr(0, line_end);
        // The target lies between the first and the last space: "GET /a?b=1 HTTP/1.1" has them at
        // 3 and 10, which gives the six characters "/a?b=1".
        auto a = first.find(' '), b = first.rfind(' ');
        if (a != std::string::npos && b > a) request.target = first.substr(a + 1, b - a - 1);
        std::size_t pos = line_end + 2;
        while (true) {
          auto e = head.find("\r\n", pos);
          if (e == std::string::npos || e == pos) break;
          auto line = head.substr(pos, e - pos);
          auto colon = line.find(':');
          if (colon != std::string::npos) {
            std::string name = line.substr(0, colon);
            std::ranges::transform(name, name.begin(),
                                   [](unsigned char c) { return std::tolower(c); });
            auto v = line.substr(colon + 1);
            while (!v.empty() && v.front() == ' ') v.erase(v.begin());
            // A repeated header keeps its last value only.
            request.headers[name] = v;
          }
          pos = e + 2;
        }
        {
          // Recorded before the handler runs, so a test sees a request in requests() while its
          // answer is still being written.
          std::lock_guard lock(mu_);
          requests_.push_back(request);
        }
        WebConnection connection(fd, stopping_);
        handler_(request, connection);
      }
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    });
  }
}

}  // namespace velk::testing
