/*
 * Finds the desktop's session bus socket and puts a filtering xdg-dbus-proxy in front of it,
 * shared by callers in this process. shared_proxy looks for a proxy by upstream path, probes it
 * with a connection, and otherwise has Proxy::start make a private directory, spawn the program
 * and wait for its socket. The map keeps a proxy until it is replaced or the run time stops, and
 * the last owner to let go destroys it with its directory. The map's lock is not held across a
 * suspension, so two callers may start proxies at once and one of them is discarded.
 */
#include "assistant/sandbox/session_bus.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>

#include "config/text.h"
#include "core/fd.h"
#include "core/host_command.h"
#include "core/runtime.h"
#include "core/try.h"

namespace velk::assistant::sandbox::session_bus {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kReadyWithin = 3s;
constexpr auto kReadyPoll = 2ms;

bool path_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// lstat is used so that a symbolic link at this path does not count as the socket.
bool socket_ready(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string_view trim(std::string_view s) {
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// A variable set to nothing comes back as an empty string, which differs from an unset one.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// Where the proxy's directory goes: somewhere only we can reach, and under
// a Flatpak somewhere the host sees at the same path (the application's
// runtime directory is shared with the host).
std::expected<fs::path, std::string> proxy_base(bool in_flatpak) {
  auto runtime_dir = env("XDG_RUNTIME_DIR");
  if (in_flatpak) {
    auto app = env("FLATPAK_ID");
    if (!runtime_dir || !app || app->empty()) {
      return std::unexpected(std::string("the Flatpak's runtime directory is unknown"));
    }
    // With /run/user/1000 and org.example.App this gives /run/user/1000/app/org.example.App.
    return fs::path(*runtime_dir) / "app" / *app;
  }
  if (runtime_dir && fs::path(*runtime_dir).is_absolute() && fs::is_directory(*runtime_dir)) {
    return fs::path(*runtime_dir);
  }
  std::error_code ec;
  auto tmp = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(ec.message());
  return tmp;
}

}  // namespace

std::optional<fs::path> find_socket(bool in_flatpak, const std::optional<std::string>& dbus_address,
                                    const std::optional<std::string>& xdg_runtime_dir) {
  if (in_flatpak) {
    // The bus address is ignored and the path is not tested here, so the caller can receive a path
    // where no socket exists.
    if (xdg_runtime_dir && fs::path(*xdg_runtime_dir).is_absolute())
      return fs::path(*xdg_runtime_dir) / "bus";
    return std::nullopt;
  }
  if (dbus_address) {
    const auto text = config::lossy_utf8(*dbus_address);
    std::string_view rest(text);
    while (true) {
      // Semicolons separate alternative addresses and commas the keys within one. For
      // "tcp:host=x;unix:path=/run/user/1000/bus,guid=ab" the first address is skipped for its
      // transport, and the second yields /run/user/1000/bus if that exists. Without a further
      // semicolon substr takes the whole rest.
      auto semi = rest.find(';');
      auto address = trim(rest.substr(0, semi));
      if (address.starts_with("unix:")) {
        auto pairs = address.substr(5);
        while (true) {
          auto comma = pairs.find(',');
          auto pair = trim(pairs.substr(0, comma));
          if (pair.starts_with("path=")) {
            fs::path candidate(std::string(pair.substr(5)));
            // A path that does not exist is passed over: the search goes on with the next key or
            // address and at last tries the runtime directory below.
            if (path_exists(candidate)) return candidate;
          }
          if (comma == std::string_view::npos) break;
          pairs.remove_prefix(comma + 1);
        }
      }
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  if (xdg_runtime_dir) {
    auto bus = fs::path(*xdg_runtime_dir) / "bus";
    if (path_exists(bus)) return bus;
  }
  return std::nullopt;
}

std::optional<fs::path> find_socket(bool in_flatpak) {
  return find_socket(in_flatpak, env("DBUS_SESSION_BUS_ADDRESS"), env("XDG_RUNTIME_DIR"));
}

std::vector<std::string> proxy_args(const fs::path& upstream, const fs::path& proxy_socket) {
  // The program expects the bus address, then its own socket path, then the options for that pair.
  // With --filter, names are hidden from clients unless a rule such as --talk opens them.
  std::vector<std::string> args = {"unix:path=" + upstream.string(), proxy_socket.string(),
                                   "--filter"};
  for (auto name : kTalkNames) args.push_back(fmt::format("--talk={}", name));
  return args;
}

proc::Command proxy_command(const fs::path& upstream, const fs::path& proxy_socket) {
  auto args = proxy_args(upstream, proxy_socket);
  if (host::in_flatpak()) {
    auto cmd = host::build("xdg-dbus-proxy", std::move(args));
    // This option is meant for flatpak-spawn and not for the proxy, so it must stand before the
    // arguments that name the program to run.
    cmd.args.insert(cmd.args.begin(), "--watch-bus");
    return cmd;
  }
  // The signal comes when the run-time thread that starts it ends, which
  // is at shutdown or with the process.
  auto cmd = host::build("xdg-dbus-proxy", std::move(args));
  cmd.parent_death_signal = SIGKILL;
  return cmd;
}

boost::asio::awaitable<std::expected<std::unique_ptr<Proxy>, std::string>> Proxy::start(
    fs::path upstream, bool in_flatpak) {
  VELK_CO_TRY(auto base, proxy_base(in_flatpak));
  // mkdtemp replaces the six X characters in place, so the string must be writable, and it creates
  // the directory with access for the owner alone.
  std::string templ = (base / "velk-bus-XXXXXX").string();
  if (!::mkdtemp(templ.data())) {
    co_return std::unexpected(fmt::format("could not create a directory in {}: {}",
                                          config::path_text(base), std::strerror(errno)));
  }
  fs::path dir(templ);
  // From here on the object owns the directory, so each early return below also removes it.
  std::unique_ptr<Proxy> proxy(new Proxy(dir, dir / "bus"));

  auto command = proxy_command(upstream, proxy->socket_);
  // Copied now because the command is moved into spawn, while the error text still needs the name.
  const std::string command_name = command.program;
  proc::ChildOptions options;
  options.stderr_mode = proc::StderrMode::Discard;
  auto child = proc::Child::spawn(std::move(command), std::move(options));
  if (!child) {
    std::string why = child.error().text();
    if (child.error().kind == proc::Error::Kind::NotFound) why = command_name + " is not installed";
    co_return std::unexpected(std::move(why));
  }
  proxy->child_.emplace(std::move(*child));

  // A successful spawn says nothing about the socket, which the program opens later, so its
  // appearance is polled. The steady clock keeps the limit independent of changes to the system
  // time.
  const auto deadline = std::chrono::steady_clock::now() + kReadyWithin;
  while (!socket_ready(proxy->socket_)) {
    if (std::chrono::steady_clock::now() > deadline) {
      co_return std::unexpected(std::string("xdg-dbus-proxy did not open its socket"));
    }
    co_await rt::sleep(kReadyPoll);
  }
  co_return proxy;
}

bool Proxy::alive() const {
  // Non-blocking, so that a busy proxy cannot hold up the calling thread.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const auto& path = socket_.native();
  // The terminating zero must fit too: with the 108 bytes Linux has here, the longest usable path
  // is 107.
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // A listener that is gone refuses at once; a busy one may say EAGAIN.
  int rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
}

pid_t Proxy::pid() const { return child_ ? child_->pid() : -1; }

namespace {

// The proxies by upstream socket, one per socket for the whole process.
// Never destroyed: the run time's stop, which may come during static
// destruction after the state is gone, still finds it.
struct SharedProxies {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Proxy>> by_upstream;  // guarded by mu
};

SharedProxies& shared() {
  static auto* proxies = new SharedProxies;
  return *proxies;
}

}  // namespace

boost::asio::awaitable<std::expected<std::shared_ptr<Proxy>, std::string>> shared_proxy(
    fs::path upstream, bool in_flatpak) {
  auto& s = shared();
  const auto key = upstream.string();
  std::shared_ptr<Proxy> current;
  {
    std::lock_guard lock(s.mu);
    auto it = s.by_upstream.find(key);
    if (it != s.by_upstream.end()) current = it->second;
  }
  // The copied shared_ptr keeps the proxy alive while it is probed without the lock.
  if (current && current->alive()) co_return current;

  VELK_CO_TRY(auto started, co_await Proxy::start(upstream, in_flatpak));
  std::shared_ptr<Proxy> fresh(std::move(started));
  std::shared_ptr<Proxy> replaced;  // dropped outside the lock
  {
    std::lock_guard lock(s.mu);
    // The first use creates an empty slot. A slot that still holds `current` has the proxy that
    // failed the probe above and is replaced; a different live one was stored by another caller in
    // the meantime and is kept.
    auto& slot = s.by_upstream[key];
    // Two commands may have started one at once; the first one kept wins.
    if (slot && slot != current && slot->alive()) {
      replaced = std::move(fresh);
      fresh = slot;
    } else {
      // The exchange hands back the former occupant, or null on first use, so its destructor does
      // not run under the lock.
      replaced = std::exchange(slot, fresh);
    }
  }
  // Stopped with the run time, while its loop still reaps children.
  std::weak_ptr<Proxy> weak = fresh;
  // The callback holds a weak pointer, so registering it does not keep a replaced proxy running
  // until shutdown.
  rt::stopping_token()
      .on_cancel([key, weak] {
        // Declared before the lock so that it is destroyed after the unlock; ending the proxy and
        // removing its directory can take time.
        std::shared_ptr<Proxy> gone;
        {
          std::lock_guard lock(shared().mu);
          auto it = shared().by_upstream.find(key);
          // If this proxy was replaced, the slot holds another one and is left to that proxy's own
          // callback. An expired weak pointer gives null, which matches no stored proxy.
          if (it != shared().by_upstream.end() && it->second == weak.lock()) {
            gone = std::move(it->second);
            shared().by_upstream.erase(it);
          }
        }
      })
      .release();
  co_return fresh;
}

Proxy::~Proxy() {
  // The child goes before the directory, because its listening socket lies in there.
  child_.reset();
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

}  // namespace velk::assistant::sandbox::session_bus
