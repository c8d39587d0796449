// A model endpoint on 127.0.0.1 for tests: it records every request it gets
// and answers each with the next scripted reply (or the last one again).
// Replies can be sent in one piece, one byte per write, or held open after
// their body until the client goes away.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velk::testing {

struct RecordedRequest {
  std::string method;
  std::string target;                          // path and query
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

struct Reply {
  enum class Pace { Whole, BytePerWrite };
  int status = 200;
  std::string reason = "OK";
  std::string content_type = "text/event-stream";
  std::string body;
  Pace pace = Pace::Whole;
  bool hold_open = false;  // after the body, wait for the client to close
  // The connection is closed after this many bytes of the body, though the
  // headers announce all of it.
  std::optional<std::size_t> cut_after;
  // When set: after the body, wait until it turns true (or the client goes
  // away), then send `tail` and end the reply.
  std::shared_ptr<std::atomic<bool>> release;
  std::string tail;
};

class FakeModelServer {
 public:
  FakeModelServer();
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  // "http://127.0.0.1:PORT".
  std::string url() const;
  int port() const { return port_; }

  void push(Reply reply);
  // From now on only requests to `target` (path and query, e.g.
  // "/v1/responses") take the scripted replies; any other request gets a 404
  // and leaves them for the next one. For clients that ask more than the
  // answer the test scripts.
  void answer_only(std::string target);
  std::vector<RecordedRequest> requests() const;
  // Held connections that the client has closed.
  int closed_by_client() const { return closed_by_client_.load(); }

 private:
  void serve();
  void handle(int fd);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> closed_by_client_{0};
  mutable std::mutex mu_;
  std::deque<Reply> replies_;
  Reply last_;
  std::optional<std::string> answered_target_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> workers_;
  std::thread acceptor_;
};

}  // namespace velk::testing
