#include "shell/base/outbox.h"

#include <glib-unix.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>

#include "shell/base/main_thread.h"

namespace velk::shell {

namespace {

// A batch stays below this many bytes of script so a flood of large
// messages never builds one giant evaluation.
constexpr std::size_t kBatchBytes = 4 << 20;

// Batches are handed over at most once a frame (60 Hz): a message that
// arrives after a quiet spell goes at once, one that follows a batch waits
// for the next frame with everything else that comes in the meantime.
constexpr std::chrono::steady_clock::duration kFrame = std::chrono::microseconds(16'667);

}  // namespace

std::shared_ptr<PageOutbox> PageOutbox::create() {
  std::shared_ptr<PageOutbox> outbox(new PageOutbox());
  outbox->doorbell_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (outbox->doorbell_ < 0) return outbox;  // rung through the main context instead
  outbox->doorbell_source_ = g_unix_fd_source_new(outbox->doorbell_, G_IO_IN);
  using Weak = std::weak_ptr<PageOutbox>;
  GUnixFDSourceFunc on_rung = [](gint fd, GIOCondition, gpointer data) -> gboolean {
    eventfd_t rung = 0;
    (void)::eventfd_read(fd, &rung);
    if (auto self = static_cast<Weak*>(data)->lock()) self->flush();
    return G_SOURCE_CONTINUE;
  };
  // A unix fd source calls its callback with the fd first; GLib's own
  // G_SOURCE_FUNC casts through a plain function pointer the same way.
  g_source_set_callback(outbox->doorbell_source_,
                        reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(on_rung)),
                        new Weak(outbox), [](gpointer data) { delete static_cast<Weak*>(data); });
  // GLib takes a source that may not recurse out of the poll set while it
  // runs and puts it back afterwards, and each of the two changes writes
  // the context's own wake-up descriptor: two writes, a read and a second
  // poll on every ring. The callback only drains the bell and flushes, and
  // a flush that starts while a batch is in flight returns at once.
  g_source_set_can_recurse(outbox->doorbell_source_, TRUE);
  g_source_attach(outbox->doorbell_source_, g_main_context_default());
  return outbox;
}

PageOutbox::~PageOutbox() {
  if (doorbell_source_) {
    g_source_destroy(doorbell_source_);
    g_source_unref(doorbell_source_);
  }
  if (doorbell_ >= 0) ::close(doorbell_);
  if (view_) g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
}

void PageOutbox::attach(WebKitWebView* view) {
  if (view_) g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
  view_ = view;
  deliver_ = nullptr;
  if (view_) g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
}

void PageOutbox::attach(Deliver deliver) {
  attach(static_cast<WebKitWebView*>(nullptr));
  deliver_ = std::move(deliver);
}

void PageOutbox::new_page() {
  std::lock_guard lock(mutex_);
  ++page_;
  queue_.clear();
}

std::uint64_t PageOutbox::page() const {
  std::lock_guard lock(mutex_);
  return page_;
}

void PageOutbox::push(std::string item, std::uint64_t page) {
  bool schedule = false;
  {
    std::lock_guard lock(mutex_);
    if (page != page_) return;
    queue_.push_back(std::move(item));
    if (!scheduled_ && !in_flight_) {
      scheduled_ = true;
      schedule = true;
    }
  }
  if (schedule) ring();
}

void PageOutbox::ring() {
  if (doorbell_ >= 0) {
    (void)::eventfd_write(doorbell_, 1);
    return;
  }
  std::weak_ptr<PageOutbox> weak = weak_from_this();
  post_to_main([weak] {
    if (auto self = weak.lock()) self->flush();
  });
}

void PageOutbox::flush_later(std::chrono::steady_clock::duration wait) {
  if (frame_timer_) return;
  frame_timer_ = true;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  auto* weak = new std::weak_ptr<PageOutbox>(weak_from_this());
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(ms, 1)),
      [](gpointer data) -> gboolean {
        if (auto self = static_cast<std::weak_ptr<PageOutbox>*>(data)->lock()) {
          self->frame_timer_ = false;
          self->flush();
        }
        return G_SOURCE_REMOVE;
      },
      weak, [](gpointer data) { delete static_cast<std::weak_ptr<PageOutbox>*>(data); });
}

void PageOutbox::flush() {
  std::vector<std::string> batch;
  std::chrono::steady_clock::duration wait{};
  {
    std::lock_guard lock(mutex_);
    if (in_flight_ || queue_.empty()) {
      scheduled_ = false;
      return;
    }
    if (!view_ && !deliver_) {
      scheduled_ = false;
      queue_.clear();
      return;
    }
    // Still within the frame of the last batch: the timer hands this one
    // over, and pushes until then need not ring (`scheduled_` stays set).
    const auto now = std::chrono::steady_clock::now();
    wait = kFrame - (now - last_batch_);
    if (wait <= std::chrono::steady_clock::duration::zero()) {
      scheduled_ = false;
      last_batch_ = now;
      std::size_t taken = 0, bytes = 0;
      for (; taken < queue_.size(); ++taken) {
        if (taken > 0 && bytes + queue_[taken].size() > kBatchBytes) break;
        bytes += queue_[taken].size() + 1;
      }
      batch.assign(std::make_move_iterator(queue_.begin()),
                   std::make_move_iterator(queue_.begin() + static_cast<std::ptrdiff_t>(taken)));
      queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(taken));
      in_flight_ = true;
    } else {
      scheduled_ = true;
    }
  }
  if (batch.empty()) {
    flush_later(wait);
    return;
  }
  // A plain call of a dotted name with one JSON argument: JavaScriptCore
  // runs such a program through its JSON reader without compiling it, which
  // a guard in front (`a&&a.f(...)`) would defeat. Every page of ours has the
  // bridge; on any other the call throws, and the error is dropped below.
  std::string script = "window.__VELK__._recv([";
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (i > 0) script += ',';
    script += batch[i];
  }
  script += "]);";
  if (!view_) {
    deliver_(std::move(script));
    evaluated();
    return;
  }
  // The callback keeps the outbox alive until the page has run the batch.
  auto* keep = new std::shared_ptr<PageOutbox>(shared_from_this());
  webkit_web_view_evaluate_javascript(
      view_, script.data(), static_cast<gssize>(script.size()), nullptr, "velk://localhost/bridge",
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<PageOutbox>> self(
            static_cast<std::shared_ptr<PageOutbox>*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) g_object_unref(value);
        if (error) g_error_free(error);  // the document went away; its messages with it
        (*self)->evaluated();
      },
      keep);
}

void PageOutbox::evaluated() {
  {
    std::lock_guard lock(mutex_);
    in_flight_ = false;
    if (queue_.empty() || scheduled_) return;
    scheduled_ = true;
  }
  flush();
}

}  // namespace velk::shell
