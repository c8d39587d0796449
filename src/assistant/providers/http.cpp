/*
 * Runs each HTTP request on its own detached curl thread and lets a coroutine read the response as
 * it arrives. send() starts the thread and waits until the final headers are in, then hands out a
 * Response whose next_chunk() takes body pieces from a shared queue. Thread and reader meet only
 * in Transfer, under its mutex: the thread records a change and bumps a version, and the reader
 * sleeps until that version moves. Dropping the Response cancels the transfer, and the thread then
 * cleans up its own curl handles.
 */
#include "assistant/providers/http.h"

#include <curl/curl.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

namespace velk::providers::http {

namespace asio = boost::asio;

namespace detail {

// Shared by the transfer's thread and the task reading the response.
struct Transfer {
  // A slow reader pauses the transfer rather than letting chunks pile up.
  static constexpr std::size_t kPauseAbove = 8 << 20;
  // The gap between the two limits keeps the transfer from switching on and off for each chunk: it
  // stops at 8 MiB queued and goes on only once the reader has brought the queue under 1 MiB.
  static constexpr std::size_t kResumeBelow = 1 << 20;

  // Must stay unchanged while the thread runs: curl does not copy the body, it reads straight from
  // this string.
  Request request;

  std::mutex mu;
  CURLM* multi = nullptr;  // while the thread runs; woken under mu
  bool cancelled = false;
  bool headers_done = false;
  int status = 0;
  bool finished = false;
  std::optional<std::string> error;
  // Lets next_chunk() hand out the error once and report a plain end of stream from then on.
  bool error_reported = false;
  std::deque<std::string> chunks;
  std::size_t queued = 0;
  bool paused = false;
  std::uint64_t version = 0;  // bumped on every change a reader waits for
  std::move_only_function<void()> waker;

  // Cuts short the poll in run_transfer(), which could otherwise sleep for up to a second before
  // it sees a cancel or a drained queue. Needs mu held, so that the thread cannot free the multi
  // handle during the call.
  void wake_thread_locked() {
    if (multi) curl_multi_wakeup(multi);
  }

  void cancel() {
    std::lock_guard lock(mu);
    cancelled = true;
    wake_thread_locked();
  }

  // Under mu: records a change and takes the reader's waker.
  std::move_only_function<void()> changed_locked() {
    ++version;
    return std::exchange(waker, nullptr);
  }
};

}  // namespace detail

namespace {

using detail::Transfer;

constexpr long kConnectTimeoutSeconds = 30;
constexpr long kIdleSeconds = 600;

// Call without holding mu: the waker posts to the reader's executor, and the reader locks mu as
// soon as it resumes.
void notify(std::move_only_function<void()> waker) {
  if (waker) waker();
}

// Resumes the caller once the transfer's version differs from `seen`.
asio::awaitable<void> wait_change(std::shared_ptr<Transfer> t, std::uint64_t seen) {
  // The version is compared again under mu because the caller read `seen` and then let go of the
  // lock. If it saw 4 and a chunk made it 5 in between, the handler is posted at once instead of
  // waiting for a change that has already happened. There is one waker slot, so only one task may
  // wait on a transfer at a time.
  auto initiation = [t, seen](auto handler) {
    std::unique_lock lock(t->mu);
    auto resume = [h = std::move(handler)]() mutable {
      auto ex = asio::get_associated_executor(h);
      asio::post(ex, std::move(h));
    };
    if (t->version != seen) {
      lock.unlock();
      resume();
      return;
    }
    t->waker = std::move(resume);
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiation),
                                                                        asio::use_awaitable);
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* easy_and_transfer = static_cast<std::pair<CURL*, Transfer*>*>(user);
  const std::string_view line(data, size * n);
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(easy_and_transfer->first, CURLINFO_RESPONSE_CODE, &code);
    // A blank line ends each header block, including interim ones. A block with status 100 is
    // passed over, so send() wakes only for the final response.
    if (code >= 200) {
      Transfer* t = easy_and_transfer->second;
      std::move_only_function<void()> waker;
      {
        std::lock_guard lock(t->mu);
        t->status = static_cast<int>(code);
        t->headers_done = true;
        waker = t->changed_locked();
      }
      notify(std::move(waker));
    }
  }
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<std::pair<CURL*, Transfer*>*>(user)->second;
  std::move_only_function<void()> waker;
  {
    std::lock_guard lock(t->mu);
    if (t->cancelled) return 0;  // aborts the transfer
    // Checked before the chunk is added, so the queue may pass the limit by one chunk: with 10
    // bytes left below 8 MiB a 16 KiB chunk is still taken, and the next one pauses.
    if (t->queued >= Transfer::kPauseAbove) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // curl hands the same bytes again on resume
    }
    t->chunks.emplace_back(data, size * n);
    t->queued += size * n;
    waker = t->changed_locked();
  }
  notify(std::move(waker));
  return size * n;
}

