#include "assistant/sandbox/linux_bwrap.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "assistant/sandbox/abstract_scope.h"
#include "assistant/sandbox/session_bus.h"
#include "config/paths.h"
#include "config/text.h"
#include "core/credential_paths.h"
#include "core/host_command.h"
#include "core/log.h"
#include "core/try.h"

namespace velk::assistant::sandbox::linux_bwrap {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

constexpr std::string_view kLinuxBwrapTarget = "velk_lib::assistant::sandbox::linux_bwrap";

constexpr std::array<std::string_view, 9> kSystemPrefixes = {
    "/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc", "/sys"};

constexpr std::array<std::string_view, 30> kFixedArgs = {"--die-with-parent",
                                                         "--new-session",
                                                         "--clearenv",
                                                         "--proc",
                                                         "/proc",
                                                         "--dev",
                                                         "/dev",
                                                         "--ro-bind",
                                                         "/usr",
                                                         "/usr",
                                                         "--ro-bind-try",
                                                         "/bin",
                                                         "/bin",
                                                         "--ro-bind-try",
                                                         "/sbin",
                                                         "/sbin",
                                                         "--ro-bind-try",
                                                         "/lib",
                                                         "/lib",
                                                         "--ro-bind-try",
                                                         "/lib32",
                                                         "/lib32",
                                                         "--ro-bind-try",
                                                         "/lib64",
                                                         "/lib64",
                                                         "--ro-bind-try",
                                                         "/libx32",
                                                         "/libx32",
                                                         "--ro-bind",
                                                         "/etc"};
constexpr std::array<std::string_view, 6> kFixedArgsTail = {"/etc",          "--tmpfs", "/etc/ssh",
                                                            "--ro-bind-try", "/sys",    "/sys"};

// Kept out of the agent's reach inside its own workspace: the workspace's
// configuration (which holds the agent's own permissions) and its database.
// The directory itself is mounted read-only so that it cannot be renamed
// away and replaced; the agents' memory below it stays writable.
constexpr std::string_view kMetadataDir = ".velk";
constexpr std::string_view kWritableMetadata = "memory";

enum class MountKind { ReadOnly, ReadWrite, Tmpfs };

struct MountOp {
  fs::path path;
  MountKind kind;
  bool try_source = false;
  std::optional<fs::path> source;  // a bind of another host path than `path`
};

// An empty file nobody may read, bound over credential files. Removed with
// its directory when the process exits.
class UnreadableFile {
 public:
  UnreadableFile() {
    std::string tmpl = (fs::temp_directory_path() / "velk-hidden-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return;
    dir_ = tmpl;
    auto file = dir_ / "empty";
    int fd = ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0);
    if (fd < 0) return;
    ::close(fd);
    ::chmod(file.c_str(), 0);
    path_ = file;
  }
  ~UnreadableFile() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  UnreadableFile(const UnreadableFile&) = delete;
  UnreadableFile& operator=(const UnreadableFile&) = delete;
  // /dev/null when none could be made: empty still, if readable.
  fs::path path() const { return path_.empty() ? fs::path("/dev/null") : path_; }

