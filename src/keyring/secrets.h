// Credentials in the desktop keyring (the freedesktop Secret Service on the
// session bus): the only place the program keeps a secret. Configuration
// records hold only the account name of an item.
//
// Every call opens its own connection to the session bus and its own
// Secret Service session ("plain" algorithm): nothing is cached, so a call
// made after the desktop's keyring daemon restarted simply works. Calls
// block their thread for the D-Bus exchange, including the time a user
// spends in a keyring prompt; they take no lock of ours. So they never run
// on the main thread or a run-time worker (checked: rt::require_may_block).
//
// A secret never appears in a log line or an error text.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velk::keyring {

inline constexpr std::string_view kProviderService = "local.velk.providers";
inline constexpr std::string_view kMcpService = "local.velk.mcp";

struct SecretError {
  enum class Kind {
    PlatformFailure,  // the bus, the service or the exchange failed
    NoStorageAccess,  // locked keyring, no default collection, dismissed prompt
    NoEntry,          // absorbed by get and clear; callers never see it
    BadEncoding,      // the stored secret is not UTF-8
    Ambiguous,        // several items carry the same service and account
  };
  Kind kind;
  // The underlying failure ("Secret Service: object locked", "DBus error:
  // ..."), or for Ambiguous the count and the item paths.
  std::string detail;
  std::size_t matches = 0;  // Ambiguous only

  // "Couldn't access platform secure storage: Secret Service: object locked".
  std::string text() const;
};

template <class T>
using Result = std::expected<T, SecretError>;

// One secret per account within a service.
class SecretStore {
 public:
  explicit SecretStore(std::string_view service) : service_(service) {}
  std::string_view service() const { return service_; }

  // The stored text (possibly empty), or nothing when no item exists.
  Result<std::optional<std::string>> get_secret(std::string_view account) const;
  // Creates the item or replaces its secret; creates a default keyring when
  // the desktop has none (which may show the desktop's keyring dialog).
  Result<void> set_secret(std::string_view account, std::string_view secret) const;
  // Deletes the item; succeeds also when there was none.
  Result<void> clear_secret(std::string_view account) const;

 private:
  std::string_view service_;
};

class ProviderSecretStorage : public SecretStore {
 public:
  ProviderSecretStorage() : SecretStore(kProviderService) {}
};

class McpSecretStorage : public SecretStore {
 public:
  McpSecretStorage() : SecretStore(kMcpService) {}
};

// The keyring item a store reads and writes.
struct Entry {
  std::string_view service;
  std::string_view account;
};

// The shared write path: writes the secret; when that fails because the
// keyring has no default collection, creates one labelled "Default keyring"
// under the alias "default" (through the service's prompt) and writes once
// more. Any other failure is returned unchanged.
Result<void> set_password_creating_default_collection(const Entry& entry, std::string_view secret);

// The last four characters of a secret of eight characters or more, shown
// in place of it; nothing for shorter secrets.
std::optional<std::string> secret_hint(std::string_view secret);

}  // namespace velk::keyring
