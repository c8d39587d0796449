#include "assistant/engine/session_gate.h"

#include "app/app.h"
#include "assistant/services.h"
#include "core/verify.h"

namespace velk::assistant::engine {

SessionGate& session_gate(const AppHandle& app) {
  auto services = app.services();
  VELK_VERIFY(services != nullptr);  // a decision needs the application behind it
  return services->session_gate();
}

}  // namespace velk::assistant::engine