 private:
  fs::path dir_, path_;
};

fs::path unreadable_file() {
  static const UnreadableFile file;
  return file.path();
}

std::size_t normal_components(const fs::path& p) {
  std::size_t n = 0;
  for (const auto& part : p) {
    const auto& s = part.native();
    if (s.empty() || s == "." || s == ".." || s == "/") continue;
    ++n;
  }
  return n;
}

void append_mount(std::vector<std::string>& a, const MountOp& m) {
  const auto path = m.path.string();
  if (m.kind == MountKind::Tmpfs) {
    a.insert(a.end(), {"--tmpfs", path});
    return;
  }
  std::string flag = m.kind == MountKind::ReadWrite ? "--bind" : "--ro-bind";
  if (m.try_source) flag += "-try";
  a.insert(a.end(), {flag, m.source ? m.source->string() : path, path});
}

// The deepest of the first `binds` mounts that covers `p`, if any.
const MountOp* covering_mount(const fs::path& p, std::size_t binds,
                              const std::vector<MountOp>& mounts) {
  const MountOp* best = nullptr;
  for (std::size_t i = 0; i < binds; ++i) {
    if (mounts[i].kind == MountKind::Tmpfs || !profile::starts_with(p, mounts[i].path)) continue;
    if (!best || normal_components(mounts[i].path) > normal_components(best->path))
      best = &mounts[i];
  }
  return best;
}

// Binds every real directory strictly between the writable mount that
// covers `place` and `place` onto itself.
void pin_path_to(const fs::path& place, std::size_t binds, std::vector<MountOp>& mounts) {
  std::vector<fs::path> between;
  for (fs::path d = place.parent_path(); d.has_relative_path(); d = d.parent_path()) {
    const MountOp* cover = covering_mount(d, binds, mounts);
    if (!cover || profile::same_path(cover->path, d)) break;
    // Renaming inside a read-only mount fails anyway.
    if (cover->kind != MountKind::ReadWrite) break;
    struct stat st {};
    if (::lstat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) break;
    between.push_back(d);
  }
  for (const auto& d : between) {
    const bool known =
        std::any_of(mounts.begin() + static_cast<std::ptrdiff_t>(binds), mounts.end(),
                    [&](const MountOp& m) { return profile::same_path(m.path, d); });
    if (!known) mounts.push_back({d, MountKind::ReadWrite, true});
  }
}

// The credential locations that the mounts so far cover only by containing
// them (a grant of the whole home directory) get an empty directory or an
// unreadable file over them; one a mount names itself stays. A location is
// judged where it really is: one that is a link is hidden at its target when
// a mount covers that, and needs nothing when none does (the link then
// dangles in the sandbox). Missing locations need nothing either.
//
// A mask holds only where it is mounted: renaming a directory above it
// would carry what it hides out from under it. So each directory between
// the writable mount that covers a hidden location and the location is
// made a mount point of its own, which rename(2) refuses to move (EBUSY).
void hide_credentials(const std::optional<fs::path>& home, std::vector<MountOp>& mounts) {
  std::optional<fs::path> app_home = paths::velk_home();
  if (!app_home->is_absolute()) app_home.reset();
  std::optional<fs::path> app_config = paths::user_config_dir();
  if (app_config && app_config->is_absolute()) {
    app_config = profile::normalize_path(*app_config / "velk");
  } else {
    app_config.reset();
  }
  std::vector<fs::path> locations;
  if (home && home->is_absolute())
    locations = credential_paths::under_home(profile::normalize_path(*home), app_home, app_config);
  for (const auto& app : {app_home, app_config})
    if (app && std::none_of(locations.begin(), locations.end(),
                            [&](const fs::path& l) { return profile::same_path(l, *app); }))
      locations.push_back(profile::normalize_path(*app));
  credential_paths::note_identities(
      locations, home ? std::optional(profile::normalize_path(*home)) : std::nullopt);

  const std::size_t binds = mounts.size();
  auto covers = [&](const fs::path& place) {
    bool ancestor = false;
    for (std::size_t i = 0; i < binds; ++i) {
      if (mounts[i].kind == MountKind::Tmpfs) continue;
      if (profile::same_path(mounts[i].path, place)) return false;
      if (credential_paths::covers_only_as_ancestor(profile::normalize_path(mounts[i].path), place))
        ancestor = true;
    }
    return ancestor;
  };
  for (const auto& location : locations) {
    struct stat st {};
    if (::lstat(location.c_str(), &st) != 0) continue;
    std::error_code ec;
    auto real = fs::canonical(location, ec);
    if (ec) continue;
    fs::path place;
    if (covers(real)) {
      place = real;
    } else if (!S_ISLNK(st.st_mode) && covers(location)) {
      place = location;
    } else {
      continue;
    }
    if (fs::is_directory(real, ec)) {
      mounts.push_back({place, MountKind::Tmpfs});
    } else {
      mounts.push_back({place, MountKind::ReadOnly, false, unreadable_file()});
    }
    pin_path_to(place, binds, mounts);
  }
}

void append_workspace_and_grants(const SandboxCommand& c, std::vector<std::string>& a) {
  const auto& p = c.profile;
  std::vector<MountOp> mounts;
  mounts.push_back({p.workspace, MountKind::ReadWrite, false});
  for (const auto& g : p.grants) {
    if (profile::same_path(g.path, p.workspace)) continue;
    auto kind =
        g.access == FilesystemPathAccess::ReadWrite ? MountKind::ReadWrite : MountKind::ReadOnly;
    mounts.push_back({g.path, kind, true});
  }
  std::optional<fs::path> home;
  if (const auto* h = p.env.get("HOME")) home = fs::path(*h);
  hide_credentials(home, mounts);
  if (auto mask = profile::workspace_mask(p.workspace, home))
    mounts.push_back({*mask, MountKind::Tmpfs});
  std::stable_sort(mounts.begin(), mounts.end(), [](const MountOp& l, const MountOp& r) {
    return normal_components(l.path) < normal_components(r.path);
  });
  for (const auto& m : mounts) append_mount(a, m);
  // A grant of the root brings the host's /proc along with it, where every
  // process's arguments and environment (an agent CLI's token among them)
  // can be read: the sandbox's own is mounted again on top.
  if (std::any_of(mounts.begin(), mounts.end(), [](const MountOp& m) {
        return m.kind != MountKind::Tmpfs && !m.path.has_relative_path() &&
               m.path.has_root_directory();
      }))
    a.insert(a.end(), {"--proc", "/proc"});

  // Last, so that no grant is mounted over them.
  const auto metadata = p.workspace / kMetadataDir;
  append_mount(a, {metadata, MountKind::ReadOnly, true});
  append_mount(a, {metadata / kWritableMetadata, MountKind::ReadWrite, true});
}

void append_session_bus_bind(const LaunchContext& ctx, std::vector<std::string>& a) {
  if (!ctx.session_bus) {
    // Without the proxy the command gets no bus at all, not the host's
    // address (an abstract socket would be reachable over a shared network).
    a.insert(a.end(), {"--unsetenv", "DBUS_SESSION_BUS_ADDRESS"});
    return;
  }
  const auto& bus = *ctx.session_bus;
  for (const auto& d : private_parent_dirs_for(bus.sandbox_socket))
    a.insert(a.end(), {"--dir", d.string()});
  a.insert(a.end(), {ctx.in_flatpak ? "--ro-bind-try" : "--ro-bind", bus.host_socket.string(),
                     bus.sandbox_socket.string()});
  a.insert(a.end(),
           {"--setenv", "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + bus.sandbox_socket.string()});
}

bool under_system_prefix(const fs::path& p) {
  return std::any_of(kSystemPrefixes.begin(), kSystemPrefixes.end(), [&](std::string_view prefix) {
    return profile::starts_with(p, fs::path(prefix));
  });
}

std::string trim_ascii(std::string_view s) {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The session bus for one command: the proxy's socket where the host's
// bus socket is, or nothing (logged).
awaitable<std::shared_ptr<session_bus::Proxy>> bus_proxy(bool in_flatpak) {
  auto socket = session_bus::find_socket(in_flatpak);
  if (!socket) {
    log::warn(kLinuxBwrapTarget,
              "Sandbox session_bus is Allow but no path-based D-Bus session bus socket was found "
              "on the host "
              "(neither parsed from DBUS_SESSION_BUS_ADDRESS nor at $XDG_RUNTIME_DIR/bus). "
              "libsecret-using "
              "tools will fail; the toggle is a no-op here.");
    co_return nullptr;
  }
  auto proxy = co_await session_bus::shared_proxy(*socket, in_flatpak);
  if (!proxy) {
    log::warn(
        kLinuxBwrapTarget,
        fmt::format("Sandbox session bus proxy could not start ({}); the command runs without "
                    "the session bus",
                    proxy.error()));
    co_return nullptr;
  }
  co_return std::move(*proxy);
}

}  // namespace

std::vector<fs::path> private_parent_dirs_for(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const auto& part : path) {
    const auto& s = part.native();
    if (s.empty() || s == "." || s == ".." || s == "/") continue;
    parts.push_back(part);
  }
  std::vector<fs::path> dirs;
  if (parts.size() < 2) return dirs;
  fs::path acc = path.is_absolute() ? fs::path("/") : fs::path();
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    acc /= parts[i];
    dirs.push_back(acc);
  }
  return dirs;
}

std::optional<RuntimeFileBind> resolve_runtime_symlink_bind(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(path, ec))) return std::nullopt;
  auto text = fs::read_symlink(path, ec);
  if (ec) return std::nullopt;
  auto joined = text.is_absolute() ? text : path.parent_path() / text;
  auto target = profile::normalize_path(joined);
  char resolved[PATH_MAX];
  if (!::realpath(target.c_str(), resolved)) return std::nullopt;
  fs::path source(resolved);
  if (!fs::is_regular_file(fs::status(source, ec))) return std::nullopt;
  return RuntimeFileBind{source, target};
}

