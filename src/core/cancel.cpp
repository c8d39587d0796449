#include "core/cancel.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <thread>

namespace velk::rt {

namespace detail {

struct CancelState {
  std::mutex mu;
  std::condition_variable callback_done;
  std::atomic<bool> cancelled{false};
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::move_only_function<void()>> callbacks;
  // The callback cancel() is running right now, so that a registration being
  // destroyed on another thread can wait for it.
  std::uint64_t running_id = 0;
  std::thread::id running_thread;
  // Keeps this token linked to its parent; unregistered when the last copy
  // of the child goes away.
  CancelRegistration parent_link;

  void cancel() {
    std::unique_lock lock(mu);
    if (cancelled.exchange(true)) return;
    running_thread = std::this_thread::get_id();
    while (!callbacks.empty()) {
      auto node = callbacks.extract(callbacks.begin());
      running_id = node.key();
      lock.unlock();
      node.mapped()();
      // The callback is destroyed outside the lock: it may own objects whose
      // destructors touch this token.
      { auto done = std::move(node); }
      lock.lock();
      running_id = 0;
      callback_done.notify_all();
    }
  }

  void unregister(std::uint64_t id) {
    std::move_only_function<void()> removed;
    std::unique_lock lock(mu);
    auto it = callbacks.find(id);
    if (it != callbacks.end()) {
      removed = std::move(it->second);
      callbacks.erase(it);
      lock.unlock();
      return;  // `removed` dies outside the lock
    }
    if (running_id == id && running_thread != std::this_thread::get_id()) {
      callback_done.wait(lock, [&] { return running_id != id; });
    }
  }
};

}  // namespace detail

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { reset(); }

void CancelRegistration::reset() {
  if (id_ == 0) return;
  if (auto state = state_.lock()) state->unregister(id_);
  state_.reset();
  id_ = 0;
}

void CancelRegistration::release() {
  state_.reset();
  id_ = 0;
}

CancellationToken::CancellationToken() : state_(std::make_shared<detail::CancelState>()) {}

void CancellationToken::cancel() const { state_->cancel(); }

bool CancellationToken::is_cancelled() const {
  return state_->cancelled.load(std::memory_order_acquire);
}

CancelRegistration CancellationToken::on_cancel(std::move_only_function<void()> callback) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled.load()) {
      auto id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(callback));
      return CancelRegistration(state_, id);
    }
  }
  callback();
  return {};
}

CancellationToken CancellationToken::child() const {
  auto child_state = std::make_shared<detail::CancelState>();
  std::weak_ptr<detail::CancelState> weak = child_state;
  auto link = on_cancel([weak] {
    if (auto s = weak.lock()) s->cancel();
  });
  // When the parent was already cancelled the callback has run and the
  // registration is empty; the child is cancelled already.
  child_state->parent_link = std::move(link);
  return CancellationToken(std::move(child_state));
}

boost::asio::awaitable<void> CancellationToken::cancelled() const {
  co_await async_wait(boost::asio::use_awaitable);
}

}  // namespace velk::rt
