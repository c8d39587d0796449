// The asynchronous run time: one process-wide io_context served by a pool of
// worker threads, a separate pool for blocking work (file I/O, SQLite, library
// calls that wait), and the small primitives tasks share: timers, an async
// mutex, one-shot channels and a bounded task set.
//
// Threads: worker threads run coroutines and never block; anything that may
// wait goes through `blocking()`. The GTK main thread never waits on the run
// time: `block_on` and the blocking `wait*` calls exist only for tests,
// command-line tools and threads of the blocking pool.
//
// Compiler hazard (g++ 12): in a statement containing co_await, a temporary
// closure with captures, an aggregate built in place (`Error{...}`) or a
// `?:` of class prvalues is destroyed twice. Put such values in named locals
// first:  `auto job = [x] {...}; co_await rt::blocking(std::move(job));`
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/cancel.h"

namespace velk::rt {

namespace asio = boost::asio;

using Duration = std::chrono::steady_clock::duration;

namespace detail {
class WarmHandoff;
}

class Runtime {
 public:
  Runtime(std::size_t worker_threads, std::size_t blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor();
  asio::thread_pool::executor_type blocking_executor();
  asio::io_context& io_context() { return io_; }
  // A queue of its own served by one thread that must not block, for the
  // HTTP transfers and the answer streams read over them (net/stream_thread.h).
  asio::any_io_executor side_executor();

  // True on one of this run time's worker threads.
  bool on_worker_thread() const;
  // True there or on its side thread.
  bool on_own_thread() const;

  // See spawn_warm.
  detail::WarmHandoff& warm_handoff() { return *warm_; }

  // Stops running handlers, joins the workers, the side thread and the
  // blocking pool (blocking work already started finishes first). Pending
  // tasks are destroyed with the run time, which releases what they own.
  void stop();

 private:
  // An io_context whose pending handlers can be dropped before it goes.
  struct Queue : asio::io_context {
    using asio::io_context::io_context;
    ~Queue();
    void drop_pending() { shutdown(); }
  };

  Queue io_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  Queue side_{1};
  asio::executor_work_guard<asio::io_context::executor_type> keep_side_;
  std::thread side_thread_;
  asio::thread_pool blocking_;
  std::unique_ptr<detail::WarmHandoff> warm_;
  std::vector<std::thread> workers_;
  std::once_flag stopped_;
};

// The process's run time, started on first use (max(2, hardware threads)
// workers, 32 blocking threads). Thread-safe.
Runtime& runtime();

// True on a worker thread of the running run time; starts none.
bool on_worker_thread();

// Orderly exit: stops and joins the run time. References obtained from
// runtime() are invalid afterwards; a later runtime() starts a fresh one.
// Also runs at static destruction when nobody called it.
void shutdown();

// Cancelled when shutdown() begins, before it joins the threads: child
// processes still running then (a git fetch on the blocking pool, say) are
// stopped rather than waited for, so the process ends promptly and releases
// its home. A run time started afterwards comes with a fresh token.
CancellationToken stopping_token();

namespace detail {
void log_task_failure(std::string_view what, std::exception_ptr error);
void require_outside_workers(const char* what);
}  // namespace detail

// Starts a detached task on the run time. An exception escaping it is
// logged, never rethrown elsewhere.
void spawn(asio::awaitable<void> task, std::string_view what = "task");
void spawn(std::function<void()> job, std::string_view what = "job");

// Starts a short task that a caller waits for, as spawn() does, but hands
// it to a worker that is still running when there is one: a worker that
// ends a task started this way keeps waiting for the next one for a few
// tens of microseconds (spinning, inside that task) before it goes back to
// sleep, and starts a task handed to it right there. The caller then wakes
// no sleeping thread (on a virtual machine that wake-up alone costs tens of
// microseconds, as much as a short read), the task runs on a core whose
// caches hold the last one's data, and calls that follow one another are
// served by one worker. Without such a worker it is spawn(). Never blocks
// the caller; a worker at rest uses no CPU. For the command table's calls.
void spawn_warm(asio::awaitable<void> task);

// Runs `f` on `pool` (threads that may block) and resumes the caller on its
// own executor with the result; an exception thrown by `f` is rethrown in
// the caller.
template <class Executor, class F>
auto blocking_on(Executor pool, F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    auto initiation = [pool](auto handler, F fn) {
      asio::post(pool, [fn = std::move(fn), handler = std::move(handler)]() mutable {
        std::exception_ptr error;
        try {
          fn();
        } catch (...) {
          error = std::current_exception();
        }
        auto ex = asio::get_associated_executor(handler);
        asio::dispatch(ex, [handler = std::move(handler), error = std::move(error)]() mutable {
          std::move(handler)(std::move(error));
        });
      });
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr)>(
        std::move(initiation), asio::use_awaitable, std::move(f));
  } else {
    // Carried in an optional so that R need not be default-constructible.
    auto initiation = [pool](auto handler, F fn) {
      asio::post(pool, [fn = std::move(fn), handler = std::move(handler)]() mutable {
        std::exception_ptr error;
        std::optional<R> value;
        try {
          value.emplace(fn());
        } catch (...) {
          error = std::current_exception();
        }
        auto ex = asio::get_associated_executor(handler);
        asio::dispatch(ex, [handler = std::move(handler), error = std::move(error),
                            value = std::move(value)]() mutable {
          std::move(handler)(std::move(error), std::move(value));
        });
      });
    };
    auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                void(std::exception_ptr, std::optional<R>)>(
        std::move(initiation), asio::use_awaitable, std::move(f));
    co_return std::move(*result);
  }
}

// The same on the blocking pool.
template <class F>
auto blocking(F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  return blocking_on(runtime().blocking_executor(), std::move(f));
}

asio::awaitable<void> sleep(Duration d);
// Sleeps until `d` has passed or `cancel` fires; true when cancelled.
asio::awaitable<bool> sleep(Duration d, CancellationToken cancel);

namespace detail {
template <class T>
asio::awaitable<void> fulfil(asio::awaitable<T> task, std::shared_ptr<std::promise<T>> promise) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      promise->set_value();
    } else {
      promise->set_value(co_await std::move(task));
    }
  } catch (...) {
    promise->set_exception(std::current_exception());
  }
}
}  // namespace detail

