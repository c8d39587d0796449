#include "support/fake_model_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace velk::testing {
namespace {

bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::string lower(std::string s) {
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

FakeModelServer::FakeModelServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("fake model server: cannot listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { serve(); });
}

FakeModelServer::~FakeModelServer() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  for (auto& w : workers_) w.join();
}

std::string FakeModelServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeModelServer::push(Reply reply) {
  std::lock_guard lock(mu_);
  replies_.push_back(std::move(reply));
}

void FakeModelServer::answer_only(std::string target) {
  std::lock_guard lock(mu_);
  answered_target_ = std::move(target);
}

std::vector<RecordedRequest> FakeModelServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeModelServer::serve() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mu_);
    workers_.emplace_back([this, fd] {
      handle(fd);
      ::close(fd);
    });
  }
}

void FakeModelServer::handle(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string in;
  char buf[65536];
  std::size_t header_end;
  while ((header_end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return;
    in.append(buf, static_cast<std::size_t>(r));
  }
  RecordedRequest req;
  const std::string head = in.substr(0, header_end);
  std::size_t line_end = head.find("\r\n");
  const std::string request_line = head.substr(0, line_end);
  const auto sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
  req.method = request_line.substr(0, sp1);
  req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
  while (at < head.size()) {
    std::size_t e = head.find("\r\n", at);
    if (e == std::string::npos) e = head.size();
    const std::string line = head.substr(at, e - at);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      // Only the one space every client writes: the rest is the value as sent.
      if (value.starts_with(' ')) value.erase(0, 1);
      req.headers[lower(line.substr(0, colon))] = value;
    }
    at = e + 2;
  }
  std::size_t length = 0;
  if (auto it = req.headers.find("content-length"); it != req.headers.end())
    length = std::stoul(it->second);
  std::string body = in.substr(header_end + 4);
  while (body.size() < length) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return;
    body.append(buf, static_cast<std::size_t>(r));
  }
  req.body = body.substr(0, length);

  Reply reply;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    if (answered_target_ && req.target != *answered_target_) {
      reply = Reply{.status = 404, .reason = "Not Found", .content_type = "text/plain"};
    } else if (!replies_.empty()) {
      last_ = std::move(replies_.front());
      replies_.pop_front();
      reply = last_;
    } else {
      reply = last_;
    }
  }
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n" +
                    "Content-Type: " + reply.content_type + "\r\nConnection: close\r\n";
  if (!reply.hold_open && !reply.release)
    out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += "\r\n";
  if (!write_all(fd, out.data(), out.size())) return;
  if (reply.cut_after) {
    write_all(fd, reply.body.data(), std::min(*reply.cut_after, reply.body.size()));
    return;
  }
  if (reply.pace == Reply::Pace::Whole) {
    if (!write_all(fd, reply.body.data(), reply.body.size())) return;
  } else {
    for (char c : reply.body)
      if (!write_all(fd, &c, 1)) return;
  }
  if (reply.release) {
    while (!stopping_ && !reply.release->load()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5) > 0) {
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) {
          ++closed_by_client_;
          return;
        }
      }
    }
    if (!write_all(fd, reply.tail.data(), reply.tail.size())) return;
  }
  if (reply.hold_open) {
    // Until the client closes (or the server stops).
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0) {
          ++closed_by_client_;
          return;
        }
      }
    }
  }
}

}  // namespace velk::testing
