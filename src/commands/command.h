// The shape of a command body.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/app.h"
#include "commands/args.h"
#include "core/ipc.h"

namespace velk::commands {

// Runs on the thread that delivered the call (the GTK main thread in the
// window, the thread reading standard input in velk-cmd) and is answered before
// `dispatch` returns; it may do only short work there and must never wait on
// the run time. A command the table marks `kOffMain` (one that walks
// directories or copies files) keeps this shape but runs on the blocking
// pool, and is answered from there.
using SyncBody = CallResult (*)(const AppHandle& app, const Args& args);
// Runs as a task on the run time's workers and never blocks one: blocking
// work goes through rt::blocking, waits are awaited (the shell's services
// too, through `app.require_shell()`).
using AsyncBody = boost::asio::awaitable<CallResult> (*)(AppHandle app, Args args);

}  // namespace velk::commands