// Runs `task` on the run time and blocks the calling thread for its result.
// For tests and command-line tools only: never on the GTK main thread, and
// never on a worker thread (it throws std::logic_error there rather than
// risk starving the pool).
template <class T>
T block_on(asio::awaitable<T> task) {
  detail::require_outside_workers("rt::block_on");
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(runtime().executor(), detail::fulfil(std::move(task), promise), asio::detached);
  return future.get();
}

// ---------------------------------------------------------------------------
// AsyncMutex: exclusion between tasks without blocking a thread. Waiters are
// served first come, first served: an unlock hands the lock straight to the
// oldest waiter, so a newcomer cannot overtake it. The mutex must outlive its
// guards and waiters. A waiting lock() cannot be abandoned.

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    void unlock() {
      if (mutex_) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    AsyncMutex* mutex_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  asio::awaitable<Guard> lock();
  std::optional<Guard> try_lock();

 private:
  void unlock();

  std::mutex mu_;
  bool locked_ = false;  // guarded by mu_
  // A list allocates nothing while nobody waits (a deque takes a block at
  // once), and most of these mutexes never see a waiter.
  std::list<std::move_only_function<void()>> waiters_;  // guarded by mu_
};

// ---------------------------------------------------------------------------
// AsyncGuarded: a value reachable only while its AsyncMutex is held. The
// access object keeps the lock; dropping it releases the lock.

template <class T>
class AsyncAccess {
 public:
  AsyncAccess(AsyncMutex::Guard guard, T* value) : guard_(std::move(guard)), value_(value) {}
  T& operator*() const { return *value_; }
  T* operator->() const { return value_; }
  void unlock() { guard_.unlock(); }

 private:
  AsyncMutex::Guard guard_;
  T* value_;
};

template <class T>
class AsyncGuarded {
 public:
  template <class... A>
  explicit AsyncGuarded(A&&... a) : value_(std::forward<A>(a)...) {}
  AsyncGuarded(const AsyncGuarded&) = delete;
  AsyncGuarded& operator=(const AsyncGuarded&) = delete;

  asio::awaitable<AsyncAccess<T>> lock() {
    auto guard = co_await mutex_.lock();
    co_return AsyncAccess<T>(std::move(guard), &value_);
  }
  std::optional<AsyncAccess<T>> try_lock() {
    auto guard = mutex_.try_lock();
    if (!guard) return std::nullopt;
    return AsyncAccess<T>(std::move(*guard), &value_);
  }

 private:
  AsyncMutex mutex_;
  T value_;
};

// ---------------------------------------------------------------------------
// Oneshot: one value from one sender to one receiver. The receiver learns
// `Closed` when the sender goes away without sending.

struct Closed {};

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mu;
  std::condition_variable changed;
  std::optional<T> value;
  bool sender_done = false;
  bool receiver_gone = false;
  std::move_only_function<void(std::expected<T, Closed>)> waiter;
};

// One awaited recv(): whichever of "value or close" and "wait cancelled
// through the slot" comes first takes the handler.
template <class T, class Handler>
struct OneshotWaitOp {
  std::mutex mu;
  std::optional<Handler> handler;

  explicit OneshotWaitOp(Handler h) : handler(std::move(h)) {}

