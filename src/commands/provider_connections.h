// The provider connection commands: list, read, create, update and delete
// the connections of the global configuration, test one, list models (of a
// saved connection, of a CLI kind, or of settings not saved yet), show a hint
// of a stored key, and the two read-only lists the connection form needs.
//
// Keys travel only inward: create and update write them to the keyring under
// the connection's `secretRef`, delete removes them, and no answer carries
// one. A key is only ever sent to the endpoint it was saved with (its base
// URL and provider id): an update that moves a connection elsewhere without
// a new key drops the old key, and a probe of another endpoint goes without
// the saved key.
//
// Threads: every body is a task. Keyring calls, configuration saves, host
// probes and workspace configuration reads go to the blocking pool; the
// configuration manager's lock is held for one manager call at a time,
// never across a keyring call, a child process or a provider request.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "app/app.h"
#include "commands/args.h"
#include "core/ipc.h"

namespace velk::commands {

boost::asio::awaitable<CallResult> provider_connection_test(AppHandle app, Args args);
boost::asio::awaitable<CallResult> provider_descriptor_models(AppHandle app, Args args);
boost::asio::awaitable<CallResult> provider_connection_list_models(AppHandle app, Args args);
boost::asio::awaitable<CallResult> provider_connection_secret_hint(AppHandle app, Args args);
boost::asio::awaitable<CallResult> provider_connection_list(AppHandle app, Args args);
boost::asio::awaitable<CallResult> provider_connection_get(AppHandle app, Args args);
boost::asio::awaitable<CallResult> provider_connection_delete(AppHandle app, Args args);
boost::asio::awaitable<CallResult> provider_connection_update(AppHandle app, Args args);
boost::asio::awaitable<CallResult> provider_connection_create(AppHandle app, Args args);
boost::asio::awaitable<CallResult> provider_catalog_probe_models(AppHandle app, Args args);
boost::asio::awaitable<CallResult> provider_catalog_list(AppHandle app, Args args);
boost::asio::awaitable<CallResult> provider_connection_list_available(AppHandle app, Args args);

}  // namespace velk::commands