std::vector<RuntimeFileBind> runtime_file_binds(const std::vector<fs::path>& files) {
  std::vector<RuntimeFileBind> binds;
  for (const auto& f : files) {
    auto bind = resolve_runtime_symlink_bind(f);
    if (bind && !under_system_prefix(bind->target)) binds.push_back(std::move(*bind));
  }
  return binds;
}

std::expected<std::vector<std::string>, std::string> bwrap_args(const SandboxCommand& c,
                                                                const LaunchContext& ctx) {
  const auto& p = c.profile;
  struct stat st {};
  if (::stat(p.workspace.c_str(), &st) != 0) {
    return std::unexpected(
        fmt::format("Sandbox workspace does not exist: {}", config::path_text(p.workspace)));
  }
  std::vector<std::string> a = {"--unshare-user", "--unshare-ipc", "--unshare-pid", "--unshare-uts",
                                "--unshare-cgroup-try"};
  a.push_back(p.network_enabled ? "--share-net" : "--unshare-net");
  a.insert(a.end(), kFixedArgs.begin(), kFixedArgs.end());
  a.insert(a.end(), kFixedArgsTail.begin(), kFixedArgsTail.end());
  a.insert(a.end(), {"--tmpfs", "/tmp"});
  if (p.scratch) a.insert(a.end(), {"--bind-try", p.scratch->string(), "/tmp"});
  if (!ctx.in_flatpak) {
    for (const auto& bind : ctx.runtime_binds) {
      for (const auto& d : private_parent_dirs_for(bind.target))
        a.insert(a.end(), {"--dir", d.string()});
      a.insert(a.end(), {"--ro-bind-try", bind.source.string(), bind.target.string()});
    }
  }
  append_workspace_and_grants(c, a);
  for (const auto& [name, value] : p.env.vars) a.insert(a.end(), {"--setenv", name, value});
  if (p.scratch) {
    for (const char* name : {"TMPDIR", "TMP", "TEMP"})
      a.insert(a.end(), {"--setenv", name, "/tmp"});
  }
  // Whoever starts bwrap (root too) the command gets no capability, not
  // even within its own user namespace: a remount could otherwise make a
  // read-only mount writable. bwrap sets no-new-privileges itself.
  a.insert(a.end(), {"--cap-drop", "ALL"});
  if (p.session_bus_allowed) append_session_bus_bind(ctx, a);
  a.insert(a.end(), {"--chdir", c.cwd.string(), "--"});
  a.insert(a.end(), c.argv.begin(), c.argv.end());
  return a;
}

