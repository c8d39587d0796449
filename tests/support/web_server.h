// A small HTTP server for the web tools' tests: each request's path is
// handed to a function that writes the raw answer, so tests can send any
// status line and headers, answer slowly, or stream without end. It binds
// 127.0.0.1 by default, or any local IPv4 address (one added to lo in a
// test's own network namespace).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velk::testing {

class WebConnection {
 public:
  explicit WebConnection(int fd, const std::atomic<bool>& stopping)
      : fd_(fd), stopping_(stopping) {}
  // False once the client has gone.
  bool write(std::string_view bytes);
  // Sleeps, waking early when the server stops.
  void pause(int ms);
  // Waits until the client closes the connection (true) or `ms` pass.
  bool wait_closed(int ms);
  // A whole answer: status line, the headers given, Content-Length, body.
  bool reply(int status, const std::vector<std::pair<std::string, std::string>>& headers,
             std::string_view body);

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
};

struct WebRequest {
  std::string target;                          // path and query
  std::map<std::string, std::string> headers;  // names lower-cased
};

class WebServer {
 public:
  using Handler = std::function<void(const WebRequest&, WebConnection&)>;
  explicit WebServer(Handler handler, const std::string& address = "127.0.0.1");
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  // "http://ADDRESS:PORT".
  std::string url() const;
  int port() const { return port_; }
  std::vector<WebRequest> requests() const;

 private:
  void serve();

  Handler handler_;
  std::string address_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<WebRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace velk::testing
