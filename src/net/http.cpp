#include "net/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "core/log.h"
#include "core/runtime.h"
#include "core/thread_check.h"
#include "net/stream_thread.h"

namespace velk::net::http {

namespace asio = boost::asio;

namespace detail {

// One request: curl's multi interface driven by the stream thread's event
// loop. Curl names the sockets it wants watched and the deadline it wants
// to be called back at; those become waits on the transfer's strand, and
// the bytes curl reads in such a handler go to the reader at once, on the
// same thread.
//
// The curl handles, the socket waits and the timer belong to the strand:
// every handler that touches them starts by checking it runs there
// (rt::require_strand), since curl's handles tolerate no second thread.
// The queue the reader takes from is shared with the reader's task under
// `mu`.
struct Transfer : std::enable_shared_from_this<Transfer> {
  // A slow reader pauses the transfer rather than letting chunks pile up.
  static constexpr std::size_t kPauseAbove = 8 << 20;
  static constexpr std::size_t kResumeBelow = 1 << 20;

  using Strand = asio::strand<asio::any_io_executor>;

  // A socket curl asked to have watched. The descriptor never owns the
  // file descriptor: curl closes it, after telling us to forget it.
  struct Socket {
    Socket(const Strand& strand, curl_socket_t fd) : fd(fd), descriptor(strand, fd) {}
    curl_socket_t fd;
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_IN / CURL_POLL_OUT bits
    bool reading = false;
    bool writing = false;
    bool write_registered = false;
    bool forgotten = false;
  };

  Transfer(Request r, const asio::any_io_executor& ex)
      : request(std::move(r)), strand(asio::make_strand(ex)), timer(strand) {}
  ~Transfer() { teardown(); }

  Request request;
  Strand strand;

  // The strand's.
  CURLM* multi = nullptr;  // from start() to teardown()
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  using Clock = asio::steady_timer::clock_type;
  asio::steady_timer timer;
  std::optional<Clock::time_point> deadline;  // when curl wants to be called
  bool timer_set = false;
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets;
  std::optional<std::string> socket_failure;

  // Shared with the reader.
  std::mutex mu;
  bool headers_done = false;
  int status = 0;
  // The final response's header lines, names in lower case; those of an
  // interim (1xx) response are dropped when its blank line comes.
  std::vector<std::pair<std::string, std::string>> response_headers;
  bool finished = false;
  std::optional<std::string> error;
  bool error_reported = false;
  std::deque<std::string> chunks;
  std::size_t queued = 0;
  bool paused = false;
  bool resume_asked = false;
  std::uint64_t version = 0;  // bumped on every change a reader waits for
  std::uint64_t waker_seen = 0;
  std::move_only_function<void()> waker;

  // From any thread: ends the transfer (closing its connection) unless it
  // is over already.
  void cancel();
  // From the reader, which took chunks: lets a paused transfer go on.
  void resume();

  // On the strand.
  void start();
  void on_ready(const std::shared_ptr<Socket>& s, int flag);
  void on_timeout();
  void set_timer();
  void watch(const std::shared_ptr<Socket>& s);
  void forget(curl_socket_t fd);
  void settle();
  void finish(std::optional<std::string> failure);
  void teardown();
  // Resumes the reader when something it waits for changed. Called last in
  // a handler: the reader may run inside it.
  void wake();
};

}  // namespace detail

namespace {

using detail::Transfer;

constexpr long kConnectTimeoutSeconds = 30;

// Resumes the caller once the transfer's version differs from `seen`. The
// waker resumes the reader inline when it is called on a thread of the
// reader's executor: a chunk read from the socket is decoded on the thread
// that read it.
asio::awaitable<void> wait_change(std::shared_ptr<Transfer> t, std::uint64_t seen) {
  auto initiation = [t, seen](auto handler) {
    std::unique_lock lock(t->mu);
    if (t->version != seen) {
      lock.unlock();
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, std::move(handler));
      return;
    }
    t->waker_seen = seen;
    t->waker = [h = std::move(handler)]() mutable {
      auto ex = asio::get_associated_executor(h);
      asio::dispatch(ex, std::move(h));
    };
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiation),
                                                                        asio::use_awaitable);
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * n);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    std::lock_guard lock(t->mu);
    // A redirect curl follows is an interim answer too.
    const bool followed = t->request.max_redirects > 0 && code >= 300 && code <= 399 &&
                          std::ranges::any_of(t->response_headers,
                                              [](const auto& h) { return h.first == "location"; });
    if (code >= 200 && !followed) {
      t->status = static_cast<int>(code);
      t->headers_done = true;
      ++t->version;
    } else {
      t->response_headers.clear();
    }
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return size * n;
  std::string name(line.substr(0, colon));
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                            value.back() == '\t'))
    value.remove_suffix(1);
  std::lock_guard lock(t->mu);
  t->response_headers.emplace_back(std::move(name), std::string(value));
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::lock_guard lock(t->mu);
  if (t->queued >= Transfer::kPauseAbove) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;  // curl hands the same bytes again on resume
  }
  t->chunks.emplace_back(data, size * n);
  t->queued += size * n;
  ++t->version;
  return size * n;
}

