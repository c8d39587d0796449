#include "app/startup.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/file.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "agents/scheduler.h"
#include "app/app_state.h"
#include "assistant/approvals/registry.h"
#include "assistant/engine/task_turns.h"
#include "assistant/local_agent/turn.h"
#include "assistant/providers/cli_detect.h"
#include "assistant/providers/registry.h"
#include "assistant/tools/local_access.h"
#include "assistant/tools/shell_approvals.h"
#include "config/config_manager.h"
#include "config/paths.h"
#include "core/host_probe.h"
#include "core/ids.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/try.h"
#include "mcp/client_manager.h"
#include "workspaces/index.h"

namespace velk::startup {

std::expected<InstanceLock, InstanceLockError> acquire_instance_lock(
    const std::filesystem::path& home) {
  using Kind = InstanceLockError::Kind;
  // As with the configuration, an existing home keeps the permissions the
  // user gave it.
  if (auto made = files::create_private_dir(home); !made) {
    return std::unexpected(InstanceLockError{Kind::Io, made.error()});
  }
  const auto file = home / "instance.lock";
  auto lock = files::LockFile::open(file);
  if (!lock) return std::unexpected(InstanceLockError{Kind::Io, lock.error()});
  if (auto taken = lock->lock(LOCK_EX | LOCK_NB); !taken) {
    if (taken.error() == EWOULDBLOCK)
      return std::unexpected(InstanceLockError{Kind::AlreadyRunning, kAlreadyRunningText});
    return std::unexpected(InstanceLockError{
        Kind::Io,
        fmt::format("Failed to lock {}: {}", file.string(), files::os_error(taken.error()))});
  }
  return std::move(*lock);
}

namespace {

// The TLS library used by every outgoing connection (MCP, OAuth, updates)
// is set up once for the process; a second call is harmless.
void install_tls_provider() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string display_name_of(const std::string& provider_id) {
  for (const auto& descriptor : assistant::providers::registry::supported_providers()) {
    if (descriptor.id == provider_id) return descriptor.display_name;
  }
  return provider_id;
}

ProviderConnection detected_cli_connection(const std::string& provider_id) {
  ProviderConnection c;
  c.id = new_uuid();
  c.name = display_name_of(provider_id);
  c.protocol_id = provider_id;
  c.provider_id = provider_id;
  c.auth_mode = AuthMode::SubscriptionLogin;
  c.secret_ref = fmt::format("provider-connection::{}", c.id);
  c.enabled = true;
  c.created_at = now_ms();
  c.updated_at = c.created_at;
  return c;
}

}  // namespace

void register_cli_connections(ConfigManager& manager, std::span<const std::string> provider_ids) {
  for (const auto& id : provider_ids) {
    auto added = manager.add_provider_connection(detected_cli_connection(id));
    if (added) {
      log::info(kLogTarget, "Auto-detected supported provider CLI; registered a connection",
                {{"provider_id", id}});
    } else {
      log::warn(kLogTarget, "Failed to register auto-detected provider connection",
                {{"provider_id", id}, {"error", added.error().text()}});
    }
  }
}

std::expected<std::shared_ptr<ProcessLeases>, StartupError> lock_home() {
  // Inside Flatpak the home is the host's answer, asked once per process
  // by a blocking probe: asked here, so that no run-time worker is first.
  (void)host::home();
  auto leases = std::make_shared<ProcessLeases>();
  const auto home = paths::velk_home();
  if (auto lock = acquire_instance_lock(home)) {
    leases->instance = std::move(*lock);
  } else if (lock.error().kind == InstanceLockError::Kind::AlreadyRunning) {
    return std::unexpected(StartupError{StartupError::Kind::AlreadyRunning, lock.error().text()});
  } else {
    // Without a lock file the home is unusable; the configuration step
    // says why in its own words.
    log::warn(kLogTarget, "Failed to take the instance lock", {{"error", lock.error().text()}});
  }
  return leases;
}

std::expected<Backend, StartupError> start_backend(std::shared_ptr<EventEmitter> events) {
  VELK_TRY(auto leases, lock_home());
  return start_backend(std::move(leases), std::move(events));
}

std::expected<Backend, StartupError> start_backend(std::shared_ptr<ProcessLeases> leases,
                                                   std::shared_ptr<EventEmitter> events) {
  install_tls_provider();
  leases->tmp = agents::tmp::acquire_tmp_dir_and_clear();
  // Before any agent runs: a credential location moved later is still told
  // by what it is.
  assistant::tools::local::note_credential_identities();

  auto manager = ConfigManager::create();
  if (!manager) {
    return std::unexpected(StartupError{StartupError::Kind::Fatal,
                                        "Failed to initialize configuration manager. Check that "
                                        "the config directory is accessible.: " +
                                            manager.error().diagnostic()});
  }

  if (manager->get().provider_connections.empty()) {
    const auto detected = assistant::providers::detect_supported_cli_providers();
    register_cli_connections(*manager, detected);
  }
  const AppConfig config = manager->get();

  auto index = WorkspaceIndex::scan(config);
  auto scheduler = agents::create_shared_scheduler();
  mcp::McpClientManager mcp;
  mcp.sync_from_config(config);

  Backend backend;
  backend.app.state = std::make_shared<AppState>(std::move(*manager), std::move(mcp),
                                                 std::move(scheduler), std::move(index));
  backend.app.events = std::move(events);
  backend.app.leases = std::move(leases);
  // Shell commands that need the user wait in this state's registry.
  assistant::tools::set_shell_approvals(assistant::approvals::registry_shell_approvals());
  // Sessions on agent CLI connections run their turns through the bridge.
  assistant::local_agent::install_bridge();
  // Delegated workspace tasks run their one turn through the engine.
  assistant::tools::workspace_tasks::set_task_turns(
      assistant::engine::task_turns::engine_task_turns());
  return backend;
}

std::expected<AppHandle, std::string> build_headless(std::shared_ptr<EventEmitter> events) {
  VELK_TRY_MAP(auto backend, start_backend(std::move(events)), error_text);
  return std::move(backend.app);
}

void shutdown_headless(AppHandle& app) {
  if (app.state) app.state->terminals.close_all();
  rt::shutdown();
  app.state.reset();
}

}  // namespace velk::startup
