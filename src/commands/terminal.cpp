/*
 * Runs interactive shells on pseudo-terminals and reaches them again by session id. Opening picks
 * a directory and a shell, spawns the shell on a new pty, gives duplicates of that pty to the
 * reader and the writer, and enters the finished handle in the registry of `AppState`, where
 * write, resize and close look it up. The handle's master, writer and killer sit behind separate
 * guards, and a guard that cannot be entered ends the command with a "poisoned" error. Inside
 * Flatpak the shell runs on the host, so a marker in its command line ties host processes to the
 * session.
 */
#include "commands/terminal.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "app/app_state.h"
#include "config/text.h"
#include "core/host_command.h"
#include "core/host_probe.h"
#include "core/ids.h"
#include "core/json.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/thread_check.h"
#include "core/try.h"
#include "terminals/terminals.h"

namespace velk::commands {

namespace fs = std::filesystem;
using terminals::TerminalHandle;

namespace {

constexpr const char* kNoSession = "No such terminal session";

// Any failure of stat reads as absent, and links are followed, so a dangling link does not exist
// here.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::string os_text(const proc::Error& e) { return e.message; }

}  // namespace

fs::path resolve_cwd(const AppState& state, const std::optional<std::string>& workspace_id,
                     const std::optional<std::string>& cwd) {
  // A usable cwd wins even when a workspace is named too: " /tmp/x " gives /tmp/x, while "   "
  // falls through to the workspace.
  if (cwd) {
    auto trimmed = config::trim_white_space(*cwd);
    if (!trimmed.empty()) return fs::path(std::string(trimmed));
  }
  if (workspace_id) {
    if (auto root = state.workspace_root(*workspace_id)) return *root;
  }
  if (auto home = host::home()) return *home;
  return fs::path("/");
}

std::string native_shell() {
  // The pointer is tested before it is read, since getenv gives null for an unset variable. A
  // value that fails a test is passed over without an error.
  if (const char* shell = std::getenv("SHELL");
      shell && *shell && config::is_utf8(shell) && exists(shell))
    return shell;
  if (exists("/bin/bash")) return "/bin/bash";
  return "/bin/sh";
}

// "u:x:1000:1000::/home/u:/bin/zsh" plus a newline gives "/bin/zsh". An entry ending in ":" has an
// empty last field and gives nothing, and text without a colon is taken whole, so the slash test
// also turns away a bare word.
std::optional<std::string> login_shell_of(std::string_view passwd_entry) {
  auto entry = config::trim_white_space(passwd_entry);
  if (entry.empty()) return std::nullopt;
  auto colon = entry.rfind(':');
  auto field =
      config::trim_white_space(colon == std::string_view::npos ? entry : entry.substr(colon + 1));
  if (field.empty() || field.find('/') == std::string_view::npos) return std::nullopt;
  return std::string(field);
}

std::optional<std::string> probe_flatpak_host_shell() {
  // The uid is looked up by the same `sh` that runs getent, so the number and the passwd database
  // belong to the same system.
  auto out = proc::run_blocking(host::build("sh", {"-c", "getent passwd \"$(id -u)\""}));
  if (!out || !out->success()) return std::nullopt;
  return login_shell_of(config::lossy_utf8(out->stdout_text));
}

std::string flatpak_host_shell() {
  // Initialised once, also when the probe fails; concurrent first callers
  // wait for the one probe.
  static const std::string shell = probe_flatpak_host_shell().value_or("bash");
  return shell;
}

// With shell /bin/zsh and marker velk-pty-1 the Flatpak branch runs `script -qec "exec /bin/zsh #
// velk-pty-1" /dev/null`. The `exec` lets the shell take the place of the one that parsed the
// line, so no extra shell stays between `script` and the user's.
proc::Command build_shell_command(bool in_flatpak, const fs::path& cwd, const std::string& shell,
                                  const std::string& marker) {
  host::SpawnOptions options{
      .placement = host::Placement::AfterHost,
      .directory = cwd,
      .env = {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}},
  };
  if (!in_flatpak) return host::build(shell, {}, std::move(options));
  // `script` gives the shell a terminal of its own on the host (quiet,
  // passing on its exit code, recording nowhere); the comment carries the
  // marker into the host processes' command lines.
  return host::build("script", {"-qec", "exec " + shell + " # " + marker, "/dev/null"},
                     std::move(options));
}

