/*
 * Turns an authentication mode into its enumerator name, distinct from the snake_case JSON form; a
 * value outside the enumeration gives empty text.
 */
#include "config/provider_connection.h"

namespace velk {

std::string_view auth_mode_name(AuthMode mode) {
  switch (mode) {
    case AuthMode::SubscriptionLogin:
      return "SubscriptionLogin";
    case AuthMode::SubscriptionApiKey:
      return "SubscriptionApiKey";
    case AuthMode::DeveloperApiKey:
      return "DeveloperApiKey";
    case AuthMode::WorkspaceToken:
      return "WorkspaceToken";
  }
  return "";
}

}  // namespace velk
