/*
 * Counts free permits and, when none is left, queues callers and serves them oldest first.
 * Blocking callers sleep on a condition variable while tasks leave a completion handler, but both
 * wait in one list under one mutex. A release with someone queued passes the permit straight over,
 * so the free count stays 0 while anyone waits. Grant and timeout are decided under that mutex,
 * which gives a waiter one outcome only.
 */
#include "db/permits.h"

#include <algorithm>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

namespace velk::db {

namespace asio = boost::asio;

namespace {

template <class State, class W>
void forget(State& state, const W& w) {
  auto& q = state.waiters;
  q.erase(std::remove(q.begin(), q.end(), w), q.end());
}

}  // namespace

Permits::Permits(std::size_t count) : state_(std::make_shared<State>()) {
  state_->available = count;
}

std::size_t Permits::available() const {
  std::lock_guard lock(state_->mu);
  return state_->available;
}

std::size_t Permits::waiting() const {
  std::lock_guard lock(state_->mu);
  return state_->waiters.size();
}

bool Permits::try_acquire() {
  std::lock_guard lock(state_->mu);
  if (!state_->waiters.empty() || state_->available == 0) return false;
  --state_->available;
  return true;
}

bool Permits::acquire(std::chrono::steady_clock::duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(state_->mu);
  if (state_->waiters.empty() && state_->available > 0) {
    --state_->available;
    return true;
  }
  auto w = std::make_shared<Waiter>();
  state_->waiters.push_back(w);
  // The predicate is checked once more at the deadline, so a grant that lands just then still
  // counts. On false the mutex is held again, and removing the waiter before letting go keeps a
  // release from granting to a caller that has left.
  if (w->woken.wait_until(lock, deadline, [&] { return w->settled; })) return true;
  forget(*state_, w);
  return false;
}

asio::awaitable<bool> Permits::acquire_async(std::chrono::steady_clock::duration timeout) {
  auto state = state_;
  {
    std::lock_guard lock(state->mu);
    if (state->waiters.empty() && state->available > 0) {
      --state->available;
      co_return true;
    }
  }
  auto ex = co_await asio::this_coro::executor;
  // A named closure, not a temporary, in the co_await (g++ 12, see
  // core/runtime.h).
  auto initiate = [state, ex, timeout](auto handler) {
    auto w = std::make_shared<Waiter>();
    w->complete = [h = std::move(handler)](bool granted) mutable {
      // Read before h is moved into the posted closure.
      auto hex = asio::get_associated_executor(h);
      asio::post(hex, [h = std::move(h), granted]() mutable { std::move(h)(granted); });
    };
    w->strand.emplace(asio::make_strand(ex));
    w->timer.emplace(*w->strand);
    {
      // Checked again because the mutex was free since the first look: a release in between raises
      // the count, and queueing regardless would leave this task waiting beside a free permit.
      std::unique_lock lock(state->mu);
      if (state->waiters.empty() && state->available > 0) {
        --state->available;
        lock.unlock();
        std::exchange(w->complete, nullptr)(true);
        return;
      }
      state->waiters.push_back(w);
    }
    // The timer is armed and cancelled only on the strand. A grant that
    // came first is seen here and the timer is never armed; one that
    // comes later queues its cancel behind this.
    asio::post(*w->strand, [state, w, timeout] {
      {
        std::lock_guard lock(state->mu);
        if (w->settled) return;
      }
      w->timer->expires_after(timeout);
      w->timer->async_wait([state, w](const boost::system::error_code& ec) {
        if (ec) return;
        std::unique_lock lock(state->mu);
        // A timer that expired just before its cancel arrives here without an error; only this
        // flag shows the permit was already granted.
        if (w->settled) return;
        w->settled = true;
        forget(*state, w);
        auto complete = std::exchange(w->complete, nullptr);
        lock.unlock();
        complete(false);
      });
    });
  };
  bool granted = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      std::move(initiate), asio::use_awaitable);
  co_return granted;
}

void Permits::release() {
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(state_->mu);
    if (state_->waiters.empty()) {
      ++state_->available;
      return;
    }
    // With two waiters queued, available stays 0 and the queue drops to one, so a newcomer cannot
    // slip in between.
    next = std::move(state_->waiters.front());
    state_->waiters.pop_front();
    next->settled = true;
  }
  grant(next);
}

// Runs without the mutex: release has already set settled, so the timer's handler backs out and
// leaves complete alone.
void Permits::grant(const std::shared_ptr<Waiter>& w) {
  if (!w->strand) {
    w->woken.notify_one();
    return;
  }
  std::exchange(w->complete, nullptr)(true);
  // Ends the pending wait, whose handler would otherwise keep the waiter alive until the timeout.
  asio::post(*w->strand, [w] { w->timer->cancel(); });
}

}  // namespace velk::db
