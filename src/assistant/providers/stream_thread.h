// The thread streamed answers are read on: an io_context of its own served
// by one thread (concurrency hint 1). On the run time's pool, every socket
// event woke a second worker to take the reactor over while the first ran
// the handler; here the thread that waited on the socket reads the bytes,
// decodes the frame and hands the item to its reader, then waits again, so
// a delta costs one wake-up.
//
// Threads: what runs here must not block (as on a run-time worker); it is
// shared by every answer streaming at once, which each cost microseconds an
// item.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velk::assistant::providers {

// Started on first use; stopped and joined at exit.
boost::asio::any_io_executor stream_executor();

// Awaits `op` run on a new strand of the stream thread, the caller's
// cancellation passed on to it through a signal its emitters own (as
// rt::detail::on_own_strand does, for the same reason).
template <class T>
boost::asio::awaitable<T> on_stream_thread(boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  auto strand = asio::make_strand(stream_executor());
  auto forward = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected()) {
    caller.assign([forward, strand](asio::cancellation_type type) {
      asio::dispatch(strand, [forward, type] { forward->emit(type); });
    });
  }
  co_return co_await asio::co_spawn(strand, std::move(op),
                                    asio::bind_cancellation_slot(forward->slot(), asio::use_awaitable));
}

}  // namespace velk::assistant::providers