proc::Command launch_command(std::vector<std::string> args, bool user_mode_network) {
  std::string program = "bwrap";
  if (user_mode_network) {
    // pasta makes the namespace (copying the host's addresses and routes)
    // and bwrap, told to share the network, shares that one. As root pasta
    // would switch to nobody, and its own user namespace would have no
    // mapping left in which bwrap could make one; root needs none.
    std::vector<std::string> wrapped = {"--config-net", "--quiet", "--runas",
                                        fmt::format("{}:{}", ::getuid(), ::getgid())};
    if (::geteuid() == 0) wrapped.push_back("--netns-only");
    wrapped.insert(wrapped.end(), {"--", "bwrap"});
    wrapped.insert(wrapped.end(), std::make_move_iterator(args.begin()),
                   std::make_move_iterator(args.end()));
    args = std::move(wrapped);
    program = "pasta";
  }
  auto cmd = host::build(std::move(program), std::move(args));
  // flatpak-spawn cannot pass on a SIGKILL; with --watch-bus the host ends
  // the sandbox when flatpak-spawn's bus connection goes, however it dies.
  if (cmd.program == "flatpak-spawn") cmd.args.insert(cmd.args.begin(), "--watch-bus");
  return cmd;
}

awaitable<bool> host_path_exists(fs::path path) {
  if (!host::in_flatpak()) {
    struct stat st {};
    co_return ::stat(path.c_str(), &st) == 0;
  }
  auto cmd = host::build("test", {"-e", path.string()});
  auto result = co_await proc::run(std::move(cmd));
  // A check that cannot be made keeps the grant: bwrap's own "try" copes.
  if (!result) co_return true;
  co_return result->exit_code == 0 && !result->signal;
}

