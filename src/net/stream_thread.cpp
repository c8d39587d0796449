#include "net/stream_thread.h"

#include "core/runtime.h"

namespace velk::net {

// The run time's side thread: started and ended with the run time, whose
// workers the transfers hand their results back to.
boost::asio::any_io_executor stream_executor() { return rt::runtime().side_executor(); }

}  // namespace velk::net