// pkill is waited for, so it gets a thread of its own and the caller goes on at once. The thread
// is detached and outlives the call, hence the marker is moved into it. std::thread throws when no
// thread can be started; catching that keeps a missed signal from failing the resize.
void send_host_winch(std::string marker) {
  try {
    std::thread([marker = std::move(marker)] {
      rt::require_own_thread();
      (void)proc::run_blocking(host::build("pkill", {"-WINCH", "-f", marker}));
    }).detach();
  } catch (const std::exception& e) {
    log::warn("velk_lib::terminals", "failed to spawn thread", {log::kv("error", e.what())});
  }
}

// ---------------------------------------------------------------------------

boost::asio::awaitable<CallResult> terminal_open(AppHandle app, Args args) {
  VELK_CO_TRY(auto workspace_id, args.opt<std::string>("workspaceId"));
  VELK_CO_TRY(auto cwd_arg, args.opt<std::string>("cwd"));
  VELK_CO_TRY(auto cols, args.req<std::uint16_t>("cols"));
  VELK_CO_TRY(auto rows, args.req<std::uint16_t>("rows"));
  VELK_CO_TRY(auto channel, args.channel("onEvent"));

  auto state = app.state;
  // Everything that may block is gathered in this closure. It borrows the coroutine's locals,
  // which stay in the frame while the result is awaited below.
  auto open = [&]() -> std::expected<std::string, std::string> {
    const fs::path cwd = resolve_cwd(*state, workspace_id, cwd_arg);
    const bool in_flatpak = host::in_flatpak();
    const std::string shell = in_flatpak ? flatpak_host_shell() : native_shell();

    // A zero size is raised to one cell: 0 columns by 24 rows opens as 1 by 24.
    auto pty = proc::Pty::open(
        {.rows = std::max<std::uint16_t>(rows, 1), .cols = std::max<std::uint16_t>(cols, 1)});
    if (!pty) return std::unexpected(fmt::format("Failed to open pty: {}", os_text(pty.error())));
    const std::string marker = "velk-pty-" + new_uuid();
    auto child = proc::Child::spawn(build_shell_command(in_flatpak, cwd, shell, marker),
                                    {.terminal = &*pty});
    if (!child)
      return std::unexpected(fmt::format("Failed to spawn shell: {}", os_text(child.error())));
    // Shared between the I/O threads, which wait for the shell, and the handle's killer, which
    // must be able to end it.
    auto shared_child = std::make_shared<proc::Child>(std::move(*child));
    // Reader and writer each get a descriptor of their own, so either can be closed alone; the
    // original stays in the handle as the master that a resize needs.
    auto reader = pty->duplicate();
    if (!reader)
      return std::unexpected(
          fmt::format("Failed to clone pty reader: {}", os_text(reader.error())));
    auto writer_fd = pty->duplicate();
    if (!writer_fd)
      return std::unexpected(
          fmt::format("Failed to take pty writer: {}", os_text(writer_fd.error())));
    VELK_TRY_FMT(auto writer, terminals::TerminalWriter::start(std::move(*writer_fd)),
                 "Failed to take pty writer");

    auto handle = std::make_shared<TerminalHandle>();
    if (in_flatpak) handle->host_marker = marker;
    auto filled =
        handle->master.with([&](auto& master) { master.emplace(std::move(*pty)); }) &&
        handle->writer.with([&](auto& w) { w = std::move(writer); }) &&
        handle->killer.with([&](terminals::TerminalKiller& k) { k.child = shared_child; });
    if (!filled) return std::unexpected(std::string("terminal registry poisoned"));
    // The reader learns through this that it has waited for the shell,
    // without keeping the session's handle alive.
    std::weak_ptr<Guarded<terminals::TerminalKiller>> killer(
        std::shared_ptr<Guarded<terminals::TerminalKiller>>(handle, &handle->killer));
    // The weak pointer shares the handle's count but points at its killer member. The shell
    // already runs at this point, so a failed start closes the handle before returning.
    if (auto started = terminals::spawn_io_threads(std::move(*reader), shared_child, channel,
                                                   handle->closed, killer);
        !started) {
      handle->close();
      return std::unexpected(started.error());
    }
    std::string id = new_uuid();
    // Entered last, so an id is only ever found for a session that is completely built.
    state->terminals.insert(id, std::move(handle));
    return id;
  };
  auto opened = co_await rt::blocking(std::move(open));
  VELK_CO_TRY(auto id, std::move(opened));
  co_return Json(std::move(id));
}

