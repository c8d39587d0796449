// The single-provider commands of the configuration's `aiProvider` setting:
// its model lists, checking a provider's program on the host, and reading,
// setting and clearing the setting. They touch neither provider
// connections nor the keyring.
//
// Threads: synchronous bodies. Those that run host probes
// (validate_ai_provider, get_available_ai_providers, set_ai_provider) block
// while the probes run, and clear_ai_provider waits for the configuration
// file to reach the disk, so the table marks them `kOffMain` and they answer
// from the blocking pool.
#pragma once

#include "app/app.h"
#include "commands/args.h"
#include "core/ipc.h"

namespace velk::commands {

CallResult get_provider_models(const AppHandle& app, const Args& args);
CallResult validate_ai_provider(const AppHandle& app, const Args& args);
CallResult get_available_ai_providers(const AppHandle& app, const Args& args);
CallResult clear_ai_provider(const AppHandle& app, const Args& args);
CallResult set_ai_provider(const AppHandle& app, const Args& args);
CallResult get_ai_provider(const AppHandle& app, const Args& args);

}  // namespace velk::commands