awaitable<void> prune_missing_grants(SandboxProfile& profile) {
  auto grants = std::move(profile.grants);
  profile.grants.clear();
  for (auto& g : grants) {
    bool present = co_await host_path_exists(g.path);
    if (present) {
      profile.grants.push_back(std::move(g));
    } else {
      log::warn(
          kLinuxBwrapTarget,
          fmt::format("Skipping filesystem path grant whose path no longer exists: {} — the "
                      "sandbox launches without it. Remove the stale grant from agent settings "
                      "to silence this warning.",
                      config::path_text(g.path)));
    }
  }
}

bool looks_like_bwrap_setup_failure(const SandboxCommandOutput& o) {
  if (o.success || !o.stdout_text.empty()) return false;
  std::string_view rest(o.stderr_text);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    auto line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t' || line.front() == '\r' ||
                             line.front() == '\f' || line.front() == '\v'))
      line.remove_prefix(1);
    if (line.starts_with("bwrap:")) return true;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return false;
}

std::string classify_bwrap_failure(std::string_view stderr_text) {
  std::string lower(stderr_text);
  for (auto& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  }
  const auto details = trim_ascii(stderr_text);
  for (std::string_view needle : {"operation not permitted", "no permissions",
                                  "creating new namespace failed", "user namespace"}) {
    if (lower.find(needle) != std::string::npos) {
      return fmt::format(
          "Sandboxed shell is unavailable: bubblewrap could not create the required Linux "
          "namespaces. Enable "
          "unprivileged user namespaces for this host. Details: {}",
          details);
    }
  }
  return fmt::format("Sandboxed shell failed to start: {}", details);
}

