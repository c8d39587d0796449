// Outgoing HTTP for the model providers, the MCP servers and the updater,
// on libcurl: one request per call
// (no shared client, no retries), the response body streamed in chunks.
//
// Each request is driven by the run time's own event loop (curl's multi
// interface, its sockets and deadlines watched on a strand of the
// request's own), and the task awaiting the next chunk is resumed on the
// thread that read it. A connection gets 30 s to be made; a response that
// sends nothing for 10 minutes is ended as a failure. Cancelling the
// request's token, or dropping the response, closes the connection at
// once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancel.h"

namespace velk::net::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::optional<std::string> body;
  rt::CancellationToken cancel;
  // How long a response may send nothing before it is ended as a failure
  // (tests shorten it).
  std::chrono::seconds idle_limit{600};
  // The whole exchange, body included; zero: no limit.
  std::chrono::seconds total_limit{0};
  // Redirects followed, to https only; zero: none followed.
  long max_redirects = 0;
  // A CA bundle trusted in place of the system's (the updater's tests).
  std::optional<std::string> ca_file;
};

namespace detail {
struct Transfer;
}

class Response {
 public:
  explicit Response(std::shared_ptr<detail::Transfer> transfer);
  ~Response();  // ends the transfer if it still runs
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int status() const { return status_; }
  bool success() const { return status_ >= 200 && status_ <= 299; }
  // The value of a response header (name compared without case), the first
  // when it came more than once.
  std::optional<std::string> header(std::string_view name) const;

  // The next piece of the body; an error text when the transfer failed;
  // nothing at the end of the body.
  boost::asio::awaitable<std::optional<std::expected<std::string, std::string>>> next_chunk();
  // The rest of the body, at most `limit` bytes of it; a failure counts as
  // the end.
  boost::asio::awaitable<std::string> read_to_end(std::size_t limit = 1 << 20);

 private:
  std::shared_ptr<detail::Transfer> transfer_;
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
};

// Completes once the response's headers have arrived, or with the
// transport's failure text ("Couldn't connect to server: ...").
boost::asio::awaitable<std::expected<std::unique_ptr<Response>, std::string>> send(Request request);

// "401 Unauthorized": the status with its standard reason phrase.
std::string status_text(int status);

// `send` for the adapters, which take only a 2xx answer: the response, or
// the failure as they report it, the transport's text or "HTTP 401
// Unauthorized: <body>" with at most `body_limit` bytes of the body. With a
// `log_target`, either failure is also logged there with the request's URL.
boost::asio::awaitable<std::expected<std::unique_ptr<Response>, std::string>>
send_expecting_success(Request request, std::size_t body_limit = 1 << 20,
                       std::string_view log_target = {});

}  // namespace velk::net::http
