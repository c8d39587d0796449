// The way from the backend to the page for everything that is not a call's
// answer: events and channel messages. Any thread may push; the main thread
// hands the queue to the page in batches, one script evaluation at a time and
// at most one a frame, so twenty streams of deltas cost the page one
// evaluation a frame, not one a delta, and the page sees every message in the
// order it was pushed.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;
typedef struct _GSource GSource;

namespace velk::shell {

class PageOutbox : public std::enable_shared_from_this<PageOutbox> {
 public:
  static std::shared_ptr<PageOutbox> create();
  ~PageOutbox();

  // Main thread. The view is held weakly; after it is gone pushes are dropped.
  void attach(WebKitWebView* view);

  // Main thread. Hands each batch's script to `deliver` in place of a view,
  // as if the page ran it at once: what the back end costs up to the window
  // can be measured without one.
  using Deliver = std::function<void(std::string script)>;
  void attach(Deliver deliver);

  // Main thread: a new document is being loaded. Everything queued for the
  // old one is dropped, and so is everything pushed later for it.
  void new_page();

  // Any thread. The number of the document that messages are meant for.
  std::uint64_t page() const;

  // Any thread. `item` is one JSON value the page bridge understands; it is
  // dropped when `page` is no longer the current document.
  void push(std::string item, std::uint64_t page);

 private:
  PageOutbox() = default;
  void ring();       // any thread: wakes the main loop to flush
  void flush();      // main thread
  void evaluated();  // main thread, after the page ran one batch
  void flush_later(std::chrono::steady_clock::duration wait);  // main thread

  mutable std::mutex mutex_;  // guards everything below
  std::vector<std::string> queue_;
  std::uint64_t page_ = 1;
  bool scheduled_ = false;  // a flush is queued on the main context
  bool in_flight_ = false;  // the page is running a batch

  // Main thread only: when the last batch was handed over, and whether a
  // timer waits for the next frame to hand over what came since.
  std::chrono::steady_clock::time_point last_batch_{};
  bool frame_timer_ = false;

  // Wakes the main loop without the main context's lock: a push from a
  // worker that went through the context (an idle source per flush) would
  // hold its lock while waking the main thread, which then sleeps on that
  // lock a second time, two thread switches a message instead of one.
  int doorbell_ = -1;  // an eventfd the main loop polls
  GSource* doorbell_source_ = nullptr;

  WebKitWebView* view_ = nullptr;  // main thread only; weak pointer
  Deliver deliver_;                // main thread only
};

}  // namespace velk::shell
