// A counting semaphore with first-come-first-served waiters and a deadline,
// that a thread of the blocking pool can wait on and a task can await
// without holding a thread. The pool hands out its connections through it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace velk::db {

class Permits {
 public:
  explicit Permits(std::size_t count);

  // True once a permit is held; false when `timeout` passed first (nothing is
  // held then). Blocks the calling thread: not for a worker thread.
  bool acquire(std::chrono::steady_clock::duration timeout);
  // The same for a task: it is resumed on its own executor.
  boost::asio::awaitable<bool> acquire_async(std::chrono::steady_clock::duration timeout);

  // A permit now, or false at once: when none is free or others wait first.
  bool try_acquire();

  // Gives a held permit back: to the oldest waiter when there is one.
  void release();

  std::size_t available() const;
  std::size_t waiting() const;

 private:
  struct Waiter {
    bool settled = false;  // granted or timed out; guarded by State::mu
    std::condition_variable woken;
    // Async waiters only: completes the awaiting task; its timer lives on
    // the strand, which is the only place the timer is touched.
    std::move_only_function<void(bool)> complete;
    std::optional<boost::asio::strand<boost::asio::any_io_executor>> strand;
    std::optional<boost::asio::steady_timer> timer;
  };

  // Shared with timers that may fire after the semaphore is gone.
  struct State {
    mutable std::mutex mu;
    std::size_t available;
    // A list, not a deque: a deque allocates its first block even while
    // empty, and every workspace pool of a fleet keeps one of these.
    std::list<std::shared_ptr<Waiter>> waiters;
  };

  static void grant(const std::shared_ptr<Waiter>& w);

  std::shared_ptr<State> state_;
};

}  // namespace velk::db