int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
  auto* t = static_cast<Transfer*>(user);
  if (what == CURL_POLL_REMOVE) {
    t->forget(fd);
    return 0;
  }
  if (!t->multi) return 0;  // being torn down
  if (auto it = t->sockets.find(fd);
      it != t->sockets.end() && it->second->write_registered && !(what & CURL_POLL_OUT)) {
    // Once waited on for writing, the descriptor stays registered for it,
    // and every new read wait would come back at once as "writable" too:
    // a connected socket that is only read gets a fresh registration.
    t->forget(fd);
  }
  auto& s = t->sockets[fd];
  if (!s) {
    try {
      s = std::make_shared<Transfer::Socket>(t->strand, fd);
    } catch (const std::exception& e) {
      t->sockets.erase(fd);
      if (!t->socket_failure)
        t->socket_failure = fmt::format("cannot watch a socket: {}", e.what());
      return 0;
    }
  }
  s->wanted = what;
  t->watch(s);
  return 0;
}

// Curl moves its deadline after nearly every read (the idle check runs a
// second after the last bytes). The timer is not moved later each time:
// it goes off at the earlier deadline and is then set again for the one
// curl wants now.
int on_timer(CURLM*, long ms, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (!t->multi) return 0;  // being torn down
  if (ms < 0) {
    t->deadline.reset();
    return 0;
  }
  t->deadline = Transfer::Clock::now() + std::chrono::milliseconds(ms);
  if (!t->timer_set || t->timer.expiry() > *t->deadline) t->set_timer();
  return 0;
}

}  // namespace

namespace detail {

void Transfer::start() {
  rt::require_strand(strand);
  {
    std::lock_guard lock(mu);
    if (finished) return;  // cancelled before it began
  }
  easy = curl_easy_init();
  multi = curl_multi_init();
  for (const auto& [name, value] : request.headers)
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  // No "Expect: 100-continue" round trip before large bodies.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
  } else if (request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.idle_limit.count()));
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  if (request.total_limit.count() > 0)
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(request.total_limit.count()));
  if (request.max_redirects > 0) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, request.max_redirects);
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  if (request.ca_file) curl_easy_setopt(easy, CURLOPT_CAINFO, request.ca_file->c_str());

  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, on_socket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, on_timer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  curl_multi_add_handle(multi, easy);  // sets the first deadline: now
}

void Transfer::cancel() {
  asio::post(strand, [self = shared_from_this()] {
    self->finish("request cancelled");
    self->wake();
  });
}

void Transfer::resume() {
  asio::post(strand, [self = shared_from_this()] {
    {
      std::lock_guard lock(self->mu);
      self->resume_asked = false;
      if (!self->paused || self->queued >= kResumeBelow) return;
      self->paused = false;
    }
    if (!self->multi) return;
    curl_easy_pause(self->easy, CURLPAUSE_CONT);  // may hand bytes over at once
    self->settle();
    self->wake();
  });
}

void Transfer::watch(const std::shared_ptr<Socket>& s) {
  if ((s->wanted & CURL_POLL_IN) && !s->reading) {
    s->reading = true;
    s->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                             [self = shared_from_this(), s](const boost::system::error_code& ec) {
                               s->reading = false;
                               if (!ec && !s->forgotten && (s->wanted & CURL_POLL_IN))
                                 self->on_ready(s, CURL_CSELECT_IN);
                             });
  }
  if ((s->wanted & CURL_POLL_OUT) && !s->writing) {
    s->writing = true;
    s->write_registered = true;
    s->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                             [self = shared_from_this(), s](const boost::system::error_code& ec) {
                               s->writing = false;
                               if (!ec && !s->forgotten && (s->wanted & CURL_POLL_OUT))
                                 self->on_ready(s, CURL_CSELECT_OUT);
                             });
  }
}

