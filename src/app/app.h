// The application handle given to command bodies and background tasks: the one
// AppState, the event emitter, and the shell's services when a window exists.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "app/shell_services.h"
#include "core/ipc.h"

namespace velk {

// The log target of start-up, the set-up hook and shutdown; every other
// module files its records under a target of its own ("velk_lib::db", ...).
inline constexpr std::string_view kLogTarget = "velk_lib";

struct AppState;
struct ProcessLeases;

namespace assistant {
class AssistantServices;
}
namespace workspaces {
class WorkspaceServices;
}
namespace app_updates {
struct AppUpdateRuntime;
}

struct AppHandle {
  std::shared_ptr<AppState> state;
  std::shared_ptr<EventEmitter> events;
  // Null when no window exists (velk-cmd, tests without a shell).
  std::shared_ptr<ShellServices> shell;
  // The instance lock and the temporary directory's lease; released when
  // the last handle goes (velk-cmd, tests) or the process ends.
  std::shared_ptr<const ProcessLeases> leases;
  // Tests of the assistant layers: a double answering in the state's place.
  std::shared_ptr<assistant::AssistantServices> services_double;

  // What the engine, the tools, the approvals and the agents use of the
  // application (assistant/services.h): the double when there is one, else
  // the state; null without either.
  std::shared_ptr<assistant::AssistantServices> services() const;

  // What the workspace functions use of the application
  // (workspaces/services.h): the state; null without one.
  std::shared_ptr<workspaces::WorkspaceServices> workspace_services() const;

  // The update check's locks and status (updates/updates.h); the state's,
  // so call it only with one.
  app_updates::AppUpdateRuntime& update_runtime() const;

  void emit(std::string_view event, const Json& payload) const {
    if (events) events->emit(event, payload);
  }

  // The shell's services for a body that needs the window, or the sentence
  // it answers without one (kNeedsWindow).
  std::expected<std::shared_ptr<ShellServices>, std::string> require_shell() const {
    if (!shell) return std::unexpected(std::string(kNeedsWindow));
    return shell;
  }
};

}  // namespace velk
