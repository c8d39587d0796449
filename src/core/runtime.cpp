#include "core/runtime.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/defer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <latch>
#include <stdexcept>

#include "core/log.h"
#include "core/thread_check.h"

namespace velk::rt {

namespace {

constexpr std::string_view kRuntimeTarget = "velk_core::rt";
constexpr std::size_t kBlockingThreads = 32;

thread_local const Runtime* t_worker_of = nullptr;
thread_local const Runtime* t_blocking_of = nullptr;
thread_local const Runtime* t_side_of = nullptr;

std::mutex g_runtime_mu;
std::atomic<Runtime*> g_runtime{nullptr};

std::string describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

namespace detail {

// The hand-over of spawn_warm. At most one worker waits at a time, inside
// the task it has just ended; a caller claims the wait (kWaiting to
// kFilling), puts its task in the slot and marks it handed. The worker takes
// it, stops waiting while it starts it, and waits again afterwards if no
// other worker took the wait over meanwhile: calls that come together are
// not queued behind one worker.
class WarmHandoff {
 public:
  // How long a worker keeps waiting for the next task after one ends.
  static constexpr auto kWait = std::chrono::microseconds(50);
  // How many tasks one wait starts before the worker goes back to the
  // run time: the ends of those that finished wait on this worker until
  // it does.
  static constexpr int kMostStarted = 32;

  // On the caller's thread: true when a waiting worker took the task (it
  // is moved from then).
  bool hand(asio::awaitable<void>& task) {
    int s = kWaiting;
    if (!state_.compare_exchange_strong(s, kFilling, std::memory_order_acquire)) return false;
    slot_.emplace(std::move(task));
    state_.store(kHanded, std::memory_order_release);
    return true;
  }

  // On a worker, inside the task that has just ended. A task it starts
  // runs here until its first wait; when that task ends, its own call
  // returns at once, so nothing nests deeper.
  void wait_for_next(const asio::any_io_executor& ex);

  void stop() { stopping_.store(true, std::memory_order_relaxed); }

 private:
  enum : int { kNobody, kWaiting, kFilling, kHanded };
  static inline thread_local bool t_waiting = false;

