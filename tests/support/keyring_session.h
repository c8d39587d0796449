// A private desktop keyring for one test: a D-Bus session bus started with
// dbus-run-session, with gnome-keyring serving the Secret Service on it.
// While it lives, DBUS_SESSION_BUS_ADDRESS of this process points at it, so
// the code under test and `secret-tool` reach this keyring and no other.
// Its files live in a temporary directory. No keyring prompt can be shown
// (there is no display), so every prompt the daemon raises is dismissed.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/process.h"
#include "support/env_var.h"
#include "support/temp_home.h"

namespace velk::testing {

// A session bus configuration that knows no services at all, so nothing is
// started on demand under any name (a Secret Service among them), listening
// on `listen` (a D-Bus address).
std::string bare_session_bus_config(std::string_view listen);

class KeyringSession {
 public:
  enum class Start {
    Unlocked,             // a "login" keyring, unlocked with a test password, as the default
    NoDefaultCollection,  // the daemon runs but the desktop has no keyring yet
    NoSecretService,      // a bus on which nothing serves (or can start) the Secret Service
  };

  explicit KeyringSession(Start start = Start::Unlocked);
  ~KeyringSession();
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;

  const std::string& bus_address() const { return address_; }
  // The variables a child process needs to use this keyring.
  std::map<std::string, std::string> env() const;

  // `secret-tool lookup service S username A`: the stored text, or nothing.
  std::optional<std::string> lookup(const std::string& service, const std::string& account) const;
  // `secret-tool store`, as another program on the desktop would write.
  void store(const std::string& service, const std::string& account,
             const std::string& secret) const;
  // Locks every collection, as the desktop does on a screen lock.
  void lock_all() const;
  // The alias "default" of the service ("/" when there is none).
  std::string default_alias() const;
  // The labels of all collections.
  std::string collection_labels() const;

 private:
  proc::Output run(std::vector<std::string> argv, std::optional<std::string> input = {}) const;

  TempDir dir_;
  std::string address_;
  std::unique_ptr<proc::Child> child_;
  std::unique_ptr<EnvVar> bus_env_;
};

}  // namespace velk::testing