boost::asio::awaitable<CallResult> terminal_write(AppHandle app, Args args) {
  VELK_CO_TRY(auto session_id, args.req<std::string>("sessionId"));
  VELK_CO_TRY(auto data, args.req<std::string>("data"));
  auto handle = app.state->terminals.get(session_id);
  if (!handle) co_return std::unexpected(std::string(kNoSession));
  // Queued under the lock, so that writes reach the shell in the order they
  // took it; the wait for the terminal happens outside.
  auto queued = handle->writer.with(
      [&](std::unique_ptr<terminals::TerminalWriter>& writer)
          -> std::optional<rt::OneshotReceiver<terminals::TerminalWriter::Result>> {
        if (!writer) return std::nullopt;
        return writer->submit(std::move(data));
      });
  // Failures are told apart from the outside in: the guard could not be entered, the session holds
  // no writer, the writer went away without answering, and last the write itself failed.
  if (!queued) co_return std::unexpected(std::string("terminal writer poisoned"));
  if (!*queued)
    co_return std::unexpected(
        std::string("Failed to write to terminal: the session has no writer"));
  auto written = co_await (*queued)->recv();
  if (!written)
    co_return std::unexpected(
        std::string("Failed to write to terminal: the terminal session was closed"));
  if (!*written)
    co_return std::unexpected(fmt::format("Failed to write to terminal: {}", written->error()));
  co_return Json();
}

boost::asio::awaitable<CallResult> terminal_resize(AppHandle app, Args args) {
  VELK_CO_TRY(auto session_id, args.req<std::string>("sessionId"));
  VELK_CO_TRY(auto cols, args.req<std::uint16_t>("cols"));
  VELK_CO_TRY(auto rows, args.req<std::uint16_t>("rows"));
  auto handle = app.state->terminals.get(session_id);
  if (!handle) co_return std::unexpected(std::string(kNoSession));
  // Sizes are clamped as in the open, so 0 becomes 1 here too.
  auto resized = handle->master.with(
      [&](std::optional<proc::Pty>& master) -> std::expected<void, std::string> {
        if (!master) return std::unexpected(std::string("the session has no terminal"));
        auto r = master->resize(
            {.rows = std::max<std::uint16_t>(rows, 1), .cols = std::max<std::uint16_t>(cols, 1)});
        if (!r) return std::unexpected(r.error().message);
        return {};
      });
  if (!resized) co_return std::unexpected(std::string("terminal master poisoned"));
  if (!*resized)
    co_return std::unexpected(fmt::format("Failed to resize terminal: {}", resized->error()));
  // Sent only after the new size is set, because a process signalled earlier would read the old
  // one. Sessions outside Flatpak have no marker and skip this.
  if (handle->host_marker) send_host_winch(*handle->host_marker);
  co_return Json();
}

boost::asio::awaitable<CallResult> terminal_close(AppHandle app, Args args) {
  VELK_CO_TRY(auto session_id, args.req<std::string>("sessionId"));
  // Taken out of the registry before it is closed, so later commands no longer find it. An unknown
  // id is no error, which makes a second close harmless.
  if (auto handle = app.state->terminals.remove(session_id)) handle->close();
  co_return Json();
}

}  // namespace velk::commands
