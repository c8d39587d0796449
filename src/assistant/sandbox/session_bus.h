// The desktop session bus as a sandboxed command reaches it: never the bus
// itself, only a filtering xdg-dbus-proxy, whose socket is mounted where the
// bus socket would be.
//
// One proxy per bus serves every sandboxed command (the filter is the same
// for all): started on first use, started again when it has gone away, and
// stopped when the run time stops. It is tied to us so that it never
// outlives the process: by a parent-death signal, or under a Flatpak by
// flatpak-spawn's --watch-bus.
//
// The proxy's filter is a list of the names a command may talk to (the bus
// daemon itself always answers); everything else is invisible. The Secret
// Service (the keyring with the user's keys), systemd and Flatpak's host
// launcher are never on that list: the last two start programs outside
// the sandbox.
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/process.h"

namespace velk::assistant::sandbox::session_bus {

inline constexpr std::array<std::string_view, 1> kTalkNames = {"org.freedesktop.Notifications"};
inline constexpr std::array<std::string_view, 3> kNeverNames = {
    "org.freedesktop.secrets", "org.freedesktop.systemd1", "org.freedesktop.Flatpak"};

// The host's session bus socket. Inside a Flatpak: $XDG_RUNTIME_DIR/bus,
// untested. Outside: the first "unix:" address's "path=" in
// `dbus_address` whose file exists, else $XDG_RUNTIME_DIR/bus when it
// exists.
std::optional<std::filesystem::path> find_socket(bool in_flatpak,
                                                 const std::optional<std::string>& dbus_address,
                                                 const std::optional<std::string>& xdg_runtime_dir);
// The same from this process's environment.
std::optional<std::filesystem::path> find_socket(bool in_flatpak);

// xdg-dbus-proxy's arguments: the upstream bus, the proxy's socket, the
// filter.
std::vector<std::string> proxy_args(const std::filesystem::path& upstream,
                                    const std::filesystem::path& proxy_socket);

// The program and arguments that start the proxy.
proc::Command proxy_command(const std::filesystem::path& upstream,
                            const std::filesystem::path& proxy_socket);

// A running proxy in a private directory of its own. Destroying it kills
// the proxy and removes the directory.
class Proxy {
 public:
  // Starts the proxy (on the host inside a Flatpak) in front of `upstream`
  // and waits until its socket is there.
  static boost::asio::awaitable<std::expected<std::unique_ptr<Proxy>, std::string>> start(
      std::filesystem::path upstream, bool in_flatpak);

  // Whether the proxy still accepts connections.
  bool alive() const;
  pid_t pid() const;

  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  const std::filesystem::path& socket() const { return socket_; }

 private:
  Proxy(std::filesystem::path dir, std::filesystem::path socket)
      : dir_(std::move(dir)), socket_(std::move(socket)) {}

  std::filesystem::path dir_;
  std::filesystem::path socket_;
  std::optional<proc::Child> child_;
};

// The shared proxy in front of `upstream`, started when there is none or
// the last one has gone away.
boost::asio::awaitable<std::expected<std::shared_ptr<Proxy>, std::string>> shared_proxy(
    std::filesystem::path upstream, bool in_flatpak);

}  // namespace velk::assistant::sandbox::session_bus