  std::atomic<int> state_{kNobody};
  std::atomic<bool> stopping_{false};
  // Written by the one caller that moved the state to kFilling, taken by
  // the waiting worker once it reads kHanded.
  std::optional<asio::awaitable<void>> slot_;
};

}  // namespace detail

namespace {

using WarmClock = std::chrono::steady_clock;

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

void start_warm(detail::WarmHandoff& handoff, const asio::any_io_executor& ex,
                asio::awaitable<void> task);

asio::awaitable<void> run_warm(detail::WarmHandoff* handoff, asio::awaitable<void> task) {
  co_await std::move(task);
  auto ex = co_await asio::this_coro::executor;
  handoff->wait_for_next(ex);
  // A last step queued on this worker as its continuation: Boost 1.81's
  // co_spawn posts the end of a task that never waited, which wakes a
  // sleeping worker for nothing.
  co_await asio::defer(asio::use_awaitable);
}

void start_warm(detail::WarmHandoff& handoff, const asio::any_io_executor& ex,
                asio::awaitable<void> task) {
  asio::co_spawn(ex, run_warm(&handoff, std::move(task)),
                 [](std::exception_ptr e) { detail::log_task_failure("task", e); });
}

}  // namespace

namespace detail {

void WarmHandoff::wait_for_next(const asio::any_io_executor& ex) {
  if (t_waiting) return;
  t_waiting = true;
  struct Reset {
    ~Reset() { t_waiting = false; }
  } reset;
  int s = kNobody;
  if (!state_.compare_exchange_strong(s, kWaiting, std::memory_order_acq_rel)) return;
  auto deadline = WarmClock::now() + kWait;
  for (int started = 0;;) {
    s = state_.load(std::memory_order_acquire);
    if (s == kHanded) {
      auto task = std::move(*slot_);
      slot_.reset();
      state_.store(kNobody, std::memory_order_release);
      start_warm(*this, ex, std::move(task));
      if (++started == kMostStarted) return;
      s = kNobody;
      if (!state_.compare_exchange_strong(s, kWaiting, std::memory_order_acq_rel)) return;
      deadline = WarmClock::now() + kWait;
      continue;
    }
    if (s == kWaiting &&
        (stopping_.load(std::memory_order_relaxed) || WarmClock::now() >= deadline)) {
      if (state_.compare_exchange_strong(s, kNobody, std::memory_order_acq_rel)) return;
      continue;  // a caller claimed the wait meanwhile
    }
    if (s == kFilling && WarmClock::now() >= deadline) {
      // The caller was preempted between its claim and its task.
      std::this_thread::yield();
      continue;
    }
    for (int i = 0; i < 8; ++i) relax();
  }
}

void log_task_failure(std::string_view what, std::exception_ptr error) {
  if (!error) return;
  log::error(kRuntimeTarget, "Task failed",
             {log::kv("task", what), log::kv("error", describe(error))});
}

void require_outside_workers(const char* what) {
  // The window would freeze for as long as the call waits.
  if (on_main_thread()) [[unlikely]]
    velk::detail::stop_process(std::source_location::current(),
                               std::string(what) + " must not run on the main thread");
  // Nor on a thread that serves many callers at once: they would all wait.
  if (const char* name = non_blocking_thread()) [[unlikely]]
    velk::detail::stop_process(std::source_location::current(),
                               std::string(what) + " must not run on " + name);
  if (t_worker_of != nullptr) {
    throw std::logic_error(std::string(what) + " called on a run-time worker thread");
  }
}

}  // namespace detail

Runtime::Queue::~Queue() = default;

Runtime::Runtime(std::size_t worker_threads, std::size_t blocking_threads)
    : io_(static_cast<int>(worker_threads)),
      keep_running_(asio::make_work_guard(io_)),
      keep_side_(asio::make_work_guard(side_)),
      side_thread_([this] {
        require_own_thread();
        // What blocks here stalls every answer streaming at once.
        NonBlockingThreadMark mark("the stream thread");
        t_side_of = this;
        for (;;) {
          try {
            side_.run();
            break;
          } catch (...) {
            // A handler outside any task threw; the thread keeps serving.
            detail::log_task_failure("stream handler", std::current_exception());
          }
        }
        t_side_of = nullptr;
      }),
      blocking_(blocking_threads),
      warm_(std::make_unique<detail::WarmHandoff>()) {
  workers_.reserve(worker_threads);
  for (std::size_t i = 0; i < worker_threads; ++i) {
    workers_.emplace_back([this] {
      require_own_thread();
      t_worker_of = this;
      for (;;) {
        try {
          io_.run();
          break;
        } catch (...) {
          // A handler outside any task threw; the worker keeps serving.
          detail::log_task_failure("handler", std::current_exception());
        }
      }
      t_worker_of = nullptr;
    });
  }
  // Marks each thread of the blocking pool once, before any job: every
  // marking job holds its thread until all are running, so no thread takes
  // two, and jobs posted later queue behind them.
  auto marked = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(blocking_threads) + 1);
  for (std::size_t i = 0; i < blocking_threads; ++i) {
    asio::post(blocking_, [this, marked] {
      t_blocking_of = this;
      marked->arrive_and_wait();
    });
  }
  marked->arrive_and_wait();
}

// Each queue's waiting handlers may hold work of the other's (a stream's
// completion is handed back to a worker, a task awaits a transfer), so both
// drop theirs while both are still whole; dropping them in a destructor,
// one queue after the other, had the second touch the first once it was
// freed.
Runtime::~Runtime() {
  stop();
  side_.drop_pending();
  io_.drop_pending();
}

asio::any_io_executor Runtime::executor() { return io_.get_executor(); }

asio::thread_pool::executor_type Runtime::blocking_executor() { return blocking_.get_executor(); }

asio::any_io_executor Runtime::side_executor() { return side_.get_executor(); }

bool Runtime::on_worker_thread() const { return t_worker_of == this; }

bool Runtime::on_own_thread() const { return t_worker_of == this || t_side_of == this; }

bool on_worker_thread() { return t_worker_of != nullptr; }

bool on_blocking_pool() { return t_blocking_of != nullptr; }

void Runtime::stop() {
  std::call_once(stopped_, [this] {
    warm_->stop();
    keep_running_.reset();
    io_.stop();
    keep_side_.reset();
    side_.stop();
    auto join = [](std::thread& t) {
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();  // stop() from inside a task: the thread ends on its own
      } else if (t.joinable()) {
        t.join();
      }
    };
    join(side_thread_);
    for (auto& t : workers_) join(t);
    blocking_.stop();
    blocking_.join();
  });
}