awaitable<std::expected<SandboxCommandOutput, std::string>> run(SandboxCommand command) {
  co_await prune_missing_grants(command.profile);

  LaunchContext ctx;
  ctx.in_flatpak = host::in_flatpak();
  if (!ctx.in_flatpak) ctx.runtime_binds = runtime_file_binds();
  // The scoping domain is ours only for what we start ourselves; inside a
  // Flatpak bwrap is started by the host.
  std::optional<boost::asio::any_io_executor> scoped;
  if (command.profile.network_enabled) {
    if (!ctx.in_flatpak) scoped = abstract_scope::scoped_executor();
    if (!scoped) ctx.network_isolation = NetworkIsolation::UserModeStack;
  }
  // Held until the command has ended.
  std::shared_ptr<session_bus::Proxy> proxy;
  if (command.profile.session_bus_allowed) {
    proxy = co_await bus_proxy(ctx.in_flatpak);
    if (proxy) {
      auto target = session_bus::find_socket(ctx.in_flatpak);
      ctx.session_bus = SessionBusBind{proxy->socket(), target.value_or(proxy->socket())};
    }
  }

  VELK_CO_TRY(auto args, bwrap_args(command, ctx));
  const bool user_mode_network =
      command.profile.network_enabled && ctx.network_isolation == NetworkIsolation::UserModeStack;
  auto launch = launch_command(std::move(args), user_mode_network);
  const bool spawned_in_flatpak = launch.program == "flatpak-spawn";

  proc::RunOptions options;
  // Far beyond any real limit, and still within the clock's range.
  constexpr std::uint64_t kMaxTimeoutMs = std::uint64_t(100) * 365 * 24 * 3600 * 1000;
  options.timeout = std::chrono::milliseconds(std::min(command.timeout_ms, kMaxTimeoutMs));
  options.cancel = command.cancel;
  options.max_output_bytes = runner::output_byte_bound(command.max_output_chars);
  // Under a Flatpak the SIGTERM is what flatpak-spawn can pass on to the
  // host; outside, bwrap dies of it at once.
  options.kill_grace = std::chrono::milliseconds(200);
  // bwrap starts the sandbox in a session of its own; killed while that
  // starts, it can leave it running without it.
  options.kill_children = !spawned_in_flatpak;

  // Started from the scoped thread, bwrap and all it starts are in its
  // domain; the run is watched there too and the answer comes back here.
  std::expected<proc::Output, proc::Error> result;
  if (scoped) {
    // Awaited with no cancellation slot: an Asio cancellation crossing to
    // the scoped thread can arrive after the run there has finished and its
    // signal is gone (use after free in co_spawn's cancellation handler).
    // The run stops on the command's own token instead, which is the one a
    // caller racing the call against its run cancels.
    result = co_await boost::asio::co_spawn(
        *scoped, proc::run(std::move(launch), std::move(options)),
        boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(),
                                            boost::asio::use_awaitable));
  } else {
    result = co_await proc::run(std::move(launch), std::move(options));
  }
  if (!result) {
    const auto& e = result.error();
    if (e.kind == proc::Error::Kind::NotFound && user_mode_network) {
      co_return std::unexpected(
          std::string("Sandboxed shell is unavailable: with network on it needs Landlock's "
                      "abstract-socket scope (Linux 6.12 "
                      "or later) or pasta (the passt package), so that it cannot reach the host's "
                      "abstract sockets; turn the "
                      "agent's sandbox network off or install passt"));
    }
    if (e.kind == proc::Error::Kind::NotFound) {
      if (spawned_in_flatpak) {
        co_return std::unexpected(std::string(
            "Sandboxed shell is unavailable: `flatpak-spawn` not found — the Flatpak needs the "
            "`org.freedesktop.Flatpak` talk permission to run the sandbox on the host."));
      }
      co_return std::unexpected(std::string(
          "Sandboxed shell is unavailable: bubblewrap (`bwrap`) is not installed or not on PATH"));
    }
    if (e.kind == proc::Error::Kind::SpawnFailed) {
      co_return std::unexpected(fmt::format("Failed to start sandboxed shell: {}", e.text()));
    }
    co_return std::unexpected(runner::run_error_text(e, kLabel, command.timeout_ms));
  }

  auto output = runner::to_output(*result, command.cwd, command.max_output_chars);
  if (looks_like_bwrap_setup_failure(output))
    co_return std::unexpected(classify_bwrap_failure(output.stderr_text));
  co_return output;
}

}  // namespace velk::assistant::sandbox::linux_bwrap