void Transfer::forget(curl_socket_t fd) {
  auto it = sockets.find(fd);
  if (it == sockets.end()) return;
  auto s = std::move(it->second);
  sockets.erase(it);
  s->forgotten = true;
  // Cancels the waits; curl closes the descriptor itself.
  (void)s->descriptor.release();
}

void Transfer::on_ready(const std::shared_ptr<Socket>& s, int flag) {
  rt::require_strand(strand);
  if (!multi) return;
  int running = 0;
  curl_multi_socket_action(multi, s->fd, flag, &running);
  if (!s->forgotten) watch(s);
  settle();
  wake();
}

void Transfer::set_timer() {
  timer_set = true;
  timer.expires_at(*deadline);
  timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->on_timeout();
  });
}

void Transfer::on_timeout() {
  rt::require_strand(strand);
  timer_set = false;
  if (!multi || !deadline) return;
  if (Clock::now() < *deadline) {
    set_timer();
    return;
  }
  deadline.reset();
  int running = 0;
  curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
  settle();
  wake();
}

// After curl ran: ends the transfer when curl is done with it.
void Transfer::settle() {
  rt::require_strand(strand);
  if (!multi) return;
  if (socket_failure) {
    finish(*socket_failure);
    return;
  }
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    const CURLcode result = m->data.result;
    bool got_headers = false;
    {
      std::lock_guard lock(mu);
      got_headers = headers_done;
    }
    std::optional<std::string> failure;
    if (result == CURLE_OPERATION_TIMEDOUT && got_headers) {
      const auto idle = request.idle_limit.count();
      failure = idle % 60 == 0 ? fmt::format("the provider sent nothing for {} minutes", idle / 60)
                               : fmt::format("the provider sent nothing for {} seconds", idle);
    } else if (result != CURLE_OK) {
      failure = errbuf[0] ? fmt::format("{}: {}", curl_easy_strerror(result), errbuf)
                          : std::string(curl_easy_strerror(result));
    }
    finish(std::move(failure));
    return;
  }
}

void Transfer::finish(std::optional<std::string> failure) {
  rt::require_strand(strand);
  teardown();
  std::lock_guard lock(mu);
  if (finished) return;
  error = std::move(failure);
  finished = true;
  ++version;
}

void Transfer::teardown() {
  if (!multi) return;
  CURLM* m = std::exchange(multi, nullptr);
  // Closes the connection; curl has every socket forgotten before it
  // closes it.
  curl_multi_remove_handle(m, easy);
  curl_easy_cleanup(std::exchange(easy, nullptr));
  curl_multi_cleanup(m);
  curl_slist_free_all(std::exchange(headers, nullptr));
  timer.cancel();
  for (auto& [fd, s] : sockets) {
    s->forgotten = true;
    (void)s->descriptor.release();
  }
  sockets.clear();
}

void Transfer::wake() {
  std::move_only_function<void()> w;
  {
    std::lock_guard lock(mu);
    if (!waker || version == waker_seen) return;
    w = std::exchange(waker, nullptr);
  }
  w();
}

}  // namespace detail

Response::Response(std::shared_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {
  std::lock_guard lock(transfer_->mu);
  status_ = transfer_->status;
  headers_ = transfer_->response_headers;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (key.size() == name.size() &&
        std::equal(key.begin(), key.end(), name.begin(),
                   [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); }))
      return value;
  }
  return std::nullopt;
}

Response::~Response() { transfer_->cancel(); }

asio::awaitable<std::optional<std::expected<std::string, std::string>>> Response::next_chunk() {
  using Item = std::optional<std::expected<std::string, std::string>>;
  auto t = transfer_;
  for (;;) {
    std::uint64_t seen = 0;
    std::optional<Item> item;
    bool resume = false;
    {
      std::lock_guard lock(t->mu);
      if (!t->chunks.empty()) {
        item.emplace(std::move(t->chunks.front()));
        t->chunks.pop_front();
        t->queued -= (**item)->size();
        if (t->paused && !t->resume_asked && t->queued < Transfer::kResumeBelow)
          resume = t->resume_asked = true;
      } else if (t->finished) {
        if (t->error && !t->error_reported) {
          t->error_reported = true;
          item.emplace(std::unexpected(*t->error));
        } else {
          item.emplace();
        }
      } else {
        seen = t->version;
      }
    }
    if (resume) t->resume();
    if (item) co_return std::move(*item);
    co_await wait_change(t, seen);
  }
}

