// The self-update commands: the install with its progress channel, the
// on-demand check, and the support status with the last check.
//
// Threads: `install_app_update` and `check_for_app_update` are tasks; the
// status is a synchronous body that the table runs on the blocking pool,
// since detection looks up two host commands.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/app.h"
#include "commands/args.h"
#include "core/ipc.h"

namespace velk::commands {

boost::asio::awaitable<CallResult> install_app_update(AppHandle app, Args args);
boost::asio::awaitable<CallResult> check_for_app_update(AppHandle app, Args args);
CallResult get_app_update_status(const AppHandle& app, const Args& args);

}  // namespace velk::commands