  void complete(std::exception_ptr error, std::expected<T, Closed> v) {
    std::optional<Handler> h;
    {
      std::lock_guard lock(mu);
      if (!handler) return;
      h.emplace(std::move(*handler));
      handler.reset();
    }
    auto ex = asio::get_associated_executor(*h);
    asio::post(ex, [h = std::move(*h), error = std::move(error), v = std::move(v)]() mutable {
      std::move(h)(std::move(error), std::move(v));
    });
  }
};
}  // namespace detail

template <class T>
class OneshotReceiver;

template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { close(); }

  // False when the receiver is gone or a value was sent already; the value
  // is dropped then.
  bool send(T value) {
    if (!state_) return false;
    std::unique_lock lock(state_->mu);
    if (state_->sender_done || state_->receiver_gone) return false;
    state_->sender_done = true;
    if (state_->waiter) {
      auto waiter = std::move(state_->waiter);
      state_->waiter = nullptr;
      lock.unlock();
      waiter(std::move(value));
    } else {
      state_->value.emplace(std::move(value));
      lock.unlock();
      state_->changed.notify_all();
    }
    return true;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  void close() {
    // Taken out first: the state must outlive the lock on its mutex.
    auto state = std::move(state_);
    if (!state) return;
    std::unique_lock lock(state->mu);
    if (state->sender_done) return;
    state->sender_done = true;
    auto waiter = std::move(state->waiter);
    state->waiter = nullptr;
    lock.unlock();
    state->changed.notify_all();
    if (waiter) waiter(std::unexpected(Closed{}));
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
    if (this != &other) {
      leave();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotReceiver() { leave(); }

  // The value, or Closed when the sender went away without one (or the value
  // was taken already). Await it at most once at a time. The wait honours
  // the awaiting task's cancellation (an `||` race that another branch won):
  // it then throws operation_aborted, and a value sent later is dropped.
  asio::awaitable<std::expected<T, Closed>> recv() {
    auto initiation = [state = state_](auto handler) {
      using Handler = decltype(handler);
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto op = std::make_shared<detail::OneshotWaitOp<T, Handler>>(std::move(handler));
      std::unique_lock lock(state->mu);
      if (state->value) {
        std::expected<T, Closed> v(std::move(*state->value));
        state->value.reset();
        lock.unlock();
        op->complete(nullptr, std::move(v));
      } else if (state->sender_done) {
        lock.unlock();
        op->complete(nullptr, std::unexpected(Closed{}));
      } else {
        state->waiter = [op](std::expected<T, Closed> v) { op->complete(nullptr, std::move(v)); };
        lock.unlock();
        if (slot.is_connected()) {
          slot.assign([op, state](asio::cancellation_type_t) {
            {
              std::lock_guard l(state->mu);
              state->waiter = nullptr;
            }
            op->complete(std::make_exception_ptr(
                             boost::system::system_error(asio::error::operation_aborted)),
                         std::unexpected(Closed{}));
          });
        }
      }
    };
    auto result = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                void(std::exception_ptr, std::expected<T, Closed>)>(
        std::move(initiation), asio::use_awaitable);
    co_return result;
  }

  // Blocking wait for threads outside the run time; nothing when `timeout`
  // passes first.
  std::optional<std::expected<T, Closed>> wait_for(Duration timeout) {
    std::unique_lock lock(state_->mu);
    state_->changed.wait_for(lock, timeout, [&] { return state_->value || state_->sender_done; });
    if (state_->value) {
      std::expected<T, Closed> v(std::move(*state_->value));
      state_->value.reset();
      return v;
    }
    if (state_->sender_done) return std::expected<T, Closed>(std::unexpected(Closed{}));
    return std::nullopt;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}

  void leave() {
    auto state = std::move(state_);
    if (!state) return;
    std::optional<T> dropped;  // destroyed outside the lock
    std::lock_guard lock(state->mu);
    state->receiver_gone = true;
    if (state->value) {
      dropped.emplace(std::move(*state->value));
      state->value.reset();
    }
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
using Oneshot = std::pair<OneshotSender<T>, OneshotReceiver<T>>;

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

// ---------------------------------------------------------------------------
// TaskSet: runs the tasks given to it with at most `max_concurrent` of them
// in flight; the rest wait their turn in order. A failing task is logged and
// does not stop the others. Tasks keep running if the set is destroyed.

namespace detail {
struct TaskSetState;
}

class TaskSet {
 public:
  explicit TaskSet(std::size_t max_concurrent);
  TaskSet(std::size_t max_concurrent, asio::any_io_executor executor);

  void spawn(asio::awaitable<void> task);

  // Resumes when every task spawned so far has finished.
  asio::awaitable<void> join();
  // The same, blocking the calling thread (not a worker thread).
  void wait();

  std::size_t max_concurrent() const;

 private:
  std::shared_ptr<detail::TaskSetState> state_;
};

}  // namespace velk::rt
