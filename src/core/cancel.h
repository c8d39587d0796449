// The system's one cancellation token.
//
// A token is a shared handle: copies see the same state, and cancelling any
// copy cancels them all. Callbacks registered with `on_cancel` run once, on the
// thread that calls `cancel()`, so they must be short and must not block; a
// callback registered on an already cancelled token runs at once, in the
// registering thread. A registration is an RAII object: destroying it removes
// the callback, and if that callback is running on another thread at that
// moment, the destructor waits for it to return (as std::stop_callback does),
// so a callback may safely capture the object that owns its registration.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace velk::rt {

namespace detail {
struct CancelState;
}

class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

  // Removes the callback now (waiting for it if it runs on another thread).
  void reset();
  // Leaves the callback registered for as long as the token lives.
  void release();

 private:
  friend class CancellationToken;
  CancelRegistration(std::weak_ptr<detail::CancelState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}

  std::weak_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

class CancellationToken {
 public:
  // A fresh token, not cancelled, with no parent.
  CancellationToken();

  void cancel() const;
  bool is_cancelled() const;

  [[nodiscard]] CancelRegistration on_cancel(std::move_only_function<void()> callback) const;

  // A token that is cancelled when this one is (and may also be cancelled on
  // its own without affecting this one).
  CancellationToken child() const;

  // Completes with success once the token is cancelled. The operation honours
  // the completion handler's cancellation slot (it then completes with
  // operation_aborted), so it can take part in awaitable `||` races.
  template <class CompletionToken = const boost::asio::use_awaitable_t<>&>
  auto async_wait(CompletionToken&& token = boost::asio::use_awaitable) const;

  // Resumes once the token is cancelled.
  boost::asio::awaitable<void> cancelled() const;

  bool operator==(const CancellationToken& other) const { return state_ == other.state_; }

 private:
  explicit CancellationToken(std::shared_ptr<detail::CancelState> state)
      : state_(std::move(state)) {}

  std::shared_ptr<detail::CancelState> state_;
};

namespace detail {

// One pending async_wait: whichever of "token cancelled" and "wait cancelled
// through the slot" comes first takes the handler; the other finds it gone.
template <class Handler>
struct CancelWaitOp {
  std::mutex mu;
  std::optional<Handler> handler;

  explicit CancelWaitOp(Handler h) : handler(std::move(h)) {}

  void complete(boost::system::error_code ec) {
    std::optional<Handler> h;
    {
      std::lock_guard lock(mu);
      if (!handler) return;
      h.emplace(std::move(*handler));
      handler.reset();
    }
    auto ex = boost::asio::get_associated_executor(*h);
    boost::asio::post(ex, [h = std::move(*h), ec]() mutable { std::move(h)(ec); });
  }
};

template <class Handler>
struct CancelWaitSlotHandler {
  std::shared_ptr<CancelWaitOp<Handler>> op;
  CancelRegistration registration;

  void operator()(boost::asio::cancellation_type_t) {
    op->complete(boost::asio::error::operation_aborted);
  }
};

}  // namespace detail

template <class CompletionToken>
auto CancellationToken::async_wait(CompletionToken&& token) const {
  return boost::asio::async_initiate<CompletionToken, void(boost::system::error_code)>(
      [](auto handler, CancellationToken self) {
        using Handler = decltype(handler);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto op = std::make_shared<detail::CancelWaitOp<Handler>>(std::move(handler));
        auto registration = self.on_cancel([op] { op->complete({}); });
        if (slot.is_connected()) {
          slot.template emplace<detail::CancelWaitSlotHandler<Handler>>(
              detail::CancelWaitSlotHandler<Handler>{op, std::move(registration)});
        } else {
          // Nobody can abandon this wait, so it stays until the token fires
          // or the last copy of the token goes away.
          registration.release();
        }
      },
      token, *this);
}

namespace detail {

// Awaits `op` spawned on a new strand, the caller's cancellation passed on
// to it. co_spawn's own passing-on posts a pointer into a handler that lives
// in the caller's cancellation slot, and the caller clears that slot (which
// destroys the handler) as soon as the spawned work completes: a
// cancellation emitted just as the work ends then reaches freed memory. Here
// the signal co_spawn listens on is owned by whoever may still emit it, and
// it is emitted on the strand, where the work also runs.
//
// `on_strand_of` does the same on a strand the caller names (an existing one
// shared with other work, or a new one of another executor).
template <class Strand, class T>
boost::asio::awaitable<T> on_strand_of(Strand strand, boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  auto forward = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected()) {
    caller.assign([forward, strand](asio::cancellation_type type) {
      asio::dispatch(strand, [forward, type] { forward->emit(type); });
    });
  }
  co_return co_await asio::co_spawn(
      strand, std::move(op), asio::bind_cancellation_slot(forward->slot(), asio::use_awaitable));
}

template <class T>
boost::asio::awaitable<T> on_own_strand(boost::asio::awaitable<T> op) {
  co_return co_await on_strand_of(
      boost::asio::make_strand(co_await boost::asio::this_coro::executor), std::move(op));
}

}  // namespace detail

// Runs `op` until it completes or `token` is cancelled, whichever comes
// first; nothing when the token won (the operation was then asked to stop
// through its cancellation slot and has let go of everything).
//
// The race runs on a strand of its own: the two sides of an awaitable `||`
// are separate tasks, and on the multi-threaded run time they would
// otherwise start, finish and cancel each other on different threads at the
// same moment, which the operators' shared state does not survive.
template <class T>
boost::asio::awaitable<std::optional<T>> until_cancelled(boost::asio::awaitable<T> op,
                                                         CancellationToken token) {
  auto race = [](boost::asio::awaitable<T> op,
                 CancellationToken token) -> boost::asio::awaitable<std::optional<T>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto cancelled = token.cancelled();
    auto outcome = co_await (std::move(op) || std::move(cancelled));
    if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
    co_return std::nullopt;
  };
  co_return co_await detail::on_own_strand(race(std::move(op), std::move(token)));
}

}  // namespace velk::rt
