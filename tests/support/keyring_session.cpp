#include "support/keyring_session.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "core/runtime.h"

namespace velk::testing {
namespace {

constexpr const char* kPassword = "velk-test-password";

// Prints the bus address, starts the keyring daemon in the background and
// then waits on its standard input, which ends with the test (or its
// process): the whole session goes with it.
constexpr const char* kScript = R"(printf '%s\n' "$DBUS_SESSION_BUS_ADDRESS"
case "$VELK_KEYRING_MODE" in
  unlocked) printf '%s' "$VELK_KEYRING_PASSWORD" |
      gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 & ;;
  nodefault) gnome-keyring-daemon --foreground --components=secrets </dev/null >/dev/null 2>&1 & ;;
esac
exec cat >/dev/null
)";

}  // namespace

std::string bare_session_bus_config(std::string_view listen) {
  return std::string(R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>)") +
         std::string(listen) + R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
}

KeyringSession::KeyringSession(Start start) : dir_("velk-keyring") {
  const auto home = dir_.path() / "home";
  const auto runtime_dir = dir_.path() / "run";
  std::filesystem::create_directories(home / ".local/share");
  std::filesystem::create_directories(runtime_dir);
  ::chmod(runtime_dir.c_str(), 0700);

  proc::Command cmd;
  cmd.program = "dbus-run-session";
  if (start == Start::NoSecretService) {
    const auto config = dir_.path() / "bus.conf";
    std::ofstream(config) << bare_session_bus_config("unix:tmpdir=/tmp");
    cmd.args.push_back("--config-file=" + config.string());
  }
  cmd.args.insert(cmd.args.end(), {"--", "sh", "-c", kScript});
  cmd.env_set = {{"HOME", home.string()},
                 {"XDG_DATA_HOME", (home / ".local/share").string()},
                 {"XDG_CONFIG_HOME", (home / ".config").string()},
                 {"XDG_RUNTIME_DIR", runtime_dir.string()},
                 {"VELK_KEYRING_PASSWORD", kPassword},
                 {"VELK_KEYRING_MODE", start == Start::Unlocked              ? "unlocked"
                                       : start == Start::NoDefaultCollection ? "nodefault"
                                                                             : "none"}};
  cmd.env_remove = {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
  auto child = proc::Child::spawn(std::move(cmd), {.stderr_mode = proc::StderrMode::Discard});
  if (!child) throw std::runtime_error("cannot start dbus-run-session: " + child.error().message);
  child_ = std::make_unique<proc::Child>(std::move(*child));
  auto line = rt::block_on(child_->read_line_stdout());
  if (!line || line->empty()) throw std::runtime_error("dbus-run-session printed no bus address");
  address_ = *line;
  bus_env_ = std::make_unique<EnvVar>("DBUS_SESSION_BUS_ADDRESS", address_);

  if (start == Start::NoSecretService) return;
  // Ready once the daemon owns its name (and, unlocked, has made its login
  // keyring the default).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    auto owned = run({"gdbus", "call", "--session", "-d", "org.freedesktop.DBus", "-o",
                      "/org/freedesktop/DBus", "-m", "org.freedesktop.DBus.NameHasOwner",
                      "org.freedesktop.secrets"});
    if (owned.stdout_text.find("true") != std::string::npos &&
        (start != Start::Unlocked || default_alias() != "/"))
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  throw std::runtime_error("gnome-keyring did not come up on the test bus");
}

KeyringSession::~KeyringSession() = default;

std::map<std::string, std::string> KeyringSession::env() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", address_}};
}

proc::Output KeyringSession::run(std::vector<std::string> argv,
                                 std::optional<std::string> input) const {
  proc::Command cmd;
  cmd.program = argv.front();
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.env_set = {{"DBUS_SESSION_BUS_ADDRESS", address_}};
  cmd.env_remove = {"DISPLAY", "WAYLAND_DISPLAY"};
  cmd.stdin_data = std::move(input);
  auto out = proc::run_blocking(std::move(cmd), {.timeout = std::chrono::seconds(20)});
  if (!out) throw std::runtime_error("cannot run " + argv.front() + ": " + out.error().message);
  return std::move(*out);
}

std::optional<std::string> KeyringSession::lookup(const std::string& service,
                                                  const std::string& account) const {
  auto out = run({"secret-tool", "lookup", "service", service, "username", account});
  if (!out.success()) return std::nullopt;
  return out.stdout_text;
}

void KeyringSession::store(const std::string& service, const std::string& account,
                           const std::string& secret) const {
  auto out = run({"secret-tool", "store", "--label=test", "service", service, "username", account},
                 secret);
  if (!out.success()) throw std::runtime_error("secret-tool store failed: " + out.stderr_text);
}

void KeyringSession::lock_all() const {
  auto listed = run({"gdbus", "call", "--session", "-d", "org.freedesktop.secrets", "-o",
                     "/org/freedesktop/secrets", "-m", "org.freedesktop.DBus.Properties.Get",
                     "org.freedesktop.Secret.Service", "Collections"});
  // "(<[objectpath '/org/...login', '/org/...session']>,)" -> the same list as an argument.
  const auto& text = listed.stdout_text;
  const auto open = text.find('['), close = text.rfind(']');
  if (open == std::string::npos || close == std::string::npos)
    throw std::runtime_error("cannot list collections: " + text);
  auto out = run({"gdbus", "call", "--session", "-d", "org.freedesktop.secrets", "-o",
                  "/org/freedesktop/secrets", "-m", "org.freedesktop.Secret.Service.Lock",
                  text.substr(open, close - open + 1)});
  if (!out.success()) throw std::runtime_error("cannot lock collections: " + out.stderr_text);
}

std::string KeyringSession::default_alias() const {
  auto out = run({"gdbus", "call", "--session", "-d", "org.freedesktop.secrets", "-o",
                  "/org/freedesktop/secrets", "-m", "org.freedesktop.Secret.Service.ReadAlias",
                  "default"});
  const auto& t = out.stdout_text;
  const auto a = t.find('\''), b = t.rfind('\'');
  if (a == std::string::npos || b <= a) return "";
  return t.substr(a + 1, b - a - 1);
}

std::string KeyringSession::collection_labels() const {
  auto listed = run({"gdbus", "call", "--session", "-d", "org.freedesktop.secrets", "-o",
                     "/org/freedesktop/secrets", "-m", "org.freedesktop.DBus.Properties.Get",
                     "org.freedesktop.Secret.Service", "Collections"});
  std::string labels;
  const auto& t = listed.stdout_text;
  for (std::size_t at = t.find("'/"); at != std::string::npos; at = t.find("'/", at + 1)) {
    const auto end = t.find('\'', at + 1);
    const std::string path = t.substr(at + 1, end - at - 1);
    auto label =
        run({"gdbus", "call", "--session", "-d", "org.freedesktop.secrets", "-o", path, "-m",
             "org.freedesktop.DBus.Properties.Get", "org.freedesktop.Secret.Collection", "Label"});
    labels += label.stdout_text;
    at = end;
  }
  return labels;
}

}  // namespace velk::testing
