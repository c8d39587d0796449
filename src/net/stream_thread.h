// The thread streamed answers are read on: an io_context of its own served
// by one thread (concurrency hint 1). On the run time's pool, every socket
// event woke a second worker to take the reactor over while the first ran
// the handler; here the thread that waited on the socket reads the bytes,
// decodes the frame and hands the item to its reader, then waits again, so
// a delta costs one wake-up.
//
// Threads: what runs here must not block (as on a run-time worker); it is
// shared by every answer streaming at once, which each cost microseconds an
// item. Checked: the thread carries rt::NonBlockingThreadMark, so a call
// that blocks (rt::require_may_block, rt::block_on) ends the process.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "core/cancel.h"

namespace velk::net {

// The run time's side thread (rt::Runtime::side_executor): started and
// stopped with the run time.
boost::asio::any_io_executor stream_executor();

// Awaits `op` run on a new strand of the stream thread, the caller's
// cancellation passed on to it as rt::detail::on_own_strand does.
template <class T>
boost::asio::awaitable<T> on_stream_thread(boost::asio::awaitable<T> op) {
  co_return co_await rt::detail::on_strand_of(boost::asio::make_strand(stream_executor()),
                                              std::move(op));
}

}  // namespace velk::net
