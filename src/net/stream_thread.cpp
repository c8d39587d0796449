#include "net/stream_thread.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "core/log.h"
#include "core/runtime.h"
#include "core/thread_check.h"

namespace velk::net {

namespace {

namespace asio = boost::asio;

struct StreamThread {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> keep = asio::make_work_guard(io);
  std::thread thread{[this] {
    rt::require_own_thread();
    // What blocks here stalls every answer streaming at once.
    rt::NonBlockingThreadMark mark("the stream thread");
    for (;;) {
      try {
        io.run();
        break;
      } catch (...) {
        // A handler outside any task threw; the thread keeps serving.
        rt::detail::log_task_failure("stream handler", std::current_exception());
      }
    }
  }};
  ~StreamThread() {
    keep.reset();
    io.stop();
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();
    else if (thread.joinable())
      thread.join();
  }
};

}  // namespace

// Process-wide, like the run time's workers: one thread carries every
// transfer of the process and holds nothing of a state.
asio::any_io_executor stream_executor() {
  static StreamThread stream;
  return stream.io.get_executor();
}

}  // namespace velk::net
