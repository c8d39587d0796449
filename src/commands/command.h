// The shape of a command body.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app.h"
#include "commands/args.h"
#include "core/ipc.h"

namespace velk::cmd {

// Runs on the thread that delivered the call (the GTK main thread in the app).
using SyncBody = CallResult (*)(const AppHandle& app, const Args& args);
// Runs as a task on the run time's workers.
using AsyncBody = boost::asio::awaitable<CallResult> (*)(AppHandle app, Args args);

}  // namespace velk::cmd
