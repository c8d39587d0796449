// Keeps sandboxed commands away from the host's abstract Unix sockets (a
// session bus from dbus-launch, X11's @/tmp/.X11-unix/X0) while they share
// the host's network.
//
// Abstract sockets belong to a network namespace, not to the file system,
// so no mount hides them. Landlock's abstract-socket scope (ABI 6 and
// later) refuses a connection from inside a Landlock domain to an abstract
// socket created outside it. Landlock restricts the calling thread and what
// it starts, so bwrap is started from one thread of our own that carries
// such a domain: everything bwrap starts inherits it, nothing else in the
// process is touched. Where the kernel lacks the scope the launcher gives
// the sandbox a network namespace of its own behind a user-mode network
// stack instead.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <optional>

namespace velk::assistant::sandbox::abstract_scope {

// The executor of the scoped thread, started on first use; none when the
// running kernel cannot scope abstract sockets or refused the domain.
std::optional<boost::asio::any_io_executor> scoped_executor();

}  // namespace velk::assistant::sandbox::abstract_scope
