// The HTTP exchange shared by the web tools: one GET on a fresh libcurl
// handle, with no automatic redirects, no proxy (the environment's proxy
// variables would hide the real destination from the address checks), no
// cookies or credentials, and an optional gate on every socket the handle
// opens. The body is kept only up to a byte budget and only for 2xx
// answers.
//
// Threads: `perform` blocks and belongs on the blocking pool; `run_off_workers`
// puts it there. A call whose awaiting task is dropped or cancelled raises
// the abandon flag, which ends the transfer at curl's next progress tick.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.h"

namespace velk::assistant::tools::web {

inline constexpr const char* kUserAgent = "VELK/1.0";

// How a tool words an exchange that failed: "<send>: <cause>" before the
// answer's headers came, "<body>: <cause>" after.
struct HopWords {
  std::string_view send;
  std::string_view body;
};

struct HopRequest {
  std::string url;
  HopWords words;
  std::vector<std::string> headers;  // "Name: value", besides the User-Agent
  long timeout_ms = 0;               // the whole exchange, body included
  std::vector<std::string> resolve;  // CURLOPT_RESOLVE entries pinning names
  // Asked before each socket is opened; false refuses that connection.
  std::function<bool(const sockaddr*, socklen_t)> may_connect;
  std::size_t body_budget = 0;
  std::size_t initial_capacity = 0;
  const std::atomic<bool>* abandoned = nullptr;
};

struct HopResponse {
  int status = 0;
  std::optional<std::string> content_type;  // the first one, when visible ASCII
  std::optional<std::string> location;      // the first one, raw
  std::string body;                         // 2xx only
  bool cut = false;                         // more body came than the budget
};

struct HopFailure {
  enum class Stage { Build, Send, Body } stage;
  std::string message;  // curl's, or why the connection was refused
  HopWords words;       // the request's

  // "Failed to create HTTP client: <message>" when the request could not be
  // set up, otherwise the request's words for the stage.
  std::string text() const;
};

std::expected<HopResponse, HopFailure> perform(const HopRequest& request);

// True when every byte is visible ASCII or a space (or a tab when allowed).
bool visible_ascii(std::string_view text, bool tab_allowed);

// Runs `job(abandoned)` on the blocking pool and hands back its value. When
// the awaiting task goes away first, `abandoned` becomes true.
template <class R, class F>
boost::asio::awaitable<std::optional<R>> run_off_workers(F job) {
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  struct Raise {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Raise() { flag->store(true); }
  } raise{abandoned};
  auto channel = rt::oneshot<R>();
  auto work = [job = std::move(job), tx = std::move(channel.first), abandoned]() mutable {
    try {
      tx.send(job(*abandoned));
    } catch (...) {
      // The receiver sees the channel closed.
    }
  };
  boost::asio::post(rt::runtime().blocking_executor(), std::move(work));
  auto got = co_await channel.second.recv();
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

}  // namespace velk::assistant::tools::web