asio::awaitable<std::string> Response::read_to_end(std::size_t limit) {
  std::string out;
  while (auto chunk = co_await next_chunk()) {
    if (!*chunk) break;
    const std::size_t room = limit - std::min(limit, out.size());
    out.append(**chunk, 0, std::min(room, (*chunk)->size()));
  }
  co_return out;
}

asio::awaitable<std::expected<std::unique_ptr<Response>, std::string>> send(Request request) {
  using Result = std::expected<std::unique_ptr<Response>, std::string>;
  // On the stream thread: its one thread both waits on the socket and runs
  // what the bytes wake (see stream_thread.h).
  auto t = std::make_shared<Transfer>(std::move(request), stream_executor());
  std::weak_ptr<Transfer> weak = t;
  auto registration = t->request.cancel.on_cancel([weak] {
    if (auto live = weak.lock()) live->cancel();
  });
  asio::post(t->strand, [t] {
    t->start();
    t->wake();
  });
  // Ends the transfer when this task is left before a response exists.
  struct EndUnlessKept {
    std::shared_ptr<Transfer> transfer;
    bool kept = false;
    ~EndUnlessKept() {
      if (!kept) transfer->cancel();
    }
  };
  EndUnlessKept guard{t};
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(t->mu);
      if (t->headers_done) break;
      if (t->finished) co_return Result(std::unexpected(t->error.value_or("no response")));
      seen = t->version;
    }
    co_await wait_change(t, seen);
  }
  // The registration may go: from now on the response's owner ends the
  // transfer, and cancelling the token still reaches it through `weak`.
  registration.release();
  guard.kept = true;
  auto response = std::make_unique<Response>(t);
  co_return Result(std::move(response));
}

std::string status_text(int status) {
  static const std::pair<int, const char*> kReasons[] = {{200, "OK"},
                                                         {201, "Created"},
                                                         {202, "Accepted"},
                                                         {204, "No Content"},
                                                         {301, "Moved Permanently"},
                                                         {302, "Found"},
                                                         {304, "Not Modified"},
                                                         {307, "Temporary Redirect"},
                                                         {308, "Permanent Redirect"},
                                                         {400, "Bad Request"},
                                                         {401, "Unauthorized"},
                                                         {402, "Payment Required"},
                                                         {403, "Forbidden"},
                                                         {404, "Not Found"},
                                                         {405, "Method Not Allowed"},
                                                         {408, "Request Timeout"},
                                                         {409, "Conflict"},
                                                         {413, "Payload Too Large"},
                                                         {415, "Unsupported Media Type"},
                                                         {422, "Unprocessable Entity"},
                                                         {429, "Too Many Requests"},
                                                         {500, "Internal Server Error"},
                                                         {501, "Not Implemented"},
                                                         {502, "Bad Gateway"},
                                                         {503, "Service Unavailable"},
                                                         {504, "Gateway Timeout"}};
  for (const auto& [code, reason] : kReasons)
    if (code == status) return fmt::format("{} {}", code, reason);
  return std::to_string(status);
}

boost::asio::awaitable<std::expected<std::unique_ptr<Response>, std::string>>
send_expecting_success(Request request, std::size_t body_limit, std::string_view log_target) {
  std::string url = log_target.empty() ? std::string() : request.url;
  auto sent = co_await send(std::move(request));
  if (!sent) {
    if (!log_target.empty())
      log::error(log_target, "HTTP request failed",
                 {log::kv("url", url), log::kv("error", sent.error())});
    co_return std::unexpected(std::move(sent.error()));
  }
  auto response = std::move(*sent);
  if (response->success()) co_return std::move(response);
  std::string body = co_await response->read_to_end(body_limit);
  if (!log_target.empty())
    log::error(log_target, "Provider returned error",
               {log::kv("url", url), log::kv("status", response->status()), log::kv("body", body)});
  co_return std::unexpected(fmt::format("HTTP {}: {}", status_text(response->status()), body));
}

}  // namespace velk::net::http
