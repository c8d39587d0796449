/*
 * Answers the bundled agent templates as a JSON array, each resolved against the current app
 * configuration.
 */
#include "commands/agent_templates.h"

#include <fmt/format.h>

#include "app/app_state.h"
#include "config/agent_templates.h"

namespace velk::commands {

CallResult agent_templates_list(const AppHandle& app, const Args&) {
  VELK_TRY(auto config, app.state->app_config());
  VELK_TRY(auto templates, config::bundled::load_bundled_agent_templates());
  Json out = Json::array();
  for (const auto& tpl : templates) {
    // One template that fails to resolve fails the whole call, so no partial list is answered.
    VELK_TRY(auto resolved, config::agent_templates::resolve_template(tpl, config));
    out.push_back(json::to_value(resolved));
  }
  return out;
}

}  // namespace velk::commands
