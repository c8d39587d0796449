// The application handle given to command bodies and background tasks: the one
// AppState, the event emitter, and the shell's plugins when a window exists.
#pragma once

#include <memory>

#include "core/ipc.h"

namespace velk {

struct AppState;
struct ProcessLeases;

// Services the desktop shell offers to command bodies (native dialogs and the
// like). Null when no window exists (velk-cmd, tests); bodies that need one
// then fail with a clear sentence.
class ShellServices {
 public:
  virtual ~ShellServices() = default;
};

struct AppHandle {
  std::shared_ptr<AppState> state;
  std::shared_ptr<EventEmitter> events;
  std::shared_ptr<ShellServices> shell;
  // The instance lock and the temporary directory's lease; released when
  // the last handle goes (velk-cmd, tests) or the process ends.
  std::shared_ptr<const ProcessLeases> leases;

  void emit(std::string_view event, const Json& payload) const {
    if (events) events->emit(event, payload);
  }
};

}  // namespace velk
