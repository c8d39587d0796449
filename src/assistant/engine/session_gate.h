// The gate every decision of a session is taken in
// (assistant/waits/session_gate.h), found behind the application's handle.
#pragma once

#include "assistant/waits/session_gate.h"

namespace velk {
struct AppHandle;
}

namespace velk::assistant::engine {

using waits::SessionGate;

// The gate of the application behind the handle, shared by every command
// and run task of it. The handle must have a state or a services double.
SessionGate& session_gate(const AppHandle& app);

}  // namespace velk::assistant::engine