Runtime& runtime() {
  if (auto* r = g_runtime.load(std::memory_order_acquire)) return *r;
  std::lock_guard lock(g_runtime_mu);
  if (auto* r = g_runtime.load(std::memory_order_relaxed)) return *r;
  // Constructed once, after whatever the logger needs, so that it is torn
  // down before those at exit and stops the workers while logging still works.
  struct StopAtExit {
    ~StopAtExit() { shutdown(); }
  };
  static StopAtExit stop_at_exit;
  auto workers = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  auto* created = new Runtime(workers, kBlockingThreads);
  g_runtime.store(created, std::memory_order_release);
  return *created;
}

namespace {
// Never destroyed: shutdown() may run during static destruction.
CancellationToken& stopping_cell() {
  static auto* token = new CancellationToken();
  return *token;
}
}  // namespace

CancellationToken stopping_token() {
  std::lock_guard lock(g_runtime_mu);
  return stopping_cell();
}

void shutdown() {
  static Runtime* stopping_runtime = nullptr;  // guarded by g_runtime_mu
  Runtime* r = nullptr;
  CancellationToken stopping;
  {
    std::lock_guard lock(g_runtime_mu);
    r = g_runtime.load(std::memory_order_acquire);
    if (!r || r == stopping_runtime) return;
    stopping_runtime = r;
    stopping = std::exchange(stopping_cell(), CancellationToken());
  }
  stopping.cancel();
  // The run time stays the process's until its threads are joined: a task
  // still ending on one of them that asks for the run time gets this one,
  // whose stopped queues keep what it posts until they drop it, instead of
  // starting a fresh one whose pool would hand the task's result back to
  // this one's queue after it was freed.
  r->stop();
  {
    std::lock_guard lock(g_runtime_mu);
    g_runtime.store(nullptr, std::memory_order_release);
    stopping_runtime = nullptr;
  }
  std::unique_ptr<Runtime> owner(r);
  if (owner->on_own_thread()) {
    owner.release();  // its io_context is still in use by this very thread
  }
}

void spawn(asio::awaitable<void> task, std::string_view what) {
  asio::co_spawn(
      runtime().executor(), std::move(task),
      [what = std::string(what)](std::exception_ptr e) { detail::log_task_failure(what, e); });
}

void spawn_warm(asio::awaitable<void> task) {
  Runtime& rt = runtime();
  if (rt.warm_handoff().hand(task)) return;
  start_warm(rt.warm_handoff(), rt.executor(), std::move(task));
}

void spawn(std::function<void()> job, std::string_view what) {
  asio::post(runtime().executor(), [job = std::move(job), what = std::string(what)] {
    try {
      job();
    } catch (...) {
      detail::log_task_failure(what, std::current_exception());
    }
  });
}

asio::awaitable<void> sleep(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace {

asio::awaitable<bool> sleep_unless_cancelled(Duration d, CancellationToken cancel) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto winner =
      co_await (timer.async_wait(asio::use_awaitable) || cancel.async_wait(asio::use_awaitable));
  co_return winner.index() == 1;
}

}  // namespace