void run_transfer(std::shared_ptr<Transfer> t) {
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  // curl keeps raw pointers to this pair, to errbuf and to the header list, so all three must last
  // until the easy handle is cleaned up at the end of this function.
  std::pair<CURL*, Transfer*> user{easy, t.get()};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : t->request.headers)
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  // No "Expect: 100-continue" round trip before large bodies.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(easy, CURLOPT_URL, t->request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, t->request.method.c_str());
  if (t->request.body) {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, t->request.body->data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(t->request.body->size()));
  } else if (t->request.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &user);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &user);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for its timeouts, which does not work in a program with several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  // Together with the next option this ends a transfer that stays below 1 byte per second for 600
  // seconds. There is no limit on total time, so a long answer may go on as long as data keeps
  // coming.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, kIdleSeconds);
  curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_multi_add_handle(multi, easy);

  {
    // From here on cancel() can wake the poll. A cancel that came earlier only set the flag, which
    // the first pass of the loop reads before anything is sent.
    std::lock_guard lock(t->mu);
    t->multi = multi;
  }
  CURLcode result = CURLE_OK;
  bool done = false, cancelled = false;
  while (!done) {
    bool resume = false;
    {
      std::lock_guard lock(t->mu);
      if (t->cancelled) {
        cancelled = true;
        break;
      }
      if (t->paused && t->queued < Transfer::kResumeBelow) {
        t->paused = false;
        resume = true;
      }
    }
    // Must run without mu: curl may deliver the held bytes from inside this call, and on_body()
    // locks the same mutex.
    if (resume) curl_easy_pause(easy, CURLPAUSE_CONT);
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        result = m->data.result;
        done = true;
      }
    }
    if (!done) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }

  std::move_only_function<void()> waker;
  {
    std::lock_guard lock(t->mu);
    // Cleared under mu before the handle is freed below, so a later cancel() finds null and wakes
    // nothing.
    t->multi = nullptr;
    cancelled = cancelled || t->cancelled;
    if (cancelled) {
      t->error = "request cancelled";
    } else if (result == CURLE_OPERATION_TIMEDOUT && t->headers_done) {
      t->error = fmt::format("the provider sent nothing for {} minutes", kIdleSeconds / 60);
    } else if (result != CURLE_OK) {
      t->error = errbuf[0] ? fmt::format("{}: {}", curl_easy_strerror(result), errbuf)
                           : std::string(curl_easy_strerror(result));
    }
    t->finished = true;
    waker = t->changed_locked();
  }
  notify(std::move(waker));
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
}

}  // namespace

Response::Response(std::shared_ptr<detail::Transfer> transfer) : transfer_(std::move(transfer)) {
  std::lock_guard lock(transfer_->mu);
  status_ = transfer_->status;
}

// The thread holds its own reference to the transfer, so the state outlives this object until the
// thread has seen the cancel and finished.
Response::~Response() { transfer_->cancel(); }

asio::awaitable<std::optional<std::expected<std::string, std::string>>> Response::next_chunk() {
  using Item = std::optional<std::expected<std::string, std::string>>;
  auto t = transfer_;
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(t->mu);
      // Queued chunks go out before the end or an error is looked at, so data received ahead of a
      // failure still reaches the reader.
      if (!t->chunks.empty()) {
        std::string chunk = std::move(t->chunks.front());
        t->chunks.pop_front();
        t->queued -= chunk.size();
        // The thread itself lifts the pause; this only wakes it once the queue is low enough for
        // that.
        if (t->paused && t->queued < Transfer::kResumeBelow) t->wake_thread_locked();
        co_return Item(std::move(chunk));
      }
      if (t->finished) {
        if (t->error && !t->error_reported) {
          t->error_reported = true;
          co_return Item(std::unexpected(*t->error));
        }
        co_return Item();
      }
      seen = t->version;
    }
    co_await wait_change(t, seen);
  }
}

// Keeps at most `limit` bytes but reads on to the end, dropping the rest: with a limit of 10 and 8
// bytes held, a chunk of 5 adds 2 and later ones add nothing. A transfer error ends the loop, and
// the text gathered so far is returned.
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
  auto t = std::make_shared<Transfer>();
  t->request = std::move(request);
  // The cancel callback holds a weak reference, so being registered does not keep a finished
  // transfer in memory.
  std::weak_ptr<Transfer> weak = t;
  auto registration = t->request.cancel.on_cancel([weak] {
    if (auto live = weak.lock()) live->cancel();
  });
  std::thread([t] { run_transfer(t); }).detach();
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
      // Headers are checked before the finish, so a short response that is already complete still
      // becomes a Response, and a failure in its body is left to next_chunk().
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

// The code with its usual reason phrase, as in "404 Not Found"; a code missing from the table
// gives the bare number, as in "418".
std::string status_text(int status) {
  static const std::pair<int, const char*> kReasons[] = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"},
      {301, "Moved Permanently"}, {302, "Found"}, {304, "Not Modified"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {408, "Request Timeout"}, {409, "Conflict"}, {413, "Payload Too Large"},
      {415, "Unsupported Media Type"}, {422, "Unprocessable Entity"}, {429, "Too Many Requests"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}};
  for (const auto& [code, reason] : kReasons)
    if (code == status) return fmt::format("{} {}", code, reason);
  return std::to_string(status);
}

}  // namespace velk::providers::http