asio::awaitable<bool> sleep(Duration d, CancellationToken cancel) {
  if (cancel.is_cancelled()) co_return true;
  // The race runs on a strand so that the two waits and the cancellation
  // they send each other never run at the same time on two workers.
  co_return co_await detail::on_own_strand(sleep_unless_cancelled(d, std::move(cancel)));
}

// ---------------------------------------------------------------------------

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  if (auto guard = try_lock()) co_return std::move(*guard);
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        auto resume = [h = std::move(handler)]() mutable {
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, std::move(h));
        };
        std::unique_lock lock(mu_);
        if (!locked_) {
          locked_ = true;
          lock.unlock();
          resume();
          return;
        }
        waiters_.emplace_back(std::move(resume));
      },
      asio::use_awaitable);
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mu_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::unique_lock lock(mu_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // Ownership passes to the oldest waiter; locked_ stays set.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  next();
}

// ---------------------------------------------------------------------------

namespace detail {

struct TaskSetState {
  std::mutex mu;
  std::condition_variable idle;
  asio::any_io_executor executor;
  std::size_t max_concurrent = 1;
  std::size_t running = 0;                               // guarded by mu
  std::deque<asio::awaitable<void>> queued;              // guarded by mu
  std::vector<std::move_only_function<void()>> joiners;  // guarded by mu
};

namespace {

asio::awaitable<void> run_slot(std::shared_ptr<TaskSetState> state, asio::awaitable<void> task) {
  // One slot of the set: runs its task, then keeps taking queued tasks until
  // none is left, so the number of slots is the number of tasks in flight.
  for (;;) {
    try {
      co_await std::move(task);
    } catch (...) {
      log_task_failure("task set member", std::current_exception());
    }
    std::unique_lock lock(state->mu);
    if (!state->queued.empty()) {
      task = std::move(state->queued.front());
      state->queued.pop_front();
      continue;
    }
    --state->running;
    std::vector<std::move_only_function<void()>> joiners;
    if (state->running == 0) joiners.swap(state->joiners);
    lock.unlock();
    state->idle.notify_all();
    for (auto& j : joiners) j();
    co_return;
  }
}

}  // namespace
}  // namespace detail

TaskSet::TaskSet(std::size_t max_concurrent) : TaskSet(max_concurrent, runtime().executor()) {}

TaskSet::TaskSet(std::size_t max_concurrent, asio::any_io_executor executor)
    : state_(std::make_shared<detail::TaskSetState>()) {
  state_->executor = std::move(executor);
  state_->max_concurrent = std::max<std::size_t>(1, max_concurrent);
}

void TaskSet::spawn(asio::awaitable<void> task) {
  std::unique_lock lock(state_->mu);
  if (state_->running >= state_->max_concurrent) {
    state_->queued.push_back(std::move(task));
    return;
  }
  ++state_->running;
  lock.unlock();
  asio::co_spawn(state_->executor, detail::run_slot(state_, std::move(task)), asio::detached);
}

asio::awaitable<void> TaskSet::join() {
  auto initiation = [state = state_](auto handler) {
    auto resume = [h = std::move(handler)]() mutable {
      auto ex = asio::get_associated_executor(h);
      asio::post(ex, std::move(h));
    };
    std::unique_lock lock(state->mu);
    if (state->running == 0) {
      lock.unlock();
      resume();
      return;
    }
    state->joiners.emplace_back(std::move(resume));
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiation),
                                                                        asio::use_awaitable);
}

void TaskSet::wait() {
  detail::require_outside_workers("rt::TaskSet::wait");
  std::unique_lock lock(state_->mu);
  state_->idle.wait(lock, [&] { return state_->running == 0; });
}

std::size_t TaskSet::max_concurrent() const { return state_->max_concurrent; }

}  // namespace velk::rt
